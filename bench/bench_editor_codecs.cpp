// The codecs of editors, compositors and browsers through "VFW Codec", as
// callers use it: 320x240 RGBA pixel images recorded with ProRes 422 HQ and
// 4444, H.265, AV1 and VP9 in WebM, and with the codecs that keep alpha
// (ProRes 4444, PNG, QuickTime Animation, FFV1, Ut Video, VP9) from frames
// whose alpha varies, in milliseconds per frame, beside ffmpeg encoding the
// same frames with the same encoder and settings in the same run (its default
// threads, its start-up subtracted). The library runs with its default
// thread pool. AV1 (libaom at its defaults) takes seconds a frame: its job
// records fewer frames.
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
#include "movie/VELMMediaMovieServices.h"

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Both the number of pictures prepared and the most a job may ask for: the image lists and the raw
// input files hold exactly this many frames.
constexpr int kFrames = 40;
constexpr int kRuns = 2;

using velmbench::ImagePtr;
using velmbench::ServicesPtr;

// Packs the first four characters with the first in the lowest byte, so "apch" becomes 0x68637061.
// The text must have at least four characters, which is why shorter codes carry a trailing space,
// as in "png ".
int Code(const char* text) {
    return static_cast<int>(mmioFOURCC(text[0], text[1], text[2], text[3]));
}

}  // namespace

int main() {
    // An empty name means no directory was made, and the run ends before anything else is set up.
    const std::string dir = velmbench::MakeScratchDirectory("bench_editor_codecs");
    if (dir.empty())
        return 1;
    // 320 * 240 * 4 = 307,200 bytes, so the 40 frames of one buffer take 12,288,000 bytes.
    const size_t frameBytes = static_cast<size_t>(kWidth) * kHeight * 4;
    // The same pictures opaque and with an alpha that varies over the
    // picture and from frame to frame.
    std::vector<unsigned char> opaque(frameBytes * kFrames);
    std::vector<unsigned char> alpha(frameBytes * kFrames);
    // The images are built on pointers into the two buffers above. Those buffers must not be
    // resized while the images exist, and declaring the images later means they are destroyed
    // first.
    std::vector<ImagePtr> opaqueFrames, alphaFrames;
    for (int n = 0; n < kFrames; ++n) {
        unsigned char* p = opaque.data() + n * frameBytes;
        velmbench::MovingPicture(p, kWidth, kHeight, n);
        unsigned char* a = alpha.data() + n * frameBytes;
        // The colours are identical in both sets; only the fourth byte of each pixel is replaced
        // below.
        std::copy(p, p + frameBytes, a);
        for (int y = 0; y < kHeight; ++y) {
            // Alpha rises from left to right, slowly by row, and by 5 with each frame. At x = 160,
            // y = 100, n = 10 it is 127 + 25 + 50 = 202. The largest sum, 254 + 59 + 195 = 508,
            // wraps to 252.
            for (int x = 0; x < kWidth; ++x)
                a[(static_cast<size_t>(y) * kWidth + x) * 4 + 3] =
                    static_cast<unsigned char>((x * 255 / kWidth + y / 4 + n * 5) % 256);
        }
        opaqueFrames.emplace_back(new VELPixelImage(kWidth, kHeight, VELPixelImage::FormatRGBA, p,
                                                    VELPixelImage::CallerOwns));
        alphaFrames.emplace_back(new VELPixelImage(kWidth, kHeight, VELPixelImage::FormatRGBA, a,
                                                   VELPixelImage::CallerOwns));
    }
    const std::string opaqueInput = dir + "/opaque.rgba";
    const std::string alphaInput = dir + "/alpha.rgba";
    // If either file can't be written, the library is still measured and the ffmpeg times stay at
    // -1.
    const bool haveInput = velmbench::WriteRawFrames(opaqueInput, opaque) &&
                           velmbench::WriteRawFrames(alphaInput, alpha);

    std::printf(
        "bench_editor_codecs: \"VFW Codec\" through the movie services, frames of %dx%d, best of "
        "%d runs, ms per frame; ffmpeg with its default threads, start-up subtracted\n",
        kWidth, kHeight, kRuns);
    struct Job {
        const char* label;
        const char* code;
        // Used for both output names; ffmpeg picks its container from this extension.
        const char* suffix;
        bool withAlpha;
        int frames;
        // ffmpeg's encoder and settings: those the writer uses.
        std::vector<std::string> settings;
    };
    // A code can appear twice: "ap4h" and "VP90" each have an opaque job and an alpha job, which
    // differ in the pictures and in ffmpeg's pixel format (yuv444p10le against yuva444p10le).
    const std::vector<Job> jobs = {
        {"ProRes 422 HQ (apch)",
         "apch",
         ".mov",
         false,
         kFrames,
         {"-c:v", "prores_ks", "-profile:v", "hq", "-pix_fmt", "yuv422p10le"}},
        {"ProRes 4444 (ap4h)",
         "ap4h",
         ".mov",
         false,
         kFrames,
         {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuv444p10le"}},
        {"H.265 (hvc1)",
         "hvc1",
         ".mp4",
         false,
         kFrames,
         {"-c:v", "libx265", "-tag:v", "hvc1", "-pix_fmt", "yuv420p"}},
        {"AV1 (av01)", "av01", ".mp4", false, 6, {"-c:v", "libaom-av1", "-pix_fmt", "yuv420p"}},
        {"VP9 in WebM",
         "VP90",
         ".webm",
         false,
         kFrames,
         {"-c:v", "libvpx-vp9", "-crf", "23", "-b:v", "0", "-pix_fmt", "yuv420p"}},
        {"alpha ProRes 4444",
         "ap4h",
         ".mov",
         true,
         kFrames,
         {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"}},
        {"alpha PNG", "png ", ".mov", true, kFrames, {"-c:v", "png", "-pix_fmt", "rgba"}},
        {"alpha QuickTime RLE",
         "rle ",
         ".mov",
         true,
         kFrames,
         {"-c:v", "qtrle", "-pix_fmt", "argb"}},
        {"alpha FFV1", "FFV1", ".mkv", true, kFrames, {"-c:v", "ffv1", "-pix_fmt", "bgra"}},
        {"alpha Ut Video (ULRA)",
         "ULRA",
         ".avi",
         true,
         kFrames,
         {"-c:v", "utvideo", "-pix_fmt", "gbrap"}},
        {"alpha VP9 in WebM",
         "VP90",
         ".webm",
         true,
         kFrames,
         {"-c:v", "libvpx-vp9", "-crf", "23", "-b:v", "0", "-pix_fmt", "yuva420p"}},
    };
    int status = 0;
    for (const Job& job : jobs) {
        const std::string ours = dir + "/ours" + job.suffix;
        const std::string theirs = dir + "/ffmpeg" + job.suffix;
        const std::vector<ImagePtr>& frames = job.withAlpha ? alphaFrames : opaqueFrames;
        long long peak = -1;
        // Dividing by the job's own frame count makes the 6-frame AV1 job comparable with the
        // 40-frame ones. A negative result stays negative after the division, so the check below
        // still catches it.
        const double record =
            velmbench::BestMs(
                kRuns,
                [&] {
                    return velmbench::RecordThroughVfw(ours, Code(job.code), kWidth, kHeight,
                                                       frames, job.frames);
                },
                &peak) /
            job.frames;
        // A failed recording gets no ffmpeg run and no result row, but the remaining jobs still
        // run and the exit status becomes 1.
        if (record < 0) {
            std::fprintf(stderr, "%s: the movie could not be recorded\n", job.label);
            status = 1;
            continue;
        }
        double peer = -1;
        if (haveInput) {
            // These options apply to the output, so they follow the input, with the output path
            // last.
            std::vector<std::string> tail = {"-vf", "vflip", "-sws_flags", "bicubic"};
            tail.insert(tail.end(), job.settings.begin(), job.settings.end());
            tail.push_back(theirs);
            // Raw video has no header, so pixel format, size and rate must be given before the
            // input they describe.
            peer = velmbench::FfmpegDefaultThreadsMs(
                {"-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                 std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r", "25", "-i",
                 job.withAlpha ? alphaInput : opaqueInput},
                tail, job.frames, kRuns);
        }
        const long long bytes = velmbench::FileBytes(ours);
        const long long peerBytes = velmbench::FileBytes(theirs);
        std::printf("  %-22s %2d frames  record %8.3f (ffmpeg %8.3f)  files %lld / %lld bytes\n",
                    job.label, job.frames, record, peer, bytes, peerBytes);
        velmbench::Row(std::string("VFW Codec 320x240 record ") + job.label + " (services)", record,
                       peer, bytes, peerBytes, peak);
        // Jobs with the same suffix share these names, so a leftover file could be counted as a
        // later job's output.
        std::remove(ours.c_str());
        std::remove(theirs.c_str());
    }
    std::remove(opaqueInput.c_str());
    std::remove(alphaInput.c_str());
    // rmdir removes only an empty directory, so the input files have to go first.
    rmdir(dir.c_str());
    return status;
}
