// Pictures between libswscale and 24-bit DIBs (BGR rows padded to 4 bytes,
// bottom row first). libswscale writes and reads whole vector widths past
// the end of a row and of a picture, so it only ever works on frames with
// FFmpeg's own padding and alignment; the rows are copied to or from the
// caller's exact-size DIB around it. Private to the platform layers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct AVFrame;
struct SwsContext;

namespace velplatform {

// A new frame of the format and size whose rows and planes carry the padding
// and alignment libswscale needs (zeroed); null when it cannot be made.
AVFrame* NewPaddedFrame(int format, int width, int height);

// Converts a decoded picture of any pixel format and size to packed BGR at
// width x height into *bgr, which is made (or remade, when its size differs)
// as a padded frame. *converter is kept for the next call and reused while
// the sizes and formats stay the same.
bool ConvertPicture(const AVFrame* picture, int width, int height, SwsContext** converter,
                    AVFrame** bgr);

// The rows of a packed BGR frame as a DIB of its size; the pad bytes at the
// end of each row are zero. The DIB starts `offset` bytes into *dib, which
// ends with it; the bytes before it are kept.
void CopyToDib(const AVFrame* bgr, std::vector<uint8_t>* dib, size_t offset = 0);

// The rows of a packed BGR frame as CopyToDib lays them out (bottom row
// first), each pixel turned into R, G, B, 0 as BGR2RGBA turns a DIB's, into
// the width x height x 4 bytes at rgba.
void CopyToRgba(const AVFrame* bgr, unsigned char* rgba);

// The RGBA rows that ConvertPicture and CopyToRgba make of a picture, byte
// for byte, in one pass: for a picture that ConvertPicture hands to libyuv
// (full-range planar 4:2:0 of an even height, at its own size). False, with
// nothing written, for any other; the caller then goes through BGR.
bool ConvertPictureToRgba(const AVFrame* picture, int width, int height, unsigned char* rgba);

// Converts packed 4-byte pixels (R, G, B and one byte not read; rows of
// stride bytes, bottomUp: the first row is the bottom one) or 24-bit DIB rows
// of the picture's size into the picture, with libyuv where it has the
// conversion to the picture's format (yuvj420p, yuv420p, nv12, yuvj422p from
// RGBA; yuvj420p, yuv420p from a DIB); false where it has not, for the caller
// to convert with libswscale. Only the pictures' own bytes are written.
bool RgbaToPicture(const uint8_t* rgba, int64_t stride, bool bottomUp, AVFrame* picture);
bool DibToPicture(const uint8_t* dib, bool bottomUp, AVFrame* picture);

// Copies a DIB of the frame's size into a packed BGR frame, top row first,
// for a conversion to the encoder's format; at an odd width the pixel behind
// each row repeats the last one. bottomUp: the DIB's first row is the bottom
// one. False when the frame cannot be made writable.
bool CopyFromDib(const uint8_t* dib, bool bottomUp, AVFrame* bgr);

}  // namespace velplatform
