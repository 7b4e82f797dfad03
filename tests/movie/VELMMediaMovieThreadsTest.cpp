// Facades on several threads at once: each thread records and reads back its
// own movies and reads its own failure messages, while the others do the same
// with the process-wide settings they all share. Run under ThreadSanitizer
// (scripts/test --sanitize=thread) this is what proves those settings safe.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/MovieTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::TempDir;

constexpr int kThreads = 8;
constexpr int kRounds = 3;
constexpr int kFrames = 12;
constexpr int kMessageReads = 1000;
constexpr int kMJPG = static_cast<int>(mmioFOURCC('M', 'J', 'P', 'G'));

using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::ServicesPtr;

// A picture that names its thread and its frame: red and green step by 25
// from one thread to the next (a frame of another thread's movie is far off),
// blue jumps by 47 or 133 from one frame to the next (a frame out of order
// is far off too).
ImagePtr Picture(int width, int height, int thread, int frame) {
    ImagePtr image(new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    unsigned char* p = image->GetPixelsToModify();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            p[0] = static_cast<unsigned char>(20 + 25 * thread + (x * 16) / (width + 1));
            p[1] = static_cast<unsigned char>(230 - 25 * thread - (y * 16) / (height + 1));
            p[2] = static_cast<unsigned char>(40 + (frame * 47) % 180);
            p[3] = 255;
            p += 4;
        }
    }
    return image;
}

using velmtest::MeanDifference;

using velmtest::FormatIndex;

// What one thread records: the format, the compressor, the size, and how
// close its frames come back.
struct Job {
    const char* format;
    int code;
    int width, height;
    int frameCountExtra;  // the frame count reported beyond the frames written
    double maxDifference;
};

const Job kJobs[kThreads] = {
    {"Generic AVI", 0, 64, 48, 0, 0.0},    {"Generic AVI", 0, 33, 17, 0, 0.0},
    {"Generic AVI", 0, 1, 1, 0, 0.0},      {"VFW Codec", kMJPG, 64, 48, 1, 10.0},
    {"VFW Codec", kMJPG, 35, 21, 1, 10.0}, {"VFW Codec", kMJPG, 176, 144, 1, 10.0},
    {"VFW Codec", kMJPG, 17, 9, 1, 10.0},  {"VFW Codec", kMJPG, 97, 61, 1, 10.0},
};

// Three ways to fail, each leaving its own message behind.
enum Failure { kFrameWithoutTrack, kTrackWithoutPixels, kMissingFile, kFailureKinds };

// Drives the failure on the facade; true when it failed as it should.
bool Provoke(VELMMediaMovieServices& services, Failure failure, const std::string& file) {
    switch (failure) {
        case kFrameWithoutTrack:
            // A Video for Windows movie without a track takes no frame.
            if (services.CreateMovieFile(file.c_str(), FormatIndex(services, "VFW Codec")) != 0)
                return false;
            return services.AddImageFrame(Picture(8, 8, 0, 0).get()) != 0;
        case kTrackWithoutPixels: {
            if (services.CreateMovieFile(file.c_str(), FormatIndex(services, "Generic AVI")) != 0)
                return false;
            ParametersPtr empty(new VELMMediaVideoParameters());
            empty->SetSize(0, 0);
            return services.AddImageTrack(empty.get()) != 0;
        }
        default:
            services.SetMovieFormat(FormatIndex(services, "VFW Codec"));
            return services.OpenMovieFile(file.c_str()) != 0;
    }
}

// Records and reads back one movie; what went wrong, or "".
std::string RoundTrip(VELMMediaMovieServices& services, const Job& job, int thread,
                      const std::string& file) {
    const int format = FormatIndex(services, job.format);
    if (format == 0)
        return "no format";
    if (services.CreateMovieFile(file.c_str(), format) != 0)
        return "create: " + services.GetLastErrorMsg().str();
    ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(job.width, job.height);
    track->SetRate(25.0f);
    track->SetCodec(job.code);
    if (services.AddImageTrack(track.get()) != 0)
        return "track: " + services.GetLastErrorMsg().str();
    for (int f = 0; f < kFrames; ++f) {
        if (services.AddImageFrame(Picture(job.width, job.height, thread, f).get()) != 0)
            return "frame " + std::to_string(f) + ": " + services.GetLastErrorMsg().str();
    }
    if (services.CloseMovieFile(nullptr) != 0)
        return "close: " + services.GetLastErrorMsg().str();

    services.SetMovieFormat(format);
    if (services.OpenMovieFile(file.c_str()) != 0)
        return "open: " + services.GetLastErrorMsg().str();
    std::string problem;
    for (int f = 0; f < kFrames && problem.empty(); ++f) {
        VELPixelImage* raw = nullptr;
        if (services.GetImageFrame(&raw, nullptr, f, 1, 0) != 0 || !raw) {
            problem = "read frame " + std::to_string(f);
            break;
        }
        ImagePtr frame(raw);
        const double difference =
            MeanDifference(frame.get(), Picture(job.width, job.height, thread, f).get());
        if (difference > job.maxDifference)
            problem = "frame " + std::to_string(f) + " differs by " + std::to_string(difference);
    }
    // Asked after the frames: the library's own reader knows the size, rate
    // and count once it has read the first frame.
    if (!problem.empty()) {
    } else if (services.GetMovieWidth(nullptr) != job.width ||
               services.GetMovieHeight(nullptr) != job.height) {
        problem = "size " + std::to_string(services.GetMovieWidth(nullptr)) + "x" +
                  std::to_string(services.GetMovieHeight(nullptr));
    } else if (services.GetCurrentMovieNBFrames(nullptr) != kFrames + job.frameCountExtra) {
        problem = "frame count " + std::to_string(services.GetCurrentMovieNBFrames(nullptr));
    } else if (services.GetMovieRate(nullptr) != 25.0) {
        problem = "rate " + std::to_string(services.GetMovieRate(nullptr));
    }
    if (services.CloseMovieFile(nullptr) != 0 && problem.empty())
        problem = "close after reading: " + services.GetLastErrorMsg().str();
    return problem;
}

class ThreadsTest : public ::testing::Test {
  protected:
    void SetUp() override { VELPlatformFaults::Reset(); }
    void TearDown() override { VELPlatformFaults::Reset(); }

    TempDir dir;
};

TEST_F(ThreadsTest, EightFacadesRecordReadAndFailAtOnce) {
    // The message each failure leaves, as one facade alone gets it.
    std::string expected[kFailureKinds];
    for (int kind = 0; kind < kFailureKinds; ++kind) {
        ServicesPtr services(new VELMMediaMovieServices());
        ASSERT_TRUE(Provoke(*services, static_cast<Failure>(kind),
                            dir.File("alone_" + std::to_string(kind))));
        expected[kind] = services->GetLastErrorMsg().str();
        ASSERT_NE(expected[kind].rfind("VFW :", 0), std::string::npos) << expected[kind];
    }
    ASSERT_NE(expected[kFrameWithoutTrack], expected[kTrackWithoutPixels]);
    ASSERT_NE(expected[kTrackWithoutPixels], expected[kMissingFile]);
    ASSERT_NE(expected[kFrameWithoutTrack], expected[kMissingFile]);

    std::vector<std::vector<std::string>> problems(kThreads);
    std::atomic<int> waiting{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<std::string>& mine = problems[t];
            // Every thread starts at the same moment.
            --waiting;
            while (waiting.load() > 0)
                std::this_thread::yield();
            ServicesPtr services(new VELMMediaMovieServices());
            for (int round = 0; round < kRounds; ++round) {
                const std::string tag = std::to_string(t) + "_" + std::to_string(round);
                const auto kind = static_cast<Failure>((t + round) % kFailureKinds);
                if (!Provoke(*services, kind, dir.File("fail_" + tag))) {
                    mine.push_back("failure " + std::to_string(kind) + " did not fail");
                }
                for (int i = 0; i < kMessageReads && mine.empty(); ++i) {
                    const std::string message = services->GetLastErrorMsg().str();
                    if (message != expected[kind]) {
                        mine.push_back("message \"" + message + "\", wanted \"" + expected[kind] +
                                       "\"");
                        break;
                    }
                }
                services->CloseMovieFile(nullptr);
                const std::string problem =
                    RoundTrip(*services, kJobs[t], t, dir.File("movie_" + tag + ".avi"));
                if (!problem.empty())
                    mine.push_back("round " + std::to_string(round) + ": " + problem);
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (const std::string& problem : problems[t])
            ADD_FAILURE() << "thread " << t << " (" << kJobs[t].format << " " << kJobs[t].width
                          << "x" << kJobs[t].height << "): " << problem;
    }
}

}  // namespace
