// Reading at the edges: frame widths the scaler's vector code does not
// divide, MPEG program streams whose time stamps do not start at 0, and
// still pictures, which are no movies.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/platform/StreamReaderTest.h"
#include "backends/vfw/VELVfw.h"
#include "support/TestSupport.h"

using namespace platformtest;

namespace {

class VfwReadEdges : public StreamReaderTest {
  public:
    // ffmpeg makes the movie from its test pattern.
    bool Make(const std::string& path, int width, int height, double seconds,
              const std::vector<std::string>& codec) {
        std::vector<std::string> argv = {"ffmpeg",
                                         "-v",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc=size=" + std::to_string(width) + "x" +
                                             std::to_string(height) +
                                             ":rate=25:duration=" + std::to_string(seconds),
                                         "-pix_fmt",
                                         "yuv420p"};
        argv.insert(argv.end(), codec.begin(), codec.end());
        argv.insert(argv.end(), {"-y", path});
        return velmtest::Run(argv) == 0;
    }
};

// The largest difference of any channel between our DIB and ffmpeg's frame
// (packed RGB rows, top first).
int WorstDifference(const std::vector<uint8_t>& dib, const std::vector<uint8_t>& rgb, size_t frame,
                    int width, int height) {
    int worst = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* ours = DibPixel(dib, width, height, x, y);
            const uint8_t* theirs =
                &rgb[((frame * height + static_cast<size_t>(y)) * width + x) * 3];
            for (int c = 0; c < 3; ++c)
                worst = std::max(worst, std::abs(ours[c] - theirs[2 - c]));
        }
    }
    return worst;
}

TEST_F(VfwReadEdges, EveryColumnAndRowIsDecodedAtAwkwardWidths) {
    struct Case {
        int width, height;
    };
    // Widths that are no multiple of 8 (the scaler's block), one that is a
    // multiple of 8 but leaves no row padding, and 1080p.
    const Case cases[] = {{66, 38}, {98, 50}, {200, 120}, {18, 16}, {1920, 1080}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const std::string path = dir.File("clip.avi");
        ASSERT_TRUE(Make(path, c.width, c.height, 0.12, {"-c:v", "mpeg4", "-q:v", "2"}));
        int frames = 0;
        const std::vector<uint8_t> rgb = FfmpegDecodeRgb(path, &frames, c.width, c.height);
        ASSERT_EQ(frames, 3);
        ASSERT_EQ(Open(path), 0);
        for (int f = 0; f < frames; ++f) {
            const std::vector<uint8_t> dib = Frame(f);
            ASSERT_EQ(dib.size(), static_cast<size_t>((c.width * 3 + 3) & ~3) * c.height);
            // The same decoder and the same conversion: no difference at all.
            EXPECT_EQ(WorstDifference(dib, rgb, f, c.width, c.height), 0) << "frame " << f;
        }
        Close();
    }
}

TEST_F(VfwReadEdges, MpegProgramStreamsStartAtTheirFirstFrame) {
    // ffmpeg's program streams start at 0.54 s, with a key frame every 12
    // frames: a seek to the start by time stamps lands on the second group.
    const std::string path = dir.File("clip.mpg");
    ASSERT_TRUE(Make(path, 176, 144, 2, {"-c:v", "mpeg1video", "-q:v", "2", "-f", "mpeg"}));
    int frames = 0;
    const std::vector<uint8_t> rgb = FfmpegDecodeRgb(path, &frames, 176, 144);
    ASSERT_EQ(frames, 50);
    ASSERT_EQ(Open(path), 0);
    EXPECT_EQ(AVIStreamLength(stream), 50);
    // First frame first, then on, then back to the start and to the middle.
    for (int f : {0, 1, 2, 30, 0, 13, 12, 49}) {
        const std::vector<uint8_t> dib = Frame(f);
        ASSERT_FALSE(dib.empty()) << f;
        EXPECT_EQ(WorstDifference(dib, rgb, f, 176, 144), 0) << "frame " << f;
    }
}

TEST_F(VfwReadEdges, StillPicturesAreNoMovies) {
    struct Case {
        const char* name;
        const char* codec;
    };
    // A picture under a movie's name, and under its own.
    const Case cases[] = {{"photo.avi", "mjpeg"}, {"photo.jpg", "mjpeg"}, {"image.avi", "png"},
                          {"image.png", "png"},   {"bitmap.avi", "bmp"},  {"bitmap.bmp", "bmp"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(c.name);
        ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=40x30",
                                 "-frames:v", "1", "-c:v", c.codec, "-f", "image2", "-y", path}),
                  0);
        EXPECT_EQ(Open(path), AVIERR_BADFORMAT);
        EXPECT_EQ(file, nullptr);
        Close();
    }
}

}  // namespace
