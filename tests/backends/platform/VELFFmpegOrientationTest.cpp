// Movies whose display matrix turns their pictures (phones store them
// sideways): frames come upright, as ffmpeg's own decode gives them, and
// stored when the setting is off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELFFmpegMovieReader.h"
#include "backends/vfw/VELFFmpegOrientation.h"
#include "backends/vfw/VELVfw.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

using namespace platformtest;

namespace {

// Length of the base movie the Orientations fixture encodes. Its tests require this many frames
// from ffmpeg's decode before they compare pixels, so a failed or short decode cannot pass as a
// match.
constexpr int kFrames = 6;

// Copies the movie's packets into an MP4 whose video stream carries the
// display matrix.
bool RemuxWithMatrix(const std::string& from, const std::string& to, const int32_t matrix[9]) {
    // One ok flag carries the outcome from here on: the first failure skips the later steps but
    // still reaches the cleanup at the end. Only a failed open returns early, when there is
    // nothing to free yet.
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, from.c_str(), nullptr, nullptr) < 0)
        return false;
    AVFormatContext* out = nullptr;
    bool ok = avformat_find_stream_info(in, nullptr) >= 0 &&
              avformat_alloc_output_context2(&out, nullptr, "mp4", to.c_str()) >= 0;
    for (unsigned i = 0; ok && i < in->nb_streams; ++i) {
        AVStream* st = avformat_new_stream(out, nullptr);
        ok = st && avcodec_parameters_copy(st->codecpar, in->streams[i]->codecpar) >= 0;
        if (!ok)
            break;
        // Codec tags belong to a container. Zero lets the MP4 muxer pick its own, where a tag
        // copied from another container, such as the MOV base of the Motion-JPEG test, could be
        // refused.
        st->codecpar->codec_tag = 0;
        // Only a hint: writing the header may replace the stream's time base, which is why the
        // packets are rescaled below instead of being copied with their old timestamps.
        st->time_base = in->streams[i]->time_base;
        if (in->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
            // The matrix has to be attached before the header is written for the muxer to know of
            // it. The stream owns this buffer, so it is freed with the output context.
            auto* side = reinterpret_cast<int32_t*>(
                av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(int32_t)));
            ok = side != nullptr;
            if (ok)
                std::memcpy(side, matrix, 9 * sizeof(int32_t));
        }
    }
    ok = ok && avio_open(&out->pb, to.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(out, nullptr) >= 0;
    AVPacket* pkt = av_packet_alloc();
    while (ok && pkt && av_read_frame(in, pkt) >= 0) {
        // Both time bases are read here, after the header is written, because the output's may
        // have changed by then.
        av_packet_rescale_ts(pkt, in->streams[pkt->stream_index]->time_base,
                             out->streams[pkt->stream_index]->time_base);
        // This call takes over the packet's reference even when it fails, so the unref after it
        // finds an empty packet and does no harm.
        ok = av_interleaved_write_frame(out, pkt) >= 0;
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    // The trailer completes the MP4's index; without it the file could not be opened again.
    ok = ok && av_write_trailer(out) >= 0;
    if (out) {
        // Freeing the context does not close its file, so the file is closed first, while the
        // context still holds the pointer to it.
        avio_closep(&out->pb);
        avformat_free_context(out);
    }
    avformat_close_input(&in);
    return ok;
}

// ffmpeg's decode of the file, turned as ffmpeg turns it, as bottom-up BGR
// DIBs of the size given.
std::vector<std::vector<uint8_t>> FfmpegDibs(const std::string& path, int width, int height) {
    velmtest::TempDir dir;
    const std::string raw = dir.File("frames.rgb");
    std::vector<std::vector<uint8_t>> dibs;
    // ffmpeg turns the pictures itself here, so the caller must pass the size as shown, with the
    // sides already swapped for a quarter turn. Raw output carries no size to check against. A
    // failed run gives an empty list, which the callers' frame counts catch.
    if (velmtest::Run({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24",
                       "-y", raw}) != 0)
        return dibs;
    const std::vector<uint8_t> rgb = velmtest::ReadFile(raw);
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    // DIB rows are padded to a multiple of 4 bytes: a width of 241 gives 723 bytes and a stride of
    // 724, while 320 gives 960 and needs no padding.
    const int64_t stride = (width * 3 + 3) & ~3;
    // Only whole frames are taken. A frame size of zero must end the loop at once, as the size
    // condition would then hold forever.
    for (size_t f = 0; frameBytes && (f + 1) * frameBytes <= rgb.size(); ++f) {
        std::vector<uint8_t> dib(static_cast<size_t>(stride * height));
        for (int y = 0; y < height; ++y) {
            const uint8_t* src = &rgb[f * frameBytes + static_cast<size_t>(y) * width * 3];
            // The top row of the RGB picture lands in the last row of the DIB, and red and blue
            // change places. The pad bytes keep the zeros the vector was made with.
            uint8_t* dst = &dib[static_cast<size_t>((height - 1 - y) * stride)];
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

// What one pass over a movie gave. The -1 defaults match no value the tests expect, so an
// orientation that was never filled in fails the checks. The dibs hold pixel bytes only, without
// their headers.
struct Reading {
    int width = 0;
    int height = 0;
    int32_t degrees = -1;
    int32_t mirrored = -1;
    int32_t turned = -1;
    std::vector<std::vector<uint8_t>> dibs;
};

// Every frame through the AVI file library, as the engines read them.
Reading ReadThroughVfw(const std::string& path) {
    Reading r;
    const std::u16string name = Wide(path);
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
    if (AVIFileOpenW(&file, name.c_str(), 0, nullptr) != 0)
        return r;
    if (AVIFileGetStream(file, &stream, 0, 0) == 0) {
        AVISTREAMINFOW info;
        if (AVIStreamInfoW(stream, &info, sizeof info) == 0) {
            r.width = info.rcFrame.right - info.rcFrame.left;
            r.height = info.rcFrame.bottom - info.rcFrame.top;
        }
        VELAVIStreamGetOrientation(stream, &r.degrees, &r.mirrored, &r.turned);
        // Asks for 24-bit frames without naming a size; each frame's own header is then checked
        // against the size the stream announced.
        const BITMAPINFOHEADER wanted = Rgb24Header(0, 0);
        PGETFRAME get = AVIStreamGetFrameOpen(stream, &wanted);
        for (int i = 0; get && i < AVIStreamLength(stream); ++i) {
            // The pointer leads to a packed DIB, header first, that belongs to the frame getter
            // and may be overwritten by the next call, so the pixels are copied out within the
            // loop.
            const auto* p = static_cast<const uint8_t*>(AVIStreamGetFrame(get, i));
            // A missing frame ends the reading early; the shorter list then fails the callers'
            // count checks.
            if (!p)
                break;
            BITMAPINFOHEADER h;
            std::memcpy(&h, p, sizeof h);
            EXPECT_EQ(h.biWidth, r.width);
            EXPECT_EQ(h.biHeight, r.height);
            // A 24-bit DIB has no colour table, so the pixels start right behind the header.
            r.dibs.emplace_back(p + sizeof h, p + sizeof h + h.biSizeImage);
        }
        // Released in the reverse order of opening: the frame getter, then its stream, then the
        // file.
        if (get)
            AVIStreamGetFrameClose(get);
        AVIStreamRelease(stream);
    }
    AVIFileRelease(file);
    return r;
}

// Restores the setting's default after a test that changes it.
struct AutoRotateSetting {
    explicit AutoRotateSetting(int on) { VELAVISetAutoRotate(on); }
    // A failed ASSERT leaves the test by returning, and this still runs, so the changed setting
    // does not leak into later tests.
    ~AutoRotateSetting() { VELAVISetAutoRotate(-1); }
};

// One orientation to try; the label also names the turned file. Reported() changes the direction:
// 90 clockwise becomes -90 and 270 becomes 90, while 0 and 180 stay as they are.
struct Turn {
    const char* label;
    int degrees;  // clockwise, as shown
    bool mirrored;
    // As reported, and as ffprobe prints the display matrix's rotation:
    // counter-clockwise.
    int Reported() const { return degrees == 90 ? -90 : degrees == 270 ? 90 : degrees; }
};

// Some tests pick rows by index (1 is the quarter turn, 2 the half turn, 4 the mirror), so
// inserting or reordering rows changes what they cover.
const Turn kTurns[] = {
    {"0", 0, false},     {"90", 90, false},  {"180", 180, false},
    {"270", 270, false}, {"hflip", 0, true},
};

// The display matrix of a picture shown turned clockwise after a mirror.
void MatrixFor(const Turn& turn, int32_t matrix[9]) {
    // This overwrites the whole matrix, so the flip has to come after it.
    av_display_rotation_set(matrix, turn.degrees);
    if (turn.mirrored)
        av_display_matrix_flip(matrix, 1, 0);
}

// One row of the parameter table. The encoder name only decides whether the case is skipped;
// codecArgs go to ffmpeg as they stand and must select that encoder themselves.
struct Source {
    const char* label;
    int width;
    int height;
    const char* encoder;
    std::vector<std::string> codecArgs;
};

// SetUp encodes one base movie without a turn, and the tests remux it with different matrices. The
// coded pictures are thus identical in every variant, and decoding the base gives the stored
// frames to compare with.
class Orientations : public ::testing::TestWithParam<Source> {
  public:
    void SetUp() override {
        VELPlatformFaults::Reset();
        if (!HaveEncoder(GetParam().encoder))
            GTEST_SKIP() << "ffmpeg has no " << GetParam().encoder << " encoder";
        // ffmpeg's second test picture is lopsided every way: a turn or a
        // mirror of it is never itself.
        const Source& s = GetParam();
        base = dir.File("base.mp4");
        // The picture is made one pixel larger each way and cropped, so 321x241 is cut from
        // 322x242. Converting to rgb24 first matters: on a format with subsampled chroma, crop
        // would round odd sizes.
        std::vector<std::string> argv = {"ffmpeg",
                                         "-v",
                                         "error",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=" + std::to_string(s.width + 1) + "x" +
                                             std::to_string(s.height + 1) + ":rate=25",
                                         "-vf",
                                         "format=rgb24,crop=" + std::to_string(s.width) + ":" +
                                             std::to_string(s.height) + ":0:0",
                                         "-frames:v",
                                         std::to_string(kFrames)};
        argv.insert(argv.end(), s.codecArgs.begin(), s.codecArgs.end());
        argv.push_back("-y");
        argv.push_back(base);
        // A fatal failure in SetUp keeps the test body from running on a missing movie.
        ASSERT_EQ(velmtest::Run(argv), 0);
    }
    void TearDown() override { VELPlatformFaults::Reset(); }

    std::string Turned(const Turn& turn) {
        int32_t matrix[9];
        MatrixFor(turn, matrix);
        const std::string path = dir.File(std::string("turned_") + turn.label + ".mp4");
        EXPECT_TRUE(RemuxWithMatrix(base, path, matrix)) << turn.label;
        return path;
    }

    velmtest::TempDir dir;
    std::string base;
};

// Every frame is compared with what ffmpeg itself turns (its -autorotate,
// on by default).
TEST_P(Orientations, FramesComeUprightAsFfmpegDecodesThem) {
    const Source& s = GetParam();
    for (const Turn& turn : kTurns) {
        SCOPED_TRACE(turn.label);
        const std::string path = Turned(turn);
        // A quarter turn swaps the sides: 320x240 is shown as 240x320.
        const bool sideways = turn.degrees == 90 || turn.degrees == 270;
        const int shownW = sideways ? s.height : s.width;
        const int shownH = sideways ? s.width : s.height;
        const std::vector<std::vector<uint8_t>> expected = FfmpegDibs(path, shownW, shownH);
        ASSERT_EQ(static_cast<int>(expected.size()), kFrames);

        const Reading r = ReadThroughVfw(path);
        EXPECT_EQ(r.width, shownW);
        EXPECT_EQ(r.height, shownH);
        EXPECT_EQ(r.degrees, turn.Reported());
        EXPECT_EQ(r.mirrored, turn.mirrored ? 1 : 0);
        EXPECT_EQ(r.turned, turn.degrees != 0 || turn.mirrored ? 1 : 0);
        ASSERT_EQ(r.dibs.size(), expected.size());
        for (size_t f = 0; f < expected.size(); ++f) {
            ASSERT_EQ(r.dibs[f].size(), expected[f].size()) << "frame " << f;
            // The mean leaves room for small rounding differences between the two colour
            // conversions.
            EXPECT_LT(MeanAbsDifference(r.dibs[f], expected[f]), 1.0) << "frame " << f;
        }
    }
}

TEST_P(Orientations, SettingOffGivesTheStoredFrames) {
    const Source& s = GetParam();
    const std::vector<std::vector<uint8_t>> stored = FfmpegDibs(base, s.width, s.height);
    ASSERT_EQ(static_cast<int>(stored.size()), kFrames);
    AutoRotateSetting off(0);
    EXPECT_EQ(VELAVIGetAutoRotate(), 0);
    // The quarter turn would show in the size if it were made; the mirror keeps the size, so only
    // the pixels can give it away.
    for (const Turn& turn : {kTurns[1], kTurns[4]}) {
        SCOPED_TRACE(turn.label);
        const Reading r = ReadThroughVfw(Turned(turn));
        EXPECT_EQ(r.width, s.width);
        EXPECT_EQ(r.height, s.height);
        // The file's orientation is still told, for callers that turn the
        // frames themselves.
        EXPECT_EQ(r.degrees, turn.Reported());
        EXPECT_EQ(r.mirrored, turn.mirrored ? 1 : 0);
        EXPECT_EQ(r.turned, 0);
        ASSERT_EQ(r.dibs.size(), stored.size());
        for (size_t f = 0; f < stored.size(); ++f)
            EXPECT_LT(MeanAbsDifference(r.dibs[f], stored[f]), 1.0) << "frame " << f;
    }
}

// A turn by another angle than a right one is told as ffprobe prints it
// and not made: the frames come as stored, at the stored size.
TEST_P(Orientations, OtherAnglesAreToldAndTheFramesKeptAsStored) {
    const Source& s = GetParam();
    const std::vector<std::vector<uint8_t>> stored = FfmpegDibs(base, s.width, s.height);
    ASSERT_EQ(static_cast<int>(stored.size()), kFrames);
    for (int degrees : {45, -30, 135}) {
        SCOPED_TRACE(degrees);
        int32_t matrix[9];
        av_display_rotation_set(matrix, degrees);
        const std::string path = dir.File("angle" + std::to_string(degrees) + ".mp4");
        ASSERT_TRUE(RemuxWithMatrix(base, path, matrix));
        std::string printed;
        ASSERT_EQ(
            velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream_side_data=rotation", "-of", "default=nw=1:nk=1", path},
                          &printed),
            0);
        const Reading r = ReadThroughVfw(path);
        // The expected text comes from ffprobe, not from the angle above, whose sign is opposite:
        // 45 clockwise prints as about -45. The cut drops the line ending.
        EXPECT_EQ(std::to_string(r.degrees), printed.substr(0, printed.find_first_of("\r\n")));
        // Guards against both sides agreeing on zero, which would mean that the angle was lost.
        EXPECT_NE(r.degrees, 0);
        EXPECT_EQ(r.mirrored, 0);
        EXPECT_EQ(r.turned, 0);
        EXPECT_EQ(r.width, s.width);
        EXPECT_EQ(r.height, s.height);
        ASSERT_EQ(r.dibs.size(), stored.size());
        for (size_t f = 0; f < stored.size(); ++f)
            EXPECT_LT(MeanAbsDifference(r.dibs[f], stored[f]), 1.0) << "frame " << f;
    }
}

// Each source runs through every test of the fixture. Labels become test names, so they must be
// unique and use only letters, digits and underscores. A key frame at least every 3 frames gives
// the six-frame movies more than one group.
INSTANTIATE_TEST_SUITE_P(
    Table, Orientations,
    ::testing::Values(Source{"h264_320x240",
                             320,
                             240,
                             "libx264",
                             {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-g", "3"}},
                      // Odd sides: 4:2:0 cannot have them, 4:4:4 can.
                      Source{"h264_321x241",
                             321,
                             241,
                             "libx264",
                             {"-c:v", "libx264", "-pix_fmt", "yuv444p", "-g", "3"}},
                      // Samples of 16 bits turn as they are too.
                      Source{"h264_10bit_96x64",
                             96,
                             64,
                             "libx264",
                             {"-c:v", "libx264", "-pix_fmt", "yuv420p10le", "-g", "3"}},
                      Source{"mpeg4_176x144", 176, 144, "mpeg4", {"-c:v", "mpeg4", "-q:v", "2"}}),
    [](const ::testing::TestParamInfo<Source>& info) { return std::string(info.param.label); });

// Motion-JPEG is decoded ahead on the pool, and turned there: the same
// frames as on one thread. Its 4:2:2 pictures turn a quarter by way of 4:4:4.
TEST(OrientationsAhead, PoolTurnsAsOneThreadDoes) {
    velmtest::TempDir dir;
    const std::string base = dir.File("base.mov");
    ASSERT_EQ(velmtest::FfmpegMovingMjpeg(base, 161, 97, 8, "yuvj422p"), 0);
    for (const Turn& turn : {kTurns[1], kTurns[2], kTurns[4]}) {
        SCOPED_TRACE(turn.label);
        int32_t matrix[9];
        MatrixFor(turn, matrix);
        const std::string path = dir.File(std::string("turned_") + turn.label + ".mp4");
        ASSERT_TRUE(RemuxWithMatrix(base, path, matrix));
        Reading one;
        {
            // The inner scope ends the one-thread pool before the four-thread one is set up.
            velmtest::PoolThreads pool(1);
            one = ReadThroughVfw(path);
        }
        Reading four;
        {
            velmtest::PoolThreads pool(4);
            four = ReadThroughVfw(path);
            // The frames were decoded, and turned, on the pool, as DIBs and
            // as the RGBA blocks the codec takes (BGR2RGBA of the DIB).
            velplatform::MovieReader reader;
            ASSERT_EQ(reader.Open(path), 0);
            std::vector<uint8_t> dib;
            for (int f = 0; f < 8; ++f)
                ASSERT_TRUE(reader.ReadFrame(0, f, 0, 0, &dib)) << f;
            // Without frames decoded ahead, the comparison would say nothing about the pool.
            EXPECT_GT(reader.Stats(0).framesAhead, 0);
            // The buffer is reused for each frame, so only the last one is left to compare.
            EXPECT_EQ(dib, four.dibs.back());
            velplatform::MovieReader rgbaReader;
            ASSERT_EQ(rgbaReader.Open(path), 0);
            const velplatform::VideoStreamInfo& info = rgbaReader.Info(0);
            for (int f = 0; f < 8; ++f) {
                unsigned char* rgba = rgbaReader.ReadFrameRgba(0, f, 0, 0);
                ASSERT_NE(rgba, nullptr) << f;
                const int64_t stride = (info.width * 3 + 3) & ~3;
                for (int y = 0; y < info.height; ++y) {
                    for (int x = 0; x < info.width; ++x) {
                        // Both layouts keep the same row order, so row y matches row y. Only the
                        // DIB has padding: 97 pixels take 291 bytes in a stride of 292, while the
                        // RGBA rows are tightly packed.
                        const uint8_t* bgr = &four.dibs[f][y * stride + x * 3];
                        const unsigned char* p = &rgba[(y * info.width + x) * 4];
                        ASSERT_TRUE(p[0] == bgr[2] && p[1] == bgr[1] && p[2] == bgr[0] && p[3] == 0)
                            << "frame " << f << " at " << x << "," << y;
                    }
                }
                // The block is the caller's and comes from the C allocator.
                std::free(rgba);
            }
            EXPECT_GT(rgbaReader.Stats(0).framesAhead, 0);
        }
        const bool sideways = turn.degrees == 90 || turn.degrees == 270;
        EXPECT_EQ(one.width, sideways ? 97 : 161);
        EXPECT_EQ(one.height, sideways ? 161 : 97);
        ASSERT_EQ(one.dibs.size(), 8u);
        // One thread and four must agree byte for byte; the tolerance below is only for ffmpeg's
        // separate conversion.
        EXPECT_EQ(four.dibs, one.dibs);
        const std::vector<std::vector<uint8_t>> expected = FfmpegDibs(path, one.width, one.height);
        ASSERT_EQ(expected.size(), one.dibs.size());
        for (size_t f = 0; f < expected.size(); ++f)
            EXPECT_LT(MeanAbsDifference(one.dibs[f], expected[f]), 1.0) << "frame " << f;
    }
}

// Checks the matrix reading without any movie. Degrees are clockwise here, so a quarter turn is
// 90, not the -90 that the stream reports.
TEST(OrientationMatrix, FlipsAndTurnsAsFfmpegReadsThem) {
    for (const Turn& turn : kTurns) {
        int32_t matrix[9];
        MatrixFor(turn, matrix);
        const velplatform::Orientation o = velplatform::OrientationFromMatrix(matrix);
        EXPECT_EQ(o.degrees, turn.degrees) << turn.label;
        EXPECT_EQ(o.mirrored, turn.mirrored) << turn.label;
    }
    // Upside down only: a half turn of the mirror.
    int32_t matrix[9];
    // Mirroring takes (x, y) to (-x, y), and a half turn takes that to (x, -y), which is the
    // vertical flip; hence 180 with the mirror set.
    av_display_rotation_set(matrix, 0);
    av_display_matrix_flip(matrix, 0, 1);
    const velplatform::Orientation down = velplatform::OrientationFromMatrix(matrix);
    EXPECT_EQ(down.degrees, 180);
    EXPECT_TRUE(down.mirrored);
    // A turn by another angle is not made.
    av_display_rotation_set(matrix, 45);
    EXPECT_TRUE(velplatform::OrientationFromMatrix(matrix).Upright());

    EXPECT_TRUE(velplatform::AutoRotateFromText(nullptr));
    EXPECT_TRUE(velplatform::AutoRotateFromText("1"));
    EXPECT_FALSE(velplatform::AutoRotateFromText(" 0 "));
    EXPECT_FALSE(velplatform::AutoRotateFromText("Off"));
}

}  // namespace
