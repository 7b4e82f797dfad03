// Feeds arbitrary bytes to the movie services as a movie file of one of the
// four formats: opened through the facade, its size, rate and count asked,
// and frames read in order, out of order and past the end, then closed.
// The first input byte picks the format (and, for the platform formats, the
// file suffix); the rest is the file. Any crash, leak, undefined behaviour,
// hang or runaway allocation is a finding.
//
//   fuzz_movie_services -max_total_time=600 build-fuzz/run/fuzz_movie_services/corpus/
//       fuzz/corpus/fuzz_movie_services/  (the Fuzzing section of the README)
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "movie/VELMMediaMovieServices.h"
#include "FuzzSupport.h"
#include "siblings/audio/VELMMediaAudioStream.h"

namespace {

struct Format {
    const char* name;
    const char* file;  // the file the input is written to, in the work directory
};

// Still images are read from "<name cut at its last '_'>_<nn><suffix>", so
// the input is frame 0 of such a movie.
const Format kFormats[] = {
    {"Generic AVI", "movie.avi"},      {"Still Image Capture", "shot_00.jpg"},
    {"VFW Codec", "movie.avi"},        {"DirectShow Filter", "movie.avi"},
    {"VFW Codec", "movie.mp4"},        {"VFW Codec", "movie.mkv"},
    {"DirectShow Filter", "movie.mpg"}};
constexpr size_t kFormatCount = sizeof kFormats / sizeof kFormats[0];

std::string g_workDirectory;

void RemoveWorkDirectory() {
    if (!g_workDirectory.empty())
        rmdir(g_workDirectory.c_str());
}

// One directory of this process for its inputs (each removed after its
// run), removed at exit.
const std::string& WorkDirectory() {
    static const std::string dir = [] {
        std::string pattern =
            std::string(VELGetTempDirectory().CastToCharPtr()) + "fuzz-movie-services-XXXXXX";
        char* made = mkdtemp(&pattern[0]);
        if (!made)
            return std::string();
        g_workDirectory = made;
        std::atexit(RemoveWorkDirectory);
        return g_workDirectory + "/";
    }();
    return dir;
}

bool WriteFile(const std::string& path, const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && ok;
}

int FormatIndex(VELMMediaMovieServices& services, const char* name) {
    const VELListValVELUnicodeString& formats = services.GetAvailableFormats();
    for (int i = 1; i <= formats.Size(); ++i) {
        if (formats[i] == name)
            return i;
    }
    return 0;
}

void ReadFrame(VELMMediaMovieServices& services, int frame, int formatChoice) {
    VELPixelImage* image = nullptr;
    if (services.GetImageFrame(&image, nullptr, frame, 1, formatChoice) == 0 && image) {
        int width = 0, height = 0;
        image->GetSize(width, height);
        const unsigned char* pixels = image->GetPixelsToRead();
        if (pixels && width > 0 && height > 0) {
            const size_t last = static_cast<size_t>(width) * static_cast<size_t>(height) *
                                    static_cast<size_t>(image->GetbytesPerPixel()) -
                                1;
            volatile unsigned char sink = pixels[0] ^ pixels[last];
            (void)sink;
        }
    }
    if (image)
        image->Release();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmfuzz::QuietAndQuick();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1 || WorkDirectory().empty())
        return 0;
    const Format& format = kFormats[data[0] % kFormatCount];
    const std::string path = WorkDirectory() + format.file;
    if (!WriteFile(path, data + 1, size - 1))
        return 0;

    VELMMediaMovieServices* services = new VELMMediaMovieServices();
    const int index = FormatIndex(*services, format.name);
    if (index > 0) {
        services->SetMovieFormat(index);
        if (services->OpenMovieFile(path.c_str()) == 0) {
            services->GetMovieWidth(nullptr);
            services->GetMovieHeight(nullptr);
            services->GetMovieRate(nullptr);
            const int count = services->GetCurrentMovieNBFrames(nullptr);
            const int inOrder = count > 0 && count < 8 ? count + 1 : 8;
            for (int f = 0; f < inOrder; ++f)
                ReadFrame(*services, f, f & 1);
            ReadFrame(*services, 2, 0);
            ReadFrame(*services, count - 1, 0);
            ReadFrame(*services, count, 1);
            services->GetLastErrorMsg();
            services->CloseMovieFile(nullptr);
        }
    }
    services->Release();
    std::remove(path.c_str());
    return 0;
}
