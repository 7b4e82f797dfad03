// Records 50 frames of a moving picture into a generic AVI file:
//
//     record_movie clip.avi
//
// The part between the two "example" lines is the README's recording example.
#include <cstdio>

#include "VELMMediaBase.h"

// A 320 x 240 RGBA picture, bottom row first: a gradient with a white square
// that moves with the frame number.
static VELPixelImage* Picture(int n) {
    auto* image = new VELPixelImage(320, 240, VELPixelImage::FormatRGBA, nullptr,
                                    VELPixelImage::TakeOwnership);
    unsigned char* p = image ? image->GetPixelsToModify() : nullptr;
    for (int y = 0; p && y < 240; ++y) {
        for (int x = 0; x < 320; ++x, p += 4) {
            const bool square = x >= 4 * n && x < 4 * n + 40 && y >= 100 && y < 140;
            p[0] = square ? 255 : static_cast<unsigned char>(x * 255 / 319);
            p[1] = square ? 255 : static_cast<unsigned char>(y * 255 / 239);
            p[2] = square ? 255 : 64;
            p[3] = 255;
        }
    }
    return image;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: record_movie OUT.avi\n");
        return 2;
    }
    const char* file = argv[1];
    // example
    VELMMediaPtr<VELMMediaMovieServices> movie(new VELMMediaMovieServices());
    VELMMediaPtr<VELMMediaVideoParameters> track(new VELMMediaVideoParameters());
    if (!movie || !track)
        return 1;
    track->SetSize(320, 240);
    track->SetRate(25.0f);
    long rc = movie->CreateMovieFile(file, VELMMediaFormatGenericAVI);
    if (rc == VELMMediaSuccess)
        rc = movie->AddImageTrack(track.get());
    for (int n = 0; rc == VELMMediaSuccess && n < 50; ++n) {
        VELMMediaPtr<VELPixelImage> frame(Picture(n));  // RGBA, bottom row first
        rc = movie->AddImageFrame(frame.get());
    }
    if (rc == VELMMediaSuccess)
        rc = movie->CloseMovieFile(nullptr);
    if (rc != VELMMediaSuccess) {
        std::fprintf(stderr, "%s: %s\n", file, movie->GetLastErrorMsg().CastToCharPtr());
        return 1;
    }
    // example
    return 0;
}
