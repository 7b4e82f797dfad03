// The header chunks of the AVI files the writer produces ("avih", "strh",
// "strf"), each kept as the bytes of its chunk's contents so that close can
// patch the counts and rewrite the chunk in place.
#pragma once

#include <cstdint>

class VELMMediaAVIMovieLayout;

class VELMMediaAVIHeaderData {
  public:
    VELMMediaAVIHeaderData();
    // Records the contents size.
    virtual void SetSize(int size);
    // SetSize, then keeps a copy of the bytes.
    virtual void SetData(const unsigned char* data, int size);
    virtual ~VELMMediaAVIHeaderData();

    int GetSize() const { return _size; }
    const unsigned char* GetData() const { return _data; }

  protected:
    // Field writers into the contents (little-endian).
    void Put32(int offset, uint32_t value);
    void Put16(int offset, uint16_t value);
    void PutCode(int offset, const char* code);

    int _size;
    unsigned char* _data;

  private:
    VELMMediaAVIHeaderData(const VELMMediaAVIHeaderData&) = delete;
    VELMMediaAVIHeaderData& operator=(const VELMMediaAVIHeaderData&) = delete;
};

// "avih": AVIMAINHEADER without its code and size.
class VELMMediaAVIMainHeader : public VELMMediaAVIHeaderData {
  public:
    explicit VELMMediaAVIMainHeader(VELMMediaAVIMovieLayout* layout);

    void SetTotalFrames(uint32_t frames);
    // The frame byte count (3 x width x height, for Motion-JPEG the largest
    // frame at close), written as the suggested buffer size.
    void SetFrameByteCount(uint32_t bytes);
    uint32_t GetTotalFrames() const { return _totalFrames; }
    uint32_t GetFrameByteCount() const { return _frameByteCount; }
    VELMMediaAVIMovieLayout* GetLayout() const { return _layout; }

  private:
    uint32_t _frameByteCount;
    uint32_t _totalFrames;
    VELMMediaAVIMovieLayout* _layout;
};

// "strh": AVISTREAMHEADER without its code and size.
class VELMMediaAVIStreamHeader : public VELMMediaAVIHeaderData {
  public:
    VELMMediaAVIStreamHeader(VELMMediaAVIMovieLayout* layout, VELMMediaAVIMainHeader* main);

    void SetHandler(const char* code);
    void SetLength(uint32_t frames);
    void SetSuggestedBufferSize(uint32_t bytes);
    VELMMediaAVIMainHeader* GetMainHeader() const { return _mainHeader; }
    VELMMediaAVIMovieLayout* GetLayout() const { return _layout; }

  private:
    VELMMediaAVIMainHeader* _mainHeader;
    VELMMediaAVIMovieLayout* _layout;
};

// "strf" of the video stream, and the one frame it was last given.
class VELMMediaAVIStreamFormat : public VELMMediaAVIHeaderData {
  public:
    VELMMediaAVIStreamFormat(VELMMediaAVIMovieLayout* layout, VELMMediaAVIMainHeader* main,
                             VELMMediaAVIStreamHeader* stream);
    void SetSize(int size) override;
    // Keeps a copy of one frame, as it goes into the frame chunk.
    virtual void SetFrame(const unsigned char* bytes, int size) = 0;
    ~VELMMediaAVIStreamFormat() override;
    virtual const unsigned char* GetFrameData() const { return _frame; }
    virtual const unsigned char* GetFormat() const { return _data; }
    virtual int GetFormatSize() const { return _size; }
    virtual int GetFrameSize() const { return _frameSize; }
    virtual int GetFrameLength() const { return _frameSize; }

    // biSizeImage.
    void SetSizeImage(uint32_t bytes);

  protected:
    // Copies `size` bytes, with `extra` bytes of `fill` after them.
    void KeepFrame(const unsigned char* bytes, int size, int extra, unsigned char fill);

    VELMMediaAVIMovieLayout* _layout;
    VELMMediaAVIMainHeader* _mainHeader;
    VELMMediaAVIStreamHeader* _streamHeader;
    unsigned char* _frame;
    int _frameSize;
    int _frameCapacity;
};

// 44 bytes: BITMAPINFOHEADER for 24-bit bottom-up rows, and four zero bytes.
class VELMMediaAVIDIBFormat : public VELMMediaAVIStreamFormat {
  public:
    VELMMediaAVIDIBFormat(VELMMediaAVIMovieLayout* layout, VELMMediaAVIMainHeader* main,
                          VELMMediaAVIStreamHeader* stream);
    void SetFrame(const unsigned char* bytes, int size) override;
};

// 68 bytes: BITMAPINFOHEADER with the JPEG DIB extension. Frames are kept
// raised to an even length with one '0' (0x30) byte.
class VELMMediaAVIMJPEGFormat : public VELMMediaAVIStreamFormat {
  public:
    VELMMediaAVIMJPEGFormat(VELMMediaAVIMovieLayout* layout, VELMMediaAVIMainHeader* main,
                            VELMMediaAVIStreamHeader* stream);
    void SetFrame(const unsigned char* bytes, int size) override;
};
