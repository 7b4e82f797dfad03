// The built-in engines of the codec base: generic AVI through the library's
// own writer and reader, and numbered JPEG stills.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"
#include "movie/CodecTestSupport.h"
#include "movie/VELMMediaMovieCodec.h"
#include "siblings/audio/VELMMediaAudioStream.h"
#include "avi/VELMMediaAVIInterpreterTestFiles.h"
#include "support/HostileFiles.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

using Bytes = std::vector<uint8_t>;
using velmtest::FileExists;
using velmtest::MovingPicture;
using velmtest::ScopedEnv;
using velmtest::ScopedFamily;
using velmtest::SmoothPicture;
using velmtest::TempDir;
using velmtest::TestCodec;

namespace {

constexpr int kAviRow = 1;    // "Generic AVI" in the base's own table
constexpr int kStillRow = 2;  // "Still Image Capture"

using velmtest::CodecPtr;
using velmtest::CodecReleaser;

struct BufferFree {
    void operator()(unsigned char* buffer) const { std::free(buffer); }
};
using Frame = std::unique_ptr<unsigned char, BufferFree>;

struct ParamsReleaser {
    void operator()(VELMMediaVideoParameters* p) const { p->Release(); }
};
using ParamsPtr = std::unique_ptr<VELMMediaVideoParameters, ParamsReleaser>;

ParamsPtr Track(int width, int height, float rate) {
    ParamsPtr p(new VELMMediaVideoParameters());
    p->SetSize(width, height);
    p->SetRate(rate);
    return p;
}

std::string MovieName(VELMMediaMovie* movie) {
    return movie && movie->GetMovieID() ? static_cast<VELUnicodeString*>(movie->GetMovieID())->str()
                                        : std::string();
}

// Red, green and blue of every pixel equal (alpha aside).
::testing::AssertionResult SameRGB(const unsigned char* actual,
                                   const std::vector<unsigned char>& expected, int pixels) {
    for (int i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c) {
            if (actual[4 * i + c] != expected[4 * i + c])
                return ::testing::AssertionFailure()
                       << "pixel " << i << " channel " << c << ": " << int(actual[4 * i + c])
                       << " instead of " << int(expected[4 * i + c]);
        }
    }
    return ::testing::AssertionSuccess();
}

// Mean difference of red, green and blue between an RGBA frame and a picture
// of 3 or 4 bytes a pixel.
double MeanDifference(const unsigned char* rgba, const std::vector<unsigned char>& picture,
                      int bytesPerPixel, int pixels) {
    long total = 0;
    for (int i = 0; i < pixels; ++i)
        for (int c = 0; c < 3; ++c)
            total += std::abs(int(rgba[4 * i + c]) - int(picture[bytesPerPixel * i + c]));
    return static_cast<double>(total) / (3.0 * pixels);
}

// Records a generic AVI of `frames` moving pictures through the codec.
void RecordAvi(TestCodec& codec, const std::string& name, int width, int height, float rate,
               int frames) {
    ASSERT_NE(codec.CreateMovieFile(name.c_str(), kAviRow), nullptr);
    ParamsPtr track = Track(width, height, rate);
    ASSERT_EQ(codec.AddImageTrack(track.get()), 0);
    for (int f = 0; f < frames; ++f) {
        const std::vector<unsigned char> picture = MovingPicture(width, height, f);
        ASSERT_EQ(codec.AddImageFrame(picture.data(), width, height, 4, f, 0, nullptr), 0) << f;
    }
    ASSERT_EQ(codec.CloseMovie(nullptr), 0);
}

class BuiltInEngines : public ::testing::Test {
  protected:
    void SetUp() override { codec.reset(TestCodec::WithBuiltInRows()); }

    ScopedFamily unixLike{0};
    ScopedEnv noAudio{"AUDIO", nullptr};
    TempDir dir;
    CodecPtr codec;
};

}  // namespace

// ---------------------------------------------------------------------------
// Generic AVI

TEST_F(BuiltInEngines, GenericAviRoundTripThroughTheCodec) {
    constexpr int W = 352, H = 288, N = 50;
    const std::string base = dir.File("take");
    // No extension: the generic AVI row's suffix is appended.
    ASSERT_NE(codec->CreateMovieFile(base.c_str(), kAviRow), nullptr);
    EXPECT_EQ(MovieName(codec->GetCurrentMovie()), base + ".avi");
    EXPECT_NE(codec->Generator(), nullptr);
    ParamsPtr track = Track(W, H, 25.0f);
    ASSERT_EQ(codec->AddImageTrack(track.get()), 0);
    // The codec works on its own copy, linked to the movie's image record.
    ASSERT_NE(codec->TrackParameters(), nullptr);
    EXPECT_NE(codec->TrackParameters(), track.get());
    const auto* record =
        dynamic_cast<const VELMMediaMovieStreamImage*>(codec->GetTrackFromMovie(nullptr));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->_imageWidth, W);
    EXPECT_EQ(record->_imageHeight, H);
    EXPECT_DOUBLE_EQ(record->_imageRate, 25.0);
    EXPECT_EQ(record->_videoCodec, 0);
    EXPECT_EQ(record->_nbFrames, 0);
    EXPECT_EQ(codec->GetImageWidth(nullptr), W);
    EXPECT_DOUBLE_EQ(codec->GetImageRate(nullptr), 25.0);
    EXPECT_STREQ(codec->GetMovieFormat(), "Audio Video Interlaced (AVI) Format");

    for (int f = 0; f < N; ++f) {
        const std::vector<unsigned char> picture = MovingPicture(W, H, f);
        ASSERT_EQ(codec->AddImageFrame(picture.data(), W, H, 4, f, 0, nullptr), 0) << f;
    }
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);
    EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
    EXPECT_EQ(codec->Generator(), nullptr);
    EXPECT_EQ(codec->TrackParameters(), nullptr);

    const std::string file = base + ".avi";
    ASSERT_TRUE(FileExists(file));
    if (velmtest::HaveProgram("ffprobe")) {
        std::string out;
        ASSERT_EQ(
            velmtest::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                           "-show_entries", "stream=width,height,r_frame_rate,nb_read_frames",
                           "-of", "default=noprint_wrappers=1", file},
                          &out),
            0)
            << out;
        EXPECT_NE(out.find("width=352"), std::string::npos) << out;
        EXPECT_NE(out.find("height=288"), std::string::npos) << out;
        EXPECT_NE(out.find("r_frame_rate=25/1"), std::string::npos) << out;
        EXPECT_NE(out.find("nb_read_frames=50"), std::string::npos) << out;
    }

    // Read it back with the same format index.
    codec->SetMovieFormatIdx(kAviRow);
    ASSERT_EQ(codec->OpenMovie(file.c_str()), 0);
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    for (int f = 0; f < N; ++f) {
        Frame frame(codec->GetImageFrame(nullptr, f, 1, 0));
        ASSERT_NE(frame, nullptr) << f;
        EXPECT_TRUE(SameRGB(frame.get(), MovingPicture(W, H, f), W * H)) << "frame " << f;
        if (f == 0) {
            EXPECT_EQ(codec->GetImageWidth(nullptr), W);
            EXPECT_EQ(codec->GetImageHeight(nullptr), H);
            EXPECT_DOUBLE_EQ(codec->GetImageRate(nullptr), 25.0);
            EXPECT_EQ(codec->GetMovieNBFrames(nullptr), N);
            ASSERT_NE(codec->TrackParameters(), nullptr);
            EXPECT_EQ(codec->TrackParameters()->GetMovieIdent(), file.c_str());
            EXPECT_EQ(codec->TrackParameters()->GetImagePacking(), 4);
            EXPECT_EQ(codec->TrackParameters()->GetImageCompScheme(), 6);
        }
    }
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    EXPECT_EQ(codec->Interpreter(), nullptr);
    EXPECT_EQ(codec->GetMovieNBFrames(nullptr), 0);  // no reader any more
}

TEST_F(BuiltInEngines, GenericAviDeliversTheFrameAskedFor) {
    constexpr int W = 16, H = 8, N = 6;
    const std::string file = dir.File("six.avi");
    RecordAvi(*codec, file, W, H, 15.0f, N);
    // Each order from a freshly opened movie: in order, later frames first
    // (skipped to), earlier ones (rewound to), the same one again, numbers
    // that name no frame (none, and the reader stays where it was).
    constexpr int kNone = -1;
    struct Order {
        const char* name;
        std::vector<int> frames;
    };
    const Order orders[] = {
        {"in order, past the end, then the first again", {0, 1, 2, 3, 4, 5, 6, 0}},
        {"a later frame first", {4, 5, 2, 3}},
        {"backwards", {5, 4, 3, 2, 1, 0}},
        {"the same frame again", {2, 2, 2, 0, 0}},
        {"strides", {0, 2, 4, 1, 3, 5, 0, 3}},
        {"numbers that name no frame", {7, 6, 1000, 3, 6, 4, kNone}},
        {"the last frame then the next", {5, 6, 0, 1}},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.name);
        ASSERT_EQ(codec->OpenMovie(file.c_str()), 0);
        EXPECT_EQ(codec->GetMovieNBFrames(nullptr), N);
        for (int asked : order.frames) {
            Frame frame(codec->GetImageFrame(nullptr, asked, 1, 0));
            if (asked < 0 || asked >= N) {
                EXPECT_EQ(frame, nullptr) << "frame " << asked;
            } else {
                ASSERT_NE(frame, nullptr) << "frame " << asked;
                EXPECT_TRUE(SameRGB(frame.get(), MovingPicture(W, H, asked), W * H))
                    << "frame " << asked;
            }
        }
        EXPECT_EQ(codec->GetLastErrorNumber(), 0);
        EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    }
}

TEST_F(BuiltInEngines, GenericAviSizeIsTheStreamsNotTheMainHeaders) {
    // A Motion-JPEG movie of 16 x 8 pictures whose main header and format
    // claim 8192 x 8192: the track is the pictures' size, known at once, and
    // the frames come at it (nothing is scaled up to the header's size).
    const Bytes jpeg = velmtest::SmallJpeg(16, 8);
    Bytes movi;
    for (int k = 0; k < 3; ++k)
        avitest::Append(movi, avitest::Chunk("00dc", jpeg));
    const std::string file = dir.File("claims.avi");
    ASSERT_TRUE(velmtest::WriteFile(
        file, avitest::Avi(avitest::Avih(8192, 8192, 3),
                           avitest::VideoStreamList(8192, 8192, "MJPG"), movi)));
    VELPixelImage* decoded =
        ReadMemoryJPEGPixelImage(jpeg.data(), static_cast<int>(jpeg.size()), 1);
    ASSERT_NE(decoded, nullptr);
    ASSERT_EQ(decoded->ChangeFormat(VELPixelImage::FormatRGBA), 0);
    const unsigned char* p = decoded->GetPixelsToRead();
    const std::vector<unsigned char> picture(p, p + 16 * 8 * 4);
    decoded->Release();

    ASSERT_EQ(codec->OpenMovie(file.c_str()), 0);
    EXPECT_EQ(codec->GetImageWidth(nullptr), 16);
    EXPECT_EQ(codec->GetImageHeight(nullptr), 8);
    EXPECT_EQ(codec->GetMovieNBFrames(nullptr), 3);
    for (int k : {0, 2, 1}) {
        Frame frame(codec->GetImageFrame(nullptr, k, 1, 0));
        ASSERT_NE(frame, nullptr) << k;
        EXPECT_TRUE(SameRGB(frame.get(), picture, 16 * 8)) << k;
        EXPECT_EQ(codec->GetImageWidth(nullptr), 16);
        EXPECT_EQ(codec->GetImageHeight(nullptr), 8);
    }
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
}

TEST_F(BuiltInEngines, GenericAviFormatChoiceStillDeliversRGBA) {
    constexpr int W = 10, H = 6;
    const std::string file = dir.File("choice.avi");
    RecordAvi(*codec, file, W, H, 15.0f, 1);
    ASSERT_EQ(codec->OpenMovie(file.c_str()), 0);
    Frame frame(codec->GetImageFrame(nullptr, 0, 1, 1));
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(SameRGB(frame.get(), MovingPicture(W, H, 0), W * H));
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
}

TEST_F(BuiltInEngines, GenericAviWrittenToAPipeDeliversEveryFrame) {
    // ffmpeg writing to a pipe cannot go back to fill in the frame count.
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not on PATH";
    std::string bytes;
    ASSERT_EQ(
        velmtest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=10",
                       "-frames:v", "5", "-c:v", "rawvideo", "-pix_fmt", "bgr24", "-f", "avi", "-"},
                      &bytes),
        0);
    const std::string file = dir.File("pipe.avi");
    ASSERT_TRUE(velmtest::WriteFile(file, std::vector<uint8_t>(bytes.begin(), bytes.end())));
    ASSERT_EQ(codec->OpenMovie(file.c_str()), 0);
    int frames = 0;
    while (Frame frame{codec->GetImageFrame(nullptr, frames, 1, 0)}) {
        ++frames;
        ASSERT_LE(frames, 5);
    }
    EXPECT_EQ(frames, 5);
    EXPECT_EQ(codec->GetMovieNBFrames(nullptr), 0);  // as the file says
    EXPECT_EQ(codec->GetImageWidth(nullptr), 32);
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
}

TEST_F(BuiltInEngines, SetImageRateReachesWriterAndParameters) {
    const std::string file = dir.File("rate.avi");
    ASSERT_NE(codec->CreateMovieFile(file.c_str(), kAviRow), nullptr);
    ParamsPtr track = Track(8, 8, 15.0f);
    ASSERT_EQ(codec->AddImageTrack(track.get()), 0);
    codec->SetImageRate(30.0);  // before the first frame: reaches the file
    EXPECT_DOUBLE_EQ(codec->GetImageRate(nullptr), 30.0);
    const std::vector<unsigned char> picture = MovingPicture(8, 8, 0);
    ASSERT_EQ(codec->AddImageFrame(picture.data(), 8, 8, 4, 0, 0, nullptr), 0);
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);

    ASSERT_EQ(codec->OpenMovie(file.c_str()), 0);
    Frame frame(codec->GetImageFrame(nullptr, 0, 1, 0));
    ASSERT_NE(frame, nullptr);
    EXPECT_DOUBLE_EQ(codec->GetImageRate(nullptr), 30.0);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
}

TEST_F(BuiltInEngines, WriterFailureIsStickyUntilTheNextMovie) {
    // A directory that does not exist: the file cannot be created.
    const std::string bad = dir.File("no-such-dir/take");
    VELMMediaMovie* failed = codec->CreateMovieFile(bad.c_str(), kAviRow);
    ASSERT_NE(failed, nullptr);  // the record comes back all the same
    EXPECT_EQ(MovieName(failed), bad + ".avi");
    EXPECT_EQ(codec->GetLastErrorNumber(), 1999);
    ParamsPtr track = Track(8, 8, 15.0f);
    EXPECT_EQ(codec->AddImageTrack(track.get()), 1999);
    EXPECT_EQ(codec->TrackParameters(), nullptr);  // refused before copying
    const std::vector<unsigned char> picture = MovingPicture(8, 8, 0);
    EXPECT_EQ(codec->AddImageFrame(picture.data(), 8, 8, 4, 0, 0, nullptr), 1999);
    Frame none(codec->GetImageFrame(nullptr, 0, 1, 0));
    EXPECT_EQ(none, nullptr);
    // CloseMovie refuses and keeps the movie.
    EXPECT_EQ(codec->CloseMovie(nullptr), 1999);
    EXPECT_EQ(codec->GetCurrentMovie(), failed);
    EXPECT_FALSE(FileExists(bad + ".avi"));

    // The next movie clears the error and records normally.
    const std::string good = dir.File("next.avi");
    ASSERT_NE(codec->CreateMovieFile(good.c_str(), kAviRow), nullptr);
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    EXPECT_NE(codec->GetCurrentMovie(), failed);
    ASSERT_EQ(codec->AddImageTrack(track.get()), 0);
    ASSERT_EQ(codec->AddImageFrame(picture.data(), 8, 8, 4, 0, 0, nullptr), 0);
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);
    EXPECT_TRUE(FileExists(good));

    // The abandoned record is the caller's now, as any record that
    // CreateMovieFile replaced.
    delete static_cast<VELUnicodeString*>(failed->GetMovieID());
    delete failed;

    // A codec destroyed while the error keeps its movie open frees that
    // movie (the memory checker sees nothing lost).
    CodecPtr other(TestCodec::WithBuiltInRows());
    ASSERT_NE(other->CreateMovieFile(bad.c_str(), kAviRow), nullptr);
    ASSERT_EQ(other->CloseMovie(nullptr), 1999);
}

TEST_F(BuiltInEngines, CodecDestroyedWithAnOpenMovieFreesItAndFinishesTheFile) {
    const std::string file = dir.File("unclosed.avi");
    ASSERT_NE(codec->CreateMovieFile(file.c_str(), kAviRow), nullptr);
    ParamsPtr track = Track(12, 10, 15.0f);
    ASSERT_EQ(codec->AddImageTrack(track.get()), 0);
    for (int f = 0; f < 4; ++f) {
        const std::vector<unsigned char> picture = MovingPicture(12, 10, f);
        ASSERT_EQ(codec->AddImageFrame(picture.data(), 12, 10, 4, f, 0, nullptr), 0);
    }
    codec.reset();  // no CloseMovie: the memory checker sees nothing lost

    CodecPtr reader(TestCodec::WithBuiltInRows());
    ASSERT_EQ(reader->OpenMovie(file.c_str()), 0);
    Frame frame(reader->GetImageFrame(nullptr, 0, 1, 0));
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(reader->GetMovieNBFrames(nullptr), 4);
    EXPECT_EQ(reader->CloseMovie(nullptr), 0);
}

TEST_F(BuiltInEngines, AddImageTrackWithoutMovieFile) {
    ParamsPtr track = Track(8, 8, 15.0f);
    codec->SetMovieFormatIdx(kAviRow);
    EXPECT_EQ(codec->AddImageTrack(track.get()), 1999);
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    EXPECT_EQ(codec->AddImageTrack(nullptr), 1999);
    // Still images need no file here.
    codec->SetMovieFormatIdx(kStillRow);
    EXPECT_EQ(codec->AddImageTrack(track.get()), 0);
    EXPECT_EQ(codec->CloseMovie(nullptr), 1999);  // no movie
}

TEST_F(BuiltInEngines, ASecondTrackReplacesTheFirst) {
    // The first track's record goes (LeakSanitizer and valgrind see it if it
    // does not); the movie answers for the second track.
    const std::string file = dir.File("two-tracks.avi");
    ASSERT_NE(codec->CreateMovieFile(file.c_str(), kAviRow), nullptr);
    ParamsPtr first = Track(8, 8, 15.0f);
    ParamsPtr second = Track(16, 8, 25.0f);
    ASSERT_EQ(codec->AddImageTrack(first.get()), 0);
    ASSERT_EQ(codec->AddImageTrack(second.get()), 0);
    const auto* record =
        dynamic_cast<const VELMMediaMovieStreamImage*>(codec->GetTrackFromMovie(nullptr));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->_imageWidth, 16);
    EXPECT_DOUBLE_EQ(record->_imageRate, 25.0);
    const std::vector<unsigned char> picture = MovingPicture(16, 8, 0);
    ASSERT_EQ(codec->AddImageFrame(picture.data(), 16, 8, 4, 0, 0, nullptr), 0);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
}

TEST_F(BuiltInEngines, GenericAviBadInput) {
    // Not an AVI at all, a truncated one, and a name that is no file.
    const std::string good = dir.File("good.avi");
    RecordAvi(*codec, good, 16, 8, 15.0f, 6);
    std::vector<uint8_t> bytes = velmtest::ReadFile(good);
    // Headers end at 2048; each 16 x 8 frame chunk takes 8 + 384 bytes.
    const size_t threeFramesAndABit = 2048 + 3 * (8 + 384) + 100;
    ASSERT_GT(bytes.size(), threeFramesAndABit);
    const std::string truncated = dir.File("truncated.avi");
    ASSERT_TRUE(velmtest::WriteFile(
        truncated, std::vector<uint8_t>(bytes.begin(), bytes.begin() + threeFramesAndABit)));
    const std::string text = dir.File("text.avi");
    ASSERT_TRUE(velmtest::WriteFile(text, std::vector<uint8_t>(300, 'x')));
    const std::string empty = dir.File("empty.avi");
    ASSERT_TRUE(velmtest::WriteFile(empty, {}));

    struct Case {
        std::string file;
        int openResult;
        int errorNumber;  // recorded by the open
        int framesDelivered;
    };
    const Case cases[] = {
        {dir.File("missing.avi"), 1999, 0, 0},
        {dir.File("no-such-dir/missing.avi"), 1999, 0, 0},
        // Files that are no AVI movie are refused when they are opened.
        {text, 1999, 1999, 0},
        {empty, 1999, 1999, 0},
        {truncated, 0, 0, 3},
    };
    for (const Case& c : cases) {
        CodecPtr reader(TestCodec::WithBuiltInRows());
        EXPECT_EQ(reader->OpenMovie(c.file.c_str()), c.openResult) << c.file;
        EXPECT_EQ(reader->GetLastErrorNumber(), c.errorNumber) << c.file;
        int delivered = 0;
        for (int i = 0; i < 8; ++i) {
            Frame frame(reader->GetImageFrame(nullptr, i, 1, 0));
            if (!frame)
                break;
            EXPECT_TRUE(SameRGB(frame.get(), MovingPicture(16, 8, i), 16 * 8)) << c.file;
            ++delivered;
        }
        EXPECT_EQ(delivered, c.framesDelivered) << c.file;
        EXPECT_EQ(reader->GetLastErrorNumber(), c.errorNumber) << c.file;
        if (c.errorNumber != 0) {
            // The error is sticky: the movie stays until the codec goes.
            EXPECT_EQ(reader->CloseMovie(nullptr), 1999) << c.file;
            continue;
        }
        EXPECT_EQ(reader->CloseMovie(nullptr), 0) << c.file;
        EXPECT_EQ(reader->GetCurrentMovie(), nullptr) << c.file;
    }
}

// ---------------------------------------------------------------------------
// Audio of a movie being read

namespace {

struct PlayLog {
    std::map<std::string, int> plays;  // file name -> number of plays
    std::map<std::string, size_t> bytes;
};

void RecordPlay(const char* file, const std::vector<uint8_t>& wav, void* context) {
    auto* log = static_cast<PlayLog*>(context);
    log->plays[file] += 1;
    log->bytes[file] = wav.size();
}

}  // namespace

TEST_F(BuiltInEngines, AudioIsExtractedPlayedAtTheThirdFrameAndDeleted) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const std::string file = dir.File("sound.avi");
    std::string err;
    ASSERT_EQ(
        velmtest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=32x24:rate=10",
                       "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=8000", "-t", "1",
                       "-c:v", "mjpeg", "-c:a", "pcm_s16le", "-y", file},
                      nullptr, &err),
        0)
        << err;

    PlayLog log;
    VELMMediaAudioStream::SetPlayer(&RecordPlay, &log);
    ScopedEnv audio("AUDIO", "1");

    ASSERT_EQ(codec->OpenMovie(file.c_str()), 0);
    ASSERT_EQ(codec->AudioPending(), 1);
    const std::string extracted = codec->AudioFile().CastToCharPtr();
    ASSERT_FALSE(extracted.empty());
    ASSERT_TRUE(FileExists(extracted));
    // A 46-byte header and one second of 8 kHz 16-bit mono.
    EXPECT_EQ(velmtest::ReadFile(extracted).size(), 46u + 16000u);

    int playsBefore = 0;
    for (int f = 0; f < 6; ++f) {
        Frame frame(codec->GetImageFrame(nullptr, f, 1, 0));
        ASSERT_NE(frame, nullptr) << f;
        if (f == 1)
            playsBefore = log.plays[extracted];
    }
    EXPECT_EQ(playsBefore, 0);           // nothing before the third frame
    EXPECT_EQ(log.plays[extracted], 1);  // once, at the third
    EXPECT_EQ(log.bytes[extracted], 46u + 16000u);
    EXPECT_EQ(codec->AudioPending(), 0);

    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    EXPECT_FALSE(FileExists(extracted));

    // A movie closed before its third frame: its track is deleted and
    // forgotten with it. A file that comes to bear the old name afterwards is
    // not the library's and survives the next movie; that movie extracts and
    // plays a track of its own.
    ASSERT_EQ(codec->OpenMovie(file.c_str()), 0);
    const std::string second = codec->AudioFile().CastToCharPtr();
    ASSERT_TRUE(FileExists(second));
    Frame only(codec->GetImageFrame(nullptr, 0, 1, 0));
    ASSERT_NE(only, nullptr);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    EXPECT_FALSE(FileExists(second));
    EXPECT_EQ(codec->AudioPending(), 0);
    EXPECT_STREQ(codec->AudioFile().CastToCharPtr(), "");
    velmtest::WriteFile(second, std::vector<unsigned char>{'m', 'i', 'n', 'e'});
    ASSERT_EQ(codec->OpenMovie(file.c_str()), 0);
    const std::string third = codec->AudioFile().CastToCharPtr();
    ASSERT_FALSE(third.empty());
    EXPECT_NE(third, second);
    EXPECT_EQ(codec->AudioPending(), 1);
    for (int f = 0; f < 3; ++f) {
        Frame frame(codec->GetImageFrame(nullptr, f, 1, 0));
        ASSERT_NE(frame, nullptr);
    }
    EXPECT_EQ(log.plays[third], 1);
    EXPECT_EQ(codec->AudioPending(), 0);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    EXPECT_FALSE(FileExists(third));
    EXPECT_TRUE(FileExists(second));
    std::remove(second.c_str());

    // Without AUDIO nothing is extracted.
    ScopedEnv noAudioAgain("AUDIO", nullptr);
    CodecPtr silent(TestCodec::WithBuiltInRows());
    ASSERT_EQ(silent->OpenMovie(file.c_str()), 0);
    EXPECT_EQ(silent->AudioPending(), 0);
    EXPECT_TRUE(silent->AudioFile().IsNull());
    EXPECT_EQ(silent->CloseMovie(nullptr), 0);
    VELMMediaAudioStream::SetPlayer(nullptr, nullptr);
}

// ---------------------------------------------------------------------------
// Still images

TEST_F(BuiltInEngines, StillImagesAreNumberedFilesWithTheStillSuffix) {
    constexpr int W = 24, H = 16;
    struct Case {
        const char* movie;
        const char* expectedName;
    };
    const Case cases[] = {
        {"shot", "shot.jpg"},      // the still-image suffix is appended
        {"clip.avi", "clip.avi"},  // an extension stays, frames still get ".jpg"
    };
    for (const Case& c : cases) {
        const std::string movie = dir.File(c.movie);
        ASSERT_NE(codec->CreateMovieFile(movie.c_str(), kStillRow), nullptr);
        EXPECT_EQ(MovieName(codec->GetCurrentMovie()), dir.File(c.expectedName));
        EXPECT_EQ(codec->Generator(), nullptr);  // no file is created here
        ParamsPtr track = Track(W, H, 15.0f);
        ASSERT_EQ(codec->AddImageTrack(track.get()), 0);
        for (int f : {0, 1, 12}) {
            const std::vector<unsigned char> picture = SmoothPicture(W, H, 4);
            EXPECT_EQ(codec->AddImageFrame(picture.data(), W, H, 4, f, 0, nullptr), 0);
        }
        EXPECT_EQ(codec->CloseMovie(nullptr), 0);
        const std::string stem = dir.File(std::string(c.movie).substr(0, 4));
        for (const char* suffix : {"_0.jpg", "_1.jpg", "_12.jpg"}) {
            const std::string still = stem + suffix;
            EXPECT_TRUE(FileExists(still)) << still;
            VELPixelImage* image = VELPixelImage::CreateFromFile(still.c_str(), 1, 0);
            ASSERT_NE(image, nullptr) << still;
            int w = 0, h = 0;
            image->GetSize(w, h);
            EXPECT_EQ(w, W);
            EXPECT_EQ(h, H);
            image->Release();
        }
        EXPECT_FALSE(FileExists(stem + "_00.jpg"));
    }
}

TEST_F(BuiltInEngines, StillImagesReadBackThroughTheReadingNames) {
    constexpr int W = 32, H = 16;
    const std::string movie = dir.File("shot");
    ASSERT_NE(codec->CreateMovieFile(movie.c_str(), kStillRow), nullptr);
    ParamsPtr track = Track(W, H, 25.0f);
    ASSERT_EQ(codec->AddImageTrack(track.get()), 0);
    const std::vector<unsigned char> picture = SmoothPicture(W, H, 4);
    for (int f : {0, 1, 12})
        ASSERT_EQ(codec->AddImageFrame(picture.data(), W, H, 4, f, 0, nullptr), 0);
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);

    // Reading names frame n "<stem>_%.2d<extension of the movie name>".
    codec->SetMovieFormatIdx(kStillRow);
    ASSERT_EQ(codec->OpenMovie(dir.File("shot_00.jpg").c_str()), 0);
    EXPECT_EQ(codec->GetMovieNBFrames(nullptr), 0);
    Frame twelve(codec->GetImageFrame(nullptr, 12, 1, 0));  // shot_12.jpg
    ASSERT_NE(twelve, nullptr);
    EXPECT_LE(MeanDifference(twelve.get(), picture, 4, W * H), 6.0);
    EXPECT_GE(MeanDifference(twelve.get(), velmtest::Flipped(picture, W, H, 4), 4, W * H), 40.0);
    // The first frame read made the parameters: its size, the default rate.
    EXPECT_EQ(codec->GetImageWidth(nullptr), W);
    EXPECT_EQ(codec->GetImageHeight(nullptr), H);
    EXPECT_DOUBLE_EQ(codec->GetImageRate(nullptr), 15.0);
    EXPECT_EQ(codec->TrackParameters()->GetMovieIdent(), dir.File("shot_00.jpg").c_str());

    // Recording wrote shot_1.jpg: reading looks for shot_01.jpg first, and
    // then for the name recording wrote.
    Frame one(codec->GetImageFrame(nullptr, 1, 1, 0));
    ASSERT_NE(one, nullptr);
    EXPECT_LE(MeanDifference(one.get(), picture, 4, W * H), 6.0);
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    const std::vector<unsigned char> other = velmtest::Flipped(picture, W, H, 4);
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);
    ASSERT_NE(codec->CreateMovieFile(dir.File("other").c_str(), kStillRow), nullptr);
    ASSERT_EQ(codec->AddImageFrame(other.data(), W, H, 4, 1, 0, nullptr), 0);
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);
    std::filesystem::copy_file(dir.File("other_1.jpg"), dir.File("shot_01.jpg"));
    codec->SetMovieFormatIdx(kStillRow);
    ASSERT_EQ(codec->OpenMovie(dir.File("shot_00.jpg").c_str()), 0);
    Frame twoDigits(codec->GetImageFrame(nullptr, 1, 1, 0));
    ASSERT_NE(twoDigits, nullptr);
    EXPECT_LE(MeanDifference(twoDigits.get(), other, 4, W * H), 6.0);
    EXPECT_GE(MeanDifference(twoDigits.get(), picture, 4, W * H), 40.0);
    // Neither name: no frame, no error.
    Frame none(codec->GetImageFrame(nullptr, 2, 1, 0));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
}

TEST_F(BuiltInEngines, StillsReadBackFromFrameZeroWhicheverFileIsOpened) {
    constexpr int W = 24, H = 14;
    constexpr int kFrames = 12;
    ASSERT_NE(codec->CreateMovieFile(dir.File("ours").c_str(), kStillRow), nullptr);
    ParamsPtr track = Track(W, H, 25.0f);
    ASSERT_EQ(codec->AddImageTrack(track.get()), 0);
    std::vector<std::vector<unsigned char>> pictures;
    for (int f = 0; f < kFrames; ++f) {
        // Every frame far from the others, so that a frame read under the
        // wrong number shows.
        pictures.push_back(f % 2 ? velmtest::Flipped(SmoothPicture(W, H, 4), W, H, 4)
                                 : SmoothPicture(W, H, 4));
        for (size_t i = 0; i < pictures.back().size(); i += 4)
            pictures.back()[i + 1] = static_cast<unsigned char>(20 * f);
        ASSERT_EQ(codec->AddImageFrame(pictures.back().data(), W, H, 4, f, 0, nullptr), 0);
    }
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);
    // An old series, named with two digits as reading names frames.
    for (int f = 0; f < kFrames; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "old_%.2d.jpg", f);
        std::filesystem::copy_file(dir.File("ours_" + std::to_string(f) + ".jpg"), dir.File(name));
    }

    for (const char* opened :
         {"ours_0.jpg", "ours_1.jpg", "ours_11.jpg", "old_00.jpg", "old_07.jpg", "old_11.jpg"}) {
        SCOPED_TRACE(opened);
        codec->SetMovieFormatIdx(kStillRow);
        ASSERT_EQ(codec->OpenMovie(dir.File(opened).c_str()), 0);
        for (int f = 0; f < kFrames; ++f) {
            Frame frame(codec->GetImageFrame(nullptr, f, 1, 0));
            ASSERT_NE(frame, nullptr) << "frame " << f;
            EXPECT_LE(MeanDifference(frame.get(), pictures[f], 4, W * H), 6.0) << "frame " << f;
            EXPECT_GE(MeanDifference(frame.get(), pictures[(f + 1) % kFrames], 4, W * H), 15.0)
                << "frame " << f;
        }
        Frame past(codec->GetImageFrame(nullptr, kFrames, 1, 0));
        EXPECT_EQ(past, nullptr);
        EXPECT_EQ(codec->GetLastErrorNumber(), 0);
        EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    }
}

TEST_F(BuiltInEngines, StillImagesOfThreeAndFourBytesShowTheSamePicture) {
    constexpr int W = 20, H = 12;
    const std::vector<unsigned char> rgb = SmoothPicture(W, H, 3);
    const std::vector<unsigned char> rgba = SmoothPicture(W, H, 4);
    ASSERT_NE(codec->CreateMovieFile(dir.File("bpp").c_str(), kStillRow), nullptr);
    EXPECT_EQ(codec->AddImageFrame(rgb.data(), W, H, 3, 10, 0, nullptr), 0);
    EXPECT_EQ(codec->AddImageFrame(rgba.data(), W, H, 4, 11, 0, nullptr), 0);
    // Any other size of pixel: nothing written, no failure.
    EXPECT_EQ(codec->AddImageFrame(rgba.data(), W, H, 2, 12, 0, nullptr), 0);
    EXPECT_FALSE(FileExists(dir.File("bpp_12.jpg")));
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);

    ASSERT_EQ(codec->OpenMovie(dir.File("bpp_00.jpg").c_str()), 0);
    Frame fromRgb(codec->GetImageFrame(nullptr, 10, 1, 0));
    Frame fromRgba(codec->GetImageFrame(nullptr, 11, 1, 0));
    ASSERT_NE(fromRgb, nullptr);
    ASSERT_NE(fromRgba, nullptr);
    EXPECT_LE(MeanDifference(fromRgb.get(), rgb, 3, W * H), 6.0);
    EXPECT_GE(MeanDifference(fromRgb.get(), velmtest::Flipped(rgb, W, H, 3), 3, W * H), 40.0);
    EXPECT_LE(MeanDifference(fromRgba.get(), rgba, 4, W * H), 6.0);
    EXPECT_EQ(std::memcmp(fromRgb.get(), fromRgba.get(), size_t(W) * H * 4), 0);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
}

TEST_F(BuiltInEngines, StillsOfAnotherSizeComeBackAtTheTrackSize) {
    // The first still read fixes the track size that callers size their
    // buffers by; a later still of another size is scaled to it.
    const std::vector<unsigned char> big = SmoothPicture(32, 16, 4);
    const std::vector<unsigned char> small = SmoothPicture(8, 4, 4);
    ASSERT_NE(codec->CreateMovieFile(dir.File("mixed").c_str(), kStillRow), nullptr);
    ASSERT_EQ(codec->AddImageFrame(big.data(), 32, 16, 4, 10, 0, nullptr), 0);
    ASSERT_EQ(codec->AddImageFrame(small.data(), 8, 4, 4, 11, 0, nullptr), 0);
    ASSERT_EQ(codec->CloseMovie(nullptr), 0);

    ASSERT_EQ(codec->OpenMovie(dir.File("mixed_00.jpg").c_str()), 0);
    Frame first(codec->GetImageFrame(nullptr, 10, 1, 0));
    ASSERT_NE(first, nullptr);
    Frame second(codec->GetImageFrame(nullptr, 11, 1, 0));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(codec->GetImageWidth(nullptr), 32);
    EXPECT_EQ(codec->GetImageHeight(nullptr), 16);
    // Every byte of a 32 x 16 RGBA frame is there to read (valgrind and ASan
    // see an over-read), and the scaled picture keeps the source's colours.
    const std::vector<unsigned char> scaledSmall(second.get(), second.get() + 32 * 16 * 4);
    EXPECT_LE(MeanDifference(scaledSmall.data(), big, 4, 32 * 16), 30.0);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
}

TEST_F(BuiltInEngines, StillImageFailuresRecordNoError) {
    constexpr int W = 8, H = 8;
    const std::vector<unsigned char> picture = SmoothPicture(W, H, 4);
    // On one thread a still's failure is its own call's (with more it shows
    // at the next call or at CloseMovie, see StillsOnThePool...).
    velmtest::PoolThreads oneThread(1);

    // A directory that does not exist: the JPEG cannot be written.
    ASSERT_NE(codec->CreateMovieFile(dir.File("no-such-dir/shot").c_str(), kStillRow), nullptr);
    EXPECT_EQ(codec->AddImageFrame(picture.data(), W, H, 4, 0, 0, nullptr), 1999);
    EXPECT_EQ(codec->AddImageFrame(nullptr, W, H, 4, 1, 0, nullptr), 1999);  // no pixels
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);

    // Missing files and files that are not JPEG.
    ASSERT_TRUE(velmtest::WriteFile(dir.File("bad_03.jpg"), std::vector<uint8_t>(64, 0x42)));
    ASSERT_TRUE(velmtest::WriteFile(dir.File("bad_04.jpg"), {0xFF, 0xD8, 0xFF, 0xE0, 0x00}));
    ASSERT_EQ(codec->OpenMovie(dir.File("bad_00.jpg").c_str()), 0);
    for (int f : {0, 3, 4}) {
        Frame frame(codec->GetImageFrame(nullptr, f, 1, 0));
        EXPECT_EQ(frame, nullptr) << f;
    }
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
    EXPECT_EQ(codec->TrackParameters(), nullptr);
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);

    // No movie at all: refused.
    EXPECT_EQ(codec->GetCurrentMovie(), nullptr);
    EXPECT_EQ(codec->AddImageFrame(picture.data(), W, H, 4, 0, 0, nullptr), 1999);
    Frame none(codec->GetImageFrame(nullptr, 0, 1, 0));
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(codec->GetLastErrorNumber(), 0);
}

// ---------------------------------------------------------------------------
// Names and suffixes

TEST_F(BuiltInEngines, SuffixOfAFormatIndexThatNamesNoRow) {
    struct Case {
        int formatIndex;
        const char* movie;
        const char* expectedName;
        bool aviFileCreated;
    };
    const Case cases[] = {
        {kAviRow, "a", "a.avi", true}, {kStillRow, "b", "b.jpg", false},
        {98, "c", "c.avi", true},   // the generic AVI engine directly
        {99, "d", "d.jpg", false},  // the still-image engine directly
        {100, "e", "e.avi", true},  // counts as row 1
        {0, "f", "f", false},       // no engine, no suffix
        {7, "g", "g", false},          {98, "h.mov", "h.mov", true},  // an extension is kept
    };
    for (const Case& c : cases) {
        ASSERT_NE(codec->CreateMovieFile(dir.File(c.movie).c_str(), c.formatIndex), nullptr);
        EXPECT_EQ(codec->GetMovieFormatIdx(), c.formatIndex);
        EXPECT_EQ(MovieName(codec->GetCurrentMovie()), dir.File(c.expectedName)) << c.movie;
        EXPECT_EQ(FileExists(dir.File(c.expectedName)), c.aviFileCreated) << c.movie;
        EXPECT_EQ(codec->GetLastErrorNumber(), 0);
        // A platform index: the base leaves the handle to the platform engine.
        if (codec->GetMovieFormat() == nullptr) {
            VELMMediaMovie* movie = codec->GetCurrentMovie();
            auto* name = static_cast<VELUnicodeString*>(movie->GetMovieID());
            EXPECT_EQ(codec->CloseMovie(nullptr), 0);
            delete name;
        } else {
            EXPECT_EQ(codec->CloseMovie(nullptr), 0);
        }
    }
}

TEST(BuiltInEnginesWithoutTable, StillImagesUseTheirOwnSuffix) {
    // A codec whose table was never built: the engine is 99 and the suffix
    // list does not exist.
    TempDir dir;
    std::unique_ptr<TestCodec, CodecReleaser> codec(new TestCodec());
    ASSERT_EQ(codec->GetAvailableSuffixes(), nullptr);
    ASSERT_NE(codec->CreateMovieFile(dir.File("shot").c_str(), 1), nullptr);
    EXPECT_EQ(MovieName(codec->GetCurrentMovie()), dir.File("shot.jpg"));
    const std::vector<unsigned char> picture = SmoothPicture(8, 8, 4);
    EXPECT_EQ(codec->AddImageFrame(picture.data(), 8, 8, 4, 5, 0, nullptr), 0);
    // Written on the pool by the close at the latest.
    EXPECT_EQ(codec->CloseMovie(nullptr), 0);
    EXPECT_TRUE(FileExists(dir.File("shot_5.jpg")));
}
