// velmmedia: the library's command-line program.
//
//   velmmedia demo [output-directory]
//     records a short generic AVI of a moving test picture through the codec
//     base, reads it back and prints what the reader found.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "movie/VELMMediaMovieCodec.h"

extern "C" int ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase();

namespace {

// The codec base with its own format table ("Generic AVI", "Still Image
// Capture"); building the table is the job of a derived codec.
class DemoCodec : public VELMMediaMovieCodec {
  public:
    DemoCodec() { CreateListOfAvailableMovieFormats(); }

    // The row of the named format, or 0.
    int FormatIndex(const char* name) const {
        const VELListValVELUnicodeString* formats = GetAvailableFormats();
        for (int i = 1; formats && i <= formats->Size(); ++i) {
            if ((*formats)[i] == name)
                return i;
        }
        return 0;
    }
};

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr float kRate = 25.0f;
constexpr int kFrames = 64;

// A square moving across a gradient, RGBA, bottom row first.
std::vector<unsigned char> TestPicture(int frame) {
    std::vector<unsigned char> pixels(static_cast<size_t>(kWidth) * kHeight * 4);
    const int squareX = (frame * 4) % (kWidth - 40);
    const int squareY = (frame * 3) % (kHeight - 40);
    unsigned char* p = pixels.data();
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
    return pixels;
}

int Demo(const std::string& directory) {
    DemoCodec* codec = new DemoCodec();
    if (!codec) {
        std::fprintf(stderr, "velmmedia: out of memory\n");
        return 1;
    }
    const int aviIndex = codec->FormatIndex("Generic AVI");
    if (aviIndex == 0) {
        std::fprintf(stderr, "velmmedia: the generic AVI format is not available\n");
        codec->Release();
        return 1;
    }
    std::string file = directory;
    if (!file.empty() && file.back() != '/' && file.back() != '\\')
        file += '/';
    file += "velmmedia-demo.avi";

    int failed = 0;
    if (!codec->CreateMovieFile(file.c_str(), aviIndex))
        failed = 1;
    VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
    if (!failed && track) {
        track->SetSize(kWidth, kHeight);
        track->SetRate(kRate);
        failed = codec->AddImageTrack(track) != 0;
    }
    if (track)
        track->Release();
    for (int f = 0; !failed && f < kFrames; ++f) {
        const std::vector<unsigned char> picture = TestPicture(f);
        failed = codec->AddImageFrame(picture.data(), kWidth, kHeight, 4, f, 0, nullptr) != 0;
    }
    if (!failed)
        failed = codec->CloseMovie(nullptr) != 0;
    if (failed) {
        std::fprintf(stderr, "velmmedia: recording %s failed (error %d)\n", file.c_str(),
                     codec->GetLastErrorNumber());
        codec->Release();
        return 1;
    }
    std::printf("recorded %s: %d frames of %dx%d at %.2f fps\n", file.c_str(), kFrames, kWidth,
                kHeight, static_cast<double>(kRate));

    codec->SetMovieFormatIdx(aviIndex);
    if (codec->OpenMovie(file.c_str()) != 0) {
        std::fprintf(stderr, "velmmedia: cannot open %s (error %d)\n", file.c_str(),
                     codec->GetLastErrorNumber());
        codec->Release();
        return 1;
    }
    int frames = 0;
    for (;;) {
        unsigned char* pixels = codec->GetImageFrame(nullptr, frames, 1, 0);
        if (!pixels)
            break;
        std::free(pixels);  // the codec's frames come from malloc
        ++frames;
    }
    std::printf("read back %s: %dx%d at %.2f fps, %d frames in the header, %d frames read\n",
                file.c_str(), codec->GetImageWidth(nullptr), codec->GetImageHeight(nullptr),
                codec->GetImageRate(nullptr), codec->GetMovieNBFrames(nullptr), frames);
    const int closed = codec->CloseMovie(nullptr);
    codec->Release();
    return closed == 0 && frames == kFrames ? 0 : 1;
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
