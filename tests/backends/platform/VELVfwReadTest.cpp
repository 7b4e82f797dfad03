// Reading movies that ffmpeg made, frame by frame, and the decoder's work
// for in-order and random reading.
#include <gtest/gtest.h>

#include <cstring>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELVfw.h"
#include "support/TestSupport.h"

using namespace platformtest;

namespace {

// Makes short clips with ffmpeg or the recording helper, opens them through the AVI file calls and
// compares every frame read with a reference picture. MakeFfmpegMovie supplies the clip and its
// reference DIBs, and ExpectReadsFrameByFrame walks them through the VfwRead fixture. Open must
// come before Frame or Stats, since both use the fixture's stream. Frame opens and closes a frame
// decoder on each call, so the decode and seek counts, which belong to the stream, show whether
// the reading position survives between calls.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr int kFrames = 50;

// A movie made by ffmpeg from its test pattern, and ffmpeg's own decode of
// it into bottom-up BGR DIBs to compare with.
struct FfmpegMovie {
    std::string path;
    std::vector<std::vector<uint8_t>> dibs;
};

FfmpegMovie MakeFfmpegMovie(const velmtest::TempDir& dir, const std::string& name,
                            const std::vector<std::string>& codecArgs) {
    // On failure the result keeps its path but has no DIBs; the callers' check against kFrames
    // catches that before any frame is indexed.
    FfmpegMovie m;
    m.path = dir.File(name);
    // Size, rate and duration have to agree with the constants above: 25 frames a second for 2
    // seconds gives kFrames, 50.
    std::vector<std::string> argv = {
        "ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2"};
    // ffmpeg applies options to the file named after them, so the codec arguments go between the
    // input and the output path.
    argv.insert(argv.end(), codecArgs.begin(), codecArgs.end());
    argv.push_back("-y");
    argv.push_back(m.path);
    if (velmtest::Run(argv) != 0)
        return m;
    int frames = 0;
    const std::vector<uint8_t> rgb = FfmpegDecodeRgb(m.path, &frames, kWidth, kHeight);
    // DIB rows are padded to a multiple of 4 bytes. 320 pixels take 960 bytes, which needs no
    // padding.
    const int64_t stride = (kWidth * 3 + 3) & ~3;
    for (int f = 0; f < frames; ++f) {
        std::vector<uint8_t> dib(static_cast<size_t>(stride * kHeight));
        for (int y = 0; y < kHeight; ++y) {
            const uint8_t* src = &rgb[(static_cast<size_t>(f) * kHeight + y) * kWidth * 3];
            // ffmpeg's top row goes last: y = 0 lands in row 239, at byte 229440.
            uint8_t* dst = &dib[static_cast<size_t>((kHeight - 1 - y) * stride)];
            for (int x = 0; x < kWidth; ++x) {
                dst[x * 3 + 0] = src[x * 3 + 2];
                dst[x * 3 + 1] = src[x * 3 + 1];
                dst[x * 3 + 2] = src[x * 3 + 0];
            }
        }
        m.dibs.push_back(std::move(dib));
    }
    return m;
}

// The members are public because ExpectReadsFrameByFrame, a free function, uses the fixture's
// stream and helpers.
class VfwRead : public ::testing::Test {
  public:
    void SetUp() override { VELPlatformFaults::Reset(); }
    void TearDown() override {
        // Either handle can be null here, when a test was skipped early or, as in
        // StreamsHoldTheirFile, has given up the file itself.
        if (stream)
            AVIStreamRelease(stream);
        if (file)
            AVIFileRelease(file);
        VELPlatformFaults::Reset();
    }
    void Open(const std::string& path) {
        const std::u16string name = Wide(path);
        ASSERT_EQ(AVIFileOpenW(&file, name.c_str(), 0, nullptr), 0);
        ASSERT_EQ(AVIFileGetStream(file, &stream, 0, 0), 0);
    }
    // The frame at the index, through a frame decoder opened for it alone.
    std::vector<uint8_t> Frame(int index) {
        // A wanted size of 0 by 0 asks for the movie's own size, so the pixels can be compared
        // with unscaled references.
        const BITMAPINFOHEADER wanted = Rgb24Header(0, 0);
        PGETFRAME get = AVIStreamGetFrameOpen(stream, &wanted);
        std::vector<uint8_t> pixels;
        if (!get)
            return pixels;
        // The answer is a packed DIB, header first and pixels right behind it. The pixels are
        // copied out before the close below, because the memory belongs to the frame decoder.
        if (const auto* p = static_cast<const uint8_t*>(AVIStreamGetFrame(get, index))) {
            BITMAPINFOHEADER h;
            std::memcpy(&h, p, sizeof(h));
            pixels.assign(p + sizeof(h), p + sizeof(h) + h.biSizeImage);
        }
        AVIStreamGetFrameClose(get);
        return pixels;
    }
    VELAVIStreamDecodeStats Stats() {
        VELAVIStreamDecodeStats s = {};
        VELAVIStreamGetDecodeStats(stream, &s);
        return s;
    }
    velmtest::TempDir dir;
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
};

void ExpectReadsFrameByFrame(VfwRead& t, const FfmpegMovie& m, uint32_t fourcc) {
    // Guards the indexing of m.dibs below, and stops here if ffmpeg could not make or decode the
    // clip.
    ASSERT_EQ(static_cast<int>(m.dibs.size()), kFrames);
    t.Open(m.path);
    AVISTREAMINFOW info;
    ASSERT_EQ(AVIStreamInfoW(t.stream, &info, sizeof(info)), 0);
    EXPECT_EQ(info.fccType, streamtypeVIDEO);
    EXPECT_EQ(info.fccHandler, fourcc);
    // Only the quotient counts: a container may store 25 frames a second as 25/1 or, say, as
    // 12800/512.
    EXPECT_EQ(info.dwRate / info.dwScale, 25u);
    EXPECT_EQ(info.rcFrame.right, kWidth);
    EXPECT_EQ(info.rcFrame.bottom, kHeight);
    EXPECT_EQ(AVIStreamStart(t.stream), 0);
    EXPECT_EQ(AVIStreamLength(t.stream), kFrames);
    for (int i = 0; i < kFrames; ++i) {
        const std::vector<uint8_t> pixels = t.Frame(i);
        ASSERT_EQ(pixels.size(), m.dibs[i].size()) << "frame " << i;
        // Same decoder, same conversion: equal but for rounding.
        EXPECT_LT(MeanAbsDifference(pixels, m.dibs[i]), 1.0) << "frame " << i;
    }
    // Taken before the request past the end, so that request cannot change the counts. Each Frame
    // call used a new frame decoder, so 50 decodes without a seek mean that the stream kept its
    // position.
    const VELAVIStreamDecodeStats s = t.Stats();
    EXPECT_EQ(s.framesDecoded, kFrames);  // each frame decoded once
    EXPECT_EQ(s.seeks, 0);
    EXPECT_TRUE(t.Frame(kFrames).empty());  // past the end
}

TEST_F(VfwRead, Mpeg4AviFromFfmpegReadsFrameByFrame) {
    const FfmpegMovie m =
        MakeFfmpegMovie(dir, "ff.avi", {"-c:v", "mpeg4", "-q:v", "3", "-g", "12"});
    ExpectReadsFrameByFrame(*this, m, mmioFOURCC('F', 'M', 'P', '4'));
}

TEST_F(VfwRead, H264Mp4FromFfmpegReadsFrameByFrame) {
    if (!HaveEncoder("libx264"))
        GTEST_SKIP() << "no H.264 encoder in this FFmpeg";
    const FfmpegMovie m = MakeFfmpegMovie(dir, "ff.mp4", {"-c:v", "libx264", "-g", "12"});
    // MP4 names H.264 "avc1" in its sample entry, so the handler differs from the "H264" of the
    // AVI test below.
    ExpectReadsFrameByFrame(*this, m, mmioFOURCC('a', 'v', 'c', '1'));
}

// H.264 with B-frames in AVI, which keeps no presentation times: pictures
// come in display order all the same, also after a seek.
TEST_F(VfwRead, H264AviWithBFramesFromFfmpegReadsInDisplayOrder) {
    if (!HaveEncoder("libx264"))
        GTEST_SKIP() << "no H.264 encoder in this FFmpeg";
    const FfmpegMovie m =
        MakeFfmpegMovie(dir, "ffb.avi", {"-c:v", "libx264", "-bf", "3", "-g", "12"});
    ExpectReadsFrameByFrame(*this, m, mmioFOURCC('H', '2', '6', '4'));
    // The in-order pass has left the stream at its end. 30 and 7 then go backwards, and 41 jumps
    // ahead over later key frames.
    for (int index : {30, 7, 41}) {
        EXPECT_LT(MeanAbsDifference(Frame(index), m.dibs[index]), 1.0) << "frame " << index;
    }
}

// Jumps seek; steps forward and repeats do not; every answer is the frame
// asked for.
TEST_F(VfwRead, RandomAccessSeeksOnlyOnJumps) {
    const FfmpegMovie m =
        MakeFfmpegMovie(dir, "ff.avi", {"-c:v", "mpeg4", "-q:v", "3", "-g", "12"});
    ASSERT_EQ(static_cast<int>(m.dibs.size()), kFrames);
    Open(m.path);
    // With key frames every 12 frames, 40 is reached by decoding 36 to 40, 43 by going on through
    // 42, and the second 41 needs no decoding. 5 goes back to 0, and 30 starts at 24.
    struct Step {
        int index;
        int seeks;  // seeks so far after this request
    } steps[] = {{40, 1}, {41, 1}, {41, 1}, {43, 1}, {5, 2}, {6, 2}, {30, 3}, {0, 4}, {1, 4}};
    for (const Step& s : steps) {
        const std::vector<uint8_t> pixels = Frame(s.index);
        ASSERT_FALSE(pixels.empty()) << s.index;
        EXPECT_LT(MeanAbsDifference(pixels, m.dibs[s.index]), 1.0) << "frame " << s.index;
        EXPECT_EQ(Stats().seeks, s.seeks) << "after frame " << s.index;
    }
    // 40 and 30 are reached from their key frames (36, 24), not from 0.
    EXPECT_LT(Stats().framesDecoded, 40);
}

TEST_F(VfwRead, WantedSizeScalesTheFrame) {
    const std::string path = dir.File("s.avi");
    ASSERT_EQ(RecordMovie(path, VEL_FOURCC_DIB, 64, 48, 2, 25), 0);
    Open(path);
    // Neither the size nor the proportions are those of the 64x48 movie, and the odd width forces
    // row padding.
    const BITMAPINFOHEADER wanted = Rgb24Header(33, 20);
    PGETFRAME get = AVIStreamGetFrameOpen(stream, &wanted);
    ASSERT_NE(get, nullptr);
    const auto* p = static_cast<const uint8_t*>(AVIStreamGetFrame(get, 1));
    ASSERT_NE(p, nullptr);
    BITMAPINFOHEADER h;
    std::memcpy(&h, p, sizeof(h));
    EXPECT_EQ(h.biWidth, 33);
    EXPECT_EQ(h.biHeight, 20);
    EXPECT_EQ(h.biSizeImage, 100u * 20u);  // 99 bytes a row padded to 100
    std::vector<uint8_t> pixels(p + sizeof(h), p + sizeof(h) + h.biSizeImage);
    EXPECT_GT(DibPixel(pixels, 33, 20, 16, 0)[2], 200);  // red still on top
    // Pixels are in BGR order, so [0] is blue here and [2] was red above; row 19 is the last of
    // the 20.
    EXPECT_GT(DibPixel(pixels, 33, 20, 16, 19)[0], 200);
    EXPECT_EQ(AVIStreamGetFrameClose(get), 0);
}

// The stream outlives its file handle and keeps the file open.
TEST_F(VfwRead, StreamsHoldTheirFile) {
    const std::string path = dir.File("h.avi");
    ASSERT_EQ(RecordMovie(path, VEL_FOURCC_DIB, 16, 16, 3, 25), 0);
    Open(path);
    PAVISTREAM again = nullptr;
    ASSERT_EQ(AVIFileGetStream(file, &again, streamtypeVIDEO, 0), 0);
    // Asking again yields the same pointer but a further reference, so the release below leaves
    // the fixture's own stream usable.
    EXPECT_EQ(again, stream);
    AVIStreamRelease(again);
    AVIFileRelease(file);
    // Cleared so that TearDown does not release the file a second time.
    file = nullptr;
    // Stored frames are not compressed, so the pixels must match exactly.
    EXPECT_EQ(Frame(2), MakeDib(16, 16, 2));
}

}  // namespace
