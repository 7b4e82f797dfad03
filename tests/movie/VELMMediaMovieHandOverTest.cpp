// Frames handed over: through the facade, "Generic AVI" and still images take
// the caller's pixels and return while the frames are written on the pool. A
// frame that fails later is reported with its number, nothing before it is
// lost, the close drains, the frames are in the file in the order given, and
// a recording killed part way keeps every frame but those in flight.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"
#include "host/VELTestSeams.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/MovieTestSupport.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"

namespace {

using velmtest::FormatIndex;
using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::ServicesPtr;

std::string Message(const VELMMediaMovieServices& services) {
    return VELString(services.GetLastErrorMsg()).CastToCharPtr();
}

ServicesPtr StartRecording(const std::string& file, const char* format, int width, int height) {
    ServicesPtr services(new VELMMediaMovieServices());
    EXPECT_EQ(services->CreateMovieFile(file.c_str(), FormatIndex(*services, format)), 0);
    ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(width, height);
    track->SetRate(25.0f);
    EXPECT_EQ(services->AddImageTrack(track.get()), 0);
    return services;
}

// Hands the frames over through one image whose pixels the caller rewrites
// after every call, as a render loop does: the frames are the library's
// once the call returns. The first call that failed, or -1.
int HandFramesOver(VELMMediaMovieServices& services, int width, int height, int frames) {
    ImagePtr image(new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    for (int f = 0; f < frames; ++f) {
        const std::vector<unsigned char> picture = velmtest::RgbaPicture(width, height, f);
        std::copy(picture.begin(), picture.end(), image->GetPixelsToModify());
        const long result = services.AddImageFrame(image.get());
        std::memset(image->GetPixelsToModify(), 0x5A, picture.size());
        if (result != 0)
            return f;
    }
    return -1;
}

// Frames of the generic AVI file that read back as recorded, from the first.
int FramesReadBack(const std::string& file, int width, int height, int most) {
    ServicesPtr reader(new VELMMediaMovieServices());
    reader->SetMovieFormat(FormatIndex(*reader, "Generic AVI"));
    if (reader->OpenMovieFile(file.c_str()) != 0)
        return -1;
    int frames = 0;
    for (; frames < most; ++frames) {
        VELPixelImage* raw = nullptr;
        if (reader->GetImageFrame(&raw, nullptr, frames, 1, 0) != 0 || !raw)
            break;
        ImagePtr frame(raw);
        if (velmtest::MeanDifference(frame.get(),
                                     velmtest::RgbaImage(width, height, frames).get()) != 0.0)
            break;
    }
    reader->CloseMovieFile(nullptr);
    return frames;
}

// ffmpeg's MD5 of every frame it decodes, in order.
std::vector<std::string> FrameHashes(const std::vector<std::string>& input) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(),
                {"-fps_mode", "passthrough", "-pix_fmt", "bgr24", "-f", "framemd5", "-"});
    std::string out;
    std::vector<std::string> hashes;
    if (velmtest::Run(argv, &out) != 0)
        return hashes;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

class HandOver : public ::testing::Test {
  protected:
    void TearDown() override { velseams::SetAviFrameWriteFails(-1); }
    velmtest::TempDir dir;
};

TEST_F(HandOver, AFrameThatFailsAfterItsCallReturnedIsReportedWithItsNumber) {
    constexpr int kWidth = 320, kHeight = 240, kFailing = 5;
    for (const int threads : {1, 2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        velmtest::PoolThreads pool(threads);
        velseams::SetAviFrameWriteFails(kFailing);
        const std::string file = dir.File("failing" + std::to_string(threads) + ".avi");
        ServicesPtr services = StartRecording(file, "Generic AVI", kWidth, kHeight);
        const int failedCall = HandFramesOver(*services, kWidth, kHeight, 20);
        // On one thread the frame's own call; on more, a later one (never
        // more than the frames in flight later).
        if (threads == 1) {
            EXPECT_EQ(failedCall, kFailing);
        } else {
            EXPECT_GE(failedCall, kFailing);
            EXPECT_LE(failedCall, kFailing + 4);
        }
        const std::string message = Message(*services);
        EXPECT_NE(message.find("frame " + std::to_string(kFailing) + " of"), std::string::npos)
            << message;
        EXPECT_NE(message.find(std::strerror(ENOSPC)), std::string::npos) << message;
        // The movie is refused the close while its error stands; when the
        // services go it is completed with every frame before the failed one.
        EXPECT_EQ(services->CloseMovieFile(nullptr), 1999);
        services.reset();
        velseams::SetAviFrameWriteFails(-1);
        EXPECT_EQ(FramesReadBack(file, kWidth, kHeight, 20), kFailing);
        std::string out;
        ASSERT_EQ(
            velmtest::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                           "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", file},
                          &out),
            0);
        EXPECT_EQ(std::atoi(out.c_str()), kFailing) << out;
    }
}

TEST_F(HandOver, AFullDiskWithFramesInFlightLosesNoFrameBeforeTheOneThatMetIt) {
    const std::string mountPoint = dir.File("small");
    ASSERT_EQ(mkdir(mountPoint.c_str(), 0700), 0);
    if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmount{mountPoint};
    // 160 x 120 uncompressed: 57.6 KB a frame, the disk is full after about
    // seventeen.
    constexpr int kWidth = 160, kHeight = 120;
    velmtest::PoolThreads pool(8);
    const std::string file = mountPoint + "/full.avi";
    ServicesPtr services = StartRecording(file, "Generic AVI", kWidth, kHeight);
    const int failedCall = HandFramesOver(*services, kWidth, kHeight, 100);
    ASSERT_GT(failedCall, 0);
    const std::string message = Message(*services);
    EXPECT_NE(message.find(std::strerror(ENOSPC)), std::string::npos) << message;
    const size_t at = message.find("frame ");
    ASSERT_NE(at, std::string::npos) << message;
    const int failedFrame = std::atoi(message.c_str() + at + 6);
    EXPECT_LE(failedFrame, failedCall);
    EXPECT_GE(failedFrame, failedCall - 4);
    services.reset();
    EXPECT_EQ(FramesReadBack(file, kWidth, kHeight, 100), failedFrame);
}

TEST_F(HandOver, FramesAreInTheFileInTheOrderGivenAndTheCloseDrainsThem) {
    // Odd sizes: rows with pad bytes, bands that do not divide the height.
    constexpr int kWidth = 641, kHeight = 363, kFrames = 40;
    std::vector<unsigned char> raw;
    for (int f = 0; f < kFrames; ++f) {
        const std::vector<unsigned char> picture = velmtest::RgbaPicture(kWidth, kHeight, f);
        raw.insert(raw.end(), picture.begin(), picture.end());
    }
    const std::string rawFile = dir.File("frames.rgba");
    ASSERT_TRUE(velmtest::WriteFile(rawFile, raw));
    // Our frames are bottom row first.
    const std::vector<std::string> expected = FrameHashes(
        {"-f", "rawvideo", "-pix_fmt", "rgba", "-s",
         std::to_string(kWidth) + "x" + std::to_string(kHeight), "-i", rawFile, "-vf", "vflip"});
    ASSERT_EQ(expected.size(), static_cast<size_t>(kFrames));
    for (const int threads : {1, 2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        velmtest::PoolThreads pool(threads);
        const std::string file = dir.File("order" + std::to_string(threads) + ".avi");
        ServicesPtr services = StartRecording(file, "Generic AVI", kWidth, kHeight);
        EXPECT_EQ(HandFramesOver(*services, kWidth, kHeight, kFrames), -1);
        // Right after the last call: the close waits for every frame.
        EXPECT_EQ(services->CloseMovieFile(nullptr), 0);
        EXPECT_EQ(FrameHashes({"-i", file}), expected);
    }
}

TEST_F(HandOver, StillsAreWrittenAsGivenOnEveryThreadCount) {
    constexpr int kWidth = 97, kHeight = 65, kFrames = 24;
    for (const int threads : {1, 2, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        velmtest::PoolThreads pool(threads);
        const std::string stem = dir.File("still" + std::to_string(threads));
        ServicesPtr services =
            StartRecording(stem + ".jpg", "Still Image Capture", kWidth, kHeight);
        EXPECT_EQ(HandFramesOver(*services, kWidth, kHeight, kFrames), -1);
        EXPECT_EQ(services->CloseMovieFile(nullptr), 0);
        for (int f = 0; f < kFrames; ++f) {
            ImagePtr still(VELPixelImage::CreateFromFile(
                (stem + "_" + std::to_string(f) + ".jpg").c_str(), 1, 0));
            ASSERT_TRUE(still) << f;
            still->ChangeFormat(VELPixelImage::FormatRGBA);
            // JPEG at quality 75 of a smooth picture, decoded as ffmpeg decodes
            // it: a few levels from its own frame, nearer to it than to either
            // neighbour.
            const double own = velmtest::MeanDifference(
                still.get(), velmtest::RgbaImage(kWidth, kHeight, f).get());
            EXPECT_LT(own, 6.0) << f;
            for (const int other : {f - 1, f + 1}) {
                if (other < 0 || other >= kFrames)
                    continue;
                EXPECT_LT(own, velmtest::MeanDifference(
                                   still.get(), velmtest::RgbaImage(kWidth, kHeight, other).get()))
                    << f << " against " << other;
            }
        }
    }
}

TEST_F(HandOver, AKilledRecordingKeepsEveryFrameButThoseInFlight) {
    // Frames in flight: the one being written and two waiting.
    constexpr int kWidth = 320, kHeight = 240, kFrames = 30, kInFlight = 3;
    velmtest::PoolThreads pool(8);
    const std::string file = dir.File("killed.avi");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ServicesPtr services = StartRecording(file, "Generic AVI", kWidth, kHeight);
        if (HandFramesOver(*services, kWidth, kHeight, kFrames) != -1)
            _exit(4);
        raise(SIGKILL);
        _exit(5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_GE(FramesReadBack(file, kWidth, kHeight, kFrames), kFrames - kInFlight);
    std::string err;
    EXPECT_EQ(
        velmtest::Run({"ffmpeg", "-v", "error", "-i", file, "-f", "null", "-"}, nullptr, &err), 0);
    EXPECT_EQ(err, "");
}

}  // namespace
