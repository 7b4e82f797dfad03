// velmmedia: the library's command-line program.
//
//   velmmedia demo [output-directory]
//     records a short movie of a moving test picture through the movie
//     services twice, in the format a new facade starts with (the Video for
//     Windows format, compressed as Motion-JPEG) and in the generic AVI
//     format, reads both back and prints what the reader found.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "movie/VELMMediaVideoParameters.h"

extern "C" int ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase();

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr float kRate = 25.0f;
constexpr int kFrames = 64;
// Motion-JPEG, the compressor code of the Video for Windows recording.
constexpr int kMJPG = 'M' | ('J' << 8) | ('P' << 16) | ('G' << 24);

// A square moving across a gradient, RGBA, bottom row first.
VELPixelImage* TestPicture(int frame) {
    auto* image = new VELPixelImage(kWidth, kHeight, VELPixelImage::FormatRGBA, nullptr,
                                    VELPixelImage::TakeOwnership);
    if (!image || !image->GetPixelsToModify())
        return image;
    const int squareX = (frame * 4) % (kWidth - 40);
    const int squareY = (frame * 3) % (kHeight - 40);
    unsigned char* p = image->GetPixelsToModify();
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const bool inSquare =
                x >= squareX && x < squareX + 40 && y >= squareY && y < squareY + 40;
            *p++ = inSquare ? 255 : static_cast<unsigned char>(x * 255 / kWidth);
            *p++ = inSquare ? 255 : static_cast<unsigned char>(y * 255 / kHeight);
            *p++ = inSquare ? 0 : static_cast<unsigned char>(frame * 4);
            *p++ = 255;
        }
    }
    return image;
}

// The row of the named format, or 0.
int FormatIndex(VELMMediaMovieServices& services, const char* name) {
    const VELListValVELUnicodeString& formats = services.GetAvailableFormats();
    for (int i = 1; i <= formats.Size(); ++i) {
        if (formats[i] == name)
            return i;
    }
    return 0;
}

std::string FormatName(VELMMediaMovieServices& services, int index) {
    const VELListValVELUnicodeString& formats = services.GetAvailableFormats();
    return index >= 1 && index <= formats.Size() ? formats[index].str() : "?";
}

// Records the test movie in the format; the file's name is base + the
// format's suffix. 0 on success.
int Record(VELMMediaMovieServices& services, int format, int code, const std::string& file) {
    if (services.CreateMovieFile(file.c_str(), format) != 0)
        return 1;
    VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
    if (!track)
        return 1;
    track->SetSize(kWidth, kHeight);
    track->SetRate(kRate);
    track->SetCodec(code);
    long result = services.AddImageTrack(track);
    track->Release();
    for (int f = 0; result == 0 && f < kFrames; ++f) {
        VELPixelImage* picture = TestPicture(f);
        result = services.AddImageFrame(picture);
        if (picture)
            picture->Release();
    }
    const long closed = services.CloseMovieFile(nullptr);
    return result == 0 && closed == 0 ? 0 : 1;
}

// Reads the movie back and prints what was found. 0 when every recorded
// frame came back.
int ReadBack(VELMMediaMovieServices& services, int format, const std::string& file) {
    services.SetMovieFormat(format);
    if (services.OpenMovieFile(file.c_str()) != 0) {
        std::fprintf(stderr, "velmmedia: cannot open %s: %s\n", file.c_str(),
                     services.GetLastErrorMsg().CastToCharPtr());
        return 1;
    }
    int frames = 0;
    int width = 0, height = 0;
    for (; frames < kFrames; ++frames) {
        VELPixelImage* frame = nullptr;
        if (services.GetImageFrame(&frame, nullptr, frames, 1, 0) != 0 || !frame)
            break;
        frame->GetSize(width, height);
        frame->Release();
    }
    std::printf("%s: %s: %dx%d at %.2f fps, frame count %d, %d frames of %dx%d read\n",
                FormatName(services, format).c_str(), file.c_str(), services.GetMovieWidth(nullptr),
                services.GetMovieHeight(nullptr), services.GetMovieRate(nullptr),
                services.GetCurrentMovieNBFrames(nullptr), frames, width, height);
    services.CloseMovieFile(nullptr);
    return frames == kFrames ? 0 : 1;
}

int Demo(const std::string& directory) {
    VELMMediaMovieServices* services = new VELMMediaMovieServices();
    if (!services) {
        std::fprintf(stderr, "velmmedia: out of memory\n");
        return 1;
    }
    std::string base = directory;
    if (!base.empty() && base.back() != '/' && base.back() != '\\')
        base += '/';

    struct Movie {
        int format;
        int code;
        std::string file;
    };
    const int defaultFormat = services->GetMovieFormat();
    const int generic = FormatIndex(*services, "Generic AVI");
    if (generic == 0) {
        std::fprintf(stderr, "velmmedia: the generic AVI format is not available\n");
        services->Release();
        return 1;
    }
    const Movie movies[] = {
        {defaultFormat, kMJPG, base + "velmmedia-demo-default.avi"},
        {generic, 0, base + "velmmedia-demo-generic.avi"},
    };

    int failed = 0;
    for (const Movie& movie : movies) {
        if (Record(*services, movie.format, movie.code, movie.file) != 0) {
            std::fprintf(stderr, "velmmedia: recording %s in %s failed: %s\n", movie.file.c_str(),
                         FormatName(*services, movie.format).c_str(),
                         services->GetLastErrorMsg().CastToCharPtr());
            failed = 1;
            continue;
        }
        std::printf("recorded %s: %d frames of %dx%d at %.2f fps in %s\n", movie.file.c_str(),
                    kFrames, kWidth, kHeight, static_cast<double>(kRate),
                    FormatName(*services, movie.format).c_str());
    }
    for (const Movie& movie : movies) {
        if (ReadBack(*services, movie.format, movie.file) != 0)
            failed = 1;
    }
    services->Release();
    return failed;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strcmp(argv[1], "demo") != 0) {
        std::fprintf(stderr, "usage: velmmedia demo [output-directory]\n");
        return 2;
    }
    std::printf("VELMMediaBase module marker: %d\n", ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase());
    return Demo(argc > 2 ? argv[2] : ".");
}
