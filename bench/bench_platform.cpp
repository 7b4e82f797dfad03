// Recording and reading 300 frames of 640x480 through the Video for Windows
// layer, beside the ffmpeg program doing the same jobs with the same encoder
// settings (MJPEG and MPEG-4 part 2 at quantiser 3, 4:2:0, key frames every
// 12 frames, bicubic conversion, as many threads as the machine has). Each
// job runs three times; the best time counts.
//
// The pool's rows: "VFW Codec" MJPG and MPEG-4 through the codec on 1, 2,
// 4 and 8 threads at the sizes of BenchThreads.h, beside ffmpeg with its
// default threads and with -threads 1, TurboJPEG alone, and the Motion-JPEG
// encoders alone (libjpeg-turbo's and FFmpeg's from the same J420 planes);
// with the files' bytes, their PSNR against the source, and each
// recording's peak memory measured in a process of its own.
// VELM_BENCH_POOL_ONLY=1 runs only the rows of the pool.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "BenchEncoders.h"
#include "BenchReport.h"
#include "BenchThreads.h"
#include "backends/VELMMediaMovieCoreLib.h"
#include "backends/vfw/VELVfw.h"
#include "movie/VELMMediaVideoParameters.h"

// Times video recording and reading against ffmpeg along two paths: straight through the AVI calls
// (Record and ReadAll), and through the codec object (EngineRecord and EngineRead). A normal run
// makes its frames in memory, writes them raw for ffmpeg, and records each movie before reading
// it, because the reading jobs use the file that the last recording left. ThreadRows then repeats
// the comparison for several sizes and thread counts. For peak memory the program starts itself
// again with VELM_BENCH_PEAK_RECORD set, and main turns that child into a single recording. Times
// and sizes that could not be measured travel as -1.
extern char** environ;

namespace {

// The ffmpeg arguments in main spell out 640x480 and 25 as text, so a change to the size or rate
// here has to be made there too.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 300;
constexpr int kRate = 25;
constexpr int kRuns = 3;
// Bytes per row of a 24-bit picture, rounded up to a multiple of 4 as a DIB needs. Here 640 * 3 =
// 1920 is already one, so rows have no padding; a width of 641 would give 1923, rounded to 1924.
constexpr int kStride = (kWidth * 3 + 3) & ~3;

// Seconds on the steady clock, which setting the system time cannot move. Only differences between
// two calls mean anything.
double Now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A rendered-looking picture: smooth shading, a moving box and a little
// texture, different in every frame. Bottom row first.
std::vector<uint8_t> MakeFrame(int f) {
    std::vector<uint8_t> dib(static_cast<size_t>(kStride) * kHeight);
    // The remainders keep the 120x90 box wholly inside the picture. Frame 75 would start at 525,
    // past the limit of 520, and so wraps to 5.
    const int bx = (f * 7) % (kWidth - 120);
    const int by = (f * 3) % (kHeight - 90);
    for (int y = 0; y < kHeight; ++y) {
        // y counts from the top while the buffer starts with the bottom row, so y = 0 lands in the
        // last row of the buffer.
        uint8_t* row = dib.data() + static_cast<size_t>(kHeight - 1 - y) * kStride;
        for (int x = 0; x < kWidth; ++x) {
            uint8_t* p = row + x * 3;
            const bool box = x >= bx && x < bx + 120 && y >= by && y < by + 90;
            // Bit 3 of x ^ y is set where exactly one of the coordinates has it, which makes a
            // checkerboard of 8x8 squares.
            const int texture = ((x ^ y) & 8) ? 12 : 0;
            p[0] = static_cast<uint8_t>(box ? 40 : (x * 255 / kWidth) ^ texture);
            p[1] = static_cast<uint8_t>(box ? 200 : (y * 255 / kHeight) + texture / 2);
            // Bytes are in the order blue, green, red. Outside the box only red depends on f: it
            // moves by 2 each frame, so the background changes from frame to frame as well.
            p[2] = static_cast<uint8_t>(box ? 230 : (f * 2 + x / 8) & 0xFF);
        }
    }
    return dib;
}

// Runs a program found through PATH, waits for it and returns its exit status, or -1 if it could
// not be started or was ended by a signal. args must hold at least the program's name.
int RunQuiet(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output and error to /dev/null, so that its messages do not mix
    // with the figures printed here.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    // Blocks until the child ends, so a time taken around RunQuiet covers the whole job, start-up
    // included.
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Widens byte by byte without decoding UTF-8, so it is right for ASCII paths only. The paths used
// here are ASCII: a directory under /tmp and fixed names.
std::u16string Wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// Writes the kFrames pictures as one compressed stream. Once a step fails, ok makes the later ones
// skip, while the releases at the end still run. frames must hold at least kFrames bottom-up DIBs
// of kStride * kHeight bytes.
bool Record(const std::string& path, uint32_t code,
            const std::vector<std::vector<uint8_t>>& frames) {
    const std::u16string name = Wide(path);
    PAVIFILE file = nullptr;
    if (AVIFileOpenW(&file, name.c_str(), OF_WRITE | OF_CREATE, nullptr) != 0)
        return false;
    AVISTREAMINFOW info;
    std::memset(&info, 0, sizeof(info));
    info.fccType = streamtypeVIDEO;
    info.fccHandler = code;
    // The frame rate is dwRate / dwScale, here 25 / 1.
    info.dwScale = 1;
    info.dwRate = kRate;
    info.rcFrame = VELRECT{0, 0, kWidth, kHeight};
    PAVISTREAM raw = nullptr;
    PAVISTREAM comp = nullptr;
    bool ok = AVIFileCreateStreamW(file, &raw, &info) == 0;
    AVICOMPRESSOPTIONS opts;
    std::memset(&opts, 0, sizeof(opts));
    opts.fccType = streamtypeVIDEO;
    opts.fccHandler = code;
    // The same key frame distance as the -g 12 given to ffmpeg; it counts only because
    // AVICOMPRESSF_KEYFRAMES is set in the flags.
    opts.dwKeyFrameEvery = 12;
    opts.dwQuality = 0xFFFFFFFFu;  // quantiser 3
    opts.dwFlags = AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES;
    ok = ok && AVIMakeCompressedStream(&comp, raw, &opts, nullptr) == 0;
    // Frames are written through comp alone, so this reference to raw goes now, also when making
    // comp failed.
    if (raw)
        AVIStreamRelease(raw);
    // Describes the pictures handed in, not the compressed ones. The positive height means bottom
    // row first, and the zeroed biCompression means plain RGB. It has to be set before the first
    // write.
    BITMAPINFOHEADER bih;
    std::memset(&bih, 0, sizeof(bih));
    bih.biSize = sizeof(bih);
    bih.biWidth = kWidth;
    bih.biHeight = kHeight;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biSizeImage = kStride * kHeight;
    ok = ok && AVIStreamSetFormat(comp, 0, &bih, sizeof(bih)) == 0;
    for (int i = 0; ok && i < kFrames; ++i) {
        int32_t samples = 0, bytes = 0;
        ok = AVIStreamWrite(comp, i, 1, frames[i].data(), static_cast<int32_t>(frames[i].size()), 0,
                            &samples, &bytes) == 0;
    }
    // The stream is released before its file. Both releases fall inside the time Best takes, so
    // finishing the file counts as part of recording.
    if (comp)
        AVIStreamRelease(comp);
    AVIFileRelease(file);
    return ok;
}

// Reads every frame in order as the engine does, the frame decoder opened
// and closed around each one. Returns the frames read.
int ReadAll(const std::string& path, uint64_t* checksum) {
    // An unopened file or a missing stream gives 0 frames; main takes anything but kFrames as a
    // failed run.
    const std::u16string name = Wide(path);
    PAVIFILE file = nullptr;
    if (AVIFileOpenW(&file, name.c_str(), 0, nullptr) != 0)
        return 0;
    PAVISTREAM stream = nullptr;
    int read = 0;
    if (AVIFileGetStream(file, &stream, 0, 0) == 0) {
        // Asks for uncompressed 24-bit pixels and leaves the width and height at zero.
        BITMAPINFOHEADER wanted;
        std::memset(&wanted, 0, sizeof(wanted));
        wanted.biSize = sizeof(wanted);
        wanted.biPlanes = 1;
        wanted.biBitCount = 24;
        const int length = AVIStreamLength(stream);
        for (int i = 0; i < length; ++i) {
            PGETFRAME get = AVIStreamGetFrameOpen(stream, &wanted);
            const auto* p = get ? static_cast<const uint8_t*>(AVIStreamGetFrame(get, i)) : nullptr;
            if (p) {
                *checksum += p[40 + (i * 7919) % (kStride * kHeight)];
                ++read;
            }
            if (get)
                AVIStreamGetFrameClose(get);
            // Stops at the first missing frame, so the count returned falls short of the length.
            if (!p)
                break;
        }
        AVIStreamRelease(stream);
    }
    AVIFileRelease(file);
    return read;
}

// The best time of kRuns runs; the highest peak memory of them into *peak
// when given.
template <class F>
double Best(F job, long long* peak = nullptr) {
    // Larger than a real run could take, so the first run replaces it.
    double best = 1e30;
    for (int i = 0; i < kRuns; ++i) {
        // A new meter for each run, made before the clock starts and read after it stops, so that
        // its own work is not timed.
        velmbench::PeakMeter meter;
        const double t0 = Now();
        // One failed run spoils the whole measurement: the result is -1 even if earlier runs
        // succeeded.
        if (!job())
            return -1;
        best = std::min(best, Now() - t0);
        if (peak)
            *peak = std::max(*peak, meter.KiB());
    }
    return best;
}

double gStartup = 0;  // the ffmpeg program's start-up, measured first

void Report(const char* job, double ours, double theirs, double target) {
    if (ours < 0 || theirs < 0) {
        std::printf("%-18s failed (layer %.3f s, ffmpeg %.3f s)\n", job, ours, theirs);
        return;
    }
    const double ratio = ours / theirs;
    // When ffmpeg took no longer than its start-up there is nothing left to divide by, and 0 is
    // printed.
    const double bare = theirs - gStartup > 0 ? ours / (theirs - gStartup) : 0;
    std::printf(
        "%-20s layer %7.3f s  ffmpeg %7.3f s  ratio %.2f  (target <= %.1f: %s; %.2f against ffmpeg "
        "without its start-up)\n",
        job, ours, theirs, ratio, target, ratio <= target ? "met" : "missed", bare);
}

// "VFW Codec" through the codec, as the facade drives it: frames of RGBA
// pixels handed to AddImageFrame, read back with GetImageFrame.
bool EngineRecord(const std::string& path, const std::vector<unsigned char>& frames, int width,
                  int height, int count, uint32_t code) {
    auto* codec = new VELMMediaMovieCoreLib();
    bool ok = codec->CreateMovieFile(path.c_str(), 1) != nullptr;
    auto* track = new VELMMediaVideoParameters();
    track->SetSize(width, height);
    track->SetRate(static_cast<float>(kRate));
    track->SetCodec(static_cast<int>(code));
    ok = ok && codec->AddImageTrack(track) == 0;
    // Gives up this function's reference, whether or not the track was added.
    track->Release();
    // The pictures lie one after another in a single buffer, four bytes a pixel, so frame n starts
    // at n * frameBytes. The cast comes first so that the product is not worked out in int.
    const size_t frameBytes = static_cast<size_t>(width) * height * 4;
    for (int n = 0; ok && n < count; ++n)
        ok = codec->AddImageFrame(frames.data() + n * frameBytes, width, height, 4, n, 1,
                                  nullptr) == 0;
    // CloseMovie stands left of && so that it runs even after a failed frame; its own failure also
    // fails the recording.
    ok = codec->CloseMovie(nullptr) == 0 && ok;
    codec->Release();
    return ok;
}

// Reads frames 0 to count - 1 in order and gives false at the first one missing. Each frame
// belongs to the caller and is freed at once, so frames do not pile up in the peak memory.
bool EngineRead(const std::string& path, int count) {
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

// A recording's peak memory in a process of its own, the frames made
// before it starts: in this process, memory that earlier jobs gave back to
// the allocator would hide part of it. KiB, or -1.
long long FreshRecordPeakKiB(int width, int height, int count, int threads, uint32_t code,
                             const std::string& path) {
    char self[4096];
    // readlink adds no terminating zero, hence the byte held back for the one written below.
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0)
        return -1;
    self[n] = 0;
    // The assignment before the program's name sets the variable for the child only. The fields
    // must keep the order that RecordForPeak scans. Neither path may hold a single quote, and the
    // recording's path no blank, since the scan would stop there.
    const std::string command = "VELM_BENCH_PEAK_RECORD='" + std::to_string(width) + " " +
                                std::to_string(height) + " " + std::to_string(count) + " " +
                                std::to_string(threads) + " " + std::to_string(code) + " " + path +
                                "' '" + self + "'";
    FILE* child = popen(command.c_str(), "r");
    if (!child)
        return -1;
    long long kib = -1;
    char line[256];
    // Reads to the end of the child's output. The MS line does not match and leaves kib alone;
    // with no PEAK line it stays -1.
    while (std::fgets(line, sizeof line, child))
        std::sscanf(line, "PEAK %lld", &kib);
    // A child that failed gives -1 even if it printed a peak.
    return pclose(child) == 0 ? kib : -1;
}

// The child's side of FreshRecordPeakKiB.
int RecordForPeak(const char* job) {
    int w = 0, h = 0, count = 0, threads = 0;
    unsigned code = 0;
    char path[4096] = {0};
    // The width of 4095 leaves room for the terminating zero in path. Fewer than six fields means
    // a malformed job, and nothing is recorded.
    if (std::sscanf(job, "%d %d %d %d %u %4095s", &w, &h, &count, &threads, &code, path) != 6)
        return 1;
    const size_t frameBytes = static_cast<size_t>(w) * h * 4;
    std::vector<unsigned char> frames(frameBytes * count);
    for (int i = 0; i < count; ++i)
        velmbench::MovingPicture(frames.data() + i * frameBytes, w, h, i);
    VELMMediaThreadPool::SetThreadCount(threads);
    // Started after the frames are made and the pool is sized, so that it measures the recording
    // rather than its preparation.
    velmbench::PeakMeter meter;
    const double start = velmbench::NowMs();
    const bool ok = EngineRecord(path, frames, w, h, count, code);
    // The parent looks for the word PEAK at the start of a line, so this format and its sscanf
    // must change together.
    std::printf("PEAK %lld\nMS %.4f\n", meter.KiB(), (velmbench::NowMs() - start) / count);
    std::remove(path);
    return ok ? 0 : 1;
}

// The Motion-JPEG encoders alone at the size: rows and figures.
void EncoderRows(const std::vector<unsigned char>& frames, int w, int h, int count, int runs,
                 const std::string& name) {
    velmbench::EncoderFigures ours, theirs;
    velmbench::CompareMjpegEncoders(frames, w, h, count, runs, &ours, &theirs);
    // The percentage is the size difference relative to FFmpeg's: 110 bytes against 100 prints
    // +10.0%. It is 0 when FFmpeg's size is unknown.
    std::printf(
        "  %s MJPG encoder alone from J420 planes, one thread, qscale 3: libjpeg %.3f ms, %lld "
        "bytes, PSNR %.2f dB; FFmpeg mjpeg %.3f ms, %lld bytes (%+.1f%%), PSNR %.2f dB\n",
        name.c_str(), ours.ms, ours.bytes, ours.psnr, theirs.ms, theirs.bytes,
        theirs.bytes > 0 ? 100.0 * (ours.bytes - theirs.bytes) / theirs.bytes : 0.0, theirs.psnr);
    // Row takes the two times, the two sizes and the peak memory, in that order; -1 stands for a
    // figure that was not measured.
    velmbench::Row("MJPG encoder " + name + " libjpeg from J420 vs FFmpeg mjpeg, one thread",
                   ours.ms, theirs.ms, ours.bytes, theirs.bytes, -1);
}

// For each size, makes the frames once, measures the JPEG coders alone, then records and reads
// with both codecs at each thread count. dir must exist; the files made in it are removed again,
// so that the caller's rmdir finds it empty.
void ThreadRows(const std::string& dir) {
    constexpr int kThreadRuns = 3;
    std::printf(
        "\nthe pool: \"VFW Codec\" MJPG and MPEG-4 through the codec on 1, 2, 4 and 8 threads, "
        "ms per frame (best of %d), ffmpeg with its default threads and with -threads 1 at -q:v "
        "3\n",
        kThreadRuns);
    velmbench::PrintMachine();
    // Pairs the code given to the codec object with ffmpeg's names for the matching encoder and
    // pixel format.
    struct Codec {
        const char* label;
        uint32_t code;
        const char* encoder;
        const char* pixfmt;
    } codecs[] = {{"MJPG", mmioFOURCC('M', 'J', 'P', 'G'), "mjpeg", "yuvj420p"},
                  {"MPEG-4 (FMP4)", mmioFOURCC('F', 'M', 'P', '4'), "mpeg4", "yuv420p"}};
    for (const velmbench::ThreadSize& size : velmbench::ThreadSizes()) {
        const int w = size.width, h = size.height, count = size.frames;
        const size_t frameBytes = static_cast<size_t>(w) * h * 4;
        std::vector<unsigned char> frames(frameBytes * count);
        for (int n = 0; n < count; ++n)
            velmbench::MovingPicture(frames.data() + n * frameBytes, w, h, n);
        // Goes to ffmpeg as its -s argument as well as into labels and file names, so it has to
        // keep the form 1920x1080.
        const std::string name = velmbench::SizeName(size);
        double encodeFloor = -1, decodeFloor = -1;
        velmbench::TurboJpegFloor(frames, w, h, count, kThreadRuns, &encodeFloor, &decodeFloor);
        std::printf("  %s, %d frames: JPEG encode alone %.3f, decode alone %.3f\n", name.c_str(),
                    count, encodeFloor, decodeFloor);
        EncoderRows(frames, w, h, count, kThreadRuns, name);
        const std::string input = dir + "/vfw_threads_frames.rgba";
        // If the raw file cannot be written, ffmpeg's recording times stay -1 and the other
        // measurements go on.
        const bool haveInput = velmbench::WriteRawFrames(input, frames);
        for (const Codec& codec : codecs) {
            const bool mjpg = std::strcmp(codec.encoder, "mjpeg") == 0;
            const std::string movie = dir + "/vfw_threads_" + name + ".avi";
            const std::string ffMovie = dir + "/vfw_threads_ffmpeg_" + name + ".avi";
            double ffRecord = -1, ffRecordOne = -1;
            if (haveInput) {
                // The same conversion and quantiser as the layer's; our
                // frames are bottom row first, so ffmpeg turns them over as
                // the layer does.
                const std::vector<std::string> in = {"-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                                                     name, "-r",       "25",       "-i",   input};
                std::vector<std::string> out = {"-vf",  "vflip", "-c:v",       codec.encoder,
                                                "-q:v", "3",     "-pix_fmt",   codec.pixfmt,
                                                "-g",   "12",    "-sws_flags", "bicubic"};
                // ffmpeg applies options to the file named after them, so the output path has to
                // come last.
                std::vector<std::string> all = out;
                all.push_back(ffMovie);
                ffRecord = velmbench::FfmpegDefaultThreadsMs(in, all, count, kThreadRuns);
                // Limits the encoder and the filters; the -threads 1 put before the input below
                // limits the decoder. All three are needed for a run on one thread.
                std::vector<std::string> one = {"-threads", "1", "-filter_threads", "1"};
                one.insert(one.end(), out.begin(), out.end());
                one.push_back(ffMovie);
                std::vector<std::string> inOne = {"-threads", "1"};
                inOne.insert(inOne.end(), in.begin(), in.end());
                ffRecordOne = velmbench::FfmpegDefaultThreadsMs(inOne, one, count, kThreadRuns);
                // The last run left the file of the default threads' settings
                // but one thread: the same bytes.
            }
            std::printf("  %s %s: ffmpeg record %.3f (default threads), %.3f (-threads 1)\n",
                        name.c_str(), codec.label, ffRecord, ffRecordOne);
            double ffRead = -1, ffReadOne = -1;
            // Recording comes first in each round, because the reading that follows opens the
            // movie it left.
            for (int threads : velmbench::ThreadCounts()) {
                VELMMediaThreadPool::SetThreadCount(threads);
                long long recordPeak = -1, readPeak = -1;
                const double recordMs =
                    velmbench::BestMs(
                        kThreadRuns,
                        [&] { return EngineRecord(movie, frames, w, h, count, codec.code); },
                        &recordPeak) /
                    count;
                const double readMs =
                    velmbench::BestMs(
                        kThreadRuns, [&] { return EngineRead(movie, count); }, &readPeak) /
                    count;
                // ffmpeg's reading does not depend on the pool, so it is timed once and reused for
                // the later counts. It needs a movie already recorded, and 1 has to come first in
                // ThreadCounts, or earlier rows would show -1.
                if (threads == 1) {
                    ffRead = velmbench::FfmpegDefaultThreadsMs(
                        {"-i", movie}, {"-f", "rawvideo", "-pix_fmt", "bgr24", "/dev/null"}, count,
                        kThreadRuns);
                    ffReadOne =
                        velmbench::FfmpegDefaultThreadsMs({"-threads", "1", "-i", movie},
                                                          {"-filter_threads", "1", "-f", "rawvideo",
                                                           "-pix_fmt", "bgr24", "/dev/null"},
                                                          count, kThreadRuns);
                }
                const long long bytes = velmbench::FileBytes(movie);
                const long long ffBytes = velmbench::FileBytes(ffMovie);
                // Replaces the peak measured in this process with the child's. The child writes a
                // file of its own, so the movie stays in place for the PSNR below.
                recordPeak = FreshRecordPeakKiB(w, h, count, threads, codec.code,
                                                dir + "/vfw_threads_peak.avi");
                // The factors divide by TurboJPEG's times alone: 6 ms against 4 ms prints 1.50x.
                // MPEG-4 lines are set against the same JPEG figures.
                std::printf(
                    "    %s %d thread%s: record %.3f (%.2fx encode alone, ffmpeg %.3f), read %.3f "
                    "(%.2fx decode alone, ffmpeg %.3f), file %lld bytes, ffmpeg %lld (%+.1f%%), "
                    "record peak %lld KiB (a process of its own)\n",
                    codec.label, threads, threads == 1 ? " " : "s", recordMs,
                    recordMs / encodeFloor, ffRecord, readMs, readMs / decodeFloor, ffRead, bytes,
                    ffBytes, ffBytes > 0 ? 100.0 * (bytes - ffBytes) / ffBytes : 0.0, recordPeak);
                if (threads == 1 || threads == 8) {
                    const std::string scratch = dir + "/vfw_threads_decoded.rgb";
                    std::printf("    PSNR against the source: ours %.2f dB, ffmpeg's %.2f dB\n",
                                velmbench::MoviePsnr(movie, scratch, frames, w, h, count),
                                velmbench::MoviePsnr(ffMovie, scratch, frames, w, h, count));
                }
                const std::string t =
                    std::to_string(threads) + " thread" + (threads == 1 ? "" : "s");
                const std::string job = std::string("VFW Codec ") + name + " ";
                const std::string label = std::string(codec.label) + " ";
                velmbench::Row(job + "record " + label + t + " vs ffmpeg default threads", recordMs,
                               ffRecord, bytes, ffBytes, recordPeak);
                // Both sides read the same movie, so there is only one file size to report.
                velmbench::Row(job + "read " + label + t + " vs ffmpeg default threads", readMs,
                               ffRead, bytes, -1, readPeak);
                if (threads == 1) {
                    velmbench::Row(job + "record " + label + t + " vs ffmpeg -threads 1", recordMs,
                                   ffRecordOne, -1, -1, -1);
                    velmbench::Row(job + "read " + label + t + " vs ffmpeg -threads 1", readMs,
                                   ffReadOne, -1, -1, -1);
                }
                // Only Motion-JPEG does the same work as TurboJPEG, so MPEG-4 gets no such rows.
                if (mjpg) {
                    velmbench::Row(job + "record " + label + t + " vs TurboJPEG encode alone",
                                   recordMs, encodeFloor, -1, -1, -1);
                    velmbench::Row(job + "read " + label + t + " vs TurboJPEG decode alone", readMs,
                                   decodeFloor, -1, -1, -1);
                }
            }
            // Clears the count that the loop set, so that its last value does not carry over into
            // what runs next.
            VELMMediaThreadPool::SetThreadCount(0);
            std::remove(movie.c_str());
            std::remove(ffMovie.c_str());
        }
        // Both codecs share the raw frames, so the file can go only after the codec loop.
        std::remove(input.c_str());
    }
}

}  // namespace

int main() {
    // Has to come before everything else: a child that went on would run the whole benchmark and
    // start children of its own.
    if (const char* job = std::getenv("VELM_BENCH_PEAK_RECORD"))
        return RecordForPeak(job);
    // An array rather than a pointer to a literal, because mkdtemp writes the final name over the
    // X's.
    char tmpl[] = "/tmp/bench_platform.XXXXXX";
    if (!mkdtemp(tmpl))
        return 1;
    const std::string dir = tmpl;
    const char* poolOnly = std::getenv("VELM_BENCH_POOL_ONLY");
    // Only the exact value 1 selects the short run; other values run everything.
    if (poolOnly && std::strcmp(poolOnly, "1") == 0) {
        ThreadRows(dir);
        rmdir(dir.c_str());
        return 0;
    }
    std::vector<std::vector<uint8_t>> frames;
    // All 300 frames stay in memory, about 264 MiB, so making them is not part of the timed
    // recordings.
    for (int i = 0; i < kFrames; ++i)
        frames.push_back(MakeFrame(i));
    // ffmpeg's input: the same frames as packed top-down BGR.
    const std::string rawPath = dir + "/frames.bgr";
    if (FILE* f = std::fopen(rawPath.c_str(), "wb")) {
        // Walks the rows from the end of the buffer to its start, which puts the top row first,
        // and writes kWidth * 3 bytes of each so that no row padding could get into the file.
        for (const auto& dib : frames)
            for (int y = 0; y < kHeight; ++y)
                std::fwrite(dib.data() + static_cast<size_t>(kHeight - 1 - y) * kStride, 1,
                            kWidth * 3, f);
        std::fclose(f);
    }
    std::printf("bench_platform: %d frames of %dx%d at %d fps, best of %d runs\n", kFrames, kWidth,
                kHeight, kRate, kRuns);
    struct Job {
        const char* label;
        uint32_t code;
        const char* encoder;
        const char* pixfmt;
    } jobs[] = {{"MJPG", mmioFOURCC('M', 'J', 'P', 'G'), "mjpeg", "yuvj420p"},
                {"MPEG-4 (FMP4)", mmioFOURCC('F', 'M', 'P', '4'), "mpeg4", "yuv420p"}};
    // What the ffmpeg times include beyond the work: starting the program.
    const double startup = Best([] {
        return RunQuiet({"ffmpeg", "-y", "-f", "lavfi", "-i", "color=size=16x16:duration=0.04",
                         "-f", "null", "-"}) == 0;
    });
    // Report reads this, so it must be set before the first job is reported.
    gStartup = startup;
    std::printf("ffmpeg start-up (an empty job): %.3f s, included in its times below\n", startup);
    int status = 0;
    for (const Job& j : jobs) {
        const std::string ours = dir + "/layer_" + j.encoder + ".avi";
        const std::string theirs = dir + "/ffmpeg_" + j.encoder + ".avi";
        long long recPeak = -1, readPeak = -1;
        const double recOurs = Best([&] { return Record(ours, j.code, frames); }, &recPeak);
        const double recTheirs = Best([&] {
            // The quantiser, the key frame distance and the bicubic conversion repeat what Record
            // asks of the layer; changing one side alone would make the times incomparable.
            return RunQuiet({"ffmpeg",   "-y",      "-f",         "rawvideo", "-pix_fmt", "bgr24",
                             "-s",       "640x480", "-r",         "25",       "-i",       rawPath,
                             "-c:v",     j.encoder, "-q:v",       "3",        "-g",       "12",
                             "-pix_fmt", j.pixfmt,  "-sws_flags", "bicubic",  theirs}) == 0;
        });
        uint64_t sum = 0;
        // A run that reads fewer than all the frames counts as failed, so a short reading cannot
        // pass for a fast one.
        const double readOurs = Best([&] { return ReadAll(ours, &sum) == kFrames; }, &readPeak);
        const double readTheirs = Best([&] {
            // ffmpeg reads the layer's file, not its own, so that both sides decode the same
            // bytes.
            return RunQuiet({"ffmpeg", "-y", "-i", ours, "-f", "rawvideo", "-pix_fmt", "bgr24",
                             "-sws_flags", "bicubic", "/dev/null"}) == 0;
        });
        // Zeroed so that a file that is missing shows as 0 bytes.
        struct stat a = {}, b = {};
        stat(ours.c_str(), &a);
        stat(theirs.c_str(), &b);
        std::printf("%-18s files: layer %lld bytes, ffmpeg %lld bytes\n", j.label,
                    static_cast<long long>(a.st_size), static_cast<long long>(b.st_size));
        // The last argument is the highest acceptable ratio. Missing it changes the printed word,
        // not the exit status.
        Report((std::string("record ") + j.label).c_str(), recOurs, recTheirs, 1.1);
        Report((std::string("read ") + j.label).c_str(), readOurs, readTheirs, 1.5);
        // Per frame for bench/run; ffmpeg with its own threads, its start-up
        // subtracted.
        auto perFrame = [](double seconds) { return seconds < 0 ? -1 : seconds * 1000 / kFrames; };
        // Keeps -1 for a failed job and does not go below 0. With a start-up of 0.1 s, 0.7 s for
        // 300 frames gives 2 ms per frame.
        auto bare = [&](double seconds) {
            return seconds < 0 ? -1 : std::max(0.0, seconds - startup) * 1000 / kFrames;
        };
        velmbench::Row(std::string("VFW layer 640x480 record ") + j.label, perFrame(recOurs),
                       bare(recTheirs), a.st_size, b.st_size, recPeak);
        velmbench::Row(std::string("VFW layer 640x480 read ") + j.label, perFrame(readOurs),
                       bare(readTheirs), a.st_size, -1, readPeak);
        // Only a failure of the layer makes the program exit with 1; a failed ffmpeg job shows in
        // the report alone.
        if (recOurs < 0 || readOurs < 0)
            status = 1;
        std::remove(ours.c_str());
        std::remove(theirs.c_str());
    }
    std::remove(rawPath.c_str());
    ThreadRows(dir);
    // Removes the directory only if it is empty, which is why each job deletes its own files
    // first.
    rmdir(dir.c_str());
    return status;
}
