// How the AVI writer scales with the length of the movie.
//
// (a) Time per frame recording 20,000 frames against 1,000 frames of 16x16
//     (uncompressed): a frame's cost must not depend on how many came before
//     it, so the ratio should stay near 1 (target <= 1.3).
// (b) Peak resident memory recording 2,000 uncompressed frames of 640x480
//     (a 1.8 GB file): frames must not stay in memory once written (target
//     <= 64 MB).
//
// Usage: bench_avi_writer_scaling [directory for the files, default $TMPDIR or /tmp]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "avi/VELMMediaAVIGenerator.h"

namespace {

// VmHWM / VmRSS of this process in kB, from /proc/self/status.
long StatusKB(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long value = -1;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, field, n) == 0 && line[n] == ':') {
            value = std::strtol(line + n + 1, nullptr, 10);
            break;
        }
    }
    std::fclose(f);
    return value;
}

std::vector<unsigned char> Frame(int w, int h, int k) {
    std::vector<unsigned char> p(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < p.size(); ++i)
        p[i] = static_cast<unsigned char>(i * 7 + static_cast<size_t>(k));
    return p;
}

// Seconds per frame of AddFrame over a movie of `frames` frames (the best of
// `runs` recordings), and whether the movie was recorded without error.
double SecondsPerFrame(const std::string& path, int frames, int runs, bool* ok) {
    const int w = 16, h = 16;
    std::vector<std::vector<unsigned char>> pictures;
    for (int k = 0; k < 4; ++k)
        pictures.push_back(Frame(w, h, k));
    double best = 1e30;
    *ok = true;
    for (int run = 0; run < runs; ++run) {
        VELMMediaAVIGenerator writer;
        if (writer.CreateMovie(path.c_str(), 0) == nullptr) {
            *ok = false;
            return 0;
        }
        const auto start = std::chrono::steady_clock::now();
        for (int k = 0; k < frames; ++k)
            writer.AddFrame(pictures[k & 3].data(), w, h, 4, 0);
        const auto end = std::chrono::steady_clock::now();
        *ok = *ok && writer.GetError() == 0 && writer.GetNBFrames() == frames;
        writer.CloseMovie();
        *ok = *ok && writer.GetError() == 0;
        const double seconds = std::chrono::duration<double>(end - start).count() / frames;
        if (seconds < best)
            best = seconds;
    }
    std::remove(path.c_str());
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string base =
        argc > 1 ? argv[1] : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
    std::string tmpl = base + "/bench_avi_writer.XXXXXX";
    std::vector<char> dirName(tmpl.begin(), tmpl.end());
    dirName.push_back('\0');
    if (mkdtemp(dirName.data()) == nullptr) {
        std::fprintf(stderr, "cannot create a directory under %s\n", base.c_str());
        return 1;
    }
    const std::string dir = dirName.data();
    int status = 0;

    // (b) first, so that the peak is the writer's and not left over from (a).
    {
        const int w = 640, h = 480, frames = 2000;
        const std::string path = dir + "/vga.avi";
        std::vector<unsigned char> picture = Frame(w, h, 0);
        const long before = StatusKB("VmHWM");
        velmbench::PeakMeter meter;
        const auto start = std::chrono::steady_clock::now();
        VELMMediaAVIGenerator writer;
        bool ok = writer.CreateMovie(path.c_str(), 0) != nullptr;
        for (int k = 0; ok && k < frames; ++k)
            writer.AddFrame(picture.data(), w, h, 4, 0);
        ok = ok && writer.GetError() == 0 && writer.GetNBFrames() == frames;
        writer.CloseMovie();
        ok = ok && writer.GetError() == 0;
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count();
        const long peak = StatusKB("VmHWM");
        const long long bytes = velmbench::FileBytes(path);
        std::remove(path.c_str());
        if (ok)
            velmbench::Row("generic AVI 640x480 record 2,000 frames (scaling)", ms / frames, -1,
                           bytes, -1, meter.KiB());
        std::printf(
            "(b) 2000 frames of 640x480 uncompressed: peak resident %.1f MB "
            "(%.1f MB before recording), target <= 64 MB%s\n",
            peak / 1024.0, before / 1024.0, ok ? "" : "  [RECORDING FAILED]");
        if (!ok)
            status = 1;
    }

    // (a)
    {
        bool okSmall = false, okLarge = false;
        const double small = SecondsPerFrame(dir + "/small.avi", 1000, 5, &okSmall);
        const double large = SecondsPerFrame(dir + "/large.avi", 20000, 3, &okLarge);
        std::printf(
            "(a) 16x16 uncompressed: %.3f us per frame over 1,000 frames, "
            "%.3f us per frame over 20,000 frames, ratio %.2f (target <= 1.3)%s\n",
            small * 1e6, large * 1e6, small > 0 ? large / small : 0.0,
            okSmall && okLarge ? "" : "  [RECORDING FAILED]");
        if (!okSmall || !okLarge)
            status = 1;
        else
            velmbench::Row("generic AVI 16x16 record 20,000 frames (peer: 1,000 frames)",
                           large * 1e3, small * 1e3, -1, -1, -1);
    }
    rmdir(dir.c_str());
    return status;
}
