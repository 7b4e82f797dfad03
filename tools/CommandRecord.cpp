// velmmedia record: a movie from images or from the moving test picture.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstdio>
#include <memory>

#include "Commands.h"
#include "ImageFiles.h"
#include "FilePaths.h"
#include "Formats.h"
#include "MovieReader.h"
#include "Options.h"
#include "OutputFile.h"
#include "Progress.h"
#include "TestPicture.h"
#include "ToolErrors.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieCodec.h"
#include "movie/VELMMediaMovieServices.h"
#include "movie/VELMMediaVideoParameters.h"
#include "backends/VELMMediaCompressorChooser.h"
#include "backends/VELMMediaMovieCoreLib.h"

namespace velmtool {

namespace {

// Records a movie from images or a generated test picture, and holds the recording helpers that
// the formats table uses too. The command turns its arguments into a job, refuses combinations
// that would fail later, and passes the job to the recorder. The recorder creates the movie under
// a working name, pulls pictures one by one from the job's source, closes the movie and only then
// gives it its real name. Still images are the exception: the library writes them straight to
// their final names, so these are checked beforehand. Once the movie exists, failures go through
// one routine that decides what is kept.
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
    "  --codec CODE   compressor code of \"VFW Codec\" and \"DirectShow Filter\"\n"
    "                 (any code 'velmmedia formats' lists, such as MJPG or\n"
    "                 H264); default for \"VFW Codec\": MJPG in .avi, H264 in\n"
    "                 .mp4, .mov and .mkv (FMP4 without an H.264 encoder). A\n"
    "                 code the container does not take is refused. The\n"
    "                 built-in formats choose their own.\n"
    "  --quality Q    0 (smallest file) to 100 (best picture), \"VFW Codec\" only;\n"
    "                 the encoder's own measure: the quantiser of MJPG and FMP4\n"
    "                 is 1 + (100 - Q) x 30 / 100 (rounded; FFmpeg's -q:v),\n"
    "                 the CRF of H264 (100 - Q) x 51 / 100 (FFmpeg's -crf);\n"
    "                 default: the encoder's (quantiser 3, CRF 23)\n"
    "  -y, --overwrite  replace OUT when it exists (otherwise refused)\n"
    "  --help         this text\n"
    "\n"
    "OUT - writes a Matroska movie of \"VFW Codec\" to standard output (made\n"
    "whole in a temporary file, then copied; the summary goes to standard\n"
    "error); the other formats cannot write onto a pipe and are refused.\n"
    "With \"VFW Codec\" the container follows the suffix: .avi, .mkv, .mp4 or\n"
    ".mov (other suffixes are refused). A name without an extension gets\n"
    "the format's suffix. The movie is written under a temporary name beside\n"
    "OUT and renamed to OUT when it is complete; an input is never an output.\n"
    "Progress goes to standard error; the movie's name and what it holds, as\n"
    "read back from it, to standard output. When the recording fails, the\n"
    "movie is kept if it holds readable frames and OUT did not exist, and\n"
    "removed otherwise; the message says which.\n";

// The container standard output gets: Matroska is read from a pipe from
// start to end (AVI, MP4 and MOV readers seek to an index at the end).
const char kPipedSuffix[] = ".mkv";

// A signal handler may portably do little more than set a flag of this type. The frame loop of
// RecordMovie looks at it between frames and does the real work of stopping.
volatile std::sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) {
    g_interrupted = 1;
}

// Compares names with runs of digits taken as numbers: frame2 before frame10.
bool NaturalLess(const std::string& a, const std::string& b) {
    // Walks both names together, comparing a run of digits as one number whenever both have one at
    // the same point, and single characters otherwise.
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
            // Leading zeros don't count, so "007" equals "7". A run of zeros alone makes the
            // search return npos; the min then erases the whole run and leaves an empty string,
            // the smallest number.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            // Without leading zeros, more digits means a larger number, and equal lengths compare
            // as text. Nothing is converted to an integer, so long digit runs can't overflow.
            if (na.size() != nb.size())
                return na.size() < nb.size();
            if (na != nb)
                return na < nb;
            i = ei, j = ej;
            continue;
        }
        if (a[i] != b[j])
            return a[i] < b[j];
        ++i, ++j;
    }
    // One name has run out: the one with less left comes first. Names that differ only in leading
    // zeros can end equal here.
    return a.size() - i < b.size() - j;
}

// Lists one level only, skips names that start with a dot, and fails rather than returning an
// empty list, so an empty directory is not mistaken for "no images given", which would record the
// test picture.
std::vector<std::string> ImagesInDirectory(const std::string& directory) {
    DIR* dir = ::opendir(directory.c_str());
    if (!dir)
        Failure(directory + SystemReason(errno));
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (!name.empty() && name[0] != '.' && IsImageFileName(name))
            names.push_back(name);
    }
    ::closedir(dir);
    // readdir gives names in no useful order; this sort is what fixes the order of the frames.
    std::sort(names.begin(), names.end(), NaturalLess);
    std::vector<std::string> paths;
    for (const std::string& name : names)
        paths.push_back(JoinPath(directory, name));
    if (paths.empty())
        Failure(directory + ": holds no .jpg, .jpeg or .png file");
    return paths;
}

// The file the still-image engine writes frame n of the movie to: the
// movie's name (completed with the suffix, as the library does) cut before
// its last dot, "_", the number and the still-image suffix.
std::string StillImageName(VELMMediaMovieServices& services, const std::string& movie, int n) {
    // The list counts from 1, so its element at Size() is the last one, and that is taken as the
    // still-image suffix.
    const VELListValVELUnicodeString& suffixes = services.GetAvailableSuffixes();
    const std::string suffix = suffixes.Size() > 0 ? suffixes[suffixes.Size()].str() : ".jpg";
    std::string name = movie;
    // With ".jpg" as the suffix, "clip" becomes "clip.jpg" and then "clip_0.jpg" for n = 0;
    // "clip.avi" also gives "clip_0.jpg", as its own extension is cut off.
    if (GetExtensionFromFile(name.c_str()).length() < 2)
        name += suffix;
    return GetFileWithoutExtension(name.c_str(), '.').str() + "_" + std::to_string(n) + suffix;
}

// Lets unique_ptr give up a services object through Release instead of delete, on early returns
// and exceptions as well.
struct ServicesReleaser {
    void operator()(VELMMediaMovieServices* services) const {
        if (services)
            services->Release();
    }
};

}  // namespace

// The one list of containers: the formats table, the suffix check and the search for a container
// that takes a codec go through it in this order. It is built once and lives until the program
// ends, so references to it stay valid.
const std::vector<std::string>& RecordedSuffixes() {
    static const std::vector<std::string> suffixes = {".avi", ".mkv", ".mp4", ".mov"};
    return suffixes;
}

namespace {

// Tells whether the platform lists a compressor with exactly this code; the comparison is of
// numbers, so case matters here.
bool Offered(uint32_t code) {
    std::vector<VELMMediaCompressorLine> lines(VELMMediaGetCompressors(nullptr, 0));
    lines.resize(
        static_cast<size_t>(VELMMediaGetCompressors(lines.data(), static_cast<int>(lines.size()))));
    for (const VELMMediaCompressorLine& line : lines) {
        if (line.code == code)
            return true;
    }
    return false;
}

std::string Upper(std::string text) {
    // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
    // char above 127 can be.
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The error number in the library's message "VFW :1006 (RC:...)"; 0 when
// it names none.
int LibraryErrorNumber(const VELMMediaMovieServices& services) {
    // "VFW :" is five characters long, so atoi starts right at the number and stops at the blank
    // after it: "VFW :1006 (RC" gives 1006.
    const std::string text = services.GetLastErrorMsg().str();
    const size_t at = text.find("VFW :");
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 5);
}

}  // namespace

// Answers H264 for .mkv, .mp4 and .mov when the platform offers it and FMP4 when not; .avi and
// anything else, including no extension, get MJPG.
int DefaultCompressor(const std::string& file) {
    const std::string extension = FileExtension(file);
    if (extension == ".mkv" || extension == ".mp4" || extension == ".mov") {
        const int h264 = ParseFourcc("--codec", "H264");
        return Offered(static_cast<uint32_t>(h264)) ? h264 : ParseFourcc("--codec", "FMP4");
    }
    return ParseFourcc("--codec", "MJPG");
}

// Records two tiny test pictures with the compressor into a file of this suffix in a directory of
// its own, then reads them back. True needs every step to succeed and exactly two frames to be
// found. Trouble in the surroundings, such as no room for a temporary directory, also answers
// false, so false does not always speak about the codec.
bool ContainerTakes(const std::string& suffix, int code) {
    const char* tmp = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the directory would be made at the
    // root.
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmmedia-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy; the buffer
    // then holds the real name.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        return false;
    const std::string directory = buffer.data();
    const std::string file = directory + "/trial" + suffix;
    bool taken = false;
    {
        std::unique_ptr<VELMMediaMovieServices, ServicesReleaser> services(
            new VELMMediaMovieServices());
        // Small, but of a size every encoder here takes.
        constexpr int kSide = 16;
        // The trial uses format index 1, whatever format the caller means to record with.
        if (services && services->CreateMovieFile(file.c_str(), 1) == 0) {
            VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
            track->SetSize(kSide, kSide);
            track->SetRate(25.0f);
            track->SetCodec(code);
            // The result drives the loop below: a refused track skips the frames but still goes on
            // to the close.
            taken = services->AddImageTrack(track) == 0;
            track->Release();
            for (int n = 0; taken && n < 2; ++n) {
                VELPixelImage* picture = TestPicture(kSide, kSide, n);
                taken = picture && services->AddImageFrame(picture) == 0;
                if (picture)
                    picture->Release();
            }
            // The close stands before the && so that it runs even when taken is already false; the
            // other way round a failed trial would leave the movie open.
            taken = services->CloseMovieFile(nullptr) == 0 && taken;
        }
    }
    // The services object is gone by now, so the reader meets a finished file. Writing without an
    // error is not enough: a container may accept the frames and still not give them back.
    if (taken) {
        try {
            MovieReader reader;
            reader.Open(file, 0);
            taken = reader.FrameCount() == 2;
        } catch (const ToolError&) {
            taken = false;
        }
    }
    ::unlink(file.c_str());
    ::rmdir(directory.c_str());
    return taken;
}

// Carries out a job and returns the final name, the format's name and the number of frames. A
// failure leaves by way of a ToolError whose text also says what became of the output. The order
// matters: names are checked before anything is created, the movie is closed before it is read or
// renamed, and the caller's beforeCommit sees the closed file while it still has its working name.
RecordResult RecordMovie(const RecordJob& job) {
    std::unique_ptr<VELMMediaMovieServices, ServicesReleaser> services(
        new VELMMediaMovieServices());
    if (!services)
        Failure("out of memory");
    RecordResult result;
    result.formatName = FormatName(*services, job.format);
    // Stills decide much below: they have no working file, no commit, and their own way of
    // counting what was written.
    const bool stills = result.formatName == "Still Image Capture";
    const bool piped = IsStandardOutputName(job.file);
    std::string file = piped ? "standard output" : job.file;
    // The same completion the library makes, so that the name reported and
    // cleaned up is the one written.
    if (!piped && !stills && GetExtensionFromFile(file.c_str()).length() < 2)
        file += services->GetAvailableSuffixes()[job.format].str();
    result.file = file;
    // Found out here, before any recording, instead of when the finished movie is to be renamed.
    if (!piped && IsDirectory(file))
        Failure(file + SystemReason(EISDIR));

    // Stills are written by the library under names of its own, one a
    // frame: none of them may stand already (or be an input) unless -y.
    OutputFile output;
    if (stills) {
        // Goes through the names of all frames first, so a clash at the last one stops the run
        // before the first is written.
        for (int n = 0; n < job.frames; ++n) {
            const std::string still = StillImageName(*services, file, n);
            // This check comes before the overwrite test and ignores it: -y allows replacing old
            // stills, but not the pictures being read.
            for (const std::string& input : job.inputs) {
                if (SameFile(input, still))
                    Failure(still + ": is the input " + input + "; name another output");
            }
            if (!job.overwrite && PathExists(still))
                ExistsFailure(still);
        }
    } else if (piped) {
        // The movie is made whole in a file of its own, then copied: the
        // Matroska writer seeks back to complete its headers.
        output.PrepareStandardOutput(kPipedSuffix, false);
    } else {
        output.Prepare(file, job.overwrite, job.inputs);
    }
    // The name the library writes: the temporary one for a movie.
    const std::string written = stills ? file : output.Path();
    auto named = [&](std::string text) {
        // Messages name the movie, never its temporary name.
        if (!stills && written != file) {
            // The search goes on behind the inserted name, so it ends even if the final name
            // contains the working one.
            for (size_t at = text.find(written); at != std::string::npos;
                 at = text.find(written, at + file.size()))
                text.replace(at, written.size(), file);
        }
        return text;
    };

    // Failure and not fail: no movie is open yet, so there is nothing to close or to keep.
    if (services->CreateMovieFile(written.c_str(), job.format) != 0) {
        const std::string reason = CannotCreateReason(written);
        Failure(file + ": cannot be created as " + result.formatName +
                named(BothReasons(reason, LibraryReason(*services))));
    }

    // Both are captured by reference in fail, which therefore sees how far the recording had come
    // at the moment it is called.
    int done = 0;
    bool closed = false;
    // Everything after the movie was created ends here when it fails: the
    // movie is closed, then kept only when it can be read and its name is
    // free.
    auto fail = [&](const std::string& what) {
        // The text is taken over before the movie is closed and the file is moved or removed,
        // while the working name in it can still be replaced.
        std::string message = named(what);
        // Closing comes first because a container may complete its index only then; the frames
        // can't be counted reliably before.
        if (!closed)
            services->CloseMovieFile(nullptr);
        closed = true;
        if (stills) {
            // The library writes stills in the background and reports a
            // failure at a later frame or at the close, so the frames
            // handed over say nothing about the files: count those.
            const int handed = std::min(done + 1, job.frames);
            int count = 0;
            for (int n = 0; n < handed; ++n)
                count += IsRegularFile(StillImageName(*services, file, n)) ? 1 : 0;
            if (count == 0)
                message += "; no still image is written";
            else
                message += "; " + std::to_string(count) + " still image" + (count == 1 ? "" : "s") +
                           " of " + std::to_string(handed) + " frames are written and kept";
            Failure(message);
        }
        // Stays 0 when the reader can't open the file, which leads to the file being discarded.
        int readable = 0;
        try {
            MovieReader probe;
            probe.Open(written, job.format);
            // Counted by reading them: what a cut-off file claims to hold is
            // not what can be read from it.
            while (VELPixelImage* frame = probe.Next())
                frame->Release();
            readable = probe.Position();
        } catch (const ToolError&) {
            readable = 0;
        }
        const std::string frames =
            std::to_string(readable) + " readable frame" + (readable == 1 ? "" : "s");
        // Three outcomes: readable frames and a free name keep the movie; a name that existed
        // before keeps its old file; nothing readable removes the recording.
        if (readable > 0 && !output.Existed()) {
            try {
                // The name was free at the start but may have been taken since. CommitNew throws
                // in that case, and the file that appeared is left alone.
                output.CommitNew();
                message += "; " + file + " is kept: it holds " + frames;
            } catch (const ToolError&) {
                message += "; the " + frames + " recorded are not kept: " + file +
                           " has appeared meanwhile and stays as it is";
            }
        } else if (output.Existed()) {
            output.Discard();
            message +=
                "; " + file + " stays as it was (the recording, with " + frames + ", is removed)";
        } else {
            output.Discard();
            message += "; " + file + " is removed: it holds no readable frame";
        }
        Failure(message);
    };

    VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
    if (!track)
        fail(file + ": out of memory");
    track->SetSize(job.width, job.height);
    track->SetRate(static_cast<float>(job.rate));
    // A codec of 0 means the job makes no choice and the engine uses its own, as for DirectShow,
    // whose compressor RunRecord sets by other means.
    if (job.codec != 0)
        track->SetCodec(job.codec);
    const long added = services->AddImageTrack(track);
    // Gives up this function's own reference whether or not the track was taken, so the failure
    // path below needs no cleanup for it.
    track->Release();
    if (added != 0) {
        char what[96];
        std::snprintf(what, sizeof what, "the image track of %dx%d at %g fps", job.width,
                      job.height, job.rate);
        std::string cause;
        const std::string extension = FileExtension(file);
        // Two known error numbers get an explanation in plain words. For other numbers, or none,
        // cause stays empty and the library's own reason has to do.
        if (LibraryErrorNumber(*services) == 1006)
            cause = ": the " + (extension.empty() ? std::string("AVI") : extension) +
                    " container cannot hold \"" + FourccText(job.codec) +
                    "\" (see 'velmmedia formats' for the codes each container takes)";
        else if (LibraryErrorNumber(*services) == 1007)
            cause = ": the \"" + FourccText(job.codec) + "\" encoder refuses frames of " +
                    std::to_string(job.width) + "x" + std::to_string(job.height);
        fail(file + ": " + what + " cannot be added" + cause + LibraryReason(*services));
    }

    // The flag belongs to the whole program, so an interrupt left from before must not stop this
    // recording at its first frame.
    g_interrupted = 0;
    auto previousInt = std::signal(SIGINT, OnInterrupt);
    auto previousTerm = std::signal(SIGTERM, OnInterrupt);
    // Called before fail on the ways out of the loop, so that a second interrupt during the
    // cleanup meets the handler that stood before, not one that only sets a flag.
    auto restoreSignals = [&]() {
        std::signal(SIGINT, previousInt);
        std::signal(SIGTERM, previousTerm);
    };
    Progress progress("recording", job.frames);
    for (; done < job.frames; ++done) {
        // Tested between frames, never inside one, so the library is not cut off in the middle of
        // a picture. Through fail the movie is then closed properly, and an interrupted recording
        // can be kept with what it has.
        if (g_interrupted) {
            restoreSignals();
            progress.Abandon();
            fail(file + ": interrupted after " + std::to_string(done) + " frames");
        }
        VELPixelImage* image = nullptr;
        try {
            // Pictures are made or loaded one at a time as they are needed, so a broken tenth
            // image shows up only after nine frames were recorded.
            image = job.source(done);
        } catch (const ToolError& error) {
            restoreSignals();
            progress.Abandon();
            fail(error.message);
        }
        // The result is stored first so that the image is released once, on success and on failure
        // alike.
        const long frameAdded = services->AddImageFrame(image);
        if (image)
            image->Release();
        if (frameAdded != 0) {
            restoreSignals();
            progress.Abandon();
            // Stills go to their files in the background: the failure may
            // be one of the frames before this one.
            fail(file +
                 (stills ? ": the still images up to frame " + std::to_string(done) +
                               " cannot all be written"
                         : ": frame " + std::to_string(done) + " cannot be recorded") +
                 BothReasons(CannotCreateReason(written), LibraryReason(*services)));
        }
        // done still counts from 0 here and moves on only in the loop header, hence the 1.
        progress.Update(done + 1);
    }
    restoreSignals();
    // Set before the call, because a failed close goes to fail, which would otherwise close the
    // movie a second time.
    closed = true;
    if (services->CloseMovieFile(nullptr) != 0) {
        progress.Abandon();
        fail(file + ": the movie cannot be completed" +
             BothReasons(CannotCreateReason(written), LibraryReason(*services)));
    }
    // The last moment at which the closed movie can be read under its working name; for standard
    // output this is where the summary is taken.
    if (job.beforeCommit)
        job.beforeCommit(written);
    // Stills already have their final names, so there is nothing to rename.
    if (!stills)
        output.Commit();
    progress.Finish(done);
    result.frames = done;
    return result;
}

namespace {

// What the movie holds, read back from the file it was written to, under
// the name it goes by.
void PrintRecorded(std::FILE* to, const std::string& name, const std::string& readFrom,
                   const RecordJob& job, const RecordResult& result) {
    // What the file holds, read back from it: some engines record another
    // size than the pictures' (DirectShow cuts it to multiples of 8 and
    // shrinks large frames), another rate or another compressor than asked.
    MovieReader recorded;
    // Opened with format 0, so the reader picks the format itself; the line printed below names
    // the format the movie was recorded with.
    recorded.Open(readFrom, 0);
    std::string from;
    if (recorded.Width() != job.width || recorded.Height() != job.height)
        from = " (from pictures of " + std::to_string(job.width) + "x" +
               std::to_string(job.height) + ")";
    char text[64];
    std::snprintf(text, sizeof text, "%g", recorded.Rate());
    std::string rate = text;
    std::string codec = "?";
    if (recorded.Probed()) {
        const velplatform::ProbedMovie& p = recorded.Probe();
        // The file's own fraction is preferred to the library's rate: 30000/1001 prints as "29.97
        // (30000/1001)", and 25/1 as just "25".
        if (p.rateNumerator > 0 && p.rateDenominator > 0) {
            std::snprintf(text, sizeof text, "%g",
                          static_cast<double>(p.rateNumerator) / p.rateDenominator);
            rate = text;
            if (p.rateDenominator != 1)
                rate += " (" + std::to_string(p.rateNumerator) + "/" +
                        std::to_string(p.rateDenominator) + ")";
        }
        codec = p.codec.empty() ? "?" : p.codec;
        const std::string tag = FourccText(static_cast<int>(p.fourcc));
        // A code of 0 or one whose text has a dot in it is left out, and the codec name stands
        // alone.
        if (p.fourcc != 0 && tag.find('.') == std::string::npos)
            codec += " \"" + tag + "\"";
    }
    std::fprintf(to, "%s: %d frame%s of %dx%d%s at %s fps, %s, format %d \"%s\"\n", name.c_str(),
                 recorded.FrameCount(), recorded.FrameCount() == 1 ? "" : "s", recorded.Width(),
                 recorded.Height(), from.c_str(), rate.c_str(), codec.c_str(), job.format,
                 result.formatName.c_str());
}

}  // namespace

// Builds the job in steps that depend on each other: the format comes first, then the completed
// name, then the codec, which may follow from that name, and last the size, which may come from
// the first image. The checks after that need these results, and they run before RecordMovie
// touches the output, so a refused job leaves an existing OUT alone.
int RunRecord(const std::vector<std::string>& args) {
    const ParsedArgs parsed = ParseArgs(args, {{"--format", true},
                                               {"--size", true},
                                               {"--rate", true},
                                               {"--frames", true},
                                               {"--codec", true},
                                               {"--quality", true},
                                               {"-y", false},
                                               {"--overwrite", false}});
    if (parsed.help) {
        std::fputs(kHelp, stdout);
        return 0;
    }
    ExpectPositional(parsed, 1, static_cast<size_t>(-1), kUsage);

    // Used here for looking up formats and suffixes only; RecordMovie makes an object of its own
    // for the recording.
    std::unique_ptr<VELMMediaMovieServices, ServicesReleaser> services(
        new VELMMediaMovieServices());
    if (!services)
        Failure("out of memory");
    RecordJob job;
    job.file = parsed.positional[0];
    const bool piped = IsStandardOutputName(job.file);
    // Standard output is written as a file of its container would be.
    const std::string named = piped ? std::string("standard output") + kPipedSuffix : job.file;
    // Without --format the name decides, which is why standard output was given a name with the
    // .mkv suffix just above.
    job.format = parsed.Has("--format")
                     ? FormatIndexFromText(*services, parsed.Value("--format", ""))
                     : FormatForFile(*services, named);
    job.overwrite = parsed.Has("-y") || parsed.Has("--overwrite");
    const std::string formatName = FormatName(*services, job.format);
    job.rate = parsed.Has("--rate") ? ParseRate("--rate", parsed.Value("--rate", "")) : 25.0;
    // Without --size the width stays as RecordJob sets it; a width of 0 is read further down as
    // "not given".
    if (parsed.Has("--size"))
        ParseSize("--size", parsed.Value("--size", ""), &job.width, &job.height);
    // More frames than this would outgrow every engine's frame counter
    // long before they were done.
    constexpr int kMostFrames = 10000000;
    // 0 stands for "not given", which the option itself can't produce because its lowest value is
    // 1.
    const int frames = parsed.Has("--frames")
                           ? ParseInt("--frames", parsed.Value("--frames", ""), 1, kMostFrames)
                           : 0;

    if (piped && formatName != "VFW Codec")
        Failure("standard output: \"" + formatName + "\" cannot record onto a pipe (" +
                (formatName == "Still Image Capture"
                     ? std::string("it writes a file for each frame")
                     : std::string("it writes an AVI file, whose index and counts are completed "
                                   "at the end")) +
                "); standard output takes Matroska from \"VFW Codec\"");
    // The name the movie gets, as the library completes it.
    std::string completed = named;
    // Stills are left out because StillImageName completes their names itself, with a suffix of
    // its own.
    if (formatName != "Still Image Capture" && GetExtensionFromFile(completed.c_str()).length() < 2)
        completed += services->GetAvailableSuffixes()[job.format].str();
    // What messages call the movie.
    const std::string shown = piped ? "standard output" : completed;
    // Two format names are handled alike here: both get the suffix check, a default codec and
    // --quality.
    const bool vfw = formatName == "VFW Codec" || formatName == "Microsoft AVI";
    if (vfw) {
        // The platform writer takes the container from the suffix and
        // writes AVI for any other: a name that promises another container
        // is refused rather than filled with AVI.
        const std::vector<std::string>& suffixes = RecordedSuffixes();
        if (std::find(suffixes.begin(), suffixes.end(), FileExtension(completed)) == suffixes.end())
            Failure(shown + ": \"" + formatName + "\" records " +
                    (FileExtension(completed).empty()
                         ? "no container without a suffix"
                         : "no " + FileExtension(completed) + " container") +
                    "; name the movie .avi, .mkv, .mp4 or .mov");
    }
    if (parsed.Has("--codec")) {
        job.codec = ParseFourcc("--codec", parsed.Value("--codec", ""));
        if (formatName == "DirectShow Filter" || formatName == "Microsoft MPEG") {
            // DirectShow records with a compressor by its place in its list,
            // which holds the same compressors in the same order as the
            // Video for Windows one.
            std::vector<VELMMediaCompressorLine> lines(VELMMediaGetCompressors(nullptr, 0));
            lines.resize(static_cast<size_t>(
                VELMMediaGetCompressors(lines.data(), static_cast<int>(lines.size()))));
            int place = -1;
            for (size_t i = 0; i < lines.size(); ++i) {
                // Compared in upper case, so mjpg finds MJPG. The loop runs to the end, so of
                // several equal codes the last place counts.
                if (Upper(FourccText(static_cast<int>(lines[i].code))) ==
                    Upper(FourccText(job.codec)))
                    place = static_cast<int>(i);
            }
            // The sign is tested first, as -1 must not be used as an index. The uncompressed entry
            // is in the list but is refused like an unknown code.
            if (place < 0 ||
                lines[static_cast<size_t>(place)].code == VELMMediaFourcc('D', 'I', 'B', ' '))
                UsageError("\"" + formatName + "\" has no compressor \"" + FourccText(job.codec) +
                           "\" (see 'velmmedia formats')");
            // The place is set on the class and not in the job, so the codec is cleared to keep
            // RecordMovie from handing a four-character code to an engine that counts places.
            VELMMediaMovieCoreLib::SetCodecDirectShow(place);
            job.codec = 0;
        } else if (!vfw) {
            UsageError(
                "--codec chooses the compressor of \"VFW Codec\" and \"DirectShow "
                "Filter\"; \"" +
                formatName + "\" records with its own");
        }
    } else if (vfw) {
        job.codec = DefaultCompressor(completed);
    }
    if (parsed.Has("--quality")) {
        if (!vfw)
            UsageError("--quality is for \"VFW Codec\"; \"" + formatName +
                       "\" records at its own quality");
        // 0 to 100 on the command line, 0 to 10000 in the options record.
        VELMMediaSetCompressorQuality(100 *
                                      ParseInt("--quality", parsed.Value("--quality", ""), 0, 100));
    }

    std::vector<std::string> images;
    // Position 0 is OUT. Files and directories may be mixed, and a directory's images go in at the
    // place where it was named.
    for (size_t i = 1; i < parsed.positional.size(); ++i) {
        const std::string& input = parsed.positional[i];
        if (IsDirectory(input)) {
            const std::vector<std::string> found = ImagesInDirectory(input);
            images.insert(images.end(), found.begin(), found.end());
        } else {
            // Existence comes before the suffix, so a mistyped name is reported as missing and not
            // as the wrong kind of file.
            RequireReadableFile(input);
            if (!IsImageFileName(input))
                Failure(input + ": not a .jpg, .jpeg or .png file");
            images.push_back(input);
        }
    }
    // Passed along so that the recorder can refuse to write over one of its own sources, even with
    // -y.
    job.inputs = images;

    if (images.empty()) {
        if (job.width == 0) {
            job.width = 320;
            job.height = 240;
        }
        // 75 frames at the default rate of 25 make three seconds.
        job.frames = frames > 0 ? frames : 75;
        const int width = job.width, height = job.height;
        // Takes copies of the numbers, so the source does not depend on the job it is stored in.
        // The picture it returns is released by the recorder.
        job.source = [width, height](int n) {
            VELPixelImage* picture = TestPicture(width, height, n);
            if (!picture)
                Failure("out of memory");
            return picture;
        };
    } else {
        if (job.width == 0) {
            // Loaded only for its size and released at once; the source loads it again when frame
            // 0 is due.
            VELPixelImage* first = LoadImage(images[0]);
            first->GetSize(job.width, job.height);
            first->Release();
        }
        job.frames = frames > 0 ? frames : static_cast<int>(images.size());
        // The remainder repeats the list: three images and --frames 7 give 0, 1, 2, 0, 1, 2, 0.
        // This branch runs only with at least one image, so the divisor is never 0.
        job.source = [images](int n) {
            return LoadImage(images[static_cast<size_t>(n) % images.size()]);
        };
    }
    // The comparison is in upper case, so a code typed as h264 is caught too. Without this check
    // an odd size would be turned down only once the recording had begun.
    if (vfw && Upper(FourccText(job.codec)) == "H264" &&
        (job.width % 2 != 0 || job.height % 2 != 0)) {
        // For 321x241 the message offers 320x240 and 322x242. A width of 1 would round down to 0,
        // so the smaller size is held at 2 or more.
        const int evenWidth = job.width + job.width % 2, evenHeight = job.height + job.height % 2;
        const std::string smaller = std::to_string(std::max(2, job.width - job.width % 2)) + "x" +
                                    std::to_string(std::max(2, job.height - job.height % 2));
        Failure(shown + ": H.264 frames of " + std::to_string(job.width) + "x" +
                std::to_string(job.height) +
                " cannot be recorded: the encoder takes only even widths and heights (" + smaller +
                " or " + std::to_string(evenWidth) + "x" + std::to_string(evenHeight) +
                " would do), or choose another compressor such as --codec FMP4");
    }

    // Only a codec the user named is tried; the default follows from the suffix and skips the cost
    // of a trial. By now the suffix is known to be one of the recorded ones.
    if (vfw && parsed.Has("--codec") && !ContainerTakes(FileExtension(completed), job.codec)) {
        // Found by a trial recording, as 'formats' finds it: some pairs fail
        // only at the first frame, after the file was begun.
        std::string takers;
        for (const std::string& suffix : RecordedSuffixes()) {
            if (ContainerTakes(suffix, job.codec))
                takers += (takers.empty() ? "" : ", ") + suffix;
        }
        Failure(shown + ": the " + FileExtension(completed) + " container does not record \"" +
                FourccText(job.codec) + "\"" +
                (takers.empty() ? "; no container does" : "; it records into " + takers) +
                " (see 'velmmedia formats')");
    }
    // Anything below 8 would be cut down to 0, so both sides need at least one whole block of 8.
    if ((formatName == "DirectShow Filter" || formatName == "Microsoft MPEG") &&
        (job.width < 8 || job.height < 8))
        Failure(shown + ": \"" + formatName + "\" cannot record frames of " +
                std::to_string(job.width) + "x" + std::to_string(job.height) +
                ": it cuts sizes down to multiples of 8, so it takes 8x8 and more");

    // Its lookups are done, so this object is let go before RecordMovie creates the one that
    // records.
    services.reset();
    if (piped) {
        job.file = "-";
        // The job is captured by reference, which holds because it outlives the call below. The
        // summary goes to standard error, as standard output carries the movie itself.
        job.beforeCommit = [&job](const std::string& written) {
            RecordResult done;
            done.file = "standard output";
            done.formatName = "VFW Codec";
            PrintRecorded(stderr, "standard output", written, job, done);
        };
        RecordMovie(job);
        return 0;
    }
    const RecordResult result = RecordMovie(job);
    // There is no single movie file to read back here, so the summary is put together from the
    // names of the stills and the size of the first.
    if (result.formatName == "Still Image Capture") {
        // The stills themselves: their number and the first one's size.
        VELMMediaMovieServices* names = new VELMMediaMovieServices();
        const std::string first = StillImageName(*names, result.file, 0);
        // Numbers run from 0, so the last still of 75 frames ends in _74.
        const std::string last = StillImageName(*names, result.file, result.frames - 1);
        names->Release();
        int width = 0, height = 0;
        // The recording has already succeeded at this point, so a first still that can't be loaded
        // does not fail the run; the size is then printed as 0x0.
        try {
            VELPixelImage* image = LoadImage(first);
            image->GetSize(width, height);
            image->Release();
        } catch (const ToolError&) {
        }
        std::printf("%s: %d still image%s of %dx%d, %s to %s, format %d \"%s\"\n",
                    result.file.c_str(), result.frames, result.frames == 1 ? "" : "s", width,
                    height, first.c_str(), last.c_str(), job.format, result.formatName.c_str());
        return 0;
    }
    // After the commit the movie stands under its final name, so the same name serves for reading
    // and for printing.
    PrintRecorded(stdout, result.file, result.file, job, result);
    return 0;
}

}  // namespace velmtool
