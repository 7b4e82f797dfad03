// A long movie through the movie services: 100,000 frames of 32x32 recorded
// as generic AVI and read back, timed by tenths. A frame's cost must not grow
// with the frames before it: the last tenth should take at most 1.3 times as
// long per frame as the first. The movie is recorded and read five times;
// each tenth counts with its best time, so that a busy moment of the machine
// does not pass for a slower tenth. Peak memory is the highest of each kind
// of pass.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BenchSupport.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "movie/VELMMediaMovieServices.h"

namespace {

// Records a small movie frame by frame, reads it back through the movie services, and keeps for
// each tenth of the frames the shortest time of the runs. Each run has a pass that creates, fills
// and closes the file and then one that opens the same file, so reading depends on recording
// having finished. Tenths gathers the times across the runs, and the summary turns them into
// per-frame figures. A refused create, frame, record close, open or read ends the program with 1
// before any result is printed.
constexpr int kFrames = 100000;
// 100000 / 10 leaves no remainder, so the ten loops cover every frame; a count not divisible by
// ten would leave its last frames out while Whole still divided by all of them.
constexpr int kTenth = kFrames / 10;
constexpr int kSize = 32;
constexpr double kTarget = 1.3;
constexpr int kRuns = 5;

using velmbench::FormatIndex;
using velmbench::ImagePtr;
using velmbench::ServicesPtr;

// The frame number goes into the first two channels, low byte first: frame 300 gives 44 and 1.
// Neighbouring frames therefore differ, though frame 65536 looks like frame 0 again.
void Paint(VELPixelImage* image, int frame) {
    unsigned char* p = image->GetPixelsToModify();
    for (int i = 0; i < kSize * kSize; ++i) {
        p[4 * i + 0] = static_cast<unsigned char>(frame);
        p[4 * i + 1] = static_cast<unsigned char>(frame >> 8);
        p[4 * i + 2] = static_cast<unsigned char>(i);
        p[4 * i + 3] = 255;
    }
}

// Milliseconds of each tenth, the best of the runs.
struct Tenths {
    // Far above any real time, so the first run's value replaces it.
    double ms[10] = {1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300, 1e300};
    void Take(int tenth, double t) { ms[tenth] = t < ms[tenth] ? t : ms[tenth]; }
    double First() const { return ms[0] / kTenth; }
    double Last() const { return ms[9] / kTenth; }
    // The best tenths may come from different runs, so their sum can be lower than the time of any
    // single run.
    double Whole() const {
        double all = 0;
        for (double t : ms)
            all += t;
        return all / kFrames;
    }
};

void Print(const char* what, const Tenths& tenths) {
    std::printf("  %-8s ms per frame by tenths:", what);
    for (double t : tenths.ms)
        std::printf(" %.4f", t / kTenth);
    // 0.060 ms at the end against 0.050 ms at the start gives 1.20, which meets the target.
    const double ratio = tenths.Last() / tenths.First();
    std::printf("\n  %-8s last tenth / first tenth %.2f (target <= %.1f: %s)\n", what, ratio,
                kTarget, ratio <= kTarget ? "met" : "missed");
}

}  // namespace

int main() {
    const std::string dir = velmbench::MakeScratchDirectory("bench_long_movie");
    if (dir.empty())
        return 1;
    const std::string file = dir + "/long.avi";
    // One image serves all frames: Paint rewrites its pixels inside the timed loop, while its
    // allocation stays outside.
    ImagePtr image(new VELPixelImage(kSize, kSize, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));

    Tenths record, read;
    long long recordPeak = -1, readPeak = -1, bytes = -1;
    for (int run = 0; run < kRuns; ++run) {
        {
            velmbench::PeakMeter meter;
            ServicesPtr services(new VELMMediaMovieServices());
            const int format = FormatIndex(*services, "Generic AVI");
            if (services->CreateMovieFile(file.c_str(), format) != 0) {
                std::fprintf(stderr, "cannot create %s\n", file.c_str());
                return 1;
            }
            VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
            track->SetSize(kSize, kSize);
            track->SetRate(25.0f);
            services->AddImageTrack(track);
            track->Release();
            for (int tenth = 0; tenth < 10; ++tenth) {
                const double start = velmbench::NowMs();
                for (int f = tenth * kTenth; f < (tenth + 1) * kTenth; ++f) {
                    Paint(image.get(), f);
                    if (services->AddImageFrame(image.get()) != 0) {
                        std::fprintf(stderr, "frame %d refused\n", f);
                        return 1;
                    }
                }
                // The clock stops before CloseMovieFile, so work done on closing is not charged to
                // the last tenth.
                record.Take(tenth, velmbench::NowMs() - start);
            }
            if (services->CloseMovieFile(nullptr) != 0) {
                std::fprintf(stderr, "closing %s failed\n", file.c_str());
                return 1;
            }
            recordPeak = std::max(recordPeak, meter.KiB());
        }
        bytes = velmbench::FileBytes(file);
        {
            velmbench::PeakMeter meter;
            ServicesPtr services(new VELMMediaMovieServices());
            services->SetMovieFormat(FormatIndex(*services, "Generic AVI"));
            if (services->OpenMovieFile(file.c_str()) != 0) {
                std::fprintf(stderr, "cannot open %s\n", file.c_str());
                return 1;
            }
            for (int tenth = 0; tenth < 10; ++tenth) {
                const double start = velmbench::NowMs();
                for (int f = tenth * kTenth; f < (tenth + 1) * kTenth; ++f) {
                    VELPixelImage* frame = nullptr;
                    // A zero return with a null frame also counts as a failure, since Release
                    // below needs an object.
                    if (services->GetImageFrame(&frame, nullptr, f, 1, 0) != 0 || !frame) {
                        std::fprintf(stderr, "frame %d not read\n", f);
                        return 1;
                    }
                    // Given back before the next frame is asked for; holding 100,000 pictures of
                    // 4096 bytes would add about 400 MB to the peak.
                    frame->Release();
                }
                read.Take(tenth, velmbench::NowMs() - start);
            }
            services->CloseMovieFile(nullptr);
            readPeak = std::max(readPeak, meter.KiB());
        }
    }
    // The file has to go first, because rmdir removes only an empty directory.
    std::remove(file.c_str());
    rmdir(dir.c_str());

    std::printf(
        "bench_long_movie: %d frames of %dx%d through the movie services, generic AVI, best "
        "of %d runs for each tenth\n",
        kFrames, kSize, kSize, kRuns);
    Print("record", record);
    Print("read", read);
    std::printf("  file %lld bytes; peak memory record %lld KiB, read %lld KiB\n", bytes,
                recordPeak, readPeak);
    velmbench::Row("long movie 32x32 record 100,000 frames", record.Whole(), -1, bytes, -1,
                   recordPeak);
    // The first tenth takes the peer's place, so the movie is compared with itself.
    velmbench::Row("long movie 32x32 record, last tenth (peer: first tenth)", record.Last(),
                   record.First(), -1, -1, -1);
    velmbench::Row("long movie 32x32 read 100,000 frames", read.Whole(), -1, bytes, -1, readPeak);
    velmbench::Row("long movie 32x32 read, last tenth (peer: first tenth)", read.Last(),
                   read.First(), -1, -1, -1);
    return 0;
}
