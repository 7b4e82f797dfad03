// velmmedia: records, examines and takes apart movies from the shell through
// the library's movie services. One subcommand a run; see kHelp.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "Commands.h"
#include "Escaping.h"
#include "ToolErrors.h"

#ifndef VELM_VERSION
// Turns one command line into one subcommand run and one exit code. main settles the process
// environment first, answers help and version requests itself, then looks the first argument up in
// a table and hands the remaining arguments to the function found there. A subcommand reports
// failure by returning a nonzero code or by throwing; main turns the exceptions it catches into a
// message on standard error and a code. Standard output is flushed and checked last, so a run
// whose results could not be written does not report success.
#define VELM_VERSION "unknown"
#endif

namespace {

// Kept by hand beside kCommands: a command added there shows up here only when its line is written
// too. The exit codes in the last line repeat kExitFailure and kExitUsage.
const char kHelp[] =
    "usage: velmmedia COMMAND [ARGUMENTS] [--help]\n"
    "       velmmedia --help | --version\n"
    "\n"
    "Records, examines and takes apart movies through the VELMMediaBase movie\n"
    "services.\n"
    "\n"
    "commands:\n"
    "  formats                   the format table, the compressors and the\n"
    "                            containers each records into\n"
    "  record OUT [IMAGE|DIR]... a movie from images or a moving test picture\n"
    "  info FILE...              what a movie holds: size, rate, frames,\n"
    "                            duration, codec, audio (--json for scripts)\n"
    "  frames FILE DIR|-         the frames as numbered images, or raw pixels\n"
    "  sheet FILE OUT.jpg|-      a contact sheet of evenly spaced frames\n"
    "  audio FILE OUT.wav|-      the sound of a movie as a 16-bit PCM WAV file\n"
    "  demo [DIR]                records, reads back and checks a short movie\n"
    "\n"
    "'velmmedia COMMAND --help' describes a command. Results go to standard\n"
    "output, progress and errors to standard error; an output named - is\n"
    "standard output (record - writes Matroska). No command removes or\n"
    "truncates a file it did not make: an output that exists is refused\n"
    "unless -y (--overwrite) is given, an output that is an input always.\n"
    "Exit codes: 0 success, 1 a file or library failure, 2 a usage error.\n";

// One row of the dispatch table. The name is matched exactly, case included, and also prefixes the
// error messages; run receives the arguments after the name and returns the exit code.
struct Command {
    const char* name;
    int (*run)(const std::vector<std::string>&);
};

const Command kCommands[] = {
    {"formats", velmtool::RunFormats}, {"record", velmtool::RunRecord},
    {"info", velmtool::RunInfo},       {"frames", velmtool::RunFrames},
    {"sheet", velmtool::RunSheet},     {"audio", velmtool::RunAudio},
    {"demo", velmtool::RunDemo},
};

}  // namespace

int main(int argc, char** argv) {
    // Standard output carries results only: the AVI reader's trace would
    // land among them, and the reader's audio playback has no place here.
    ::unsetenv("AVI_DEBUG");
    ::unsetenv("AUDIO");
    // Past the file size limit a write fails with EFBIG, which every command
    // reports and cleans up after, instead of the signal ending the program
    // with its temporary files left behind.
    std::signal(SIGXFSZ, SIG_IGN);

    // Must come before argv[1] is read as a string.
    if (argc < 2) {
        std::fprintf(stderr, "velmmedia: no command given (see 'velmmedia --help')\n");
        return velmtool::kExitUsage;
    }
    const std::string first = argv[1];
    // These options stand alone: "--version x" is a usage error, exit code 2. "info --help" does
    // not come here, since its first argument is "info"; the subcommand gets the option.
    if ((first == "--help" || first == "-h" || first == "--version") && argc > 2) {
        std::fprintf(stderr, "velmmedia: unexpected argument '%s' after %s\n", argv[2],
                     first.c_str());
        return velmtool::kExitUsage;
    }
    if (first == "--help" || first == "-h") {
        std::fputs(kHelp, stdout);
        return 0;
    }
    if (first == "--version") {
        std::printf("velmmedia %s\n", VELM_VERSION);
        return 0;
    }
    const Command* command = nullptr;
    // The search does not stop at a match, so of two rows with the same name the later would win.
    for (const Command& candidate : kCommands) {
        if (first == candidate.name)
            command = &candidate;
    }
    if (!command) {
        std::fprintf(stderr, "velmmedia: unknown command '%s' (see 'velmmedia --help')\n",
                     first.c_str());
        return velmtool::kExitUsage;
    }
    // For "velmmedia info a.avi --json" argc is 4 and args holds "a.avi" and "--json"; with the
    // command alone the range is empty.
    const std::vector<std::string> args(argv + 2, argv + argc);
    int code = 0;
    try {
        code = command->run(args);
    } catch (const velmtool::ToolError& error) {
        // Results still in the buffer go out before the message, which keeps the two in order when
        // both streams share a terminal or file.
        std::fflush(stdout);
        if (error.exitCode == velmtool::kExitUsage)
            std::fprintf(stderr, "velmmedia %s: %s (see 'velmmedia %s --help')\n", command->name,
                         velmtool::ShownText(error.message, stderr).c_str(), command->name);
        else
            std::fprintf(stderr, "velmmedia %s: %s\n", command->name,
                         velmtool::ShownText(error.message, stderr).c_str());
        code = error.exitCode;
    } catch (const std::bad_alloc&) {
        // The files the command had begun are gone with its objects.
        std::fflush(stdout);
        // A fixed text, with no string built for it, because memory has just run out.
        std::fprintf(stderr, "velmmedia %s: out of memory\n", command->name);
        code = velmtool::kExitFailure;
    } catch (const std::exception& error) {
        std::fflush(stdout);
        std::fprintf(stderr, "velmmedia %s: %s\n", command->name, error.what());
        code = velmtool::kExitFailure;
    }
    // Buffered output may fail only at this flush, and ferror still remembers a write that failed
    // earlier. Either one replaces the command's code: a run that returned 0 onto a full disk
    // exits with 1.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "velmmedia %s: standard output%s\n", command->name,
                     velmtool::SystemReason(errno).c_str());
        return velmtool::kExitFailure;
    }
    return code;
}
