/*
 * Checks the pixel conversions byte for byte, between four-byte pixels (RGBA or ABGR) and
 * three-byte pixels whose rows may be padded to a multiple of four. A typical test builds input
 * with Pattern, runs the conversion, and compares the result with a slow Ref function that
 * computes the same layout independently. Results in new buffers go through Take, which copies and
 * frees them, while in-place conversions work on a copy so that the input stays available for the
 * reference. The row kernels are also run directly through function pointers, with marker bytes
 * around the output to show stray writes. Further tests cover zero, negative, oversized and null
 * input, and the order of rows.
 */
#include "util/VELMMediaPixelConversions.h"
#include "util/VELMMediaPixelKernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// Takes ownership of a new[] result and copies out its first n bytes.
Bytes Take(unsigned char* buffer, std::size_t n) {
    // The buffer has to come from new[], because this form of unique_ptr releases it with
    // delete[], even if building the copy throws. It must also hold at least n bytes, since
    // nothing here can check its real length.
    std::unique_ptr<unsigned char[]> owned(buffer);
    return Bytes(owned.get(), owned.get() + n);
}

// Distinct, position-dependent bytes (no byte pattern repeats within 251),
// so that swapped channels, shifted rows or skipped pixels cannot pass.
Bytes Pattern(std::size_t n, unsigned seed = 1) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The remainder plus one lies between 1 and 251, so input bytes are never 0 and a zero in
        // an output is pad or a constant, not copied data. For seed 1 the bytes start 14, 21, 28;
        // another seed starts elsewhere in the same cycle.
        bytes[i] = static_cast<unsigned char>((i * 7 + seed * 13) % 251 + 1);
    }
    return bytes;
}

// Bytes in one row of three-byte pixels, rounded up to a multiple of four. Width 3 gives (9 + 3) /
// 4 * 4 = 12, so 3 pad bytes; width 4 gives 15 / 4 * 4 = 12, so none. The integer division does
// the rounding and must come before the multiplication.
std::size_t DibRow(int width) {
    return (3 * static_cast<std::size_t>(width) + 3) / 4 * 4;
}

// Reference conversions written straight from the layouts, one pixel at a
// time with explicit row and column arithmetic.
Bytes RefRGBAToBGR(const Bytes& in, int w, int h) {
    // The zero fill supplies the expected pad bytes, because the loops below write just the three
    // bytes of each pixel.
    Bytes out(DibRow(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = &in[(static_cast<std::size_t>(y) * w + x) * 4];
            // Output rows start at multiples of the padded row, input rows at multiples of 4 * w.
            // For w = 2, row 1 is read from byte 8 and also written at byte 8, after 6 pixel bytes
            // and 2 pad bytes.
            unsigned char* q = &out[y * DibRow(w) + 3 * x];
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    }
    return out;
}

// Drops the leading A byte and reverses the other three, into zero-padded rows. The separate
// output matters: done in place on the first pixel, q[1] = p[2] would overwrite p[1] before q[2]
// reads it.
Bytes RefABGRToRGB(const Bytes& in, int w, int h) {
    Bytes out(DibRow(w) * h, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = &in[(static_cast<std::size_t>(y) * w + x) * 4];
            unsigned char* q = &out[y * DibRow(w) + 3 * x];
            q[0] = p[3];
            q[1] = p[2];
            q[2] = p[1];
        }
    }
    return out;
}

// Goes the other way: input rows are padded, output rows are packed. With outBpp 4 the fourth byte
// of a pixel keeps the zero from the fill, which is the alpha the tests expect; with 3 the pixels
// follow each other directly.
Bytes RefBGRToRGB(const Bytes& dib, int w, int h, int outBpp) {
    Bytes out(static_cast<std::size_t>(w) * h * outBpp, 0);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = &dib[y * DibRow(w) + 3 * x];
            unsigned char* q = &out[(static_cast<std::size_t>(y) * w + x) * outBpp];
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
        }
    }
    return out;
}

// Per-pixel four-byte reorderings: output byte k is input byte order[k], and
// byte 0 becomes constantFirst when that is not negative.
Bytes RefReorder4(const Bytes& in, int constantFirst, const int (&order)[4]) {
    // The input length must be a multiple of 4, as the loop reads whole pixels. Input and output
    // are separate, so no byte is overwritten before it has been read.
    Bytes out(in.size());
    for (std::size_t i = 0; i < in.size(); i += 4) {
        for (int k = 0; k < 4; ++k) {
            out[i + k] = in[i + order[k]];
        }
        // Applied after the copy, so it replaces whatever order[0] selected. Pixel 1, 2, 3, 4 with
        // order 3, 2, 1, 0 becomes 4, 3, 2, 1, and with constantFirst 255 it ends as 255, 3, 2, 1.
        if (constantFirst >= 0) {
            out[i] = static_cast<unsigned char>(constantFirst);
        }
    }
    return out;
}

// --- RGBA to BGR rows ---------------------------------------------------

struct BgrCase {
    const char* name;
    int width;
    int height;
    Bytes input;
    Bytes expected;
    // Counts the pad bytes too: 2x2 has rows of 6 + 2 bytes, hence 16.
    int expectedSize;
};

TEST(RGBA2BGRandSize, SmallImagesGiveExactDibBytes) {
    const std::vector<BgrCase> cases = {
        {"1x1", 1, 1, {10, 20, 30, 40}, {30, 20, 10, 0}, 4},
        {"2x2",
         2,
         2,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {3, 2, 1, 7, 6, 5, 0, 0, 11, 10, 9, 15, 14, 13, 0, 0},
         16},
        {"4x1",
         4,
         1,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         {3, 2, 1, 7, 6, 5, 11, 10, 9, 15, 14, 13},
         12},
        {"3x1 pad 3",
         3,
         1,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {3, 2, 1, 7, 6, 5, 11, 10, 9, 0, 0, 0},
         12},
        {"1x3 rows in order",
         1,
         3,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12},
         {3, 2, 1, 0, 7, 6, 5, 0, 11, 10, 9, 0},
         12},
    };
    for (const BgrCase& c : cases) {
        // Starting from -1 makes a call that leaves size unwritten fail. The copy length below
        // comes from the expected bytes rather than from size, so a wrong size is reported
        // separately from wrong pixels.
        int size = -1;
        Bytes out =
            Take(RGBA2BGRandSize(c.input.data(), c.width, c.height, &size), c.expected.size());
        EXPECT_EQ(size, c.expectedSize) << c.name;
        EXPECT_EQ(out, c.expected) << c.name;
    }
}

TEST(RGBA2BGR, NegativeSizesCountAsTheirMagnitudeAndSizeIsOptional) {
    const Bytes input = Pattern(2 * 3 * 4);
    // All sign combinations are held to the same top-down reference, so a negative height must not
    // flip the rows. Two pixels take 6 bytes plus 2 of pad, and three such rows make the 24
    // expected below.
    const Bytes expected = RefRGBAToBGR(input, 2, 3);
    int size = -1;
    EXPECT_EQ(Take(RGBA2BGR(input.data(), -2, -3, &size), expected.size()), expected);
    EXPECT_EQ(size, 24);
    EXPECT_EQ(Take(RGBA2BGR(input.data(), 2, -3, nullptr), expected.size()), expected);
    EXPECT_EQ(Take(RGBA2BGR(input.data(), -2, 3, &size), expected.size()), expected);
    EXPECT_EQ(size, 24);
}

TEST(RGBA2BGRandSize, NonPositiveOrUnrepresentableSizesGiveAnEmptyBufferAndSizeZero) {
    // The input is a single pixel: any attempt to convert the sizes below
    // would read far past it.
    const unsigned char pixel[4] = {1, 2, 3, 4};
    struct Case {
        int width;
        int height;
    };
    // Negative sizes are refused here, unlike in RGBA2BGR. The large ones do not fit the int size:
    // 50000 x 50000 needs 150000 * 50000 = 7.5e9 bytes, and width 1 with height INT_MAX / 4 + 1
    // needs 4 * 536870912 = 2^31, one more than INT_MAX.
    const std::vector<Case> cases = {{0, 5},
                                     {5, 0},
                                     {-2, -3},
                                     {-2, 3},
                                     {2, -3},
                                     {INT_MIN, 1},
                                     {50000, 50000},
                                     {INT_MAX, 1},
                                     {1, INT_MAX / 4 + 1},
                                     {INT_MAX, INT_MAX}};
    for (const Case& c : cases) {
        int size = -1;
        unsigned char* out = RGBA2BGRandSize(pixel, c.width, c.height, &size);
        EXPECT_NE(out, nullptr) << c.width << "x" << c.height;
        EXPECT_EQ(size, 0) << c.width << "x" << c.height;
        // Even a refused call hands over a buffer that the caller must release. Take is not
        // needed, as a size of 0 leaves no bytes to look at.
        delete[] out;
    }
    // RGBA2BGR makes the sizes positive first; what is still too large is
    // refused the same way.
    for (const Case& c : std::vector<Case>{{INT_MIN, INT_MIN}, {50000, -50000}, {0, -7}}) {
        // INT_MIN has no positive counterpart in int, so it cannot simply be negated. The
        // magnitudes 50000 x 50000 are too large for the size, and 0 x 7 has no pixels.
        int size = -1;
        unsigned char* out = RGBA2BGR(pixel, c.width, c.height, &size);
        EXPECT_NE(out, nullptr);
        EXPECT_EQ(size, 0) << c.width << "x" << c.height;
        delete[] out;
    }
    // The size pointer stays optional when there is nothing to convert.
    unsigned char* out = RGBA2BGR(pixel, 0, 0, nullptr);
    EXPECT_NE(out, nullptr);
    delete[] out;
}

TEST(RGBA2BGRandSize, OddSizedFrameMatchesTheReference) {
    const int width = 641;
    const int height = 481;
    const Bytes input = Pattern(static_cast<std::size_t>(width) * height * 4);
    int size = 0;
    // Width 641 gives 1923 pixel bytes and 1 pad byte per row, so the image takes 1924 * 481 =
    // 925444 bytes.
    Bytes out = Take(RGBA2BGRandSize(input.data(), width, height, &size), DibRow(width) * height);
    EXPECT_EQ(size, static_cast<int>(DibRow(width) * height));
    EXPECT_EQ(out, RefRGBAToBGR(input, width, height));
}

// The pad of a row equals width % 4, and these widths cover all four values: 4 gives 0, 5 gives 1,
// 2 gives 2 and 7 gives 3. Many sit on or next to 16, 32 and 64, where code that handles blocks of
// pixels changes over to its remainder.
const int kAwkwardWidths[] = {1, 2, 3, 4, 5, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 641};
const int kAwkwardHeights[] = {1, 2, 3, 7};

TEST(RGBA2BGRandSize, AwkwardWidthsMatchTheReference) {
    for (int w : kAwkwardWidths) {
        for (int h : kAwkwardHeights) {
            const Bytes input = Pattern(static_cast<std::size_t>(w) * h * 4, w + h);
            const Bytes expected = RefRGBAToBGR(input, w, h);
            int size = 0;
            // size is written while the arguments of this check are evaluated, so it has to be
            // tested in a statement of its own afterwards.
            EXPECT_EQ(Take(RGBA2BGRandSize(input.data(), w, h, &size), expected.size()), expected)
                << w << "x" << h;
            EXPECT_EQ(size, static_cast<int>(expected.size())) << w << "x" << h;
        }
    }
}

// Each kernel on its own, into a buffer prefilled with a marker: pad bytes
// must be written as zeros and nothing past the DIB image may change.
TEST(RGBAToBGRKernels, EveryKernelWritesExactlyTheDibBytes) {
    struct Kernel {
        const char* name;
        velm_pixels::RGBAToBGRRows run;
    };
    std::vector<Kernel> kernels = {{"scalar", velm_pixels::RGBAToBGRRowsScalar},
                                   {"best", velm_pixels::RGBAToBGRRowsBest()}};
    // A null pointer means there is no such kernel to run, and the list then keeps its two
    // entries. The one chosen as best may be the same function as another entry, which merely
    // tests it twice.
    if (velm_pixels::RGBAToBGRRows simd = velm_pixels::RGBAToBGRRowsSsse3()) {
        kernels.push_back({"ssse3", simd});
    }
    for (const Kernel& k : kernels) {
        for (int w : kAwkwardWidths) {
            for (int h : kAwkwardHeights) {
                const Bytes input = Pattern(static_cast<std::size_t>(w) * h * 4, w * h);
                const Bytes expected = RefRGBAToBGR(input, w, h);
                Bytes out(expected.size() + 64, 0xCD);
                // The kernel is told the pad instead of deriving it, so this must agree with
                // DibRow: for w = 5 it is 16 - 15 = 1.
                const std::size_t pad = DibRow(w) - 3 * static_cast<std::size_t>(w);
                k.run(input.data(), out.data(), w, h, pad);
                EXPECT_EQ(Bytes(out.begin(), out.begin() + expected.size()), expected)
                    << k.name << " " << w << "x" << h;
                // Catches a kernel that stores a wide block at the end of the last row and spills
                // over the image.
                EXPECT_EQ(Bytes(out.begin() + expected.size(), out.end()), Bytes(64, 0xCD))
                    << k.name << " " << w << "x" << h;
            }
        }
    }
}

// --- ABGR to RGB rows, in place -------------------------------------------

TEST(ABGR2RGB, ConvertsInPlaceWithZeroPad) {
    struct Case {
        const char* name;
        int width;
        int height;
        Bytes input;
        // Holds the converted image, which may be shorter than the input: 4x1 turns 16 bytes into
        // 12, and the remaining 4 are not compared.
        Bytes expectedPrefix;
    };
    const std::vector<Case> cases = {
        {"1x2",
         1,
         2,
         {'A', 'B', 'G', 'R', 'a', 'b', 'g', 'r'},
         {'R', 'G', 'B', 0, 'r', 'g', 'b', 0}},
        {"2x1", 2, 1, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 8, 7, 6, 0, 0}},
        {"4x1", 4, 1, Pattern(16), RefABGRToRGB(Pattern(16), 4, 1)},
    };
    for (const Case& c : cases) {
        // Converting in place works because a padded row of three-byte pixels is no longer than
        // its four-byte source. Widths 1 to 3 take 4, 8 and 12 bytes either way, and from width 4
        // on the output row is shorter.
        Bytes buffer = c.input;
        EXPECT_EQ(ABGR2RGB(buffer.data(), c.width, c.height), buffer.data()) << c.name;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + c.expectedPrefix.size()), c.expectedPrefix)
            << c.name;
    }
}

TEST(ABGR2RGB, AwkwardWidthsMatchTheReferenceAndStayInsideTheInput) {
    for (int w : kAwkwardWidths) {
        for (int h : kAwkwardHeights) {
            const std::size_t inputBytes = static_cast<std::size_t>(w) * h * 4;
            const Bytes input = Pattern(inputBytes, w + 2 * h);
            // Computed from the untouched input, as the call below overwrites its own buffer.
            const Bytes expected = RefABGRToRGB(input, w, h);
            // A guard zone after the image shows any write past the input.
            Bytes buffer = input;
            buffer.resize(inputBytes + 16, 0xCD);
            ABGR2RGB(buffer.data(), w, h);
            EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + expected.size()), expected)
                << w << "x" << h;
            // Bytes between the end of the converted image and inputBytes are left unchecked,
            // because they still belong to the caller's image and may hold anything.
            EXPECT_EQ(Bytes(buffer.begin() + inputBytes, buffer.end()), Bytes(16, 0xCD))
                << w << "x" << h;
        }
    }
}

TEST(ABGR2RGB, NoPixelsLeaveTheBufferUntouched) {
    // 16 bytes would hold a whole 2x2 image, so treating -2 x 2 as its magnitude would change the
    // buffer and fail the comparison. ABGR2RGB counts negative sizes as no pixels, where RGBA2BGR
    // takes their magnitude.
    const Bytes original = Pattern(16);
    for (const auto& wh : std::vector<std::pair<int, int>>{{2, 0}, {2, -1}, {0, 2}, {-2, 2}}) {
        Bytes buffer = original;
        EXPECT_EQ(ABGR2RGB(buffer.data(), wh.first, wh.second), buffer.data());
        EXPECT_EQ(buffer, original) << wh.first << "x" << wh.second;
    }
}

// --- DIB rows to packed -----------------------------------------------------

TEST(BGR2RGBA, SkipsRowPadAndWritesZeroAlpha) {
    // 1 x 2: two rows of B, G, R and a pad byte that must not be read as a pixel.
    const Bytes dib = {'B', 'G', 'R', 0xEE, 'b', 'g', 'r', 0xEE};
    // The parentheses around the expected Bytes are required: the preprocessor would otherwise
    // split the macro arguments at the commas inside the braces.
    EXPECT_EQ(Take(BGR2RGBA(dib.data(), 1, 2), 8), (Bytes{'R', 'G', 'B', 0, 'r', 'g', 'b', 0}));
    EXPECT_EQ(Take(BGR2RGB(dib.data(), 1, 2), 6), (Bytes{'R', 'G', 'B', 'r', 'g', 'b'}));
    // 2 x 2: rows of 6 bytes and 2 pad bytes.
    const Bytes dib2 = {1, 2, 3, 4, 5, 6, 0xEE, 0xEE, 7, 8, 9, 10, 11, 12, 0xEE, 0xEE};
    EXPECT_EQ(Take(BGR2RGBA(dib2.data(), 2, 2), 16),
              (Bytes{3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0, 12, 11, 10, 0}));
    EXPECT_EQ(Take(BGR2RGB(dib2.data(), 2, 2), 12), (Bytes{3, 2, 1, 6, 5, 4, 9, 8, 7, 12, 11, 10}));
}

TEST(BGR2RGB, AwkwardWidthsMatchTheReference) {
    for (int w : kAwkwardWidths) {
        for (int h : kAwkwardHeights) {
            // Pattern fills the pad bytes as well, with values other than zero, so a conversion
            // that takes pad for pixels differs from the reference.
            const Bytes dib = Pattern(DibRow(w) * h, 3 * w + h);
            EXPECT_EQ(Take(BGR2RGB(dib.data(), w, h), 3 * static_cast<std::size_t>(w) * h),
                      RefBGRToRGB(dib, w, h, 3))
                << w << "x" << h;
            EXPECT_EQ(Take(BGR2RGBA(dib.data(), w, h), 4 * static_cast<std::size_t>(w) * h),
                      RefBGRToRGB(dib, w, h, 4))
                << w << "x" << h;
        }
    }
}

// Each row kernel on its own, from an input of exactly its bytes (so that a
// read past it shows under the sanitizers) into a buffer prefilled with a
// marker that must stay behind the row.
TEST(BGRToRGBAKernels, EveryKernelWritesExactlyTheRowBytes) {
    struct Kernel {
        const char* name;
        velm_pixels::BGRToRGBARow run;
    };
    std::vector<Kernel> kernels = {{"scalar", velm_pixels::BGRToRGBARowScalar},
                                   {"best", velm_pixels::BGRToRGBARowBest()}};
    if (velm_pixels::BGRToRGBARow simd = velm_pixels::BGRToRGBARowSsse3()) {
        kernels.push_back({"ssse3", simd});
    }
    // Tested as a separate kernel since it shares the row signature and must give the same bytes,
    // whatever way it stores them.
    if (velm_pixels::BGRToRGBARow simd = velm_pixels::BGRToRGBARowStreamingSsse3()) {
        kernels.push_back({"streaming ssse3", simd});
    }
    for (const Kernel& k : kernels) {
        for (int w : {1, 2, 5, 15, 16, 17, 31, 32, 33, 47, 48, 49, 161, 1920}) {
            const Bytes input = Pattern(3 * static_cast<std::size_t>(w), w);
            // One row of a DIB whose rows need no pad: the reference's row.
            const Bytes expected = RefBGRToRGB(input, w, 1, 4);
            const std::unique_ptr<unsigned char[]> exact(new unsigned char[input.size()]);
            std::copy(input.begin(), input.end(), exact.get());
            // Every alignment of the output, 4-byte steps and odd ones.
            for (std::size_t shift : {0, 1, 4, 8, 12}) {
                // The buffer holds shift marker bytes, the row, and 64 more marker bytes. With w =
                // 1 and shift = 1 the pixel occupies bytes 1 to 4, and bytes 0 and 5 to 68 must
                // keep 0xCD.
                Bytes out(expected.size() + 64 + shift, 0xCD);
                k.run(exact.get(), out.data() + shift, static_cast<std::size_t>(w));
                EXPECT_EQ(Bytes(out.begin(), out.begin() + shift), Bytes(shift, 0xCD))
                    << k.name << " " << w << " +" << shift;
                EXPECT_EQ(Bytes(out.begin() + shift, out.begin() + shift + expected.size()),
                          expected)
                    << k.name << " " << w << " +" << shift;
                EXPECT_EQ(Bytes(out.begin() + shift + expected.size(), out.end()), Bytes(64, 0xCD))
                    << k.name << " " << w << " +" << shift;
            }
        }
    }
}

// --- Per-pixel reorderings --------------------------------------------------

TEST(FourByteReorderings, ExactBytes) {
    const Bytes rgba = {'R', 'G', 'B', 'A', 1, 2, 3, 4};
    // The input alpha is discarded and 255 takes its place. 2x1 and 1x2 describe the same 8 bytes
    // here, because four-byte rows need no pad.
    EXPECT_EQ(Take(RGBA2ABGR(rgba.data(), 2, 1), 8), (Bytes{255, 'B', 'G', 'R', 255, 3, 2, 1}));

    Bytes bis = rgba;
    // The in-place variant differs in the constant: its first byte becomes 0, not 255, so the two
    // cannot be swapped for each other.
    RGBA2ABGRbis(bis.data(), 1, 2);
    EXPECT_EQ(bis, (Bytes{0, 'B', 'G', 'R', 0, 3, 2, 1}));

    Bytes abgr = {'A', 'B', 'G', 'R', 1, 2, 3, 4};
    // No constant here: the four bytes are reversed and alpha survives, so a second call would
    // restore the input.
    EXPECT_EQ(ABGR2RGBA(abgr.data(), 1, 2), abgr.data());
    EXPECT_EQ(abgr, (Bytes{'R', 'G', 'B', 'A', 4, 3, 2, 1}));
}

TEST(FourByteReorderings, AwkwardSizesMatchTheReference) {
    for (int w : kAwkwardWidths) {
        for (int h : kAwkwardHeights) {
            const std::size_t n = static_cast<std::size_t>(w) * h * 4;
            const Bytes input = Pattern(n, w + 5 * h);
            // All three functions share the order 3, 2, 1, 0 and differ in the first output byte:
            // 255 here, 0 for RGBA2ABGRbis, and the input's own last byte for ABGR2RGBA, selected
            // by -1.
            EXPECT_EQ(Take(RGBA2ABGR(input.data(), w, h), n), RefReorder4(input, 255, {3, 2, 1, 0}))
                << w << "x" << h;
            Bytes bis = input;
            RGBA2ABGRbis(bis.data(), w, h);
            EXPECT_EQ(bis, RefReorder4(input, 0, {3, 2, 1, 0})) << w << "x" << h;
            Bytes reversed = input;
            ABGR2RGBA(reversed.data(), w, h);
            EXPECT_EQ(reversed, RefReorder4(input, -1, {3, 2, 1, 0})) << w << "x" << h;
        }
    }
}

TEST(AllConversions, NoPixelsForNonPositiveSizes) {
    // 64 bytes are exactly one 4x4 image, so ignoring a sign would stay within the buffer and show
    // up as changed bytes.
    const Bytes original = Pattern(64);
    for (const auto& wh : std::vector<std::pair<int, int>>{{0, 4}, {4, 0}, {-4, 4}, {4, -4}}) {
        const int w = wh.first;
        const int h = wh.second;
        // New-buffer functions still return a buffer the caller can delete[].
        for (unsigned char* out : {BGR2RGB(original.data(), w, h), BGR2RGBA(original.data(), w, h),
                                   RGBA2ABGR(original.data(), w, h)}) {
            // The calls in the list have all run before the loop starts. EXPECT lets the loop go
            // on after a failure, whereas ASSERT would leave the test and leak the buffers not yet
            // deleted.
            EXPECT_NE(out, nullptr);
            delete[] out;
        }
        Bytes buffer = original;
        ABGR2RGBA(buffer.data(), w, h);
        RGBA2ABGRbis(buffer.data(), w, h);
        EXPECT_EQ(buffer, original) << w << "x" << h;
    }
}

TEST(AllConversions, NullPixelsAreNoPixels) {
    // Written while the list below is built and checked after the loop. The size 4x4 is valid, so
    // the null pointer alone must lead to the 0.
    int size = -1;
    for (unsigned char* out :
         {RGBA2BGRandSize(nullptr, 4, 4, &size), RGBA2BGR(nullptr, 4, 4, nullptr),
          BGR2RGB(nullptr, 4, 4), BGR2RGBA(nullptr, 4, 4), RGBA2ABGR(nullptr, 4, 4)}) {
        EXPECT_NE(out, nullptr);
        delete[] out;
    }
    EXPECT_EQ(size, 0);
    // The in-place functions return the pointer they were given, so null comes back as null.
    EXPECT_EQ(ABGR2RGB(nullptr, 4, 4), nullptr);
    EXPECT_EQ(ABGR2RGBA(nullptr, 4, 4), nullptr);
    RGBA2ABGRbis(nullptr, 4, 4);
}

// --- Row order ---------------------------------------------------------------

// Every row of a 3 x 4 image starts with its own row number in every
// channel; after each conversion the first pixel of output row y still
// carries y.
TEST(AllConversions, RowsKeepTheirOrder) {
    // Width 3 makes the row lengths differ between layouts: 12 bytes with four-byte pixels, 9 + 3
    // pad in a DIB, and 9 when packed as RGB. The filler 0x77 is not a row number, so a wrong row
    // length or a shifted pixel gives a mismatch.
    const int w = 3;
    const int h = 4;
    Bytes packed(static_cast<std::size_t>(w) * h * 4, 0x77);
    Bytes dib(DibRow(w) * h, 0x77);
    for (int y = 0; y < h; ++y) {
        for (int c = 0; c < 4; ++c) {
            packed[y * w * 4 + c] = static_cast<unsigned char>(y);
        }
        for (int c = 0; c < 3; ++c) {
            dib[y * DibRow(w) + c] = static_cast<unsigned char>(y);
        }
    }
    auto firstBytesOfRows = [&](const Bytes& image, std::size_t rowBytes) {
        Bytes firsts;
        for (int y = 0; y < h; ++y) {
            // Byte 1 is a colour channel in all the output layouts. Byte 0 would not do, because
            // RGBA2ABGR and RGBA2ABGRbis put a constant there.
            firsts.push_back(image[y * rowBytes + 1]);
        }
        return firsts;
    };
    const Bytes order = {0, 1, 2, 3};
    int size = 0;
    EXPECT_EQ(
        firstBytesOfRows(Take(RGBA2BGRandSize(packed.data(), w, h, &size), dib.size()), DibRow(w)),
        order);
    EXPECT_EQ(firstBytesOfRows(Take(RGBA2BGR(packed.data(), w, h, nullptr), dib.size()), DibRow(w)),
              order);
    EXPECT_EQ(firstBytesOfRows(Take(BGR2RGB(dib.data(), w, h), w * h * 3), w * 3), order);
    EXPECT_EQ(firstBytesOfRows(Take(BGR2RGBA(dib.data(), w, h), w * h * 4), w * 4), order);
    EXPECT_EQ(firstBytesOfRows(Take(RGBA2ABGR(packed.data(), w, h), w * h * 4), w * 4), order);
    Bytes inPlace = packed;
    RGBA2ABGRbis(inPlace.data(), w, h);
    EXPECT_EQ(firstBytesOfRows(inPlace, w * 4), order);
    // Each in-place conversion needs a fresh copy, as the previous one has changed the buffer.
    inPlace = packed;
    ABGR2RGBA(inPlace.data(), w, h);
    EXPECT_EQ(firstBytesOfRows(inPlace, w * 4), order);
    inPlace = packed;
    ABGR2RGB(inPlace.data(), w, h);
    // The result has DIB rows, so the step is DibRow(w), which for width 3 happens to equal the 12
    // bytes of an input row.
    EXPECT_EQ(firstBytesOfRows(inPlace, DibRow(w)), order);
}

}  // namespace
