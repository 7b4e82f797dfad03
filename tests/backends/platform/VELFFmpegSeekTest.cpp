// Frames read from damaged recordings and by random access are the frames
// ffmpeg decodes in order from the same file.
//
// A killed recording leaves an AVI whose headers say 0 frames and which has
// no index: the reader counts the packets itself and must still give each
// one its own picture. Random reads in containers that seek by time stamps
// (MPEG program streams, MP4) must land on the frame asked for.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/platform/StreamReaderTest.h"
#include "backends/vfw/VELVfw.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

using namespace platformtest;

namespace {

uint32_t Get32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
void Set32(std::vector<uint8_t>* b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        (*b)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
bool CodeAt(const std::vector<uint8_t>& b, size_t at, const char* code) {
    return at + 4 <= b.size() && std::memcmp(&b[at], code, 4) == 0;
}

// Zeroes the frame counts in the chunks of [begin, end) (avih's total
// frames, each strh's length, dmlh's total frames), looking into the LISTs
// of the header. Returns how many counts it zeroed.
int ZeroFrameCounts(std::vector<uint8_t>* b, size_t begin, size_t end) {
    int zeroed = 0;
    for (size_t at = begin; at + 8 <= end;) {
        const uint32_t size = Get32(*b, at + 4);
        const size_t data = at + 8;
        if (CodeAt(*b, at, "LIST") && !CodeAt(*b, data, "movi")) {
            zeroed += ZeroFrameCounts(b, data + 4, std::min(end, data + size));
        } else if (CodeAt(*b, at, "avih") && size >= 20) {
            Set32(b, data + 16, 0), ++zeroed;
        } else if (CodeAt(*b, at, "strh") && size >= 36) {
            Set32(b, data + 32, 0), ++zeroed;
        } else if (CodeAt(*b, at, "dmlh") && size >= 4) {
            Set32(b, data, 0), ++zeroed;
        }
        at = data + size + (size & 1);
    }
    return zeroed;
}

// What a killed recording leaves of a closed AVI: no frame counts, no
// sizes of the whole and of the frames' list, and the file ends after the
// frames (the idx1 index is cut off).
bool KillAvi(const std::string& from, const std::string& to) {
    std::vector<uint8_t> b = velmtest::ReadFile(from);
    if (b.size() < 12 || !CodeAt(b, 0, "RIFF") || !CodeAt(b, 8, "AVI "))
        return false;
    const size_t riffEnd = std::min(b.size(), static_cast<size_t>(Get32(b, 4)) + 8);
    if (ZeroFrameCounts(&b, 12, riffEnd) < 2)
        return false;
    // The sizes of the RIFF and of the movi LIST are never filled in.
    bool cut = false;
    for (size_t at = 12; at + 8 <= riffEnd;) {
        const uint32_t size = Get32(b, at + 4);
        if (CodeAt(b, at, "LIST") && CodeAt(b, at + 8, "movi"))
            Set32(&b, at + 4, 0xFFFFFFFFu);
        if (CodeAt(b, at, "idx1")) {
            b.resize(at);
            cut = true;
            break;
        }
        at += 8 + size + (size & 1);
    }
    Set32(&b, 4, 0xFFFFFFFFu);
    return cut && velmtest::WriteFile(to, b);
}

// ffmpeg's decode of a file, each frame as a bottom-up BGR DIB.
std::vector<std::vector<uint8_t>> FfmpegDibs(const std::string& path, int width, int height) {
    int frames = 0;
    const std::vector<uint8_t> rgb = FfmpegDecodeRgb(path, &frames, width, height);
    const size_t stride = (static_cast<size_t>(width) * 3 + 3) & ~static_cast<size_t>(3);
    std::vector<std::vector<uint8_t>> dibs;
    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> dib(stride * height, 0);
        for (int y = 0; y < height; ++y) {
            const uint8_t* src = &rgb[(static_cast<size_t>(f) * height + y) * width * 3];
            uint8_t* dst = &dib[(height - 1 - y) * stride];
            for (int x = 0; x < width; ++x) {
                dst[x * 3 + 0] = src[x * 3 + 2];
                dst[x * 3 + 1] = src[x * 3 + 1];
                dst[x * 3 + 2] = src[x * 3 + 0];
            }
        }
        dibs.push_back(std::move(dib));
    }
    return dibs;
}

class FFmpegSeek : public StreamReaderTest {
  public:
    VELAVIStreamDecodeStats Stats() {
        VELAVIStreamDecodeStats s = {};
        VELAVIStreamGetDecodeStats(stream, &s);
        return s;
    }
};

// Mean of the absolute byte differences of two pictures; a large number when
// their sizes differ.
double MeanDifference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty())
        return 1e9;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i)
        sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    return sum / static_cast<double>(a.size());
}

// Whether the picture is frame f of what ffmpeg decodes: the same bytes, or,
// where the layer converts the decoder's planes through libyuv (Motion-JPEG)
// and may round a level away from libswscale, within one level on average
// and closer to frame f than to any other frame.
bool IsFrame(const std::vector<uint8_t>& picture, const std::vector<std::vector<uint8_t>>& truth,
             size_t f, bool exact) {
    if (exact)
        return picture == truth[f];
    const double own = MeanDifference(picture, truth[f]);
    if (own > 1.0)
        return false;
    for (size_t other = 0; other < truth.size(); ++other) {
        if (other != f && truth[other] != truth[f] && MeanDifference(picture, truth[other]) <= own)
            return false;
    }
    return true;
}

// Recorded through the layer with a key frame every 10 frames, closed, then
// left as a killed recording leaves it: every frame read in order, and some
// out of order, is the one ffmpeg decodes from the intact file.
TEST_F(FFmpegSeek, KilledRecordingsReadEveryFrameAsFfmpegDecodesIt) {
    constexpr int kWidth = 96;
    constexpr int kHeight = 64;
    constexpr int kFrames = 30;
    // Motion-JPEG read in order is decoded ahead on the pool's threads.
    struct Case {
        const char* name;
        uint32_t fourcc;
        const char* encoder;
        int threads;
    } cases[] = {{"H.264", mmioFOURCC('H', '2', '6', '4'), "libx264", 1},
                 {"VP9", mmioFOURCC('V', 'P', '9', '0'), "libvpx-vp9", 1},
                 {"FFV1", mmioFOURCC('F', 'F', 'V', '1'), "ffv1", 1},
                 {"MJPG", mmioFOURCC('M', 'J', 'P', 'G'), "mjpeg", 1},
                 {"MJPG, 4 threads", mmioFOURCC('M', 'J', 'P', 'G'), "mjpeg", 4}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        velmtest::PoolThreads pool(c.threads);
        if (!HaveEncoder(c.encoder)) {
            std::printf("no %s encoder in this FFmpeg, %s not tried\n", c.encoder, c.name);
            continue;
        }
        const std::string intact = dir.File("intact.avi");
        const std::string killed = dir.File("killed.avi");
        AVICOMPRESSOPTIONS options;
        std::memset(&options, 0, sizeof(options));
        options.fccType = streamtypeVIDEO;
        options.fccHandler = c.fourcc;
        options.dwKeyFrameEvery = 10;
        options.dwQuality = 0xFFFFFFFFu;
        options.dwFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES;
        ASSERT_EQ(RecordMovie(intact, c.fourcc, kWidth, kHeight, kFrames, 25, &options), 0);
        ASSERT_TRUE(KillAvi(intact, killed));
        const std::vector<std::vector<uint8_t>> truth = FfmpegDibs(intact, kWidth, kHeight);
        ASSERT_EQ(static_cast<int>(truth.size()), kFrames);
        // ffmpeg reads the killed file as it reads the intact one.
        EXPECT_TRUE(FfmpegDibs(killed, kWidth, kHeight) == truth);

        ASSERT_EQ(Open(killed), 0);
        EXPECT_EQ(AVIStreamLength(stream), kFrames);
        const bool exact = c.fourcc != mmioFOURCC('M', 'J', 'P', 'G');
        for (int f = 0; f < kFrames; ++f)
            EXPECT_TRUE(IsFrame(Frame(f), truth, f, exact)) << "frame " << f << " in order";
        EXPECT_TRUE(Frame(kFrames).empty());
        for (int f : {17, 3, 29, 10, 0, 25, 24})
            EXPECT_TRUE(IsFrame(Frame(f), truth, f, exact)) << "frame " << f << " out of order";
        Close();
    }
}

// Random reads give what reading in order gives, in the containers that
// seek by time stamps: MPEG-1 and MPEG-2 program streams (whose times start
// at 0.5 s, with B-frames, and time only some of their pictures) and an
// H.264 MP4 whose B-frames refer to one another.
TEST_F(FFmpegSeek, RandomReadsEqualReadsInOrder) {
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    constexpr int kFrames = 75;
    struct Case {
        const char* file;
        std::vector<std::string> codec;
    } cases[] = {
        {"clip1.mpg", {"-c:v", "mpeg1video", "-q:v", "4", "-g", "12", "-bf", "2", "-f", "mpeg"}},
        {"clip2.mpg", {"-c:v", "mpeg2video", "-q:v", "4", "-g", "15", "-bf", "2", "-f", "vob"}},
        {"clip.mp4", {"-c:v", "libx264", "-g", "40", "-bf", "3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.codec[1] == "libx264" && !HaveEncoder("libx264")) {
            std::printf("no libx264 encoder in this FFmpeg, %s not tried\n", c.file);
            continue;
        }
        const std::string path = dir.File(c.file);
        std::vector<std::string> argv = {"ffmpeg",
                                         "-v",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=64x48:rate=25:duration=3",
                                         "-pix_fmt",
                                         "yuv420p"};
        argv.insert(argv.end(), c.codec.begin(), c.codec.end());
        argv.insert(argv.end(), {"-y", path});
        ASSERT_EQ(velmtest::Run(argv), 0);
        const std::vector<std::vector<uint8_t>> truth = FfmpegDibs(path, kWidth, kHeight);
        ASSERT_EQ(static_cast<int>(truth.size()), kFrames);

        ASSERT_EQ(Open(path), 0);
        ASSERT_EQ(AVIStreamLength(stream), kFrames);
        std::vector<std::vector<uint8_t>> inOrder;
        for (int f = 0; f < kFrames; ++f)
            inOrder.push_back(Frame(f));
        for (int f = 0; f < kFrames; ++f)
            EXPECT_TRUE(inOrder[f] == truth[f]) << "frame " << f << " in order";
        EXPECT_EQ(Stats().seeks, 0);
        // Backwards, far ahead, steps of 5, both ends, the same frame twice,
        // and a walk back frame by frame over a key frame.
        std::vector<int> order = {37, 12, 74, 0, 50, 50, 5, 10, 15, 20, 25, 30, 73, 1, 60, 2};
        for (int f = 29; f >= 20; --f)
            order.push_back(f);
        for (int f : order)
            EXPECT_TRUE(Frame(f) == truth[f]) << "frame " << f;
        Close();
    }
}

}  // namespace
