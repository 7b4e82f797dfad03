// Reads a generic AVI file frame by frame and prints its properties and the
// colour of the first pixel of every tenth frame:
//
//     read_movie clip.avi
//
// The part between the two "example" lines is the README's reading example.
#include <cstdio>

#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_movie FILE.avi\n");
        return 2;
    }
    const char* file = argv[1];
    int read = 0;
    // example
    VELMMediaMovieServices* movie = new VELMMediaMovieServices();
    movie->SetMovieFormat(3);  // 3: "Generic AVI"
    long rc = movie->OpenMovieFile(file);
    // The count is the file's once the first frame has been read (1 before).
    for (int n = 0; rc == 0 && n < movie->GetCurrentMovieNBFrames(nullptr); ++n) {
        VELPixelImage* frame = nullptr;  // RGBA, bottom row first
        rc = movie->GetImageFrame(&frame, nullptr, n, 1, 0);
        if (!frame)
            continue;
        const unsigned char* p = frame->GetPixelsToRead();
        if (n % 10 == 0)
            std::printf("frame %d: first pixel %d %d %d\n", n, p[0], p[1], p[2]);
        frame->Release();
        ++read;
    }
    std::printf("%s: %d x %d, %.2f fps, %d frames read\n", file, movie->GetMovieWidth(nullptr),
                movie->GetMovieHeight(nullptr), movie->GetMovieRate(nullptr), read);
    if (rc != 0)
        std::fprintf(stderr, "%s: %s\n", file, movie->GetLastErrorMsg().CastToCharPtr());
    movie->CloseMovieFile(nullptr);
    movie->Release();
    // example
    return rc == 0 && read > 0 ? 0 : 1;
}
