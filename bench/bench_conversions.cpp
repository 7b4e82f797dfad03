// Time per frame of RGBA2BGRandSize (the conversion of every uncompressed AVI
// frame) beside memcpy of the same 4 * width * height input bytes, measured
// in the same run with the variants interleaved repetition by repetition.
//
// What each line measures:
//   RGBA2BGRandSize call   the exported function as the AVI writer calls it:
//                          new[] of 4*w*h bytes, conversion into it, delete[].
//   memcpy, fresh new[]    new[] of 4*w*h bytes, memcpy of 4*w*h bytes into
//                          it, delete[]: the same allocation pattern.
//   memcpy, reused buffer  memcpy of 4*w*h bytes into one buffer allocated
//                          and touched before timing.
//   kernel, reused buffer  the conversion alone (the kernel RGBA2BGRandSize
//                          picks on this processor) into a reused buffer.
//   scalar, reused buffer  the portable byte-loop kernel, for comparison.
// Two allocator regimes: "heap reuse" is glibc's default, where a freed
// frame buffer is handed out again and its pages are already mapped;
// "fresh pages" forces every allocation above 64 KiB to be a new mmap, so
// each frame pays first-touch page faults. The first regime runs in a child
// process and the second in the parent, whose heap is still empty when it
// sets the threshold, so neither regime inherits the other's free memory.
// Minor page faults per frame are counted with getrusage so that the regime
// is visible in the output.
#include "util/VELMMediaPixelConversions.h"
#include "util/VELMMediaPixelKernels.h"

#include "BenchReport.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Keeps the compiler from dropping work whose result is not otherwise used.
void Consume(const void* p) {
    asm volatile("" : : "r"(p) : "memory");
}

long MinorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

struct Variant {
    Variant(std::string n, std::function<void()> r) : name(std::move(n)), run(std::move(r)) {}
    std::string name;
    std::function<void()> run;
    std::vector<double> micros;
    long faults = 0;
};

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double Min(const std::vector<double>& v) {
    return *std::min_element(v.begin(), v.end());
}

void RunSize(int width, int height, int repetitions, const char* regime) {
    const std::size_t inBytes = 4 * static_cast<std::size_t>(width) * height;
    const std::size_t pad = (4 - (3 * static_cast<std::size_t>(width)) % 4) % 4;
    const std::size_t dibBytes = (3 * static_cast<std::size_t>(width) + pad) * height;

    std::vector<unsigned char> input(inBytes);
    std::mt19937 random(12345);
    for (unsigned char& b : input) {
        b = static_cast<unsigned char>(random());
    }
    std::vector<unsigned char> reused(inBytes, 1);
    velm_pixels::RGBAToBGRRows best = velm_pixels::RGBAToBGRRowsBest();
    unsigned sink = 0;

    std::vector<Variant> variants;
    variants.push_back({"RGBA2BGRandSize call", [&] {
                            int size = 0;
                            unsigned char* out =
                                RGBA2BGRandSize(input.data(), width, height, &size);
                            Consume(out);
                            sink += out[size - 1];
                            delete[] out;
                        }});
    variants.push_back({"memcpy, fresh new[]", [&] {
                            unsigned char* out = new unsigned char[inBytes];
                            std::memcpy(out, input.data(), inBytes);
                            Consume(out);
                            sink += out[inBytes - 1];
                            delete[] out;
                        }});
    variants.push_back({"memcpy, reused buffer", [&] {
                            std::memcpy(reused.data(), input.data(), inBytes);
                            Consume(reused.data());
                            sink += reused[inBytes - 1];
                        }});
    variants.push_back({"kernel, reused buffer", [&] {
                            best(input.data(), reused.data(), width, height, pad);
                            Consume(reused.data());
                            sink += reused[dibBytes - 1];
                        }});
    variants.push_back({"scalar, reused buffer", [&] {
                            velm_pixels::RGBAToBGRRowsScalar(input.data(), reused.data(), width,
                                                             height, pad);
                            Consume(reused.data());
                            sink += reused[dibBytes - 1];
                        }});

    // Warm-up: caches, allocator state, frequency.
    for (int i = 0; i < 20; ++i) {
        for (Variant& v : variants) {
            v.run();
        }
    }
    for (int i = 0; i < repetitions; ++i) {
        for (Variant& v : variants) {
            const long faultsBefore = MinorFaults();
            const Clock::time_point start = Clock::now();
            v.run();
            const Clock::time_point end = Clock::now();
            v.faults += MinorFaults() - faultsBefore;
            v.micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        }
    }

    std::printf("\n%dx%d, %s, %d repetitions (input %zu bytes, DIB %zu bytes)\n", width, height,
                regime, repetitions, inBytes, dibBytes);
    std::printf("  %-24s %12s %12s %14s %12s\n", "variant", "median us", "min us", "GB/s of input",
                "faults/frame");
    for (const Variant& v : variants) {
        const double median = Median(v.micros);
        std::printf("  %-24s %12.1f %12.1f %14.2f %12.1f\n", v.name.c_str(), median, Min(v.micros),
                    static_cast<double>(inBytes) / (median * 1e3),
                    static_cast<double>(v.faults) / repetitions);
    }
    const double call = Median(variants[0].micros);
    const double copyFresh = Median(variants[1].micros);
    const double copyReused = Median(variants[2].micros);
    const double kernel = Median(variants[3].micros);
    std::printf("  ratio call / memcpy fresh new[]     %.2f\n", call / copyFresh);
    std::printf("  ratio call / memcpy reused buffer   %.2f\n", call / copyReused);
    std::printf("  ratio kernel / memcpy reused buffer %.2f\n", kernel / copyReused);
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    velmbench::Row("RGBA2BGRandSize " + size + " " + regime + " (peer memcpy, fresh new[])",
                   call / 1000, copyFresh / 1000, -1, -1, -1);
    velmbench::Row("RGBA to BGR kernel " + size + " " + regime + " (peer memcpy, reused)",
                   kernel / 1000, copyReused / 1000, -1, -1, -1);
    if (sink == 0xFFFFFFFFu) {
        std::printf("(sink %u)\n", sink);
    }
}

void PrintHeader() {
    std::printf("RGBA2BGRandSize against memcpy of the same input bytes; medians per frame.\n");
    std::printf(
        "SSSE3 kernel %s; RGBA2BGRandSize uses the %s kernel.\n",
        velm_pixels::RGBAToBGRRowsSsse3() ? "available" : "not available",
        velm_pixels::RGBAToBGRRowsBest() == velm_pixels::RGBAToBGRRowsScalar ? "scalar" : "SSSE3");
}

}  // namespace

int main() {
    // Nothing is allocated or printed before the fork.
    const pid_t child = fork();
    if (child == 0) {
        PrintHeader();
        RunSize(640, 480, 2001, "heap reuse");
        RunSize(1920, 1080, 401, "heap reuse");
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child || status != 0) {
        std::fprintf(stderr, "heap reuse run failed\n");
        return 1;
    }
    // From here on every frame-sized allocation is a fresh mapping.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    RunSize(640, 480, 2001, "fresh pages");
    RunSize(1920, 1080, 401, "fresh pages");
    return 0;
}
