// "VFW Codec" recording at 1920x1080 through the movie services as a render
// loop drives it: MJPG, FMP4 and H264 into AVI. Paced at 60 frames a second,
// the time each AddImageFrame call keeps the caller (p50, p99, max); unpaced,
// ms a frame of the whole recording (close included) beside ffmpeg encoding
// the same RGBA frames with the same settings and its default threads, the
// file bytes of both and our peak memory; MJPG also beside libjpeg-turbo
// encoding the frames alone on one thread. The library runs with its pool at
// VELM_THREADS (default: the cores, at most 8).
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "BenchReport.h"
#include "BenchSupport.h"
#include "BenchThreads.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "util/VELMMediaThreadPool.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kFrames = 120;  // distinct frames, handed over in turn
constexpr int kPacedFrames = 360;
constexpr int kRuns = 2;

using velmbench::FormatIndex;
using velmbench::ImagePtr;
using velmbench::ServicesPtr;

// Records `count` frames; with a period, each call starts a period after the
// one before (a render loop at that rate) and its wait goes into *waits.
bool Record(const std::string& path, int code, const std::vector<ImagePtr>& frames, int count,
            double periodMs, std::vector<double>* waits) {
    ServicesPtr services(new VELMMediaMovieServices());
    if (services->CreateMovieFile(path.c_str(), FormatIndex(*services, "VFW Codec")) != 0)
        return false;
    VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
    track->SetSize(kWidth, kHeight);
    track->SetRate(60.0f);
    track->SetCodec(code);
    const bool tracked = services->AddImageTrack(track) == 0;
    track->Release();
    bool ok = tracked;
    double next = velmbench::NowMs();
    for (int n = 0; ok && n < count; ++n) {
        if (periodMs > 0) {
            const double now = velmbench::NowMs();
            if (next > now)
                std::this_thread::sleep_for(
                    std::chrono::microseconds(static_cast<long long>((next - now) * 1000.0)));
            next += periodMs;
        }
        const double start = velmbench::NowMs();
        ok = services->AddImageFrame(frames[static_cast<size_t>(n) % frames.size()].get()) == 0;
        if (waits)
            waits->push_back(velmbench::NowMs() - start);
    }
    return services->CloseMovieFile(nullptr) == 0 && ok;
}

double Quantile(std::vector<double> values, double q) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    const size_t at = std::min(values.size() - 1, static_cast<size_t>(q * (values.size() - 1)));
    return values[at];
}

}  // namespace

int main() {
    const std::string dir = velmbench::MakeScratchDirectory("bench_vfw_handover");
    if (dir.empty())
        return 1;
    std::vector<unsigned char> pixels;
    const std::vector<ImagePtr> frames = velmbench::MovingImages(kWidth, kHeight, kFrames, &pixels);
    const std::string input = dir + "/frames.rgba";
    const bool haveInput = velmbench::WriteRawFrames(input, pixels);
    std::printf(
        "bench_vfw_handover: \"VFW Codec\" 1920x1080 through the movie services, pool of %d "
        "threads; paced: %d calls at 60 fps; unpaced: %d frames, best of %d, ms a frame; ffmpeg "
        "with its default threads, start-up subtracted\n",
        VELMMediaThreadPool::GetThreadCount(), kPacedFrames, kFrames, kRuns);

    struct Job {
        const char* label;
        int code;
        std::vector<std::string> ffmpeg;  // the encoder's arguments
    } jobs[] = {
        {"MJPG",
         static_cast<int>(mmioFOURCC('M', 'J', 'P', 'G')),
         {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p"}},
        {"FMP4",
         static_cast<int>(mmioFOURCC('F', 'M', 'P', '4')),
         {"-c:v", "mpeg4", "-q:v", "3", "-pix_fmt", "yuv420p"}},
        {"H264",
         static_cast<int>(mmioFOURCC('H', '2', '6', '4')),
         {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
    };
    int status = 0;
    // BENCH_JOB names the one job to run (MJPG, FMP4 or H264), for a profile.
    const char* only = std::getenv("BENCH_JOB");
    for (const Job& job : jobs) {
        if (only && std::string(only) != job.label)
            continue;
        const std::string ours = dir + "/ours_" + job.label + ".avi";
        const std::string theirs = dir + "/ffmpeg_" + job.label + ".avi";
        std::vector<double> waits;
        const bool paced = Record(ours, job.code, frames, kPacedFrames, 1000.0 / 60.0, &waits);
        long long peak = -1;
        const double unpaced =
            velmbench::BestMs(
                kRuns, [&] { return Record(ours, job.code, frames, kFrames, 0, nullptr); }, &peak) /
            kFrames;
        if (!paced || unpaced < 0) {
            std::fprintf(stderr, "%s: the movie could not be recorded\n", job.label);
            status = 1;
            continue;
        }
        double peer = -1;
        if (haveInput) {
            std::vector<std::string> tail = {"-vf", "vflip"};
            tail.insert(tail.end(), job.ffmpeg.begin(), job.ffmpeg.end());
            tail.push_back(theirs);
            peer = velmbench::FfmpegDefaultThreadsMs(
                {"-f", "rawvideo", "-pix_fmt", "rgba", "-s", "1920x1080", "-r", "60", "-i", input},
                tail, kFrames, kRuns);
        }
        const long long bytes = velmbench::FileBytes(ours);
        const long long peerBytes = velmbench::FileBytes(theirs);
        const double p50 = Quantile(waits, 0.5), p99 = Quantile(waits, 0.99),
                     most = Quantile(waits, 1.0);
        std::printf(
            "  %-5s paced wait p50 %6.3f p99 %6.3f max %6.3f ms | unpaced %7.3f ms (ffmpeg %7.3f, "
            "%.2fx) | bytes %lld / %lld (%+.1f %%) | peak %lld KiB\n",
            job.label, p50, p99, most, unpaced, peer, peer > 0 ? unpaced / peer : -1.0, bytes,
            peerBytes, peerBytes > 0 ? 100.0 * (bytes - peerBytes) / peerBytes : 0.0, peak);
        const std::string name = std::string("VFW Codec 1080p ") + job.label;
        velmbench::Row(name + " record unpaced (services)", unpaced, peer, bytes, peerBytes, peak);
        velmbench::Row(name + " paced 60 fps caller wait p99 ms", p99, -1, -1, -1, -1);
        velmbench::Row(name + " paced 60 fps caller wait max ms", most, -1, -1, -1, -1);
        if (job.code == static_cast<int>(mmioFOURCC('M', 'J', 'P', 'G'))) {
            double encode = -1, decode = -1;
            velmbench::TurboJpegFloor(pixels, kWidth, kHeight, kFrames, kRuns, &encode, &decode);
            std::printf("  MJPG unpaced vs libjpeg-turbo encode alone (1 thread, %.3f ms): %.2fx\n",
                        encode, encode > 0 ? unpaced / encode : -1.0);
            velmbench::Row(name + " record vs TurboJPEG encode alone", unpaced, encode, bytes, -1,
                           peak);
        }
        std::remove(ours.c_str());
        std::remove(theirs.c_str());
    }
    std::remove(input.c_str());
    rmdir(dir.c_str());
    return status;
}
