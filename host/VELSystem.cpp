#include "host/VELSystem.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/VELTestSeams.h"

// Read by every codec that asks for the system, on whatever thread.
std::atomic<uint16_t> velseams::g_operatingSystemFamily{0};

namespace {

// Copies at most `bytes` bytes of [begin, end) into a buffer of
// VEL_SPLIT_PATH_BUFFER bytes, terminated.
void CopyCut(char* buffer, const char* begin, size_t bytes) {
    if (!buffer)
        return;
    size_t n = bytes < VEL_SPLIT_PATH_BUFFER - 1 ? bytes : VEL_SPLIT_PATH_BUFFER - 1;
    std::memcpy(buffer, begin, n);
    buffer[n] = '\0';
}
}  // namespace

const char* VELGetEnv(const char* name) {
    return name ? std::getenv(name) : nullptr;
}

VELString VELGetTempDirectory() {
    const char* dir = std::getenv("TMPDIR");
    std::string text = dir && *dir ? dir : "/tmp";
    if (!VELIsPathSeparator(text.back()))
        text += VEL_PATH_SEPARATOR;
    return VELString(text.c_str());
}

void VELGetOperatingSystem(VELOperatingSystem* record) {
    if (!record)
        return;
    std::memset(record, 0, sizeof *record);
    record->family = velseams::g_operatingSystemFamily.load();
    struct utsname names;
    if (uname(&names) == 0) {
        size_t n = strnlen(names.sysname, sizeof record->name - 1);
        std::memcpy(record->name, names.sysname, n);  // cut to the record's field
        unsigned major = 0, minor = 0;
        if (std::sscanf(names.release, "%u.%u", &major, &minor) >= 1) {
            record->major = static_cast<uint16_t>(major);
            record->minor = static_cast<uint16_t>(minor);
        }
    }
}

void VELSplitPath(const char* path, char* directory, char* file) {
    if (directory)
        directory[0] = '\0';
    if (file)
        file[0] = '\0';
    if (!path)
        return;
    const char* cut = nullptr;
    for (const char* p = path; *p; ++p) {
        if (VELIsPathSeparator(*p))
            cut = p;
    }
    if (!cut) {
        CopyCut(file, path, std::strlen(path));
        return;
    }
    CopyCut(directory, path, static_cast<size_t>(cut - path) + 1);
    CopyCut(file, cut + 1, std::strlen(cut + 1));
}

std::FILE* VELOpenRegularFile(const char* path) {
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    // O_NONBLOCK makes the open of a FIFO return at once; it is dropped
    // again once the file is known to be regular (where it changes nothing
    // anyway).
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        errno = EINVAL;
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    std::FILE* file = fdopen(fd, "rb");
    if (!file) {
        const int saved = errno;
        close(fd);
        errno = saved;
    }
    return file;
}

bool VELIsRegularFile(const char* path) {
    struct stat info;
    return path && *path && stat(path, &info) == 0 && S_ISREG(info.st_mode);
}

int VELDeleteFile(const char* path) {
    return path && unlink(path) == 0 ? 0 : -1;
}

void VELSysLogAbend(const char* message) {
    // One line whatever the message holds.
    std::string line = message ? message : "";
    for (char& c : line) {
        if (c == '\n' || c == '\r')
            c = ' ';
    }
    std::fprintf(stderr, "VELMMediaBase abend: %s\n", line.c_str());
    std::fflush(stderr);
}
