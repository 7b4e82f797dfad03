#include "util/VELMMediaPixelConversions.h"

#include "util/VELMMediaPixelKernels.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELM_HAVE_SSSE3_KERNEL 1
#endif

namespace {

using std::size_t;

// Bytes of zero that end a BGR row so that its length is a multiple of 4.
size_t DibPad(size_t width) {
    const size_t rem = (3 * width) % 4;
    return rem == 0 ? 0 : 4 - rem;
}

// The input row length of a 24-bit DIB: (24 * width + 31) / 32 dwords.
size_t DibRowBytes(size_t width) {
    return (24 * width + 31) / 32 * 4;
}

// Whether an image has any pixels to convert. Dimensions of 0 or less and a
// missing pixel pointer all mean none.
bool HasPixels(const unsigned char* pixels, long long width, long long height) {
    return pixels != nullptr && width > 0 && height > 0;
}

// A buffer of no bytes that the caller can still delete[].
unsigned char* EmptyBuffer() {
    return new unsigned char[0];
}

// RGBA2BGR and RGBA2BGRandSize: the output buffer is 4 * width * height
// bytes and its DIB size is reported as an int, so an image whose byte count
// does not fit in an int is refused (empty buffer, size 0) instead of being
// written past a wrapped-around allocation.
unsigned char* ConvertRGBAToBGR(const unsigned char* pixels, long long width, long long height,
                                int* size) {
    if (size != nullptr) {
        *size = 0;
    }
    if (!HasPixels(pixels, width, height) || width > INT_MAX / 4 / height) {
        return EmptyBuffer();
    }
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    const size_t pad = DibPad(w);
    unsigned char* out = new unsigned char[4 * w * h];
    velm_pixels::RGBAToBGRRowsBest()(pixels, out, w, h, pad);
    if (size != nullptr) {
        // Fits: h * (3w + pad) <= h * 4w <= INT_MAX.
        *size = static_cast<int>(h * (3 * w + pad));
    }
    return out;
}

long long Magnitude(int v) {
    // Widened first so that INT_MIN has a magnitude too.
    const long long wide = v;
    return wide < 0 ? -wide : wide;
}

#ifdef VELM_HAVE_SSSE3_KERNEL

// Sixteen RGBA pixels (four vectors a, b, c, d of four pixels) become 48
// bytes of BGR: out0 = a's four pixels and b's first pixel and a half,
// out1 = the rest of b and the start of c, out2 = the rest of c and all of
// d. A mask byte of -1 makes pshufb write zero, so each output vector is the
// OR of two shuffles.
__attribute__((target("ssse3"))) void RGBAToBGRRowsSsse3Impl(const unsigned char* in,
                                                             unsigned char* out, size_t width,
                                                             size_t rows, size_t pad) {
    const __m128i a0 = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m128i b0 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 2, 1, 0, 6);
    const __m128i b1 = _mm_setr_epi8(5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i c1 = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9);
    const __m128i c2 = _mm_setr_epi8(8, 14, 13, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const __m128i d2 = _mm_setr_epi8(-1, -1, -1, -1, 2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12);

    // Without padding the rows follow each other seamlessly on both sides,
    // so the image is one long row and the vector loop has fewer tails.
    if (pad == 0) {
        width *= rows;
        rows = 1;
    }
    for (size_t y = 0; y < rows; ++y) {
        size_t x = 0;
        for (; x + 16 <= width; x += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
            const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
            const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                             _mm_or_si128(_mm_shuffle_epi8(a, a0), _mm_shuffle_epi8(b, b0)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                             _mm_or_si128(_mm_shuffle_epi8(b, b1), _mm_shuffle_epi8(c, c1)));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32),
                             _mm_or_si128(_mm_shuffle_epi8(c, c2), _mm_shuffle_epi8(d, d2)));
            in += 64;
            out += 48;
        }
        // Fewer than 16 pixels left in the row: byte by byte, then the pad.
        for (; x < width; ++x) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            in += 4;
            out += 3;
        }
        for (size_t p = 0; p < pad; ++p) {
            *out++ = 0;
        }
    }
}

// Sixteen BGR pixels (three vectors, 48 bytes) become four vectors of
// R, G, B, 0: each output vector takes 12 input bytes, which alignr brings
// to the front, and one shuffle turns them round and zeroes the fourth byte.
// Streaming stores need 16-byte aligned output. The pixels converted.
template <bool kStreaming>
__attribute__((target("ssse3"))) size_t BGRToRGBASixteensSsse3(const unsigned char* in,
                                                               unsigned char* out, size_t width) {
    const __m128i m = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const auto store = [](unsigned char* to, __m128i v) {
        if (kStreaming)
            _mm_stream_si128(reinterpret_cast<__m128i*>(to), v);
        else
            _mm_storeu_si128(reinterpret_cast<__m128i*>(to), v);
    };
    size_t x = 0;
    for (; x + 16 <= width; x += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16));
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32));
        store(out, _mm_shuffle_epi8(a, m));
        store(out + 16, _mm_shuffle_epi8(_mm_alignr_epi8(b, a, 12), m));
        store(out + 32, _mm_shuffle_epi8(_mm_alignr_epi8(c, b, 8), m));
        store(out + 48, _mm_shuffle_epi8(_mm_srli_si128(c, 4), m));
        in += 48;
        out += 64;
    }
    if (kStreaming)
        _mm_sfence();
    return x;
}

__attribute__((target("ssse3"))) void BGRToRGBARowSsse3Impl(const unsigned char* in,
                                                            unsigned char* out, size_t width) {
    const size_t x = BGRToRGBASixteensSsse3<false>(in, out, width);
    velm_pixels::BGRToRGBARowScalar(in + 3 * x, out + 4 * x, width - x);
}

// As above with streaming stores: up to three pixels one by one until the
// output is aligned (a row of 4-byte pixels in a malloc'd block starts
// 4-byte aligned).
__attribute__((target("ssse3"))) void BGRToRGBARowStreamingSsse3Impl(const unsigned char* in,
                                                                     unsigned char* out,
                                                                     size_t width) {
    const size_t lead = std::min(width, ((16 - (reinterpret_cast<uintptr_t>(out) & 15)) & 15) / 4);
    velm_pixels::BGRToRGBARowScalar(in, out, lead);
    in += 3 * lead;
    out += 4 * lead;
    width -= lead;
    if ((reinterpret_cast<uintptr_t>(out) & 15) != 0) {
        // Not even 4-byte aligned: no streaming.
        BGRToRGBARowSsse3Impl(in, out, width);
        return;
    }
    const size_t x = BGRToRGBASixteensSsse3<true>(in, out, width);
    velm_pixels::BGRToRGBARowScalar(in + 3 * x, out + 4 * x, width - x);
}

#endif

velm_pixels::RGBAToBGRRows ChooseKernel() {
    if (velm_pixels::RGBAToBGRRows simd = velm_pixels::RGBAToBGRRowsSsse3()) {
        return simd;
    }
    return velm_pixels::RGBAToBGRRowsScalar;
}

velm_pixels::BGRToRGBARow ChooseRowKernel() {
    if (velm_pixels::BGRToRGBARow simd = velm_pixels::BGRToRGBARowSsse3()) {
        return simd;
    }
    return velm_pixels::BGRToRGBARowScalar;
}

// DIB rows of B, G, R into packed R, G, B (and A = 0 for 4 bytes a pixel).
template <int kOutBytes>
unsigned char* BGRRowsToPacked(const unsigned char* pixels, int width, int height) {
    if (!HasPixels(pixels, width, height)) {
        return EmptyBuffer();
    }
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    const size_t inRow = DibRowBytes(w);
    unsigned char* result = new unsigned char[kOutBytes * w * h];
    unsigned char* out = result;
    if (kOutBytes == 4) {
        const velm_pixels::BGRToRGBARow row = velm_pixels::BGRToRGBARowBest();
        for (size_t y = 0; y < h; ++y)
            row(pixels + y * inRow, result + y * 4 * w, w);
        return result;
    }
    for (size_t y = 0; y < h; ++y) {
        const unsigned char* in = pixels + y * inRow;
        for (size_t x = 0; x < w; ++x, in += 3, out += kOutBytes) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            if (kOutBytes == 4)
                out[3] = 0;
        }
    }
    return result;
}

}  // namespace

namespace velm_pixels {

void RGBAToBGRRowsScalar(const unsigned char* in, unsigned char* out, size_t width, size_t rows,
                         size_t pad) {
    for (size_t y = 0; y < rows; ++y) {
        for (size_t x = 0; x < width; ++x) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
            in += 4;
            out += 3;
        }
        for (size_t p = 0; p < pad; ++p) {
            *out++ = 0;
        }
    }
}

RGBAToBGRRows RGBAToBGRRowsSsse3() {
#ifdef VELM_HAVE_SSSE3_KERNEL
    // Also right when called from another library's static initialisers,
    // before the compiler runtime has filled in its processor model.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) {
        return RGBAToBGRRowsSsse3Impl;
    }
#endif
    return nullptr;
}

RGBAToBGRRows RGBAToBGRRowsBest() {
    static const RGBAToBGRRows best = ChooseKernel();
    return best;
}

void BGRToRGBARowScalar(const unsigned char* in, unsigned char* out, size_t width) {
    for (size_t x = 0; x < width; ++x, in += 3, out += 4) {
        out[0] = in[2];
        out[1] = in[1];
        out[2] = in[0];
        out[3] = 0;
    }
}

BGRToRGBARow BGRToRGBARowSsse3() {
#ifdef VELM_HAVE_SSSE3_KERNEL
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) {
        return BGRToRGBARowSsse3Impl;
    }
#endif
    return nullptr;
}

BGRToRGBARow BGRToRGBARowBest() {
    static const BGRToRGBARow best = ChooseRowKernel();
    return best;
}

BGRToRGBARow BGRToRGBARowStreamingSsse3() {
#ifdef VELM_HAVE_SSSE3_KERNEL
    __builtin_cpu_init();
    if (__builtin_cpu_supports("ssse3")) {
        return BGRToRGBARowStreamingSsse3Impl;
    }
#endif
    return nullptr;
}

BGRToRGBARow BGRToRGBARowStreamingBest() {
    static const BGRToRGBARow best = [] {
        BGRToRGBARow streaming = BGRToRGBARowStreamingSsse3();
        return streaming ? streaming : BGRToRGBARowBest();
    }();
    return best;
}

}  // namespace velm_pixels

extern "C" {

unsigned char* ABGR2RGB(unsigned char* pixels, int width, int height) {
    if (!HasPixels(pixels, width, height)) {
        return pixels;
    }
    const size_t w = static_cast<size_t>(width);
    const size_t h = static_cast<size_t>(height);
    const size_t pad = DibPad(w);
    // The output (3 bytes a pixel plus the pad) trails the input (4 bytes a
    // pixel) and never overtakes it, so a forward pass reads every input
    // byte before it is overwritten.
    const unsigned char* in = pixels;
    unsigned char* out = pixels;
    for (size_t y = 0; y < h; ++y) {
        for (size_t x = 0; x < w; ++x) {
            const unsigned char r = in[3];
            const unsigned char g = in[2];
            const unsigned char b = in[1];
            out[0] = r;
            out[1] = g;
            out[2] = b;
            in += 4;
            out += 3;
        }
        for (size_t p = 0; p < pad; ++p) {
            *out++ = 0;
        }
    }
    return pixels;
}

unsigned char* ABGR2RGBA(unsigned char* pixels, int width, int height) {
    if (!HasPixels(pixels, width, height)) {
        return pixels;
    }
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    unsigned char* p = pixels;
    for (size_t i = 0; i < count; ++i, p += 4) {
        const unsigned char a = p[0];
        const unsigned char b = p[1];
        p[0] = p[3];
        p[1] = p[2];
        p[2] = b;
        p[3] = a;
    }
    return pixels;
}

unsigned char* BGR2RGB(const unsigned char* pixels, int width, int height) {
    return BGRRowsToPacked<3>(pixels, width, height);
}

unsigned char* BGR2RGBA(const unsigned char* pixels, int width, int height) {
    return BGRRowsToPacked<4>(pixels, width, height);
}

unsigned char* RGBA2ABGR(const unsigned char* pixels, int width, int height) {
    if (!HasPixels(pixels, width, height)) {
        return EmptyBuffer();
    }
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    unsigned char* result = new unsigned char[4 * count];
    const unsigned char* in = pixels;
    unsigned char* out = result;
    for (size_t i = 0; i < count; ++i, in += 4, out += 4) {
        out[0] = 255;
        out[1] = in[2];
        out[2] = in[1];
        out[3] = in[0];
    }
    return result;
}

void RGBA2ABGRbis(unsigned char* pixels, int width, int height) {
    if (!HasPixels(pixels, width, height)) {
        return;
    }
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    unsigned char* p = pixels;
    for (size_t i = 0; i < count; ++i, p += 4) {
        const unsigned char r = p[0];
        const unsigned char g = p[1];
        p[0] = 0;
        p[1] = p[2];
        p[2] = g;
        p[3] = r;
    }
}

unsigned char* RGBA2BGR(const unsigned char* pixels, int width, int height, int* size) {
    return ConvertRGBAToBGR(pixels, Magnitude(width), Magnitude(height), size);
}

unsigned char* RGBA2BGRandSize(const unsigned char* pixels, int width, int height, int* size) {
    return ConvertRGBAToBGR(pixels, width, height, size);
}

}  // extern "C"
