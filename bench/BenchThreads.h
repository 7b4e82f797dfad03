// The pool's rows of the benchmarks: Motion-JPEG recorded and read on 1, 2,
// 4 and 8 pool threads at 640x480 and 1920x1080, beside ffmpeg with its
// default threads doing the same job in the same run (start-up subtracted)
// and beside libjpeg-turbo's encode and decode alone on one thread, with the
// file sizes of both.
#pragma once

#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "util/VELMMediaThreadPool.h"

namespace velmbench {

struct ThreadSize {
    int width;
    int height;
    int frames;
};

// The sizes measured: 1080p with fewer frames, so that its pictures fit in
// memory beside the 640x480 ones.
inline std::vector<ThreadSize> ThreadSizes() {
    return {{640, 480, 150}, {1920, 1080, 40}};
}

inline const std::vector<int>& ThreadCounts() {
    static const std::vector<int> counts = {1, 2, 4, 8};
    return counts;
}

// A moving RGBA picture, bottom row first: gradients, a travelling box and a
// fine checker board, different in every frame.
inline void MovingPicture(unsigned char* rgba, int width, int height, int n) {
    for (int y = 0; y < height; ++y) {
        unsigned char* p = rgba + static_cast<size_t>(y) * width * 4;
        for (int x = 0; x < width; ++x, p += 4) {
            int r = (x * 640 / width + 2 * n) & 255, g = (y * 480 / height + x / 2 + n) & 255;
            int b = (255 - y / 2 + 3 * n) & 255;
            if (y < height / 6 && x >= width / 2) {
                const int on = ((x / 4) + (y / 4) + n) & 1;
                r = g = b = on ? 230 : 20;
            }
            const int sx = (n * 4 * width / 640) % (width - width / 8);
            const int sy = height / 4 + (n * 3) % (height / 5);
            if (x >= sx && x < sx + width / 8 && y >= sy && y < sy + height / 6)
                r = 250, g = 240, b = 30;
            p[0] = static_cast<unsigned char>(r);
            p[1] = static_cast<unsigned char>(g);
            p[2] = static_cast<unsigned char>(b);
            p[3] = 255;
        }
    }
}

// Best of `runs` runs of the job, in milliseconds; its peak memory into *peak.
inline double BestMs(int runs, const std::function<bool()>& job, long long* peak) {
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        PeakMeter meter;
        const double start = NowMs();
        if (!job())
            return -1;
        const double t = NowMs() - start;
        if (best < 0 || t < best)
            best = t;
        if (peak)
            *peak = std::max(*peak, meter.KiB());
    }
    return best;
}

// ffmpeg with its default threads: ms per frame of the whole job less a
// one-frame run of it (the start-up), or -1.
inline double FfmpegDefaultThreadsMs(const std::vector<std::string>& head,
                                     const std::vector<std::string>& tail, int frames, int runs) {
    auto command = [&](int n) {
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
        argv.insert(argv.end(), head.begin(), head.end());
        argv.insert(argv.end(), {"-frames:v", std::to_string(n)});
        argv.insert(argv.end(), tail.begin(), tail.end());
        return argv;
    };
    const double one = BestRunMs(command(1), runs);
    const double all = BestRunMs(command(frames), runs);
    if (one < 0 || all < 0)
        return -1;
    return std::max(0.0, all - one) / (frames - 1);
}

// libjpeg-turbo alone on one thread, quality 75, 4:2:0: ms per frame to
// encode the frames, and to decode what it made.
inline void TurboJpegFloor(const std::vector<unsigned char>& frames, int width, int height,
                           int count, int runs, double* encodeMs, double* decodeMs) {
    const size_t frameBytes = static_cast<size_t>(width) * height * 4;
    std::vector<std::vector<unsigned char>> jpegs(static_cast<size_t>(count));
    const unsigned long room = tjBufSize(width, height, TJSAMP_420);
    unsigned char* buffer = tjAlloc(static_cast<int>(room));
    *encodeMs =
        BestMs(
            runs,
            [&] {
                tjhandle handle = tjInitCompress();
                for (int n = 0; n < count; ++n) {
                    unsigned long size = room;
                    tjCompress2(handle, frames.data() + n * frameBytes, width, 0, height, TJPF_RGBA,
                                &buffer, &size, TJSAMP_420, 75, TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC);
                    jpegs[static_cast<size_t>(n)].assign(buffer, buffer + size);
                }
                tjDestroy(handle);
                return true;
            },
            nullptr) /
        count;
    tjFree(buffer);
    std::vector<unsigned char> decoded(frameBytes);
    *decodeMs = BestMs(
                    runs,
                    [&] {
                        tjhandle handle = tjInitDecompress();
                        for (int n = 0; n < count; ++n)
                            tjDecompress2(handle, jpegs[static_cast<size_t>(n)].data(),
                                          jpegs[static_cast<size_t>(n)].size(), decoded.data(),
                                          width, 0, height, TJPF_RGBA, TJFLAG_BOTTOMUP);
                        tjDestroy(handle);
                        return true;
                    },
                    nullptr) /
                count;
}

inline std::string SizeName(const ThreadSize& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// Writes the frames as packed RGBA for ffmpeg's input.
inline bool WriteRawFrames(const std::string& path, const std::vector<unsigned char>& frames) {
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (!out)
        return false;
    const bool ok = std::fwrite(frames.data(), 1, frames.size(), out) == frames.size();
    return std::fclose(out) == 0 && ok;
}

inline void PrintMachine() {
    std::printf("  (this machine: %ld cores online; the pool takes at most %d threads)\n",
                sysconf(_SC_NPROCESSORS_ONLN), VELMMediaThreadPool::kMaxThreads);
}

}  // namespace velmbench
