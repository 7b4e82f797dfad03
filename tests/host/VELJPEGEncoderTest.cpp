// The kept encoder of the pool's jobs: the same bytes as the host's one-shot
// call, frame after frame of changing sizes, and failures that leave it
// usable.
#include "host/VELJPEGEncoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"
#include "support/TestSupport.h"

namespace {

using velmtest::ImagePtr;

// Pixels with detail everywhere (so that every block codes differently) and
// an alpha unlike the colours.
ImagePtr Picture(int width, int height, int format, int seed) {
    const int bpp = format == VELPixelImage::FormatRGB ? 3 : 4;
    // Allocated with malloc because the image takes the buffer over and frees it later.
    auto* pixels =
        static_cast<unsigned char*>(std::malloc(static_cast<size_t>(width) * height * bpp));
    // Unsigned arithmetic wraps in a defined way, so a seed gives the same pixels on every run and
    // a different seed gives different ones.
    uint32_t state = 2166136261u ^ static_cast<uint32_t>(seed);
    for (int i = 0; i < width * height; ++i) {
        state = state * 1664525u + 1013904223u;
        unsigned char* p = pixels + static_cast<size_t>(i) * bpp;
        // Column times 5 plus the seed; the next line is row times 3 plus 0 to 7 of noise from the
        // top three bits. At width 33, i = 34 is column 1, row 1, so red is 5 + seed.
        p[0] = static_cast<unsigned char>(i % width * 5 + seed);
        p[1] = static_cast<unsigned char>(i / width * 3 + (state >> 29));
        p[2] = static_cast<unsigned char>(state >> 24);
        if (bpp == 4)
            p[3] = static_cast<unsigned char>(seed * 7 + i);
    }
    return ImagePtr(new VELPixelImage(width, height, format, pixels, VELPixelImage::TakeOwnership));
}

// An empty vector means failure. On success the call hands over a malloc'd buffer, which is copied
// and then freed here.
std::vector<unsigned char> OneShot(const VELPixelImage* image, int quality) {
    unsigned char* jpeg = nullptr;
    int size = 0;
    if (WriteToMemoryJPEGPixelImage(image, &jpeg, &size, quality, 0) != 0)
        return {};
    std::vector<unsigned char> bytes(jpeg, jpeg + size);
    std::free(jpeg);
    return bytes;
}

TEST(VELJPEGEncoder, OneEncoderGivesTheOneShotBytesForEveryFrame) {
    struct Case {
        int width, height, format, quality;
    };
    // Sizes that grow and shrink, so that the kept buffer is reused, grown,
    // and used for a smaller frame after a larger one.
    const Case cases[] = {
        {33, 17, VELPixelImage::FormatRGBA, 75},     {641, 481, VELPixelImage::FormatRGBA, 75},
        {1, 1, VELPixelImage::FormatRGBA, 75},       {17, 9, VELPixelImage::FormatRGB, 75},
        {1920, 1080, VELPixelImage::FormatRGBA, 75}, {101, 75, VELPixelImage::FormatRGB, 90},
        {640, 480, VELPixelImage::FormatRGBA, 75},   {640, 480, VELPixelImage::FormatRGBA, 100},
        {2, 2, VELPixelImage::FormatRGBA, 1},
    };
    // Kept outside the loop, since the state it carries from one frame to the next is what is
    // being tested.
    VELJPEGEncoder encoder;
    int seed = 0;
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + " q" +
                                 std::to_string(c.quality);
        // The seed runs from 1 to 9, so even the two 640x480 frames differ, and output left over
        // from an earlier frame would not match.
        ImagePtr image = Picture(c.width, c.height, c.format, ++seed);
        const std::vector<unsigned char> expected = OneShot(image.get(), c.quality);
        ASSERT_FALSE(expected.empty()) << name;
        const unsigned char* data = nullptr;
        int size = 0;
        ASSERT_EQ(encoder.Encode(image.get(), c.quality, &data, &size), 0) << name;
        ASSERT_NE(data, nullptr) << name;
        // The bytes stay in the encoder's own buffer: they are not freed here and have to be used
        // before the next Encode. Comparing inside EXPECT_TRUE keeps a mismatch from printing
        // whole files.
        EXPECT_TRUE(std::vector<unsigned char>(data, data + size) == expected) << name;
    }
}

TEST(VELJPEGEncoder, RefusalsAreFailuresAndTheEncoderStaysUsable) {
    VELJPEGEncoder encoder;
    ImagePtr image = Picture(48, 32, VELPixelImage::FormatRGBA, 3);
    ImagePtr empty(
        new VELPixelImage(0, 0, VELPixelImage::FormatRGBA, nullptr, VELPixelImage::TakeOwnership));
    // Both outputs start with leftover values, so the checks after the first refusal prove that a
    // failure resets them to null and 0.
    const unsigned char* data = reinterpret_cast<const unsigned char*>("x");
    int size = 7;
    EXPECT_EQ(encoder.Encode(nullptr, 75, &data, &size), -1);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(encoder.Encode(empty.get(), 75, &data, &size), -1);
    // Quality runs from 1 to 100: 0 and 101 are refused here, while the test above encodes with
    // both ends of the range.
    EXPECT_EQ(encoder.Encode(image.get(), 0, &data, &size), -1);
    EXPECT_EQ(encoder.Encode(image.get(), 101, &data, &size), -1);
    EXPECT_EQ(encoder.Encode(image.get(), 75, nullptr, &size), -1);
    EXPECT_EQ(encoder.Encode(image.get(), 75, &data, nullptr), -1);
    // The same encoder, after six refusals, still has to give the exact one-shot bytes.
    ASSERT_EQ(encoder.Encode(image.get(), 75, &data, &size), 0);
    EXPECT_TRUE(std::vector<unsigned char>(data, data + size) == OneShot(image.get(), 75));
}

TEST(VELJPEGEncoder, FilesAreTheOneShotFilesAndFailuresLeaveNoHalfStill) {
    velmtest::TempDir dir;
    VELJPEGEncoder encoder;
    int seed = 0;
    // The heights follow as width / 2 + 1, giving 1x1, 33x17 and 641x321.
    for (int width : {1, 33, 641}) {
        ImagePtr image = Picture(width, width / 2 + 1, VELPixelImage::FormatRGB, ++seed);
        const std::string ours = dir.File("ours" + std::to_string(width) + ".jpg");
        const std::string theirs = dir.File("theirs" + std::to_string(width) + ".jpg");
        ASSERT_EQ(WriteJPEGPixelImage(image.get(), theirs.c_str(), 75, 0), 0);
        ASSERT_EQ(encoder.WriteFile(image.get(), ours.c_str(), 75), 0) << width;
        EXPECT_TRUE(velmtest::ReadFile(ours) == velmtest::ReadFile(theirs)) << width;
    }
    ImagePtr image = Picture(9, 5, VELPixelImage::FormatRGBA, 1);
    EXPECT_EQ(encoder.WriteFile(image.get(), nullptr, 75), -1);
    EXPECT_EQ(encoder.WriteFile(image.get(), "", 75), -1);
    // A directory cannot be opened for writing, so this fails at the file and not at the image.
    EXPECT_EQ(encoder.WriteFile(image.get(), dir.path().c_str(), 75), -1);
    // The name is usable and only the image is missing; no file may be left under that name.
    EXPECT_EQ(encoder.WriteFile(nullptr, dir.File("none.jpg").c_str(), 75), -1);
    EXPECT_FALSE(velmtest::FileExists(dir.File("none.jpg")));
    // Writes to /dev/full fail for lack of space, which gives a write error after a successful
    // open. Systems without the device skip this part.
    if (velmtest::FileExists("/dev/full")) {
        // As the one-shot call: the failed write is not removed when the
        // name is a link (to a device that is always full).
        const std::string link = dir.File("full.jpg");
        ASSERT_EQ(::symlink("/dev/full", link.c_str()), 0);
        EXPECT_EQ(encoder.WriteFile(image.get(), link.c_str(), 75), -1);
        struct stat status;
        // lstat looks at the link itself and not at the device, so it succeeds only while the link
        // exists.
        EXPECT_EQ(::lstat(link.c_str(), &status), 0) << "the link was removed";
    }
}

}  // namespace
