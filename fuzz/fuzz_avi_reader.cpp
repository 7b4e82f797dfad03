// Feeds arbitrary bytes to the AVI reader as a movie file: opened with audio
// extraction, then every frame pulled in both pixel formats, a few frames
// out of turn, the rest of the audio, closed. Any crash, leak or undefined behaviour is a finding.
//
//   fuzz_avi_reader -max_total_time=600 build-fuzz/run/fuzz_avi_reader/corpus/
//       fuzz/corpus/fuzz_avi_reader/  (the Fuzzing section of the README)
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIInterpreter.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "FuzzSupport.h"
#include "siblings/audio/VELMMediaAudioStream.h"

namespace {

// A new file holding the input, with a unique name in the temporary
// directory; empty string when it cannot be made.
std::string WriteInput(const uint8_t* data, size_t size) {
    std::string name =
        std::string(VELGetTempDirectory().CastToCharPtr()) + "fuzz-avi-reader-XXXXXX.avi";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    int fd = mkstemps(buffer.data(), 4);
    if (fd < 0)
        return std::string();
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    close(fd);
    return std::string(buffer.data());
}

// Pulls frames until the reader has returned null a few times in a row (a
// frame it refuses is followed by the next one; the end repeats null).
void PullFrames(VELMMediaAVIInterpreter& reader, int formatChoice) {
    int nulls = 0;
    for (int call = 0; call < 200 && nulls < 4; ++call) {
        VELPixelImage* image = reader.GetFrame(0, formatChoice);
        if (!image) {
            ++nulls;
            continue;
        }
        nulls = 0;
        int width = 0, height = 0;
        image->GetSize(width, height);
        // Touch the first and the last pixel byte.
        const unsigned char* pixels = image->GetPixelsToRead();
        if (pixels && width > 0 && height > 0) {
            size_t last = static_cast<size_t>(width) * height * image->GetbytesPerPixel() - 1;
            volatile unsigned char sink = pixels[0] ^ pixels[last];
            (void)sink;
        }
        image->Release();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velmfuzz::QuietAndQuick();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string path = WriteInput(data, size);
    if (path.empty())
        return 0;
    VELMMediaAVIInterpreter reader;
    VELString audio = reader.OpenMovie(path.c_str(), 1);
    // The reader keeps the file open; its name is no longer needed.
    std::remove(path.c_str());
    if (audio.length() > 0)
        VELDeleteFile(audio.CastToCharPtr());
    PullFrames(reader, 0);
    reader.RewindMovie();
    PullFrames(reader, 1);
    // Frames out of turn (skips forward, rewinds), numbered by the input's
    // last bytes.
    for (size_t i = 0; i < 6 && i < size; ++i) {
        if (reader.SeekFrame(data[size - 1 - i] % 48)) {
            if (VELPixelImage* image = reader.GetFrame(0, i % 2))
                image->Release();
        }
    }
    reader.RewindMovie();
    reader.GetFrame(1, 0);  // counting pass
    reader.GetAudioFrames();
    reader.CloseMovie();
    return 0;
}
