// Results that say what the file holds: tracks and rates that no engine can
// record are refused where they are given, with the reason; a movie of no
// recorded frame does not close as a success; the pixel limit at its largest
// value; file names of any bytes; the AVI size limit says why.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIGenerator.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "host/VELTestSeams.h"
#include "movie/CodecTestSupport.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/MovieTestSupport.h"
#include "support/PlatformTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::FormatIndex;
using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::RgbaImage;
using velmtest::ServicesPtr;
using velmtest::TempDir;

constexpr int kDIB = 0x20424944;  // "DIB "

ParametersPtr Track(int width, int height, float rate) {
    ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(width, height);
    track->SetRate(rate);
    track->SetCodec(kDIB);
    return track;
}

std::string Message(const VELMMediaMovieServices& services) {
    return services.GetLastErrorMsg().str();
}

bool Exists(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0;
}

class RefusedTracks : public ::testing::Test {
  protected:
    void SetUp() override {
        velmtest::ResetPlatform();
        VELSetMaxImagePixels(0);
    }
    void TearDown() override { SetUp(); }
    TempDir dir;
};

// Every format refuses, at AddImageTrack, a track over the pixel limit, and
// every format that uses the rate refuses one that is no number of frames a
// second it can record; its frames and its close fail after it.
TEST_F(RefusedTracks, ImpossibleTracksAndRatesFailWhereTheyAreGiven) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* format;
        int width, height;
        float rate;
        const char* reason;  // what the message says
    };
    const char* kHuge =
        "a track of 100000 x 100000 pixels is more than the limit of 67108864 pixels";
    const char* kHugeDirectShow =
        "a track of 100000 x 100000 is larger than the pixel limit of 67108864 pixels";
    std::vector<Case> cases;
    for (const char* format :
         {"VFW Codec", "DirectShow Filter", "Generic AVI", "Still Image Capture"}) {
        // The DirectShow engine refuses its own, in its words.
        const bool dshow = std::string(format) == "DirectShow Filter";
        const char* tail = dshow ? " cannot be recorded (from 1 to 1000)" : "";
        cases.push_back({format, 100000, 100000, 25.0f, dshow ? kHugeDirectShow : kHuge});
        // The still-image engine never uses the rate and takes any.
        if (std::string(format) == "Still Image Capture")
            continue;
        for (float rate : {0.0f, -1.0f, nan, inf, -inf, 5e9f})
            cases.push_back({format, 64, 48, rate, tail});
        if (dshow)
            cases.push_back({format, 64, 48, 0.5f, tail});
    }
    int n = 0;
    for (const Case& c : cases) {
        const std::string what = std::string(c.format) + " " + std::to_string(c.width) + "x" +
                                 std::to_string(c.height) + " at " + std::to_string(c.rate);
        SCOPED_TRACE(what);
        ServicesPtr services(new VELMMediaMovieServices());
        const int format = FormatIndex(*services, c.format);
        ASSERT_NE(format, 0);
        const std::string file = dir.File("refused" + std::to_string(n++));
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), format), 0);
        EXPECT_EQ(services->AddImageTrack(Track(c.width, c.height, c.rate).get()), 1999);
        const std::string message = Message(*services);
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        if (c.width == 64) {
            char rate[64];
            std::snprintf(rate, sizeof rate, "a rate of %g frames a second", c.rate);
            EXPECT_NE(message.find(rate), std::string::npos) << message;
        }
        EXPECT_EQ(services->AddImageFrame(RgbaImage(64, 48, 0).get()), 1999);
        EXPECT_NE(services->CloseMovieFile(nullptr), 0);
    }
}

// Frames given and none recorded: the close does not answer 0.
TEST_F(RefusedTracks, AMovieOfNoRecordedFrameDoesNotCloseAsASuccess) {
    ServicesPtr services(new VELMMediaMovieServices());
    // Stills into a folder that does not exist.
    const std::string file = dir.File("missing/still");
    ASSERT_EQ(
        services->CreateMovieFile(file.c_str(), FormatIndex(*services, "Still Image Capture")), 0);
    ASSERT_EQ(services->AddImageTrack(Track(16, 16, 10.0f).get()), 0);
    for (int f = 0; f < 2; ++f)
        services->AddImageFrame(RgbaImage(16, 16, f).get());
    EXPECT_EQ(services->CloseMovieFile(nullptr), 1999);
    EXPECT_FALSE(Exists(file + "_0.jpg"));

    // DirectShow frames it cannot take (3 bytes a pixel).
    const std::string shown = dir.File("shown.avi");
    ASSERT_EQ(services->CreateMovieFile(shown.c_str(), FormatIndex(*services, "DirectShow Filter")),
              0);
    ASSERT_EQ(services->AddImageTrack(Track(64, 48, 10.0f).get()), 0);
    for (int f = 0; f < 2; ++f) {
        ImagePtr rgb(new VELPixelImage(64, 48, VELPixelImage::FormatRGB, nullptr,
                                       VELPixelImage::TakeOwnership));
        EXPECT_NE(services->AddImageFrame(rgb.get()), 0);
    }
    EXPECT_EQ(services->CloseMovieFile(nullptr), 1999);
    EXPECT_NE(Message(*services).find("none of the 2 frames given was recorded"), std::string::npos)
        << Message(*services);

    // A generic AVI movie given a track and no frame at all says so, and
    // leaves no empty file.
    const std::string empty = dir.File("empty");
    ASSERT_EQ(services->CreateMovieFile(empty.c_str(), FormatIndex(*services, "Generic AVI")), 0);
    ASSERT_EQ(services->AddImageTrack(Track(16, 16, 10.0f).get()), 0);
    EXPECT_EQ(services->CloseMovieFile(nullptr), 1999);
    EXPECT_NE(Message(*services).find("no frame was given"), std::string::npos)
        << Message(*services);
    EXPECT_FALSE(Exists(empty + ".avi"));
}

// The largest pixel limit the setting takes still lets every frame be read.
TEST_F(RefusedTracks, ThePixelLimitAtItsLargestValueReadsEveryFrame) {
    const std::string file = dir.File("limit.avi");
    {
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), FormatIndex(*services, "VFW Codec")), 0);
        ASSERT_EQ(services->AddImageTrack(Track(33, 17, 10.0f).get()), 0);
        for (int f = 0; f < 3; ++f)
            ASSERT_EQ(services->AddImageFrame(RgbaImage(33, 17, f).get()), 0);
        ASSERT_EQ(services->CloseMovieFile(nullptr), 0);
    }
    VELSetMaxImagePixels(std::numeric_limits<int64_t>::max());
    ASSERT_EQ(VELGetMaxImagePixels(), std::numeric_limits<int64_t>::max());
    ServicesPtr reader(new VELMMediaMovieServices());
    reader->SetMovieFormat(FormatIndex(*reader, "VFW Codec"));
    ASSERT_EQ(reader->OpenMovieFile(file.c_str()), 0) << Message(*reader);
    for (int f = 0; f < 3; ++f) {
        VELPixelImage* raw = nullptr;
        ASSERT_EQ(reader->GetImageFrame(&raw, nullptr, f, 1, 0), 0) << f << " " << Message(*reader);
        ImagePtr frame(raw);
        ASSERT_NE(frame, nullptr);
        ImagePtr expected = RgbaImage(33, 17, f);
        EXPECT_EQ(velmtest::MeanDifference(frame.get(), expected.get()), 0.0) << f;
    }
    reader->CloseMovieFile(nullptr);
}

// Names are bytes: two names that differ only in bytes that are no UTF-8
// make two files under exactly those names, and a name is never read as
// another one.
TEST_F(RefusedTracks, FileNamesOfAnyBytesReachTheSystemAsGiven) {
    for (const char* formatName : {"VFW Codec", "DirectShow Filter"}) {
        SCOPED_TRACE(formatName);
        const std::string tag = std::string(formatName).substr(0, 3);
        const std::vector<std::string> names = {dir.File(tag + "y\xFE.avi"),
                                                dir.File(tag + "y\xFD.avi")};
        ServicesPtr services(new VELMMediaMovieServices());
        const int format = FormatIndex(*services, formatName);
        ASSERT_NE(format, 0);
        for (size_t k = 0; k < names.size(); ++k) {
            ASSERT_EQ(services->CreateMovieFile(names[k].c_str(), format), 0);
            ASSERT_EQ(services->AddImageTrack(Track(64, 48, 10.0f).get()), 0);
            for (int f = 0; f <= static_cast<int>(k); ++f)
                ASSERT_EQ(services->AddImageFrame(RgbaImage(64, 48, f).get()), 0);
            ASSERT_EQ(services->CloseMovieFile(nullptr), 0) << Message(*services);
        }
        EXPECT_FALSE(Exists(dir.File(tag + "y\xEF\xBF\xBD.avi")));
        for (size_t k = 0; k < names.size(); ++k) {
            ASSERT_TRUE(Exists(names[k])) << k;
            ServicesPtr reader(new VELMMediaMovieServices());
            reader->SetMovieFormat(FormatIndex(*reader, "VFW Codec"));
            ASSERT_EQ(reader->OpenMovieFile(names[k].c_str()), 0) << Message(*reader);
            EXPECT_EQ(reader->GetCurrentMovieNBFrames(nullptr), static_cast<int>(k) + 2);
            reader->CloseMovieFile(nullptr);
        }
        // x\xFF.avi is absent; the file of the replacement character is not it.
        ASSERT_TRUE(
            velmtest::WriteFile(dir.File(tag + "x\xEF\xBF\xBD.avi"), velmtest::ReadFile(names[0])));
        ServicesPtr reader(new VELMMediaMovieServices());
        reader->SetMovieFormat(format);
        EXPECT_EQ(reader->OpenMovieFile(dir.File(tag + "x\xFF.avi").c_str()), 1999);
    }
}

// A success after a failure leaves no message of an error that is gone.
TEST_F(RefusedTracks, NoStaleMessageAfterASuccess) {
    ServicesPtr services(new VELMMediaMovieServices());
    EXPECT_EQ(services->CreateMovieFile(dir.File("missing/take.avi").c_str(),
                                        FormatIndex(*services, "VFW Codec")),
              1999);
    EXPECT_EQ(Message(*services).rfind("VFW :1003 (RC:", 0), 0u) << Message(*services);
    for (const char* format : {"DirectShow Filter", "VFW Codec"}) {
        SCOPED_TRACE(format);
        const std::string file =
            dir.File(std::string("good") + std::to_string(std::strlen(format)));
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), FormatIndex(*services, format)), 0);
        ASSERT_EQ(services->AddImageTrack(Track(64, 48, 10.0f).get()), 0);
        ASSERT_EQ(services->AddImageFrame(RgbaImage(64, 48, 0).get()), 0);
        ASSERT_EQ(services->CloseMovieFile(nullptr), 0);
        EXPECT_EQ(Message(*services), " ");
    }
}

// An H.264 track the encoder cannot take (sides its chroma planes cannot
// halve) is refused, and the refusal costs no memory (valgrind shows it).
TEST_F(RefusedTracks, AnH264TrackOfOddSidesIsRefusedWithoutALeak) {
    for (const char* name : {"odd.mp4", "odd.avi"}) {
        SCOPED_TRACE(name);
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_EQ(
            services->CreateMovieFile(dir.File(name).c_str(), FormatIndex(*services, "VFW Codec")),
            0);
        ParametersPtr track = Track(17, 9, 10.0f);
        track->SetCodec(0x34363248);  // "H264"
        EXPECT_EQ(services->AddImageTrack(track.get()), 1999);
        EXPECT_EQ(Message(*services).rfind("VFW :1007 (RC:", 0), 0u) << Message(*services);
    }
}

// The AVI writer's size limit reaches the caller with its reason.
TEST_F(RefusedTracks, TheAviSizeLimitSaysWhy) {
    using velmtest::TestCodec;
    velmtest::CodecPtr codec(TestCodec::WithBuiltInRows());
    const std::string file = dir.File("full.avi");
    ASSERT_NE(codec->CreateMovieFile(file.c_str(), 1), nullptr);
    ASSERT_EQ(codec->AddImageTrack(Track(2, 2, 10.0f).get()), 0);
    // Room for the headers and a few frames only, as a file near 4 GB has.
    const_cast<VELMMediaAVIGenerator*>(codec->Generator())->SetMaxRiffSize(2200);
    int result = 0;
    int frames = 0;
    for (; frames < 50 && result == 0; ++frames)
        result = codec->AddImageFrame(RgbaImage(2, 2, frames)->GetPixelsToRead(), 2, 2, 4, frames,
                                      1, nullptr);
    EXPECT_EQ(result, 1999);
    EXPECT_LT(frames, 50);
    ASSERT_NE(codec->GetLastErrorDetail(), nullptr);
    EXPECT_EQ(std::string(codec->GetLastErrorDetail()),
              "cannot write " + file +
                  ": the movie has reached the 4 GB an AVI file can hold; its frames so far are "
                  "kept");
}

// "VFW Codec" says why it refuses each track it cannot record.
TEST_F(RefusedTracks, EveryVfwCodecRefusalSaysWhy) {
    struct Case {
        int width, height;
        float rate;
        const char* reason;
    };
    const Case cases[] = {
        {0, 0, 25.0f, "a track of 0 x 0 has no pixels"},
        {-5, 10, 25.0f, "a track of -5 x 10 has no pixels"},
        {100000, 1, 25.0f, "at most 16384 pixels a side"},
        {65500, 1, 25.0f, "at most 16384 pixels a side"},
        {64, 48, 1e-6f, "a rate of 1e-06 frames a second cannot be recorded"},
        {64, 48, 2.1e9f, "a rate of 2.1e+09 frames a second cannot be recorded"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        ServicesPtr services(new VELMMediaMovieServices());
        const std::string file = dir.File("vfw" + std::to_string(n++) + ".avi");
        ASSERT_EQ(services->CreateMovieFile(file.c_str(), FormatIndex(*services, "VFW Codec")), 0);
        ParametersPtr track = Track(c.width, c.height, c.rate);
        track->SetCodec(0x47504A4D);  // "MJPG"
        EXPECT_EQ(services->AddImageTrack(track.get()), 1999);
        const std::string message = Message(*services);
        EXPECT_NE(message.find(std::string("VFW Codec: ")), std::string::npos) << message;
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    }
}

// A still wider or taller than a JPEG file holds is refused with the track,
// not at its second frame; the largest that fits is recorded.
TEST_F(RefusedTracks, AStillLargerThanAJpegIsRefusedAtTheTrack) {
    const char* kLimit = "at most 65500 pixels a side";
    struct Case {
        int width, height;
        bool refused;
    };
    const Case cases[] = {{65501, 1, true}, {1, 65501, true}, {100000, 2, true}, {65500, 1, false}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        ServicesPtr services(new VELMMediaMovieServices());
        const std::string file = dir.File("wide" + std::to_string(n++) + ".jpg");
        ASSERT_EQ(
            services->CreateMovieFile(file.c_str(), FormatIndex(*services, "Still Image Capture")),
            0);
        const long result = services->AddImageTrack(Track(c.width, c.height, 25.0f).get());
        if (c.refused) {
            EXPECT_EQ(result, 1999);
            EXPECT_NE(Message(*services).find(kLimit), std::string::npos) << Message(*services);
            continue;
        }
        ASSERT_EQ(result, 0) << Message(*services);
        for (int f = 0; f < 2; ++f)
            EXPECT_EQ(services->AddImageFrame(RgbaImage(c.width, c.height, f).get()), 0)
                << Message(*services);
        EXPECT_EQ(services->CloseMovieFile(nullptr), 0) << Message(*services);
        EXPECT_TRUE(Exists(dir.File("wide" + std::to_string(n - 1) + "_1.jpg")));
    }
}

// A DirectShow movie takes no frame after its close: the frame is refused
// with the reason, and the movie as closed stays whole.
TEST_F(RefusedTracks, DirectShowFramesAfterTheCloseAreRefused) {
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = FormatIndex(*services, "DirectShow Filter");
    if (format == 0)
        GTEST_SKIP() << "no DirectShow here";
    const std::string file = dir.File("closed.avi");
    ASSERT_EQ(services->CreateMovieFile(file.c_str(), format), 0);
    ASSERT_EQ(services->AddImageTrack(Track(64, 48, 10.0f).get()), 0);
    for (int f = 0; f < 2; ++f)
        ASSERT_EQ(services->AddImageFrame(RgbaImage(64, 48, f).get()), 0);
    ASSERT_EQ(services->CloseMovieFile(nullptr), 0) << Message(*services);
    EXPECT_EQ(services->AddImageFrame(RgbaImage(64, 48, 2).get()), 1999);
    EXPECT_NE(Message(*services).find("after the movie was closed"), std::string::npos)
        << Message(*services);
    std::string out;
    ASSERT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file},
                            &out),
              0);
    EXPECT_EQ(std::atoi(out.c_str()), 2) << out;
    // The next movie records as ever.
    const std::string next = dir.File("next.avi");
    ASSERT_EQ(services->CreateMovieFile(next.c_str(), format), 0);
    ASSERT_EQ(services->AddImageTrack(Track(64, 48, 10.0f).get()), 0);
    EXPECT_EQ(services->AddImageFrame(RgbaImage(64, 48, 0).get()), 0) << Message(*services);
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0) << Message(*services);
}

}  // namespace
