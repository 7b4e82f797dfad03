// velmmedia record: a movie from images or from the moving test picture.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <memory>

#include "Commands.h"
#include "ImageFiles.h"
#include "ToolSupport.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieCodec.h"
#include "movie/VELMMediaMovieServices.h"
#include "movie/VELMMediaVideoParameters.h"

namespace velmtool {

namespace {

// Turns a list of images or a drawn test picture into a movie and makes sure a failed attempt
// leaves a clear state. RunRecord translates the arguments into a RecordJob whose source yields
// frame n, and RecordMovie, which the demo command uses too, runs it. The library calls have a
// fixed order: create the file, add the image track, add the frames, close. From the creation on,
// failures go through one lambda that closes the movie, finds out what can be read from it, and
// throws a message saying so.
const char kUsage[] = "velmmedia record OUT [IMAGE|DIR]... [options]";

const char kHelp[] =
    "usage: velmmedia record OUT [IMAGE|DIR]... [options]\n"
    "\n"
    "Records the movie OUT through the movie services, one frame per image\n"
    "(JPEG or PNG files, in the order given; a directory gives its .jpg, .jpeg\n"
    "and .png files in name order, numbers counted as numbers), or, without\n"
    "images, from a moving test picture. Images of another size than the\n"
    "movie's are placed at its bottom left corner (the library's rule).\n"
    "\n"
    "options:\n"
    "  --format F     format index or name (see 'velmmedia formats'); default:\n"
    "                 the format a new movie services object starts with, or\n"
    "                 the first whose suffix OUT has when that one's differs\n"
    "  --size WxH     frame size; default: the first image's, or 320x240\n"
    "  --rate R       frames per second; default 25\n"
    "  --frames N     frames to record; default: one per image (the list is\n"
    "                 repeated when N is larger), or 75 of the test picture\n"
    "  --codec CODE   compressor code (FOURCC such as MJPG, or 0 for the\n"
    "                 library's default); the built-in formats choose their own\n"
    "  --help         this text\n"
    "\n"
    "A name without an extension gets the format's suffix. Progress goes to\n"
    "standard error; the movie's name and what it holds to standard output.\n"
    "When the recording fails, the movie is kept if it holds readable frames\n"
    "and removed otherwise; the message says which.\n";

// Set by the signal handler and polled by the frame loop in RecordMovie. Writing a flag of this
// type is one of the few things a handler may do; closing the movie has to happen outside it.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
    g_interrupted = 1;
}

// Compares names with runs of digits taken as numbers: frame2 before frame10.
bool NaturalLess(const std::string& a, const std::string& b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) &&
            std::isdigit(static_cast<unsigned char>(b[j]))) {
            size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei])))
                ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej])))
                ++ej;
            std::string na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            // Leading zeros do not change a number, so they go before the lengths are compared.
            // For a run of zeros alone the search finds nothing, and min() turns that into erasing
            // the whole run.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            // Without leading zeros the longer run is the larger number: 2 against 10 is decided
            // by length 1 against 2. Digits are compared as text, so a run too long for an integer
            // type does no harm.
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            // Equal numbers decide nothing even if written differently, as in 007 and 7; the
            // comparison goes on behind both runs.
            i = ei, j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i, ++j;
    }
    // One name has run out here, and the one with less left comes first: shot before shot2. If
    // both have run out, neither is less, as a sort order requires.
    return a.size() - i < b.size() - j;
}

std::vector<std::string> ImagesInDirectory(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        Failure(directory + SystemReason(errno));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Skipping names that start with a dot leaves out hidden files along with the entries for
        // the directory itself and its parent.
        if (!name.empty() && name[0] != '.' && IsImageFileName(name))
            names.push_back(name);
    }
    ::closedir(dir);
    // readdir() promises no order, so the frame order depends on this sort.
    std::sort(names.begin(), names.end(), NaturalLess);
    std::vector<std::string> paths;
    for (const std::string& name : names)
        paths.push_back(JoinPath(directory, name));
    // A directory without images is an error rather than an empty list. RunRecord relies on that:
    // an empty image list there means that no input was named at all.
    if (paths.empty())
        Failure(directory + ": holds no .jpg, .jpeg or .png file");
    return paths;
}

// The file the still-image engine writes frame n of the movie to: the
// movie's name (completed with the suffix, as the library does) cut before
// its last dot, "_", the number and the still-image suffix.
std::string StillImageName(VELMMediaMovieServices& services, const std::string& movie, int n) {
    const VELListValVELUnicodeString& suffixes = services.GetAvailableSuffixes();
    // Taken from the last row of the format table; the list counts from 1, so Size() is the index
    // of its last entry.
    const std::string suffix = suffixes.Size() > 0 ? suffixes[suffixes.Size()].str() : ".jpg";
    std::string name = movie;
    if (GetExtensionFromFile(name.c_str()).length() < 2)
        name += suffix;
    // With the suffix .jpg, frame 3 of shot becomes shot_3.jpg, and so does frame 3 of shot.avi,
    // because the movie's own extension is cut off first.
    return GetFileWithoutExtension(name.c_str(), '.').str() + "_" + std::to_string(n) + suffix;
}

// Lets a unique_ptr hold a services object: it is given up by Release(), not by delete, also when
// Failure() throws past it.
struct ServicesReleaser {
    void operator()(VELMMediaMovieServices* services) const {
        if (services)
            services->Release();
    }
};

}  // namespace

RecordResult RecordMovie(const RecordJob& job) {
    std::unique_ptr<VELMMediaMovieServices, ServicesReleaser> services(
        new VELMMediaMovieServices());
    if (!services)
        Failure("out of memory");
    RecordResult result;
    result.formatName = FormatName(*services, job.format);
    // Stills make many files instead of one, so this changes how the name is completed, what is
    // cleaned up and how a failure is worded.
    const bool stills = result.formatName == "Still Image Capture";
    std::string file = job.file;
    // The same completion the library makes, so that the name reported and
    // cleaned up is the one written.
    if (!stills && GetExtensionFromFile(file.c_str()).length() < 2)
        file += services->GetAvailableSuffixes()[job.format].str();
    result.file = file;
    if (IsDirectory(file))
        Failure(file + SystemReason(EISDIR));

    // Noted before the creation is attempted, so that a failed attempt removes only a file that
    // was not there before.
    const bool existed = PathExists(file);
    if (services->CreateMovieFile(file.c_str(), job.format) != 0) {
        const std::string reason = CannotCreateReason(file);
        if (!existed && !stills && PathExists(file))
            std::remove(file.c_str());
        Failure(file + ": cannot be created as " + result.formatName +
                BothReasons(reason, LibraryReason(*services)));
    }

    // The number of frames the library has accepted. The fail lambda below reads it by reference
    // and so sees the value at the moment of the failure.
    int done = 0;
    // Set as soon as a close has been tried, so that the movie is not closed a second time.
    bool closed = false;
    // Everything after the movie was created ends here when it fails: the
    // movie is closed, then kept only when it can be read.
    auto fail = [&](const std::string& what) {
        // Each path through this lambda ends in Failure(), which throws. The callers depend on it:
        // the code after a call to fail() does not run.
        std::string message = what;
        // The movie is closed before anything is counted, so the checks below look at files the
        // library has finished with.
        if (!closed)
            services->CloseMovieFile(nullptr);
        closed = true;
        if (stills) {
            // The library writes stills in the background and reports a
            // failure at a later frame or at the close, so the frames
            // handed over say nothing about the files: count those.
            const int handed = std::min(done + 1, job.frames);
            int written = 0;
            for (int n = 0; n < handed; ++n)
                written += IsRegularFile(StillImageName(*services, file, n)) ? 1 : 0;
            if (written == 0)
                message += "; no still image is written";
            else
                message += "; " + std::to_string(written) + " still image" +
                           (written == 1 ? "" : "s") + " of " + std::to_string(handed) +
                           " frames are written and kept";
            Failure(message);
        }
        int readable = 0;
        try {
            // The reader lives only inside this block, so it is gone before the file is removed
            // below.
            MovieReader probe;
            probe.Open(file, job.format);
            // Counted by reading them: what a cut-off file claims to hold is
            // not what can be read from it.
            while (VELPixelImage* frame = probe.Next())
                frame->Release();
            readable = probe.Position();
        } catch (const ToolError&) {
            // A movie that cannot even be opened counts as one without readable frames.
            readable = 0;
        }
        if (readable > 0) {
            message += "; " + file + " is kept: it holds " + std::to_string(readable) +
                       " readable frame" + (readable == 1 ? "" : "s");
        } else if (IsRegularFile(file) && std::remove(file.c_str()) == 0) {
            message += "; " + file + " is removed: it holds no readable frame";
        } else if (IsRegularFile(file)) {
            message += "; " + file + " holds no readable frame and cannot be removed" +
                       SystemReason(errno);
        } else if (PathExists(file)) {
            // A link or a device named as the movie is not ours to remove.
            message += "; " + file + " holds no readable frame";
        }
        Failure(message);
    };

    VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
    if (!track)
        fail(file + ": out of memory");
    track->SetSize(job.width, job.height);
    track->SetRate(static_cast<float>(job.rate));
    // A code of 0 is not passed on, which leaves the choice of compressor to the library.
    if (job.codec != 0)
        track->SetCodec(job.codec);
    const long added = services->AddImageTrack(track);
    // Our reference is given up before the result is looked at, so success and failure both
    // release it.
    track->Release();
    if (added != 0) {
        // This buffer hides the pointer of the same name, which has been released and must not be
        // used any more.
        char track[96];
        std::snprintf(track, sizeof track, "the image track of %dx%d at %g fps", job.width,
                      job.height, job.rate);
        fail(file + ": " + track + " cannot be added" + LibraryReason(*services));
    }

    // Cleared before the handlers are installed, so an interrupt left over from an earlier
    // recording does not stop this one.
    g_interrupted = 0;
    auto previousInt = std::signal(SIGINT, OnInterrupt);
    auto previousTerm = std::signal(SIGTERM, OnInterrupt);
    // Called on each way out of the loop, and before fail(), so that an interrupt during the
    // clean-up acts as it did before the recording.
    auto restoreSignals = [&]() {
        std::signal(SIGINT, previousInt);
        std::signal(SIGTERM, previousTerm);
    };
    Progress progress("recording", job.frames);
    for (; done < job.frames; ++done) {
        // Looked at once per frame: an interrupt lets the frame in progress finish and then ends
        // the movie in the regular way, so its frames can be kept.
        if (g_interrupted) {
            restoreSignals();
            progress.Abandon();
            fail(file + ": interrupted after " + std::to_string(done) + " frames");
        }
        VELPixelImage* image = nullptr;
        // A source may throw, for instance when an image cannot be loaded in the middle of the
        // list. The error is caught here because a started movie still has to be closed and
        // checked.
        try {
            image = job.source(done);
        } catch (const ToolError& error) {
            restoreSignals();
            progress.Abandon();
            fail(error.message);
        }
        const long added = services->AddImageFrame(image);
        // The source handed this picture over, so it is released here whether or not the frame was
        // accepted.
        if (image)
            image->Release();
        if (added != 0) {
            restoreSignals();
            progress.Abandon();
            // Stills go to their files in the background: the failure may
            // be one of the frames before this one.
            fail(file +
                 (stills ? ": the still images up to frame " + std::to_string(done) +
                               " cannot all be written"
                         : ": frame " + std::to_string(done) + " cannot be recorded") +
                 BothReasons(CannotCreateReason(file), LibraryReason(*services)));
        }
        progress.Update(done + 1);
    }
    restoreSignals();
    // Set before the call, not after it: if the close fails, fail() must not close again.
    closed = true;
    if (services->CloseMovieFile(nullptr) != 0) {
        progress.Abandon();
        fail(file + ": the movie cannot be completed" +
             BothReasons(CannotCreateReason(file), LibraryReason(*services)));
    }
    progress.Finish(done);
    // Reached only when the loop ran to its end, so this equals the number of frames asked for.
    result.frames = done;
    return result;
}

int RunRecord(const std::vector<std::string>& args) {
    const ParsedArgs parsed = ParseArgs(args, {{"--format", true},
                                               {"--size", true},
                                               {"--rate", true},
                                               {"--frames", true},
                                               {"--codec", true}});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ExpectPositional(parsed, 1, static_cast<size_t>(-1), kUsage);

    // Serves only to translate the format name or the file's suffix into an index.
    std::unique_ptr<VELMMediaMovieServices, ServicesReleaser> services(
        new VELMMediaMovieServices());
    if (!services)
        Failure("out of memory");
    RecordJob job;
    job.file = parsed.positional[0];
    job.format = parsed.Has("--format")
                     ? FormatIndexFromText(*services, parsed.Value("--format", ""))
                     : FormatForFile(*services, parsed.positional[0]);
    job.rate = parsed.Has("--rate") ? ParseRate("--rate", parsed.Value("--rate", "")) : 25.0;
    job.codec = parsed.Has("--codec") ? ParseFourcc("--codec", parsed.Value("--codec", "")) : 0;
    // Without --size the width stays 0, which the code below reads as no size chosen yet.
    if (parsed.Has("--size"))
        ParseSize("--size", parsed.Value("--size", ""), &job.width, &job.height);
    // More frames than this would outgrow every engine's frame counter
    // long before they were done.
    constexpr int kMostFrames = 10000000;
    // 0 stands for no --frames option; a given value is at least 1.
    const int frames = parsed.Has("--frames")
                           ? ParseInt("--frames", parsed.Value("--frames", ""), 1, kMostFrames)
                           : 0;

    std::vector<std::string> images;
    // Starts at 1 because the first positional argument is the movie itself.
    for (size_t i = 1; i < parsed.positional.size(); ++i) {
        const std::string& input = parsed.positional[i];
        if (IsDirectory(input)) {
            const std::vector<std::string> found = ImagesInDirectory(input);
            // A directory's images take the place of the directory in the argument order, so files
            // and directories can be mixed.
            images.insert(images.end(), found.begin(), found.end());
        } else {
            // Inputs are checked before the recording starts, so a mistyped name is reported
            // without leaving a movie behind.
            RequireReadableFile(input);
            if (!IsImageFileName(input))
                Failure(input + ": not a .jpg, .jpeg or .png file");
            images.push_back(input);
        }
    }

    if (images.empty()) {
        if (job.width == 0) {
            job.width = 320;
            job.height = 240;
        }
        job.frames = frames > 0 ? frames : 75;
        const int width = job.width, height = job.height;
        // The size is captured by value, so the function stored in the job does not depend on
        // local variables.
        job.source = [width, height](int n) {
            VELPixelImage* picture = TestPicture(width, height, n);
            if (!picture)
                Failure("out of memory");
            return picture;
        };
    } else {
        if (job.width == 0) {
            // Loaded only for its size and released at once; the source loads it again when frame
            // 0 is recorded.
            VELPixelImage* first = LoadImage(images[0]);
            first->GetSize(job.width, job.height);
            first->Release();
        }
        job.frames = frames > 0 ? frames : static_cast<int>(images.size());
        // The list of names is copied into the function, and each image is loaded when its turn
        // comes, so the pictures are not all in memory together. Three images with --frames 7 are
        // used in the order 0, 1, 2, 0, 1, 2, 0.
        job.source = [images](int n) {
            return LoadImage(images[static_cast<size_t>(n) % images.size()]);
        };
    }

    // Released before RecordMovie creates a services object of its own.
    services.reset();
    const RecordResult result = RecordMovie(job);
    // Some engines record another size than the pictures' (DirectShow cuts
    // it to multiples of 8 and shrinks large frames): say what the movie
    // holds. Stills are the pictures themselves.
    int width = job.width, height = job.height;
    int compressor = 0;
    if (result.formatName != "Still Image Capture") {
        // Reading back serves the summary alone. The recording has already succeeded, so an error
        // here is ignored and the line shows the size and code asked for.
        try {
            MovieReader recorded;
            recorded.Open(result.file, job.format);
            width = recorded.Width();
            height = recorded.Height();
            compressor = recorded.Compressor();
        } catch (const ToolError&) {
        }
    }
    // A code that no compressor answers to is recorded uncompressed (the
    // library's rule): say so rather than name the code asked for.
    std::string compression = job.codec ? FourccText(job.codec) : "default";
    // Compared only if a code was asked for and the movie reports one; a 0 on either side says
    // nothing about a replacement.
    if (job.codec != 0 && compressor != 0 && compressor != job.codec)
        compression = "\"" + FourccText(compressor) + "\" instead of \"" + FourccText(job.codec) +
                      "\" (no compressor has that code)";
    std::string from;
    // The size of the pictures is added only when the movie holds another one. Pictures of 325x243
    // recorded as 320x240 give "320x240 (from pictures of 325x243)".
    if (width != job.width || height != job.height)
        from = " (from pictures of " + std::to_string(job.width) + "x" +
               std::to_string(job.height) + ")";
    std::printf("%s: %d frames of %dx%d%s at %g fps, format %d \"%s\", compressor %s\n",
                result.file.c_str(), result.frames, width, height, from.c_str(), job.rate,
                job.format, result.formatName.c_str(), compression.c_str());
    return 0;
}

}  // namespace velmtool
