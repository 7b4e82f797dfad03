// Row kernels behind RGBA2BGR and RGBA2BGRandSize, visible to the tests and
// the benchmark so that every variant can be checked and timed on its own.
// Not exported from the shared library.
#pragma once

#include <cstddef>

namespace velm_pixels {

// Converts `rows` rows of `width` packed RGBA pixels at `in` into BGR rows
// at `out`, each followed by `pad` zero bytes. The caller guarantees room
// for rows * (3 * width + pad) output bytes; nothing past that is written,
// nothing past rows * 4 * width input bytes is read.
using RGBAToBGRRows = void (*)(const unsigned char* in, unsigned char* out, std::size_t width,
                               std::size_t rows, std::size_t pad);

// Portable byte loop, used where no vector kernel applies.
void RGBAToBGRRowsScalar(const unsigned char* in, unsigned char* out, std::size_t width,
                         std::size_t rows, std::size_t pad);

// SSSE3 kernel (pshufb, 16 pixels an iteration); null when this build or
// this processor has none.
RGBAToBGRRows RGBAToBGRRowsSsse3();

// The kernel that RGBA2BGR and RGBA2BGRandSize use on this processor,
// chosen once.
RGBAToBGRRows RGBAToBGRRowsBest();

// Converts one row of `width` B, G, R pixels at `in` into R, G, B, 0 at
// `out`: BGR2RGBA's row, also used by the frame readers that convert into
// buffers of their own. Reads exactly 3 * width bytes, writes exactly
// 4 * width.
using BGRToRGBARow = void (*)(const unsigned char* in, unsigned char* out, std::size_t width);

void BGRToRGBARowScalar(const unsigned char* in, unsigned char* out, std::size_t width);

// SSSE3 kernel; null when this build or this processor has none.
BGRToRGBARow BGRToRGBARowSsse3();

// The kernel BGR2RGBA uses on this processor, chosen once.
BGRToRGBARow BGRToRGBARowBest();

// The same row written past the caches (SSE2 streaming stores, fenced
// before it returns), for a destination that is not read again soon: a
// frame handed to the caller while later ones are converted. Null when this
// build or this processor has no SSSE3.
BGRToRGBARow BGRToRGBARowStreamingSsse3();

// BGRToRGBARowStreamingSsse3 where there is one, else BGRToRGBARowBest.
BGRToRGBARow BGRToRGBARowStreamingBest();

}  // namespace velm_pixels
