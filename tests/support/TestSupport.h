// Helpers shared by the test programs: private temporary directories, whole
// file reads and writes, and running the ffmpeg/ffprobe programs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmtest {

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

std::vector<uint8_t> ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
bool FileExists(const std::string& path);

// Runs a program with arguments (no shell); returns its exit status, or -1
// when it could not run. Standard output goes into *out when given;
// standard error is discarded unless errOut is given.
int Run(const std::vector<std::string>& argv, std::string* out = nullptr,
        std::string* errOut = nullptr);
// True when the program is found on PATH.
bool HaveProgram(const std::string& name);

}  // namespace velmtest
