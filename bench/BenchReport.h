// What every benchmark program prints for bench/run, besides its own text:
// one line per measured job,
//
//   BENCH<TAB>job<TAB>our ms per frame<TAB>peer ms per frame<TAB>file bytes<TAB>
//   peer file bytes<TAB>peak memory KiB[<TAB>detail]
//
// with "-" for a figure the job does not have, and a short free text of the
// job's other figures where it has some. The peer is what the job is
// held against (ffmpeg in the same run with its start-up subtracted, memcpy,
// or another run of our own, as the job's name says). Peak memory is how far
// the process's resident size rose above what it was when the job began.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace velmbench {

inline void Row(const std::string& job, double oursMs, double peerMs, long long bytes,
                long long peerBytes, long long peakKiB, const std::string& detail = std::string()) {
    std::string line = "BENCH\t" + job;
    char field[64];
    auto add = [&](bool present, const char* format, auto value) {
        if (present) {
            std::snprintf(field, sizeof field, format, value);
            line += std::string("\t") + field;
        } else {
            line += "\t-";
        }
    };
    add(oursMs >= 0, "%.4f", oursMs);
    add(peerMs >= 0, "%.4f", peerMs);
    add(bytes >= 0, "%lld", bytes);
    add(peerBytes >= 0, "%lld", peerBytes);
    add(peakKiB >= 0, "%lld", peakKiB);
    if (!detail.empty())
        line += "\t" + detail;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), or -1.
inline long long StatusKiB(const char* name) {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (!status)
        return -1;
    char line[256];
    long long kib = -1;
    const size_t length = std::strlen(name);
    while (std::fgets(line, sizeof line, status)) {
        if (std::strncmp(line, name, length) == 0) {
            kib = std::strtoll(line + length, nullptr, 10);
            break;
        }
    }
    std::fclose(status);
    return kib;
}

// Measures one job's peak: the kernel's high-water mark of the resident size
// is brought down to the present size when the meter starts.
class PeakMeter {
  public:
    PeakMeter() {
        if (std::FILE* clear = std::fopen("/proc/self/clear_refs", "w")) {
            _reset = std::fputs("5", clear) >= 0;
            _reset = std::fclose(clear) == 0 && _reset;
        }
        _start = StatusKiB("VmRSS:");
    }
    // KiB above the start, or -1 when the peak could not be brought down.
    long long KiB() const {
        const long long peak = StatusKiB("VmHWM:");
        if (!_reset || peak < 0 || _start < 0)
            return -1;
        return peak > _start ? peak - _start : 0;
    }

  private:
    bool _reset = false;
    long long _start = -1;
};

inline long long FileBytes(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? static_cast<long long>(info.st_size) : -1;
}

inline double NowMs() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Runs a program without a shell, all its streams on /dev/null; its wall
// time in milliseconds, or -1 when it did not run or failed.
inline double RunMs(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const double start = NowMs();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    const double elapsed = NowMs() - start;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? elapsed : -1;
}

// The best of `runs` runs of the program, or -1.
inline double BestRunMs(const std::vector<std::string>& argv, int runs) {
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        const double t = RunMs(argv);
        if (t < 0)
            return -1;
        if (best < 0 || t < best)
            best = t;
    }
    return best;
}

}  // namespace velmbench
