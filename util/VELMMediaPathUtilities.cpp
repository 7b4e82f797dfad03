#include "util/VELMMediaPathUtilities.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// The platform path limit that directory names are cut to.
constexpr std::size_t kMaxPath = 260;
// The limit resizePath falls back to for a missing or unusable maxLength.
constexpr int kDefaultDisplayLength = 40;
// What a path without any separator ends with when it is shortened.
constexpr char kEllipsis[] = ".....";
constexpr int kEllipsisLength = sizeof(kEllipsis) - 1;

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// Result buffers, one set per thread: a caller reads its result after the
// call returns, so a buffer shared between threads could be overwritten
// under it. The pointers themselves need no destruction and stay usable for
// the whole life of their thread; the texts are freed when the thread ends.
// A call made after that (while the program is being torn down) gets a new
// text, which is then left for the system to reclaim.
thread_local std::string* t_currentDirectory = nullptr;
thread_local std::string* t_resizedPath = nullptr;

struct ThreadBufferReaper {
    ~ThreadBufferReaper() {
        delete t_currentDirectory;
        t_currentDirectory = nullptr;
        delete t_resizedPath;
        t_resizedPath = nullptr;
    }
};

std::string& ThreadBuffer(std::string*& slot) {
    // Made on the thread's first call, so that it is destroyed when the
    // thread ends.
    static thread_local ThreadBufferReaper reaper;
    (void)reaper;
    if (slot == nullptr)
        slot = new std::string;
    return *slot;
}

std::string& CurrentDirectoryBuffer() {
    return ThreadBuffer(t_currentDirectory);
}

std::string& ResizedPathBuffer() {
    return ThreadBuffer(t_resizedPath);
}

// Room for a cut directory name, a separator and the terminator.
thread_local char g_validDirectory[kMaxPath + 2];

// The current directory, asked for with a buffer that doubles until the
// whole name fits. Empty when it cannot be had (for example when the
// directory was removed).
std::string CurrentDirectory() {
    std::vector<char> buffer(256);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) {
            return std::string(buffer.data());
        }
        if (errno != ERANGE) {
            return std::string();
        }
        buffer.resize(buffer.size() * 2);
    }
}

// The shortening itself, on a copy of the caller's text so that the caller
// may pass a previous result of resizePath.
std::string ResizePath(const std::string& path, int maxLength) {
    const long long length = static_cast<long long>(path.size());
    if (length < maxLength) {
        return path;
    }

    std::vector<long long> separators;
    for (long long i = 0; i < length; ++i) {
        if (IsSeparator(path[static_cast<std::size_t>(i)])) {
            separators.push_back(i);
        }
    }
    if (separators.empty()) {
        // Below five characters even the dots do not fit; the dots alone,
        // cut to maxLength, keep the result at maxLength characters.
        if (maxLength <= kEllipsisLength) {
            return std::string(static_cast<std::size_t>(maxLength), '.');
        }
        return path.substr(0, static_cast<std::size_t>(maxLength - kEllipsisLength)) + kEllipsis;
    }

    const long long third = maxLength / 3;

    // Head: the separator within the first maxLength characters nearest to a
    // third of maxLength, the earliest of equally near ones. When that is the
    // first separator of the path (the "/" of an absolute name, the "\" after
    // a drive letter) a head through it shows almost nothing of the path, so
    // the head is then cut at a third of maxLength, as when no separator
    // lies in range.
    long long headLength = third;
    {
        std::size_t best = separators.size();
        long long bestDistance = 0;
        for (std::size_t k = 0; k < separators.size() && separators[k] <= maxLength; ++k) {
            const long long distance = std::llabs(separators[k] - third);
            if (best == separators.size() || distance < bestDistance) {
                best = k;
                bestDistance = distance;
            }
        }
        if (best != separators.size() && best != 0) {
            headLength = separators[best] + 1;
        }
    }

    // Tail: from a separator (never the first) such that head and tail are
    // shorter than maxLength together, with the tail length nearest to two
    // thirds of maxLength; scanning from the end, the first of equally near
    // ones wins. Without one, the last two thirds of maxLength characters.
    long long tailLength = 2 * third;
    {
        bool found = false;
        long long bestDistance = 0;
        for (std::size_t k = separators.size() - 1; k >= 1; --k) {
            const long long tail = length - separators[k];
            if (headLength + tail >= maxLength) {
                continue;
            }
            const long long distance = std::llabs(tail - 2 * third);
            if (!found || distance < bestDistance) {
                found = true;
                bestDistance = distance;
                tailLength = tail;
            }
        }
    }

    // When head and tail leave no room the dots still separate them, and
    // the result is longer than maxLength.
    const long long dots = std::llabs(maxLength - headLength - tailLength);
    std::string result;
    result.reserve(static_cast<std::size_t>(headLength + dots + tailLength));
    result.append(path, 0, static_cast<std::size_t>(headLength));
    result.append(static_cast<std::size_t>(dots), '.');
    result.append(path, static_cast<std::size_t>(length - tailLength),
                  static_cast<std::size_t>(tailLength));
    return result;
}

}  // namespace

extern "C" {

char* VELGetCurrentDirectory() {
    std::string& buffer = CurrentDirectoryBuffer();
    buffer = CurrentDirectory();
    // The root "/" is a single character and already a directory prefix.
    if (buffer.size() > 1) {
        buffer += '/';
    }
    return &buffer[0];
}

char* VELGetValidDirectory(const char* directory) {
    if (directory == nullptr) {
        return nullptr;
    }
    // memmove: the caller may pass the previous result back in.
    const std::size_t length = strnlen(directory, kMaxPath);
    std::memmove(g_validDirectory, directory, length);
    g_validDirectory[length] = '\0';
    if (length >= 2 && !IsSeparator(g_validDirectory[length - 1])) {
        g_validDirectory[length] = '/';
        g_validDirectory[length + 1] = '\0';
    }
    return g_validDirectory;
}

int GetTimeInMilliSeconds() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    // Milliseconds since 1970 modulo 2^32, read as signed: the value wraps
    // about every 49.7 days, and callers only take differences.
    return static_cast<int>(static_cast<std::uint32_t>(static_cast<unsigned long long>(ms)));
}

char* resizePath(const char* path, int maxLength) {
    if (path == nullptr) {
        return nullptr;
    }
    // 0, negative and over-long limits all mean "no usable limit given".
    if (maxLength <= 0 || maxLength > static_cast<int>(kMaxPath)) {
        maxLength = kDefaultDisplayLength;
    }
    const std::string input(path);
    if (input.empty()) {
        return nullptr;
    }
    std::string& buffer = ResizedPathBuffer();
    buffer = ResizePath(input, maxLength);
    return &buffer[0];
}

}  // extern "C"
