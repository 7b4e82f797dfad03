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

}  // namespace velm_pixels
