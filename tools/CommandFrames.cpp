// velmmedia frames: a movie's frames as numbered image files, or as raw
// pixels on standard output.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "ImageFiles.h"
#include "FilePaths.h"
#include "Formats.h"
#include "MovieReader.h"
#include "Options.h"
#include "OutputFile.h"
#include "Progress.h"
#include "ToolErrors.h"
#include "host/VELPixelImage.h"

namespace velmtool {

namespace {

// Turns a movie into JPEG or PNG files, or into a raw pixel stream. Options are checked before the
// movie is opened, and the movie is opened before the directory is made, so a bad command or an
// unreadable movie leaves nothing behind. One loop then asks the reader for frames by number and
// hands each to the raw writer or to a file that gets its final name only once it is whole. An end
// of 0 stands for an unknown length throughout, and the loop then runs until the reader has no
// more frames.
const char kUsage[] =
    "velmmedia frames FILE DIR|- [--every K] [--start N] [--end N] [--first N] [--png] "
    "[--pix-fmt P] [--format F] [-y]";

const char kHelp[] =
    "usage: velmmedia frames FILE DIR|- [--every K] [--start N] [--end N] [--first N]\n"
    "                        [--png] [--pix-fmt rgba|rgb24] [--format F] [-y]\n"
    "\n"
    "Reads the movie FILE through the movie services and writes its frames\n"
    "into the directory DIR (made when missing) as frame_00000.jpg,\n"
    "frame_00001.jpg, ... named by frame number. Prints each file written;\n"
    "progress goes to standard error. Each frame is asked of the library by\n"
    "its number, so that a format that can seek goes straight to it.\n"
    "\n"
    "With - instead of DIR the frames go to standard output as raw pixels,\n"
    "one frame after the other, top row first, for a pipe into another\n"
    "program:\n"
    "  velmmedia frames in.mp4 - | ffmpeg -f rawvideo -pix_fmt rgba \\\n"
    "      -video_size WxH -framerate R -i - out.mkv\n"
    "\n"
    "options:\n"
    "  --every K     only every K-th frame from the start: N, N+K, N+2K, ...\n"
    "  --start N     from frame N (default 0)\n"
    "  --end N       up to frame N, not included (default: the last frame)\n"
    "  --first N     only frames 0 to N-1 (the same as --end N)\n"
    "  --png         PNG files instead of JPEG\n"
    "  --pix-fmt P   the raw pixels of -: rgba (4 bytes a pixel, the default)\n"
    "                or rgb24 (3 bytes)\n"
    "  --format F    read with this format (index or name); default: see\n"
    "                'velmmedia info --help'\n"
    "  -y, --overwrite  replace frame files that exist (otherwise refused)\n"
    "  --help        this text\n";

// Writes the frame's pixels top row first, 3 or 4 bytes a pixel.
void WriteRaw(const VELPixelImage* frame, int bytesOut) {
    // Works through one row buffer that is reused, so memory stays at one row whatever the height.
    int width = 0, height = 0;
    frame->GetSize(width, height);
    const unsigned char* pixels = frame->GetPixelsToRead();
    const int bytesIn = frame->GetbytesPerPixel();
    std::vector<unsigned char> row(static_cast<size_t>(width) * static_cast<size_t>(bytesOut));
    // For a height of 3 the stored rows go out as 2, 1, 0, which puts the top of the picture
    // first.
    for (int y = height - 1; y >= 0; --y) {
        // Stored rows run bottom first.
        const unsigned char* in =
            pixels + static_cast<size_t>(y) * static_cast<size_t>(width) * bytesIn;
        for (int x = 0; x < width; ++x) {
            // Four stored bytes written as rgb24 lose the fourth; three stored bytes written as
            // rgba get 255 in its place.
            for (int c = 0; c < bytesOut; ++c)
                row[static_cast<size_t>(x) * bytesOut + c] =
                    c < bytesIn ? in[static_cast<size_t>(x) * bytesIn + c] : 255;
        }
        // Readers of RGBA take the fourth byte as alpha: opaque.
        if (bytesOut == 4) {
            for (int x = 0; x < width; ++x)
                row[static_cast<size_t>(x) * 4 + 3] = 255;
        }
        // A short write, as on a full disk or a closed pipe, ends the run here, since a stream
        // with part of a row missing would shift the pixels after it.
        if (std::fwrite(row.data(), 1, row.size(), stdout) != row.size())
            Failure("standard output" + SystemReason(errno));
    }
}

}  // namespace

int RunFrames(const std::vector<std::string>& args) {
    const ParsedArgs parsed = ParseArgs(args, {{"--every", true},
                                               {"--first", true},
                                               {"--start", true},
                                               {"--end", true},
                                               {"--png", false},
                                               {"--pix-fmt", true},
                                               {"--format", true},
                                               {"-y", false},
                                               {"--overwrite", false}});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ExpectPositional(parsed, 2, 2, kUsage);
    constexpr int kMost = 2147483647;
    const int every =
        parsed.Has("--every") ? ParseInt("--every", parsed.Value("--every", ""), 1, kMost) : 1;
    const int start =
        parsed.Has("--start") ? ParseInt("--start", parsed.Value("--start", ""), 0, kMost) : 0;
    // Both options below start at 1, so 0 can't come from the command line. When both are given,
    // --end is read second and replaces --first.
    int end = 0;  // 0: the end of the movie
    if (parsed.Has("--first"))
        end = ParseInt("--first", parsed.Value("--first", ""), 1, kMost);
    if (parsed.Has("--end"))
        end = ParseInt("--end", parsed.Value("--end", ""), 1, kMost);
    // The end is exclusive, so --start 5 --end 5 would select nothing and is refused; without an
    // end there is nothing to compare.
    if (end > 0 && end <= start)
        UsageError("--end (or --first) must be above --start");
    // Format 0 leaves the choice of format to the reader.
    const int format = parsed.Has("--format") ? ResolveFormat(parsed.Value("--format", "")) : 0;
    const std::string& file = parsed.positional[0];
    const std::string& directory = parsed.positional[1];
    const bool raw = directory == "-";
    const std::string pixFmt = parsed.Value("--pix-fmt", "rgba");
    if (pixFmt != "rgba" && pixFmt != "rgb24")
        UsageError("--pix-fmt wants rgba or rgb24, not '" + pixFmt + "'");
    // Asks whether the option was given rather than for its value, because pixFmt holds "rgba" by
    // default for frame files too.
    if (parsed.Has("--pix-fmt") && !raw)
        UsageError("--pix-fmt is for raw pixels on standard output (-)");
    if (raw && parsed.Has("--png"))
        UsageError("--png is for frame files, not for raw pixels on standard output (-)");
    if (raw && ::isatty(STDOUT_FILENO) == 1)
        UsageError("raw pixels are not for a terminal; send standard output into a pipe or file");
    const bool overwrite = parsed.Has("-y") || parsed.Has("--overwrite");
    const char* suffix = parsed.Has("--png") ? ".png" : ".jpg";

    MovieReader reader;
    reader.Open(file, format);
    const std::vector<std::string> inputs = reader.Inputs();
    // With 100 frames, --end 20 gives 20 and --end 200 stays at 100; when the count is unknown the
    // end given is taken as it is.
    int last = reader.FrameCount();  // one past the last frame wanted; 0: unknown
    if (end > 0 && (last == 0 || end < last))
        last = end;
    // Five digits are a minimum, not a limit: 7 gives frame_00007.jpg and 123456 gives
    // frame_123456.jpg. The longest int still fits the 32 bytes.
    auto nameOf = [&](int number) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%05d%s", number, suffix);
        return JoinPath(directory, name);
    };
    if (!raw) {
        MakeDirectory(directory);
        // Every name the run will write is free, or may be replaced, before
        // the first is written.
        if (!overwrite && last > 0) {
            for (int n = start; n < last; n += every) {
                if (PathExists(nameOf(n)))
                    ExistsFailure(nameOf(n));
            }
        }
    }

    // Rounds up, since a last partial step still yields a frame: 10 frames by 3 give (10 - 0 + 3 -
    // 1) / 3 = 4, namely 0, 3, 6 and 9.
    const int wanted = last > 0 ? (last - start + every - 1) / every : 0;
    // A start beyond the end makes the count negative, so it is raised to 0.
    Progress progress("reading", std::max(0, wanted));
    int written = 0;
    int number = start;
    // Stills of a series that are there but cannot be read: the series goes
    // on after them, and the run fails naming them.
    std::vector<std::string> unreadable;
    for (; last == 0 || number < last; number += every) {
        VELPixelImage* frame = reader.Frame(number);
        if (!frame) {
            // A missing frame means one of two things: a named still that is there but broken,
            // which is noted and passed over, or no name, which ends the loop.
            const std::string still = reader.UnreadableStill(number);
            if (still.empty())
                break;
            unreadable.push_back(still);
            // The step is tested by subtraction before it is made, because number + every could
            // pass the range of int.
            if (number > kMost - every)
                break;
            continue;
        }
        // The frame is owned here until its Release, so an error on the way must release it before
        // it travels on.
        try {
            if (raw) {
                WriteRaw(frame, pixFmt == "rgba" ? 4 : 3);
            } else {
                const std::string path = nameOf(number);
                // The image goes to the path that Prepare sets up and takes its real name at
                // Commit, so a failed save leaves no half-written file under the frame's name.
                OutputFile output;
                output.Prepare(path, overwrite, inputs);
                try {
                    SaveImage(frame, output.Path());
                } catch (ToolError& error) {
                    // The saver knows only the working path, so its message is changed to show the
                    // final name. The error is caught by reference, so the plain throw passes on
                    // the changed text.
                    const size_t at = error.message.find(output.Path());
                    if (at != std::string::npos)
                        error.message.replace(at, output.Path().size(), path);
                    throw;
                }
                output.Commit();
                std::printf("%s\n", path.c_str());
            }
        } catch (const ToolError&) {
            frame->Release();
            progress.Abandon();
            throw;
        }
        frame->Release();
        ++written;
        progress.Update(written);
        if (number > kMost - every)
            break;
    }
    // With a known end, a frame that came back null with no still to blame leaves number short of
    // last, and the run fails instead of passing as complete.
    if (last > 0 && number < last) {
        progress.Abandon();
        Failure(file + ": frame " + std::to_string(number) + " of " + std::to_string(last) +
                " cannot be read; the frames before it are written");
    }
    // Broken stills fail the run only now, after the readable frames have been written, and one
    // message names them together.
    if (!unreadable.empty()) {
        progress.Abandon();
        std::string names;
        for (const std::string& still : unreadable)
            names += (names.empty() ? "" : ", ") + still;
        Failure(names + (unreadable.size() == 1 ? " is" : " are") +
                " not a still that can be read; the other " + std::to_string(written) + " frame" +
                (written == 1 ? " is" : "s are") + " written");
    }
    progress.Finish(written);
    return 0;
}

}  // namespace velmtool
