// The DirectShow engine's staged frames when staging goes wrong: a frame
// that cannot be staged fails with the system's reason (engine and codec);
// a movie renders only its own frames after a failed one; a failed close
// keeps its reason and the next close tries again; impossible rates and
// tracks are refused at the track. (Staging directories of processes that
// were killed: tests/tools/VelmmediaStagingTest.cpp, with real processes.)
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "backends/MovieDXTestSupport.h"
#include "backends/VELMMediaMovieDX.h"
#include "backends/dshow/VELDShow.h"
#include "backends/dshow/VELDShowObjects.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "host/VELPixelImage.h"
#include "host/VELTestSeams.h"
#include "movie/VELMMediaMovieServices.h"
#include "movie/VELMMediaVideoParameters.h"
#include "support/HostileFiles.h"
#include "support/MovieTestSupport.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

namespace {

using Access = VELMMediaMovieDXTestAccess;
using velmtest::DirectoryEntries;
using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::ScopedEnv;
using velmtest::ServicesPtr;
using velmtest::StagingDirectories;
using velmtest::TempDir;

ParametersPtr Track(int width, int height, float rate) {
    ParametersPtr p(new VELMMediaVideoParameters());
    p->SetSize(width, height);
    p->SetRate(rate);
    return p;
}

ImagePtr Flat(int width, int height, unsigned char r, unsigned char g, unsigned char b) {
    ImagePtr image(new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    unsigned char* p = image->GetPixelsToModify();
    for (int i = 0; i < width * height; ++i, p += 4) {
        p[0] = r;
        p[1] = g;
        p[2] = b;
        p[3] = 255;
    }
    return image;
}

// ffprobe's decoded frame count of the first video stream, -1 when it does
// not read the file.
int ProbeFrames(const std::string& path) {
    std::string out;
    if (velmtest::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                       "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                      &out) != 0 ||
        out.empty())
        return -1;
    return std::atoi(out.c_str());
}

class DirectShowStaging : public DirectShowEngineTest {
  protected:
    // A recording on the engine: the movie, a track and the frames.
    static int Record(VELMMediaMovieDX& engine, const std::string& file, int frames) {
        int failures = engine.CreateMovieFile(file.c_str(), -1) != 0;
        failures += engine.AddImageTrack(Track(32, 16, 25).get()) != 0;
        std::vector<unsigned char> rgba = velmtest::RgbaPicture(32, 16, 0);
        for (int i = 0; i < frames; ++i)
            failures += engine.AddImageFrame(rgba.data(), 32, 16, 4) != 0;
        return failures;
    }

    // The facade on the DirectShow format with a movie and a track made.
    ServicesPtr NewMovie(const std::string& file, int width = 64, int height = 48) {
        ServicesPtr services(new VELMMediaMovieServices());
        const int format = velmtest::FormatIndex(*services, "DirectShow Filter");
        EXPECT_NE(format, 0);
        EXPECT_EQ(services->CreateMovieFile(file.c_str(), format), 0);
        EXPECT_EQ(services->AddImageTrack(Track(width, height, 25).get()), 0);
        return services;
    }
};

// ---------------------------------------------------------------------------
// Frames handed over to the pool

TEST_F(DirectShowStaging, FramesHandedOverAreStagedAsOnOneThread) {
    // Reduced from a large track, fitted to a track of another size, and
    // staged as they are.
    struct Size {
        int track, trackHeight, frame, frameHeight;
    };
    const Size sizes[] = {{642, 483, 642, 483}, {96, 48, 101, 50}, {32, 16, 32, 16}};
    for (const Size& size : sizes) {
        SCOPED_TRACE(std::to_string(size.track) + "x" + std::to_string(size.trackHeight));
        std::vector<std::vector<uint8_t>> staged[2];
        for (int run = 0; run < 2; ++run) {
            velmtest::PoolThreads pool(run == 0 ? 1 : 8);
            VELMMediaMovieDX engine;
            ASSERT_EQ(engine.CreateMovieFile(_tmp.File("m.avi").c_str(), -1), 0);
            ASSERT_EQ(engine.AddImageTrack(Track(size.track, size.trackHeight, 25).get()), 0);
            std::vector<unsigned char> rgba;
            for (int f = 0; f < 12; ++f) {
                rgba = velmtest::RgbaPicture(size.frame, size.frameHeight, f);
                ASSERT_EQ(engine.AddImageFrame(rgba.data(), size.frame, size.frameHeight, 4), 0);
                // The caller's buffer is its own again once the call returns.
                std::fill(rgba.begin(), rgba.end(), 0x5A);
            }
            Access::FinishStaging(engine);
            const std::string dir = Access::StagingPath(engine);
            for (int f = 0; f < 12; ++f)
                staged[run].push_back(
                    velmtest::ReadFile(dir + "test_" + std::to_string(f) + ".bmp"));
            ASSERT_GE(staged[run][0].size(), 54u);
        }
        EXPECT_TRUE(staged[0] == staged[1]);
    }
}

TEST_F(DirectShowStaging, AFrameHandedOverThatCannotBeStagedIsReportedWithItsNumber) {
    velmtest::PoolThreads pool(8);
    for (const bool byTheClose : {false, true}) {
        SCOPED_TRACE(byTheClose ? "by the close" : "by the next call");
        VELPlatformFaults::Reset();
        VELMMediaMovieDX engine;
        ASSERT_EQ(Record(engine, _tmp.File(byTheClose ? "c.avi" : "n.avi"), 2), 0);
        Access::FinishStaging(engine);
        // Frame 2's rows do not fit: its call has returned by then.
        VELPlatformFaults::SetOnce("write", ENOSPC, 2);
        std::vector<unsigned char> rgba = velmtest::RgbaPicture(32, 16, 2);
        EXPECT_EQ(engine.AddImageFrame(rgba.data(), 32, 16, 4), 0);
        Access::FinishStaging(engine);
        const std::string expected = "frame 2 cannot be staged as " + Access::StagingPath(engine) +
                                     "test_2.bmp: " + std::strerror(ENOSPC);
        if (byTheClose) {
            EXPECT_EQ(engine.CloseMovie(), 1);
        } else {
            EXPECT_EQ(engine.AddImageFrame(rgba.data(), 32, 16, 4), 1);
        }
        EXPECT_EQ(std::string(engine.GetLastFailure()), expected);
        EXPECT_EQ(engine.GetLastFailureCode(), ENOSPC);
        // Said once: the movie is then made without that frame's picture.
        EXPECT_EQ(engine.CloseMovie(), 0);
        EXPECT_TRUE(velmtest::FileExists(_tmp.File(byTheClose ? "c.avi" : "n.avi")));
    }
}

// ---------------------------------------------------------------------------
// Frames that cannot be staged

struct StagingFault {
    const char* name;
    const char* operation;  // null: a real temporary directory that fails
    int error;
    int skip;            // calls of the operation that pass first
    int failAt;          // the frame that fails
    const char* tmpdir;  // under the test's directory; null: the directory itself
};

TEST_F(DirectShowStaging, FramesThatCannotBeStagedFailWithTheSystemsReason) {
    // On one thread each frame is staged by its own call (with more it is
    // handed over: see DirectShowStaging.FramesHandedOver*).
    velmtest::PoolThreads oneThread(1);
    velmtest::WriteFile(_tmp.File("plain-file"), {'x'});
    const StagingFault cases[] = {
        // A disk without room for the staging directory.
        {"no room for the directory", "mkdtemp", ENOSPC, 0, 0, nullptr},
        // No inode left for frame 1's file.
        {"no inode for the file", "open", ENOSPC, 0, 1, nullptr},
        // Frame 1's rows do not fit (three writes a frame: two headers, the rows).
        {"the rows do not fit", "write", ENOSPC, 2, 1, nullptr},
        {"over quota at the header", "write", EDQUOT, 0, 1, nullptr},
        {"the temporary directory is missing", nullptr, ENOENT, 0, 0, "missing"},
        {"the temporary directory is a file", nullptr, ENOTDIR, 0, 0, "plain-file"},
    };
    for (const StagingFault& c : cases) {
        SCOPED_TRACE(c.name);
        VELPlatformFaults::Reset();
        const std::string tmp = c.tmpdir ? _tmp.File(c.tmpdir) : _tmp.path();
        ScopedEnv tmpEnv("TMPDIR", tmp.c_str());
        VELMMediaMovieDX engine;
        ASSERT_EQ(Record(engine, _tmp.File("m.avi"), c.failAt), 0);
        if (c.operation)
            VELPlatformFaults::SetOnce(c.operation, c.error, c.skip);
        std::vector<unsigned char> rgba = velmtest::RgbaPicture(32, 16, 1);
        EXPECT_EQ(engine.AddImageFrame(rgba.data(), 32, 16, 4), 1);
        EXPECT_EQ(engine.GetLastFailureCode(), c.error);
        const std::string dir = Access::StagingPath(engine);
        const std::string frame = "frame " + std::to_string(c.failAt);
        const std::string expected =
            dir.empty() ? frame + " cannot be staged: no staging directory in " + tmp +
                              "/: " + std::strerror(c.error)
                        : frame + " cannot be staged as " + dir + "test_" +
                              std::to_string(c.failAt) + ".bmp: " + std::strerror(c.error);
        EXPECT_EQ(std::string(engine.GetLastFailure()), expected);
        // The frame has no file (a part written is removed) and no place on
        // the timeline; the frames before it are untouched.
        std::vector<std::string> staged;
        for (int i = 0; i < c.failAt; ++i)
            staged.push_back("test_" + std::to_string(i) + ".bmp");
        if (!dir.empty()) {
            EXPECT_EQ(DirectoryEntries(dir), staged);
        }
        veldshow::TimelineNode* group = veldshow::NodeOf(Access::Group(engine));
        ASSERT_NE(group, nullptr);
        EXPECT_EQ(group->tracks.size(), static_cast<size_t>(c.failAt));
    }
}

struct MovieFault {
    const char* name;
    const char* operation;
    int skip;
    int goodFrames;  // frames accepted before the one that fails
};

// A frame that cannot be staged is told, with its reason, by its own call;
// the recording goes on with the next frames, and the close renders them and
// fails naming the frame missing.
TEST_F(DirectShowStaging, AFrameThatCannotBeStagedIsToldAndTheRecordingGoesOn) {
    const MovieFault cases[] = {
        {"the first frame", "mkdtemp", 0, 0},
        {"the fourth frame", "open", 3, 3},
    };
    for (const MovieFault& c : cases) {
        SCOPED_TRACE(c.name);
        VELPlatformFaults::Reset();
        const std::string movie = _tmp.File(std::string("staged_") + c.operation + ".avi");
        ServicesPtr services = NewMovie(movie);
        VELPlatformFaults::SetOnce(c.operation, ENOSPC, c.skip);
        for (int f = 0; f < c.goodFrames; ++f)
            ASSERT_EQ(services->AddImageFrame(Flat(64, 48, 200, 100, 50).get()), 0);
        EXPECT_EQ(services->AddImageFrame(Flat(64, 48, 200, 100, 50).get()), 1999);
        const std::string message = services->GetLastErrorMsg().str();
        const std::string frame = std::to_string(c.goodFrames);
        const std::string head =
            "VFW :1008 (RC:28): DirectShow: frame " + frame + " cannot be staged";
        EXPECT_EQ(message.rfind(head, 0), 0u) << message;
        EXPECT_NE(message.find(": No space left on device"), std::string::npos) << message;
        EXPECT_EQ(services->AddImageFrame(Flat(64, 48, 200, 100, 50).get()), 0)
            << services->GetLastErrorMsg();
        EXPECT_EQ(services->CloseMovieFile(nullptr), 1999);
        EXPECT_EQ(services->GetLastErrorMsg().str(),
                  "VFW :1008 (RC:1): DirectShow: the movie was rendered without frame " + frame +
                      ", which could not be recorded when given");
        // The movie spans every frame given; nothing stays staged.
        EXPECT_EQ(ProbeFrames(movie), c.goodFrames + 2);
        EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());
    }
}

// ---------------------------------------------------------------------------
// One movie, its own frames

TEST_F(DirectShowStaging, AMovieAfterAFailedCloseRendersOnlyItsOwnFrames) {
    // The engine: the next movie drops what the failed close left staged.
    {
        VELMMediaMovieDX engine;
        ASSERT_EQ(Record(engine, "/dev/full", 3), 0);
        ASSERT_EQ(engine.CloseMovie(), 1);
        ASSERT_EQ(StagingDirectories(_tmp.path()).size(), 1u);
        ASSERT_EQ(engine.CreateMovieFile(_tmp.File("next.avi").c_str(), -1), 0);
        EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());
        EXPECT_STREQ(engine.GetLastFailure(), "");
        // No track yet: the earlier movie's timeline is gone too, and a
        // movie without a frame recorded does not close as a success.
        std::vector<unsigned char> rgba = velmtest::RgbaPicture(32, 16, 0);
        EXPECT_EQ(engine.AddImageFrame(rgba.data(), 32, 16, 4), 1);
        EXPECT_STREQ(engine.GetLastFailure(), "frame 0: the movie has no track");
        EXPECT_EQ(engine.CloseMovie(), 1);
        EXPECT_FALSE(velmtest::FileExists(_tmp.File("next.avi")));
    }

    // The codec: a red movie that cannot be written, then a blue one.
    ServicesPtr services = NewMovie("/dev/full");
    for (int f = 0; f < 3; ++f)
        ASSERT_EQ(services->AddImageFrame(Flat(64, 48, 250, 10, 10).get()), 0);
    EXPECT_EQ(services->CloseMovieFile(nullptr), 1999);
    const std::string blue = _tmp.File("blue.avi");
    const int format = velmtest::FormatIndex(*services, "DirectShow Filter");
    ASSERT_EQ(services->CreateMovieFile(blue.c_str(), format), 0);
    ASSERT_EQ(services->AddImageTrack(Track(64, 48, 25).get()), 0);
    for (int f = 0; f < 2; ++f)
        ASSERT_EQ(services->AddImageFrame(Flat(64, 48, 10, 10, 250).get()), 0);
    ASSERT_EQ(services->CloseMovieFile(nullptr), 0) << services->GetLastErrorMsg();
    // Nothing of the red movie's failure stays in the message.
    EXPECT_EQ(services->GetLastErrorMsg(), " ");
    EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());

    EXPECT_EQ(ProbeFrames(blue), 2);
    VELMMediaMovieDX reader;
    ASSERT_EQ(reader.OpenMovie(blue.c_str()), 0);
    unsigned char* first = reader.GetImageFrame(0);
    ASSERT_NE(first, nullptr);
    // Blue, not the red of the failed movie (Motion-JPEG rounds a saturated
    // colour by a few levels).
    const unsigned char* centre = first + (24 * 64 + 32) * 4;
    EXPECT_NEAR(centre[0], 10, 4);
    EXPECT_NEAR(centre[2], 250, 4);
    std::free(first);
}

TEST_F(DirectShowStaging, AFailedCloseKeepsItsReasonAndTheNextCloseTriesAgain) {
    const std::string movie = _tmp.File("retried.avi");
    ServicesPtr services = NewMovie(movie);
    for (int f = 0; f < 3; ++f)
        ASSERT_EQ(services->AddImageFrame(Flat(64, 48, 40, 200, 90).get()), 0);
    VELPlatformFaults::SetOnce("IMediaControl::Run", E_FAIL);
    EXPECT_EQ(services->CloseMovieFile(nullptr), 1999);
    EXPECT_EQ(services->GetLastErrorMsg(),
              "VFW :1010 (RC:-2147467259): DirectShow: rendering 3 frames of 64 x 48 through "
              "\"MJPEG (Motion JPEG)\" failed: platform result 0x80004005");
    // The reason stays for the other operations, which refuse...
    EXPECT_EQ(services->AddImageFrame(Flat(64, 48, 40, 200, 90).get()), 1999);
    EXPECT_FALSE(velmtest::FileExists(movie));
    EXPECT_EQ(StagingDirectories(_tmp.path()).size(), 1u);
    // ...but a later close renders the movie, and nothing of the failure
    // stays.
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0);
    EXPECT_EQ(services->GetLastErrorMsg(), " ");
    EXPECT_EQ(ProbeFrames(movie), 3);
    EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());

    // A close that keeps failing keeps its reason; the codec's end takes the
    // staged frames away.
    {
        ServicesPtr full = NewMovie("/dev/full", 32, 16);
        ASSERT_EQ(full->AddImageFrame(Flat(32, 16, 1, 2, 3).get()), 0);
        const std::string reason =
            "VFW :1010 (RC:-2147205010): DirectShow: rendering 1 frames of 32 x 16 through "
            "\"MJPEG (Motion JPEG)\" failed: the movie file cannot be written (0x8004406E)";
        for (int attempt = 0; attempt < 2; ++attempt) {
            EXPECT_EQ(full->CloseMovieFile(nullptr), 1999);
            EXPECT_EQ(full->GetLastErrorMsg().str(), reason);
        }
        EXPECT_EQ(StagingDirectories(_tmp.path()).size(), 1u);
    }
    EXPECT_TRUE(StagingDirectories(_tmp.path()).empty());
}

// ---------------------------------------------------------------------------
// Impossible tracks

struct ImpossibleTrack {
    int width, height;
    float rate;
    const char* why;  // the message after "VFW :1005 (RC:1): DirectShow: "
};

TEST_F(DirectShowStaging, ImpossibleRatesAndTracksAreRefusedAtTheTrack) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const ImpossibleTrack cases[] = {
        {64, 48, 0.0f, "a rate of 0 frames a second cannot be recorded (from 1 to 1000)"},
        {64, 48, -1.0f, "a rate of -1 frames a second cannot be recorded (from 1 to 1000)"},
        {64, 48, nan, "a rate of nan frames a second cannot be recorded (from 1 to 1000)"},
        {64, 48, 0.5f, "a rate of 0.5 frames a second cannot be recorded (from 1 to 1000)"},
        {64, 48, inf, "a rate of inf frames a second cannot be recorded (from 1 to 1000)"},
        {64, 48, 2e7f, "a rate of 2e+07 frames a second cannot be recorded (from 1 to 1000)"},
        {64, 48, 1001.0f, "a rate of 1001 frames a second cannot be recorded (from 1 to 1000)"},
        {100000, 100000, 25.0f,
         "a track of 100000 x 100000 is larger than the pixel limit of 67108864 pixels"},
        {4, 48, 25.0f, "a track of 4 x 48 has no whole 8 x 8 block of pixels"},
    };
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = velmtest::FormatIndex(*services, "DirectShow Filter");
    for (const ImpossibleTrack& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string movie = _tmp.File("impossible.avi");
        ASSERT_EQ(services->CreateMovieFile(movie.c_str(), format), 0);
        EXPECT_EQ(services->AddImageTrack(Track(c.width, c.height, c.rate).get()), 1999);
        EXPECT_EQ(services->GetLastErrorMsg().str(),
                  std::string("VFW :1005 (RC:1): DirectShow: ") + c.why);
        // Neither the frames nor the close pretend to succeed.
        EXPECT_EQ(services->AddImageFrame(Flat(64, 48, 1, 2, 3).get()), 1999);
        EXPECT_EQ(services->CloseMovieFile(nullptr), 1999);
        EXPECT_FALSE(velmtest::FileExists(movie));
    }
    // The slowest and the fastest rates taken, and a track at the pixel limit.
    velmtest::ScopedPixelLimit limit(64 * 48);
    for (float rate : {1.0f, 1000.0f}) {
        SCOPED_TRACE(rate);
        ASSERT_EQ(services->CreateMovieFile(_tmp.File("edge.avi").c_str(), format), 0);
        EXPECT_EQ(services->AddImageTrack(Track(64, 48, rate).get()), 0);
        EXPECT_EQ(services->AddImageTrack(Track(64, 56, rate).get()), 1999);
        // One DirectShow movie at a time: this one ends before the next.
        services->CloseMovieFile(nullptr);
    }
}

}  // namespace
