// The header objects of one AVI movie and the values they are built from.
#pragma once

class VELMMediaAVIMainHeader;
class VELMMediaAVIStreamHeader;
class VELMMediaAVIDIBFormat;
class VELMMediaAVIMJPEGFormat;
class VELMMediaAVIStreamFormat;

class VELMMediaAVIMovieLayout {
  public:
    // Compression 1 is Motion-JPEG, anything else uncompressed 24-bit frames.
    // Frames a second are rate / scale (both at least 1); whole rates have a
    // scale of 1.
    VELMMediaAVIMovieLayout(int width, int height, int bitCount, int rate, int compression,
                            int scale = 1);
    ~VELMMediaAVIMovieLayout();

    VELMMediaAVIMainHeader* GetMainHeader() const { return _mainHeader; }
    VELMMediaAVIStreamHeader* GetStreamHeader() const { return _streamHeader; }
    VELMMediaAVIDIBFormat* GetDIBFormat() const { return _dibFormat; }
    VELMMediaAVIMJPEGFormat* GetMJPEGFormat() const { return _mjpegFormat; }
    // The one of the two formats that exists.
    VELMMediaAVIStreamFormat* GetFormat() const;
    int GetWidth() const { return _width; }
    int GetHeight() const { return _height; }
    int GetRate() const { return _rate; }
    int GetScale() const { return _scale; }
    int GetBitCount() const { return _bitCount; }
    int GetCompression() const { return _compression; }

  private:
    VELMMediaAVIMovieLayout(const VELMMediaAVIMovieLayout&) = delete;
    VELMMediaAVIMovieLayout& operator=(const VELMMediaAVIMovieLayout&) = delete;

    VELMMediaAVIMainHeader* _mainHeader;
    VELMMediaAVIStreamHeader* _streamHeader;
    VELMMediaAVIDIBFormat* _dibFormat;
    VELMMediaAVIMJPEGFormat* _mjpegFormat;
    int _width;
    int _height;
    int _rate;
    int _scale;
    int _bitCount;
    int _compression;
};
