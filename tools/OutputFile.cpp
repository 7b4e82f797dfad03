/*
 * Gives a writer a path to fill and puts the finished result in its place afterwards. One of the
 * two prepare methods comes first, then the writing to Path(), then Commit; without a Commit the
 * destructor removes the temporary file. _temporary says whether the object still has a file of
 * its own to move or remove, and _standardOutput whether Commit copies that file or renames it. A
 * device is written directly with _temporary false, so Commit and Discard leave it alone.
 */
#include "OutputFile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "FilePaths.h"
#include "ToolErrors.h"

namespace velmtool {

void ExistsFailure(const std::string& path) {
    Failure(path + ": already exists; -y (--overwrite) replaces it");
}

namespace {

// "a/b.avi" gives "a", "b.avi" gives "." and "/b.avi" gives "/", so the result is not empty for a
// plain name or one in the root.
std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Where a chain of links ends (the path itself when it is no link); the
// end need not exist.
std::string FollowLinks(std::string path) {
    // As many links as the system itself follows before it gives up.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        // A link's size is the length of its destination, but some file systems report 0, hence
        // the 255.
        std::vector<char> target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) +
                                 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (n < 0)
            return path;
        const std::string destination(target.data(), static_cast<size_t>(n));
        // A relative destination counts from the folder that holds the link, not from the working
        // directory.
        path = !destination.empty() && destination[0] == '/'
                   ? destination
                   : JoinPath(DirectoryOf(path), destination);
    }
    return path;
}

}  // namespace

bool IsStandardOutputName(const std::string& name) {
    return name == "-";
}

void OutputFile::PrepareStandardOutput(const std::string& extension, bool streamed) {
    Discard();
    _target = "standard output";
    _final.clear();
    _overwrite = false;
    _existed = false;
    _standardOutput = true;
    struct stat status;
    // A regular file on standard output takes the temporary route: on Linux, opening /dev/stdout
    // would give the writer an offset of its own, at the start of that file.
    if (streamed && ::fstat(STDOUT_FILENO, &status) == 0 && !S_ISREG(status.st_mode)) {
        _path = "/dev/stdout";
        _temporary = false;
        return;
    }
    const char* tmp = std::getenv("TMPDIR");
    const std::string pattern =
        JoinPath(tmp && *tmp ? tmp : "/tmp", "velmmedia-stdout-XXXXXX" + extension);
    // mkstemps writes the chosen name over the X's, so it needs a writable, terminated buffer, and
    // the suffix length to find them.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemps(buffer.data(), static_cast<int>(extension.size()));
    if (fd < 0)
        Failure(std::string(buffer.data()) + SystemReason(errno));
    ::close(fd);
    _path = buffer.data();
    _temporary = true;
}

namespace {

// The whole file onto standard output.
void CopyToStandardOutput(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (!in)
        Failure(path + SystemReason(errno));
    // write goes past the stdio buffer, so text printed earlier has to leave first to keep its
    // place.
    std::fflush(stdout);
    std::vector<char> buffer(1 << 16);
    int error = 0;
    for (;;) {
        const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
        // fread returns 0 at the end and on an error alike; ferror tells them apart.
        if (n == 0) {
            if (std::ferror(in))
                error = errno ? errno : EIO;
            break;
        }
        // write may take less than it is given: if 4096 of 65536 bytes go out, the next round
        // starts at 4096. A result of 0 counts as EIO, so the loop cannot spin.
        for (size_t done = 0; done < n && error == 0;) {
            const ssize_t written = ::write(STDOUT_FILENO, buffer.data() + done, n - done);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0)
                error = written < 0 ? errno : EIO;
            else
                done += static_cast<size_t>(written);
        }
        if (error != 0)
            break;
    }
    std::fclose(in);
    if (error != 0)
        Failure("standard output" + SystemReason(error));
}

}  // namespace

OutputFile::~OutputFile() {
    Discard();
}

void OutputFile::Prepare(const std::string& target, bool overwrite,
                         const std::vector<std::string>& inputs) {
    Discard();
    _target = target;
    _overwrite = overwrite;
    _final = FollowLinks(target);
    // Compared after the links are followed and before the overwrite flag counts, so even -y
    // cannot replace an input, be it named through a link.
    for (const std::string& input : inputs) {
        if (SameFile(input, _final))
            Failure(target + ": is the input " + input + "; name another output");
    }
    struct stat status;
    _existed = ::stat(_final.c_str(), &status) == 0;
    if (_existed && S_ISDIR(status.st_mode))
        Failure(target + SystemReason(EISDIR));
    if (_existed && !S_ISREG(status.st_mode)) {
        // A device or a pipe is written as it is: nothing on it is lost.
        _path = _final;
        _temporary = false;
        return;
    }
    if (_existed && !overwrite)
        ExistsFailure(target);
    // A file replaced keeps its permissions; a new one gets the user's.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // 07777 drops the file type and keeps the permission bits. For a new file, a umask of 022
    // gives 0644.
    _mode = _existed ? status.st_mode & 07777 : 0666 & ~mask;
    // A new file beside the target, with its extension: ".name-XXXXXX.ext".
    const std::string directory = DirectoryOf(_final);
    const size_t slash = _final.find_last_of('/');
    const std::string name = slash == std::string::npos ? _final : _final.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension. "clip.avi" leads to
    // ".clip-XXXXXX.avi", in the target's own folder because rename cannot cross file systems.
    const std::string extension = dot != std::string::npos && dot > 0 ? name.substr(dot) : "";
    const std::string stem = name.substr(0, name.size() - extension.size());
    std::string pattern = JoinPath(directory, "." + stem + "-XXXXXX" + extension);
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    const int fd = ::mkstemps(buffer.data(), static_cast<int>(extension.size()));
    if (fd < 0)
        Failure(target + SystemReason(errno));
    ::close(fd);
    _path = buffer.data();
    _temporary = true;
}

void OutputFile::Commit() {
    // Nothing is left to move after a direct write to a device, an earlier Commit or a Discard.
    if (!_temporary)
        return;
    if (_standardOutput) {
        try {
            CopyToStandardOutput(_path);
        } catch (...) {
            Discard();
            throw;
        }
        Discard();
        return;
    }
    // mkstemps makes the file private.
    ::chmod(_path.c_str(), _mode);
    int result = 0;
    if (_overwrite) {
        result = std::rename(_path.c_str(), _final.c_str());
    } else {
        // Refuses in one step a file that has appeared since Prepare looked, which a separate
        // check before a rename could miss.
        result = ::renameat2(AT_FDCWD, _path.c_str(), AT_FDCWD, _final.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a link fails as well when the
            // name is taken.
            result = ::link(_path.c_str(), _final.c_str());
            // The link gave the file a second name, so the temporary one has to go.
            if (result == 0)
                ::unlink(_path.c_str());
        }
    }
    if (result != 0) {
        // Saved first, because the unlink in Discard may change errno.
        const int error = errno;
        Discard();
        if (error == EEXIST)
            ExistsFailure(_target);
        Failure(_target + SystemReason(error));
    }
    // From here the file is the finished output; were the flag still set, the destructor would
    // delete it.
    _temporary = false;
    _path = _final;
}

void OutputFile::Discard() {
    if (_temporary)
        ::unlink(_path.c_str());
    _temporary = false;
}

}  // namespace velmtool
