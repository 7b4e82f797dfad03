// "VFW Codec" recording with the frames handed over: on several pool threads
// a compressor with threads of its own (H264, FMP4) takes each frame into a
// buffer of its stream and AddImageFrame returns while it is compressed.
// The frames reach the file in the order given on any thread count, H.264
// with B-frames reads back frame for frame as ffmpeg decodes it in every
// container, and a frame that fails after its call returned is reported at
// the next call or at the close, with its number.
//
// Each frame carries its number in a block of the picture's top left corner
// (velmtest::FfmpegFrameNumbers); the rest moves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backends/VELMMediaMovieCoreLib.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "movie/VELMMediaVideoParameters.h"
#include "support/CoreLibTestAccess.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

namespace {

using CoreLibPtr = std::unique_ptr<VELMMediaMovieCoreLib, velmtest::Releaser>;

constexpr int kWidth = 160;
constexpr int kHeight = 128;
constexpr int kBlock = velmtest::kNumberBlock;
constexpr int kH264 = static_cast<int>(mmioFOURCC('H', '2', '6', '4'));
constexpr int kFMP4 = static_cast<int>(mmioFOURCC('F', 'M', 'P', '4'));

// The moving picture with the frame's number in its block (rows bottom
// first: the top rows are the last ones).
std::vector<unsigned char> NumberedFrame(int frame) {
    std::vector<unsigned char> rgba = velmtest::RgbaPicture(kWidth, kHeight, frame);
    for (int y = kHeight - kBlock; y < kHeight; ++y) {
        for (int x = 0; x < kBlock; ++x) {
            unsigned char* p = &rgba[(static_cast<size_t>(y) * kWidth + x) * 4];
            p[0] = p[1] = p[2] = static_cast<unsigned char>(velmtest::NumberLevel(frame));
        }
    }
    return rgba;
}

VELMMediaMovieCoreLib* StartRecording(const std::string& file, int code) {
    auto* codec = new VELMMediaMovieCoreLib();
    EXPECT_NE(codec->CreateMovieFile(file.c_str(), 1), nullptr);
    velmtest::ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(kWidth, kHeight);
    track->SetRate(25.0f);
    track->SetCodec(code);
    EXPECT_EQ(codec->AddImageTrack(track.get()), 0);
    return codec;
}

// Records frames 0 .. frames - 1; the close's result.
int Record(const std::string& file, int code, int frames) {
    CoreLibPtr codec(StartRecording(file, code));
    for (int f = 0; f < frames; ++f)
        EXPECT_EQ(codec->AddImageFrame(NumberedFrame(f).data(), kWidth, kHeight, 4, f, 1, nullptr),
                  0)
            << "frame " << f;
    return codec->CloseMovie(nullptr);
}

std::vector<int> FfmpegNumbers(const std::string& file) {
    return velmtest::FfmpegFrameNumbers(file, kWidth, kHeight);
}

// The numbers of the frames the codec reads back by index.
std::vector<int> ReadBackNumbers(const std::string& file) {
    CoreLibPtr reader(new VELMMediaMovieCoreLib());
    EXPECT_EQ(reader->OpenMovie(file.c_str()), 0);
    std::vector<int> numbers;
    for (int f = 0;; ++f) {
        unsigned char* rgba = reader->GetImageFrame(nullptr, f, 1, 0);
        if (!rgba)
            break;
        double sum = 0;
        for (int y = kHeight - kBlock + 4; y < kHeight - 4; ++y)
            for (int x = 4; x < kBlock - 4; ++x)
                sum += rgba[(static_cast<size_t>(y) * kWidth + x) * 4 + 1];
        numbers.push_back(velmtest::NumberOfLevel(sum / ((kBlock - 8) * (kBlock - 8))));
        std::free(rgba);
    }
    EXPECT_EQ(reader->CloseMovie(nullptr), 0);
    return numbers;
}

std::vector<int> Count(int frames) {
    std::vector<int> numbers;
    for (int f = 0; f < frames; ++f)
        numbers.push_back(f);
    return numbers;
}

bool HasBFrames(const std::string& file) {
    std::string types;
    velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "frame=pict_type", "-of", "csv=p=0", file},
                  &types);
    return types.find('B') != std::string::npos;
}

class CoreLibHandOver : public ::testing::Test {
  protected:
    void SetUp() override { VELPlatformFaults::Reset(); }
    void TearDown() override { VELPlatformFaults::Reset(); }
    velmtest::TempDir dir;
};

TEST_F(CoreLibHandOver, FramesReachTheFileInTheOrderGivenOnAnyThreadCount) {
    constexpr int kFrames = 40;
    for (int code : {kH264, kFMP4}) {
        for (int threads : {1, 2, 8}) {
            SCOPED_TRACE("code " + std::to_string(code) + ", " + std::to_string(threads) +
                         " threads");
            velmtest::PoolThreads pool(threads);
            const std::string file = dir.File("order" + std::to_string(threads) + ".avi");
            ASSERT_EQ(Record(file, code, kFrames), 0);
            EXPECT_EQ(FfmpegNumbers(file), Count(kFrames));
        }
    }
}

// ffmpeg's MD5 of each decoded picture, in its order.
std::vector<std::string> FrameMd5s(const std::string& file) {
    std::string out;
    EXPECT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-i", file, "-f", "framemd5", "-"}, &out), 0);
    std::vector<std::string> md5s;
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = std::min(out.find('\n', at), out.size());
        const std::string line = out.substr(at, end - at);
        if (!line.empty() && line[0] != '#')
            md5s.push_back(line.substr(line.rfind(',') + 1));
        at = end + 1;
    }
    return md5s;
}

TEST_F(CoreLibHandOver, LosslessCompressorsGiveTheSamePicturesOnOneThreadAndOnSeveral) {
    // Formats libyuv does not make (FFV1's, Huffyuv's) go through the DIB
    // and libswscale on the stream's thread: the pictures of one thread.
    constexpr int kFrames = 12;
    for (const char* code : {"FFV1", "HFYU"}) {
        SCOPED_TRACE(code);
        const int fourcc = static_cast<int>(mmioFOURCC(code[0], code[1], code[2], code[3]));
        std::vector<std::vector<std::string>> md5s;
        for (int threads : {1, 8}) {
            velmtest::PoolThreads pool(threads);
            const std::string file = dir.File(std::string(code) + std::to_string(threads) + ".avi");
            ASSERT_EQ(Record(file, fourcc, kFrames), 0);
            md5s.push_back(FrameMd5s(file));
        }
        EXPECT_EQ(md5s[0].size(), static_cast<size_t>(kFrames));
        EXPECT_EQ(md5s[0], md5s[1]);
    }
}

TEST_F(CoreLibHandOver, BFramesOfH264ReadBackAsFfmpegDecodesThemInEveryContainer) {
    constexpr int kFrames = 30;
    velmtest::PoolThreads pool(8);
    for (const char* suffix : {".avi", ".mp4", ".mkv"}) {
        SCOPED_TRACE(suffix);
        const std::string file = dir.File(std::string("bframes") + suffix);
        ASSERT_EQ(Record(file, kH264, kFrames), 0);
        EXPECT_TRUE(HasBFrames(file));
        EXPECT_EQ(FfmpegNumbers(file), Count(kFrames));
        EXPECT_EQ(ReadBackNumbers(file), Count(kFrames));
    }
}

TEST_F(CoreLibHandOver, AFrameThatFailsAfterItsCallIsReportedWithItsNumber) {
    velmtest::PoolThreads pool(8);
    struct Case {
        int failing;  // the frame whose write fails
        int frames;   // frames offered
    };
    // A failure in the middle shows at a later call; one of the last frame
    // shows at the close.
    for (const Case c : {Case{5, 40}, Case{11, 12}}) {
        SCOPED_TRACE("frame " + std::to_string(c.failing));
        VELPlatformFaults::Reset();
        const std::string file = dir.File("late" + std::to_string(c.failing) + ".avi");
        CoreLibPtr codec(StartRecording(file, kH264));
        VELPlatformFaults::SetOnce("AVIStreamWrite", AVIERR_FILEWRITE, c.failing);
        int refused = -1;
        for (int f = 0; f < c.frames && refused < 0; ++f) {
            if (codec->AddImageFrame(NumberedFrame(f).data(), kWidth, kHeight, 4, f, 1, nullptr) !=
                0)
                refused = f;
        }
        if (refused < 0) {
            EXPECT_EQ(codec->CloseMovie(nullptr), 1999);
        } else {
            // Reported by a later call, which the frame's own call preceded.
            EXPECT_GT(refused, c.failing);
            EXPECT_EQ(codec->GetCurrentMovie(), nullptr);  // the movie is closed
        }
        EXPECT_EQ(codec->GetLastErrorNumber(), 1008);
        EXPECT_EQ(std::string(codec->GetLastErrorMsg()),
                  "VFW :1008 (RC:" + std::to_string(AVIERR_FILEWRITE) + ")");
        ASSERT_NE(codec->GetLastErrorDetail(), nullptr);
        EXPECT_NE(std::string(codec->GetLastErrorDetail())
                      .find("frame " + std::to_string(c.failing) + " was not written"),
                  std::string::npos)
            << codec->GetLastErrorDetail();
        // Every frame before it is in the file, in order; none after it.
        EXPECT_EQ(FfmpegNumbers(file), Count(c.failing));
    }
}

TEST_F(CoreLibHandOver, TheSizeLimitCountsTheFramesInFlight) {
    // The room left counts what reached the file and, for every frame in
    // flight, twice its 24-bit bytes (and 4 KiB): x264's lookahead holds
    // dozens of frames, so a limit of ten such frames is met early, long
    // before the file holds that much. The frame that meets it is the
    // last one: the movie is completed with every frame given.
    velmtest::PoolThreads pool(8);
    const double bound = 2.0 * kWidth * kHeight * 3 + 4096;
    VELMMediaMovieCoreLibTestAccess::SetSizeLimit(10 * bound);
    const std::string file = dir.File("limit.avi");
    CoreLibPtr codec(StartRecording(file, kH264));
    int refused = -1;
    for (int f = 0; f < 50 && refused < 0; ++f) {
        if (codec->AddImageFrame(NumberedFrame(f).data(), kWidth, kHeight, 4, f, 1, nullptr) != 0)
            refused = f;
    }
    VELMMediaMovieCoreLibTestAccess::SetSizeLimit(VELMMediaMovieCoreLib::kMovieSizeLimit);
    ASSERT_GT(refused, 0);
    EXPECT_STREQ(codec->GetLastErrorMsg(), "VFW :1009 (RC:1)");
    EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
    EXPECT_EQ(FfmpegNumbers(file), Count(refused + 1));
}

TEST_F(CoreLibHandOver, TheCloseDrainsEveryFrameInFlight) {
    // Far more frames than are in flight at once, closed right after the
    // last call: every one is in the file.
    velmtest::PoolThreads pool(8);
    constexpr int kFrames = 50;  // levels up to 226
    const std::string file = dir.File("drained.mkv");
    ASSERT_EQ(Record(file, kH264, kFrames), 0);
    EXPECT_EQ(FfmpegNumbers(file), Count(kFrames));
}

}  // namespace
