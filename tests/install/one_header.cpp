// A program written against VELMMediaBase.h alone, with the names and the
// owning pointers instead of numbers and Release() calls: it records a
// small generic AVI movie, reads it back top row first, and leaves through
// early returns that hold objects. Built against the installed tree; in the
// sanitizer build AddressSanitizer's leak checker runs it, so an object that
// an owning pointer failed to release fails the test.
//
//     one_header OUT.avi
#include <cstdio>
#include <string>
#include <vector>

#include "VELMMediaBase.h"

namespace {

constexpr int kWidth = 7;  // odd, and the rows of 3-byte pixels are unaligned
constexpr int kHeight = 5;
constexpr int kFrames = 3;

VELMMediaPtr<VELPixelImage> Picture(int n) {
    VELMMediaPtr<VELPixelImage> image(new VELPixelImage(kWidth, kHeight, VELPixelImage::FormatRGBA,
                                                        nullptr, VELPixelImage::TakeOwnership));
    if (!image || !image->GetPixelsToModify())
        return nullptr;
    unsigned char* p = image->GetPixelsToModify();
    // Stored bottom row first: row y of memory is picture row (height-1-y).
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x, p += 4) {
            p[0] = static_cast<unsigned char>(30 * x);
            p[1] = static_cast<unsigned char>(40 * y);
            p[2] = static_cast<unsigned char>(60 * n);
            p[3] = 255;
        }
    }
    return image;
}

int Record(const char* file) {
    VELMMediaPtr<VELMMediaMovieServices> movie(new VELMMediaMovieServices());
    VELMMediaPtr<VELMMediaVideoParameters> track(new VELMMediaVideoParameters());
    if (!movie || !track)
        return 1;
    track->SetSize(kWidth, kHeight);
    track->SetRate(10.0f);
    if (movie->CreateMovieFile(file, VELMMediaFormatGenericAVI) != VELMMediaSuccess ||
        movie->AddImageTrack(track.get()) != VELMMediaSuccess)
        return 1;
    for (int n = 0; n < kFrames; ++n) {
        VELMMediaPtr<VELPixelImage> frame = Picture(n);
        if (!frame || movie->AddImageFrame(frame.get()) != VELMMediaSuccess) {
            std::fprintf(stderr, "add %d %s\n", n, movie->GetLastErrorMsg().CastToCharPtr());
            return 1;
        }  // the movie, the track and the frame are released here
    }
    return movie->CloseMovieFile(nullptr) == VELMMediaSuccess ? 0 : 1;
}

int ReadBack(const char* file) {
    VELMMediaPtr<VELMMediaMovieServices> movie(new VELMMediaMovieServices());
    if (!movie)
        return 1;
    movie->SetMovieFormat(VELMMediaFormatGenericAVI);
    if (movie->OpenMovieFile(file) != VELMMediaSuccess)
        return 1;
    if (movie->GetMovieWidth(nullptr) != kWidth || movie->GetMovieHeight(nullptr) != kHeight ||
        movie->GetCurrentMovieNBFrames(nullptr) != kFrames) {
        std::fprintf(stderr, "%s: %d x %d, %d frames\n", file, movie->GetMovieWidth(nullptr),
                     movie->GetMovieHeight(nullptr), movie->GetCurrentMovieNBFrames(nullptr));
        return 1;
    }
    VELMMediaPtr<VELPixelImage> frame;
    for (int n = 0; n < kFrames; ++n) {
        // Each call releases the image the pointer held before; the pointer
        // holds the new one once the statement has ended.
        const long rc = movie->GetImageFrame(VELMMediaOut(frame), nullptr, n, 1, 0);
        if (rc != VELMMediaSuccess || !frame)
            return 1;
        const std::vector<unsigned char> rgb = frame->GetPixelsTopFirst(VELPixelImage::FormatRGB);
        if (rgb.size() != 3u * kWidth * kHeight)
            return 1;
        // The top-left pixel is stored in the last row: x 0, y kHeight-1.
        // Uncompressed frames come back exactly.
        if (rgb[0] != 0 || rgb[1] != 40 * (kHeight - 1) || rgb[2] != 60 * n) {
            std::fprintf(stderr, "frame %d: top-left %d %d %d\n", n, rgb[0], rgb[1], rgb[2]);
            return 1;
        }
    }
    movie->CloseMovieFile(nullptr);
    return 0;
}

// A failure leaves through an early return with the facade still open.
int FailsToOpen(const char* missing) {
    VELMMediaPtr<VELMMediaMovieServices> movie(new VELMMediaMovieServices());
    if (!movie)
        return 1;
    movie->SetMovieFormat(VELMMediaFormatGenericAVI);
    if (movie->OpenMovieFile(missing) == VELMMediaSuccess)
        return 1;
    std::printf("missing file: %s\n", movie->GetLastErrorMsg().CastToCharPtr());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: one_header OUT.avi\n");
        return 2;
    }
    std::string missing = std::string(argv[1]) + ".missing.avi";
    if (Record(argv[1]) != 0 || ReadBack(argv[1]) != 0 || FailsToOpen(missing.c_str()) != 0)
        return 1;
    std::printf("error %d: %s\n", VELMMediaErrorBuiltIn,
                VELMMediaErrorString(VELMMediaErrorBuiltIn));
    std::printf("one header: recorded and read %d frames\n", kFrames);
    return 0;
}
