/*
 * Gives test programs temporary directories, whole-file access, child processes and pictures whose
 * content identifies the frame. Everything that needs an external program goes through Run, which
 * starts it without a shell, collects its output through Drain and folds failures into -1.
 * FfmpegFrameNumbers builds on that: it has ffmpeg decode a movie to grey bytes on standard
 * output, averages a corner block of each picture and lets NumberOfLevel turn the mean into a
 * number.
 */
#include "support/TestSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmtest {

// An unset or empty TMPDIR falls back to /tmp. mkdtemp overwrites the X characters in place, hence
// the writable, null-terminated copy. If it fails, _path stays empty, and the destructor then
// removes nothing.
TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/velmtest.XXXXXX";
    std::vector<char> buffer(tmpl.begin(), tmpl.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()))
        _path = buffer.data();
}

TempDir::~TempDir() {
    if (_path.empty())
        return;
    // The error_code overload reports failure without throwing, which matters inside a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(_path, ignored);
}

std::string TempDir::File(const std::string& name) const {
    return _path + "/" + name;
}

// A file that cannot be opened gives an empty vector, just as an empty file does.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool FileExists(const std::string& path) {
    return std::filesystem::exists(path);
}

std::vector<std::string> DirectoryEntries(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* e = readdir(dir)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(dir);
    }
    // readdir promises no order, so sorting makes results comparable between runs.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> StagingDirectories(const std::string& tmp) {
    std::vector<std::string> found;
    for (const std::string& name : DirectoryEntries(tmp)) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        if (name.rfind("VELMMediaMovieDX-", 0) == 0)
            found.push_back(name);
    }
    return found;
}

namespace {
std::string Drain(int fd) {
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}
}  // namespace

int Run(const std::vector<std::string>& argv, std::string* out, std::string* errOut) {
    if (argv.empty())
        return -1;
    // Standard error goes to a file so that a chatty program cannot block on a
    // full pipe while we read standard output.
    char errName[] = "/tmp/velmtest-stderr.XXXXXX";
    int errFd = mkstemp(errName);
    if (errFd < 0)
        return -1;
    // The open descriptor keeps the nameless file alive; closing its last copy frees it, on the
    // error paths too.
    unlink(errName);
    int pipeFd[2];
    if (pipe(pipeFd) != 0) {
        close(errFd);
        return -1;
    }
    pid_t pid = fork();
    if (pid < 0) {
        close(errFd), close(pipeFd[0]), close(pipeFd[1]);
        return -1;
    }
    if (pid == 0) {
        int devNull = open("/dev/null", O_RDONLY);
        dup2(devNull, 0);
        dup2(pipeFd[1], 1);
        dup2(errFd, 2);
        close(pipeFd[0]);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers
        // inherited from the parent; 127 becomes -1 below, as does a program's own 127.
        _exit(127);
    }
    // While the parent holds a write end, Drain would never see end of file. Draining must also
    // precede waitpid, or a child facing a full pipe would never exit.
    close(pipeFd[1]);
    std::string text = Drain(pipeFd[0]);
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (out)
        *out = text;
    if (errOut) {
        // The child wrote through the same file offset, which now stands at the end.
        lseek(errFd, 0, SEEK_SET);
        *errOut = Drain(errFd);
    }
    close(errFd);
    if (WIFEXITED(status))
        return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
    return -1;
}

bool HaveProgram(const std::string& name) {
    // The name arrives as the shell's $0, so its characters are never parsed as script.
    return Run({"sh", "-c", "command -v \"$0\" >/dev/null", name}) == 0;
}

std::vector<unsigned char> RgbaPicture(int width, int height, int frame) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * 4);
    unsigned char* p = pixels.data();
    for (int y = 0; y < height; ++y) {
        // Values wrap modulo 256: in frame 0, red at x = 90 is 270, stored as 14.
        for (int x = 0; x < width; ++x) {
            *p++ = static_cast<unsigned char>(x * 3 + frame * 5);
            *p++ = static_cast<unsigned char>(y * 2 + frame);
            *p++ = static_cast<unsigned char>(x + y + frame * 9);
            *p++ = 255;
        }
    }
    return pixels;
}

int FfmpegMovingMjpeg(const std::string& path, int width, int height, int frames,
                      const std::string& pixelFormat) {
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    // The source is one pixel larger each way, so the crop can alternate between x offsets 0 and 1
    // and stay inside it.
    return Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                "testsrc2=size=" + std::to_string(width + 1) + "x" + std::to_string(height + 1) +
                    ":rate=25",
                "-vf", "format=rgb24,crop=" + w + ":" + h + ":'mod(n,2)':0", "-pix_fmt",
                pixelFormat, "-frames:v", std::to_string(frames), "-c:v", "mjpeg", "-q:v", "3",
                "-y", path});
}

int NumberOfLevel(double level) {
    // Accepts levels less than 1.6 from a step: 43 gives 3.25 and so 3, while 44 gives 3.5 and so
    // -1.
    const double n = (level - 30.0) / 4.0;
    return std::fabs(n - std::round(n)) < 0.4 ? static_cast<int>(std::round(n)) : -1;
}

std::vector<int> FfmpegFrameNumbers(const std::string& movie, int width, int height) {
    std::string gray;
    Run({"ffmpeg", "-v", "quiet", "-i", movie, "-fps_mode", "passthrough", "-f", "rawvideo",
         "-pix_fmt", "gray", "-color_range", "pc", "-"},
        &gray);
    const size_t frameBytes = static_cast<size_t>(width) * static_cast<size_t>(height);
    std::vector<int> numbers;
    // The block's inside, away from the edges the encoders blur.
    constexpr int kMargin = 4;
    // An incomplete last picture is dropped, and a zero frame size would otherwise loop forever.
    // Pictures must be at least 28 pixels each way, since rows and columns 4 to 27 are averaged,
    // 576 samples in all.
    for (size_t at = 0; frameBytes > 0 && at + frameBytes <= gray.size(); at += frameBytes) {
        double sum = 0;
        for (int y = kMargin; y < kNumberBlock - kMargin; ++y)
            for (int x = kMargin; x < kNumberBlock - kMargin; ++x)
                sum += static_cast<unsigned char>(gray[at + static_cast<size_t>(y) * width + x]);
        const int side = kNumberBlock - 2 * kMargin;
        numbers.push_back(NumberOfLevel(sum / (side * side)));
    }
    return numbers;
}

}  // namespace velmtest
