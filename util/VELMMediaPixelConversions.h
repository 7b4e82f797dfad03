// Byte reorderings between the pixel layouts the library meets: packed RGBA
// and ABGR (4 bytes a pixel), packed RGB (3 bytes), and BGR rows padded with
// zero bytes to a multiple of 4 (the layout of an uncompressed DIB). None of
// them changes the order of rows. Buffers returned are allocated with
// new[] and belong to the caller (delete[]). A width or height of 0 or less
// (RGBA2BGR makes negative ones positive first) or a null pixel pointer means
// no pixels: the in-place functions leave the buffer alone and the others
// return an empty new[] buffer.
#pragma once

#include "host/VELMMediaExport.h"

extern "C" {

// In place: ABGR packed -> RGB rows padded with zeros to a multiple of 4.
VELM_EXPORT unsigned char* ABGR2RGB(unsigned char* pixels, int width, int height);
// In place: ABGR -> RGBA (the four bytes of each pixel reversed).
VELM_EXPORT unsigned char* ABGR2RGBA(unsigned char* pixels, int width, int height);
// New buffer: BGR (DIB rows) -> RGB packed.
VELM_EXPORT unsigned char* BGR2RGB(const unsigned char* pixels, int width, int height);
// New buffer: BGR (DIB rows) -> RGBA packed with A = 0.
VELM_EXPORT unsigned char* BGR2RGBA(const unsigned char* pixels, int width, int height);
// New buffer: RGBA -> ABGR with A = 255.
VELM_EXPORT unsigned char* RGBA2ABGR(const unsigned char* pixels, int width, int height);
// In place: RGBA -> ABGR with A = 0.
VELM_EXPORT void RGBA2ABGRbis(unsigned char* pixels, int width, int height);
// New buffer: RGBA packed -> BGR DIB rows. Negative sizes count as their
// absolute values; *size (when size is not null) receives the DIB image size.
// The buffer holds 4 * width * height bytes; an image whose 4 * width *
// height does not fit in an int gives an empty buffer and size 0.
VELM_EXPORT unsigned char* RGBA2BGR(const unsigned char* pixels, int width, int height, int* size);
// As RGBA2BGR with the sizes as passed; size is required.
VELM_EXPORT unsigned char* RGBA2BGRandSize(const unsigned char* pixels, int width, int height,
                                           int* size);
}
