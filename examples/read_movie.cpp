// Reads a generic AVI file frame by frame and prints its properties and the
// colour of the top-left pixel of every tenth frame:
//
//     read_movie clip.avi
//
// The part between the two "example" lines is the README's reading example.
#include <cstdio>
#include <vector>

#include "VELMMediaBase.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_movie FILE.avi\n");
        return 2;
    }
    const char* file = argv[1];
    // example
    VELMMediaPtr<VELMMediaMovieServices> movie(new VELMMediaMovieServices());
    if (!movie)
        return 1;
    movie->SetMovieFormat(VELMMediaFormatGenericAVI);
    long rc = movie->OpenMovieFile(file);
    const int count = rc == VELMMediaSuccess ? movie->GetReadableFrameCount(nullptr) : 0;
    int read = 0;
    for (int n = 0; rc == VELMMediaSuccess && n < count; ++n) {
        VELMMediaPtr<VELPixelImage> frame;
        rc = movie->GetImageFrame(VELMMediaOut(frame), nullptr, n, 1, VELMMediaFrameRGBA);
        if (!frame)
            continue;
        // Top row first, alpha 255: as other image libraries take pictures.
        const std::vector<unsigned char> p = frame->GetPixelsTopFirst(VELPixelImage::FormatRGBA);
        if (n % 10 == 0 && !p.empty())
            std::printf("frame %d: top-left pixel %d %d %d %d\n", n, p[0], p[1], p[2], p[3]);
        ++read;
    }
    std::printf("%s: %d x %d, %.2f fps, %d frames read\n", file, movie->GetMovieWidth(nullptr),
                movie->GetMovieHeight(nullptr), movie->GetMovieRate(nullptr), read);
    if (rc != VELMMediaSuccess || read == 0) {
        std::fprintf(stderr, "%s: %s\n", file, movie->GetLastErrorMsg().CastToCharPtr());
        return 1;
    }
    movie->CloseMovieFile(nullptr);
    // example
    return 0;
}
