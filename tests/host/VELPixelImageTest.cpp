/*
 * Exercises an image class that stores its pixels as tightly packed RGB or RGBA rows, the bottom
 * row of the picture first, together with its JPEG reader and writer. The helpers build images
 * from a colour function of x and y, and read the pixels back either as a copy of the bytes or as
 * a pointer into the image. The tests go from construction and buffer ownership through format
 * change, zoom, insertion and top-row-first copies to JPEG in memory and in files. Format numbers
 * sometimes appear bare: 2 is RGB with 3 bytes a pixel, 3 is RGBA with 4. Refused input has to
 * give null, an error code or an empty image, and damaged JPEG data must also print nothing.
 */
#include "host/VELPixelImage.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

// A colour without alpha, so that one fill function serves both formats; MakeBuffer adds the alpha
// byte itself when the format has one.
struct Rgb {
    unsigned char r, g, b;
};

// A malloc'd buffer of width x height pixels of the format, every pixel
// set by fill(x, y) (y counts stored rows, bottom row first).
template <typename Fill>
unsigned char* MakeBuffer(int width, int height, int format, Fill fill) {
    // Anything but FormatRGB is taken as 4 bytes a pixel, so callers must pass one of the two real
    // formats.
    const int bpp = format == VELPixelImage::FormatRGB ? 3 : 4;
    auto* pixels =
        static_cast<unsigned char*>(std::malloc(static_cast<size_t>(width) * height * bpp));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Rows follow each other without padding. In a 3 pixel wide RGBA buffer, pixel (1, 1)
            // starts at (1 * 3 + 1) * 4 = byte 16.
            unsigned char* p = pixels + (static_cast<size_t>(y) * width + x) * bpp;
            Rgb c = fill(x, y);
            p[0] = c.r;
            p[1] = c.g;
            p[2] = c.b;
            // Pixel (2, 1) gets 13. The low values differ from the 255 that conversions write, so
            // a kept alpha can be told from a filled-in one. In large images the sum wraps: x + y
            // = 245 gives 255, 246 gives 0.
            if (bpp == 4)
                p[3] = static_cast<unsigned char>(10 + x + y);  // an alpha unlike the colours
        }
    }
    return pixels;
}

// The image takes the malloc'd buffer over and frees it on its last release, so callers put the
// result straight into an ImagePtr and keep no pointer to the buffer.
template <typename Fill>
VELPixelImage* MakeImage(int width, int height, int format, Fill fill) {
    return new VELPixelImage(width, height, format, MakeBuffer(width, height, format, fill),
                             VELPixelImage::TakeOwnership);
}

// A copy of all stored bytes, bottom row first. Later changes to the image do not reach it, which
// lets tests compare the state before and after a call.
std::vector<unsigned char> Bytes(const VELPixelImage* image) {
    int w = 0, h = 0;
    image->GetSize(w, h);
    const unsigned char* p = image->GetPixelsToRead();
    return std::vector<unsigned char>(p,
                                      p + static_cast<size_t>(w) * h * image->GetbytesPerPixel());
}

// Points into the image's own buffer, so it holds only while the image lives and keeps that
// buffer. Row 0 is the bottom of the picture, and x and y are not checked against the size.
const unsigned char* PixelAt(const VELPixelImage* image, int x, int y) {
    int w = 0, h = 0;
    image->GetSize(w, h);
    return image->GetPixelsToRead() + (static_cast<size_t>(y) * w + x) * image->GetbytesPerPixel();
}

// Unique pointer for framework objects: released, never deleted.
using velmtest::ImagePtr;

// Captures everything written to stdout and stderr while alive.
class QuietCheck {
  public:
    // The capture takes in the whole process, gtest's own failure messages included. Tests
    // therefore only count results while it runs and put their expectations after Printed(); a
    // failure reported earlier would vanish into the captured text and spoil the silence check as
    // well.
    QuietCheck() {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
    }
    // Both streams' text since construction (call once).
    std::string Printed() {
        // Fetching the text also ends the capture and gives the stream back. Both streams are
        // fetched before joining, so neither stays redirected.
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        return out + err;
    }
};

}  // namespace

// ---------------------------------------------------------------- construction

TEST(VELPixelImage, FormatsReportSizeAndDepth) {
    struct Case {
        int format, bytes, bits;
    };
    for (const Case& c :
         {Case{VELPixelImage::FormatRGB, 3, 24}, Case{VELPixelImage::FormatRGBA, 4, 32}}) {
        // CallerOwns with a null buffer leaves no caller's memory to wrap, so the image has to
        // allocate its own whatever the mode says.
        ImagePtr image(new VELPixelImage(17, 9, c.format, nullptr, VELPixelImage::CallerOwns));
        ASSERT_TRUE(image);
        int w = 0, h = 0;
        image->GetSize(w, h);
        EXPECT_EQ(w, 17);
        EXPECT_EQ(h, 9);
        EXPECT_EQ(image->GetFormat(), c.format);
        EXPECT_EQ(image->GetbytesPerPixel(), c.bytes);
        EXPECT_EQ(image->GetBitsPerPixel(), c.bits);
        EXPECT_TRUE(image->IsAKindOf("VELBaseUnknown"));
        EXPECT_TRUE(image->IsA("VELPixelImage"));
        // A null buffer gives a zeroed buffer of the image's own.
        ASSERT_NE(image->GetPixelsToRead(), nullptr);
        // 17 * 9 pixels make 459 zero bytes in RGB and 612 in RGBA. Alpha starts at 0 too, so a
        // fresh RGBA image is transparent rather than opaque black.
        EXPECT_EQ(Bytes(image.get()), std::vector<unsigned char>(17 * 9 * c.bytes, 0));
        // Asking for write access must not move the pixels to another buffer; both accessors give
        // the same address.
        EXPECT_EQ(image->GetPixelsToModify(), image->GetPixelsToRead());
    }
}

// The constructor has no return value to report a refusal with. A refused image is still a live
// object, with null pixels and size 0 x 0, and the calls made on it below must report failure
// instead of touching pixels.
TEST(VELPixelImage, InvalidSizeOrFormatGivesNoPixels) {
    struct Case {
        int width, height, format;
    };
    // Formats 1, 4, 0 lie outside the two real ones. The large sizes aim at int overflow: 65536 *
    // 65536 wraps to 0 in 32 bits, and 46341 * 46341 = 2147488281 is just over INT_MAX, while
    // 46340 squared would still fit.
    const std::vector<Case> cases = {{0, 5, 3},         {5, 0, 3},         {-1, 5, 2},
                                     {5, 5, 1},         {5, 5, 4},         {5, 5, 0},
                                     {65536, 65536, 3}, {46341, 46341, 2}, {INT_MAX, 2, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " format " +
                     std::to_string(c.format));
        ImagePtr image(new VELPixelImage(c.width, c.height, c.format, nullptr, 0));
        ASSERT_TRUE(image);
        EXPECT_EQ(image->GetPixelsToRead(), nullptr);
        // Starting at -1 shows that GetSize really writes 0 for a refused image and does not just
        // leave the arguments alone.
        int w = -1, h = -1;
        image->GetSize(w, h);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        EXPECT_EQ(image->Duplicate(), nullptr);
        EXPECT_NE(image->ChangeFormat(VELPixelImage::FormatRGB), 0);
        EXPECT_EQ(image->CreateZoomedImage(4, 4, 3), nullptr);
        // Set to null beforehand, so the check below shows that a failed encode hands out no
        // buffer and leaves the caller nothing to free.
        unsigned char* jpeg = nullptr;
        int size = 0;
        EXPECT_NE(WriteToMemoryJPEGPixelImage(image.get(), &jpeg, &size, 75, 0), 0);
        EXPECT_EQ(jpeg, nullptr);
    }
    // A refused buffer handed over in mode 0 is still freed (a leak checker
    // run of this program would report it otherwise).
    auto* handed = static_cast<unsigned char*>(std::malloc(64));
    ImagePtr refused(new VELPixelImage(0, 4, 3, handed, VELPixelImage::TakeOwnership));
    EXPECT_EQ(refused->GetPixelsToRead(), nullptr);
}

TEST(VELPixelImage, CallerOwnedBufferIsWrappedAndNeverFreed) {
    // A stack buffer: freeing it would crash, writing through the image shows
    // it is wrapped, not copied.
    unsigned char pixels[2 * 2 * 3] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    {
        // The inner scope releases the image while the array is still there, so the checks after
        // it read the array once the image is gone.
        ImagePtr image(
            new VELPixelImage(2, 2, VELPixelImage::FormatRGB, pixels, VELPixelImage::CallerOwns));
        EXPECT_EQ(image->GetPixelsToRead(), pixels);
        image->GetPixelsToModify()[0] = 99;
    }
    EXPECT_EQ(pixels[0], 99);
    EXPECT_EQ(pixels[11], 12);
}

TEST(VELPixelImage, TakenOverBufferIsFreedWithTheImage) {
    // 3 x 2 RGBA pixels are 24 bytes, so index 23, read further down, is the last byte of the
    // buffer.
    auto* pixels = static_cast<unsigned char*>(std::malloc(3 * 2 * 4));
    std::memset(pixels, 7, 3 * 2 * 4);
    // A raw pointer instead of an ImagePtr, because the test makes both releases itself and checks
    // the count that each returns.
    VELPixelImage* image =
        new VELPixelImage(3, 2, VELPixelImage::FormatRGBA, pixels, VELPixelImage::TakeOwnership);
    EXPECT_EQ(image->GetPixelsToRead(), pixels);
    // A new image starts with one reference; this makes two. The first Release therefore returns 1
    // and leaves the buffer alone, and the second returns 0 and ends both.
    image->AddRef();
    EXPECT_EQ(image->Release(), 1u);  // still alive, buffer still readable
    EXPECT_EQ(image->GetPixelsToRead()[23], 7);
    EXPECT_EQ(image->Release(), 0u);  // frees the buffer (checked by valgrind/ASan runs)
}

// ---------------------------------------------------------------- duplicate, format

TEST(VELPixelImage, DuplicateOwnsAnEqualCopy) {
    ImagePtr image(MakeImage(5, 3, VELPixelImage::FormatRGBA, [](int x, int y) {
        return Rgb{static_cast<unsigned char>(x), static_cast<unsigned char>(y), 200};
    }));
    // Without an argument Duplicate keeps the source's format; with one it converts, as the next
    // test uses it.
    ImagePtr copy(image->Duplicate());
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->GetPixelsToRead(), image->GetPixelsToRead());
    EXPECT_EQ(copy->GetFormat(), VELPixelImage::FormatRGBA);
    EXPECT_EQ(Bytes(copy.get()), Bytes(image.get()));
    // The fill puts x in red, so byte 0 was 0 in both images. After this write the copy must still
    // show 0, which it would not if the two shared a buffer.
    image->GetPixelsToModify()[0] = 123;
    EXPECT_EQ(copy->GetPixelsToRead()[0], 0);
    // No format has the number 9, so there is no image to give; the answer is null and not an
    // unconverted copy.
    EXPECT_EQ(image->Duplicate(9), nullptr);
}

TEST(VELPixelImage, DuplicateAndChangeFormatConvertExactly) {
    const std::vector<unsigned char> rgb = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    const std::vector<unsigned char> rgba = {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255};
    // The alphas 1, 2, 3 differ from 255, so the results show whether an alpha was carried along
    // or filled in.
    const std::vector<unsigned char> rgbaIn = {10, 20, 30, 1, 40, 50, 60, 2, 70, 80, 90, 3};

    // RGB -> RGBA, from a caller's buffer: a new buffer, the caller's untouched.
    std::vector<unsigned char> callerRgb = rgb;
    ImagePtr a(new VELPixelImage(3, 1, 2, callerRgb.data(), VELPixelImage::CallerOwns));
    ImagePtr dup(a->Duplicate(VELPixelImage::FormatRGBA));
    ASSERT_TRUE(dup);
    EXPECT_EQ(Bytes(dup.get()), rgba);
    // The 9 RGB bytes grow to 12, which the caller's buffer cannot hold, so the image has to move
    // to a buffer of its own.
    ASSERT_EQ(a->ChangeFormat(VELPixelImage::FormatRGBA), 0);
    EXPECT_EQ(a->GetFormat(), VELPixelImage::FormatRGBA);
    EXPECT_EQ(a->GetbytesPerPixel(), 4);
    EXPECT_NE(a->GetPixelsToRead(), callerRgb.data());
    EXPECT_EQ(Bytes(a.get()), rgba);
    EXPECT_EQ(callerRgb, rgb);

    // RGBA -> RGB, from a caller's buffer: again the caller's stays as it was.
    std::vector<unsigned char> callerRgba = rgbaIn;
    ImagePtr b(new VELPixelImage(3, 1, 3, callerRgba.data(), VELPixelImage::CallerOwns));
    // Here the result is smaller and would fit into the caller's 12 bytes. The check on callerRgba
    // makes sure that the image does not pack it there in place.
    ASSERT_EQ(b->ChangeFormat(VELPixelImage::FormatRGB), 0);
    EXPECT_EQ(Bytes(b.get()), rgb);
    EXPECT_EQ(callerRgba, rgbaIn);

    // Owned buffers both ways, and back again.
    auto* owned = static_cast<unsigned char*>(std::malloc(rgbaIn.size()));
    std::memcpy(owned, rgbaIn.data(), rgbaIn.size());
    // The image owns the buffer from here on, so a conversion may replace or free it; `owned` must
    // not be used after this line.
    ImagePtr c(new VELPixelImage(3, 1, 3, owned, VELPixelImage::TakeOwnership));
    ASSERT_EQ(c->ChangeFormat(VELPixelImage::FormatRGB), 0);
    EXPECT_EQ(Bytes(c.get()), rgb);
    ASSERT_EQ(c->ChangeFormat(VELPixelImage::FormatRGBA), 0);
    // The alphas come back as 255, not as the 1, 2, 3 they started with: the step through RGB
    // dropped them for good.
    EXPECT_EQ(Bytes(c.get()), rgba);

    // Same format is a no-op, an unknown one an error that changes nothing.
    EXPECT_EQ(c->ChangeFormat(VELPixelImage::FormatRGBA), 0);
    EXPECT_NE(c->ChangeFormat(5), 0);
    EXPECT_EQ(c->GetFormat(), VELPixelImage::FormatRGBA);
    EXPECT_EQ(Bytes(c.get()), rgba);
}

// ---------------------------------------------------------------- zoom

TEST(VELPixelImage, ZoomKeepsFlatColoursFlatAndRampsMonotone) {
    struct Case {
        int w, h, zw, zh;
    };
    // The sizes mix shrinking and growing, far and by a hair (33 x 49 to 32 x 48), in one
    // direction or both; {13, 2, 130, 1} grows across while it shrinks down. Single rows, columns
    // and pixels test the edges, where a sample has no neighbour to blend with.
    const std::vector<Case> cases = {
        {17, 9, 5, 3},  {5, 3, 17, 9},    {1, 1, 7, 4},         {640, 1, 3, 1},  {100, 1, 1, 1},
        {7, 7, 64, 33}, {33, 49, 32, 48}, {641, 481, 320, 240}, {3, 200, 2, 13}, {13, 2, 130, 1}};
    for (const Case& c : cases) {
        for (int format : {VELPixelImage::FormatRGB, VELPixelImage::FormatRGBA}) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " -> " +
                         std::to_string(c.zw) + "x" + std::to_string(c.zh) + " format " +
                         std::to_string(format));
            const int bpp = format == 2 ? 3 : 4;
            // Flat: every channel keeps its exact value (alpha included).
            std::vector<unsigned char> flat(static_cast<size_t>(c.w) * c.h * bpp);
            for (size_t i = 0; i < flat.size(); ++i)
                flat[i] = static_cast<unsigned char>(i % bpp == 0   ? 201
                                                     : i % bpp == 1 ? 77
                                                     : i % bpp == 2 ? 13
                                                                    : 250);
            // The image only wraps `flat`, so the vector has to outlive it. It is also the
            // reference for the output below.
            ImagePtr source(
                new VELPixelImage(c.w, c.h, format, flat.data(), VELPixelImage::CallerOwns));
            ImagePtr zoomed(source->CreateZoomedImage(c.zw, c.zh, 3));
            ASSERT_TRUE(zoomed);
            int w = 0, h = 0;
            zoomed->GetSize(w, h);
            EXPECT_EQ(w, c.zw);
            EXPECT_EQ(h, c.zh);
            EXPECT_EQ(zoomed->GetFormat(), format);
            std::vector<unsigned char> out = Bytes(zoomed.get());
            // All pixels are alike, so the first one stands for them: byte 9 of an RGBA result is
            // channel 9 % 4 = 1 and must be 77. Exact equality catches rounding that drifts by one
            // even when the weights add up.
            for (size_t i = 0; i < out.size(); ++i)
                ASSERT_EQ(out[i], flat[i % bpp]) << "byte " << i;

            // Ramps: red rises to the right, green rises upwards (stored rows),
            // blue falls to the right.
            ImagePtr ramp(MakeImage(c.w, c.h, format, [&](int x, int y) {
                // For a width of 5 the reds are 0, 63, 127, 191, 255 and the blues 255, 192, 128,
                // 64, 0. A width or height of 1 would divide by zero, so such a ramp stays flat.
                return Rgb{static_cast<unsigned char>(c.w > 1 ? x * 255 / (c.w - 1) : 0),
                           static_cast<unsigned char>(c.h > 1 ? y * 255 / (c.h - 1) : 0),
                           static_cast<unsigned char>(c.w > 1 ? 255 - x * 255 / (c.w - 1) : 0)};
            }));
            ImagePtr zr(ramp->CreateZoomedImage(c.zw, c.zh, 3));
            ASSERT_TRUE(zr);
            for (int y = 0; y < c.zh; ++y) {
                for (int x = 0; x < c.zw; ++x) {
                    const unsigned char* p = PixelAt(zr.get(), x, y);
                    // Equal neighbours are allowed, because growing an image or rounding can
                    // repeat a value; only a step the wrong way fails. Blue runs against red, so a
                    // mirrored row cannot pass.
                    if (x > 0) {
                        const unsigned char* left = PixelAt(zr.get(), x - 1, y);
                        ASSERT_GE(p[0], left[0]) << x << "," << y;
                        ASSERT_LE(p[2], left[2]) << x << "," << y;
                    }
                    if (y > 0) {
                        ASSERT_GE(p[1], PixelAt(zr.get(), x, y - 1)[1]) << x << "," << y;
                    }
                }
            }
            // The ramp still spans most of its range (not collapsed to a blur).
            if (c.zw > 1 && c.w > 1) {
                // The limits are the outer quarters of the range. If 640 columns are averaged into
                // 3, the end columns come out near 42 and 212, inside the limits. A single output
                // column would be near the middle and fail both, hence the condition above.
                EXPECT_LT(PixelAt(zr.get(), 0, 0)[0], 64);
                EXPECT_GT(PixelAt(zr.get(), c.zw - 1, 0)[0], 191);
            }
        }
    }
}

TEST(VELPixelImage, ZoomAveragesWhenShrinkingAndInterpolatesWhenGrowing) {
    // 2x2 -> 1x1 is the mean of the four pixels.
    unsigned char square[] = {10, 0, 100, 20, 0, 100, 30, 0, 100, 40, 0, 100};
    ImagePtr s(new VELPixelImage(2, 2, 2, square, VELPixelImage::CallerOwns));
    ImagePtr one(s->CreateZoomedImage(1, 1, 3));
    ASSERT_TRUE(one);
    // Red is (10 + 20 + 30 + 40) / 4 = 25; green and blue are the same in all four pixels and must
    // stay 0 and 100.
    EXPECT_EQ(Bytes(one.get()), (std::vector<unsigned char>{25, 0, 100}));

    // 2x1 -> 4x1 interpolates between pixel centres and holds the edges.
    unsigned char pair[] = {0, 0, 0, 100, 200, 40};
    ImagePtr p(new VELPixelImage(2, 1, 2, pair, VELPixelImage::CallerOwns));
    ImagePtr wide(p->CreateZoomedImage(4, 1, 3));
    ASSERT_TRUE(wide);
    // The centres of the four output pixels fall at -0.25, 0.25, 0.75 and 1.25 in source pixels.
    // The outer two are held at the edge pixels, and the inner two give red 25 and 75, green 50
    // and 150, blue 10 and 30.
    EXPECT_EQ(Bytes(wide.get()),
              (std::vector<unsigned char>{0, 0, 0, 25, 50, 10, 75, 150, 30, 100, 200, 40}));

    // Same size: an exact copy.
    ImagePtr same(p->CreateZoomedImage(2, 1, 3));
    ASSERT_TRUE(same);
    EXPECT_EQ(Bytes(same.get()), Bytes(p.get()));

    // The last size has 2 to the power of 32 pixels, which wraps to 0 in 32-bit arithmetic and
    // must not pass as a small image.
    for (auto size : {std::pair<int, int>{0, 1}, {1, 0}, {-3, 4}, {65536, 65536}})
        EXPECT_EQ(p->CreateZoomedImage(size.first, size.second, 3), nullptr);
}

// ---------------------------------------------------------------- insert

TEST(VELPixelImage, InsertCopiesClippedAtAnyOffset) {
    // The 4x3 target holds '.', the 2x2 source 'a' 'b' (first stored row)
    // and 'c' 'd'. Expected grids list stored rows first to last.
    struct Case {
        // Where the source's first stored pixel lands: x counts to the right and y counts stored
        // rows. Both may be negative or lie beyond the target.
        int x, y;
        std::vector<std::string> rows;
    };
    // At (-1, -1) only 'd' is left, since the first column and the first row of the source are cut
    // off. The INT_MAX and INT_MIN offsets check that clipping does not overflow: INT_MAX + 2, the
    // right edge of the source, does not fit an int.
    const std::vector<Case> cases = {
        {0, 0, {"ab..", "cd..", "...."}},
        {1, 1, {"....", ".ab.", ".cd."}},
        {3, 2, {"....", "....", "...a"}},
        {-1, -1, {"d...", "....", "...."}},
        {-1, 2, {"....", "....", "b..."}},
        {4, 0, {"....", "....", "...."}},
        {0, 3, {"....", "....", "...."}},
        {-2, 0, {"....", "....", "...."}},
        {INT_MAX, INT_MAX, {"....", "....", "...."}},
        {INT_MIN, INT_MIN, {"....", "....", "...."}},
        {INT_MAX, 0, {"....", "....", "...."}},
    };
    unsigned char source[] = {'a', 'a', 'a', 'b', 'b', 'b', 'c', 'c', 'c', 'd', 'd', 'd'};
    ImagePtr src(new VELPixelImage(2, 2, 2, source, VELPixelImage::CallerOwns));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y));
        // Built anew for each case, so that nothing inserted by an earlier one is left over. The
        // image wraps it, and the result can be read from the vector directly.
        std::vector<unsigned char> target(4 * 3 * 3, '.');
        ImagePtr dst(new VELPixelImage(4, 3, 2, target.data(), VELPixelImage::CallerOwns));
        // Success is expected even where the source lies wholly outside and nothing is copied;
        // clipping everything away is no error.
        ASSERT_EQ(dst->InsertPixelImage(c.x, c.y, src.get(), 0), 0);
        std::vector<unsigned char> expected;
        for (const std::string& row : c.rows)
            for (char ch : row)
                expected.insert(expected.end(), 3, static_cast<unsigned char>(ch));
        EXPECT_EQ(target, expected);
    }
    ImagePtr dst(new VELPixelImage(4, 3, 2, nullptr, 0));
    // A missing source or one without pixels is an error, unlike an offset that leaves nothing to
    // copy.
    EXPECT_NE(dst->InsertPixelImage(0, 0, nullptr, 0), 0);
    ImagePtr empty(new VELPixelImage(0, 0, 2, nullptr, 0));
    EXPECT_NE(dst->InsertPixelImage(0, 0, empty.get(), 0), 0);
}

TEST(VELPixelImage, InsertConvertsBetweenFormats) {
    unsigned char rgba[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ImagePtr srcRgba(new VELPixelImage(2, 1, 3, rgba, VELPixelImage::CallerOwns));
    ImagePtr rgbTarget(new VELPixelImage(3, 1, 2, nullptr, 0));
    ASSERT_EQ(rgbTarget->InsertPixelImage(1, 0, srcRgba.get(), 0), 0);
    // The source lands on pixels 1 and 2, and its alphas 4 and 8 are dropped. Pixel 0 keeps the
    // zeros of the fresh buffer.
    EXPECT_EQ(Bytes(rgbTarget.get()), (std::vector<unsigned char>{0, 0, 0, 1, 2, 3, 5, 6, 7}));

    unsigned char rgb[] = {9, 8, 7, 6, 5, 4};
    ImagePtr srcRgb(new VELPixelImage(1, 2, 2, rgb, VELPixelImage::CallerOwns));
    ImagePtr rgbaTarget(new VELPixelImage(2, 2, 3, nullptr, 0));
    ASSERT_EQ(rgbaTarget->InsertPixelImage(1, 0, srcRgb.get(), 0), 0);
    // The source is one pixel wide and two high, so it fills column 1 of both rows and gets alpha
    // 255. Column 0 is not covered and stays 0 in all four bytes, alpha included.
    EXPECT_EQ(Bytes(rgbaTarget.get()),
              (std::vector<unsigned char>{0, 0, 0, 0, 9, 8, 7, 255, 0, 0, 0, 0, 6, 5, 4, 255}));
}

TEST(VELPixelImage, InsertIntoItselfReadsTheOriginalPixels) {
    unsigned char pixels[] = {1, 1, 1, 2, 2, 2, 3, 3, 3};
    ImagePtr image(new VELPixelImage(3, 1, 2, pixels, VELPixelImage::CallerOwns));
    // Source and target overlap. The pixels 1, 2, 3 move one place right and the 3 is clipped,
    // giving 1, 1, 2. Copying pixel by pixel from the left would read what it had just written and
    // give 1, 1, 1.
    ASSERT_EQ(image->InsertPixelImage(1, 0, image.get(), 0), 0);
    EXPECT_EQ(std::vector<unsigned char>(pixels, pixels + 9),
              (std::vector<unsigned char>{1, 1, 1, 1, 1, 1, 2, 2, 2}));
}

// ---------------------------------------------------------------- top row first

// A 3 x 2 picture stored bottom row first, in both source formats, copied
// top first into every destination layout, with a padded stride whose
// padding must stay as it was.
TEST(VELPixelImage, CopyPixelsTopFirstTurnsRowsAndMakesAlphaOpaque) {
    // Stored row 0 (the bottom of the picture) then row 1 (the top); alpha
    // in the RGBA source is 10 + x + y, never 255.
    const auto fill = [](int x, int y) {
        // Each channel depends on the position in its own way: pixel (2, 1) is 21, 51, 191. A
        // swapped channel, a mirrored row or rows in the wrong order would therefore change the
        // bytes.
        return Rgb{static_cast<unsigned char>(10 * x + 1), static_cast<unsigned char>(50 + y),
                   static_cast<unsigned char>(200 - x - 7 * y)};
    };
    const std::vector<unsigned char> topRGB = {
        1, 51, 193, 11, 51, 192, 21, 51, 191,  // picture row 0: stored row 1
        1, 50, 200, 11, 50, 199, 21, 50, 198,  // picture row 1: stored row 0
    };
    for (int source : {VELPixelImage::FormatRGB, VELPixelImage::FormatRGBA}) {
        ImagePtr image(MakeImage(3, 2, source, fill));
        // Taken before any copy, so that the last check of the loop also covers the calls that
        // return vectors.
        const std::vector<unsigned char> before = Bytes(image.get());

        EXPECT_EQ(image->GetPixelsTopFirst(VELPixelImage::FormatRGB), topRGB) << source;
        std::vector<unsigned char> topRGBA;
        // Each 3-byte pixel gains an alpha of 255. That is expected from the RGBA source as well,
        // although its own alphas run only from 10 to 13.
        for (size_t i = 0; i < topRGB.size(); i += 3)
            topRGBA.insert(topRGBA.end(), {topRGB[i], topRGB[i + 1], topRGB[i + 2], 255});
        EXPECT_EQ(image->GetPixelsTopFirst(VELPixelImage::FormatRGBA), topRGBA) << source;

        // A stride of 16 bytes for 12-byte RGBA rows: the 4 bytes after each
        // row are the caller's.
        std::vector<unsigned char> padded(32, 0xEE);
        // Row 0 goes to bytes 0 to 11 and row 1 to bytes 16 to 27. Bytes 12 to 15 and 28 to 31 are
        // padding and must still read 0xEE.
        ASSERT_EQ(image->CopyPixelsTopFirst(padded.data(), VELPixelImage::FormatRGBA, 16), 0);
        for (int row = 0; row < 2; ++row) {
            EXPECT_TRUE(std::equal(topRGBA.begin() + 12 * row, topRGBA.begin() + 12 * row + 12,
                                   padded.begin() + 16 * row))
                << source << " row " << row;
            EXPECT_EQ(std::vector<unsigned char>(padded.begin() + 16 * row + 12,
                                                 padded.begin() + 16 * row + 16),
                      std::vector<unsigned char>(4, 0xEE))
                << source << " row " << row;
        }
        EXPECT_EQ(Bytes(image.get()), before) << "the image itself is left as it was";
    }
}

// The way in: a 3 x 2 picture given top row first, RGBA (alpha kept) and
// RGB (alpha 255), tightly packed and with padded rows, stored bottom row
// first; and back out top first, byte for byte.
TEST(VELPixelImage, CreateFromTopFirstStoresTheRowsBottomFirst) {
    // The alphas differ from pixel to pixel, so the check on the stored bytes shows that each one
    // travels with its own colour.
    const std::vector<unsigned char> topRGBA = {
        1, 51, 193, 7, 11, 51, 192, 8, 21, 51, 191, 9,  // picture row 0 (top)
        1, 50, 200, 4, 11, 50, 199, 5, 21, 50, 198, 6,  // picture row 1
    };
    const std::vector<unsigned char> storedRGBA = {
        1, 50, 200, 4, 11, 50, 199, 5, 21, 50, 198, 6,  // stored row 0 (bottom)
        1, 51, 193, 7, 11, 51, 192, 8, 21, 51, 191, 9,
    };
    const std::vector<unsigned char> topRGB = {
        1, 51, 193, 11, 51, 192, 21, 51, 191, 1, 50, 200, 11, 50, 199, 21, 50, 198,
    };
    const std::vector<unsigned char> storedFromRGB = {
        1, 50, 200, 255, 11, 50, 199, 255, 21, 50, 198, 255,
        1, 51, 193, 255, 11, 51, 192, 255, 21, 51, 191, 255,
    };
    // Rows of `bytes` with `pad` bytes of 0xEE after each, which must not
    // reach the image.
    const auto padded = [](const std::vector<unsigned char>& rows, size_t row, size_t pad) {
        // `row` has to divide the size of `rows` evenly, or the last step would read past the end.
        // With topRGBA, 12-byte rows and 20 bytes of padding, the result is 2 * 32 = 64 bytes.
        std::vector<unsigned char> out;
        for (size_t at = 0; at < rows.size(); at += row) {
            out.insert(out.end(), rows.begin() + static_cast<long>(at),
                       rows.begin() + static_cast<long>(at + row));
            out.insert(out.end(), pad, 0xEE);
        }
        return out;
    };
    struct Case {
        const char* what;
        int format;
        // Held by value because padded() returns a temporary, while `stored` below only refers to
        // one of the vectors above, which outlive the cases.
        std::vector<unsigned char> rows;
        // The distance in bytes from one row to the next; 0 means that the rows are tightly
        // packed.
        size_t stride;
        const std::vector<unsigned char>& stored;
    };
    const Case cases[] = {
        {"RGBA packed", VELPixelImage::FormatRGBA, topRGBA, 0, storedRGBA},
        {"RGBA, stride given", VELPixelImage::FormatRGBA, topRGBA, 12, storedRGBA},
        {"RGBA padded", VELPixelImage::FormatRGBA, padded(topRGBA, 12, 20), 32, storedRGBA},
        {"RGB packed", VELPixelImage::FormatRGB, topRGB, 0, storedFromRGB},
        {"RGB padded to 4 bytes", VELPixelImage::FormatRGB, padded(topRGB, 9, 3), 12,
         storedFromRGB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ImagePtr image(VELPixelImage::CreateFromTopFirst(3, 2, c.format, c.rows.data(), c.stride));
        ASSERT_NE(image.get(), nullptr);
        int width = 0, height = 0;
        image->GetSize(width, height);
        EXPECT_EQ(width, 3);
        EXPECT_EQ(height, 2);
        // The result is RGBA for RGB input too, which is why the RGB cases expect an alpha of 255
        // in the stored bytes.
        EXPECT_EQ(image->GetFormat(), VELPixelImage::FormatRGBA);
        EXPECT_EQ(Bytes(image.get()), c.stored);
        // All cases share the same colours, so they all have to return the same RGB bytes top row
        // first; this undoes the turning of the rows and leaves alpha out.
        EXPECT_EQ(image->GetPixelsTopFirst(VELPixelImage::FormatRGB), topRGB);
    }
    // Only 4 bytes, one RGBA pixel. The calls below that describe a 3 x 2 image or a bad size must
    // refuse before they read any of it.
    const unsigned char one[4] = {1, 2, 3, 4};
    EXPECT_EQ(VELPixelImage::CreateFromTopFirst(3, 2, VELPixelImage::FormatRGBA, nullptr), nullptr);
    EXPECT_EQ(VELPixelImage::CreateFromTopFirst(0, 2, VELPixelImage::FormatRGBA, one), nullptr);
    EXPECT_EQ(VELPixelImage::CreateFromTopFirst(1, -1, VELPixelImage::FormatRGBA, one), nullptr);
    EXPECT_EQ(VELPixelImage::CreateFromTopFirst(1, 1, 1, one), nullptr);
    // Three RGB pixels need 9 bytes a row, so with a stride of 8 the rows would overlap.
    EXPECT_EQ(VELPixelImage::CreateFromTopFirst(3, 2, VELPixelImage::FormatRGB, one, 8), nullptr)
        << "a stride shorter than a row";
}

TEST(VELPixelImage, CopyPixelsTopFirstRefusesWhatItCannotWrite) {
    ImagePtr image(MakeImage(3, 2, VELPixelImage::FormatRGBA, [](int, int) {
        return Rgb{1, 2, 3};
    }));
    // Larger than the 24 bytes that a 3 x 2 RGBA copy needs, so the refusals come from the
    // arguments and not from the room available; the 0xEE filling shows any write.
    std::vector<unsigned char> out(64, 0xEE);
    EXPECT_EQ(image->CopyPixelsTopFirst(nullptr, VELPixelImage::FormatRGBA), -1);
    EXPECT_EQ(image->CopyPixelsTopFirst(out.data(), 1), -1);
    // One byte short of the 12 that a row of three RGBA pixels takes.
    EXPECT_EQ(image->CopyPixelsTopFirst(out.data(), VELPixelImage::FormatRGBA, 11), -1);
    EXPECT_EQ(out, std::vector<unsigned char>(64, 0xEE)) << "nothing written on a refusal";
    // The call that returns a vector has no error code; an empty vector is its sign of refusal.
    EXPECT_TRUE(image->GetPixelsTopFirst(7).empty());

    ImagePtr empty(
        new VELPixelImage(0, 4, VELPixelImage::FormatRGBA, nullptr, VELPixelImage::TakeOwnership));
    EXPECT_EQ(empty->CopyPixelsTopFirst(out.data(), VELPixelImage::FormatRGB), -1);
    EXPECT_TRUE(empty->GetPixelsTopFirst(VELPixelImage::FormatRGB).empty());
    // An image without pixels is an error here, whereas an RGB image, which has pixels but no
    // alpha, reports success in the test below.
    EXPECT_EQ(empty->SetOpaque(), -1);
}

TEST(VELPixelImage, SetOpaqueSetsOnlyAlpha) {
    ImagePtr rgba(MakeImage(5, 3, VELPixelImage::FormatRGBA, [](int x, int y) {
        return Rgb{static_cast<unsigned char>(x), static_cast<unsigned char>(y), 9};
    }));
    std::vector<unsigned char> expected = Bytes(rgba.get());
    // Alpha is the fourth byte of each pixel, at 3, 7, 11 and so on. The other bytes keep their
    // old values, so the comparison also catches a changed colour.
    for (size_t i = 3; i < expected.size(); i += 4)
        expected[i] = 255;
    ASSERT_EQ(rgba->SetOpaque(), 0);
    EXPECT_EQ(Bytes(rgba.get()), expected);

    ImagePtr rgb(MakeImage(5, 3, VELPixelImage::FormatRGB, [](int x, int y) {
        return Rgb{static_cast<unsigned char>(x), static_cast<unsigned char>(y), 9};
    }));
    const std::vector<unsigned char> unchanged = Bytes(rgb.get());
    // RGB has no alpha to set and counts as opaque already: the call succeeds and changes nothing.
    EXPECT_EQ(rgb->SetOpaque(), 0);
    EXPECT_EQ(Bytes(rgb.get()), unchanged);
}

// ---------------------------------------------------------------- JPEG

namespace {

// Four quadrants of distinct colours with R != G != B; stored rows 0..h/2-1
// are the bottom half of the picture.
Rgb Quadrant(int x, int y, int w, int h) {
    static const Rgb colours[4] = {{200, 60, 20}, {30, 180, 90}, {40, 70, 230}, {230, 210, 50}};
    // Right adds 1 and the upper half of the picture adds 2. In a 49 x 41 image the halves start
    // at x = 24 and y = 20, so (30, 5) takes colour 1, the green one at the bottom right.
    return colours[(x >= w / 2 ? 1 : 0) + (y >= h / 2 ? 2 : 0)];
}

// Every pixel of the decoded image that lies at least `margin` pixels from
// a quadrant edge matches the source within `tolerance` per channel.
void ExpectQuadrants(const VELPixelImage* decoded, int w, int h, int margin, int tolerance) {
    // The ASSERT checks leave only this function, not the test that called it. Getting the size
    // right first keeps the loops below inside the decoded buffer.
    int dw = 0, dh = 0;
    decoded->GetSize(dw, dh);
    ASSERT_EQ(dw, w);
    ASSERT_EQ(dh, h);
    ASSERT_EQ(decoded->GetFormat(), VELPixelImage::FormatRGBA);
    int checked = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const unsigned char* p = PixelAt(decoded, x, y);
            // Checked before the margin is applied, because a decoded JPEG is opaque everywhere,
            // also near the edges where the colours are allowed to blur.
            ASSERT_EQ(p[3], 255) << x << "," << y;
            if (std::abs(x - w / 2) < margin || std::abs(y - h / 2) < margin)
                continue;
            Rgb c = Quadrant(x, y, w, h);
            ASSERT_NEAR(p[0], c.r, tolerance) << x << "," << y;
            ASSERT_NEAR(p[1], c.g, tolerance) << x << "," << y;
            ASSERT_NEAR(p[2], c.b, tolerance) << x << "," << y;
            ++checked;
        }
    }
    // Keeps a wide margin from skipping nearly everything and passing unnoticed. For 33 x 17 with
    // margin 4, 26 columns and 10 rows remain: 260 pixels, more than 187.
    EXPECT_GT(checked, w * h / 3);
}

// Looks only at the start marker FF D8 and the end marker FF D9, so it shows that the stream is
// complete, not that it decodes. The size test comes first, since size - 2 would wrap round for an
// empty buffer.
bool IsJpeg(const unsigned char* data, size_t size) {
    return size > 4 && data[0] == 0xFF && data[1] == 0xD8 && data[size - 2] == 0xFF &&
           data[size - 1] == 0xD9;
}

}  // namespace

TEST(VELPixelImageJpeg, MemoryRoundTripKeepsColoursAndRows) {
    for (int format : {VELPixelImage::FormatRGB, VELPixelImage::FormatRGBA}) {
        SCOPED_TRACE(format);
        // Neither side is a multiple of 8 or 16, so the last column and row of JPEG blocks are
        // only partly covered by the picture.
        const int w = 49, h = 41;
        ImagePtr image(MakeImage(w, h, format, [&](int x, int y) { return Quadrant(x, y, w, h); }));
        unsigned char* jpeg = nullptr;
        int size = 0;
        ASSERT_EQ(WriteToMemoryJPEGPixelImage(image.get(), &jpeg, &size, 90, 0), 0);
        ASSERT_NE(jpeg, nullptr);
        EXPECT_TRUE(IsJpeg(jpeg, static_cast<size_t>(size)));
        ImagePtr decoded(ReadMemoryJPEGPixelImage(jpeg, size, 1));
        // The encoder's buffer belongs to the caller and is released with free. Freeing it before
        // the pixels are compared also requires the decoded image to hold its own copy.
        std::free(jpeg);
        ASSERT_TRUE(decoded);
        // 4:2:0 keeps one colour sample per 2x2 pixels and codes it in
        // 16-pixel blocks, so the blocks an edge crosses carry some of the
        // colour beyond it.
        ExpectQuadrants(decoded.get(), w, h, 9, 12);
    }
}

TEST(VELPixelImageJpeg, QualityIsThePassedOne) {
    const int w = 64, h = 64;
    // A busy pattern whose products wrap at 256. It has much fine detail for a low quality to
    // throw away, so the quality shows clearly in the size; a flat picture would be small at both
    // settings.
    ImagePtr image(MakeImage(w, h, 2, [](int x, int y) {
        return Rgb{static_cast<unsigned char>(x * 37 ^ y * 11), static_cast<unsigned char>(x * y),
                   static_cast<unsigned char>(x + 3 * y)};
    }));
    int sizes[2] = {0, 0};
    const int qualities[2] = {20, 95};
    for (int i = 0; i < 2; ++i) {
        unsigned char* jpeg = nullptr;
        ASSERT_EQ(WriteToMemoryJPEGPixelImage(image.get(), &jpeg, &sizes[i], qualities[i], 0), 0);
        std::free(jpeg);
    }
    // Quality 95 must give more than twice the bytes of quality 20, which fails if the argument is
    // ignored or replaced by a fixed value.
    EXPECT_LT(sizes[0] * 2, sizes[1]);
    // 0 and 101 lie just outside the range 1 to 100; they must be refused, not pulled to the
    // nearest valid value.
    for (int bad : {0, 101, -5}) {
        unsigned char* jpeg = nullptr;
        int size = 0;
        EXPECT_NE(WriteToMemoryJPEGPixelImage(image.get(), &jpeg, &size, bad, 0), 0);
        EXPECT_EQ(jpeg, nullptr);
    }
    EXPECT_NE(WriteToMemoryJPEGPixelImage(nullptr, nullptr, nullptr, 75, 0), 0);
}

TEST(VELPixelImageJpeg, FileRoundTrip) {
    velmtest::TempDir dir;
    const int w = 33, h = 17;
    ImagePtr image(MakeImage(w, h, 3, [&](int x, int y) { return Quadrant(x, y, w, h); }));
    const std::string path = dir.File("still.jpg");
    ASSERT_EQ(WriteJPEGPixelImage(image.get(), path.c_str(), 92, 0), 0);
    std::vector<uint8_t> bytes = velmtest::ReadFile(path);
    EXPECT_TRUE(IsJpeg(bytes.data(), bytes.size()));
    ImagePtr decoded(VELPixelImage::CreateFromFile(path.c_str(), 1, 0));
    ASSERT_TRUE(decoded);
    ExpectQuadrants(decoded.get(), w, h, 4, 14);

    // The directories in this path do not exist; the writer reports an error and is not expected
    // to create them.
    EXPECT_NE(WriteJPEGPixelImage(image.get(), dir.File("no/such/dir.jpg").c_str(), 75, 0), 0);
    EXPECT_NE(WriteJPEGPixelImage(nullptr, dir.File("null.jpg").c_str(), 75, 0), 0);
    // A null image has to be refused before the file is opened, or an empty file would be left
    // behind.
    EXPECT_FALSE(velmtest::FileExists(dir.File("null.jpg")));
}

TEST(VELPixelImageJpeg, AFailedWriteRemovesOnlyAFileItCouldHaveHalfWritten) {
    // A name that is a link to a device (here one that is always full, as
    // /dev/stdout may be) fails to write; the link is the caller's and stays.
    // Removing it would, for root and a device named directly, delete the
    // device itself.
    if (!velmtest::FileExists("/dev/full"))
        GTEST_SKIP() << "no /dev/full";
    velmtest::TempDir dir;
    ImagePtr image(MakeImage(9, 5, 3, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 7}; }));
    const std::string link = dir.File("full.jpg");
    // The device can be opened but each write to it fails for lack of space, so the error comes
    // after the file is open, at the point where a half-written file would be cleaned up.
    ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
    EXPECT_NE(WriteJPEGPixelImage(image.get(), link.c_str(), 75, 0), 0);
    struct stat status;
    // lstat looks at the link itself. stat would follow it to the device, and the S_ISLNK check
    // below would then fail although the link is still there.
    EXPECT_EQ(::lstat(link.c_str(), &status), 0) << "the link was removed";
    EXPECT_TRUE(S_ISLNK(status.st_mode));
}

// An outside decoder judges the row order. A round trip through the writer and reader here would
// also pass if both turned the picture upside down.
TEST(VELPixelImageJpeg, TopRowOfTheFileIsTheLastStoredRow) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    velmtest::TempDir dir;
    // The red band is one whole 16-row block row of a 4:2:0 JPEG, so that its
    // colour is not shared with the blue rows by chroma subsampling.
    const int w = 32, h = 48, band = 16;
    // Rows 32 to 47 are red. As the last stored rows they are the top of the picture.
    ImagePtr image(MakeImage(w, h, 3, [&](int, int y) {
        return y >= h - band ? Rgb{255, 0, 0} : Rgb{0, 0, 255};
    }));
    const std::string path = dir.File("marked.jpg");
    ASSERT_EQ(WriteJPEGPixelImage(image.get(), path.c_str(), 90, 0), 0);
    std::string raw;
    ASSERT_EQ(velmtest::Run(
                  {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                  &raw),
              0);
    // 32 * 48 * 3 = 4608 bytes. This also keeps the indexing in `at` inside the string.
    ASSERT_EQ(raw.size(), static_cast<size_t>(w * h * 3));
    auto at = [&](int x, int row) {  // row counted from the top, as ffmpeg writes
        // The string holds char, which may be signed: a red of 255 would then read as -1, so each
        // byte is cast to unsigned char before it is compared.
        const char* p = raw.data() + (static_cast<size_t>(row) * w + x) * 3;
        return Rgb{static_cast<unsigned char>(p[0]), static_cast<unsigned char>(p[1]),
                   static_cast<unsigned char>(p[2])};
    };
    for (int x = 0; x < w; ++x) {
        Rgb top = at(x, 0), bottom = at(x, h - 1);
        EXPECT_GT(top.r, 200) << x;
        EXPECT_LT(top.b, 60) << x;
        EXPECT_LT(bottom.r, 60) << x;
        EXPECT_GT(bottom.b, 200) << x;
    }
}

// The other direction: ffmpeg writes the file, so the reader cannot pass by making the same
// mistake as the writer.
TEST(VELPixelImageJpeg, TopRowOfAForeignFileBecomesTheLastStoredRow) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    velmtest::TempDir dir;
    const int w = 32, h = 48, band = 16;
    std::vector<uint8_t> raw(static_cast<size_t>(w) * h * 3);
    for (int row = 0; row < h; ++row) {  // top first, red band at the top
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &raw[(static_cast<size_t>(row) * w + x) * 3];
            p[0] = row < band ? 255 : 0;
            p[1] = 0;
            p[2] = row < band ? 0 : 255;
        }
    }
    ASSERT_TRUE(velmtest::WriteFile(dir.File("in.rgb"), raw));
    const std::string jpegPath = dir.File("ffmpeg.jpg");
    // Raw pixels carry no header, so the format and size must be given before the input name. The
    // low -q:v value asks for high quality, which keeps the colours within the limits below.
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24",
                             "-s", std::to_string(w) + "x" + std::to_string(h), "-i",
                             dir.File("in.rgb"), "-frames:v", "1", "-q:v", "2", jpegPath}),
              0);
    ImagePtr decoded(VELPixelImage::CreateFromFile(jpegPath.c_str(), 1, 0));
    ASSERT_TRUE(decoded);
    for (int x = 0; x < w; ++x) {
        // The top of the picture is the last stored row, h - 1, so red is expected there and blue
        // in row 0.
        const unsigned char* last = PixelAt(decoded.get(), x, h - 1);
        const unsigned char* first = PixelAt(decoded.get(), x, 0);
        EXPECT_GT(last[0], 200) << x;
        EXPECT_LT(last[2], 60) << x;
        EXPECT_LT(first[0], 60) << x;
        EXPECT_GT(first[2], 200) << x;
    }
}

TEST(VELPixelImageJpeg, DamagedDataGivesNullSilently) {
    const int w = 33, h = 17;
    ImagePtr image(MakeImage(w, h, 2, [&](int x, int y) { return Quadrant(x, y, w, h); }));
    unsigned char* jpeg = nullptr;
    int size = 0;
    ASSERT_EQ(WriteToMemoryJPEGPixelImage(image.get(), &jpeg, &size, 75, 0), 0);
    // A copy, so that the encoder's buffer can be freed here and each kind of damage can start
    // from the same intact bytes.
    const std::vector<unsigned char> good(jpeg, jpeg + size);
    std::free(jpeg);

    // The frame header's height and width (big-endian, after FFC0, length,
    // precision).
    size_t sof = 0;
    // FF C0 marks a baseline frame header. The bound i + 9 keeps the last size byte, at offset 8,
    // inside the data. If none is found, `sof` stays 0 and the assertion below stops the test; a
    // JPEG starts with FF D8, so 0 cannot be a real match.
    for (size_t i = 0; i + 9 < good.size(); ++i) {
        if (good[i] == 0xFF && good[i + 1] == 0xC0) {
            sof = i;
            break;
        }
    }
    ASSERT_GT(sof, 0u);
    // Changes only the size that the header claims and leaves the coded data alone. The marker,
    // length and precision take 5 bytes, so the height is at offsets 5 and 6. A width of 40000 is
    // written as the bytes 9C and 40.
    auto withSize = [&](int width, int height) {
        std::vector<unsigned char> d = good;
        d[sof + 5] = static_cast<unsigned char>(height >> 8);
        d[sof + 6] = static_cast<unsigned char>(height);
        d[sof + 7] = static_cast<unsigned char>(width >> 8);
        d[sof + 8] = static_cast<unsigned char>(width);
        return d;
    };
    const std::string text = "this is not a JPEG at all, just some text";
    // Besides empty input, bare markers, text and fill bytes, the list has headers that claim too
    // much or nothing. 65535 x 65535 RGBA pixels would take about 17 GB, and 40000 x 16 asks for
    // far more blocks than the data codes.
    const std::vector<std::vector<unsigned char>> bad = {
        {},
        {0xFF},
        {0xFF, 0xD8},
        {0xFF, 0xD8, 0xFF, 0xD9},
        std::vector<unsigned char>(text.begin(), text.end()),
        std::vector<unsigned char>(4096, 0xFF),
        withSize(65535, 65535),
        withSize(40000, 16),
        withSize(33, 0),
    };

    QuietCheck quiet;
    int nonNull = 0;
    for (const auto& d : bad) {
        // An empty case passes a null pointer with size 0, since data() of an empty vector need
        // not be null.
        ImagePtr decoded(ReadMemoryJPEGPixelImage(d.empty() ? nullptr : d.data(),
                                                  static_cast<int>(d.size()), 1));
        nonNull += decoded ? 1 : 0;
    }
    // Every cut short copy, down to nothing, including the one that only
    // lacks its end marker.
    int nonNullCuts = 0;
    // Stops at size - 1, so the whole file is left out. At size - 2 just the end marker is
    // missing, and even that has to give null.
    for (int cut = 1; cut < size; ++cut) {
        ImagePtr decoded(ReadMemoryJPEGPixelImage(good.data(), cut, 1));
        if (decoded)
            ++nonNullCuts;
    }
    // A negative size and a null pointer.
    ImagePtr negative(ReadMemoryJPEGPixelImage(good.data(), -1, 1));
    ImagePtr nullData(ReadMemoryJPEGPixelImage(nullptr, size, 1));
    // Entropy data overwritten: the decoder may or may not notice a given
    // flip, but it must never crash or print, and what it returns has the
    // file's size.
    int wrongSize = 0;
    // The bound leaves the last two bytes, the end marker, untouched. XOR with a value other than
    // 0 changes the byte each time, so no pass decodes the intact file by accident.
    for (size_t pos = good.size() / 2; pos < good.size() - 2; pos += 7) {
        std::vector<unsigned char> d = good;
        d[pos] ^= 0x5A;
        ImagePtr decoded(ReadMemoryJPEGPixelImage(d.data(), static_cast<int>(d.size()), 1));
        if (decoded) {
            int dw = 0, dh = 0;
            decoded->GetSize(dw, dh);
            // Null is acceptable here, so only images that did come back are measured against 33 x
            // 17.
            wrongSize += dw != w || dh != h ? 1 : 0;
        }
    }
    // Decoded after all the failures, to show that they leave nothing behind that spoils a later
    // read, and within the capture, so a good read has to be silent too.
    ImagePtr intact(ReadMemoryJPEGPixelImage(good.data(), size, 1));
    // Ends the capture before the first expectation, so that failures reported below are seen.
    std::string printed = quiet.Printed();

    EXPECT_EQ(nonNull, 0);
    EXPECT_EQ(nonNullCuts, 0);
    EXPECT_FALSE(negative);
    EXPECT_FALSE(nullData);
    EXPECT_EQ(wrongSize, 0);
    EXPECT_TRUE(intact);
    EXPECT_EQ(printed, "");
}

TEST(VELPixelImageJpeg, UnreadableFilesGiveNullSilently) {
    velmtest::TempDir dir;
    const int w = 16, h = 16;
    ImagePtr image(MakeImage(w, h, 2, [&](int x, int y) { return Quadrant(x, y, w, h); }));
    const std::string good = dir.File("good.jpg");
    ASSERT_EQ(WriteJPEGPixelImage(image.get(), good.c_str(), 75, 0), 0);
    std::vector<uint8_t> bytes = velmtest::ReadFile(good);
    ASSERT_TRUE(velmtest::WriteFile(dir.File("cut.jpg"),
                                    std::vector<uint8_t>(bytes.begin(), bytes.end() - 8)));
    ASSERT_TRUE(velmtest::WriteFile(dir.File("empty.jpg"), {}));
    ASSERT_TRUE(velmtest::WriteFile(dir.File("text.jpg"), {'h', 'e', 'l', 'l', 'o'}));

    QuietCheck quiet;
    // Besides a missing file and damaged ones, the list has the directory itself, which exists but
    // holds no data to read as a file, and an empty name.
    const std::vector<std::string> paths = {
        dir.File("missing.jpg"), dir.File("cut.jpg"), dir.File("empty.jpg"),
        dir.File("text.jpg"),    dir.path(),          ""};
    int nonNull = 0;
    for (const std::string& p : paths) {
        ImagePtr decoded(VELPixelImage::CreateFromFile(p.c_str(), 1, 0));
        nonNull += decoded ? 1 : 0;
    }
    // A null path is tried inside the capture too: it must give null without a crash or a message.
    ImagePtr nullPath(VELPixelImage::CreateFromFile(nullptr, 1, 0));
    std::string printed = quiet.Printed();
    EXPECT_EQ(nonNull, 0);
    EXPECT_FALSE(nullPath);
    EXPECT_EQ(printed, "");
}
