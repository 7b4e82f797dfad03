// What the subcommands of velmmedia share: their error type, the option
// parser, the progress display, the moving test picture, and a reader that
// opens a movie through the movie services under the first format that can
// read it.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "backends/vfw/VELFFmpegProbe.h"

class VELMMediaMovieServices;
class VELPixelImage;

namespace velmtool {

// Exit codes: 1 for a file or library failure, 2 for a usage error.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Thrown by a subcommand; main prints the message as the one line on
// standard error and exits with the code.
struct ToolError {
    int exitCode;
    std::string message;
};

[[noreturn]] void UsageError(const std::string& message);
[[noreturn]] void Failure(const std::string& message);

// The reason the system gives for errno, as a clause ": <reason>".
std::string SystemReason(int error);
// The library's message about its last failure, as a clause "
// (library: <message>)", or "" when it says nothing more than that there was
// a failure.
std::string LibraryReason(const VELMMediaMovieServices& services);
// Both clauses, the system's left out when the library's message already
// gives it.
std::string BothReasons(const std::string& system, const std::string& library);

// One option a subcommand takes. Flags take no value; the others take the
// next argument, or the text after "=".
struct OptionRule {
    const char* name;  // with its dashes: "--format"
    bool takesValue;
};

struct ParsedArgs {
    bool help = false;
    std::vector<std::string> positional;
    std::vector<std::pair<std::string, std::string>> options;

    bool Has(const std::string& name) const;
    // The last value given, or the fallback.
    std::string Value(const std::string& name, const std::string& fallback) const;
};

// Throws a usage error for an option not in the list and for a missing
// value; "--" ends the options.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionRule>& rules);
// Throws a usage error unless the count of positional arguments is in the
// range.
void ExpectPositional(const ParsedArgs& args, size_t least, size_t most, const char* usage);

// Whole numbers within a range, "WxH" sizes and rates; a usage error names
// the option when the text is not one.
int ParseInt(const std::string& option, const std::string& text, int least, int most);
void ParseSize(const std::string& option, const std::string& text, int* width, int* height);
double ParseRate(const std::string& option, const std::string& text);
// "MJPG" (four characters, shorter codes padded with blanks) or "0"; packed
// little-endian.
int ParseFourcc(const std::string& option, const std::string& text);
// The code as four characters, unprintable ones as '.'; "0" for none.
std::string FourccText(int code);

// A format given as its 1-based index or its name (case-insensitive).
// Throws a usage error listing the names when there is no such row.
int FormatIndexFromText(VELMMediaMovieServices& services, const std::string& text);
std::string FormatName(VELMMediaMovieServices& services, int index);
// The format to record a file in: among the rows whose suffix is the file's
// extension, the services' current format when it is one of them, else the
// first; the current format when none matches.
int FormatForFile(VELMMediaMovieServices& services, const std::string& file);
// FormatIndexFromText on a movie services object of its own.
int ResolveFormat(const std::string& text);

// File checks that give the system's reason before the library is asked.
void RequireReadableFile(const std::string& path);
// The path exists (any kind of file).
bool PathExists(const std::string& path);
bool IsDirectory(const std::string& path);
// The path itself (not what a link names) is a regular file.
bool IsRegularFile(const std::string& path);
// Removes what a failed write left at the path, when that is a regular
// file: a link or a device (/dev/stdout) named as the output is not ours.
void RemovePartialOutput(const std::string& path);
// True when both paths name the same file (device and inode, links
// followed); false when either does not exist.
bool SameFile(const std::string& a, const std::string& b);

// One output file written so that no file the run did not make is ever
// truncated or removed. Prepare checks the name: a directory is refused, an
// existing file is refused unless it may be replaced (-y, --overwrite), and
// so is a name that is one of the inputs. The output is then written under
// Path(): a new file of a temporary name in the target's folder (with the
// target's extension, which the movie writers go by), or the device itself
// when the name is a device (/dev/stdout). Commit renames it into place; a
// link named as the output is written through and stays. A file not
// committed is removed when the object goes.
class OutputFile {
  public:
    OutputFile() = default;
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    void Prepare(const std::string& target, bool overwrite,
                 const std::vector<std::string>& inputs = {});
    const std::string& Path() const { return _path; }
    const std::string& Target() const { return _target; }
    // Whether the target named an existing file when Prepare looked.
    bool Existed() const { return _existed; }
    // Puts the file in place: replacing what stands there only when
    // Prepare allowed it. Throws a failure when the rename fails.
    void Commit();
    // Puts the file in place only where nothing stands, -y or not: what a
    // failed recording keeps never replaces a file.
    void CommitNew() {
        _overwrite = false;
        Commit();
    }
    // Removes the temporary file now.
    void Discard();

  private:
    std::string _target;  // the name given
    std::string _final;   // where the file goes (a link's destination)
    std::string _path;    // where it is written
    bool _temporary = false;
    bool _overwrite = false;
    bool _existed = false;
    unsigned _mode = 0644;  // of the file put in place
};

// The refusal of an existing output, as every command words it.
[[noreturn]] void ExistsFailure(const std::string& path);
// Makes the directory (one level) unless it exists as a directory.
void MakeDirectory(const std::string& path);
// Why a file cannot be created at the path, as the system sees it (a
// clause ": <reason>"); "" when nothing stands in the way.
std::string CannotCreateReason(const std::string& path);
// The extension of the file name, dot included, in lower case; "" when it
// has none.
std::string FileExtension(const std::string& file);
// path + separator + name, with no doubled separator.
std::string JoinPath(const std::string& directory, const std::string& name);

// Frames done, frames per second and time left, redrawn in place on standard
// error when it is a terminal; otherwise one plain line when done.
class Progress {
  public:
    // total 0: unknown.
    Progress(const std::string& verb, int total);
    void Update(int done);
    // Ends the display with the final count.
    void Finish(int done);
    // Ends the display before a failure, whose message is then the only
    // line a failed run adds: only a bar drawn on a terminal is ended.
    void Abandon();

  private:
    std::string _verb;
    int _total;
    bool _terminal;
    std::chrono::steady_clock::time_point _start;
    std::chrono::steady_clock::time_point _lastDraw;
    bool _drawn = false;
};

// The moving test picture of frame n: a gradient with a square that moves
// across it and a bar that counts the frames. RGBA, bottom row first; the
// caller releases it. Null when it cannot be made.
VELPixelImage* TestPicture(int width, int height, int frame);

// A movie opened for reading through its own movie services, with what the
// file itself holds beside it (velplatform::ProbeMovie).
class MovieReader {
  public:
    MovieReader();
    ~MovieReader();
    MovieReader(const MovieReader&) = delete;
    MovieReader& operator=(const MovieReader&) = delete;

    // formatIndex 0: the format that reads every frame of the file: the
    // built-in "Generic AVI" for an AVI file it reads, else "VFW Codec";
    // still images (.jpg, .jpeg) with "Still Image Capture". Throws a
    // failure naming the file, the system's reason and the library's.
    void Open(const std::string& file, int formatIndex);

    int FormatIndex() const { return _format; }
    std::string FormatName() const;
    int Width() const { return _width; }
    int Height() const { return _height; }
    // Frames a second as the library reports them.
    double Rate() const { return _rate; }
    // How the movie's display matrix says it is shown: degrees
    // counter-clockwise, as ffprobe prints them, after a mirror when
    // Mirrored(); the size above is the one shown (unless VELM_AUTOROTATE=0).
    int Rotation() const { return _rotation; }
    bool Mirrored() const { return _mirrored != 0; }
    // The compressor code the library reports for the movie (0: none known).
    int Compressor() const { return _compressor; }
    // The frame count as the library reports it.
    int ReportedCount() const { return _reported; }
    // The frames that can be read: the reported count, less a last index
    // that yields no frame, and never more than the file holds; 0 when
    // neither the library nor the file knows the count.
    int FrameCount() const { return _frames; }
    // What the file holds, read from it; Probed() is false for still images
    // and for files libavformat cannot read.
    bool Probed() const { return _probed; }
    const velplatform::ProbedMovie& Probe() const { return _probe; }

    // Frame `Position()` as a new image (the caller releases it); null at
    // the end of the movie.
    VELPixelImage* Next();
    // Frame n as a new image, asked of the library by its number; null when
    // it cannot be read.
    VELPixelImage* Frame(int n);
    int Position() const { return _position; }
    // A series of stills: the file that stands for frame n when there is one
    // but the library gave no frame from it (not a JPEG it decodes, too
    // large, not a regular file); "" otherwise, and for every other movie.
    std::string UnreadableStill(int n) const;

  private:
    bool TryFormat(const std::string& file, int formatIndex);
    void Close();

    VELMMediaMovieServices* _services;
    bool _open = false;
    int _format = 0;
    int _width = 0;
    int _height = 0;
    double _rate = 0.0;
    int _rotation = 0;
    int _mirrored = 0;
    int _compressor = 0;
    int _reported = 0;
    int _frames = 0;
    int _position = 0;
    std::string _file;  // as opened
    // Frame 0, read while opening.
    VELPixelImage* _first = nullptr;
    std::string _lastReason;
    bool _probed = false;
    velplatform::ProbedMovie _probe;
    // The library completes a name without an extension with ".avi": such a
    // file is opened through a link of another name in a directory of our
    // own, removed on close.
    std::string _aliasDirectory;
    std::string _alias;
};

}  // namespace velmtool
