// "VFW Codec" Motion-JPEG movies read through GetImageFrame on several pool
// threads: frames asked for in order are decoded and converted ahead, and
// every call, in order or not, gives the pixels, the failures and the error
// that one thread gives. Movies of our own recording (on one thread: sliced
// frames; on several: whole frames) and of the ffmpeg program, at odd sizes
// and at 640x480 and 1920x1080.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "backends/VELMMediaMovieCoreLib.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "movie/VELMMediaVideoParameters.h"
#include "support/CoreLibTestAccess.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"
#include "util/VELMMediaPixelConversions.h"

namespace {

using Access = VELMMediaMovieCoreLibTestAccess;
using CoreLibPtr = std::unique_ptr<VELMMediaMovieCoreLib, velmtest::Releaser>;

constexpr int kMJPG = static_cast<int>(mmioFOURCC('M', 'J', 'P', 'G'));

bool RecordOurs(const std::string& file, int width, int height, int frames, int threads) {
    velmtest::PoolThreads pool(threads);
    CoreLibPtr codec(new VELMMediaMovieCoreLib());
    if (!codec->CreateMovieFile(file.c_str(), 1))
        return false;
    velmtest::ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(width, height);
    track->SetRate(25.0f);
    track->SetCodec(kMJPG);
    if (codec->AddImageTrack(track.get()) != 0)
        return false;
    for (int f = 0; f < frames; ++f) {
        const std::vector<unsigned char> picture = velmtest::RgbaPicture(width, height, f);
        if (codec->AddImageFrame(picture.data(), width, height, 4, f, 1, nullptr) != 0)
            return false;
    }
    return codec->CloseMovie(nullptr) == 0;
}

// What one GetImageFrame call gave.
struct Call {
    bool ok = false;
    std::vector<unsigned char> pixels;
    int error = 0;
};

std::vector<Call> ReadCalls(const std::string& file, int threads, const std::vector<int>& frames,
                            int faultAt = -1) {
    velmtest::PoolThreads pool(threads);
    VELPlatformFaults::Reset();
    CoreLibPtr codec(new VELMMediaMovieCoreLib());
    std::vector<Call> calls;
    EXPECT_EQ(codec->OpenMovie(file.c_str()), 0);
    const size_t bytes = static_cast<size_t>(codec->GetImageWidth(nullptr)) *
                         static_cast<size_t>(codec->GetImageHeight(nullptr)) * 4;
    if (faultAt >= 0)
        VELPlatformFaults::SetOnce("AVIStreamGetFrame", 0, faultAt);
    for (int f : frames) {
        Call c;
        unsigned char* p = codec->GetImageFrame(nullptr, f, 1, 0);
        c.ok = p != nullptr;
        if (p)
            c.pixels.assign(p, p + bytes);
        std::free(p);
        c.error = codec->GetLastErrorNumber();
        calls.push_back(std::move(c));
    }
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    VELPlatformFaults::Reset();
    return calls;
}

void ExpectSameCalls(const std::vector<Call>& one, const std::vector<Call>& many,
                     const std::vector<int>& frames) {
    ASSERT_EQ(one.size(), frames.size());
    ASSERT_EQ(many.size(), frames.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("call " + std::to_string(i) + ": frame " + std::to_string(frames[i]));
        EXPECT_EQ(many[i].ok, one[i].ok);
        // Compared as a whole: EXPECT_EQ would print megabytes.
        EXPECT_TRUE(many[i].pixels == one[i].pixels);
        EXPECT_EQ(many[i].error, one[i].error);
    }
}

struct Case {
    const char* source;  // "ours1", "ours4" (recorded on 1 or 4 threads), or an ffmpeg pixel format
    int width;
    int height;
    int frames;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.source << "_" << c.width << "x" << c.height;
}

class CoreLibReadAhead : public ::testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        Access::SetLastFormatIdx(1);
        const Case c = GetParam();
        const std::string source = c.source;
        _path = _dir.File("movie.avi");
        if (source == "ours1" || source == "ours4") {
            ASSERT_TRUE(RecordOurs(_path, c.width, c.height, c.frames, source == "ours1" ? 1 : 4));
            return;
        }
        if (!velmtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg not on PATH";
        ASSERT_EQ(velmtest::FfmpegMovingMjpeg(_path, c.width, c.height, c.frames, source), 0);
    }
    void TearDown() override { Access::SetLastFormatIdx(1); }

    velmtest::TempDir _dir;
    std::string _path;
};

TEST_P(CoreLibReadAhead, EveryCallGivesWhatOneThreadGives) {
    const int n = GetParam().frames;
    std::vector<int> inOrder;
    for (int f = 0; f <= n; ++f)
        inOrder.push_back(f);
    const std::vector<std::vector<int>> orders = {
        inOrder,
        // Repeats and steps back while reading ahead, a jump forward, past
        // the end, a frame the range check refuses, and in order again.
        {0, 1, 2, 2, 1, 3, 4, n - 1, n, n + 1, n + 2, -1, 1, 2, 3, 4},
    };
    for (size_t o = 0; o < orders.size(); ++o) {
        SCOPED_TRACE("order " + std::to_string(o));
        const std::vector<Call> one = ReadCalls(_path, 1, orders[o]);
        for (int threads : {2, 8}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            ExpectSameCalls(one, ReadCalls(_path, threads, orders[o]), orders[o]);
        }
    }
    // In order every frame is there, and differs from the one before.
    const std::vector<Call> calls = ReadCalls(_path, 8, inOrder);
    for (int f = 0; f < n; ++f) {
        EXPECT_TRUE(calls[f].ok) << f;
        if (f > 0) {
            EXPECT_FALSE(calls[f].pixels == calls[f - 1].pixels) << f;
        }
    }
    EXPECT_FALSE(calls[n].ok);
}

// A frame the platform fails to give in the middle of frames read ahead:
// that call fails, and the frames after it are those of one thread.
TEST_P(CoreLibReadAhead, AFailedFrameInTheMiddleAsOnOneThread) {
    const int n = GetParam().frames;
    std::vector<int> inOrder;
    for (int f = 0; f < n; ++f)
        inOrder.push_back(f);
    for (int fault : {0, 2}) {
        SCOPED_TRACE("fault at call " + std::to_string(fault));
        const std::vector<Call> one = ReadCalls(_path, 1, inOrder, fault);
        ASSERT_FALSE(one[fault].ok);
        ExpectSameCalls(one, ReadCalls(_path, 4, inOrder, fault), inOrder);
    }
}

// The frames through the layer's own calls, as the platform's frame decoder
// gives them and BGR2RGBA turns them into the caller's pixels.
std::vector<std::vector<unsigned char>> PlatformFrames(const std::string& file, int frames) {
    std::vector<std::vector<unsigned char>> out;
    const std::u16string name(file.begin(), file.end());
    PAVIFILE avi = nullptr;
    if (AVIFileOpenW(&avi, name.c_str(), 0, nullptr) != 0)
        return out;
    PAVISTREAM stream = nullptr;
    if (AVIFileGetStream(avi, &stream, 0, 0) == 0) {
        PGETFRAME get = AVIStreamGetFrameOpen(stream, nullptr);
        for (int f = 0; get && f < frames; ++f) {
            const auto* packed = static_cast<const unsigned char*>(AVIStreamGetFrame(get, f));
            if (!packed)
                break;
            BITMAPINFOHEADER header;
            std::memcpy(&header, packed, sizeof header);
            unsigned char* rgba = BGR2RGBA(packed + sizeof header, header.biWidth, header.biHeight);
            out.emplace_back(rgba, rgba + size_t{4} * header.biWidth * header.biHeight);
            delete[] rgba;
        }
        if (get)
            AVIStreamGetFrameClose(get);
        AVIStreamRelease(stream);
    }
    AVIFileRelease(avi);
    return out;
}

// On one thread and on several, GetImageFrame gives BGR2RGBA of the frame
// decoder's DIB, whichever way it gets there.
TEST_P(CoreLibReadAhead, FramesAreTheFrameDecodersDibsAsRGBA) {
    const int n = GetParam().frames;
    const std::vector<std::vector<unsigned char>> expected = PlatformFrames(_path, n);
    ASSERT_EQ(static_cast<int>(expected.size()), n);
    std::vector<int> inOrder;
    for (int f = 0; f < n; ++f)
        inOrder.push_back(f);
    for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        const std::vector<Call> calls = ReadCalls(_path, threads, inOrder);
        ASSERT_EQ(calls.size(), expected.size());
        for (int f = 0; f < n; ++f) {
            EXPECT_TRUE(calls[f].ok) << f;
            EXPECT_TRUE(calls[f].pixels == expected[f]) << f;
        }
    }
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return std::string(info.param.source) + "_" + std::to_string(info.param.width) + "x" +
           std::to_string(info.param.height);
}

INSTANTIATE_TEST_SUITE_P(Movies, CoreLibReadAhead,
                         ::testing::Values(Case{"ours1", 17, 9, 8}, Case{"ours4", 17, 9, 8},
                                           Case{"ours4", 161, 97, 8}, Case{"ours1", 640, 480, 6},
                                           Case{"ours4", 640, 480, 6}, Case{"ours4", 1920, 1080, 5},
                                           Case{"yuvj420p", 17, 9, 8}, Case{"yuvj422p", 161, 97, 8},
                                           Case{"yuvj420p", 640, 480, 6},
                                           Case{"yuvj422p", 1920, 1080, 5}),
                         CaseName);

}  // namespace
