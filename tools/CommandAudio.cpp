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

const char kUsage[] = "velmmedia audio FILE OUT.wav [-y]";

const char kHelp[] =
    "usage: velmmedia audio FILE OUT.wav [-y]\n"
    "\n"
    "Extracts the PCM audio track of the AVI movie FILE into the WAV file OUT\n"
    "through the library's own AVI reader (the audio up to the last video\n"
    "frame). Prints the WAV file's name and size.\n"
    "\n"
    "options:\n"
    "  -y, --overwrite  replace OUT when it exists (otherwise refused)\n"
    "  --help        this text\n";

// Copies the extracted file into the output's file and puts that in place;
// the extracted file goes either way.
void MoveFile(const std::string& from, OutputFile& output) {
    const std::string& to = output.Path();
    std::FILE* in = std::fopen(from.c_str(), "rb");
    // An existing file of the output's (a device) is written as it is.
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
    if (!ok)
        Failure(output.Target() + SystemReason(error));
    output.Commit();
}

}  // namespace

int RunAudio(const std::vector<std::string>& args) {
    const ParsedArgs parsed = ParseArgs(args, {{"-y", false}, {"--overwrite", false}});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ExpectPositional(parsed, 2, 2, kUsage);
    const std::string& file = parsed.positional[0];
    const std::string& out = parsed.positional[1];
    OutputFile output;
    output.Prepare(out, parsed.Has("-y") || parsed.Has("--overwrite"), {file});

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
    MoveFile(extracted.CastToCharPtr(), output);
    struct stat status;
    const long long bytes = ::stat(out.c_str(), &status) == 0 ? status.st_size : 0;
    std::printf("%s: %lld bytes of PCM audio from %s\n", out.c_str(), bytes, file.c_str());
    return 0;
}

}  // namespace velmtool
