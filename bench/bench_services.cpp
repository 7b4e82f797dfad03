// Recording and reading where the caller stands: every job goes through
// VELMMediaMovieServices exactly as a program does (CreateMovieFile,
// AddImageTrack, AddImageFrame with a pixel image per frame, CloseMovieFile;
// OpenMovieFile, GetImageFrame), at 640x480 and 1920x1080, with a moving
// picture with edges, for "VFW Codec" MJPG, FMP4 and H264, "Generic AVI"
// uncompressed and "Still Image Capture". Every file goes to /dev/shm.
//
// Each job is measured three ways, each beside ffmpeg doing the same job with
// its default threads in the same run:
//
//   paced    frames handed over at 60 frames a second, every AddImageFrame
//            timed: the caller's wait, p50 / p99 / max in ms (and the close).
//            ffmpeg: the same frames written into its standard input (a pipe
//            of the system's default size) at the same pace, every write of a
//            frame timed but the first (which waits for ffmpeg to start).
//   record   frames handed over as fast as the library takes them: ms a frame
//            from CreateMovieFile to the end of CloseMovieFile, the peak
//            memory and the file's bytes. ffmpeg: the same frames as raw RGBA
//            from a file, start-up subtracted (the same command on one frame);
//            its peak resident size is in the detail column.
//   read     the movie just recorded read back frame by frame; ffmpeg decodes
//            the same file to raw RGBA.
//
// The floors sit beside: for "Generic AVI" the BGR conversion into one
// reused buffer and fwrite alone; for MJPG libjpeg-turbo's encode and decode
// alone on one thread.
//
// The same jobs run again limited to 2 CPUs (the affinity mask of a child
// process of this program, ffmpeg inheriting it), once with the pool's own
// choice of threads and once with VELM_THREADS=2.
//
//   bench_services [--quick] [--only=TEXT] [--no-limited]
//
// BENCH_QUICK=1 in the environment is --quick; --only (or BENCH_ONLY) keeps
// the jobs whose label holds the text ("H264", "Generic"); --no-limited
// leaves out the 2-CPU rows.
//
// The quick mode takes fewer frames, one run of each job, and limits the
// 2-CPU rows to 1920x1080, so that a run takes a few minutes.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchReport.h"
#include "BenchSupport.h"
#include "BenchThreads.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "util/VELMMediaPixelKernels.h"
#include "util/VELMMediaThreadPool.h"

extern char** environ;

namespace {

using velmbench::FormatIndex;
using velmbench::ImagePtr;
using velmbench::ServicesPtr;

constexpr double kPaceMs = 1000.0 / 60.0;

struct Settings {
    bool quick = false;
    // The label of the rows ("" with every CPU), set in the 2-CPU children.
    std::string config;
    int pacedFrames = 300;
    int runs = 2;
    std::string only;
    bool limited = true;
};

struct Size {
    int width;
    int height;
    int frames;  // distinct frames, recorded unpaced and read
};

std::vector<Size> Sizes(const Settings& s) {
    if (s.quick)
        return {{640, 480, 60}, {1920, 1080, 30}};
    return {{640, 480, 150}, {1920, 1080, 60}};
}

// One job: a format of the services and what ffmpeg does in its place.
struct Job {
    const char* label;
    const char* format;  // the services' format name
    int code;            // compressor code of the track (VFW), 0 otherwise
    bool stills;
    // ffmpeg's output options, before the file name.
    std::vector<std::string> encoder;
    const char* suffix;
};

std::vector<Job> Jobs() {
    const auto fourcc = [](char a, char b, char c, char d) {
        return static_cast<int>(mmioFOURCC(a, b, c, d));
    };
    // The layer's settings for MJPG and FMP4 (quantiser 3, key frames every
    // 12, bicubic conversion); x264 at its defaults (CRF 23, preset medium).
    return {
        {"VFW MJPG",
         "VFW Codec",
         fourcc('M', 'J', 'P', 'G'),
         false,
         {"-c:v", "mjpeg", "-q:v", "3", "-pix_fmt", "yuvj420p", "-sws_flags", "bicubic"},
         ".avi"},
        {"VFW FMP4",
         "VFW Codec",
         fourcc('F', 'M', 'P', '4'),
         false,
         {"-c:v", "mpeg4", "-q:v", "3", "-g", "12", "-pix_fmt", "yuv420p", "-sws_flags", "bicubic"},
         ".avi"},
        {"VFW H264",
         "VFW Codec",
         fourcc('H', '2', '6', '4'),
         false,
         {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
         ".avi"},
        {"Generic AVI uncompressed",
         "Generic AVI",
         0,
         false,
         {"-c:v", "rawvideo", "-pix_fmt", "bgr24"},
         ".avi"},
        {"stills",
         "Still Image Capture",
         0,
         true,
         {"-c:v", "mjpeg", "-q:v", "5", "-f", "image2"},
         ".jpg"},
    };
}

std::string SizeName(const Size& s) {
    return std::to_string(s.width) + "x" + std::to_string(s.height);
}

// A child process's wall time and peak resident size.
struct ChildRun {
    double ms = -1;
    long long peakKiB = -1;
};

// Runs argv without a shell; its standard input from `input` (a file, or the
// read end of a pipe when `pipeIn` is given), its output on /dev/null.
// `feed`, when given, runs in this process while the child runs, with the
// write end of the pipe, and closes it.
ChildRun Spawn(const std::vector<std::string>& argv,
               const std::function<void(int)>& feed = std::function<void(int)>()) {
    ChildRun run;
    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int fds[2] = {-1, -1};
    if (feed && pipe(fds) != 0)
        return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (feed) {
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const double start = velmbench::NowMs();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (feed)
        close(fds[0]);
    if (rc != 0) {
        if (feed)
            close(fds[1]);
        return run;
    }
    if (feed)
        feed(fds[1]);
    int status = 0;
    struct rusage usage;
    std::memset(&usage, 0, sizeof usage);
    wait4(pid, &status, 0, &usage);
    const double elapsed = velmbench::NowMs() - start;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        run.ms = elapsed;
        run.peakKiB = usage.ru_maxrss;
    }
    return run;
}

std::vector<std::string> Ffmpeg(const std::vector<std::string>& head,
                                const std::vector<std::string>& tail, int frames) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    argv.insert(argv.end(), head.begin(), head.end());
    if (frames > 0)
        argv.insert(argv.end(), {"-frames:v", std::to_string(frames)});
    argv.insert(argv.end(), tail.begin(), tail.end());
    return argv;
}

// ffmpeg's ms a frame over `frames` frames, start-up (one frame) taken off,
// best of `runs`; its peak resident size into *peak.
double FfmpegMs(const std::vector<std::string>& head, const std::vector<std::string>& tail,
                int frames, int runs, long long* peak) {
    double one = -1, all = -1;
    for (int r = 0; r < runs; ++r) {
        const ChildRun a = Spawn(Ffmpeg(head, tail, 1));
        const ChildRun b = Spawn(Ffmpeg(head, tail, frames));
        if (a.ms < 0 || b.ms < 0)
            return -1;
        one = one < 0 ? a.ms : std::min(one, a.ms);
        all = all < 0 ? b.ms : std::min(all, b.ms);
        if (peak)
            *peak = std::max(*peak, b.peakKiB);
    }
    return std::max(0.0, all - one) / (frames - 1);
}

struct Waits {
    double p50 = -1, p99 = -1, max = -1;
    double fps = -1;
    double closeMs = -1;
};

Waits Summarize(std::vector<double> waits, double elapsedMs) {
    Waits w;
    if (waits.empty())
        return w;
    std::sort(waits.begin(), waits.end());
    const auto at = [&](double q) {
        size_t i = static_cast<size_t>(q * static_cast<double>(waits.size() - 1) + 0.5);
        return waits[std::min(i, waits.size() - 1)];
    };
    w.p50 = at(0.50);
    w.p99 = at(0.99);
    w.max = waits.back();
    w.fps = elapsedMs > 0 ? 1000.0 * static_cast<double>(waits.size()) / elapsedMs : -1;
    return w;
}

// The pictures of one size, each a pixel image over its part of `pixels`.
struct Frames {
    Size size;
    std::vector<unsigned char> pixels;
    std::vector<ImagePtr> images;
    std::string raw;  // the same frames as raw RGBA for ffmpeg
};

size_t FrameBytes(const Size& s) {
    return static_cast<size_t>(s.width) * s.height * 4;
}

class Recorder {
  public:
    Recorder(const Job& job, const Size& size) : _job(job), _size(size) {}

    bool Start(const std::string& path) {
        _services.reset(new VELMMediaMovieServices());
        const int format = FormatIndex(*_services, _job.format);
        if (format == 0 || _services->CreateMovieFile(path.c_str(), format) != 0)
            return false;
        VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
        track->SetSize(_size.width, _size.height);
        track->SetRate(60.0f);
        track->SetCodec(_job.code);
        const bool ok = _services->AddImageTrack(track) == 0;
        track->Release();
        return ok;
    }
    bool Add(const VELPixelImage* image) {
        _ok = _services->AddImageFrame(image) == 0 && _ok;
        return _ok;
    }
    bool Close() {
        const bool closed = _services->CloseMovieFile(nullptr) == 0;
        if (!_ok || !closed)
            std::fprintf(stderr, "  %s: %s\n", _job.label,
                         VELString(_services->GetLastErrorMsg()).CastToCharPtr());
        _services.reset();
        return closed && _ok;
    }

  private:
    const Job& _job;
    Size _size;
    ServicesPtr _services;
    bool _ok = true;
};

// The bytes of the movie: its file, or for stills every numbered file.
long long MovieBytes(const Job& job, const std::string& path, int frames) {
    if (!job.stills)
        return velmbench::FileBytes(path);
    const std::string stem = path.substr(0, path.size() - 4);
    long long total = 0;
    for (int n = 0; n < frames; ++n) {
        const long long b = velmbench::FileBytes(stem + "_" + std::to_string(n) + ".jpg");
        if (b < 0)
            return -1;
        total += b;
    }
    return total;
}

void RemoveMovie(const Job& job, const std::string& path, int frames) {
    if (!job.stills) {
        std::remove(path.c_str());
        return;
    }
    const std::string stem = path.substr(0, path.size() - 4);
    for (int n = 0; n < frames; ++n)
        std::remove((stem + "_" + std::to_string(n) + ".jpg").c_str());
}

// The ffmpeg output of the job: a file, or a numbered pattern for stills.
std::string FfmpegOutput(const Job& job, const std::string& dir, const std::string& tag) {
    return job.stills ? dir + "/ff_" + tag + "_%d.jpg" : dir + "/ff_" + tag + job.suffix;
}

long long FfmpegBytes(const Job& job, const std::string& out, int frames) {
    if (!job.stills)
        return velmbench::FileBytes(out);
    const std::string stem = out.substr(0, out.size() - 7);  // "_%d.jpg"
    long long total = 0;
    for (int n = 1; n <= frames; ++n) {  // image2 counts from 1
        const long long b = velmbench::FileBytes(stem + "_" + std::to_string(n) + ".jpg");
        if (b < 0)
            return -1;
        total += b;
    }
    return total;
}

void RemoveFfmpegOutput(const Job& job, const std::string& out, int frames) {
    if (!job.stills) {
        std::remove(out.c_str());
        return;
    }
    const std::string stem = out.substr(0, out.size() - 7);
    for (int n = 0; n <= frames; ++n)
        std::remove((stem + "_" + std::to_string(n) + ".jpg").c_str());
}

std::string Detail(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Detail(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

class Bench {
  public:
    Bench(const Settings& settings, std::string dir) : _s(settings), _dir(std::move(dir)) {}

    int Run() {
        for (const Size& size : Sizes(_s)) {
            if (!_s.config.empty() && _s.quick && size.width < 1920)
                continue;
            Frames frames = Make(size);
            if (frames.raw.empty())
                return 1;
            if (_s.config.empty())
                Floors(frames);
            for (const Job& job : Jobs()) {
                if (std::string(job.label).find(_s.only) != std::string::npos)
                    Measure(job, frames);
            }
            std::remove(frames.raw.c_str());
        }
        return _status;
    }

  private:
    std::string Name(const Job& job, const Size& size, const char* what) const {
        std::string name = "services " + SizeName(size) + " " + job.label + " " + what;
        if (!_s.config.empty())
            name += " [" + _s.config + "]";
        return name;
    }

    Frames Make(const Size& size) {
        Frames f;
        f.size = size;
        const size_t bytes = FrameBytes(size);
        f.pixels.resize(bytes * static_cast<size_t>(size.frames));
        for (int n = 0; n < size.frames; ++n) {
            unsigned char* p = f.pixels.data() + bytes * static_cast<size_t>(n);
            velmbench::MovingPicture(p, size.width, size.height, n);
            f.images.emplace_back(new VELPixelImage(
                size.width, size.height, VELPixelImage::FormatRGBA, p, VELPixelImage::CallerOwns));
        }
        f.raw = _dir + "/frames_" + SizeName(size) + ".rgba";
        if (!velmbench::WriteRawFrames(f.raw, f.pixels))
            f.raw.clear();
        return f;
    }

    std::vector<std::string> RawInput(const Frames& f, const std::string& input) const {
        return {"-f", "rawvideo", "-pix_fmt", "rgba", "-s",  SizeName(f.size),
                "-r", "60",       "-i",       input,  "-vf", "vflip"};
    }

    // The floors of the engines, one thread, this run.
    void Floors(const Frames& f) {
        const Size& size = f.size;
        const size_t rowOut = (static_cast<size_t>(size.width) * 3 + 3) / 4 * 4;
        std::vector<unsigned char> bgr(rowOut * static_cast<size_t>(size.height));
        const std::string out = _dir + "/floor.bgr";
        const velm_pixels::RGBAToBGRRows convert = velm_pixels::RGBAToBGRRowsBest();
        _bgrFloor[size.width] =
            velmbench::BestMs(
                _s.runs,
                [&] {
                    std::FILE* file = std::fopen(out.c_str(), "wb");
                    if (!file)
                        return false;
                    bool ok = true;
                    for (int n = 0; n < size.frames; ++n) {
                        convert(f.pixels.data() + FrameBytes(size) * static_cast<size_t>(n),
                                bgr.data(), static_cast<size_t>(size.width),
                                static_cast<size_t>(size.height),
                                rowOut - static_cast<size_t>(size.width) * 3);
                        ok = std::fwrite(bgr.data(), 1, bgr.size(), file) == bgr.size() && ok;
                        ok = std::fflush(file) == 0 && ok;
                    }
                    return std::fclose(file) == 0 && ok;
                },
                nullptr) /
            size.frames;
        std::remove(out.c_str());
        double encode = -1, decode = -1;
        velmbench::TurboJpegFloor(f.pixels, size.width, size.height, size.frames, _s.runs, &encode,
                                  &decode);
        _jpegEncodeFloor[size.width] = encode;
        _jpegDecodeFloor[size.width] = decode;
        std::printf(
            "  %s floors (one thread): BGR + fwrite %.3f ms, JPEG encode %.3f, decode %.3f\n",
            SizeName(size).c_str(), _bgrFloor[size.width], encode, decode);
    }

    void Measure(const Job& job, const Frames& f) {
        const Size& size = f.size;
        const std::string path = _dir + "/ours" + job.suffix;
        const std::string tag = SizeName(size);

        // Paced.
        std::vector<double> waits;
        waits.reserve(static_cast<size_t>(_s.pacedFrames));
        double closeMs = -1, elapsed = -1;
        {
            Recorder recorder(job, size);
            if (!recorder.Start(path)) {
                std::printf("  %s %s: the movie could not be created; skipped\n", tag.c_str(),
                            job.label);
                recorder.Close();
                RemoveMovie(job, path, 1);
                return;
            }
            const auto start = std::chrono::steady_clock::now();
            bool ok = true;
            double last = 0;
            for (int n = 0; ok && n < _s.pacedFrames; ++n) {
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double, std::milli>(kPaceMs * n)));
                const double t0 = velmbench::NowMs();
                ok = recorder.Add(f.images[static_cast<size_t>(n % size.frames)].get());
                last = velmbench::NowMs();
                waits.push_back(last - t0);
            }
            elapsed =
                last - std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
            const double c0 = velmbench::NowMs();
            ok = recorder.Close() && ok;
            closeMs = velmbench::NowMs() - c0;
            if (!ok) {
                std::printf("  %s %s: paced recording failed\n", tag.c_str(), job.label);
                _status = 1;
            }
        }
        const long long pacedBytes = MovieBytes(job, path, _s.pacedFrames);
        RemoveMovie(job, path, _s.pacedFrames);
        Waits ours = Summarize(waits, elapsed);
        ours.closeMs = closeMs;

        // ffmpeg at the same pace, fed through its standard input.
        const std::string ffPaced = FfmpegOutput(job, _dir, tag + "_paced");
        std::vector<double> ffWaits;
        double ffElapsed = -1;
        std::vector<std::string> tail = job.encoder;
        tail.push_back(ffPaced);
        const ChildRun ffRun = Spawn(Ffmpeg(RawInput(f, "pipe:0"), tail, 0), [&](int fd) {
            const auto start = std::chrono::steady_clock::now();
            double last = 0;
            for (int n = 0; n < _s.pacedFrames; ++n) {
                std::this_thread::sleep_until(
                    start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                std::chrono::duration<double, std::milli>(kPaceMs * n)));
                const double t0 = velmbench::NowMs();
                const unsigned char* p =
                    f.pixels.data() + FrameBytes(size) * static_cast<size_t>(n % size.frames);
                size_t left = FrameBytes(size);
                while (left > 0) {
                    const ssize_t w = write(fd, p, left);
                    if (w <= 0)
                        break;
                    p += w;
                    left -= static_cast<size_t>(w);
                }
                last = velmbench::NowMs();
                // The first write waits for ffmpeg to start, which a caller
                // pays when it starts ffmpeg, not in its loop.
                if (n > 0)
                    ffWaits.push_back(last - t0);
            }
            ffElapsed =
                last - std::chrono::duration<double, std::milli>(start.time_since_epoch()).count();
            close(fd);
        });
        Waits theirs = Summarize(ffWaits, ffElapsed);
        const long long ffPacedBytes =
            ffRun.ms >= 0 ? FfmpegBytes(job, ffPaced, _s.pacedFrames) : -1;
        RemoveFfmpegOutput(job, ffPaced, _s.pacedFrames);
        if (ffRun.ms < 0)
            theirs = Waits();
        std::printf(
            "  %s %-24s paced 60 fps, %d frames: wait p50 %.3f p99 %.3f max %.3f ms, %.1f fps, "
            "close %.1f ms (ffmpeg stdin: p50 %.3f p99 %.3f max %.3f)\n",
            tag.c_str(), job.label, _s.pacedFrames, ours.p50, ours.p99, ours.max, ours.fps,
            ours.closeMs, theirs.p50, theirs.p99, theirs.max);
        velmbench::Row(Name(job, size, "paced 60 fps: caller wait p99 ms"), ours.p99, theirs.p99,
                       pacedBytes, ffPacedBytes, -1,
                       Detail("p50 %.3f max %.3f %.1f fps close %.0f ms | ffmpeg p50 %.3f max %.3f",
                              ours.p50, ours.max, ours.fps, ours.closeMs, theirs.p50, theirs.max));

        // Unpaced.
        long long peak = -1;
        const double record = velmbench::BestMs(
                                  _s.runs,
                                  [&] {
                                      Recorder recorder(job, size);
                                      bool ok = recorder.Start(path);
                                      for (int n = 0; ok && n < size.frames; ++n)
                                          ok = recorder.Add(f.images[static_cast<size_t>(n)].get());
                                      return recorder.Close() && ok;
                                  },
                                  &peak) /
                              size.frames;
        const long long bytes = MovieBytes(job, path, size.frames);
        const std::string ffOut = FfmpegOutput(job, _dir, tag);
        long long ffPeak = -1;
        std::vector<std::string> ffTail = job.encoder;
        ffTail.push_back(ffOut);
        const double ffRecord = FfmpegMs(RawInput(f, f.raw), ffTail, size.frames, _s.runs, &ffPeak);
        const long long ffBytes = ffRecord >= 0 ? FfmpegBytes(job, ffOut, size.frames) : -1;
        RemoveFfmpegOutput(job, ffOut, size.frames);
        if (record < 0) {
            std::printf("  %s %s: the unpaced recording failed\n", tag.c_str(), job.label);
            _status = 1;
            RemoveMovie(job, path, size.frames);
            return;
        }
        std::printf(
            "  %s %-24s record %.3f ms a frame (ffmpeg %.3f), peak %lld KiB (ffmpeg resident "
            "%lld), %lld bytes (ffmpeg %lld)\n",
            tag.c_str(), job.label, record, ffRecord, peak, ffPeak, bytes, ffBytes);
        velmbench::Row(Name(job, size, "record unpaced"), record, ffRecord, bytes, ffBytes, peak,
                       Detail("ffmpeg peak resident %lld KiB", ffPeak));
        if (_s.config.empty() && !job.stills && job.code == 0)
            velmbench::Row(Name(job, size, "record unpaced vs BGR+fwrite floor"), record,
                           _bgrFloor[size.width], bytes, -1, peak, "");
        if (_s.config.empty() && job.code == static_cast<int>(mmioFOURCC('M', 'J', 'P', 'G')))
            velmbench::Row(Name(job, size, "record unpaced vs TurboJPEG encode alone"), record,
                           _jpegEncodeFloor[size.width], bytes, -1, peak, "");

        // Read back.
        Read(job, f, path, tag);
        RemoveMovie(job, path, size.frames);
    }

    void Read(const Job& job, const Frames& f, const std::string& path, const std::string& tag) {
        const Size& size = f.size;
        // Stills are read as shot_%.2d: the numbers recorded as two digits.
        const int first = job.stills ? 10 : 0;
        const int count = size.frames - first;
        if (count < 2)
            return;
        const std::string name =
            job.stills ? path.substr(0, path.size() - 4) + "_" + std::to_string(first) + ".jpg"
                       : path;
        long long peak = -1;
        int got = 0;
        const double read =
            velmbench::BestMs(
                _s.runs,
                [&] {
                    ServicesPtr services(new VELMMediaMovieServices());
                    services->SetMovieFormat(FormatIndex(*services, job.format));
                    if (services->OpenMovieFile(name.c_str()) != 0)
                        return false;
                    got = 0;
                    for (int n = first; n < size.frames; ++n) {
                        VELPixelImage* frame = nullptr;
                        if (services->GetImageFrame(&frame, nullptr, n, 1, 0) == 0 && frame)
                            ++got;
                        if (frame)
                            frame->Release();
                    }
                    services->CloseMovieFile(nullptr);
                    return got == count;
                },
                &peak) /
            count;
        std::vector<std::string> head;
        if (job.stills)
            head = {"-start_number", std::to_string(first), "-i",
                    path.substr(0, path.size() - 4) + "_%d.jpg"};
        else
            head = {"-i", path};
        long long ffPeak = -1;
        const double ffRead = FfmpegMs(head, {"-f", "rawvideo", "-pix_fmt", "rgba", "/dev/null"},
                                       count, _s.runs, &ffPeak);
        if (read < 0) {
            std::printf("  %s %s: read back %d of %d frames\n", tag.c_str(), job.label, got, count);
            _status = 1;
            return;
        }
        std::printf("  %s %-24s read %.3f ms a frame (ffmpeg %.3f), peak %lld KiB\n", tag.c_str(),
                    job.label, read, ffRead, peak);
        velmbench::Row(Name(job, size, "read"), read, ffRead, -1, -1, peak,
                       Detail("ffmpeg peak resident %lld KiB", ffPeak));
        if (_s.config.empty() && job.code == static_cast<int>(mmioFOURCC('M', 'J', 'P', 'G')))
            velmbench::Row(Name(job, size, "read vs TurboJPEG decode alone"), read,
                           _jpegDecodeFloor[size.width], -1, -1, peak, "");
    }

    Settings _s;
    std::string _dir;
    int _status = 0;
    double _bgrFloor[4096] = {};
    double _jpegEncodeFloor[4096] = {};
    double _jpegDecodeFloor[4096] = {};
};

// The CPUs of this process's mask, lowest first.
std::vector<int> AllowedCpus() {
    std::vector<int> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c) {
        if (CPU_ISSET(c, &set))
            cpus.push_back(c);
    }
    return cpus;
}

// This program again, on the two CPUs given, with `threads` as VELM_THREADS
// (none when empty); its output is this program's.
int RunLimited(const Settings& s, int cpuA, int cpuB, const char* threads) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0)
        return 1;
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpuA, &set);
        CPU_SET(cpuB, &set);
        if (sched_setaffinity(0, sizeof set, &set) != 0)
            _exit(1);
        if (threads)
            setenv("VELM_THREADS", threads, 1);
        else
            unsetenv("VELM_THREADS");
        std::string config = "2 CPUs";
        if (threads)
            config += std::string(", VELM_THREADS=") + threads;
        std::vector<std::string> argv = {"bench_services", "--config=" + config};
        if (s.quick)
            argv.push_back("--quick");
        if (!s.only.empty())
            argv.push_back("--only=" + s.only);
        std::vector<char*> args;
        for (std::string& a : argv)
            args.push_back(&a[0]);
        args.push_back(nullptr);
        execv("/proc/self/exe", args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    const char* quick = std::getenv("BENCH_QUICK");
    s.quick = quick && *quick && std::strcmp(quick, "0") != 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--quick")
            s.quick = true;
        else if (arg.rfind("--config=", 0) == 0)
            s.config = arg.substr(9);
        else if (arg.rfind("--only=", 0) == 0)
            s.only = arg.substr(7);
        else if (arg == "--no-limited")
            s.limited = false;
    }
    if (s.only.empty() && std::getenv("BENCH_ONLY"))
        s.only = std::getenv("BENCH_ONLY");
    if (s.quick) {
        s.pacedFrames = 90;
        s.runs = 1;
    }
    // Away from a disk: what is measured is the library, not the device.
    char dirTemplate[] = "/dev/shm/bench_services.XXXXXX";
    if (!mkdtemp(dirTemplate)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string dir = dirTemplate;
    const std::vector<int> cpus = AllowedCpus();
    if (s.config.empty()) {
        std::printf(
            "bench_services: recording and reading through VELMMediaMovieServices on /dev/shm%s; "
            "ms; ffmpeg with its default threads in the same run\n",
            s.quick ? " (quick)" : "");
        velmbench::PrintMachine();
    }
    std::printf("  [%s] %zu CPUs allowed, pool threads %d\n",
                s.config.empty() ? "every CPU" : s.config.c_str(), cpus.size(),
                VELMMediaThreadPool::GetThreadCount());
    std::fflush(stdout);
    int status = Bench(s, dir).Run();
    rmdir(dir.c_str());
    if (s.config.empty() && s.limited && cpus.size() >= 2) {
        const int a = cpus[cpus.size() - 2], b = cpus[cpus.size() - 1];
        std::printf("\n  limited to CPUs %d and %d:\n", a, b);
        status |= RunLimited(s, a, b, nullptr);
        status |= RunLimited(s, a, b, "2");
    }
    return status;
}
