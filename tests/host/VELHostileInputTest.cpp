// The host's defences against hostile input: the process-wide pixel limit
// on decoded pictures and the refusal of files that are not regular.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "support/HostileFiles.h"
#include "support/TestSupport.h"

namespace {

using velmtest::ScopedPixelLimit;

using velmtest::ImagePtr;

// A refused picture comes back as a null pointer, which the tests see as an empty ImagePtr.
ImagePtr Decode(const std::vector<uint8_t>& jpeg) {
    return ImagePtr(ReadMemoryJPEGPixelImage(jpeg.data(), static_cast<int>(jpeg.size()), 1));
}

TEST(PixelLimit, DefaultSetterAndBounds) {
    // With the variable set, the default would be whatever it says, so the fixed value of 67108864
    // is only checked without it.
    if (!std::getenv("VELM_MAX_PIXELS")) {
        EXPECT_EQ(VELGetMaxImagePixels(), 64LL * 1024 * 1024);
    }
    const int64_t before = VELGetMaxImagePixels();
    {
        // Puts the previous limit back at the end of the block, even though the setter is called
        // directly inside; the last line of the test checks this.
        ScopedPixelLimit limit(100);
        EXPECT_EQ(VELGetMaxImagePixels(), 100);
        // The limit is inclusive: 10 x 10 is exactly 100 and passes, 10 x 11 is 110 and does not.
        // A side of zero or less is refused whatever the limit.
        EXPECT_TRUE(VELImagePixelsAllowed(10, 10));
        EXPECT_TRUE(VELImagePixelsAllowed(1, 100));
        EXPECT_FALSE(VELImagePixelsAllowed(10, 11));
        EXPECT_FALSE(VELImagePixelsAllowed(101, 1));
        EXPECT_FALSE(VELImagePixelsAllowed(0, 5));
        EXPECT_FALSE(VELImagePixelsAllowed(5, -1));
        // Sides whose product overflows 64 bits are refused, not wrapped.
        EXPECT_FALSE(VELImagePixelsAllowed(INT64_MAX, 2));
        // With no effective limit on the product, each side must still fit an int. INT_MAX
        // squared, about 4.6e18, stays below INT64_MAX, while a side of 2147483648 is refused even
        // though the picture would be only one pixel high.
        VELSetMaxImagePixels(INT64_MAX);
        EXPECT_TRUE(VELImagePixelsAllowed(INT_MAX, INT_MAX));
        EXPECT_FALSE(VELImagePixelsAllowed(static_cast<int64_t>(INT_MAX) + 1, 1));
        // Below 1: back to the default.
        VELSetMaxImagePixels(0);
        EXPECT_EQ(VELGetMaxImagePixels(), before);
        VELSetMaxImagePixels(-7);
        EXPECT_EQ(VELGetMaxImagePixels(), before);
    }
    EXPECT_EQ(VELGetMaxImagePixels(), before);
}

// Run by PixelLimit.FromTheEnvironment in a process of its own, where the
// limit is read for the first time.
TEST(PixelLimit, DISABLED_ChildReadsTheEnvironment) {
    // Set by the parent test; run by hand without it, the test stops here.
    const char* expected = std::getenv("VELM_EXPECTED_PIXELS");
    ASSERT_NE(expected, nullptr);
    EXPECT_EQ(VELGetMaxImagePixels(), std::strtoll(expected, nullptr, 10));
}

TEST(PixelLimit, FromTheEnvironment) {
    const std::string self = "/proc/self/exe";
    char path[4096] = {0};
    // readlink writes no terminating zero, so the buffer is cleared and its last byte held back.
    // The link is resolved here because /proc/self/exe names the program of whichever process
    // opens it.
    ASSERT_GT(readlink(self.c_str(), path, sizeof path - 1), 0);
    struct Case {
        const char* value;
        long long expected;
    };
    const long long fallback = 64LL * 1024 * 1024;
    // 5000000000 does not fit 32 bits, so it also shows that the value is read as 64 bits wide.
    // "12abc" falls back to the default as a whole instead of counting as 12.
    for (const Case c : {Case{"1234", 1234}, Case{"5000000000", 5000000000LL}, Case{"0", fallback},
                         Case{"-5", fallback}, Case{"12abc", fallback}, Case{"", fallback}}) {
        SCOPED_TRACE(c.value);
        setenv("VELM_MAX_PIXELS", c.value, 1);
        setenv("VELM_EXPECTED_PIXELS", std::to_string(c.expected).c_str(), 1);
        // The flag is needed to run a DISABLED_ test at all, and the filter keeps the child to
        // that one test, so it does not start children of its own. Its exit status is 0 only if
        // the test passed.
        const int status =
            velmtest::Run({path, "--gtest_also_run_disabled_tests",
                           "--gtest_filter=PixelLimit.DISABLED_ChildReadsTheEnvironment"});
        // Removed before the check, so that neither the next case nor a later test in this process
        // sees them.
        unsetenv("VELM_MAX_PIXELS");
        unsetenv("VELM_EXPECTED_PIXELS");
        EXPECT_EQ(status, 0);
    }
}

// 40 x 30 is 1200 pixels: a limit of 1199 refuses the picture and 1200 lets it through. The large
// pictures further down have 536854528 pixels, nearly eight times the default limit.
TEST(PixelLimit, JpegBeyondTheLimitIsDeclined) {
    const std::vector<uint8_t> jpeg = velmtest::SmallJpeg(40, 30);
    ASSERT_FALSE(jpeg.empty());
    {
        ScopedPixelLimit limit(40 * 30 - 1);
        EXPECT_EQ(Decode(jpeg), nullptr);
    }
    {
        ScopedPixelLimit limit(40 * 30);
        ImagePtr image = Decode(jpeg);
        ASSERT_NE(image, nullptr);
        int w = 0, h = 0;
        image->GetSize(w, h);
        EXPECT_EQ(w, 40);
        EXPECT_EQ(h, 30);
    }
    // 125 bytes that decode to 32768 x 16383 pixels (2 GiB) are declined at
    // the default limit, on their header.
    EXPECT_EQ(Decode(velmtest::JpegBomb()), nullptr);
    // The same picture size with broken data: declined just as well.
    EXPECT_EQ(Decode(velmtest::JpegDeclaring(velmtest::SmallJpeg(16, 16), 32768, 16383)), nullptr);
}

TEST(RegularFiles, OnlyRegularFilesOpenAndNothingBlocks) {
    velmtest::TempDir dir;
    const std::string regular = dir.File("still.jpg");
    ASSERT_TRUE(velmtest::WriteFile(regular, velmtest::SmallJpeg(8, 8)));
    const std::string fifo = dir.File("fifo_00.jpg");
    ASSERT_TRUE(velmtest::MakeFifo(fifo));
    const std::string directory = dir.File("dir.jpg");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    const std::string link = dir.File("link.jpg");
    ASSERT_EQ(symlink(regular.c_str(), link.c_str()), 0);
    const std::string bomb = dir.File("bomb.jpg");
    ASSERT_TRUE(velmtest::WriteFile(bomb, velmtest::JpegBomb()));

    velmtest::BlockGuard guard(20);  // a FIFO without a writer blocks an open
    // A symbolic link counts as what it points to, so a link to a regular file opens like the file
    // itself.
    for (const std::string& path : {regular, link}) {
        SCOPED_TRACE(path);
        std::FILE* file = VELOpenRegularFile(path.c_str());
        ASSERT_NE(file, nullptr);
        // 0xFF is the first byte of any JPEG. The caller owns the returned stream and has to close
        // it.
        EXPECT_EQ(std::fgetc(file), 0xFF);  // blocking reads again
        std::fclose(file);
        EXPECT_TRUE(VELIsRegularFile(path.c_str()));
        EXPECT_NE(ImagePtr(VELPixelImage::CreateFromFile(path.c_str(), 1, 0)), nullptr);
    }
    for (const std::string& path : {fifo, directory, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        // Cleared first so that the value checked comes from this call. EINVAL marks a name that
        // exists but is no regular file; a missing name keeps the system's ENOENT.
        errno = 0;
        EXPECT_EQ(VELOpenRegularFile(path.c_str()), nullptr);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_FALSE(VELIsRegularFile(path.c_str()));
        EXPECT_EQ(ImagePtr(VELPixelImage::CreateFromFile(path.c_str(), 1, 0)), nullptr);
    }
    errno = 0;
    EXPECT_EQ(VELOpenRegularFile(dir.File("missing").c_str()), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(VELOpenRegularFile(nullptr), nullptr);
    EXPECT_FALSE(VELIsRegularFile(nullptr));
    // This one is a regular file and would open; it is the pixel limit that refuses it.
    EXPECT_EQ(ImagePtr(VELPixelImage::CreateFromFile(bomb.c_str(), 1, 0)), nullptr);
}

}  // namespace
