// velmmedia sheet: a contact sheet of a movie, evenly spaced frames in a
// grid, each with its frame number.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "Commands.h"
#include "ImageFiles.h"
#include "Formats.h"
#include "MovieReader.h"
#include "Options.h"
#include "OutputFile.h"
#include "Progress.h"
#include "ToolErrors.h"
#include "host/VELPixelImage.h"

namespace velmtool {

namespace {

// Turns a movie into one picture of evenly spaced frames and reports which frames it holds.
// RunSheet checks the arguments and hands them to WriteSheet, which opens the movie, prepares the
// output, settles the frame numbers and the grid, pastes and labels scaled frames on an RGBA
// sheet, then saves and commits it. The order matters: the output is checked against the movie's
// inputs before frames are read, and the commit comes after a complete save. The frame numbers
// travel back to RunSheet for its closing line.
const char kUsage[] =
    "velmmedia sheet FILE OUT.jpg|- [--count N] [--columns C] [--width W] [--format F] [-y]";

const char kHelp[] =
    "usage: velmmedia sheet FILE OUT.jpg|- [--count N] [--columns C] [--width W] [--format F] "
    "[-y]\n"
    "\n"
    "Writes a contact sheet of the movie FILE: N evenly spaced frames, from\n"
    "the first to the last, in a grid, each with its frame number in its top\n"
    "left corner. OUT is written as JPEG (PNG when it ends in .png); - writes\n"
    "the JPEG to standard output. Prints the sheet's name and the frame\n"
    "numbers on it (on standard error when the sheet goes to standard output).\n"
    "\n"
    "options:\n"
    "  --count N     frames on the sheet; default 12 (fewer when the movie\n"
    "                has fewer)\n"
    "  --columns C   frames a row; default 4\n"
    "  --width W     width of each frame on the sheet in pixels; default 160\n"
    "  --format F    read with this format (index or name); default: see\n"
    "                'velmmedia info --help'\n"
    "  -y, --overwrite  replace OUT when it exists (otherwise refused)\n"
    "  --help        this text\n";

// Pixels between neighbouring frames and also around the sheet's edge, so a row of C frames has C
// + 1 gaps.
constexpr int kGap = 4;
constexpr unsigned char kBackground = 40;

// Counts the frames of a movie whose count the library does not know, by
// reading them all.
int CountFrames(const std::string& movie, int format) {
    // A reader of its own, so that counting does not move the caller's reader.
    MovieReader reader;
    reader.Open(movie, format);
    while (VELPixelImage* frame = reader.Next())
        frame->Release();
    // A still of the series that is there but cannot be read does not end
    // the series unsaid.
    const std::string still = reader.UnreadableStill(reader.Position());
    if (!still.empty())
        Failure(still + " is not a still that can be read");
    // Next has returned null by now, so the position is the number of frames read.
    return reader.Position();
}

}  // namespace

// Returns the frame numbers in cell order, left to right and then down. A failure leaves by
// exception, so each exit after the sheet is allocated has to release it first.
std::vector<int> WriteSheet(const std::string& movie, int format, const std::string& out, int count,
                            int columns, int thumbWidth, bool overwrite) {
    MovieReader reader;
    reader.Open(movie, format);
    // Before the movie is read for it; never onto a file the movie stands
    // for (any still of a series).
    OutputFile output;
    if (IsStandardOutputName(out))
        output.PrepareStandardOutput(".jpg", false);
    else
        output.Prepare(out, overwrite, reader.Inputs());
    const int total = reader.FrameCount() > 0 ? reader.FrameCount() : CountFrames(movie, format);
    // Opened afresh when the count had to come from reading, now with the format the first opening
    // settled on.
    if (reader.FrameCount() == 0)
        reader.Open(movie, reader.FormatIndex());
    // A movie without frames still gives a count of 1 here; asking for frame 0 then fails below
    // with a proper message.
    count = std::max(1, std::min(count, total));
    // No more columns than frames, so a short sheet has no empty columns: 3 frames with 4 columns
    // asked for make a sheet 3 wide.
    columns = std::max(1, std::min(columns, count));
    // Rounds up so that a part-filled last row counts: 10 frames in 4 columns give 13 / 4 = 3
    // rows.
    const int rows = (count + columns - 1) / columns;

    // Evenly spaced from the first frame to the last.
    std::vector<int> wanted;
    for (int i = 0; i < count; ++i) {
        // With 10 frames and a count of 5 the step is 9 / 4 = 2.25, which gives 0, 2, 5, 7 and 9.
        // A count of 1 is taken apart because it would divide by zero.
        const int frame =
            count == 1
                ? 0
                : static_cast<int>(std::lround(static_cast<double>(i) * (total - 1) / (count - 1)));
        if (wanted.empty() || frame != wanted.back())
            wanted.push_back(frame);
    }

    // At least 1, since the width divides below.
    const int movieWidth = std::max(1, reader.Width());
    const int movieHeight = std::max(1, reader.Height());
    // Keeps the movie's proportions: 1920x1080 at width 160 gives 90. A very wide movie still gets
    // one row of pixels.
    const int thumbHeight = std::max(
        1,
        static_cast<int>(std::lround(static_cast<double>(thumbWidth) * movieHeight / movieWidth)));
    // Four columns of 160 make 4 * 160 + 5 * 4 = 660 pixels; three rows of 90 make 286.
    const int sheetWidth = columns * thumbWidth + (columns + 1) * kGap;
    const int sheetHeight = rows * thumbHeight + (rows + 1) * kGap;
    // As large as the library takes a JPEG picture by default.
    constexpr long long kMostPixels = 64ll * 1024 * 1024;
    // Widened before multiplying so the product cannot overflow an int, and tested before the
    // pixels are allocated.
    if (static_cast<long long>(sheetWidth) * sheetHeight > kMostPixels)
        UsageError("a sheet of " + std::to_string(sheetWidth) + "x" + std::to_string(sheetHeight) +
                   " pixels is too large; take fewer or smaller frames");
    VELPixelImage* sheet = new VELPixelImage(sheetWidth, sheetHeight, VELPixelImage::FormatRGBA,
                                             nullptr, VELPixelImage::TakeOwnership);
    if (!sheet || !sheet->GetPixelsToModify()) {
        if (sheet)
            sheet->Release();
        Failure(out + ": out of memory");
    }
    unsigned char* pixels = sheet->GetPixelsToModify();
    // Paints the whole sheet opaque grey; the gaps and any unused cells of the last row keep this
    // colour.
    for (size_t i = 0; i < static_cast<size_t>(sheetWidth) * static_cast<size_t>(sheetHeight);
         ++i) {
        pixels[4 * i] = pixels[4 * i + 1] = pixels[4 * i + 2] = kBackground;
        pixels[4 * i + 3] = 255;
    }

    // A label as tall as a tenth of the frame, at least one font pixel.
    const int scale = std::max(1, thumbHeight / 50);
    Progress progress("reading", static_cast<int>(wanted.size()));
    // Both the number of frames done and the index of the next cell.
    size_t placed = 0;
    // Each frame is asked for by its number: a reader that can seek goes
    // straight to it.
    int failedAt = -1;
    while (placed < wanted.size()) {
        const int number = wanted[placed];
        VELPixelImage* frame = reader.Frame(number);
        if (!frame) {
            failedAt = number;
            break;
        }
        {
            VELPixelImage* thumb = frame->CreateZoomedImage(thumbWidth, thumbHeight, 3);
            if (!thumb) {
                frame->Release();
                progress.Abandon();
                sheet->Release();
                Failure(movie + ": frame " + std::to_string(number) + " cannot be scaled to " +
                        std::to_string(thumbWidth) + "x" + std::to_string(thumbHeight) +
                        ": out of memory");
            }
            {
                const int cell = static_cast<int>(placed);
                // Cell 5 of a sheet with 4 columns of 160x90 is column 1, row 1: left 4 + 164 =
                // 168, top 4 + 94 = 98.
                const int left = kGap + (cell % columns) * (thumbWidth + kGap);
                const int top = kGap + (cell / columns) * (thumbHeight + kGap);
                // Stored rows run bottom first: the cell's first stored row
                // is its bottom one.
                sheet->InsertPixelImage(left, sheetHeight - top - thumbHeight, thumb, 0);
                thumb->Release();
                // Drawn after the picture is inserted, which would otherwise cover it. Unlike the
                // insert, it takes top counted from the sheet's top.
                DrawNumber(sheet, left, top, number, scale);
            }
            ++placed;
        }
        frame->Release();
        progress.Update(static_cast<int>(placed));
    }
    // One unreadable frame gives up the whole sheet, before anything is saved.
    if (placed < wanted.size()) {
        progress.Abandon();
        sheet->Release();
        Failure(movie + ": frame " + std::to_string(failedAt) + " of " + std::to_string(total) +
                " cannot be read");
    }
    try {
        SaveImage(sheet, output.Path());
        output.Commit();
    } catch (ToolError& error) {
        progress.Abandon();
        sheet->Release();
        // The message names the sheet, not its temporary name.
        const size_t at = error.message.find(output.Path());
        if (at != std::string::npos)
            error.message.replace(at, output.Path().size(), output.Target());
        // Rethrows the same exception object, so the reworded message is the one that travels on.
        throw;
    }
    progress.Finish(static_cast<int>(placed));
    sheet->Release();
    return wanted;
}

int RunSheet(const std::vector<std::string>& args) {
    const ParsedArgs parsed = ParseArgs(args, {{"--count", true},
                                               {"--columns", true},
                                               {"--width", true},
                                               {"--format", true},
                                               {"-y", false},
                                               {"--overwrite", false}});
    // Answered before the positional check, so --help works without FILE and OUT.
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ExpectPositional(parsed, 2, 2, kUsage);
    const int count =
        parsed.Has("--count") ? ParseInt("--count", parsed.Value("--count", ""), 1, 1000) : 12;
    const int columns =
        parsed.Has("--columns") ? ParseInt("--columns", parsed.Value("--columns", ""), 1, 100) : 4;
    const int width =
        parsed.Has("--width") ? ParseInt("--width", parsed.Value("--width", ""), 8, 2048) : 160;
    const int format = parsed.Has("--format") ? ResolveFormat(parsed.Value("--format", "")) : 0;
    const std::string& movie = parsed.positional[0];
    const std::string& out = parsed.positional[1];
    const std::vector<int> frames = WriteSheet(movie, format, out, count, columns, width,
                                               parsed.Has("-y") || parsed.Has("--overwrite"));
    std::string numbers;
    for (int n : frames)
        numbers += (numbers.empty() ? "" : " ") + std::to_string(n);
    // When the picture goes to standard output, this line must go elsewhere or it would mix with
    // the JPEG bytes.
    const bool piped = IsStandardOutputName(out);
    std::fprintf(piped ? stderr : stdout, "%s: %zu frames of %s: %s\n",
                 piped ? "standard output" : out.c_str(), frames.size(), movie.c_str(),
                 numbers.c_str());
    return 0;
}

}  // namespace velmtool
