// What turning a phone's movie upright costs: 60 frames of 1920x1080 H.264
// (4:2:0) read through "VFW Codec" as GetImageFrame hands them out, stored
// and with a display matrix that turns them a quarter, with a pool of one
// thread (the decoder keeps the threads FFmpeg gives it); beside ffmpeg,
// with its default threads, turning the same file (its -autorotate) into BGR
// frames. The turn is one libyuv pass over the decoded planes. Best of three
// runs.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchReport.h"
#include "BenchThreads.h"
#include "backends/VELMMediaMovieCoreLib.h"

namespace {

constexpr int kFrames = 60;
constexpr int kRuns = 3;

bool ReadAll(const std::string& path, int count) {
    auto* codec = new VELMMediaMovieCoreLib();
    bool ok = codec->OpenMovie(path.c_str()) == 0;
    for (int n = 0; ok && n < count; ++n) {
        unsigned char* frame = codec->GetImageFrame(nullptr, n, 1, 0);
        ok = frame != nullptr;
        std::free(frame);
    }
    ok = codec->CloseMovie(nullptr) == 0 && ok;
    codec->Release();
    return ok;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/bench_orientation.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    const std::string stored = dir + "/stored.mp4";
    const std::string turned = dir + "/turned.mp4";
    const bool made = velmbench::RunMs({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                        "testsrc2=size=1920x1080:rate=25", "-frames:v",
                                        std::to_string(kFrames), "-c:v", "libx264", "-preset",
                                        "ultrafast", "-pix_fmt", "yuv420p", "-y", stored}) >= 0 &&
                      velmbench::RunMs({"ffmpeg", "-nostdin", "-v", "error", "-i", stored, "-c",
                                        "copy", "-metadata:s:v:0", "rotate=90", "-y", turned}) >= 0;
    if (!made) {
        std::printf("ffmpeg could not make the 1080p H.264 movies (libx264 missing?)\n");
        return 1;
    }
    VELMMediaThreadPool::SetThreadCount(1);
    long long storedPeak = -1, turnedPeak = -1;
    const double storedMs = velmbench::BestMs(
                                kRuns, [&] { return ReadAll(stored, kFrames); }, &storedPeak) /
                            kFrames;
    const double turnedMs = velmbench::BestMs(
                                kRuns, [&] { return ReadAll(turned, kFrames); }, &turnedPeak) /
                            kFrames;
    const double ffTurnedMs = velmbench::FfmpegDefaultThreadsMs(
        {"-i", turned}, {"-f", "rawvideo", "-pix_fmt", "bgr24", "/dev/null"}, kFrames, kRuns);
    std::printf(
        "1920x1080 H.264, %d frames, a pool of one thread, ms per frame: stored %.3f, turned a "
        "quarter "
        "%.3f (%+.3f for the turn), ffmpeg turning it %.3f\n",
        kFrames, storedMs, turnedMs, turnedMs - storedMs, ffTurnedMs);
    velmbench::Row("VFW Codec 1920x1080 read H.264 turned 90 vs stored", turnedMs, storedMs, -1, -1,
                   turnedPeak);
    velmbench::Row("VFW Codec 1920x1080 read H.264 turned 90 vs ffmpeg -autorotate", turnedMs,
                   ffTurnedMs, -1, -1, turnedPeak);
    VELMMediaThreadPool::SetThreadCount(0);
    std::remove(stored.c_str());
    std::remove(turned.c_str());
    rmdir(dir.c_str());
    return 0;
}
