// Still images through the movie services: 100 frames of 640x480 recorded as
// numbered JPEG files ("Still Image Capture") and read back in order on 1
// and 8 pool threads, in milliseconds per frame, beside ffmpeg writing and
// reading the same numbered JPEG files (its start-up subtracted: the same
// command on one frame; one thread, and reading also with its default
// threads) and beside TurboJPEG decoding the same files from memory on one
// thread, with a handle and a picture it keeps. Best of five runs each.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BenchSupport.h"
#include "BenchThreads.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "movie/VELMMediaMovieServices.h"

namespace {

// Builds one set of pictures in memory, then times several ways of turning them into files and
// back. The order of the steps in main matters: Record has to leave shot_0.jpg to shot_99.jpg in
// the scratch directory before Read, the in-memory decode and ffmpeg's read-back can use them.
// Record and Read each start from a new services object, so runs share only the files on disc and
// the static thread count. Times and sizes start at -1, which marks a value that was not obtained,
// and the results go out both as printed lines and through Row.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 100;
constexpr int kRuns = 5;

using velmbench::FormatIndex;
using velmbench::ImagePtr;
using velmbench::ServicesPtr;

// A scrolling gradient with a square that travels across, bottom row first.
ImagePtr Picture(int n) {
    ImagePtr image(new VELPixelImage(kWidth, kHeight, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    unsigned char* p = image->GetPixelsToModify();
    // The remainders keep the 80-pixel square inside the picture: sx stays in 0..559 and sy in
    // 100..299. For n = 99 the square starts at x = 495 and y = 100 + 297 % 200 = 197.
    const int sx = (n * 5) % (kWidth - 80), sy = 100 + (n * 3) % 200;
    for (int y = 0; y < kHeight; ++y) {
        // p runs on from one row to the next without a skip, so this relies on rows packed at
        // kWidth * 4 bytes.
        for (int x = 0; x < kWidth; ++x, p += 4) {
            const bool square = x >= sx && x < sx + 80 && y >= sy && y < sy + 80;
            // The mask wraps the gradient into a byte: x = 300 in frame 99 gives 498, stored as
            // 242.
            p[0] = static_cast<unsigned char>(square ? 250 : (x + 2 * n) & 255);
            p[1] = static_cast<unsigned char>(square ? 240 : (y + x / 2 + n) & 255);
            p[2] = static_cast<unsigned char>(square ? 30 : (255 - y / 2 + 3 * n) & 255);
            p[3] = 255;
        }
    }
    return image;
}

// Takes a base path without number or extension; main then finds the files as base_0.jpg,
// base_1.jpg and so on. The services need their calls in this order: create the movie, add the
// track, add the frames, close.
bool Record(const std::string& base, const std::vector<ImagePtr>& frames) {
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = FormatIndex(*services, "Still Image Capture");
    // Index 0 means that the format was not found, so it is rejected before anything is created.
    if (format == 0 || services->CreateMovieFile(base.c_str(), format) != 0)
        return false;
    VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
    track->SetSize(kWidth, kHeight);
    track->SetRate(25.0f);
    // The result is kept in a variable so that the track can be released on success and on failure
    // alike.
    const bool tracked = services->AddImageTrack(track) == 0;
    track->Release();
    if (!tracked)
        return false;
    for (const ImagePtr& frame : frames) {
        if (services->AddImageFrame(frame.get()) != 0)
            return false;
    }
    // A failed close counts as a failed recording, and the time taken by closing is part of what
    // main measures.
    return services->CloseMovieFile(nullptr) == 0;
}

// Returns how many frames came back in unbroken order, 0 if the file cannot be opened. The caller
// compares the count with kFrames, so a partial read does not pass as a result.
int Read(const std::string& first) {
    ServicesPtr services(new VELMMediaMovieServices());
    services->SetMovieFormat(FormatIndex(*services, "Still Image Capture"));
    if (services->OpenMovieFile(first.c_str()) != 0)
        return 0;
    int read = 0;
    for (int f = 0; f < kFrames; ++f) {
        VELPixelImage* raw = nullptr;
        // A call that reports success but leaves raw null also ends the loop.
        if (services->GetImageFrame(&raw, nullptr, f, 1, 0) != 0 || !raw)
            break;
        // The picture is given back at once. Holding all 100 at four bytes a pixel would take
        // about 123 MB and distort the peak memory figure.
        raw->Release();
        ++read;
    }
    services->CloseMovieFile(nullptr);
    return read;
}

// Adds up the sizes of the files numbered from up to, but not including, to. One missing file
// makes the whole result -1, so a partial sum is not mistaken for a total. Numbers have no leading
// zeros, matching the %d in ffmpeg's file patterns.
long long FilesBytes(const std::string& dir, const std::string& stem, int from, int to) {
    long long total = 0;
    for (int f = from; f < to; ++f) {
        const long long bytes = velmbench::FileBytes(dir + "/" + stem + std::to_string(f) + ".jpg");
        if (bytes < 0)
            return -1;
        total += bytes;
    }
    return total;
}

}  // namespace

int main() {
    const std::string dir = velmbench::MakeScratchDirectory("bench_still_images");
    if (dir.empty())
        return 1;
    // All pictures are made before any clock starts, so drawing them is not part of the recording
    // time.
    std::vector<ImagePtr> frames;
    for (int n = 0; n < kFrames; ++n)
        frames.push_back(Picture(n));

    double record = -1;
    long long recordPeak = -1;
    for (int run = 0; run < kRuns; ++run) {
        // A new meter for each run, set up before the clock is read.
        velmbench::PeakMeter meter;
        const double start = velmbench::NowMs();
        if (!Record(dir + "/shot", frames)) {
            std::fprintf(stderr, "recording the still images failed\n");
            return 1;
        }
        const double t = velmbench::NowMs() - start;
        // The first run has to replace the -1, because min would otherwise keep it. Runs of 90, 80
        // and 85 ms take record from -1 to 90, then 80, and leave it there. Memory goes the other
        // way: the largest peak is kept.
        record = record < 0 ? t : std::min(record, t);
        recordPeak = std::max(recordPeak, meter.KiB());
    }
    // Read in order from the first file recording wrote, on 1 and 8 threads.
    const int readThreads[] = {1, 8};
    double read[2] = {-1, -1};
    long long readPeak[2] = {-1, -1};
    for (int t = 0; t < 2; ++t) {
        // The count is static state rather than a setting of one services object, so it is set
        // before Read creates its own.
        VELMMediaThreadPool::SetThreadCount(readThreads[t]);
        int readCount = 0;
        read[t] = velmbench::BestMs(
                      kRuns,
                      [&] {
                          readCount = Read(dir + "/shot_0.jpg");
                          return readCount == kFrames;
                      },
                      &readPeak[t]) /
                  kFrames;
        // readCount is captured by reference and holds the count from the last run made.
        if (readCount != kFrames) {
            std::fprintf(stderr, "read back %d frames, not %d\n", readCount, kFrames);
            return 1;
        }
    }
    VELMMediaThreadPool::SetThreadCount(0);

    // TurboJPEG alone: the same files, already in memory, decoded to RGBA
    // bottom row first.
    std::vector<std::vector<unsigned char>> jpegs;
    // The files are loaded whole beforehand, which keeps disc reads out of the decoding time.
    for (int f = 0; f < kFrames; ++f) {
        std::FILE* in = std::fopen((dir + "/shot_" + std::to_string(f) + ".jpg").c_str(), "rb");
        if (!in)
            return 1;
        std::vector<unsigned char> bytes;
        unsigned char chunk[65536];
        size_t got = 0;
        // Only the bytes actually read are appended: a file of 70000 bytes arrives as 65536 and
        // then 4464.
        while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0)
            bytes.insert(bytes.end(), chunk, chunk + got);
        std::fclose(in);
        jpegs.push_back(std::move(bytes));
    }
    // One picture of 1,228,800 bytes, overwritten by each decode. The cast makes the
    // multiplication run in size_t.
    std::vector<unsigned char> decoded(static_cast<size_t>(kWidth) * kHeight * 4);
    const double decodeAlone =
        velmbench::BestMs(
            kRuns,
            [&] {
                tjhandle handle = tjInitDecompress();
                bool ok = handle != nullptr;
                // Once ok is false the decoder is not called again, which also keeps a null handle
                // away from it. The pitch of 0 tells TurboJPEG that rows are packed without
                // padding.
                for (const auto& jpeg : jpegs)
                    ok = ok && tjDecompress2(handle, jpeg.data(), jpeg.size(), decoded.data(),
                                             kWidth, 0, kHeight, TJPF_RGBA, TJFLAG_BOTTOMUP) == 0;
                if (handle)
                    tjDestroy(handle);
                return ok;
            },
            nullptr) /
        kFrames;

    const long long ourBytes = FilesBytes(dir, "shot_", 0, kFrames);

    // ffmpeg: the same frames as raw RGBA, top row first, to numbered JPEG
    // files at a quality that gives files of about our size; and our files
    // read back to raw RGBA.
    double peerRecord = -1, peerRead = -1;
    long long peerBytes = -1;
    const std::string rawFile = dir + "/frames.rgba";
    if (std::FILE* out = std::fopen(rawFile.c_str(), "wb")) {
        for (const ImagePtr& frame : frames) {
            const unsigned char* p = frame->GetPixelsToRead();
            // Rows are written from last to first, since the images hold the bottom row first. The
            // first row written is y = 479, at byte offset 1,226,240.
            for (int y = kHeight - 1; y >= 0; --y)
                std::fwrite(p + static_cast<size_t>(y) * kWidth * 4, 1, kWidth * 4, out);
        }
        std::fclose(out);
    }
    // ffmpeg applies options to the next file named, so "-threads 1" appears twice: before the
    // input for its decoder and before the output for the encoder. "-y" lets repeated runs
    // overwrite their files.
    auto write = [&](int count) {
        return std::vector<std::string>{"ffmpeg",
                                        "-nostdin",
                                        "-v",
                                        "error",
                                        "-y",
                                        "-threads",
                                        "1",
                                        "-f",
                                        "rawvideo",
                                        "-pix_fmt",
                                        "rgba",
                                        "-s",
                                        "640x480",
                                        "-r",
                                        "25",
                                        "-i",
                                        rawFile,
                                        "-threads",
                                        "1",
                                        "-frames:v",
                                        std::to_string(count),
                                        "-q:v",
                                        "5",
                                        "-start_number",
                                        "0",
                                        dir + "/peer_%d.jpg"};
    };
    // Builds the read-back command. The thread option has to go in before "-i" and again before
    // the output to cover both sides; without oneThread ffmpeg chooses for itself. "/dev/null" has
    // no extension to tell the format, hence the explicit "-f rawvideo".
    auto readBack = [&](int count, bool oneThread) {
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-y"};
        if (oneThread)
            argv.insert(argv.end(), {"-threads", "1"});
        argv.insert(argv.end(), {"-start_number", "0", "-i", dir + "/shot_%d.jpg"});
        if (oneThread)
            argv.insert(argv.end(), {"-threads", "1"});
        argv.insert(argv.end(), {"-frames:v", std::to_string(count), "-f", "rawvideo", "-pix_fmt",
                                 "rgba", "/dev/null"});
        return argv;
    };
    const double writeOne = velmbench::BestRunMs(write(1), kRuns);
    const double writeAll = velmbench::BestRunMs(write(kFrames), kRuns);
    const double readOne = velmbench::BestRunMs(readBack(1, true), kRuns);
    const double readAll = velmbench::BestRunMs(readBack(kFrames, true), kRuns);
    const double readOneThreads = velmbench::BestRunMs(readBack(1, false), kRuns);
    const double readAllThreads = velmbench::BestRunMs(readBack(kFrames, false), kRuns);
    if (writeOne >= 0 && writeAll >= 0) {
        // Subtracting the one-frame run removes start-up and one frame, leaving 99 frames to
        // divide by: 555 ms less 60 ms gives 495 / 99 = 5 ms. Clamping at 0 stops timing noise
        // from producing a negative value, which would read as not measured.
        peerRecord = std::max(0.0, writeAll - writeOne) / (kFrames - 1);
        peerBytes = FilesBytes(dir, "peer_", 0, kFrames);
    }
    if (readOne >= 0 && readAll >= 0)
        peerRead = std::max(0.0, readAll - readOne) / (kFrames - 1);
    double peerReadThreads = -1;
    if (readOneThreads >= 0 && readAllThreads >= 0)
        peerReadThreads = std::max(0.0, readAllThreads - readOneThreads) / (kFrames - 1);

    std::printf("bench_still_images: %d frames of %dx%d, best of %d runs, ms per frame\n", kFrames,
                kWidth, kHeight, kRuns);
    velmbench::PrintMachine();
    // record is still the time of a whole run and is divided here; the values in read are already
    // per frame.
    std::printf(
        "  record          %8.3f ms   ffmpeg -threads 1 %8.3f ms   files %lld / %lld bytes\n",
        record / kFrames, peerRecord, ourBytes, peerBytes);
    std::printf("  read, 1 thread  %8.3f ms   ffmpeg -threads 1 %8.3f ms\n", read[0], peerRead);
    std::printf("  read, 8 threads %8.3f ms   ffmpeg default    %8.3f ms\n", read[1],
                peerReadThreads);
    std::printf("  TurboJPEG decode alone, one thread %8.3f ms\n", decodeAlone);
    velmbench::Row("still images 640x480 record", record / kFrames, peerRecord, ourBytes, peerBytes,
                   recordPeak);
    velmbench::Row("still images 640x480 read 1 thread vs ffmpeg -threads 1", read[0], peerRead,
                   ourBytes, -1, readPeak[0]);
    velmbench::Row("still images 640x480 read 1 thread vs TurboJPEG decode alone", read[0],
                   decodeAlone, ourBytes, -1, readPeak[0]);
    velmbench::Row("still images 640x480 read 8 threads vs ffmpeg default threads", read[1],
                   peerReadThreads, ourBytes, -1, readPeak[1]);
    velmbench::Row("still images 640x480 read 8 threads vs TurboJPEG decode alone", read[1],
                   decodeAlone, ourBytes, -1, readPeak[1]);

    // rmdir removes only an empty directory, so the files go first. Removing a peer file that was
    // not written simply fails, and the result is ignored.
    for (int f = 0; f < kFrames; ++f) {
        std::remove((dir + "/shot_" + std::to_string(f) + ".jpg").c_str());
        std::remove((dir + "/peer_" + std::to_string(f) + ".jpg").c_str());
    }
    std::remove(rawFile.c_str());
    rmdir(dir.c_str());
    return 0;
}
