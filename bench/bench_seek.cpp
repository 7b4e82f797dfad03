// Random access in a long movie: a contact sheet of a 5-minute 720p H.264
// MP4 (9,000 frames at 30 fps, a key frame every 250 frames, B-frames, as
// x264 makes it by default) through the movie services in "VFW Codec",
// beside one ffmpeg run seeking to the same 12 frames (one input per frame,
// each with -ss before it, which seeks to the key frame before and decodes
// up to the frame). Each job runs three times; the best time counts.
//
// The movie is made by ffmpeg once and kept in the benchmarks' cache
// directory (velm_bench_cache under the temporary directory) for later runs.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BenchSupport.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "movie/VELMMediaMovieServices.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kRate = 30;
constexpr int kSeconds = 300;
constexpr int kSheetFrames = 12;
constexpr int kRuns = 3;

using velmbench::FormatIndex;
using velmbench::ImagePtr;
using velmbench::ServicesPtr;

// The movie, made when the cache does not hold it yet; empty when it
// cannot be made. Written under another name first, so that an interrupted
// run leaves no half movie under the cached name.
std::string CachedMovie() {
    const std::string dir = std::string(VELGetTempDirectory().CastToCharPtr()) + "velm_bench_cache";
    mkdir(dir.c_str(), 0700);
    const std::string movie = dir + "/h264_720p_30fps_5min.mp4";
    if (velmbench::FileBytes(movie) > 0)
        return movie;
    const std::string part = movie + ".part" + std::to_string(getpid()) + ".mp4";
    std::printf("making %s with ffmpeg (once) ...\n", movie.c_str());
    std::fflush(stdout);
    const double ms =
        velmbench::RunMs({"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                          "testsrc2=size=" + std::to_string(kWidth) + "x" +
                              std::to_string(kHeight) + ":rate=" + std::to_string(kRate),
                          "-t", std::to_string(kSeconds), "-c:v", "libx264", "-preset", "veryfast",
                          "-pix_fmt", "yuv420p", part});
    if (ms < 0 || std::rename(part.c_str(), movie.c_str()) != 0) {
        std::remove(part.c_str());
        return std::string();
    }
    return movie;
}

// The frames a contact sheet of that many shows: evenly spaced from the
// first to the last.
std::vector<int> SheetFrames(int total) {
    std::vector<int> frames;
    for (int i = 0; i < kSheetFrames; ++i)
        frames.push_back(static_cast<int>(
            std::lround(static_cast<double>(i) * (total - 1) / (kSheetFrames - 1))));
    return frames;
}

// Opens the movie, reads the sheet's frames in order, closes it. The sum of
// a few pixels of each frame goes to *checksum.
bool ReadSheet(const std::string& movie, const std::vector<int>& frames, int* total,
               unsigned long long* checksum) {
    ServicesPtr services(new VELMMediaMovieServices());
    services->SetMovieFormat(FormatIndex(*services, "VFW Codec"));
    if (services->OpenMovieFile(movie.c_str()) != 0)
        return false;
    *total = services->GetCurrentMovieNBFrames(nullptr);
    bool ok = true;
    for (int f : frames) {
        VELPixelImage* image = nullptr;
        if (services->GetImageFrame(&image, nullptr, f, 1, 0) != 0 || !image) {
            ok = false;
            break;
        }
        const unsigned char* p = image->GetPixelsToRead();
        for (int i = 0; i < 64; ++i)
            *checksum += p[(static_cast<size_t>(i) * 104729) % (kWidth * kHeight * 4)];
        image->Release();
    }
    services->CloseMovieFile(nullptr);
    return ok;
}

std::string Seconds(int frame) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6f", static_cast<double>(frame) / kRate);
    return text;
}

}  // namespace

int main() {
    const std::string movie = CachedMovie();
    if (movie.empty()) {
        std::fprintf(stderr, "bench_seek: cannot make the movie with ffmpeg\n");
        return 1;
    }
    std::printf(
        "bench_seek: contact sheet of %d frames of %s (%dx%d, %d s at %d fps), best of %d "
        "runs\n",
        kSheetFrames, movie.c_str(), kWidth, kHeight, kSeconds, kRate, kRuns);

    // The count the library reports picks the frames, as the sheet does.
    int total = 0;
    unsigned long long checksum = 0;
    if (!ReadSheet(movie, {0}, &total, &checksum) || total <= 1) {
        std::fprintf(stderr, "bench_seek: the library cannot read %s\n", movie.c_str());
        return 1;
    }
    // The services count one frame more than the stream holds.
    const std::vector<int> frames = SheetFrames(total - 1);
    std::printf("  frames:");
    for (int f : frames)
        std::printf(" %d", f);
    std::printf(" (of %d)\n", total - 1);

    double ours = -1;
    long long peak = -1;
    for (int run = 0; run < kRuns; ++run) {
        velmbench::PeakMeter meter;
        const double start = velmbench::NowMs();
        int counted = 0;
        if (!ReadSheet(movie, frames, &counted, &checksum)) {
            std::fprintf(stderr, "bench_seek: a frame of the sheet was not read\n");
            return 1;
        }
        const double ms = velmbench::NowMs() - start;
        ours = ours < 0 ? ms : std::min(ours, ms);
        peak = std::max(peak, meter.KiB());
    }

    // ffmpeg: one input per frame, each seeking to its frame, one decoded
    // picture of each converted to RGBA and thrown away.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    for (int f : frames)
        argv.insert(argv.end(), {"-ss", Seconds(f), "-i", movie});
    for (size_t i = 0; i < frames.size(); ++i)
        argv.insert(argv.end(), {"-map", std::to_string(i) + ":v:0", "-frames:v", "1", "-f",
                                 "rawvideo", "-pix_fmt", "rgba", "-y", "/dev/null"});
    const double theirs = velmbench::BestRunMs(argv, kRuns);
    const double startup =
        velmbench::BestRunMs({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                              "color=size=16x16:duration=0.04", "-f", "null", "-"},
                             kRuns);
    const double bare = theirs >= 0 && startup >= 0 ? std::max(0.0, theirs - startup) : -1;
    std::printf(
        "  library %.1f ms for the sheet (%.1f ms a frame); ffmpeg %.1f ms, %.1f ms without its "
        "start-up (%.1f ms); ratio %.2f, %.2f against ffmpeg without its start-up (target <= "
        "0.5: %s); peak %lld KiB; checksum %llu\n",
        ours, ours / kSheetFrames, theirs, bare, startup, theirs > 0 ? ours / theirs : 0.0,
        bare > 0 ? ours / bare : 0.0, bare > 0 && ours / bare <= 0.5 ? "met" : "missed", peak,
        checksum);
    velmbench::Row("contact sheet 12 frames of a 5-min 720p H.264 MP4 vs ffmpeg seeking",
                   ours / kSheetFrames, bare >= 0 ? bare / kSheetFrames : -1,
                   velmbench::FileBytes(movie), -1, peak);
    return 0;
}
