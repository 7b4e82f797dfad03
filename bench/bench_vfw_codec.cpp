// "VFW Codec" through the movie services, as callers use it: 150 frames of
// 640x480 RGBA pixel images recorded with "MJPG" and with MPEG-4 ("FMP4") and
// read back, in milliseconds per frame, beside ffmpeg doing the same jobs with
// the same encoder settings in the same run (its default threads, its
// start-up subtracted: the same command on one frame). Best of three runs;
// the library runs with its default thread pool.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BenchSupport.h"
#include "BenchThreads.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "movie/VELMMediaMovieServices.h"

namespace {

// Runs a small table of codecs through the same steps: record an AVI with the services, read it
// back, then have ffmpeg encode the same pixels and decode the AVI the services wrote. Record must
// succeed before Read has anything to open, and ffmpeg's read depends on that file too. A codec
// that fails is reported and the next one still runs, with the failure kept for the exit code. The
// images are made once and shared by all jobs.
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 150;
constexpr int kRuns = 3;

using velmbench::FormatIndex;
using velmbench::ImagePtr;
using velmbench::ServicesPtr;

// Here code is the four-character code handed to the track, which is what separates one job from
// another; the movie format stays the same.
bool Record(const std::string& path, int code, const std::vector<ImagePtr>& frames) {
    ServicesPtr services(new VELMMediaMovieServices());
    if (services->CreateMovieFile(path.c_str(), FormatIndex(*services, "VFW Codec")) != 0)
        return false;
    VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
    track->SetSize(kWidth, kHeight);
    track->SetRate(25.0f);
    track->SetCodec(code);
    const bool tracked = services->AddImageTrack(track) == 0;
    // Released whether or not the track was accepted, which is why the result was stored first.
    track->Release();
    bool ok = tracked;
    for (size_t n = 0; ok && n < frames.size(); ++n)
        ok = services->AddImageFrame(frames[n].get()) == 0;
    // The close stands before ok in the expression so that it runs even after a failed frame; with
    // the operands swapped, && would skip it.
    return services->CloseMovieFile(nullptr) == 0 && ok;
}

// Succeeds only if the file opens, all kFrames frames arrive in order and the close works.
bool Read(const std::string& path) {
    ServicesPtr services(new VELMMediaMovieServices());
    services->SetMovieFormat(FormatIndex(*services, "VFW Codec"));
    if (services->OpenMovieFile(path.c_str()) != 0)
        return false;
    bool ok = true;
    for (int n = 0; ok && n < kFrames; ++n) {
        VELPixelImage* frame = nullptr;
        // Success with a null frame counts as a failure too.
        ok = services->GetImageFrame(&frame, nullptr, n, 1, 0) == 0 && frame;
        // Tested apart from ok, so a picture set by a call that then reported failure is still
        // released.
        if (frame)
            frame->Release();
    }
    return services->CloseMovieFile(nullptr) == 0 && ok;
}

}  // namespace

int main() {
    const std::string dir = velmbench::MakeScratchDirectory("bench_vfw_codec");
    if (dir.empty())
        return 1;
    std::vector<unsigned char> pixels;
    // MovingImages also fills pixels, which is written out as ffmpeg's raw input, so both sides
    // encode the same content.
    const std::vector<ImagePtr> frames = velmbench::MovingImages(kWidth, kHeight, kFrames, &pixels);
    const std::string input = dir + "/frames.rgba";
    const bool haveInput = velmbench::WriteRawFrames(input, pixels);

    std::printf(
        "bench_vfw_codec: \"VFW Codec\" through the movie services, %d frames of %dx%d, best of "
        "%d runs, ms per frame; ffmpeg with its default threads, start-up subtracted\n",
        kFrames, kWidth, kHeight, kRuns);
    // One row per codec: code is for the services, encoder and pixelFormat are for ffmpeg, and
    // encoder also forms the file names, so it has to differ between rows. mmioFOURCC puts the
    // first character in the lowest byte, making "MJPG" 0x47504A4D, which fits a positive int.
    struct Job {
        const char* label;
        int code;
        const char* encoder;
        const char* pixelFormat;
    } jobs[] = {
        {"MJPG", static_cast<int>(mmioFOURCC('M', 'J', 'P', 'G')), "mjpeg", "yuvj420p"},
        {"MPEG-4 (FMP4)", static_cast<int>(mmioFOURCC('F', 'M', 'P', '4')), "mpeg4", "yuv420p"}};
    int status = 0;
    for (const Job& job : jobs) {
        const std::string ours = dir + "/ours_" + job.encoder + ".avi";
        const std::string theirs = dir + "/ffmpeg_" + job.encoder + ".avi";
        long long recordPeak = -1, readPeak = -1;
        // Each run records to the same path, and the file left there is the one read below.
        const double record =
            velmbench::BestMs(
                kRuns, [&] { return Record(ours, job.code, frames); }, &recordPeak) /
            kFrames;
        const double read = velmbench::BestMs(
                                kRuns, [&] { return Read(ours); }, &readPeak) /
                            kFrames;
        // Dividing by kFrames keeps the sign, so a negative result from BestMs is still
        // recognisable here.
        if (record < 0 || read < 0) {
            std::fprintf(stderr, "%s: the movie could not be recorded or read\n", job.label);
            status = 1;
            continue;
        }
        // The layer's settings: quantiser 3, key frames every 12 frames,
        // bicubic conversion; our frames are bottom row first.
        double peerRecord = -1, peerRead = -1;
        // Without the raw input only ffmpeg's encoding is skipped and peerRecord stays -1; the
        // decoding below does not need it.
        if (haveInput)
            peerRecord = velmbench::FfmpegDefaultThreadsMs(
                {"-f", "rawvideo", "-pix_fmt", "rgba", "-s", "640x480", "-r", "25", "-i", input},
                {"-vf", "vflip", "-c:v", job.encoder, "-q:v", "3", "-g", "12", "-pix_fmt",
                 job.pixelFormat, "-sws_flags", "bicubic", theirs},
                kFrames, kRuns);
        // ffmpeg decodes our file rather than its own, so both readers work on identical data.
        // That is also why the read row below passes -1 for the peer's bytes.
        peerRead = velmbench::FfmpegDefaultThreadsMs(
            {"-i", ours}, {"-f", "rawvideo", "-pix_fmt", "rgba", "/dev/null"}, kFrames, kRuns);
        // The sizes have to be taken before the files are removed at the end of the loop body.
        const long long bytes = velmbench::FileBytes(ours);
        const long long peerBytes = velmbench::FileBytes(theirs);
        std::printf(
            "  %-14s record %7.3f (ffmpeg %7.3f)  read %7.3f (ffmpeg %7.3f)  files %lld / "
            "%lld bytes\n",
            job.label, record, peerRecord, read, peerRead, bytes, peerBytes);
        velmbench::Row(std::string("VFW Codec 640x480 record ") + job.label + " (services)", record,
                       peerRecord, bytes, peerBytes, recordPeak);
        velmbench::Row(std::string("VFW Codec 640x480 read ") + job.label + " (services)", read,
                       peerRead, bytes, -1, readPeak);
        std::remove(ours.c_str());
        std::remove(theirs.c_str());
    }
    std::remove(input.c_str());
    rmdir(dir.c_str());
    return status;
}
