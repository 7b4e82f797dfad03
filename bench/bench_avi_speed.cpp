// Speed of the library's own AVI engine: 300 frames of 640 x 480 recorded
// through VELMMediaAVIGenerator (uncompressed and Motion-JPEG) and read back
// through VELMMediaAVIInterpreter, in milliseconds per frame.
//
// In the same run, when ffmpeg is on PATH, ffmpeg does the same four jobs on
// the same frames (raw RGBA from a file to a rawvideo bgr24 or mjpeg AVI; the
// AVI files we recorded to raw RGBA on /dev/null); its start-up, measured as
// a one-frame run of the same command, is subtracted. ffmpeg runs with one
// thread, as our calls run on the caller's thread; its figures with its
// default threading are printed beside for information.
//
// The floor, also in the same run: the same frames converted to padded BGR
// and written with fwrite alone, and libjpeg-turbo's encode and decode of the
// same frames alone (one handle for all frames).
//
// Every figure is the best of five runs; the jobs take turns, so that each
// sees the machine in the same state.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BenchSupport.h"
#include "BenchThreads.h"
#include "avi/VELMMediaAVIGenerator.h"
#include "avi/VELMMediaAVIInterpreter.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "util/VELMMediaPixelConversions.h"

extern char** environ;

namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 300;
constexpr int kRuns = 5;
constexpr int kQuality = 75;
constexpr size_t kFrameBytes = static_cast<size_t>(kWidth) * kHeight * 4;

// Runs every job kRuns times, in turns; the best time of each, in
// milliseconds. The highest peak memory of each job goes into *peaks.
std::vector<double> BestOfTurns(const std::vector<std::function<void()>>& jobs,
                                std::vector<long long>* peaks) {
    std::vector<double> best(jobs.size(), 1e300);
    peaks->assign(jobs.size(), -1);
    for (int run = 0; run < kRuns; ++run) {
        for (size_t j = 0; j < jobs.size(); ++j) {
            velmbench::PeakMeter meter;
            double start = velmbench::NowMs();
            jobs[j]();
            best[j] = std::min(best[j], velmbench::NowMs() - start);
            (*peaks)[j] = std::max((*peaks)[j], meter.KiB());
        }
    }
    return best;
}

// A moving test picture: a diagonal gradient that scrolls, colour bars, a
// square that travels across, and a fine checker board whose phase changes.
void Picture(unsigned char* rgba, int n) {
    for (int y = 0; y < kHeight; ++y) {
        unsigned char* p = rgba + static_cast<size_t>(y) * kWidth * 4;
        for (int x = 0; x < kWidth; ++x, p += 4) {
            int r = (x + 2 * n) & 255, g = (y + x / 2 + n) & 255, b = (255 - y / 2 + 3 * n) & 255;
            if (y >= kHeight * 2 / 3) {
                static const unsigned char kBars[8][3] = {
                    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
                const unsigned char* bar = kBars[(x * 8 / kWidth + n / 30) % 8];
                r = bar[0], g = bar[1], b = bar[2];
            } else if (y < kHeight / 6 && x >= kWidth / 2) {
                int on = ((x / 4) + (y / 4) + n) & 1;
                r = g = b = on ? 230 : 20;
            }
            int sx = (n * 4) % (kWidth - 80), sy = 120 + (n * 3) % 100;
            if (x >= sx && x < sx + 80 && y >= sy && y < sy + 80)
                r = 250, g = 240, b = 30;
            p[0] = static_cast<unsigned char>(r);
            p[1] = static_cast<unsigned char>(g);
            p[2] = static_cast<unsigned char>(b);
            p[3] = 255;
        }
    }
}

double BestRun(const std::vector<std::string>& argv) {
    double best = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        double t = velmbench::RunMs(argv);
        if (t < 0)
            return -1;
        best = std::min(best, t);
    }
    return best;
}

bool HaveFfmpeg() {
    return velmbench::RunMs({"ffmpeg", "-version"}) >= 0;
}

// ffmpeg's time per frame for a job: the full run less a one-frame run of
// the same command. `head` comes before, `tail` after the frame limit.
double FfmpegPerFrame(const std::vector<std::string>& head, const std::vector<std::string>& tail,
                      bool oneThread) {
    std::vector<std::string> base = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
    if (oneThread)
        base.insert(base.end(), {"-threads", "1", "-filter_threads", "1"});
    auto command = [&](int frames) {
        std::vector<std::string> argv = base;
        argv.insert(argv.end(), head.begin(), head.end());
        if (oneThread)
            argv.insert(argv.end(), {"-threads", "1"});
        argv.insert(argv.end(), {"-frames:v", std::to_string(frames)});
        argv.insert(argv.end(), tail.begin(), tail.end());
        return argv;
    };
    // The one-frame runs first, so that the file left behind holds them all.
    double one = BestRun(command(1));
    double all = BestRun(command(kFrames));
    if (all < 0 || one < 0)
        return -1;
    return (all - one) / (kFrames - 1);
}

void Record(const std::string& path, const std::vector<unsigned char>& frames, int compression) {
    VELMMediaAVIGenerator writer;
    if (!writer.CreateMovie(path.c_str(), 0)) {
        std::fprintf(stderr, "cannot create %s\n", path.c_str());
        std::exit(1);
    }
    writer.SetRate(25);
    for (int n = 0; n < kFrames; ++n)
        writer.AddFrame(frames.data() + n * kFrameBytes, kWidth, kHeight, 4, compression);
    writer.CloseMovie();
    if (writer.GetError() != 0) {
        std::fprintf(stderr, "recording %s failed: %d\n", path.c_str(), writer.GetError());
        std::exit(1);
    }
}

int Read(const std::string& path) {
    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(path.c_str(), 0);
    int count = 0;
    while (VELPixelImage* image = reader.GetFrame(0, 0)) {
        ++count;
        image->Release();
    }
    reader.CloseMovie();
    return count;
}

// As velmbench::BestMs for a job that records into `path`, each run into a
// new file: the file of the run before is removed first, outside the time.
// Recording over it would also time the system freeing its blocks (several
// milliseconds for a few megabytes), which no caller recording a new movie
// pays, and which the first run did not pay either. (The uncompressed rows
// keep recording over the old file: their floor writes over its own.)
double BestRecordingMs(int runs, const std::string& path, const std::function<bool()>& job,
                       long long* peak) {
    double best = -1;
    for (int i = 0; i < runs; ++i) {
        std::remove(path.c_str());
        velmbench::PeakMeter meter;
        const double start = velmbench::NowMs();
        if (!job())
            return -1;
        const double t = velmbench::NowMs() - start;
        if (best < 0 || t < best)
            best = t;
        if (peak)
            *peak = std::max(*peak, meter.KiB());
    }
    return best;
}

// The pool's rows: Motion-JPEG recorded and read on 1, 2, 4 and 8 threads at
// each size, uncompressed beside its floor, ffmpeg with its default threads
// beside, all in this run.
void ThreadRows(const std::string& dir) {
    constexpr int kThreadRuns = 3;
    std::printf("\nthe pool: Motion-JPEG on 1, 2, 4 and 8 threads, ms per frame (best of %d)\n",
                kThreadRuns);
    velmbench::PrintMachine();
    for (const velmbench::ThreadSize& size : velmbench::ThreadSizes()) {
        const int w = size.width, h = size.height, count = size.frames;
        const size_t frameBytes = static_cast<size_t>(w) * h * 4;
        std::vector<unsigned char> frames(frameBytes * count);
        for (int n = 0; n < count; ++n)
            velmbench::MovingPicture(frames.data() + n * frameBytes, w, h, n);
        const std::string name = velmbench::SizeName(size);
        const std::string movie = dir + "/threads_" + name + ".avi";
        const std::string rawMovie = dir + "/threads_raw_" + name + ".avi";
        auto record = [&](const std::string& path, int compression) {
            VELMMediaAVIGenerator writer;
            if (!writer.CreateMovie(path.c_str(), 0))
                return false;
            writer.SetRate(25);
            for (int n = 0; n < count; ++n)
                writer.AddFrame(frames.data() + n * frameBytes, w, h, 4, compression);
            writer.CloseMovie();
            return writer.GetError() == 0;
        };
        auto read = [&](const std::string& path) {
            VELMMediaAVIInterpreter reader;
            reader.OpenMovie(path.c_str(), 0);
            int got = 0;
            while (VELPixelImage* image = reader.GetFrame(0, 0)) {
                ++got;
                image->Release();
            }
            reader.CloseMovie();
            return got == count;
        };
        double encodeFloor = -1, decodeFloor = -1;
        velmbench::TurboJpegFloor(frames, w, h, count, kThreadRuns, &encodeFloor, &decodeFloor);
        // Uncompressed: written and read on the caller's thread at any count.
        const std::string floorFile = dir + "/threads_floor.bgr";
        const double bgrFloor = velmbench::BestMs(
                                    kThreadRuns,
                                    [&] {
                                        std::FILE* out = std::fopen(floorFile.c_str(), "wb");
                                        for (int n = 0; n < count; ++n) {
                                            int bytes = 0;
                                            unsigned char* bgr = RGBA2BGRandSize(
                                                frames.data() + n * frameBytes, w, h, &bytes);
                                            std::fwrite(bgr, 1, static_cast<size_t>(bytes), out);
                                            delete[] bgr;
                                        }
                                        return std::fclose(out) == 0;
                                    },
                                    nullptr) /
                                count;
        std::remove(floorFile.c_str());
        long long rawPeak = -1, rawReadPeak = -1;
        const double rawRecord = velmbench::BestMs(
                                     kThreadRuns, [&] { return record(rawMovie, 0); }, &rawPeak) /
                                 count;
        const double rawRead = velmbench::BestMs(
                                   kThreadRuns, [&] { return read(rawMovie); }, &rawReadPeak) /
                               count;

        // ffmpeg with its default threads, same frames.
        const std::string input = dir + "/threads_frames.rgba";
        const std::string ffMovie = dir + "/threads_ffmpeg_" + name + ".avi";
        double ffRecord = -1, ffRead = -1;
        if (HaveFfmpeg() && velmbench::WriteRawFrames(input, frames)) {
            const std::vector<std::string> in = {"-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                                                 name, "-r",       "25",       "-i",   input};
            ffRecord = velmbench::FfmpegDefaultThreadsMs(
                in, {"-c:v", "mjpeg", "-q:v", "5", ffMovie}, count, kThreadRuns);
        }
        std::printf(
            "  %s, %d frames: JPEG encode alone %.3f, decode alone %.3f, BGR + fwrite "
            "alone %.3f\n",
            name.c_str(), count, encodeFloor, decodeFloor, bgrFloor);
        std::printf("    uncompressed: record %.3f (%.2fx the floor), read %.3f\n", rawRecord,
                    rawRecord / bgrFloor, rawRead);
        velmbench::Row("generic AVI " + name + " record uncompressed vs BGR+fwrite floor",
                       rawRecord, bgrFloor, velmbench::FileBytes(rawMovie), -1, rawPeak);
        velmbench::Row("generic AVI " + name + " read uncompressed vs BGR+fwrite floor", rawRead,
                       bgrFloor, velmbench::FileBytes(rawMovie), -1, rawReadPeak);
        std::remove(rawMovie.c_str());
        for (int threads : velmbench::ThreadCounts()) {
            VELMMediaThreadPool::SetThreadCount(threads);
            long long recordPeak = -1, readPeak = -1;
            const double recordMs =
                BestRecordingMs(
                    kThreadRuns, movie, [&] { return record(movie, 1); }, &recordPeak) /
                count;
            const double readMs = velmbench::BestMs(
                                      kThreadRuns, [&] { return read(movie); }, &readPeak) /
                                  count;
            if (threads == 1) {
                if (ffRecord >= 0)
                    ffRead = velmbench::FfmpegDefaultThreadsMs(
                        {"-i", movie}, {"-f", "rawvideo", "-pix_fmt", "rgba", "/dev/null"}, count,
                        kThreadRuns);
            }
            const long long bytes = velmbench::FileBytes(movie);
            const long long ffBytes = velmbench::FileBytes(ffMovie);
            std::printf(
                "    %d thread%s: record %.3f (%.2fx encode alone, ffmpeg %.3f), read "
                "%.3f (%.2fx decode alone, ffmpeg %.3f), file %lld bytes (ffmpeg q5 %lld)\n",
                threads, threads == 1 ? " " : "s", recordMs, recordMs / encodeFloor, ffRecord,
                readMs, readMs / decodeFloor, ffRead, bytes, ffBytes);
            const std::string t = std::to_string(threads) + " thread" + (threads == 1 ? "" : "s");
            velmbench::Row(
                "generic AVI " + name + " record Motion-JPEG " + t + " vs ffmpeg default threads",
                recordMs, ffRecord, bytes, ffBytes, recordPeak);
            velmbench::Row(
                "generic AVI " + name + " read Motion-JPEG " + t + " vs ffmpeg default threads",
                readMs, ffRead, bytes, -1, readPeak);
            velmbench::Row(
                "generic AVI " + name + " record Motion-JPEG " + t + " vs TurboJPEG encode alone",
                recordMs, encodeFloor, -1, -1, -1);
            velmbench::Row(
                "generic AVI " + name + " read Motion-JPEG " + t + " vs TurboJPEG decode alone",
                readMs, decodeFloor, -1, -1, -1);
        }
        VELMMediaThreadPool::SetThreadCount(0);
        std::remove(movie.c_str());
        std::remove(ffMovie.c_str());
        std::remove(input.c_str());
    }
}

void Line(const char* job, double ours, double other, const char* otherName, double target) {
    std::printf("  %-26s %9.3f ms", job, ours / kFrames);
    if (other > 0)
        std::printf("   %-20s %9.3f ms   ratio %5.2f (target <= %.1f)%s\n", otherName, other,
                    ours / kFrames / other, target,
                    ours / kFrames / other <= target ? "" : "  MISSED");
    else
        std::printf("   %-20s       n/a\n", otherName);
}

}  // namespace

int main() {
    const std::string dir = velmbench::MakeScratchDirectory("bench_avi_speed");
    if (dir.empty())
        return 1;
    const std::string rawAvi = dir + "/ours_raw.avi", mjpegAvi = dir + "/ours_mjpeg.avi";
    const std::string framesFile = dir + "/frames.rgba", floorFile = dir + "/floor.bgr";

    std::vector<unsigned char> frames(kFrameBytes * kFrames);
    for (int n = 0; n < kFrames; ++n)
        Picture(frames.data() + n * kFrameBytes, n);

    std::printf("bench_avi_speed: %d frames of %d x %d, best of %d runs, ms per frame\n", kFrames,
                kWidth, kHeight, kRuns);
    // The comparison with ffmpeg on one thread runs our engine on one thread
    // too; the pool's rows follow at the end.
    VELMMediaThreadPool::SetThreadCount(1);

    // The JPEG frames, once, for the decode-alone jobs.
    std::vector<std::vector<unsigned char>> jpegs(kFrames);
    size_t jpegBytes = 0;
    {
        tjhandle handle = tjInitCompress();
        for (int n = 0; n < kFrames; ++n) {
            unsigned char* jpeg = nullptr;
            unsigned long size = 0;
            tjCompress2(handle, frames.data() + n * kFrameBytes, kWidth, 0, kHeight, TJPF_RGBA,
                        &jpeg, &size, TJSAMP_420, kQuality, TJFLAG_BOTTOMUP);
            jpegs[n].assign(jpeg, jpeg + size);
            jpegBytes += size;
            tjFree(jpeg);
        }
        tjDestroy(handle);
    }
    // Room for the largest JPEG TurboJPEG can make of a frame, allocated
    // once, so that the encode-alone job allocates nothing.
    const unsigned long jpegRoom = tjBufSize(kWidth, kHeight, TJSAMP_420);
    unsigned char* jpegBuffer = tjAlloc(static_cast<int>(jpegRoom));
    std::vector<unsigned char> decoded(kFrameBytes);

    int readCount = 0, readCountMjpeg = 0;
    enum {
        kRecordRaw,
        kRecordMjpeg,
        kReadRaw,
        kReadMjpeg,
        kFloorBgr,
        kFloorEncode,
        kFloorDecode,
        kHostEncode,
        kHostDecode,
    };
    std::vector<long long> peaks;
    std::vector<double> t = BestOfTurns(
        {
            // Ours.
            [&] { Record(rawAvi, frames, 0); },
            [&] { Record(mjpegAvi, frames, 1); },
            [&] { readCount = Read(rawAvi); },
            [&] { readCountMjpeg = Read(mjpegAvi); },
            // The floor.
            [&] {
                std::FILE* out = std::fopen(floorFile.c_str(), "wb");
                for (int n = 0; n < kFrames; ++n) {
                    int size = 0;
                    unsigned char* bgr =
                        RGBA2BGRandSize(frames.data() + n * kFrameBytes, kWidth, kHeight, &size);
                    std::fwrite(bgr, 1, static_cast<size_t>(size), out);
                    delete[] bgr;
                }
                std::fclose(out);
            },
            [&] {
                tjhandle handle = tjInitCompress();
                for (int n = 0; n < kFrames; ++n) {
                    unsigned long size = jpegRoom;
                    tjCompress2(handle, frames.data() + n * kFrameBytes, kWidth, 0, kHeight,
                                TJPF_RGBA, &jpegBuffer, &size, TJSAMP_420, kQuality,
                                TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC);
                }
                tjDestroy(handle);
            },
            [&] {
                tjhandle handle = tjInitDecompress();
                for (int n = 0; n < kFrames; ++n)
                    tjDecompress2(handle, jpegs[n].data(), jpegs[n].size(), decoded.data(), kWidth,
                                  0, kHeight, TJPF_RGBA, TJFLAG_BOTTOMUP);
                tjDestroy(handle);
            },
            // The host's JPEG calls alone, which our engine makes once a frame.
            [&] {
                for (int n = 0; n < kFrames; ++n) {
                    VELPixelImage* image = new VELPixelImage(
                        kWidth, kHeight, VELPixelImage::FormatRGBA, frames.data() + n * kFrameBytes,
                        VELPixelImage::CallerOwns);
                    unsigned char* jpeg = nullptr;
                    int size = 0;
                    WriteToMemoryJPEGPixelImage(image, &jpeg, &size, kQuality, 0);
                    std::free(jpeg);
                    image->Release();
                }
            },
            [&] {
                for (int n = 0; n < kFrames; ++n) {
                    VELPixelImage* image = ReadMemoryJPEGPixelImage(
                        jpegs[n].data(), static_cast<int>(jpegs[n].size()), 1);
                    if (image)
                        image->Release();
                }
            },
        },
        &peaks);
    tjFree(jpegBuffer);
    if (readCount != kFrames || readCountMjpeg != kFrames) {
        std::fprintf(stderr, "read back %d and %d frames, not %d\n", readCount, readCountMjpeg,
                     kFrames);
        return 1;
    }
    const double recordRaw = t[kRecordRaw], recordMjpeg = t[kRecordMjpeg];
    const double readRaw = t[kReadRaw], readMjpeg = t[kReadMjpeg];
    const double floorBgr = t[kFloorBgr], floorEncode = t[kFloorEncode];
    const double floorDecode = t[kFloorDecode];

    // ffmpeg.
    double ff[4] = {-1, -1, -1, -1}, ffThreads[4] = {-1, -1, -1, -1};
    bool haveFfmpeg = HaveFfmpeg();
    if (haveFfmpeg) {
        std::FILE* out = std::fopen(framesFile.c_str(), "wb");
        std::fwrite(frames.data(), 1, frames.size(), out);
        std::fclose(out);
        const std::vector<std::string> rawIn = {
            "-f",      "rawvideo", "-pix_fmt",
            "rgba",    "-s",       std::to_string(kWidth) + "x" + std::to_string(kHeight),
            "-r",      "25",       "-i",
            framesFile};
        const std::string ffRaw = dir + "/ffmpeg_raw.avi", ffMjpeg = dir + "/ffmpeg_mjpeg.avi";
        for (int threaded = 0; threaded < 2; ++threaded) {
            double* into = threaded ? ffThreads : ff;
            bool one = !threaded;
            into[0] = FfmpegPerFrame(rawIn, {"-c:v", "rawvideo", "-pix_fmt", "bgr24", ffRaw}, one);
            into[1] = FfmpegPerFrame(rawIn, {"-c:v", "mjpeg", "-q:v", "5", ffMjpeg}, one);
            into[2] = FfmpegPerFrame({"-i", rawAvi},
                                     {"-f", "rawvideo", "-pix_fmt", "rgba", "/dev/null"}, one);
            into[3] = FfmpegPerFrame({"-i", mjpegAvi},
                                     {"-f", "rawvideo", "-pix_fmt", "rgba", "/dev/null"}, one);
        }
    }

    std::printf("\nours against ffmpeg (one thread, start-up subtracted)%s\n",
                haveFfmpeg ? "" : ": ffmpeg not on PATH");
    Line("record uncompressed", recordRaw, ff[0], "ffmpeg", 1.0);
    Line("record Motion-JPEG", recordMjpeg, ff[1], "ffmpeg", 1.0);
    Line("read uncompressed", readRaw, ff[2], "ffmpeg", 1.0);
    Line("read Motion-JPEG", readMjpeg, ff[3], "ffmpeg", 1.0);
    if (haveFfmpeg) {
        std::printf("  ffmpeg with its default threads: record %.3f / %.3f, read %.3f / %.3f ms\n",
                    ffThreads[0], ffThreads[1], ffThreads[2], ffThreads[3]);
    }

    std::printf("\nours against the floor\n");
    Line("record uncompressed", recordRaw, floorBgr / kFrames, "BGR + fwrite alone", 1.5);
    Line("record Motion-JPEG", recordMjpeg, floorEncode / kFrames, "JPEG encode alone", 1.2);
    Line("read Motion-JPEG", readMjpeg, floorDecode / kFrames, "JPEG decode alone", 1.2);
    std::printf("  (JPEG frames average %zu bytes at quality %d)\n", jpegBytes / kFrames, kQuality);
    std::printf(
        "  for information, the host's JPEG calls alone: WriteToMemoryJPEGPixelImage "
        "%.3f ms, ReadMemoryJPEGPixelImage %.3f ms\n",
        t[kHostEncode] / kFrames, t[kHostDecode] / kFrames);

    // The rows bench/run collects: ffmpeg with one thread, start-up
    // subtracted; reading our own files.
    const std::string ffRaw = dir + "/ffmpeg_raw.avi", ffMjpeg = dir + "/ffmpeg_mjpeg.avi";
    const long long rawBytes = velmbench::FileBytes(rawAvi);
    const long long mjpegBytes = velmbench::FileBytes(mjpegAvi);
    velmbench::Row("generic AVI 640x480 record uncompressed", recordRaw / kFrames, ff[0], rawBytes,
                   haveFfmpeg ? velmbench::FileBytes(ffRaw) : -1, peaks[kRecordRaw]);
    velmbench::Row("generic AVI 640x480 record Motion-JPEG", recordMjpeg / kFrames, ff[1],
                   mjpegBytes, haveFfmpeg ? velmbench::FileBytes(ffMjpeg) : -1,
                   peaks[kRecordMjpeg]);
    velmbench::Row("generic AVI 640x480 read uncompressed", readRaw / kFrames, ff[2], rawBytes, -1,
                   peaks[kReadRaw]);
    velmbench::Row("generic AVI 640x480 read Motion-JPEG", readMjpeg / kFrames, ff[3], mjpegBytes,
                   -1, peaks[kReadMjpeg]);

    ThreadRows(dir);

    for (const std::string& f : {rawAvi, mjpegAvi, framesFile, floorFile, dir + "/ffmpeg_raw.avi",
                                 dir + "/ffmpeg_mjpeg.avi"})
        std::remove(f.c_str());
    rmdir(dir.c_str());
    return 0;
}
