// velmmedia audio: the sound of a movie (any file FFmpeg reads) as a 16-bit
// PCM WAV file.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "Commands.h"
#include "FilePaths.h"
#include "Options.h"
#include "OutputFile.h"
#include "ToolErrors.h"
#include "backends/vfw/VELFFmpegAudioExtractor.h"

namespace velmtool {

namespace {

// Turns one audio stream of a movie into a WAV file. The arguments, the input and the output name
// are checked first; then the extractor opens the stream and writes to the path that OutputFile
// supplies, and Commit finishes the output, so it must come after a complete write. Errors leave
// through Failure or ExistsFailure, and the switches count on these not returning.
const char kUsage[] = "velmmedia audio FILE OUT.wav|- [--stream N] [-y]";

const char kHelp[] =
    "usage: velmmedia audio FILE OUT.wav|- [--stream N] [-y]\n"
    "\n"
    "Extracts the first audio stream of FILE (any file FFmpeg reads: AAC, MP3,\n"
    "Opus, PCM, ... in MP4, MKV, WebM, AVI, ...) into the WAV file OUT as 16-bit\n"
    "PCM at the stream's own rate and channels: the whole track, the samples\n"
    "`ffmpeg -i FILE -vn -c:a pcm_s16le OUT.wav` gives. Prints the WAV file's\n"
    "name and size. An existing file OUT is refused unless -y is given.\n"
    "WAV is the only output: OUT ends in .wav, or is a device, or is - for\n"
    "standard output (a pipe gets the sizes 0xFFFFFFFF, as ffmpeg writes them\n"
    "to a pipe; the name and size then go to standard error). Other names\n"
    "(.mp3, .flac, .opus, .m4a) are refused: encode with ffmpeg.\n"
    "\n"
    "options:\n"
    "  --stream N    the audio stream N instead, counted from 0 among the\n"
    "                file's audio streams (ffmpeg's -map 0:a:N)\n"
    "  -y, --overwrite  replace OUT when it exists (otherwise refused)\n"
    "  --help        this text\n";

// Only exactly 1 takes the singular, so 0 reads "0 audio streams".
std::string Plural(int n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

int RunAudio(const std::vector<std::string>& args) {
    // The flag after each name tells whether the option takes a value; only --stream does.
    const ParsedArgs parsed =
        ParseArgs(args, {{"--stream", true}, {"-y", false}, {"--overwrite", false}});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ExpectPositional(parsed, 2, 2, kUsage);
    const std::string& file = parsed.positional[0];
    const std::string& out = parsed.positional[1];
    const int stream = parsed.Has("--stream")
                           ? ParseInt("--stream", parsed.Value("--stream", "0"), 0, 1 << 20)
                           : 0;
    // Comes before the output is prepared, so an unreadable input ends the command with OUT
    // untouched.
    RequireReadableFile(file);
    OutputFile output;
    if (IsStandardOutputName(out)) {
        output.PrepareStandardOutput(".wav", true);
    } else {
        output.Prepare(out, parsed.Has("-y") || parsed.Has("--overwrite"), {file});
        // A device takes what it is given; a file is named for what it holds.
        if (IsRegularFile(output.Path())) {
            // The name checked is the one the user gave, since the path written to may be a
            // temporary one. For "a.mp3" the message says ", not .mp3"; for a name without an
            // extension that part is left out.
            if (FileExtension(out) != ".wav")
                Failure(
                    out + ": writes a WAV file, which is named .wav" +
                    (FileExtension(out).empty() ? "" : std::string(", not ") + FileExtension(out)) +
                    " (or - for standard output); encode other formats with ffmpeg");
        }
    }

    VELFFmpegAudioExtractor extractor;
    switch (extractor.Open(file.c_str(), stream)) {
        case VELFFmpegAudioExtractor::kOk:
            break;
        case VELFFmpegAudioExtractor::kFileOpen:
            Failure(file + SystemReason(extractor.SystemError()));
        case VELFFmpegAudioExtractor::kNoAudio:
            Failure(file + ": holds no audio stream (no sound to extract)");
        case VELFFmpegAudioExtractor::kNoSuchStream:
            // With one stream and --stream 3 this reads "holds 1 audio stream, no audio stream 3
            // (counted from 0)".
            Failure(file + ": holds " +
                    Plural(extractor.AudioStreamCount(), "audio stream", "audio streams") +
                    ", no audio stream " + std::to_string(stream) + " (counted from 0)");
        default:
            Failure(file + ": not a movie or sound file that FFmpeg reads");
    }
    // Into the output's own file (a temporary one beside OUT, or a device),
    // put in place once it is whole.
    switch (extractor.WriteWav(output.Path().c_str(), true)) {
        case VELFFmpegAudioExtractor::kOk:
            break;
        case VELFFmpegAudioExtractor::kOutputExists:
            ExistsFailure(out);
        case VELFFmpegAudioExtractor::kCannotWrite:
            // Names the target rather than Path(), which may be a temporary file the user has
            // never heard of.
            Failure(output.Target() + SystemReason(extractor.SystemError()));
        case VELFFmpegAudioExtractor::kNoDecoder:
            Failure(file + ": its " + extractor.CodecName() +
                    " sound cannot be decoded by this FFmpeg");
        case VELFFmpegAudioExtractor::kTooLong:
            Failure(file + ": its sound is too long for a WAV file (4 GiB of samples)");
        default:
            // Results not listed above are reported as a lack of memory.
            Failure(out + SystemReason(ENOMEM));
    }
    // Standard output carries the WAV data here, so the summary goes to standard error; mixed into
    // the data it would spoil the file.
    if (output.ToStandardOutput()) {
        output.Commit();
        std::fprintf(stderr, "standard output: %lld sample frames of %d Hz %s PCM audio from %s\n",
                     static_cast<long long>(extractor.FramesWritten()), extractor.WrittenRate(),
                     Plural(extractor.WrittenChannels(), "channel", "channels").c_str(),
                     file.c_str());
        return 0;
    }
    // The size is taken by the name OUT, so the file must be in place first; before that, OUT may
    // be missing or still be the old file.
    output.Commit();
    struct stat status;
    // A failed stat only makes the printed size 0; the command still succeeds, as the sound has
    // been written.
    const long long bytes = ::stat(out.c_str(), &status) == 0 ? status.st_size : 0;
    std::printf("%s: %lld bytes of PCM audio from %s\n", out.c_str(), bytes, file.c_str());
    return 0;
}

}  // namespace velmtool
