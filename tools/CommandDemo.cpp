// velmmedia demo: records a few seconds of the moving test picture in the
// default format, reads the movie back, checks it and makes its contact
// sheet.
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "Commands.h"
#include "FilePaths.h"
#include "Formats.h"
#include "MovieReader.h"
#include "Options.h"
#include "OutputFile.h"
#include "TestPicture.h"
#include "ToolErrors.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"

namespace velmtool {

namespace {

// Records a generated picture through RecordMovie, reads the movie back with MovieReader and
// compares each frame with the picture drawn again from its number, then writes a contact sheet
// and prints a line each on movie, check and sheet. The recorded pixels are not kept, so the check
// relies on TestPicture drawing the same picture for the same number. A failure at any step ends
// the command before the later ones.
const char kUsage[] = "velmmedia demo [DIR] [--format F] [--codec CODE] [-y]";

const char kHelp[] =
    "usage: velmmedia demo [DIR] [--format F] [--codec CODE] [-y]\n"
    "\n"
    "Records three seconds (75 frames of 320x240 at 25 fps) of a moving test\n"
    "picture through the movie services in the format a new movie services\n"
    "object starts with (\"VFW Codec\", compressed as Motion-JPEG), reads the\n"
    "movie back in the same format and compares every frame with the picture\n"
    "recorded (\"DirectShow Filter\" reads every second one, at half the rate;\n"
    "\"Still Image Capture\" from the first still), then writes a contact sheet\n"
    "of the movie. Prints where the movie and the sheet are. DIR (default: the\n"
    "current directory) is made when missing.\n"
    "\n"
    "options:\n"
    "  --format F     record in this format instead (index or name)\n"
    "  --codec CODE   compressor code (default MJPG; 0 for the format's own\n"
    "                 default, uncompressed frames in \"VFW Codec\")\n"
    "  -y, --overwrite  replace the demo's files when they exist (otherwise\n"
    "                 refused)\n"
    "  --help         this text\n";

constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr double kRate = 25.0;
// At 25 frames a second this makes 3 seconds. The help text states the size, rate and count in
// words and must change with these constants.
constexpr int kFrames = 75;
// Lossy engines may change every channel a little; a flipped, shifted or
// swapped picture changes it by far more than this on average.
constexpr double kMostMeanDifference = 8.0;

// Used both for one frame and for the worst values over the whole movie, so it starts at zero.
struct Difference {
    int largest = 0;
    double mean = 0.0;
};

// RGB only: the readers give their own alpha.
Difference Compare(const VELPixelImage* got, const VELPixelImage* expected) {
    Difference result;
    const unsigned char* a = got->GetPixelsToRead();
    const unsigned char* b = expected->GetPixelsToRead();
    // Both images must be RGBA of exactly this size, with no gap between rows; the caller checks
    // the frame read back before it comes here.
    const size_t pixels = static_cast<size_t>(kWidth) * kHeight;
    double sum = 0.0;
    for (size_t i = 0; i < pixels; ++i) {
        for (int c = 0; c < 3; ++c) {
            const int d = std::abs(static_cast<int>(a[4 * i + c]) - static_cast<int>(b[4 * i + c]));
            result.largest = std::max(result.largest, d);
            sum += d;
        }
    }
    // The mean is per channel, over 320 x 240 x 3 = 230400 values: a picture off by 9 in red alone
    // has a mean of 3 and a largest difference of 9.
    result.mean = sum / (3.0 * static_cast<double>(pixels));
    return result;
}

std::string Absolute(const std::string& path) {
    char resolved[PATH_MAX];
    // realpath resolves only what exists; on failure the path is used as it was given.
    return ::realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

}  // namespace

int RunDemo(const std::vector<std::string>& args) {
    const ParsedArgs parsed = ParseArgs(
        args, {{"--format", true}, {"--codec", true}, {"-y", false}, {"--overwrite", false}});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ExpectPositional(parsed, 0, 1, kUsage);
    const std::string directory = parsed.positional.empty() ? "." : parsed.positional[0];

    int format = 0;
    if (parsed.Has("--format")) {
        format = ResolveFormat(parsed.Value("--format", ""));
    } else {
        // The default format is asked of a new services object rather than written down here, so
        // the demo follows it when it changes. The object is reference counted and is released as
        // soon as the format is known.
        VELMMediaMovieServices* services = new VELMMediaMovieServices();
        if (!services)
            Failure("out of memory");
        format = services->GetMovieFormat();
        services->Release();
    }
    // Must come before Absolute, which can resolve only a directory that exists.
    MakeDirectory(directory);
    const std::string base = Absolute(directory);

    RecordJob job;
    job.file = JoinPath(base, "velmmedia-demo");
    job.format = format;
    job.width = kWidth;
    job.height = kHeight;
    job.rate = kRate;
    job.frames = kFrames;
    job.codec = ParseFourcc("--codec", parsed.Value("--codec", "MJPG"));
    job.overwrite = parsed.Has("-y") || parsed.Has("--overwrite");
    // Draws each picture when the recording asks for it and hands it over without keeping a
    // reference. Running out of memory leaves through Failure, so the recorder gets no null
    // picture from here.
    job.source = [](int n) {
        VELPixelImage* picture = TestPicture(kWidth, kHeight, n);
        if (!picture)
            Failure("out of memory");
        return picture;
    };
    const std::string sheet = JoinPath(base, "velmmedia-demo-sheet.jpg");
    // Refused before anything is recorded.
    if (!job.overwrite && PathExists(sheet))
        ExistsFailure(sheet);
    // A recording that fails throws here, before anything is read back.
    const RecordResult recorded = RecordMovie(job);

    // Each format read back as it reads: the stills from the first of them,
    // DirectShow at half the rate, every second frame recorded.
    const bool stills = recorded.formatName == "Still Image Capture";
    // Frame n read back is compared with picture n * step, so for DirectShow frame 3 is held
    // against picture 6.
    const int step = recorded.formatName == "DirectShow Filter" ? 2 : 1;
    // Whole-number division: 75 frames at step 2 give 37, which are pictures 0, 2 and so on up to
    // 72.
    const int expectedFrames = kFrames / step;
    const std::string readFrom = stills ? recorded.file + "_0.jpg" : recorded.file;
    MovieReader reader;
    reader.Open(readFrom, format);
    // Checked before the first frame is read, as a wrong size would make every comparison
    // meaningless.
    if (reader.Width() != kWidth || reader.Height() != kHeight)
        Failure(recorded.file + ": reads back as " + std::to_string(reader.Width()) + "x" +
                std::to_string(reader.Height()) + ", recorded " + std::to_string(kWidth) + "x" +
                std::to_string(kHeight));
    Difference worst;
    int read = 0;
    // A null frame ends the loop, whatever the reason for it; the count after the loop tells
    // whether it came too early.
    for (;; ++read) {
        VELPixelImage* frame = reader.Next();
        if (!frame)
            break;
        VELPixelImage* expected = TestPicture(kWidth, kHeight, read * step);
        int width = 0, height = 0;
        frame->GetSize(width, height);
        // Compare trusts the size and the format, so both are checked for each frame. The images
        // held are released before Failure, which does not come back here.
        if (!expected || width != kWidth || height != kHeight ||
            frame->GetFormat() != VELPixelImage::FormatRGBA) {
            frame->Release();
            if (expected)
                expected->Release();
            Failure(recorded.file + ": frame " + std::to_string(read) + " reads back as " +
                    std::to_string(width) + "x" + std::to_string(height));
        }
        const Difference d = Compare(frame, expected);
        // Both are released before the mean is judged, so the failure below leaks neither; d is a
        // copy and stays valid.
        frame->Release();
        expected->Release();
        if (d.mean > kMostMeanDifference)
            Failure(recorded.file + ": frame " + std::to_string(read) + " (picture " +
                    std::to_string(read * step) + " recorded) differs from it by " +
                    std::to_string(d.mean) + " a channel on average, more than " +
                    std::to_string(kMostMeanDifference));
        // The two maxima are kept apart and may come from different frames.
        worst.largest = std::max(worst.largest, d.largest);
        worst.mean = std::max(worst.mean, d.mean);
    }
    // Too many frames fail as well as too few.
    if (read != expectedFrames)
        Failure(recorded.file + ": " + std::to_string(read) + " of " +
                std::to_string(expectedFrames) + " frames read back");

    // The sheet is made from the same file and format as the check, and only after every frame has
    // passed it.
    const std::vector<int> onSheet = WriteSheet(readFrom, format, sheet, 12, 4, 160, job.overwrite);
    // What the movie holds, as read back from it.
    std::string codec = "codec not known";
    if (reader.Probed() && !reader.Probe().codec.empty()) {
        codec = reader.Probe().codec;
        // The code is added in quotes only when it is not 0 and its text has no dot; otherwise the
        // codec's name stands alone.
        const std::string tag = FourccText(static_cast<int>(reader.Probe().fourcc));
        if (reader.Probe().fourcc != 0 && tag.find('.') == std::string::npos)
            codec += " \"" + tag + "\"";
    }
    // The joined name is a temporary string, which lives until printf returns, so its c_str() may
    // be passed here but not kept. For stills the first file's name stands for the series.
    std::printf("movie: %s (%d frames of %dx%d at %g fps, %s, format %d \"%s\")\n",
                (stills ? readFrom + " and on" : recorded.file).c_str(), read, reader.Width(),
                reader.Height(), reader.Rate(), codec.c_str(), format, recorded.formatName.c_str());
    // Reached only when every frame passed, so the mean printed is at most the 8 allowed. The
    // largest single difference is shown for information and has no limit of its own.
    std::printf(
        "check: %d of %d frames read back%s; each differs from the picture recorded by "
        "at most %.2f a channel on average (of 255; %.0f allowed); the largest single "
        "difference is %d\n",
        read, expectedFrames, step > 1 ? " (every second one)" : "", worst.mean,
        kMostMeanDifference, worst.largest);
    std::printf("sheet: %s (%zu frames)\n", sheet.c_str(), onSheet.size());
    return 0;
}

}  // namespace velmtool
