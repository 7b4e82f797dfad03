// The movie services facade: recording and reading every format through
// it, fitting frames to the track, frame numbering, results and messages,
// bad input, a facade without codec, copying.
#include "host/VELTestSeams.h"
#include "movie/VELMMediaMovieServices.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "backends/VELMMediaMovieCoreLib.h"
#include "backends/VELMMediaMovieDX.h"
#include "backends/dshow/VELDShow.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "support/PlatformTestSupport.h"
#include "support/PoolThreads.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELDlgDialog.h"
#include "host/VELPixelImage.h"
#include "host/VELRecord.h"
#include "host/VELSystem.h"
#include "support/CompressorDialogPlayer.h"
#include "support/CoreLibTestAccess.h"
#include "support/MovieTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::TempDir;

// mmioFOURCC packs four characters into one number, the first in the lowest byte. All four count,
// so the blank that ends "DIB " is part of the code. The cast is there because the tracks and
// GetCurrentMovieCodec handle the code as an int.
constexpr int kDIB = static_cast<int>(mmioFOURCC('D', 'I', 'B', ' '));
constexpr int kMJPG = static_cast<int>(mmioFOURCC('M', 'J', 'P', 'G'));
// The size lies beyond 320 x 240 in both directions, so the DirectShow case of
// EveryFormatRecordsAndReadsBack meets the reduced size as well. A size within 320 x 240 would
// leave that path untested.
constexpr int kWidth = 352;
constexpr int kHeight = 288;
constexpr float kRate = 25.0f;
// Two tests lean on this number. It is even, so the DirectShow reader's half is exactly 20 frames,
// and it is well above 10, so the still-image reader, which finds its files only from frame 10 on,
// has 30 frames to read.
constexpr int kFrames = 40;

using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::Releaser;
using velmtest::ServicesPtr;

// A facade whose codec could not be created.
class FailingServices : public VELMMediaMovieServices {
  public:
    // The seam is switched on only around the constructor, because that is where a facade gets its
    // codec. Switching it off again at once lets facades made later in the process have theirs.
    // The caller owns the result and releases it through a Releaser.
    static FailingServices* Make() {
        velseams::SetCodecCreationFails(true);
        auto* services = new FailingServices();
        velseams::SetCodecCreationFails(false);
        return services;
    }
};

// A moving test picture: smooth gradients (compressors keep them close)
// with a bright square that moves, bottom row first. Red, green and blue
// differ everywhere, so swapped channels or flipped rows show.
ImagePtr MovingPicture(int width, int height, int frame, int format = VELPixelImage::FormatRGBA) {
    // No pixels are passed in, so the image brings its own buffer, which the loops below fill
    // completely.
    ImagePtr image(new VELPixelImage(width, height, format, nullptr, VELPixelImage::TakeOwnership));
    const int bpp = image->GetbytesPerPixel();
    unsigned char* p = image->GetPixelsToModify();
    // The square moves 7 pixels right and 5 rows up a frame and wraps before it leaves the
    // picture: at 352 x 288, frame 39 puts it at 273, 195. For sides of 48 or less the divisor is
    // 1, which pins the square at 0 and avoids a remainder by zero or by a negative number.
    const int squareX = (frame * 7) % (width > 48 ? width - 48 : 1);
    const int squareY = (frame * 5) % (height > 48 ? height - 48 : 1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The square is 40 pixels wide and high, so in a picture of at most 40 x 40 it covers
            // everything and every frame looks the same. Tests with 32 x 32 pictures can therefore
            // tell frames apart by file name or count, not by content.
            const bool square =
                x >= squareX && x < squareX + 40 && y >= squareY && y < squareY + 40;
            // The factors keep each channel within a byte. At width 352 red runs from 20 to 20 +
            // 351 * 200 / 352 = 219. Blue depends on the frame alone and rises by 3 each time:
            // frame 39 has 60 + 117 = 177, and frame 40 would start again at 60.
            p[0] = square ? 240 : static_cast<unsigned char>(20 + x * 200 / width);
            p[1] = square ? 230 : static_cast<unsigned char>(30 + y * 180 / height);
            p[2] = square ? 40 : static_cast<unsigned char>(60 + (frame * 3) % 120);
            // A picture of 3 bytes a pixel has no fourth byte: writing one would spill into the
            // next pixel and, at the last pixel, past the end of the buffer.
            if (bpp == 4)
                p[3] = 255;
            p += bpp;
        }
    }
    return image;
}

// The code is set on the track even when it is 0. The tests pass 0 for the formats whose
// compressor does not come from a code on the track, and kDIB or kMJPG for "VFW Codec".
ParametersPtr Track(int width, int height, float rate, int code = 0) {
    ParametersPtr parameters(new VELMMediaVideoParameters());
    parameters->SetSize(width, height);
    parameters->SetRate(rate);
    parameters->SetCodec(code);
    return parameters;
}

using velmtest::MeanDifference;

// Both conditions are needed: the exit code shows that ffprobe could parse the file, and the word
// "video" in the list of stream types shows that it found a picture stream in it.
bool FfprobeAccepts(const std::string& file) {
    std::string out;
    return velmtest::Run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_type", "-of",
                          "csv=p=0", file},
                         &out) == 0 &&
           out.find("video") != std::string::npos;
}

using velmtest::FormatIndex;

class ServicesTest : public ::testing::Test {
  protected:
    // Platform state, the main record, the last used format and the size limit belong to the
    // process, not to a facade. With the last format back at 1, a new facade starts with "VFW
    // Codec", which several tests rely on when they open a movie without calling SetMovieFormat.
    void SetUp() override {
        velmtest::ResetPlatform();
        VELRecord::SetMain(nullptr);
        VELMMediaMovieCoreLibTestAccess::SetLastFormatIdx(1);
        VELMMediaMovieCoreLibTestAccess::SetSizeLimit(VELMMediaMovieCoreLib::kMovieSizeLimit);
    }
    // The same reset runs after the test, so that a lowered size limit, an injected fault or
    // another format does not reach whatever runs next in the process, even when an assertion
    // ended the test early.
    void TearDown() override { SetUp(); }

    // Each test gets a fixture object, and so a directory, of its own. The cases of a loop inside
    // one test share it, which is why they build different file names.
    TempDir dir;
};

// ---------------------------------------------------------------------------
// Every format, through the facade

struct RoundTrip {
    // One row holds what is recorded and, apart from it, what the reader must report. The two
    // differ by format: 40 frames of 352 x 288 at 25 come back from DirectShow as 20 frames of 320
    // x 240 at 12.5.
    const char* what;
    const char* format;
    int code;             // compressor code of the track
    const char* name;     // file name given to CreateMovieFile
    const char* written;  // file that lands on disk
    int width, height;    // what the reader reports
    double rate;
    int frameCount;
    // May be smaller than frameCount: a Video for Windows movie of 40 frames reports 41, but only
    // frames 0 to 39 can be read.
    int readable;          // frames 0 .. readable - 1 come back
    int step;              // recorded frame = step x frame read
    double maxDifference;  // 0: exact
};

TEST_F(ServicesTest, EveryFormatRecordsAndReadsBack) {
    const std::vector<RoundTrip> cases = {
        // The frame count of a Video for Windows movie is its length + 1.
        {"VFW Codec, DIB", "VFW Codec", kDIB, "vfw_dib", "vfw_dib.avi", kWidth, kHeight, 25.0,
         kFrames + 1, kFrames, 1, 0.0},
        {"VFW Codec, MJPG", "VFW Codec", kMJPG, "vfw_mjpg", "vfw_mjpg.avi", kWidth, kHeight, 25.0,
         kFrames + 1, kFrames, 1, 4.0},
        // Frames beyond 320 x 240 are staged at 320 x 240; reading counts at
        // half the rate and delivers every second frame.
        {"DirectShow Filter", "DirectShow Filter", 0, "dshow.avi", "dshow.avi", 320, 240, 12.5,
         kFrames / 2, kFrames / 2, 2, 8.0},
        {"Generic AVI", "Generic AVI", 0, "generic", "generic.avi", kWidth, kHeight, 25.0, kFrames,
         kFrames, 1, 0.0},
    };
    // Each case records with one facade and reads with a second, new one, so what comes back has
    // to come from the file and not from anything the recording facade still holds.
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.what);
        ServicesPtr services(new VELMMediaMovieServices());
        const int format = FormatIndex(*services, c.format);
        // The format lists count from 1, so 0 is free to mean that the name was not found.
        ASSERT_NE(format, 0);
        const std::string name = dir.File(c.name);
        const std::string written = dir.File(c.written);

        ASSERT_EQ(services->CreateMovieFile(name.c_str(), format), 0);
        ASSERT_EQ(services->AddImageTrack(Track(kWidth, kHeight, kRate, c.code).get()), 0);
        for (int f = 0; f < kFrames; ++f)
            ASSERT_EQ(services->AddImageFrame(MovingPicture(kWidth, kHeight, f).get()), 0) << f;
        ASSERT_EQ(services->CloseMovieFile(nullptr), 0) << services->GetLastErrorMsg();
        EXPECT_TRUE(FfprobeAccepts(written));

        ServicesPtr reader(new VELMMediaMovieServices());
        reader->SetMovieFormat(format);
        ASSERT_EQ(reader->OpenMovieFile(written.c_str()), 0) << reader->GetLastErrorMsg();
        for (int f = 0; f < c.readable; ++f) {
            VELPixelImage* raw = nullptr;
            ASSERT_EQ(reader->GetImageFrame(&raw, nullptr, f, 1, 0), 0) << "frame " << f;
            ImagePtr frame(raw);
            ASSERT_NE(frame, nullptr);
            // The DirectShow case has step 2, so its frame 5 is compared with picture 10. The
            // other cases compare frame n with picture n.
            ImagePtr expected = MovingPicture(kWidth, kHeight, c.step * f);
            if (c.width != kWidth || c.height != kHeight)
                expected.reset(expected->CreateZoomedImage(c.width, c.height, 3));
            const double difference = MeanDifference(frame.get(), expected.get());
            if (c.maxDifference == 0.0)
                EXPECT_EQ(difference, 0.0) << "frame " << f;
            else
                EXPECT_LT(difference, c.maxDifference) << "frame " << f;
        }
        // Asked after the frames (every reader knows them from the open on,
        // which the table of sizes checks).
        EXPECT_EQ(reader->GetMovieWidth(nullptr), c.width);
        EXPECT_EQ(reader->GetMovieHeight(nullptr), c.height);
        EXPECT_EQ(reader->GetMovieRate(nullptr), c.rate);
        EXPECT_EQ(reader->GetCurrentMovieNBFrames(nullptr), c.frameCount);
        VELPixelImage* none = nullptr;
        // Only the two Video for Windows cases get here, with 41 reported and 40 readable: asking
        // for frame 40 must fail, although the reported count seems to include it. The other cases
        // have equal numbers.
        if (c.frameCount > c.readable) {  // the platform's extra count
            EXPECT_EQ(reader->GetImageFrame(&none, nullptr, c.readable, 1, 0), 1999);
        }
        EXPECT_EQ(reader->CloseMovieFile(nullptr), 0);
    }
}

TEST_F(ServicesTest, StillImagesRecordOneJPEGAFrame) {
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = FormatIndex(*services, "Still Image Capture");
    // Since the list counts from 1, its size is also the index of its last entry: still images are
    // the last format.
    ASSERT_EQ(format, services->GetAvailableFormats().Size());
    ASSERT_EQ(services->CreateMovieFile(dir.File("shot").c_str(), format), 0);
    ASSERT_EQ(services->AddImageTrack(Track(kWidth, kHeight, kRate).get()), 0);
    for (int f = 0; f < kFrames; ++f)
        ASSERT_EQ(services->AddImageFrame(MovingPicture(kWidth, kHeight, f).get()), 0) << f;
    ASSERT_EQ(services->CloseMovieFile(nullptr), 0);

    // Recording names frame n "shot_<n>.jpg".
    for (int f = 0; f < kFrames; ++f) {
        // The number in a recorded name has no leading zero: frame 7 is "shot_7.jpg" and frame 39
        // is "shot_39.jpg". The reader further down uses another pattern, so the files are first
        // checked here by their own names.
        const std::string file = dir.File("shot_" + std::to_string(f) + ".jpg");
        ImagePtr frame(VELPixelImage::CreateFromFile(file.c_str(), 1, 0));
        ASSERT_NE(frame, nullptr) << file;
        ImagePtr expected = MovingPicture(kWidth, kHeight, f);
        EXPECT_LT(MeanDifference(frame.get(), expected.get()), 4.0) << file;
    }
    EXPECT_TRUE(FfprobeAccepts(dir.File("shot_0.jpg")));
    EXPECT_TRUE(FfprobeAccepts(dir.File("shot_39.jpg")));

    // Reading names frame n "<movie cut at its last '_'>_<n, two digits>":
    // frames from 10 on are the recorded files; the still-image movie has
    // no frame count and keeps the default rate.
    ServicesPtr reader(new VELMMediaMovieServices());
    reader->SetMovieFormat(format);
    // No file of this name was recorded, as frame 0 is "shot_0.jpg". The open still succeeds,
    // because the name only supplies the part before its last '_', to which the reader adds the
    // number of the frame asked for.
    ASSERT_EQ(reader->OpenMovieFile(dir.File("shot_00.jpg").c_str()), 0);
    // The loop cannot start at 0: frame 5 would be looked for as "shot_05.jpg" while the recording
    // wrote "shot_5.jpg". From 10 on both patterns give the same name.
    for (int f = 10; f < kFrames; ++f) {
        VELPixelImage* raw = nullptr;
        ASSERT_EQ(reader->GetImageFrame(&raw, nullptr, f, 1, 0), 0) << f;
        ImagePtr frame(raw);
        ASSERT_NE(frame, nullptr);
        EXPECT_LT(MeanDifference(frame.get(), MovingPicture(kWidth, kHeight, f).get()), 4.0) << f;
    }
    EXPECT_EQ(reader->GetMovieWidth(nullptr), kWidth);
    EXPECT_EQ(reader->GetMovieHeight(nullptr), kHeight);
    EXPECT_EQ(reader->GetMovieRate(nullptr), 15.0);
    EXPECT_EQ(reader->GetCurrentMovieNBFrames(nullptr), 0);
    EXPECT_EQ(reader->CloseMovieFile(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Fitting frames to the track

TEST_F(ServicesTest, FramesAreFittedToTheTrack) {
    struct Case {
        const char* format;
        int code;
        int imageWidth, imageHeight;
    };
    // Both formats give pixels back unchanged with these settings, so the comparison below can
    // demand equality. A compressor with loss would blur the edge between picture and zero fill.
    const std::vector<Case> cases = {
        {"VFW Codec", kDIB, 320, 240},  // smaller: the rest is zero
        {"Generic AVI", 0, 320, 240},
        {"VFW Codec", kDIB, 400, 300},  // larger: clipped
        {"Generic AVI", 0, 400, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.imageWidth));
        ServicesPtr services(new VELMMediaMovieServices());
        const int format = FormatIndex(*services, c.format);
        const std::string file = dir.File("fit" + std::to_string(c.imageWidth) + c.format + ".avi");
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), format), 0);
        ASSERT_EQ(services->AddImageTrack(Track(kWidth, kHeight, kRate, c.code).get()), 0);
        ImagePtr image = MovingPicture(c.imageWidth, c.imageHeight, 3);
        // The factor 4 holds because MovingPicture makes RGBA unless told otherwise. The copy is
        // taken before the frame is added, so fitting done in place on the caller's buffer would
        // show.
        std::vector<unsigned char> before(
            image->GetPixelsToRead(), image->GetPixelsToRead() + c.imageWidth * c.imageHeight * 4);
        ASSERT_EQ(services->AddImageFrame(image.get()), 0);
        // The caller's image is not touched.
        EXPECT_EQ(std::vector<unsigned char>(image->GetPixelsToRead(),
                                             image->GetPixelsToRead() + before.size()),
                  before);
        ASSERT_EQ(services->CloseMovieFile(nullptr), 0);

        ServicesPtr reader(new VELMMediaMovieServices());
        reader->SetMovieFormat(format);
        ASSERT_EQ(reader->OpenMovieFile(file.c_str()), 0);
        VELPixelImage* raw = nullptr;
        ASSERT_EQ(reader->GetImageFrame(&raw, nullptr, 0, 1, 0), 0);
        ImagePtr frame(raw);
        ASSERT_NE(frame, nullptr);
        int width = 0, height = 0;
        frame->GetSize(width, height);
        ASSERT_EQ(width, kWidth);
        ASSERT_EQ(height, kHeight);
        const unsigned char* got = frame->GetPixelsToRead();
        const unsigned char* want = image->GetPixelsToRead();
        int wrong = 0;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                const unsigned char* g = got + (static_cast<size_t>(y) * kWidth + x) * 4;
                // Rows are stored bottom first, so the image sits in the lower left corner of the
                // track. At 320 x 240 the columns from 320 and the rows from 240 up must be zero.
                // At 400 x 300 every position is inside, and the image's columns from 352 and rows
                // from 288 are cut off.
                const bool inside = x < c.imageWidth && y < c.imageHeight;
                // Only red, green and blue are compared; the fourth byte of the frame read back is
                // left out.
                for (int ch = 0; ch < 3; ++ch) {
                    const int expected =
                        inside ? want[(static_cast<size_t>(y) * c.imageWidth + x) * 4 + ch] : 0;
                    // Mismatches are counted and checked once after the loops, so a bad frame
                    // gives one failure with a total instead of up to 352 * 288 * 3 = 304,128
                    // messages.
                    wrong += g[ch] != expected;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
        reader->CloseMovieFile(nullptr);
    }
}

// ---------------------------------------------------------------------------
// Frame numbers

TEST_F(ServicesTest, FrameNumbersCountFromEachMovieAlsoPastARefusal) {
    // The refusal is the frame's own call's on one thread.
    velmtest::PoolThreads oneThread(1);
    ServicesPtr services(new VELMMediaMovieServices());
    const int stills = FormatIndex(*services, "Still Image Capture");
    // A directory where frame 1's file would go makes the codec refuse it.
    ASSERT_EQ(mkdir(dir.File("take_1.jpg").c_str(), 0700), 0);
    ASSERT_EQ(services->CreateMovieFile(dir.File("take").c_str(), stills), 0);
    ASSERT_EQ(services->AddImageTrack(Track(32, 32, kRate).get()), 0);
    // The names below prove that a null image takes no number. Had it counted as frame 0, the
    // three pictures would have become 1, 2 and 3, and "take_3.jpg" would exist.
    EXPECT_EQ(services->AddImageFrame(nullptr), 1999);  // does not count
    EXPECT_EQ(services->AddImageFrame(MovingPicture(32, 32, 0).get()), 0);
    // Here the directory stands in the way of "take_1.jpg". Unlike the null image, this refused
    // picture uses up its number, so the next one is written as "take_2.jpg". The refusal does not
    // block later frames either.
    EXPECT_EQ(services->AddImageFrame(MovingPicture(32, 32, 1).get()), 1999);
    EXPECT_EQ(services->GetLastErrorMsg(), "Video Library failure");  // no error number
    EXPECT_EQ(services->AddImageFrame(MovingPicture(32, 32, 2).get()), 0);
    EXPECT_TRUE(velmtest::FileExists(dir.File("take_0.jpg")));
    EXPECT_TRUE(velmtest::FileExists(dir.File("take_2.jpg")));
    EXPECT_FALSE(velmtest::FileExists(dir.File("take_3.jpg")));

    // CloseMovieFile and CreateMovieFile start again at 0.
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0);
    ASSERT_EQ(services->CreateMovieFile(dir.File("again").c_str(), stills), 0);
    ASSERT_EQ(services->AddImageTrack(Track(32, 32, kRate).get()), 0);
    EXPECT_EQ(services->AddImageFrame(MovingPicture(32, 32, 0).get()), 0);
    EXPECT_TRUE(velmtest::FileExists(dir.File("again_0.jpg")));
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0);
}

TEST_F(ServicesTest, NegativeFrameNumbersReadTheFirstFrameAndRGBIsOffered) {
    ServicesPtr services(new VELMMediaMovieServices());
    const std::string file = dir.File("first.avi");
    // Format 1 is "VFW Codec". With the "DIB " code the pixels come back exactly, so a difference
    // of 0.0 identifies one particular frame: the square of a 64 x 32 picture moves 7 pixels and
    // blue rises by 3 from each frame to the next.
    ASSERT_EQ(services->CreateMovieFile(file.c_str(), 1), 0);
    ASSERT_EQ(services->AddImageTrack(Track(64, 32, kRate, kDIB).get()), 0);
    for (int f = 0; f < 3; ++f)
        ASSERT_EQ(services->AddImageFrame(MovingPicture(64, 32, f).get()), 0);
    ASSERT_EQ(services->CloseMovieFile(nullptr), 0);

    ASSERT_EQ(services->OpenMovieFile(file.c_str()), 0);
    VELPixelImage* raw = nullptr;
    ASSERT_EQ(services->GetImageFrame(&raw, nullptr, -5, 1, 0), 0);
    ImagePtr first(raw);
    EXPECT_EQ(MeanDifference(first.get(), MovingPicture(64, 32, 0).get()), 0.0);

    // A non-zero format choice gives the same picture as 3 bytes a pixel.
    raw = nullptr;
    // The movie is named here by its handle, while the other calls pass null and so mean the
    // current movie. Both must reach the same one.
    ASSERT_EQ(services->GetImageFrame(&raw, services->GetCurrentMovie(), 2, 1, 1), 0);
    ImagePtr rgb(raw);
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(rgb->GetFormat(), VELPixelImage::FormatRGB);
    // The comparison picture is RGBA, so the frame of 3 bytes a pixel is converted first.
    // Duplicate makes a new image, and asRGBA owns it.
    ImagePtr asRGBA(rgb->Duplicate(VELPixelImage::FormatRGBA));
    EXPECT_EQ(MeanDifference(asRGBA.get(), MovingPicture(64, 32, 2).get()), 0.0);

    // Past the end: a failure, the out-pointer untouched.
    VELPixelImage* untouched = reinterpret_cast<VELPixelImage*>(&raw);
    raw = untouched;
    EXPECT_EQ(services->GetImageFrame(&raw, nullptr, 3, 1, 0), 1999);
    EXPECT_EQ(raw, untouched);
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0);
}

// ---------------------------------------------------------------------------
// Results, messages and the sticky error

TEST_F(ServicesTest, MessagesAndTheStickyErrorClearedByCreateMovieFile) {
    // Before anything has gone wrong the facade already answers with its general message. It is
    // also the text that stays when a failure comes without an error number.
    ServicesPtr services(new VELMMediaMovieServices());
    EXPECT_EQ(services->GetLastErrorMsg(), "Video Library failure");
    const std::string missing = dir.File("missing.avi");
    EXPECT_EQ(services->OpenMovieFile(missing.c_str()), 1999);
    const std::string message = services->GetLastErrorMsg().str();
    // Searching backwards from position 0 can match only at the start, so this is a test for a
    // prefix. It fixes the error number 1004 and the minus sign of the platform's result, but
    // leaves its value open.
    EXPECT_EQ(message.rfind("VFW :1004 (RC:-", 0), 0u) << message;
    // Sticky: the next operations refuse with the same message.
    EXPECT_EQ(services->OpenMovieFile(missing.c_str()), 1999);
    EXPECT_EQ(services->AddImageTrack(nullptr), 1999);
    EXPECT_EQ(services->GetLastErrorMsg().str(), message);

    const std::string file = dir.File("after.avi");
    // Creating a movie clears the kept error. Without that, each of the calls that follow would
    // still be refused with the message about the missing file.
    EXPECT_EQ(services->CreateMovieFile(file.c_str(), 1), 0);
    EXPECT_EQ(services->AddImageTrack(Track(32, 32, kRate, kDIB).get()), 0);
    EXPECT_EQ(services->AddImageFrame(MovingPicture(32, 32, 0).get()), 0);
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0);
    EXPECT_TRUE(FfprobeAccepts(file));
}

// For each platform call that can fail, the test injects one failure and checks that the facade
// answers 1999, that the message carries both the library's number and the platform's own result,
// and that frames written before the failure survive.
TEST_F(ServicesTest, PlatformFailuresReachTheCallerAsMessages) {
    struct Case {
        const char* operation;
        int32_t result;
        // How many calls of the operation go through before the failure. With 3, the writes of
        // frames 0 to 2 succeed and that of frame 3 fails, which is why framesKept is 3 in those
        // rows.
        int skip;
        int errorNumber;
        int framesKept;  // -1: nothing recorded
    };
    // The last two rows fail the same call with different results: a negative error code gives
    // message 1008, while the positive 1 gives 1009. The latter is also the message of a movie
    // that reached its size limit.
    const std::vector<Case> cases = {
        {"AVIFileOpenW", AVIERR_FILEOPEN, 0, 1003, -1},
        {"AVIFileCreateStreamW", AVIERR_MEMORY, 0, 1005, -1},
        {"AVIMakeCompressedStream", AVIERR_NOCOMPRESSOR, 0, 1006, -1},
        {"AVIStreamSetFormat", AVIERR_BADFORMAT, 0, 1007, -1},
        {"AVIStreamWrite", AVIERR_FILEWRITE, 3, 1008, 3},
        {"AVIStreamWrite", 1, 3, 1009, 3},
    };
    for (const Case& c : cases) {
        const std::string message =
            "VFW :" + std::to_string(c.errorNumber) + " (RC:" + std::to_string(c.result) + ")";
        SCOPED_TRACE(message);
        // The reset runs again for every row, so that neither a fault that was not used up nor
        // other platform state passes from one row to the next.
        SetUp();
        ServicesPtr services(new VELMMediaMovieServices());
        const std::string file =
            dir.File(std::string("pf_") + c.operation + std::to_string(c.result) + ".avi");
        VELPlatformFaults::SetOnce(c.operation, c.result, c.skip);
        // The steps run only as long as the result is 0, so it does not matter to the test which
        // of them meets the fault, and no later call can replace the message that is checked.
        long result = services->CreateMovieFile(file.c_str(), 1);
        if (result == 0)
            result = services->AddImageTrack(Track(48, 32, kRate, kDIB).get());
        for (int f = 0; result == 0 && f < 6; ++f)
            result = services->AddImageFrame(MovingPicture(48, 32, f).get());
        EXPECT_EQ(result, 1999);
        EXPECT_EQ(services->GetLastErrorMsg().str(), message);
        if (c.framesKept < 0)
            continue;
        // Closed and readable with every frame before the failure.
        EXPECT_TRUE(FfprobeAccepts(file));
        // The recording facade is still alive here and nobody called CloseMovieFile on it. The
        // file can be read because the failed write already closed the movie. The reader reports 3
        // frames + 1 = 4.
        ServicesPtr reader(new VELMMediaMovieServices());
        ASSERT_EQ(reader->OpenMovieFile(file.c_str()), 0);
        EXPECT_EQ(reader->GetCurrentMovieNBFrames(nullptr), c.framesKept + 1);
        for (int f = 0; f < c.framesKept; ++f) {
            VELPixelImage* raw = nullptr;
            ASSERT_EQ(reader->GetImageFrame(&raw, nullptr, f, 1, 0), 0);
            ImagePtr frame(raw);
            EXPECT_EQ(MeanDifference(frame.get(), MovingPicture(48, 32, f).get()), 0.0);
        }
    }
}

TEST_F(ServicesTest, ASizeLimitKeepsTheMovie) {
    // Frames of 48 x 32 "DIB " are 4,608 bytes: the fourth leaves no room for
    // a fifth, so it is written and the movie closed.
    VELMMediaMovieCoreLibTestAccess::SetSizeLimit(4.5 * 4608);
    ServicesPtr services(new VELMMediaMovieServices());
    const std::string file = dir.File("limited.avi");
    ASSERT_EQ(services->CreateMovieFile(file.c_str(), 1), 0);
    ASSERT_EQ(services->AddImageTrack(Track(48, 32, kRate, kDIB).get()), 0);
    std::vector<long> results;
    for (int f = 0; f < 6; ++f)
        results.push_back(services->AddImageFrame(MovingPicture(48, 32, f).get()));
    // The limit is 4.5 * 4,608 = 20,736 bytes. Four frames take 18,432 and five would take 23,040,
    // so the fourth call answers 1999 although its frame is in the file. The two calls after it
    // are refused and write nothing.
    EXPECT_EQ(results, std::vector<long>({0, 0, 0, 1999, 1999, 1999}));
    EXPECT_EQ(services->GetLastErrorMsg(), "VFW :1009 (RC:1)");
    ServicesPtr reader(new VELMMediaMovieServices());
    ASSERT_EQ(reader->OpenMovieFile(file.c_str()), 0);
    // Four frames were kept, and the Video for Windows count adds one. A 4 here would mean that
    // the frame reported as failed had been lost.
    EXPECT_EQ(reader->GetCurrentMovieNBFrames(nullptr), 5);
}

// ---------------------------------------------------------------------------
// Bad input

// The library's own reader refuses what is no AVI movie with a video
// stream it decodes when the file is opened, and says why; an AVI movie
// tells its size, rate and count right after the open.
TEST_F(ServicesTest, GenericAviOpenRefusesWhatIsNoMovieAndSaysWhy) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not on PATH";
    // The extra arguments stand after "-frames:v 3", and ffmpeg takes the last value of a repeated
    // option, so the JPEG gets by with one frame. The check inside is an EXPECT because an ASSERT
    // cannot be used in a function that returns a value.
    auto make = [&](const std::string& name, const std::vector<std::string>& args) {
        const std::string path = dir.File(name);
        std::vector<std::string> argv = {
            "ffmpeg",    "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25",
            "-frames:v", "3"};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("-y");
        argv.push_back(path);
        EXPECT_EQ(velmtest::Run(argv), 0) << name;
        return path;
    };
    const std::string jpeg = make("picture.jpg", {"-frames:v", "1"});
    // Only the name says AVI now, the content is still a JPEG. The refusal therefore has to come
    // from the bytes of the file and not from its extension.
    const std::string renamed = dir.File("picture.avi");
    ASSERT_EQ(std::rename(jpeg.c_str(), renamed.c_str()), 0);
    const std::string empty = dir.File("empty.avi");
    ASSERT_TRUE(velmtest::WriteFile(empty, {}));
    struct Case {
        std::string file;
        const char* why;
    };
    // The rows go one step further each time: no bytes at all, bytes that are not AVI, and a
    // proper AVI file whose only stream is in a codec the reader does not decode. Each step has
    // its own reason in the message.
    const Case cases[] = {
        {empty, "the file is empty"},
        {renamed, "not an AVI file"},
        {make("movie.mp4", {"-c:v", "mpeg4"}), "not an AVI file"},
        {make("h264.avi", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}),
         "no video stream that this reader decodes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ServicesPtr services(new VELMMediaMovieServices());
        services->SetMovieFormat(FormatIndex(*services, "Generic AVI"));
        EXPECT_EQ(services->OpenMovieFile(c.file.c_str()), 1999);
        const std::string message = services->GetLastErrorMsg().str();
        EXPECT_NE(message.find("Generic AVI: " + c.file + ": " + c.why), std::string::npos)
            << message;
    }

    // A movie the reader does decode, made by the same helper, so the refusals above cannot come
    // from the way the files are made. Its count is exactly 3: this reader does not add the extra
    // one of Video for Windows.
    const std::string good = make("good.avi", {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p"});
    ServicesPtr services(new VELMMediaMovieServices());
    services->SetMovieFormat(FormatIndex(*services, "Generic AVI"));
    ASSERT_EQ(services->OpenMovieFile(good.c_str()), 0) << services->GetLastErrorMsg();
    EXPECT_EQ(services->GetMovieWidth(nullptr), 64);
    EXPECT_EQ(services->GetMovieHeight(nullptr), 48);
    EXPECT_EQ(services->GetMovieRate(nullptr), 25.0);
    EXPECT_EQ(services->GetCurrentMovieNBFrames(nullptr), 3);
}

// A DirectShow movie that cannot be rendered fails its close with the
// reason in the message.
TEST_F(ServicesTest, DirectShowRenderFailureSaysWhy) {
    // The destructor puts the compressor list back on every way out of the test, also when an
    // ASSERT returns early. Otherwise later tests in the process would find "Fixed Size" as the
    // only compressor.
    struct Restore {
        ~Restore() { VELDSRestoreVideoCompressorCategory(); }
    } restore;
    VELDSCategoryEntry fixedSize;
    fixedSize.friendlyName = "Fixed Size";
    fixedSize.fourcc = mmioFOURCC('H', '2', '6', '1');  // takes only a few sizes
    VELDSInstallVideoCompressorCategory({fixedSize});
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = FormatIndex(*services, "DirectShow Filter");
    ASSERT_NE(format, 0);
    ASSERT_EQ(services->CreateMovieFile(dir.File("refused.avi").c_str(), format), 0);
    // The size is not one that H.261 allows, yet the track and both frames are accepted.
    // DirectShow frames are rendered only when the movie is closed, so the refusal appears there.
    ASSERT_EQ(services->AddImageTrack(Track(40, 24, kRate).get()), 0);
    for (int f = 0; f < 2; ++f)
        ASSERT_EQ(services->AddImageFrame(MovingPicture(40, 24, f).get()), 0);
    EXPECT_EQ(services->CloseMovieFile(nullptr), 1999);
    // The message gives the platform's result twice: -2147205008 is 0x80044070 read as a signed
    // 32-bit number. It also names the frame count, the size and the compressor, which the
    // facade's caller could not learn from 1999 alone.
    EXPECT_EQ(services->GetLastErrorMsg(),
              "VFW :1010 (RC:-2147205008): DirectShow: rendering 2 frames of 40 x 24 through "
              "\"Fixed Size\" failed: the compressor refuses the frames (0x80044070)");
}

// Three kinds of bad input go through each movie format in turn: files that cannot be read, tracks
// without pixels, and unusable frames in the middle of a recording. The point where a format
// refuses may differ, but the result must be 1999 with a usable message.
TEST_F(ServicesTest, BadInputFailsWithAMessageAndKeepsWhatWasWritten) {
    const std::string text = dir.File("letter.avi");
    velmtest::WriteFile(text, std::vector<uint8_t>(500, 'L'));
    for (const char* formatName : {"VFW Codec", "Generic AVI", "DirectShow Filter"}) {
        SCOPED_TRACE(formatName);
        ServicesPtr services(new VELMMediaMovieServices());
        const int format = FormatIndex(*services, formatName);
        ASSERT_NE(format, 0);

        // Missing file and a file that is no movie: refused when opened, or
        // (the library's own reader opens any file) at the first frame.
        for (const std::string& file : {dir.File("absent.avi"), text}) {
            services->SetMovieFormat(format);
            long result = services->OpenMovieFile(file.c_str());
            VELPixelImage* none = nullptr;
            // A refusal at the open and one at the first frame both pass. The pointer has to stay
            // null either way, so a caller never receives an image together with an error.
            if (result == 0)
                result = services->GetImageFrame(&none, nullptr, 0, 1, 0);
            EXPECT_EQ(result, 1999) << file;
            EXPECT_EQ(none, nullptr);
            services->CloseMovieFile(nullptr);
            EXPECT_FALSE(services->GetLastErrorMsg().str().empty());
            EXPECT_NE(services->GetLastErrorMsg(), " ");
        }

        // Tracks without pixels.
        for (auto [width, height] : std::vector<std::pair<int, int>>{{0, 0}, {-16, 16}}) {
            const std::string file = dir.File(std::string("nosize_") + formatName);
            // Creating the file succeeds, since the size is not known until the track is added.
            // The call also clears the error left by the unreadable files above, without which the
            // track would be refused for the wrong reason.
            long result = services->CreateMovieFile(file.c_str(), format);
            EXPECT_EQ(result, 0);
            result = services->AddImageTrack(Track(width, height, kRate, kDIB).get());
            // Whether the track, the frame or the close reports the missing pixels depends on the
            // format, so the test goes on until one of them fails and checks only that last
            // result.
            if (result == 0)
                result = services->AddImageFrame(MovingPicture(16, 16, 0).get());
            if (result == 0)
                result = services->CloseMovieFile(nullptr);
            EXPECT_EQ(result, 1999) << width << "x" << height;
            EXPECT_NE(services->GetLastErrorMsg(), " ");
        }

        // A null image and an image of 3 bytes a pixel in the middle of a
        // recording.
        const std::string file = dir.File(std::string("bad_") + formatName + ".avi");
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), format), 0);
        ASSERT_EQ(services->AddImageTrack(Track(64, 48, kRate, kDIB).get()), 0);
        for (int f = 0; f < 4; ++f)
            ASSERT_EQ(services->AddImageFrame(MovingPicture(64, 48, f).get()), 0);
        EXPECT_EQ(services->AddImageFrame(nullptr), 1999);
        ImagePtr rgb = MovingPicture(64, 48, 4, VELPixelImage::FormatRGB);
        // This is the first frame after the null image. The value 0 expected for "Generic AVI"
        // also shows that refusing the null image did not end the recording.
        const long rgbResult = services->AddImageFrame(rgb.get());
        if (std::string(formatName) == "Generic AVI") {
            // The library's own writer takes 3 bytes a pixel.
            EXPECT_EQ(rgbResult, 0);
        } else {
            EXPECT_EQ(rgbResult, 1999);
            EXPECT_NE(services->GetLastErrorMsg(), " ");
        }
        // The result is not checked, because after a refused frame the close may have nothing left
        // to do or may repeat the error. What counts is whether the file can be read afterwards.
        services->CloseMovieFile(nullptr);
        // Whatever was recorded before is complete.
        ServicesPtr reader(new VELMMediaMovieServices());
        reader->SetMovieFormat(format);
        ASSERT_EQ(reader->OpenMovieFile(file.c_str()), 0) << reader->GetLastErrorMsg();
        VELPixelImage* raw = nullptr;
        ASSERT_EQ(reader->GetImageFrame(&raw, nullptr, 0, 1, 0), 0);
        ImagePtr frame(raw);
        ASSERT_NE(frame, nullptr);
        // The bound is low because the formats count differently. Four good frames give 4 + 1 = 5
        // with Video for Windows and 4 / 2 = 2 with DirectShow, while "Generic AVI" has also taken
        // the frame of 3 bytes a pixel and holds 5.
        EXPECT_GE(reader->GetCurrentMovieNBFrames(nullptr), 2);
    }
}

// ---------------------------------------------------------------------------
// The facade's own answers

TEST_F(ServicesTest, AFacadeWithoutCodec) {
    std::unique_ptr<FailingServices, Releaser> services(FailingServices::Make());
    EXPECT_EQ(services->GetLastErrorMsg(), "Video Library : Initialization Failed ");
    ImagePtr image = MovingPicture(8, 8, 0);
    ParametersPtr track = Track(8, 8, kRate);
    VELPixelImage* untouched = image.get();
    // The pointer starts out at a real image, so a failed GetImageFrame that cleared or replaced
    // it would be noticed. The image still belongs to the variable of that name, and out must not
    // be released.
    VELPixelImage* out = untouched;
    // The elements of a braced list are evaluated from left to right, so the six calls run in the
    // order of a normal session: create, track, frame, close, open, read.
    const std::vector<long> results = {
        services->CreateMovieFile(dir.File("x").c_str(), 1),
        services->AddImageTrack(track.get()),
        services->AddImageFrame(image.get()),
        services->CloseMovieFile(nullptr),
        services->OpenMovieFile(dir.File("x").c_str()),
        services->GetImageFrame(&out, nullptr, 0, 1, 0),
    };
    EXPECT_EQ(results, std::vector<long>(6, 1999));
    EXPECT_EQ(out, untouched);
    // Without a codec the options dialog answers 0 and not an error, unlike the built-in formats
    // of a working facade, which answer VEL_E_FAIL.
    EXPECT_EQ(services->SetOptionsDialog(nullptr), 0);
    EXPECT_EQ(services->GetMovieWidth(nullptr), 0);
    EXPECT_EQ(services->GetMovieHeight(nullptr), 0);
    EXPECT_EQ(services->GetMovieRate(nullptr), 0.0);
    EXPECT_EQ(services->GetCurrentMovieNBFrames(nullptr), 0);
    EXPECT_EQ(services->GetCurrentMovie(), nullptr);
    EXPECT_EQ(services->GetCurrentMovieCodec(), 0);
    EXPECT_EQ(services->GetMovieFormat(), 1);
    EXPECT_EQ(services->IsFastInternalCompressionSupported(1), 0);
    EXPECT_EQ(services->GetFastInternalCompressionExtension(), "NULL");
    EXPECT_EQ(services->GetAvailableFormats().Size(), 0);
    EXPECT_EQ(services->GetAvailableSuffixes().Size(), 0);
    VELListValVELUnicodeString* formats = nullptr;
    VELListValVELUnicodeString* suffixes = nullptr;
    // The two pointers are set to the facade's own lists and not to copies, so the caller must not
    // delete them. Without a codec the lists are empty, but the pointers are still valid and
    // distinct.
    services->GetAvailableVideoFormats(formats, suffixes);
    EXPECT_EQ(formats, &services->GetAvailableFormats());
    EXPECT_EQ(suffixes, &services->GetAvailableSuffixes());
    EXPECT_NE(formats, suffixes);
    // With no codec to pass them on to, the setters have no effect: the format asked for next is
    // still 1 and not 3.
    services->SetMovieFormat(3);
    services->SetCurrentMovie(nullptr);
    services->SetCurrentMovieCodec(5);
    EXPECT_EQ(services->GetMovieFormat(), 1);
    // Filling in track parameters needs no codec, so this call works even here. Each call hands
    // out a new object that the caller has to delete.
    std::unique_ptr<VELM_PARAMS> params(services->SetImageTrackParams(
        4, 4, 1.0, VELMoviePackingDefault, VELMovieCompSchemeDefault, VELMovieOrientationNormal));
    EXPECT_NE(params, nullptr);
}

TEST_F(ServicesTest, ListsQueriesAndOptions) {
    ServicesPtr services(new VELMMediaMovieServices());
    EXPECT_EQ(services->GetMovieFormat(), 1);
    const VELListValVELUnicodeString& formats = services->GetAvailableFormats();
    ASSERT_EQ(formats.Size(), 4);
    EXPECT_EQ(formats[1], "VFW Codec");
    EXPECT_EQ(formats[2], "DirectShow Filter");
    EXPECT_EQ(formats[3], "Generic AVI");
    EXPECT_EQ(formats[4], "Still Image Capture");
    EXPECT_EQ(services->GetAvailableSuffixes()[2], ".mpg");
    VELListValVELUnicodeString* names = nullptr;
    VELListValVELUnicodeString* suffixes = nullptr;
    services->GetAvailableVideoFormats(names, suffixes);
    EXPECT_EQ(names, &formats);
    EXPECT_EQ(suffixes, &services->GetAvailableSuffixes());
    EXPECT_EQ(services->GetFastInternalCompressionExtension(), ".avi");

    // Pairs of format index and expected answer: "VFW Codec" and "Generic AVI" support fast
    // internal compression, "DirectShow Filter" and "Still Image Capture" do not.
    const std::vector<std::pair<int, int>> fast = {{1, 1}, {2, 0}, {3, 1}, {4, 0}};
    for (const auto& [index, answer] : fast)
        EXPECT_EQ(services->IsFastInternalCompressionSupported(index), answer) << index;
    // The platform formats offer a compressor choice (here cancelled), the
    // built-in ones refuse.
    velmtest::CompressorDialogPlayer player(nullptr);
    for (int index = 1; index <= 4; ++index) {
        services->SetMovieFormat(index);
        EXPECT_EQ(services->GetMovieFormat(), index);
        EXPECT_EQ(services->SetOptionsDialog(nullptr), index <= 2 ? 0 : VEL_E_FAIL) << index;
    }
    // Two formats answered 0, but only Video for Windows went through the compressor dialog that
    // the player handles. DirectShow opened a dialog of the host instead, which is still open
    // after the loop and has to be closed by hand below.
    EXPECT_EQ(player.Opened(), 1);
    auto* options = dynamic_cast<VELDlgDialog*>(VELDialog::FindDialog("MediaOptions"));
    ASSERT_NE(options, nullptr);
    options->PressCancel();
    // Cancelling does not destroy the dialog at once; that happens in this call, which answers how
    // many it destroyed. Leaving it out would let the dialog live on into the next test.
    EXPECT_EQ(VELDialog::ProcessDelayedDestructions(), 1);

    std::unique_ptr<VELM_PARAMS> params(
        services->SetImageTrackParams(640, 480, 25.0, VELMoviePackingRGBA,
                                      VELMovieCompSchemeUncompressed, VELMovieOrientationFlipped));
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->width, 640);
    EXPECT_EQ(params->height, 480);
    EXPECT_EQ(params->rate, 25.0);
    EXPECT_EQ(params->packing, VELMoviePackingRGBA);
    EXPECT_EQ(params->compScheme, VELMovieCompSchemeUncompressed);
    EXPECT_EQ(params->orientation, VELMovieOrientationFlipped);
    EXPECT_EQ(services->GetMovieFormat(), 4);  // the codec is left alone

    // The current movie and its compressor code.
    services->SetMovieFormat(1);
    ASSERT_EQ(services->CreateMovieFile(dir.File("q").c_str(), 1), 0);
    // The handle is kept because the test is about to take the movie away from the facade and
    // needs it to give the movie back.
    void* movie = services->GetCurrentMovie();
    ASSERT_NE(movie, nullptr);
    ASSERT_EQ(services->AddImageTrack(Track(16, 16, kRate, kMJPG).get()), 0);
    EXPECT_EQ(services->GetCurrentMovieCodec(), kMJPG);
    EXPECT_EQ(services->GetMovieWidth(movie), 16);
    // Setting the current movie to null only makes the facade forget it and does not close it: the
    // same handle can be set again and then closes with 0.
    services->SetCurrentMovie(nullptr);
    EXPECT_EQ(services->GetCurrentMovie(), nullptr);
    services->SetCurrentMovie(movie);
    EXPECT_EQ(services->CloseMovieFile(movie), 0);
}

TEST_F(ServicesTest, DefaultTrackWhenNoneIsGiven) {
    ServicesPtr services(new VELMMediaMovieServices());
    ASSERT_EQ(services->CreateMovieFile(dir.File("defaults").c_str(), 1), 0);
    ASSERT_EQ(services->AddImageTrack(nullptr), 0);
    ParametersPtr defaults(new VELMMediaVideoParameters());
    int width = 0, height = 0;
    defaults->GetSize(width, height);
    EXPECT_EQ(services->GetMovieWidth(nullptr), width);
    EXPECT_EQ(services->GetMovieHeight(nullptr), height);
    // Video for Windows reports the rate in whole frames, so a fractional default loses its
    // fraction: 29.97 would come back as 29. Width and height come back unchanged.
    EXPECT_EQ(services->GetMovieRate(nullptr), std::floor(defaults->GetRate()));
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0);
}

// Assigning one facade to another shares the codec instead of copying it. Format changes serve as
// the probe: what one facade sets, the other must report, in both directions.
TEST_F(ServicesTest, AssignedFacadesShareOneCodec) {
    ServicesPtr first(new VELMMediaMovieServices());
    ServicesPtr second(new VELMMediaMovieServices());
    first->SetMovieFormat(3);
    *second = *first;
    EXPECT_EQ(second->GetMovieFormat(), 3);  // the same codec
    second->SetMovieFormat(4);
    EXPECT_EQ(first->GetMovieFormat(), 4);
    *second = *second;
    // Self-assignment must leave the codec alive. An assignment that gave up its old reference
    // before taking the new one could destroy the codec while still using it.
    EXPECT_EQ(second->GetMovieFormat(), 4);
    // Each facade releases its own reference: no codec is released twice.
    first.reset();
    EXPECT_EQ(second->GetMovieFormat(), 4);
    // Recording needs the codec itself and not just a remembered number, so this shows that it
    // outlived the facade that created it.
    ASSERT_EQ(second->CreateMovieFile(dir.File("shared").c_str(), 1), 0);
    EXPECT_EQ(second->CloseMovieFile(nullptr), 0);
}

// Two facades recording and reading through the pool at once, on two
// threads of the caller: the engines share the pool and nothing else (the
// ThreadSanitizer build runs this).
TEST_F(ServicesTest, TwoFacadesRecordAndReadThroughThePoolAtOnce) {
    velmtest::PoolThreads pool(4);
    struct Job {
        const char* format;
        int code;
        const char* name;
        const char* written;
    };
    const Job jobs[] = {{"Generic AVI", 0, "pool_generic", "pool_generic.avi"},
                        {"VFW Codec", kMJPG, "pool_vfw", "pool_vfw.avi"},
                        {"Still Image Capture", 0, "pool_still", "pool_still_00.jpg"}};
    // With 14 frames the still-image reader has four to find, numbers 10 to 13, and the other two
    // engines have all 14.
    constexpr int W = 96, H = 64, kCount = 14;
    // Records one movie, reads it back and stores the number of good frames, or -1 when recording
    // or opening failed. The outcome travels through readBack, and the test looks at it only after
    // both runs have ended, so the threads need no lock for it.
    auto run = [&](const Job& job, int* readBack) {
        *readBack = -1;
        ServicesPtr services(new VELMMediaMovieServices());
        const int format = FormatIndex(*services, job.format);
        if (services->CreateMovieFile(dir.File(job.name).c_str(), format) != 0 ||
            services->AddImageTrack(Track(W, H, kRate, job.code).get()) != 0)
            return;
        for (int f = 0; f < kCount; ++f) {
            if (services->AddImageFrame(MovingPicture(W, H, f).get()) != 0)
                return;
        }
        if (services->CloseMovieFile(nullptr) != 0)
            return;
        ServicesPtr reader(new VELMMediaMovieServices());
        reader->SetMovieFormat(format);
        if (reader->OpenMovieFile(dir.File(job.written).c_str()) != 0)
            return;
        // Stills are read by two-digit names: frames 0 to 9 were written as
        // "_0" .. "_9", so the still engine reads from frame 10 on.
        const bool still = job.code == 0 && std::strstr(job.format, "Still") != nullptr;
        int frames = 0;
        for (int f = still ? 10 : 0; f < kCount; ++f, ++frames) {
            VELPixelImage* raw = nullptr;
            if (reader->GetImageFrame(&raw, nullptr, f, 1, 0) != 0 || !raw)
                break;
            ImagePtr frame(raw);
            // A frame that differs too much ends the count just like one that cannot be read, so a
            // movie damaged by the other thread shows up as a number that is too small.
            if (MeanDifference(frame.get(), MovingPicture(W, H, f).get()) > 8.0)
                break;
        }
        reader->CloseMovieFile(nullptr);
        *readBack = frames;
    };
    // Every pair of engines, side by side.
    for (int a = 0; a < 3; ++a) {
        // Starting at b = a gives six pairs, 3 + 2 + 1, and includes each engine running beside a
        // second copy of itself.
        for (int b = a; b < 3; ++b) {
            SCOPED_TRACE(std::string(jobs[a].name) + " beside " + jobs[b].name);
            Job second = jobs[b];
            std::string secondName = std::string(jobs[b].name) + "_2";
            std::string secondWritten = jobs[b].written;
            // The suffix goes in right after the base name, so the second job has its own files:
            // "pool_generic.avi" becomes "pool_generic_2.avi" and "pool_still_00.jpg" becomes
            // "pool_still_2_00.jpg", which still ends in the '_' and number that the still reader
            // cuts off.
            secondWritten.insert(std::strlen(jobs[b].name), "_2");
            // The job only points into these two strings. They stay valid because the thread is
            // joined before the loop body ends.
            second.name = secondName.c_str();
            second.written = secondWritten.c_str();
            int readA = 0, readB = 0;
            std::thread other([&] { run(second, &readB); });
            run(jobs[a], &readA);
            other.join();
            // Index 2 is the still-image job, which reads 14 - 10 = 4 frames. Checking the exact
            // number also catches a run that stopped early or left -1.
            EXPECT_EQ(readA, a == 2 ? kCount - 10 : kCount);
            EXPECT_EQ(readB, b == 2 ? kCount - 10 : kCount);
        }
    }
}

}  // namespace
