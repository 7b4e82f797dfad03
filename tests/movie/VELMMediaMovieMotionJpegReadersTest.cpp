// Motion-JPEG movies that ffmpeg makes of its test picture (sharp colour
// edges, where the ways of upsampling the colour differ most), read through
// every reader of the library that takes them, on one thread and on four:
// each frame is ffmpeg's decode of it within a level or two, and the readers
// agree with each other as closely.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"
#include "host/VELRecord.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/MovieTestSupport.h"
#include "support/PlatformTestSupport.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

namespace {

using velmtest::ImagePtr;
using velmtest::ServicesPtr;
using velmtest::TempDir;
using Rgb = std::vector<uint8_t>;  // packed RGB, top row first

struct Case {
    const char* name;
    int width, height;
    const char* pixelFormat;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

constexpr int kFrames = 4;

using velmtest::TopFirstRgb;

struct Difference {
    double mean = 0;
    int worst = 0;
};

Difference Compare(const Rgb& a, const Rgb& b) {
    Difference d;
    if (a.size() != b.size() || a.empty()) {
        d.mean = 1e9;
        d.worst = 1 << 20;
        return d;
    }
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const int diff = std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
        sum += diff;
        d.worst = std::max(d.worst, diff);
    }
    d.mean = sum / static_cast<double>(a.size());
    return d;
}

std::string Text(const Difference& d) {
    std::ostringstream out;
    out << "mean " << d.mean << ", worst " << d.worst;
    return out.str();
}

// ffmpeg's own decode of every frame, as the ffmpeg program converts it.
std::vector<Rgb> FfmpegDecode(const std::string& path, int width, int height) {
    std::string out;
    std::vector<Rgb> frames;
    if (velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-fps_mode", "passthrough",
                       "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                      &out) != 0)
        return frames;
    const size_t bytes = static_cast<size_t>(width) * height * 3;
    for (size_t at = 0; at + bytes <= out.size(); at += bytes)
        frames.emplace_back(out.begin() + static_cast<long>(at),
                            out.begin() + static_cast<long>(at + bytes));
    return frames;
}

class MotionJpegReaders : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!velmtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        velmtest::ResetPlatform();
        VELRecord::SetMain(nullptr);
    }
    TempDir _dir;
};

TEST_P(MotionJpegReaders, EveryReaderGivesFfmpegsPictureOnAnyThreadsAndOrder) {
    const Case& c = GetParam();
    const std::string path = _dir.File("movie.avi");
    ASSERT_EQ(velmtest::FfmpegMovingMjpeg(path, c.width, c.height, kFrames, c.pixelFormat), 0);
    const std::vector<Rgb> reference = FfmpegDecode(path, c.width, c.height);
    ASSERT_EQ(reference.size(), static_cast<size_t>(kFrames));

    std::vector<int> inOrder, backwards;
    for (int n = 0; n < kFrames; ++n) {
        inOrder.push_back(n);
        backwards.insert(backwards.begin(), n);
    }
    std::vector<Rgb> firstRead;  // Generic AVI, one thread, in order
    for (const char* format : {"Generic AVI", "VFW Codec"}) {
        for (int threads : {1, 4}) {
            velmtest::PoolThreads pool(threads);
            for (const std::vector<int>* order : {&inOrder, &backwards}) {
                SCOPED_TRACE(std::string(format) + ", " + std::to_string(threads) + " threads, " +
                             (order == &inOrder ? "in order" : "backwards"));
                const std::vector<Rgb> frames = velmtest::ReadFramesInOrder(path, format, *order);
                for (int n = 0; n < kFrames; ++n) {
                    const Difference d = Compare(frames[n], reference[n]);
                    // Two decoders: FFmpeg's inverse DCT and colour
                    // conversion round a level or two off libjpeg-turbo's
                    // and libyuv's, here and there.
                    EXPECT_LT(d.mean, 0.5) << "frame " << n << ": " << Text(d);
                    EXPECT_LE(d.worst, 4) << "frame " << n << ": " << Text(d);
                }
                if (firstRead.empty()) {
                    firstRead = frames;
                } else if (std::string(format) == "Generic AVI") {
                    // The built-in reader: the same bytes on any threads and
                    // in any order.
                    for (int n = 0; n < kFrames; ++n)
                        EXPECT_TRUE(frames[n] == firstRead[n]) << "frame " << n;
                } else {
                    for (int n = 0; n < kFrames; ++n) {
                        const Difference d = Compare(frames[n], firstRead[n]);
                        EXPECT_LT(d.mean, 0.5) << "frame " << n << " against Generic AVI";
                        EXPECT_LE(d.worst, 4) << "frame " << n << " against Generic AVI";
                    }
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Files, MotionJpegReaders,
                         testing::Values(Case{"Yuvj420p320x240", 320, 240, "yuvj420p"},
                                         Case{"Yuvj420pOdd161x97", 161, 97, "yuvj420p"},
                                         Case{"Yuvj420pOdd17x9", 17, 9, "yuvj420p"},
                                         Case{"Yuvj422p162x96", 162, 96, "yuvj422p"},
                                         Case{"Yuvj422pOdd161x97", 161, 97, "yuvj422p"},
                                         Case{"Yuvj420p1080p", 1920, 1080, "yuvj420p"}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
