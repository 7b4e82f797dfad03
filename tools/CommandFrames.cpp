// velmmedia frames: a movie's frames as numbered image files.
#include <cstdio>
#include <string>

#include "Commands.h"
#include "ImageFiles.h"
#include "ToolSupport.h"
#include "host/VELPixelImage.h"

namespace velmtool {

namespace {

// Walks a movie from its first frame and saves the selected ones under their own frame numbers.
// One loop in RunFrames drives it: MovieReader supplies the position and the frame, SaveImage
// writes the file, and Progress follows the frames read, not those written. Written paths go to
// standard output one by one, so the files finished before an error are already listed when it is
// reported.
const char kUsage[] = "velmmedia frames FILE DIR [--every K] [--first N] [--png] [--format F]";

const char kHelp[] =
    "usage: velmmedia frames FILE DIR [--every K] [--first N] [--png] [--format F]\n"
    "\n"
    "Reads the movie FILE through the movie services and writes its frames\n"
    "into the directory DIR (made when missing) as frame_00000.jpg,\n"
    "frame_00001.jpg, ... named by frame number. Prints each file written;\n"
    "progress goes to standard error.\n"
    "\n"
    "options:\n"
    "  --every K     only every K-th frame: 0, K, 2K, ...\n"
    "  --first N     only frames 0 to N-1\n"
    "  --png         PNG files instead of JPEG\n"
    "  --format F    read with this format (index or name); default: see\n"
    "                'velmmedia info --help'\n"
    "  --help        this text\n";

}  // namespace

int RunFrames(const std::vector<std::string>& args) {
    const ParsedArgs parsed = ParseArgs(
        args, {{"--every", true}, {"--first", true}, {"--png", false}, {"--format", true}});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ExpectPositional(parsed, 2, 2, kUsage);
    constexpr int kMost = 2147483647;
    // The lower limit of 1 matters: every is the divisor in the loop below.
    const int every =
        parsed.Has("--every") ? ParseInt("--every", parsed.Value("--every", ""), 1, kMost) : 1;
    // 0 means that no limit was given, which cannot clash with a value from the command line
    // because those start at 1.
    const int first =
        parsed.Has("--first") ? ParseInt("--first", parsed.Value("--first", ""), 1, kMost) : 0;
    const int format = parsed.Has("--format") ? ResolveFormat(parsed.Value("--format", "")) : 0;
    const char* suffix = parsed.Has("--png") ? ".png" : ".jpg";
    const std::string& file = parsed.positional[0];
    const std::string& directory = parsed.positional[1];

    MovieReader reader;
    // Opened before the directory is made, so a movie that cannot be read leaves no new directory
    // behind.
    reader.Open(file, format);
    MakeDirectory(directory);

    // The number of frames expected, 0 if unknown. With 100 frames, --first 10 lowers it to 10
    // while --first 200 leaves it at 100.
    int total = reader.FrameCount();
    if (first > 0 && (total == 0 || first < total))
        total = first;
    Progress progress("reading", total);
    // Frames are read in order, also those that are not written: the
    // library's own AVI reader hands them out only that way.
    while (first == 0 || reader.Position() < first) {
        // Taken before Next() moves the position on, so it is the number of the frame about to be
        // read.
        const int number = reader.Position();
        VELPixelImage* frame = reader.Next();
        if (!frame)
            break;
        // With --every 10 the frames 0, 10, 20 and so on are saved under those numbers, leaving
        // gaps in the file names.
        if (number % every == 0) {
            char name[32];
            // Five digits is a minimum: frame 100000 gets six. The longest name still fits the 32
            // bytes.
            std::snprintf(name, sizeof name, "frame_%05d%s", number, suffix);
            const std::string path = JoinPath(directory, name);
            try {
                SaveImage(frame, path);
            } catch (const ToolError&) {
                // The frame is released here because rethrowing skips the release at the end of
                // the loop.
                frame->Release();
                progress.Abandon();
                throw;
            }
            std::printf("%s\n", path.c_str());
        }
        frame->Release();
        progress.Update(number + 1);
    }
    // The loop also ends when a frame cannot be read, so stopping short of the expected count is
    // reported as an error. With an unknown total the end is taken as the end of the movie.
    if (total > 0 && reader.Position() < total) {
        progress.Abandon();
        Failure(file + ": frame " + std::to_string(reader.Position()) + " of " +
                std::to_string(total) + " cannot be read; the frames before it are written");
    }
    progress.Finish(reader.Position());
    return 0;
}

}  // namespace velmtool
