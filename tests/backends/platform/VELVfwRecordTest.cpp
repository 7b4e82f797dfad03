// Recording through the AVI file library: what ffprobe and ffmpeg make of the
// files, and what the layer reads back.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELVfw.h"
#include "support/TestSupport.h"

using namespace platformtest;

namespace {

// Fixture for the recording tests. The faults are reset both before and after each test because
// they are set through static calls and so outlive the fixture object: one left armed would hit
// the first matching call of the next test. The directory belongs to the object, and gtest builds
// a new one for each test, so tests can use the same file names, such as dib.avi, without meeting
// each other's files.
class VfwRecord : public ::testing::Test {
  protected:
    void SetUp() override { VELPlatformFaults::Reset(); }
    void TearDown() override { VELPlatformFaults::Reset(); }
    velmtest::TempDir dir;
};

// What ReadMovie found, copied out so that it stays usable after the file is closed. The -1
// defaults differ from any good result, so a movie that does not open, or has no stream, fails the
// checks for 0 or for a length. The header is that of the last frame read.
struct ReadBack {
    HRESULT open = -1;
    AVISTREAMINFOW info = {};
    int32_t start = -1;
    int32_t length = -1;
    std::vector<std::vector<uint8_t>> frames;  // pixels of each frame
    BITMAPINFOHEADER header = {};
    VELAVIStreamDecodeStats stats = {};
};

// Reads every frame as the engine does: the frame decoder opened and closed
// around each frame.
ReadBack ReadMovie(const std::string& path, int maxFrames = 1000) {
    ReadBack r;
    PAVIFILE file = nullptr;
    const std::u16string name = Wide(path);
    r.open = AVIFileOpenW(&file, name.c_str(), 0, nullptr);
    // Nothing has been opened yet, so there is nothing to release; the caller sees the error code
    // in r.open and an empty frame list.
    if (r.open != 0)
        return r;
    PAVISTREAM stream = nullptr;
    if (AVIFileGetStream(file, &stream, 0, 0) == 0) {
        AVIStreamInfoW(stream, &r.info, sizeof(r.info));
        r.start = AVIStreamStart(stream);
        r.length = AVIStreamLength(stream);
        // A width and height of 0 ask for no scaling: the frames come back in the movie's own
        // size, which the codec test checks in the returned header.
        const BITMAPINFOHEADER wanted = Rgb24Header(0, 0);
        // The loop ends at the first frame that cannot be had rather than skipping it, so
        // frames[i] is movie frame i and a list shorter than the length means that reading broke
        // off there.
        for (int i = 0; i < r.length && i < maxFrames; ++i) {
            PGETFRAME get = AVIStreamGetFrameOpen(stream, &wanted);
            if (!get)
                break;
            // A packed DIB: the header, then biSizeImage bytes of pixels straight after it. The
            // memory belongs to the frame decoder, so both parts are copied before
            // AVIStreamGetFrameClose.
            const auto* packed = static_cast<const uint8_t*>(AVIStreamGetFrame(get, i));
            if (packed) {
                std::memcpy(&r.header, packed, sizeof(r.header));
                r.frames.emplace_back(packed + sizeof(BITMAPINFOHEADER),
                                      packed + sizeof(BITMAPINFOHEADER) + r.header.biSizeImage);
            }
            AVIStreamGetFrameClose(get);
            if (!packed)
                break;
        }
        // Taken while the stream is still held. The counts belong to the stream and not to one
        // frame decoder, so they add up over all the opens and closes above: 12 frames read in
        // order must give 12 decoded, not more.
        VELAVIStreamGetDecodeStats(stream, &r.stats);
        AVIStreamRelease(stream);
    }
    AVIFileRelease(file);
    return r;
}

// One compressor to record with. The code must have four characters, since the test reads indexes
// 0 to 3, hence the trailing blank in "DIB ". A tolerance of 0 asks for identical bytes.
struct CodecCase {
    const char* fourcc;
    const char* ffprobeCodec;
    double tolerance;  // mean absolute difference allowed on read-back
};

class VfwRecordCodec : public VfwRecord, public ::testing::WithParamInterface<CodecCase> {};

// Checks one recording twice: ffprobe judges the container and codec independently of the layer,
// then ReadMovie takes the same file back through the layer and compares each frame with the DIB
// that MakeDib gives for its number.
TEST_P(VfwRecordCodec, FfprobeAcceptsAndPixelsReadBack) {
    const CodecCase c = GetParam();
    const uint32_t code = mmioFOURCC(c.fourcc[0], c.fourcc[1], c.fourcc[2], c.fourcc[3]);
    const int width = 160, height = 120, frames = 12;
    const std::string path = dir.File("movie.avi");
    int64_t bytes = 0;
    ASSERT_EQ(RecordMovie(path, code, width, height, frames, 25, nullptr, &bytes), 0);
    EXPECT_GT(bytes, 0);

    const Probe p = ProbeMovie(path);
    ASSERT_TRUE(p.ok) << c.fourcc;
    EXPECT_EQ(p.format, "avi");
    EXPECT_EQ(p.codec, c.ffprobeCodec);
    EXPECT_EQ(p.width, width);
    EXPECT_EQ(p.height, height);
    EXPECT_EQ(p.rate, "25/1");
    EXPECT_EQ(p.frames, frames);

    const ReadBack r = ReadMovie(path);
    ASSERT_EQ(r.open, 0);
    EXPECT_EQ(r.info.fccType, streamtypeVIDEO);
    EXPECT_EQ(r.info.fccHandler, code);
    // Rate and scale may be stored in other terms, so only the quotient counts: 25/1 and
    // 1000000/40000 both give 25. The division drops fractions; the exact rate is checked by
    // ffprobe's "25/1" above.
    EXPECT_EQ(r.info.dwRate / r.info.dwScale, 25u);
    EXPECT_EQ(r.info.rcFrame.right - r.info.rcFrame.left, width);
    EXPECT_EQ(r.info.rcFrame.bottom - r.info.rcFrame.top, height);
    EXPECT_EQ(r.start, 0);
    EXPECT_EQ(r.length, frames);
    ASSERT_EQ(static_cast<int>(r.frames.size()), frames);
    EXPECT_EQ(r.header.biSize, 40u);
    EXPECT_EQ(r.header.biWidth, width);
    EXPECT_EQ(r.header.biHeight, height);
    EXPECT_EQ(r.header.biBitCount, 24);
    for (int i = 0; i < frames; ++i) {
        const std::vector<uint8_t> expected = MakeDib(width, height, i);
        // Lossless storage needs its own branch: a mean difference is never below 0, so the
        // comparison with a tolerance of 0 could not pass even for identical frames.
        if (c.tolerance == 0) {
            EXPECT_EQ(r.frames[i], expected) << "frame " << i;
        } else {
            EXPECT_LT(MeanAbsDifference(r.frames[i], expected), c.tolerance) << "frame " << i;
        }
    }
    // In order, each frame is decoded once and nothing is sought.
    EXPECT_EQ(r.stats.framesDecoded, frames);
    EXPECT_EQ(r.stats.seeks, 0);
}

INSTANTIATE_TEST_SUITE_P(Compressors, VfwRecordCodec,
                         ::testing::Values(CodecCase{"DIB ", "rawvideo", 0},
                                           CodecCase{"MJPG", "mjpeg", 4.0},
                                           CodecCase{"XVID", "mpeg4", 6.0},
                                           CodecCase{"FMP4", "mpeg4", 6.0}),
                         [](const ::testing::TestParamInfo<CodecCase>& info) {
                             // gtest accepts only letters, digits and underscores in the name of a
                             // parameterised test, so the blank in "DIB " has to go.
                             std::string name = info.param.fourcc;
                             return name == "DIB " ? std::string("DIB") : name;
                         });

// ffmpeg's decode of our files shows the red band on top and the blue one at
// the bottom, for stored and compressed frames and an odd width.
TEST_F(VfwRecord, MoviesShowTheRightWayUpInFfmpeg) {
    struct Case {
        uint32_t code;
        int width;
        int height;
    } cases[] = {{VEL_FOURCC_DIB, 101, 37},
                 {mmioFOURCC('M', 'J', 'P', 'G'), 160, 120},
                 {mmioFOURCC('F', 'M', 'P', '4'), 160, 120}};
    for (const Case& c : cases) {
        const std::string path = dir.File("up.avi");
        ASSERT_EQ(RecordMovie(path, c.code, c.width, c.height, 3, 25), 0);
        int frames = 0;
        const std::vector<uint8_t> rgb = FfmpegDecodeRgb(path, &frames, c.width, c.height);
        ASSERT_EQ(frames, 3);
        // ffmpeg's rows are packed RGB with the top row first, so there is no padding to count.
        // For the 101 x 37 case this is row 2, column 50: (2 * 101 + 50) * 3 = byte 756. The
        // bottom sample is row 34 in the same column, byte 10452. Channel 0 is red here, while in
        // a DIB it is blue.
        const uint8_t* top = &rgb[(static_cast<size_t>(2) * c.width + c.width / 2) * 3];
        const uint8_t* bottom =
            &rgb[((static_cast<size_t>(c.height) - 3) * c.width + c.width / 2) * 3];
        EXPECT_GT(top[0], 200) << std::hex << c.code;  // red on top
        EXPECT_LT(top[2], 50);
        EXPECT_GT(bottom[2], 200);  // blue at the bottom
        EXPECT_LT(bottom[0], 50);
    }
}

// An odd width stores 304-byte rows for 101 pixels and reads back exactly.
TEST_F(VfwRecord, OddSizedUncompressedFramesReadBackExactly) {
    const std::string path = dir.File("odd.avi");
    ASSERT_EQ(RecordMovie(path, VEL_FOURCC_DIB, 101, 37, 4, 10), 0);
    const ReadBack r = ReadMovie(path);
    ASSERT_EQ(r.frames.size(), 4u);
    // 101 pixels take 303 bytes, rounded up to the next multiple of 4 for a DIB row: 304, and 304
    // * 37 = 11248. The padding is part of the frame, so the comparison below covers those bytes
    // too.
    EXPECT_EQ(r.header.biSizeImage, 304u * 37u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(r.frames[i], MakeDib(101, 37, i));
}

// Records under different suffixes and lets ffprobe name the container. ffprobe has one name for
// the whole MP4 and QuickTime family, so the m.mp4 and m.mov cases expect the same string and do
// not tell the two apart. A name without a suffix must give an AVI.
TEST_F(VfwRecord, ContainerFollowsTheSuffix) {
    struct Case {
        const char* name;
        uint32_t code;
        const char* format;
        const char* codec;
    } cases[] = {{"m.mkv", mmioFOURCC('M', 'J', 'P', 'G'), "matroska,webm", "mjpeg"},
                 {"m.mp4", mmioFOURCC('F', 'M', 'P', '4'), "mov,mp4,m4a,3gp,3g2,mj2", "mpeg4"},
                 {"m.mov", mmioFOURCC('M', 'J', 'P', 'G'), "mov,mp4,m4a,3gp,3g2,mj2", "mjpeg"},
                 {"noext", mmioFOURCC('M', 'J', 'P', 'G'), "avi", "mjpeg"}};
    for (const Case& c : cases) {
        const std::string path = dir.File(c.name);
        ASSERT_EQ(RecordMovie(path, c.code, 64, 48, 6, 30), 0) << c.name;
        const Probe p = ProbeMovie(path);
        EXPECT_EQ(p.format, c.format) << c.name;
        EXPECT_EQ(p.codec, c.codec) << c.name;
        EXPECT_EQ(p.frames, 6) << c.name;
        const ReadBack r = ReadMovie(path);
        EXPECT_EQ(r.length, 6) << c.name;
        // Stops the test before frames[5] is read from a list that came back too short.
        ASSERT_EQ(r.frames.size(), 6u) << c.name;
        EXPECT_LT(MeanAbsDifference(r.frames[5], MakeDib(64, 48, 5)), 6.0) << c.name;
    }
}

// H.264 for players that expect it, in MP4 and in AVI, when this FFmpeg
// has an H.264 encoder.
TEST_F(VfwRecord, H264WhenTheEncoderExists) {
    // Only asks whether a compressor for this code can be opened; the handle is closed again
    // before recording starts. GTEST_SKIP leaves the test, so a machine without an encoder reports
    // a skip and not a failure.
    HIC hic = ICOpen(ICTYPE_VIDEO, mmioFOURCC('H', '2', '6', '4'), ICMODE_QUERY);
    if (!hic)
        GTEST_SKIP() << "no H.264 encoder";
    ICClose(hic);
    for (const char* name : {"h.mp4", "h.avi"}) {
        const std::string path = dir.File(name);
        ASSERT_EQ(RecordMovie(path, mmioFOURCC('H', '2', '6', '4'), 160, 120, 30, 25), 0) << name;
        const Probe p = ProbeMovie(path);
        EXPECT_EQ(p.codec, "h264") << name;
        EXPECT_EQ(p.frames, 30) << name;
        EXPECT_EQ(p.rate, "25/1") << name;
        const ReadBack r = ReadMovie(path);
        ASSERT_EQ(r.frames.size(), 30u) << name;
        for (int i : {0, 15, 29})
            EXPECT_LT(MeanAbsDifference(r.frames[i], MakeDib(160, 120, i)), 6.0) << name;
        // Holds even though ReadMovie opens a new frame decoder for each frame: the stream keeps
        // its decoding position between them.
        EXPECT_EQ(r.stats.seeks, 0);
    }
}

// Key frames every 5 frames when the options ask for it.
TEST_F(VfwRecord, KeyFrameIntervalFromTheOptions) {
    AVICOMPRESSOPTIONS opts;
    std::memset(&opts, 0, sizeof(opts));
    opts.fccType = streamtypeVIDEO;
    opts.fccHandler = mmioFOURCC('F', 'M', 'P', '4');
    // The interval counts only together with AVICOMPRESSF_KEYFRAMES in the flags below. The
    // quality of all ones is the Video for Windows value for the compressor's default.
    opts.dwKeyFrameEvery = 5;
    opts.dwQuality = 0xFFFFFFFFu;
    opts.dwFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES;
    const std::string path = dir.File("gop.avi");
    ASSERT_EQ(RecordMovie(path, opts.fccHandler, 64, 48, 12, 25, &opts), 0);
    std::string out;
    ASSERT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                             "packet=flags", "-of", "csv=p=0", path},
                            &out),
              0);
    // One line of flags a packet; the first tells whether it is a key frame.
    std::string keys;
    // Reduces ffprobe's output to one letter a packet: only the first character of a line is
    // looked at, and an empty line adds nothing because lineStart stays true across it. With 12
    // frames and a key frame every 5, frames 0, 5 and 10 are keys, which gives "K....K....K.".
    bool lineStart = true;
    for (char ch : out) {
        if (lineStart && ch != '\n')
            keys += ch == 'K' ? 'K' : '.';
        lineStart = ch == '\n';
    }
    EXPECT_EQ(keys, "K....K....K.");
}

// Better quality asked, bigger file; a record not marked valid (as the
// compressor dialog leaves it: type and handler, all else zero) asks for no
// quality and gets the compressor's default, not the worst.
TEST_F(VfwRecord, QualityFromTheOptions) {
    struct Case {
        const char* name;
        uint32_t flags;
        uint32_t quality;
    };
    // The last two rows lack AVICOMPRESSF_VALID. One has no flags at all; the other has a
    // different flag and the best quality, so it shows that the valid bit itself decides and not
    // merely a non-zero flags field.
    const Case cases[] = {
        {"default", AVICOMPRESSF_VALID, 0xFFFFFFFFu},
        {"lowest", AVICOMPRESSF_VALID, 0},
        {"low", AVICOMPRESSF_VALID, 1000},
        {"best", AVICOMPRESSF_VALID, 10000},
        {"not valid, zero", 0, 0},
        {"not valid, best", AVICOMPRESSF_KEYFRAMES, 10000},
    };
    // Bytes reported by RecordMovie, by case name. The address of an entry is handed to the call
    // below, and indexing creates the entry first. The file itself is recorded over by each case,
    // so the sizes must be kept here.
    std::map<std::string, int64_t> sizes;
    for (const Case& c : cases) {
        AVICOMPRESSOPTIONS opts;
        std::memset(&opts, 0, sizeof(opts));
        opts.fccType = ICTYPE_VIDEO;
        opts.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
        opts.dwQuality = c.quality;
        opts.dwFlags = c.flags;
        ASSERT_EQ(
            RecordMovie(dir.File("q.avi"), opts.fccHandler, 320, 240, 4, 25, &opts, &sizes[c.name]),
            0)
            << c.name;
    }
    EXPECT_LT(sizes["lowest"] * 2, sizes["best"]);
    EXPECT_LT(sizes["lowest"], sizes["low"]);
    EXPECT_LT(sizes["low"], sizes["default"]);
    EXPECT_LT(sizes["default"], sizes["best"]);
    // Exact equality is fair here: the same pictures at the same quality give the same compressed
    // bytes.
    EXPECT_EQ(sizes["not valid, zero"], sizes["default"]);
    EXPECT_EQ(sizes["not valid, best"], sizes["default"]);
}

// The bytes reported for stored frames are the frames themselves.
TEST_F(VfwRecord, WriteReportsTheBytesWritten) {
    int64_t bytes = 0;
    ASSERT_EQ(RecordMovie(dir.File("b.avi"), VEL_FOURCC_DIB, 100, 10, 3, 25, nullptr, &bytes), 0);
    // 100 pixels take 300 bytes, already a multiple of 4, so rows have no padding: 3 frames * 300
    // * 10 = 9000. Container headers and index are not counted.
    EXPECT_EQ(bytes, 3 * 300 * 10);
}

const uint32_t kMjpg = mmioFOURCC('M', 'J', 'P', 'G');

// A Motion-JPEG stream whose frames are compressed side by side on
// `compressors` compressors; null when it cannot be made.
struct SideBySide {
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
    SideBySide(const std::string& path, int width, int height, int compressors) {
        const std::u16string name = Wide(path);
        if (AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr) != 0)
            return;
        AVISTREAMINFOW info;
        std::memset(&info, 0, sizeof(info));
        info.fccType = streamtypeVIDEO;
        info.fccHandler = kMjpg;
        info.dwScale = 1;
        info.dwRate = 25;
        info.rcFrame = VELRECT{0, 0, width, height};
        PAVISTREAM raw = nullptr;
        if (AVIFileCreateStreamW(file, &raw, &info) != 0)
            return;
        AVICOMPRESSOPTIONS options;
        // The flags stay 0, so these options are not marked valid and the compressor's default
        // quality applies, the same as in the recordings these movies are compared with.
        std::memset(&options, 0, sizeof(options));
        options.fccType = streamtypeVIDEO;
        options.fccHandler = kMjpg;
        options.dwQuality = 0xFFFFFFFFu;
        const HRESULT made = AVIMakeCompressedStream(&stream, raw, &options, nullptr);
        // The compressed stream keeps its own hold on the raw one, so this reference can go at
        // once, whether or not the call above worked.
        AVIStreamRelease(raw);
        const BITMAPINFOHEADER bih = Rgb24Header(width, height);
        // The number of compressors is set before the format; the || chain keeps that order and
        // stops at the first failure.
        if (made != 0 || VELAVIStreamSetCompressors(stream, compressors) != 0 ||
            AVIStreamSetFormat(stream, 0, &bih, sizeof(bih)) != 0) {
            AVIStreamRelease(stream);
            stream = nullptr;
        }
    }
    ~SideBySide() {
        if (stream)
            AVIStreamRelease(stream);
        if (file)
            AVIFileRelease(file);
    }
};

// The pixels of MakeDib's frame as RGBA rows, top row first, in a frame for
// VELAVIStreamCompressRGBA; the fourth bytes are anything.
uint8_t* RgbaFrame(int width, int height, int frame, int32_t* stride) {
    uint8_t* rgba = VELAVINewRGBAFrame(width, height, stride);
    const std::vector<uint8_t> dib = MakeDib(width, height, frame);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* bgr = DibPixel(dib, width, height, x, y);
            uint8_t* p = rgba + static_cast<size_t>(y) * *stride + x * 4;
            p[0] = bgr[2];
            p[1] = bgr[1];
            p[2] = bgr[0];
            // Varies from pixel to pixel and wraps at 256: x = 34, y = 20 gives 1074, stored as
            // 50. If this byte leaked into the picture, the decoded frames would no longer equal
            // those of the DIBs, which have no such channel.
            p[3] = static_cast<uint8_t>(x * 31 + y);
        }
    }
    return rgba;
}

TEST_F(VfwRecord, RgbaFramesCompressedInAnyOrderDecodeAsTheirDibsWrittenOneByOne) {
    // Both sizes are odd, so DIB rows carry padding (105 bytes rounded up to 108) and the picture
    // does not end on a JPEG block edge on the right or at the bottom.
    constexpr int W = 35, H = 21, kFrames = 5;
    ASSERT_EQ(RecordMovie(dir.File("dib.avi"), kMjpg, W, H, kFrames, 25), 0);
    const ReadBack dib = ReadMovie(dir.File("dib.avi"));
    ASSERT_EQ(dib.frames.size(), static_cast<size_t>(kFrames));
    {
        SideBySide movie(dir.File("rgba.avi"), W, H, 3);
        ASSERT_NE(movie.stream, nullptr);
        EXPECT_EQ(VELAVIStreamParallelWrites(movie.stream), 3);
        // Compressed last frame first, then written in order.
        for (int f = kFrames - 1; f >= 0; --f) {
            int32_t stride = 0;
            uint8_t* rgba = RgbaFrame(W, H, f, &stride);
            EXPECT_EQ(VELAVIStreamCompressRGBA(movie.stream, f, rgba, stride), 0) << f;
            VELAVIFreeRGBAFrame(rgba);
        }
        for (int f = 0; f < kFrames; ++f) {
            int32_t bytes = 0;
            EXPECT_EQ(VELAVIStreamWriteCompressed(movie.stream, f, &bytes), 0) << f;
            EXPECT_GT(bytes, 0) << f;
            // Only writing moves the length; the frames already compressed but still waiting do
            // not count.
            EXPECT_EQ(AVIStreamLength(movie.stream), f + 1);
        }
        // Written once only.
        int32_t bytes = 1;
        EXPECT_EQ(VELAVIStreamWriteCompressed(movie.stream, 0, &bytes), AVIERR_BADPARAM);
        EXPECT_EQ(bytes, 0);
    }
    const ReadBack rgba = ReadMovie(dir.File("rgba.avi"));
    // Compared as a plain truth value, so a mismatch does not print whole frames of pixels.
    EXPECT_TRUE(rgba.frames == dib.frames);
}

TEST_F(VfwRecord, RgbaFramesMeetAWriteFaultAtTheirTurnAndTheLaterOnesFail) {
    constexpr int W = 16, H = 8;
    {
        SideBySide movie(dir.File("fault.avi"), W, H, 2);
        ASSERT_NE(movie.stream, nullptr);
        for (int f = 0; f < 5; ++f) {
            int32_t stride = 0;
            uint8_t* rgba = RgbaFrame(W, H, f, &stride);
            ASSERT_EQ(VELAVIStreamCompressRGBA(movie.stream, f, rgba, stride), 0);
            VELAVIFreeRGBAFrame(rgba);
        }
        // The third write fails; the fifth frame is never written and goes
        // with the stream.
        VELPlatformFaults::SetOnce("AVIStreamWrite", AVIERR_FILEWRITE, 2);
        // The fault fires once, yet frame 3 fails with the same code: after a failed write the
        // stream writes no later frame, so the file has no gap. The two frames before it stay
        // readable.
        const HRESULT expected[] = {0, 0, AVIERR_FILEWRITE, AVIERR_FILEWRITE};
        for (int f = 0; f < 4; ++f) {
            int32_t bytes = -1;
            EXPECT_EQ(VELAVIStreamWriteCompressed(movie.stream, f, &bytes), expected[f]) << f;
            EXPECT_EQ(bytes > 0, expected[f] == 0) << f;
        }
        EXPECT_EQ(AVIStreamLength(movie.stream), 2);
    }
    EXPECT_EQ(ReadMovie(dir.File("fault.avi")).frames.size(), 2u);
}

// MakeDib's frame as the caller's RGBA rows: packed, bottom row first as
// the DIB's, the fourth bytes anything.
std::vector<uint8_t> CallerRgba(int width, int height, int frame) {
    const std::vector<uint8_t> dib = MakeDib(width, height, frame);
    std::vector<uint8_t> rgba(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* bgr = DibPixel(dib, width, height, x, y);
            // y counts from the top but the rows are stored bottom first, so the top row goes
            // last: at 35 x 21 the pixel (0, 0) lands at 20 * 35 * 4 = byte 2800. There is no
            // padding between rows.
            uint8_t* p = rgba.data() + (static_cast<size_t>(height - 1 - y) * width + x) * 4;
            p[0] = bgr[2];
            p[1] = bgr[1];
            p[2] = bgr[0];
            p[3] = static_cast<uint8_t>(x * 13 + y);
        }
    }
    return rgba;
}

TEST_F(VfwRecord, FramesConvertedApartFromTheCallersRgbaDecodeAsTheirDibs) {
    constexpr int W = 35, H = 21, kFrames = 5;
    ASSERT_EQ(RecordMovie(dir.File("dib.avi"), kMjpg, W, H, kFrames, 25), 0);
    const ReadBack dib = ReadMovie(dir.File("dib.avi"));
    ASSERT_EQ(dib.frames.size(), static_cast<size_t>(kFrames));
    {
        SideBySide movie(dir.File("apart.avi"), W, H, 3);
        ASSERT_NE(movie.stream, nullptr);
        // One frame, filled again once each compression has returned; the
        // frames are compressed last first and written in order.
        VELAVIFrame* frame = VELAVIStreamNewFrame(movie.stream);
        ASSERT_NE(frame, nullptr);
        for (int f = kFrames - 1; f >= 0; --f) {
            const std::vector<uint8_t> rgba = CallerRgba(W, H, f);
            // The last argument gives the row order: with 1 the bottom-first rows from CallerRgba
            // come out upright. Passing 0, as the second movie below does, turns the picture over.
            ASSERT_EQ(VELAVIFrameFromRGBA(frame, rgba.data(), 1), 0) << f;
            EXPECT_EQ(VELAVIStreamCompressFrame(movie.stream, f, frame), 0) << f;
        }
        // Freed before anything is written: the compressed results no longer depend on the frame
        // they came from.
        VELAVIFreeFrame(frame);
        for (int f = 0; f < kFrames; ++f) {
            int32_t bytes = 0;
            EXPECT_EQ(VELAVIStreamWriteCompressed(movie.stream, f, &bytes), 0) << f;
            EXPECT_GT(bytes, 0) << f;
        }
        EXPECT_EQ(AVIStreamLength(movie.stream), kFrames);
    }
    const ReadBack apart = ReadMovie(dir.File("apart.avi"));
    EXPECT_TRUE(apart.frames == dib.frames);
    // Turned over, the same rows give other pictures.
    {
        SideBySide movie(dir.File("over.avi"), W, H, 2);
        ASSERT_NE(movie.stream, nullptr);
        VELAVIFrame* frame = VELAVIStreamNewFrame(movie.stream);
        ASSERT_NE(frame, nullptr);
        const std::vector<uint8_t> rgba = CallerRgba(W, H, 0);
        ASSERT_EQ(VELAVIFrameFromRGBA(frame, rgba.data(), 0), 0);
        ASSERT_EQ(VELAVIStreamCompressFrame(movie.stream, 0, frame), 0);
        VELAVIFreeFrame(frame);
        int32_t bytes = 0;
        ASSERT_EQ(VELAVIStreamWriteCompressed(movie.stream, 0, &bytes), 0);
    }
    const ReadBack over = ReadMovie(dir.File("over.avi"));
    ASSERT_EQ(over.frames.size(), 1u);
    // Far more than compression loss, for which the Motion-JPEG case above allows a mean of 4, so
    // the picture really is a different one.
    EXPECT_GT(MeanAbsDifference(over.frames[0], dib.frames[0]), 20.0);
}

// A compressing stream as RecordMovie makes it, one compressor.
struct OneByOne {
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
    OneByOne(const std::string& path, uint32_t code, int width, int height) {
        // The converted name is a temporary that lives until the end of this whole condition, so
        // its pointer is good for the call.
        if (AVIFileOpenW(&file, Wide(path).c_str(), OF_WRITE | OF_CREATE, nullptr) != 0)
            return;
        AVISTREAMINFOW info;
        std::memset(&info, 0, sizeof(info));
        info.fccType = streamtypeVIDEO;
        info.fccHandler = code;
        info.dwScale = 1;
        info.dwRate = 25;
        info.rcFrame = VELRECT{0, 0, width, height};
        PAVISTREAM raw = nullptr;
        if (AVIFileCreateStreamW(file, &raw, &info) != 0)
            return;
        AVICOMPRESSOPTIONS options;
        std::memset(&options, 0, sizeof(options));
        options.fccType = streamtypeVIDEO;
        options.fccHandler = code;
        options.dwKeyFrameEvery = 0xFFFFFFFFu;
        options.dwQuality = 0xFFFFFFFFu;
        options.dwFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_INTERLEAVE;
        options.dwInterleaveEvery = 1;
        const HRESULT made = AVIMakeCompressedStream(&stream, raw, &options, nullptr);
        AVIStreamRelease(raw);
        const BITMAPINFOHEADER bih = Rgb24Header(width, height);
        if (made != 0 || AVIStreamSetFormat(stream, 0, &bih, sizeof(bih)) != 0) {
            AVIStreamRelease(stream);
            stream = nullptr;
        }
    }
    ~OneByOne() {
        if (stream)
            AVIStreamRelease(stream);
        if (file)
            AVIFileRelease(file);
    }
};

TEST_F(VfwRecord, TheCallersRgbaWrittenOneByOneDecodesAsItsDibs) {
    constexpr int W = 35, H = 21, kFrames = 4;
    // MPEG-4 frames build on the ones before them, so identical results there also need the same
    // order and the same key frames as the DIB recording; Motion-JPEG frames stand alone.
    for (const char* fourcc : {"MJPG", "FMP4"}) {
        SCOPED_TRACE(fourcc);
        const uint32_t code = mmioFOURCC(fourcc[0], fourcc[1], fourcc[2], fourcc[3]);
        ASSERT_EQ(RecordMovie(dir.File("dib.avi"), code, W, H, kFrames, 25), 0);
        const ReadBack dib = ReadMovie(dir.File("dib.avi"));
        ASSERT_EQ(dib.frames.size(), static_cast<size_t>(kFrames));
        {
            OneByOne movie(dir.File("rgba.avi"), code, W, H);
            ASSERT_NE(movie.stream, nullptr);
            for (int f = 0; f < kFrames; ++f) {
                const std::vector<uint8_t> rgba = CallerRgba(W, H, f);
                int32_t bytes = 0;
                EXPECT_EQ(VELAVIStreamWriteRGBA(movie.stream, f, rgba.data(), 1, &bytes), 0) << f;
                EXPECT_GT(bytes, 0) << f;
                EXPECT_EQ(AVIStreamLength(movie.stream), f + 1);
            }
            // A position that does not grow is refused, as AVIStreamWrite
            // refuses it.
            const std::vector<uint8_t> rgba = CallerRgba(W, H, 0);
            // Frames 0 to 3 are in the stream, so position 1 lies behind its end. The count starts
            // at 1 to show that the refusal clears it.
            int32_t bytes = 1;
            EXPECT_EQ(VELAVIStreamWriteRGBA(movie.stream, 1, rgba.data(), 1, &bytes),
                      AVIERR_BADPARAM);
            EXPECT_EQ(bytes, 0);
        }
        const ReadBack rgba = ReadMovie(dir.File("rgba.avi"));
        EXPECT_TRUE(rgba.frames == dib.frames);
    }
}

TEST_F(VfwRecord, TheCallersRgbaMeetsAWriteFaultAndGoesToNoStreamThatTakesDibsOnly) {
    constexpr int W = 16, H = 8;
    const std::vector<uint8_t> rgba = CallerRgba(W, H, 0);
    {
        OneByOne movie(dir.File("fault.avi"), mmioFOURCC('F', 'M', 'P', '4'), W, H);
        ASSERT_NE(movie.stream, nullptr);
        int32_t bytes = 0;
        ASSERT_EQ(VELAVIStreamWriteRGBA(movie.stream, 0, rgba.data(), 1, &bytes), 0);
        VELPlatformFaults::SetOnce("AVIStreamWrite", AVIERR_FILEWRITE, 0);
        EXPECT_EQ(VELAVIStreamWriteRGBA(movie.stream, 1, rgba.data(), 1, &bytes), AVIERR_FILEWRITE);
        EXPECT_EQ(bytes, 0);
        // The same position works on the second try: a failed write here neither uses up the
        // position nor blocks the stream, unlike the side-by-side stream, where later frames fail
        // too.
        EXPECT_EQ(VELAVIStreamWriteRGBA(movie.stream, 1, rgba.data(), 1, &bytes), 0);
        EXPECT_EQ(AVIStreamLength(movie.stream), 2);
    }
    EXPECT_EQ(ReadMovie(dir.File("fault.avi")).frames.size(), 2u);
    // Stored frames are DIB rows; side by side, frames go through the pool's
    // calls. Neither gets as far as the write.
    const int writes = VELPlatformFaults::Calls("AVIStreamWrite");
    int32_t bytes = 0;
    {
        OneByOne stored(dir.File("stored.avi"), VEL_FOURCC_DIB, W, H);
        ASSERT_NE(stored.stream, nullptr);
        EXPECT_EQ(VELAVIStreamWriteRGBA(stored.stream, 0, rgba.data(), 1, &bytes),
                  AVIERR_UNSUPPORTED);
    }
    {
        SideBySide parallel(dir.File("parallel.avi"), W, H, 2);
        ASSERT_NE(parallel.stream, nullptr);
        EXPECT_EQ(VELAVIStreamWriteRGBA(parallel.stream, 0, rgba.data(), 1, &bytes),
                  AVIERR_UNSUPPORTED);
    }
    EXPECT_EQ(VELAVIStreamWriteRGBA(nullptr, 0, rgba.data(), 1, &bytes), AVIERR_UNSUPPORTED);
    EXPECT_EQ(VELPlatformFaults::Calls("AVIStreamWrite"), writes);
}

TEST_F(VfwRecord, FramesConvertedApartOnlyOnStreamsThatCompressSideBySide) {
    SideBySide movie(dir.File("one.avi"), 16, 8, 1);
    ASSERT_NE(movie.stream, nullptr);
    EXPECT_EQ(VELAVIStreamNewFrame(movie.stream), nullptr);
    EXPECT_EQ(VELAVIStreamNewFrame(nullptr), nullptr);
    // The frame is null as well, but the answer is about the stream: a stream with one compressor
    // is refused before the frame matters. VELAVIFrameFromRGBA takes no stream, so there the null
    // frame itself is the bad parameter.
    EXPECT_EQ(VELAVIStreamCompressFrame(movie.stream, 0, nullptr), AVIERR_UNSUPPORTED);
    EXPECT_EQ(VELAVIFrameFromRGBA(nullptr, nullptr, 1), AVIERR_BADPARAM);
    VELAVIFreeFrame(nullptr);
}

TEST_F(VfwRecord, RgbaFramesOnlyOnStreamsThatCompressSideBySide) {
    SideBySide movie(dir.File("one.avi"), 16, 8, 1);
    ASSERT_NE(movie.stream, nullptr);
    int32_t stride = 0;
    uint8_t* rgba = RgbaFrame(16, 8, 0, &stride);
    // 16 pixels need 64 bytes, but the stride must hold at least one pixel more, 68 bytes, and be
    // a multiple of 64, so it is 128 or more.
    EXPECT_EQ(stride % 64, 0);
    EXPECT_GE(stride, 17 * 4);
    // The frame is a proper one for this size, so the refusal comes from the single compressor
    // alone.
    EXPECT_EQ(VELAVIStreamCompressRGBA(movie.stream, 0, rgba, stride), AVIERR_UNSUPPORTED);
    int32_t bytes = 0;
    EXPECT_EQ(VELAVIStreamWriteCompressed(movie.stream, 0, &bytes), AVIERR_UNSUPPORTED);
    VELAVIFreeRGBAFrame(rgba);
    EXPECT_EQ(VELAVINewRGBAFrame(0, 8, &stride), nullptr);
    // The stride was set by the successful call above, so 0 here shows that a failed allocation
    // clears it instead of leaving the old value.
    EXPECT_EQ(stride, 0);
}

}  // namespace
