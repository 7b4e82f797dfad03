// Still images through the movie services: 100 frames of 640x480 recorded as
// numbered JPEG files ("Still Image Capture") and frames 10 to 99 read back,
// in milliseconds per frame, beside ffmpeg writing and reading the same
// numbered JPEG files (one thread, its start-up subtracted: the same command
// on one frame). Best of five runs each.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BenchSupport.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "movie/VELMMediaMovieServices.h"

namespace {

// Records the same pictures as numbered JPEG files in several runs, reads part of them back each
// time, and then lets ffmpeg write and read the same frames for comparison. Record and Read each
// use movie services of their own, so what passes between them is the files in the scratch
// directory. ffmpeg reads those files too, which is why they are removed only at the end. A failed
// recording or a wrong final read count ends the program with 1 before ffmpeg starts, while a
// failed ffmpeg command only leaves its figures at -1.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 100;
// Reading names frame n with two digits at least: frames from 10 on are the
// files recording made.
constexpr int kFirstRead = 10;
constexpr int kRuns = 5;

using velmbench::FormatIndex;
using velmbench::ImagePtr;
using velmbench::ServicesPtr;

// A scrolling gradient with a square that travels across, bottom row first.
ImagePtr Picture(int n) {
    ImagePtr image(new VELPixelImage(kWidth, kHeight, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    unsigned char* p = image->GetPixelsToModify();
    // The remainders keep the 80 x 80 square inside the picture: sx stays below 560 and sy between
    // 100 and 299. Frame 99 gives sx = 495 and sy = 100 + 297 % 200 = 197.
    const int sx = (n * 5) % (kWidth - 80), sy = 100 + (n * 3) % 200;
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x, p += 4) {
            const bool square = x >= sx && x < sx + 80 && y >= sy && y < sy + 80;
            // The mask makes the gradient wrap round instead of stopping at 255, and the frame
            // number shifts it, so it scrolls from picture to picture.
            p[0] = static_cast<unsigned char>(square ? 250 : (x + 2 * n) & 255);
            p[1] = static_cast<unsigned char>(square ? 240 : (y + x / 2 + n) & 255);
            p[2] = static_cast<unsigned char>(square ? 30 : (255 - y / 2 + 3 * n) & 255);
            p[3] = 255;
        }
    }
    return image;
}

// Adds the frames in order, so frame n becomes the file numbered n after base. Returns false at
// the first step refused; closing is part of the call and its failure counts as well.
bool Record(const std::string& base, const std::vector<ImagePtr>& frames) {
    ServicesPtr services(new VELMMediaMovieServices());
    const int format = FormatIndex(*services, "Still Image Capture");
    // Index 0 is treated as the format not being found, so no file is created with it.
    if (format == 0 || services->CreateMovieFile(base.c_str(), format) != 0)
        return false;
    VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
    track->SetSize(kWidth, kHeight);
    track->SetRate(25.0f);
    // The result is kept so that the track is released on both paths before it is tested.
    const bool tracked = services->AddImageTrack(track) == 0;
    track->Release();
    if (!tracked)
        return false;
    for (const ImagePtr& frame : frames) {
        if (services->AddImageFrame(frame.get()) != 0)
            return false;
    }
    return services->CloseMovieFile(nullptr) == 0;
}

// Returns how many frames were read in sequence from kFirstRead on: 90 when all are there, fewer
// when one fails, and 0 when the movie does not open.
int Read(const std::string& first) {
    ServicesPtr services(new VELMMediaMovieServices());
    services->SetMovieFormat(FormatIndex(*services, "Still Image Capture"));
    if (services->OpenMovieFile(first.c_str()) != 0)
        return 0;
    int read = 0;
    for (int f = kFirstRead; f < kFrames; ++f) {
        VELPixelImage* raw = nullptr;
        if (services->GetImageFrame(&raw, nullptr, f, 1, 0) != 0 || !raw)
            break;
        // Released at once without looking at the pixels, so the timed loop holds no earlier
        // frames.
        raw->Release();
        ++read;
    }
    services->CloseMovieFile(nullptr);
    return read;
}

// Sums the files from up to but not including to. One missing file makes the result -1, so an
// incomplete set is not taken for a small one.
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
    std::vector<ImagePtr> frames;
    for (int n = 0; n < kFrames; ++n)
        frames.push_back(Picture(n));

    double record = -1, read = -1;
    long long recordPeak = -1, readPeak = -1;
    int readCount = 0;
    for (int run = 0; run < kRuns; ++run) {
        {
            velmbench::PeakMeter meter;
            // The time spans the whole Record call, so setting up and closing the services is
            // spread over the frames.
            const double start = velmbench::NowMs();
            if (!Record(dir + "/shot", frames)) {
                std::fprintf(stderr, "recording the still images failed\n");
                return 1;
            }
            const double t = velmbench::NowMs() - start;
            // -1 means no run yet; without this test std::min would keep the -1 for good.
            record = record < 0 ? t : std::min(record, t);
            recordPeak = std::max(recordPeak, meter.KiB());
        }
        {
            velmbench::PeakMeter meter;
            const double start = velmbench::NowMs();
            readCount = Read(dir + "/shot_00.jpg");
            const double t = velmbench::NowMs() - start;
            read = read < 0 ? t : std::min(read, t);
            readPeak = std::max(readPeak, meter.KiB());
        }
    }
    if (readCount != kFrames - kFirstRead) {
        std::fprintf(stderr, "read back %d frames, not %d\n", readCount, kFrames - kFirstRead);
        return 1;
    }
    const long long ourBytes = FilesBytes(dir, "shot_", 0, kFrames);

    // ffmpeg: the same frames as raw RGBA, top row first, to numbered JPEG
    // files at a quality that gives files of about our size; and our files
    // read back to raw RGBA.
    double peerRecord = -1, peerRead = -1;
    long long peerBytes = -1;
    const std::string rawFile = dir + "/frames.rgba";
    if (std::FILE* out = std::fopen(rawFile.c_str(), "wb")) {
        for (const ImagePtr& frame : frames) {
            // The pictures are stored bottom row first, so counting y down writes them top down.
            // RGBA rows have no padding: each is 640 * 4 = 2560 bytes.
            const unsigned char* p = frame->GetPixelsToRead();
            for (int y = kHeight - 1; y >= 0; --y)
                std::fwrite(p + static_cast<size_t>(y) * kWidth * 4, 1, kWidth * 4, out);
        }
        std::fclose(out);
    }
    // The count is the only thing that varies, so the one-frame and the full command carry the
    // same start-up cost.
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
    // Starting at kFirstRead with a count of 90 makes ffmpeg decode shot_10.jpg to shot_99.jpg,
    // the same frames that Read asks for.
    auto readBack = [&](int count) {
        return std::vector<std::string>{"ffmpeg",
                                        "-nostdin",
                                        "-v",
                                        "error",
                                        "-y",
                                        "-threads",
                                        "1",
                                        "-start_number",
                                        std::to_string(kFirstRead),
                                        "-i",
                                        dir + "/shot_%d.jpg",
                                        "-threads",
                                        "1",
                                        "-frames:v",
                                        std::to_string(count),
                                        "-f",
                                        "rawvideo",
                                        "-pix_fmt",
                                        "rgba",
                                        "/dev/null"};
    };
    const double writeOne = velmbench::BestRunMs(write(1), kRuns);
    const double writeAll = velmbench::BestRunMs(write(kFrames), kRuns);
    const double readOne = velmbench::BestRunMs(readBack(1), kRuns);
    const double readAll = velmbench::BestRunMs(readBack(kFrames - kFirstRead), kRuns);
    if (writeOne >= 0 && writeAll >= 0) {
        // The difference cancels the start-up and one frame, leaving 99 frames: 350 ms for all and
        // 152 ms for one give 198 / 99 = 2 ms. It is held at 0 in case the one-frame command took
        // longer.
        peerRecord = std::max(0.0, writeAll - writeOne) / (kFrames - 1);
        peerBytes = FilesBytes(dir, "peer_", 0, kFrames);
    }
    // Needs both times, otherwise the peer stays at -1. Here 90 - 1 = 89 frames remain after the
    // subtraction.
    if (readOne >= 0 && readAll >= 0)
        peerRead = std::max(0.0, readAll - readOne) / (kFrames - kFirstRead - 1);

    std::printf("bench_still_images: %d frames of %dx%d, best of %d runs, ms per frame\n", kFrames,
                kWidth, kHeight, kRuns);
    std::printf("  record %8.3f ms   ffmpeg %8.3f ms   files %lld / %lld bytes\n", record / kFrames,
                peerRecord, ourBytes, peerBytes);
    std::printf("  read   %8.3f ms   ffmpeg %8.3f ms\n", read / (kFrames - kFirstRead), peerRead);
    velmbench::Row("still images 640x480 record", record / kFrames, peerRecord, ourBytes, peerBytes,
                   recordPeak);
    velmbench::Row("still images 640x480 read", read / (kFrames - kFirstRead), peerRead, ourBytes,
                   -1, readPeak);

    // The results of std::remove are ignored, so files ffmpeg did not write do no harm; the
    // directory must be empty before rmdir.
    for (int f = 0; f < kFrames; ++f) {
        std::remove((dir + "/shot_" + std::to_string(f) + ".jpg").c_str());
        std::remove((dir + "/peer_" + std::to_string(f) + ".jpg").c_str());
    }
    std::remove(rawFile.c_str());
    rmdir(dir.c_str());
    return 0;
}
