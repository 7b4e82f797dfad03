/*
 * Asks the system about paths before they are opened, created or removed, and takes file names
 * apart as text. Checks built on stat follow links and tell what opening the path would reach;
 * those built on lstat tell what stands at the name itself, so a dangling link counts as existing.
 * An answer holds only for the moment it was given, so later calls on the path still need their
 * own error handling.
 */
#include "FilePaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "ToolErrors.h"

namespace velmtool {

void RequireReadableFile(const std::string& path) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        Failure(path + SystemReason(errno));
    // Opening a directory for reading succeeds, so it has to be caught here, with a reason
    // supplied because a successful stat reports none.
    if (S_ISDIR(status.st_mode))
        Failure(path + SystemReason(EISDIR));
    if (!S_ISREG(status.st_mode))
        Failure(path + ": not a regular file");
    // O_NONBLOCK: nothing here waits on a file that is swapped for a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    // The open only tests the permission to read; the descriptor is not kept.
    if (fd < 0)
        Failure(path + SystemReason(errno));
    ::close(fd);
}

bool PathExists(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void RemovePartialOutput(const std::string& path) {
    if (IsRegularFile(path))
        std::remove(path.c_str());
}

bool SameFile(const std::string& a, const std::string& b) {
    // Inode numbers are unique only within one device, so both numbers have to match.
    struct stat first, second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void MakeDirectory(const std::string& path) {
    // A link to a directory is accepted, since this check follows links.
    if (IsDirectory(path))
        return;
    if (PathExists(path))
        Failure(path + SystemReason(ENOTDIR));
    if (::mkdir(path.c_str(), 0777) != 0)
        Failure(path + SystemReason(errno));
}

// Why a file cannot be created at the path, as the system sees it; "" when
// nothing stands in the way.
std::string CannotCreateReason(const std::string& path) {
    // This comes first because a writable directory would pass the access test below.
    if (IsDirectory(path))
        return SystemReason(EISDIR);
    if (PathExists(path))
        return ::access(path.c_str(), W_OK) == 0 ? "" : SystemReason(errno);
    const size_t slash = path.find_last_of("/\\");
    // The separator is kept so that "/a.avi" is judged by "/" and not by an empty name.
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        return SystemReason(errno);
    return "";
}

std::string FileExtension(const std::string& file) {
    const size_t slash = file.find_last_of("/\\");
    const size_t dot = file.rfind('.');
    // A dot counts only within the last component and not as its first character: "a.b/clip" and
    // ".avi" have no extension, "dir/clip.AVI" gives ".avi".
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return "";
    return Lower(file.substr(dot));
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty())
        return name;
    const char last = directory.back();
    return last == '/' || last == '\\' ? directory + name : directory + "/" + name;
}

std::string Lower(std::string text) {
    // The cast keeps bytes above 0x7F from reaching tolower as negative values, for which it is
    // undefined.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace velmtool
