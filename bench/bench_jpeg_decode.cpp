// The JPEG decoder every reader of the library goes through (VELJPEGDecoder:
// the Generic AVI reader's Motion-JPEG, still images), on one thread, beside
// TurboJPEG's default decode of the same pictures (accurate DCT and "fancy"
// upsampling: what the decoder did before it took the chroma as FFmpeg
// does), at 640x480, 1080p and an odd height (whose chroma goes through
// libswscale), in milliseconds per picture.
#include <turbojpeg.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchReport.h"
#include "BenchThreads.h"
#include "host/VELJPEGDecoder.h"

namespace {

constexpr int kRuns = 5;
constexpr int kQuality = 75;

}  // namespace

int main() {
    std::printf("bench_jpeg_decode: best of %d runs, ms per picture, one thread\n", kRuns);
    struct Size {
        int width, height, pictures;
    } sizes[] = {{640, 480, 60}, {1920, 1080, 20}, {1920, 1081, 20}};
    for (const Size& s : sizes) {
        const size_t frameBytes = static_cast<size_t>(s.width) * s.height * 4;
        std::vector<unsigned char> frame(frameBytes);
        std::vector<std::vector<unsigned char>> jpegs(static_cast<size_t>(s.pictures));
        tjhandle encoder = tjInitCompress();
        for (int n = 0; n < s.pictures; ++n) {
            velmbench::MovingPicture(frame.data(), s.width, s.height, n);
            unsigned char* jpeg = nullptr;
            unsigned long size = 0;
            tjCompress2(encoder, frame.data(), s.width, 0, s.height, TJPF_RGBA, &jpeg, &size,
                        TJSAMP_420, kQuality, TJFLAG_BOTTOMUP);
            jpegs[static_cast<size_t>(n)].assign(jpeg, jpeg + size);
            tjFree(jpeg);
        }
        tjDestroy(encoder);

        VELJPEGDecoder decoder;
        const double ours = velmbench::BestMs(
                                kRuns,
                                [&] {
                                    for (const auto& jpeg : jpegs) {
                                        unsigned char* pixels = nullptr;
                                        int w = 0, h = 0;
                                        if (decoder.Decode(jpeg.data(), jpeg.size(), &pixels, &w,
                                                           &h) != VELJPEGDecoder::kDecoded)
                                            return false;
                                        std::free(pixels);
                                    }
                                    return true;
                                },
                                nullptr) /
                            s.pictures;
        // Each picture in a block of its own, as the decoder hands them out
        // (and as it did before).
        const double fancy =
            velmbench::BestMs(
                kRuns,
                [&] {
                    tjhandle handle = tjInitDecompress();
                    for (const auto& jpeg : jpegs) {
                        auto* pixels = static_cast<unsigned char*>(std::malloc(frameBytes));
                        tjDecompress2(handle, jpeg.data(), jpeg.size(), pixels, s.width, 0,
                                      s.height, TJPF_RGBA, TJFLAG_BOTTOMUP);
                        std::free(pixels);
                    }
                    tjDestroy(handle);
                    return true;
                },
                nullptr) /
            s.pictures;
        const std::string name = std::to_string(s.width) + "x" + std::to_string(s.height);
        std::printf("  %s: ours %.3f, TurboJPEG default (fancy upsampling) %.3f\n", name.c_str(),
                    ours, fancy);
        velmbench::Row("JPEG decode " + name + " as the readers do vs TurboJPEG default", ours,
                       fancy, -1, -1, -1);
    }
    return 0;
}
