// Motion-JPEG frames from 4:2:0 full-range planes (J420: what libyuv and
// FFmpeg's yuvj420p hold), through libjpeg-turbo's libjpeg API: the planes go
// to the DCT as they are (no colour conversion, no downsampling), Huffman
// tables are made for each frame (optimal ones), and the quantisers are those
// FFmpeg's mjpeg encoder uses at the same qscale, so that the frames are the
// same size and quality as the ones it makes. Private to the platform layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace velplatform {

// One picture of J420 planes, top row first, in one block: every plane
// padded to whole 16 x 16 macroblocks of the picture with its last column and
// row repeated (the JPEG encoder reads whole blocks).
class JpegPlanes {
  public:
    // Null without memory or for a size of no picture.
    static std::unique_ptr<JpegPlanes> New(int width, int height);
    ~JpegPlanes();
    JpegPlanes(const JpegPlanes&) = delete;
    JpegPlanes& operator=(const JpegPlanes&) = delete;

    int Width() const { return _width; }
    int Height() const { return _height; }
    uint8_t* Plane(int i) const { return _plane[i]; }
    int Stride(int i) const { return _stride[i]; }

    // Converts packed 4-byte pixels (R, G, B and one byte not read), rows of
    // rgbaStride bytes in the order given (bottomUp: the first row is the
    // bottom one), of the planes' size, and fills the padding.
    bool FromRgba(const uint8_t* rgba, int64_t rgbaStride, bool bottomUp);
    // The same for the picture's rows first .. first + count - 1 only (top
    // row 0), first even, without the padding: the bands of a picture
    // converted apart, on any threads, and then RepeatEdges make the planes
    // FromRgba makes, byte for byte.
    bool FromRgbaRows(const uint8_t* rgba, int64_t rgbaStride, bool bottomUp, int first, int count);
    // The same from 24-bit DIB rows (B, G, R, each row padded to 4 bytes).
    bool FromDib(const uint8_t* dib, bool bottomUp);
    // The padding from the pictures' edges, after the planes were written.
    void RepeatEdges();

  private:
    JpegPlanes() = default;
    int _width = 0;
    int _height = 0;
    uint8_t* _block = nullptr;
    size_t _bytes = 0;
    uint8_t* _plane[3] = {nullptr, nullptr, nullptr};
    int _stride[3] = {0, 0, 0};
    int _rows[3] = {0, 0, 0};  // rows of each plane, with the padding
};

// The quantisers of FFmpeg's mjpeg encoder at qscale q (1 .. 31), in natural
// order: its default intra matrix times q / 8, the DC one at 8. The same for
// luma and chroma.
void MjpegQuantisers(int qscale, uint16_t table[64]);

// A libjpeg compressor kept for frame after frame: its tables and working
// memory stay between frames.
class JpegPlanesEncoder {
  public:
    explicit JpegPlanesEncoder(int qscale);
    ~JpegPlanesEncoder();
    JpegPlanesEncoder(const JpegPlanesEncoder&) = delete;
    JpegPlanesEncoder& operator=(const JpegPlanesEncoder&) = delete;

    // Encodes the planes as one baseline JFIF image into *out (its size is
    // the image's); false when libjpeg fails.
    bool Encode(const JpegPlanes& planes, std::vector<uint8_t>* out);

  private:
    struct State;
    std::unique_ptr<State> _state;
    uint16_t _table[64];
};

}  // namespace velplatform
