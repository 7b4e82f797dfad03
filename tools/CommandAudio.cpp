// velmmedia audio: the PCM audio track of a generic AVI movie as a WAV file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Commands.h"
#include "ToolSupport.h"
#include "avi/VELMMediaAVIInterpreter.h"

namespace velmtool {

namespace {

const char kUsage[] = "velmmedia audio FILE OUT.wav";

const char kHelp[] =
    "usage: velmmedia audio FILE OUT.wav\n"
    "\n"
    "Extracts the PCM audio track of the AVI movie FILE into the WAV file OUT\n"
    "through the library's own AVI reader (the audio up to the last video\n"
    "frame). Prints the WAV file's name and size.\n"
    "\n"
    "options:\n"
    "  --help        this text\n";

// Moves the file; across file systems by copying it. The source goes
// either way.
void MoveFile(const std::string& from, const std::string& to) {
    // A link or a device named as the output is written through, not
    // replaced.
    const bool replaceable = !PathExists(to) || IsRegularFile(to);
    if (replaceable && std::rename(from.c_str(), to.c_str()) == 0) {
        // The library makes its temporary files private; the result is an
        // ordinary file of the user's.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::chmod(to.c_str(), 0666 & ~mask);
        return;
    }
    if (replaceable && errno != EXDEV) {
        const int error = errno;
        std::remove(from.c_str());
        Failure(to + SystemReason(error));
    }
    std::FILE* in = std::fopen(from.c_str(), "rb");
    std::FILE* out = in ? std::fopen(to.c_str(), "wb") : nullptr;
    int error = errno;
    bool ok = in && out;
    char buffer[1 << 16];
    while (ok) {
        const size_t n = std::fread(buffer, 1, sizeof buffer, in);
        if (n == 0) {
            ok = !std::ferror(in);
            break;
        }
        if (std::fwrite(buffer, 1, n, out) != n) {
            error = errno;
            ok = false;
        }
    }
    if (in)
        std::fclose(in);
    if (out && std::fclose(out) != 0 && ok) {
        error = errno;
        ok = false;
    }
    std::remove(from.c_str());
    if (!ok) {
        if (out)
            RemovePartialOutput(to);
        Failure(to + SystemReason(error));
    }
}

}  // namespace

int RunAudio(const std::vector<std::string>& args) {
    const ParsedArgs parsed = ParseArgs(args, {});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ExpectPositional(parsed, 2, 2, kUsage);
    const std::string& file = parsed.positional[0];
    const std::string& out = parsed.positional[1];
    if (IsDirectory(out))
        Failure(out + SystemReason(EISDIR));

    // Whether the library reads the movie at all, for a clear message when
    // it does not.
    {
        MovieReader reader;
        reader.Open(file, ResolveFormat("Generic AVI"));
    }
    VELMMediaAVIInterpreter interpreter;
    const VELString extracted = interpreter.OpenMovie(file.c_str(), 1);
    interpreter.CloseMovie();
    if (extracted.length() == 0)
        Failure(file + ": holds no PCM audio track");
    MoveFile(extracted.CastToCharPtr(), out);
    struct stat status;
    const long long bytes = ::stat(out.c_str(), &status) == 0 ? status.st_size : 0;
    std::printf("%s: %lld bytes of PCM audio from %s\n", out.c_str(), bytes, file.c_str());
    return 0;
}

}  // namespace velmtool
