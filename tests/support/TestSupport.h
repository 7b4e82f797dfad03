// Helpers shared by the test programs: private temporary directories, whole
// file reads and writes, running the ffmpeg/ffprobe programs, owned framework
// objects and scoped environment variables.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

class VELMMediaMovieServices;
class VELMMediaVideoParameters;
class VELPixelImage;

namespace velmtest {

// Gives a reference-counted framework object back instead of deleting it.
// A template, so that programs that own no such object need none of their
// headers.
struct Releaser {
    template <class T>
    void operator()(T* object) const {
        if (object)
            object->Release();
    }
};
using ServicesPtr = std::unique_ptr<VELMMediaMovieServices, Releaser>;
using ImagePtr = std::unique_ptr<VELPixelImage, Releaser>;
using ParametersPtr = std::unique_ptr<VELMMediaVideoParameters, Releaser>;

// Sets (or with null clears) an environment variable and restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : _name(name) {
        if (const char* old = std::getenv(name)) {
            _had = true;
            _old = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (_had)
            setenv(_name.c_str(), _old.c_str(), 1);
        else
            unsetenv(_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string _name;
    bool _had = false;
    std::string _old;
};

// A private directory under the temporary directory, removed with its
// contents when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    // path() + "/" + name
    std::string File(const std::string& name) const;

  private:
    std::string _path;
};

// Little-endian fields and four-character codes, appended.
inline void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
inline void PutCode(std::vector<uint8_t>& b, const char* code) {
    b.insert(b.end(), code, code + 4);
}

std::vector<uint8_t> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);
// The names in a directory, sorted, without "." and ".."; none when it
// cannot be read.
std::vector<std::string> DirectoryEntries(const std::string& path);
// The DirectShow engine's staging directories in a temporary directory.
std::vector<std::string> StagingDirectories(const std::string& tmp);

// Runs a program with arguments (no shell); returns its exit status, or -1
// when it could not run. Standard output goes into *out when given;
// standard error is discarded unless errOut is given.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr,
        std::string* errOut = nullptr);
// True when the program is found on PATH.
bool HaveProgram(const std::string& name);

// RGBA, bottom row first, every channel different and moving with the frame.
std::vector<unsigned char> RgbaPicture(int width, int height, int frame);

// ffmpeg's Motion-JPEG of its test picture at any size (its picture comes in
// even sizes only: a crop makes it odd), moving by a pixel from frame to
// frame so that even the smallest corner of it changes. ffmpeg's exit
// status.
int FfmpegMovingMjpeg(const std::string& path, int width, int height, int frames,
                      const std::string& pixelFormat);

// Frames that carry their number as the grey level (30 + 4 n, n below 50)
// of a block in the picture's top left corner, which survives any encoder:
// the numbers of the pictures ffmpeg decodes from a movie of width x height,
// in its order (-fps_mode passthrough), -1 for a picture that shows none.
constexpr int kNumberBlock = 32;
inline int NumberLevel(int number) {
    return 30 + 4 * number;
}
std::vector<int> FfmpegFrameNumbers(const std::string& movie, int width, int height);
// The number a block's mean level stands for; -1 when it is none.
int NumberOfLevel(double level);

}  // namespace velmtest
