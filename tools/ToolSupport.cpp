/*
 * Gives the subcommands their common groundwork: turning arguments into checked values, choosing a
 * format, writing output, showing progress and reading movies. Trouble is reported by throwing a
 * ToolError, so cleanup rests on destructors or on a catch that releases and rethrows. Output goes
 * to a temporary file that Prepare creates and Commit moves to its final name; without Commit it
 * is removed. Reading starts with Open, which tries formats until one delivers frame 0, after
 * which Next and Frame share one position.
 */
#include "ToolSupport.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <climits>
#include <cstdio>
#include <cstring>

#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieCodec.h"
#include "movie/VELMMediaMovieServices.h"

namespace velmtool {

void UsageError(const std::string& message) {
    throw ToolError{kExitUsage, message};
}

void Failure(const std::string& message) {
    throw ToolError{kExitFailure, message};
}

// Takes the error number as an argument, so a caller can save errno before cleanup calls change it
// and still word the reason afterwards.
std::string SystemReason(int error) {
    return std::string(": ") + std::strerror(error);
}

std::string LibraryReason(const VELMMediaMovieServices& services) {
    std::string text = services.GetLastErrorMsg().str();
    // Trailing blanks (and the lone blank of a failure without a return
    // code) carry nothing.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    // The general failure text names no cause, so it is dropped like an empty one and the caller's
    // message ends without a library clause.
    if (text.empty() || text == "Video Library failure")
        return "";
    return " (library: " + text + ")";
}

// The size test comes first because the reason is searched for without its leading ": ". An empty
// reason would be found in any text and wrongly drop the system's clause, and substr(2) throws on
// a string shorter than two characters.
std::string BothReasons(const std::string& system, const std::string& library) {
    // The system's clause is ": <reason>"; the library may quote the reason.
    if (system.size() > 2 && library.find(system.substr(2)) != std::string::npos)
        return library;
    return system + library;
}

// ---------------------------------------------------------------------------
// Options

bool ParsedArgs::Has(const std::string& name) const {
    for (const auto& option : options) {
        if (option.first == name)
            return true;
    }
    return false;
}

// Scans to the end so that the last occurrence wins: "--rate 10 --rate 25" gives "25". An option
// given without taking a value yields "", not the fallback.
std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const {
    std::string value = fallback;
    for (const auto& option : options) {
        if (option.first == name)
            value = option.second;
    }
    return value;
}

// Walks the arguments once, keeping options in the order given, repeats included. Help is only
// noted, so a bad option after it still throws.
ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionRule>& rules) {
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" is shorter than two characters and so counts as a positional argument, as
        // does everything after "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed.positional.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            parsed.help = true;
            continue;
        }
        // Only the first '=' splits, so a value may itself contain one. Without '=', find gives
        // npos and substr returns the whole argument as the name.
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const OptionRule* rule = nullptr;
        for (const OptionRule& candidate : rules) {
            if (name == candidate.name)
                rule = &candidate;
        }
        if (!rule)
            UsageError("unknown option '" + name + "'");
        if (!rule->takesValue) {
            if (equals != std::string::npos)
                UsageError("option '" + name + "' takes no value");
            parsed.options.emplace_back(name, "");
        } else if (equals != std::string::npos) {
            parsed.options.emplace_back(name, arg.substr(equals + 1));
        } else if (i + 1 < args.size()) {
            // The next argument is taken whatever it looks like, even with a leading '-'.
            // Advancing i here keeps the loop from reading the value again as an argument of its
            // own.
            parsed.options.emplace_back(name, args[++i]);
        } else {
            UsageError("option '" + name + "' needs a value");
        }
    }
    return parsed;
}

void ExpectPositional(const ParsedArgs& args, size_t least, size_t most, const char* usage) {
    if (args.positional.size() < least)
        UsageError(std::string("missing arguments; usage: ") + usage);
    // Positions count from 0, so positional[most] is the first argument beyond those allowed.
    if (args.positional.size() > most)
        UsageError("unexpected argument '" + args.positional[most] + "'; usage: " + usage);
}

int ParseInt(const std::string& option, const std::string& text, int least, int most) {
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    // A character left at end refuses text such as "12x". The range is checked while the value is
    // still a long; since both bounds are ints, the cast below cannot lose anything.
    if (text.empty() || *end != '\0' || errno == ERANGE || value < least || value > most)
        UsageError(option + " wants a whole number from " + std::to_string(least) + " to " +
                   std::to_string(most) + ", not '" + text + "'");
    return static_cast<int>(value);
}

void ParseSize(const std::string& option, const std::string& text, int* width, int* height) {
    // Splits at the first x: "640x480" gives 640 and 480, while "640x480x2" leaves "480x2" for the
    // height, which ParseInt refuses. An empty side, as in "x480", is refused there too.
    const size_t x = text.find_first_of("xX");
    if (x == std::string::npos)
        UsageError(option + " wants WIDTHxHEIGHT, not '" + text + "'");
    // Larger frames than this are not what a command-line recording is for,
    // and keep width x height x 4 well inside 32 bits.
    constexpr int kLargest = 8192;
    *width = ParseInt(option + " width", text.substr(0, x), 1, kLargest);
    *height = ParseInt(option + " height", text.substr(x + 1), 1, kLargest);
}

double ParseRate(const std::string& option, const std::string& text) {
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // strtod accepts "inf" and "nan", and turns an overflow such as "1e999" into infinity. NaN
    // would pass both comparisons, since each is false for it, so isfinite has to be asked as
    // well.
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0.0 || value > 1000.0)
        UsageError(option + " wants frames per second above 0 and at most 1000, not '" + text +
                   "'");
    return value;
}

int ParseFourcc(const std::string& option, const std::string& text) {
    // The single character "0" stands for code zero, and FourccText writes zero back the same way.
    if (text == "0")
        return 0;
    if (text.empty() || text.size() > 4)
        UsageError(option + " wants a code of one to four characters, such as MJPG, not '" + text +
                   "'");
    std::string code = text;
    // Shorter codes are filled with blanks on the right, so "DIB" is packed as "DIB ".
    code.resize(4, ' ');
    // The loop runs from the last character to the first, which leaves the first in the lowest
    // byte: "MJPG" becomes 0x47504A4D.
    uint32_t packed = 0;
    for (int i = 3; i >= 0; --i)
        packed = packed << 8 | static_cast<unsigned char>(code[static_cast<size_t>(i)]);
    return static_cast<int>(packed);
}

std::string FourccText(int code) {
    if (code == 0)
        return "0";
    std::string text;
    // Unsigned, so that the shifts below bring in zeros even when the code is a negative int.
    // Bytes are read lowest first, the reverse of the packing in ParseFourcc.
    const auto packed = static_cast<uint32_t>(code);
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(packed >> (8 * i));
        // Bytes outside printable ASCII become '.', so the text of such a code does not parse back
        // to the same code.
        text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    return text;
}

namespace {

std::string Lower(std::string text) {
    // The cast to unsigned char matters: tolower is undefined for negative values other than EOF,
    // which a plain char above 0x7F may be.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

// Text made up of digits is read as an index counted from 1; other text is compared with the
// format names without regard to case. No match ends in a usage error, so a result is an index in
// the list.
int FormatIndexFromText(VELMMediaMovieServices& services, const std::string& text) {
    const VELListValVELUnicodeString& formats = services.GetAvailableFormats();
    if (!text.empty() && std::all_of(text.begin(), text.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        // The upper bound is kept at 1 or more so that an empty list does not give a range from 1
        // to 0. The test below then still refuses the index, and the text falls through to the
        // name search.
        const int index = ParseInt("--format", text, 1, std::max(1, formats.Size()));
        if (index <= formats.Size())
            return index;
    }
    std::string names;
    for (int i = 1; i <= formats.Size(); ++i) {
        if (Lower(formats[i].str()) == Lower(text))
            return i;
        // The list for the error message grows while the search runs, so it is complete exactly
        // when no name matched.
        names += (i > 1 ? ", " : "") + std::to_string(i) + " \"" + formats[i].str() + "\"";
    }
    UsageError("no format '" + text + "'; the formats are " + names);
}

// Picks the format by the file's extension. Where several formats share a suffix, the one the
// services already have set wins, else the first. With suffixes .avi, .avi, .mov and "A.AVI",
// current format 2 stays 2, while current format 3 gives 1. An unknown extension keeps the current
// format.
int FormatForFile(VELMMediaMovieServices& services, const std::string& file) {
    const int fallback = services.GetMovieFormat();
    const std::string extension = FileExtension(file);
    const VELListValVELUnicodeString& suffixes = services.GetAvailableSuffixes();
    int first = 0;
    for (int i = 1; i <= suffixes.Size(); ++i) {
        if (Lower(suffixes[i].str()) != extension)
            continue;
        if (i == fallback)
            return i;
        if (first == 0)
            first = i;
    }
    return first != 0 ? first : fallback;
}

int ResolveFormat(const std::string& text) {
    VELMMediaMovieServices* services = new VELMMediaMovieServices();
    if (!services)
        Failure("out of memory");
    // The services object is released by hand, so the usage error that an unknown format throws
    // has to be caught, the object released, and the same error passed on.
    try {
        const int index = FormatIndexFromText(*services, text);
        services->Release();
        return index;
    } catch (...) {
        services->Release();
        throw;
    }
}

std::string FormatName(VELMMediaMovieServices& services, int index) {
    const VELListValVELUnicodeString& formats = services.GetAvailableFormats();
    // The index is checked before it is used, so 0 or a number past the end gives "?" rather than
    // a bad access.
    return index >= 1 && index <= formats.Size() ? formats[index].str() : "?";
}

// ---------------------------------------------------------------------------
// Files

void RequireReadableFile(const std::string& path) {
    // stat follows links, so a link to a regular file passes. The type is checked before the open,
    // which then shows whether the file may be read: stat itself needs no read permission on it.
    struct stat status;
    if (::stat(path.c_str(), &status) != 0)
        Failure(path + SystemReason(errno));
    if (S_ISDIR(status.st_mode))
        Failure(path + SystemReason(EISDIR));
    if (!S_ISREG(status.st_mode))
        Failure(path + ": not a regular file");
    // O_NONBLOCK: nothing here waits on a file that is swapped for a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        Failure(path + SystemReason(errno));
    ::close(fd);
}

bool PathExists(const std::string& path) {
    struct stat status;
    // lstat does not follow links, so a link whose target is gone still counts as existing.
    return ::lstat(path.c_str(), &status) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat status;
    // Follows links, so a link to a directory counts as one.
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void RemovePartialOutput(const std::string& path) {
    // IsRegularFile looks at the path itself, so a link, a device or a pipe is left in place and
    // only a plain file is removed.
    if (IsRegularFile(path))
        std::remove(path.c_str());
}

// Compares device and inode rather than names, so different spellings, symbolic links and hard
// links of one file all match. When either path cannot be examined the answer is false.
bool SameFile(const std::string& a, const std::string& b) {
    struct stat first, second;
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 &&
           first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

void ExistsFailure(const std::string& path) {
    Failure(path + ": already exists; -y (--overwrite) replaces it");
}

namespace {

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    // "a/b.avi" gives "a", "/b.avi" gives "/" and "b.avi" gives ".", so the result is never empty
    // and can be opened or joined.
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Where a chain of links ends (the path itself when it is no link); the
// end need not exist.
std::string FollowLinks(std::string path) {
    // As many links as the system itself follows before it gives up.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat status;
        if (::lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode))
            return path;
        // The link's size tells how long its target is; where it is reported as 0, room for 255
        // characters is used instead.
        std::vector<char> target(static_cast<size_t>(status.st_size > 0 ? status.st_size : 255) +
                                 1);
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size() - 1);
        if (n < 0)
            return path;
        // readlink writes no terminating zero, so the string is built from the count it returned.
        const std::string destination(target.data(), static_cast<size_t>(n));
        // A relative target counts from the directory of the link, not from the current one:
        // "out/link" pointing to "real/m.avi" leads to "out/real/m.avi".
        path = !destination.empty() && destination[0] == '/'
                   ? destination
                   : JoinPath(DirectoryOf(path), destination);
    }
    return path;
}

}  // namespace

// An output that was not committed, for instance because an exception passed through, leaves no
// temporary file behind.
OutputFile::~OutputFile() {
    Discard();
}

// Settles where the output may go before any frame is written. Afterwards _path is the name to
// write to: a temporary file beside the target, or the device or pipe itself. The checks come
// before the file is created, so a refusal leaves nothing to clean up.
void OutputFile::Prepare(const std::string& target, bool overwrite,
                         const std::vector<std::string>& inputs) {
    Discard();
    _target = target;
    _overwrite = overwrite;
    // Resolved now so that Commit replaces the file a link leads to and keeps the link; renaming
    // onto the link's own name would replace the link.
    _final = FollowLinks(target);
    for (const std::string& input : inputs) {
        // Applies even with overwrite set, since replacing an input would destroy what the command
        // reads.
        if (SameFile(input, _final))
            Failure(target + ": is the input " + input + "; name another output");
    }
    struct stat status;
    _existed = ::stat(_final.c_str(), &status) == 0;
    if (_existed && S_ISDIR(status.st_mode))
        Failure(target + SystemReason(EISDIR));
    if (_existed && !S_ISREG(status.st_mode)) {
        // A device or a pipe is written as it is: nothing on it is lost.
        _path = _final;
        // Without a temporary file both Commit and Discard have nothing to do.
        _temporary = false;
        return;
    }
    if (_existed && !overwrite)
        ExistsFailure(target);
    // A file replaced keeps its permissions; a new one gets the user's.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The mask leaves permission bits without the file type. A new file under umask 022 gets 0666
    // & ~022 = 0644.
    _mode = _existed ? status.st_mode & 07777 : 0666 & ~mask;
    // A new file beside the target, with its extension: ".name-XXXXXX.ext".
    const std::string directory = DirectoryOf(_final);
    const size_t slash = _final.find_last_of('/');
    const std::string name = slash == std::string::npos ? _final : _final.substr(slash + 1);
    const size_t dot = name.rfind('.');
    // A dot in first place starts a hidden name, not an extension, so ".clip" has the stem ".clip"
    // and no extension.
    const std::string extension = dot != std::string::npos && dot > 0 ? name.substr(dot) : "";
    const std::string stem = name.substr(0, name.size() - extension.size());
    // "out/clip.avi" gives "out/.clip-XXXXXX.avi". Staying in the target's directory lets Commit
    // rename within one file system, where a rename needs no copying.
    std::string pattern = JoinPath(directory, "." + stem + "-XXXXXX" + extension);
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkstemps fills in the X's in the buffer itself, hence the writable copy, and needs the
    // extension's length to know where they end. The descriptor is then closed: the file holds the
    // name until the writer opens _path.
    const int fd = ::mkstemps(buffer.data(), static_cast<int>(extension.size()));
    if (fd < 0)
        Failure(target + SystemReason(errno));
    ::close(fd);
    _path = buffer.data();
    _temporary = true;
}

// Gives the finished file its mode and its final name. Call it once the writer is done with _path.
// On failure the temporary file is removed before the error is thrown.
void OutputFile::Commit() {
    if (!_temporary)
        return;
    // mkstemps makes the file private.
    ::chmod(_path.c_str(), _mode);
    int result = 0;
    if (_overwrite) {
        // A rename replaces the old file in one step, so the final name leads to either the old
        // content or the new, never to a half-written file.
        result = std::rename(_path.c_str(), _final.c_str());
    } else {
        // Prepare found the name free, but another program may have taken it while frames were
        // written. With this flag the rename then fails with EEXIST instead of replacing that
        // file.
        result = ::renameat2(AT_FDCWD, _path.c_str(), AT_FDCWD, _final.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a link fails as well when the
            // name is taken.
            result = ::link(_path.c_str(), _final.c_str());
            if (result == 0)
                ::unlink(_path.c_str());
        }
    }
    if (result != 0) {
        // Saved first, because the unlink in Discard may change errno.
        const int error = errno;
        Discard();
        if (error == EEXIST)
            ExistsFailure(_target);
        Failure(_target + SystemReason(error));
    }
    // From here the destructor must not remove anything: the temporary name is gone and _path
    // names the finished file.
    _temporary = false;
    _path = _final;
}

// Harmless to repeat: after the first call, or after Commit, _temporary is false and nothing is
// unlinked.
void OutputFile::Discard() {
    if (_temporary)
        ::unlink(_path.c_str());
    _temporary = false;
}

void MakeDirectory(const std::string& path) {
    if (IsDirectory(path))
        return;
    if (PathExists(path))
        Failure(path + SystemReason(ENOTDIR));
    // Creates one level only, so the parent must exist. The umask narrows the 0777.
    if (::mkdir(path.c_str(), 0777) != 0)
        Failure(path + SystemReason(errno));
}

// Why a file cannot be created at the path, as the system sees it; "" when
// nothing stands in the way.
std::string CannotCreateReason(const std::string& path) {
    if (IsDirectory(path))
        return SystemReason(EISDIR);
    if (PathExists(path))
        return ::access(path.c_str(), W_OK) == 0 ? "" : SystemReason(errno);
    const size_t slash = path.find_last_of("/\\");
    // Keeps the slash, so that "/clip.avi" checks "/" and not an empty name.
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    // Adding an entry to a directory takes both write and search permission on it.
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        return SystemReason(errno);
    return "";
}

// Returns the extension in lower case with its dot: "Clip.AVI" gives ".avi". A dot in a directory
// name, as in "a.b/c", or one that starts the file name, as in ".clip", gives "".
std::string FileExtension(const std::string& file) {
    const size_t slash = file.find_last_of("/\\");
    const size_t dot = file.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash) ||
        dot == (slash == std::string::npos ? 0 : slash + 1))
        return "";
    return Lower(file.substr(dot));
}

std::string JoinPath(const std::string& directory, const std::string& name) {
    if (directory.empty())
        return name;
    const char last = directory.back();
    return last == '/' || last == '\\' ? directory + name : directory + "/" + name;
}

// ---------------------------------------------------------------------------
// Progress

namespace {

std::string Duration(double seconds) {
    // Rounds to whole seconds and holds negative values at 0. 125.4 becomes "2:05"; minutes are
    // not carried into hours, so 3725 becomes "62:05".
    const long whole = std::lround(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

// _lastDraw copies _start, which works because the class declares _start first and members are
// initialized in that order.
Progress::Progress(const std::string& verb, int total)
    : _verb(verb),
      _total(total),
      _terminal(::isatty(STDERR_FILENO) == 1),
      _start(std::chrono::steady_clock::now()),
      _lastDraw(_start) {}

// Redraws the line in place. The first call draws whatever the time, and so does one that reaches
// a known total, so the bar is not left short of full by the time limit.
void Progress::Update(int done) {
    if (!_terminal)
        return;
    const auto now = std::chrono::steady_clock::now();
    // A redraw ten times a second is enough to read, and cheap.
    if (_drawn && now - _lastDraw < std::chrono::milliseconds(100) &&
        !(_total > 0 && done >= _total))
        return;
    _lastDraw = now;
    _drawn = true;
    const double seconds = std::chrono::duration<double>(now - _start).count();
    const double fps = seconds > 0.0 ? done / seconds : 0.0;
    std::string line = "\r" + _verb + " ";
    char text[96];
    if (_total > 0) {
        constexpr int kBarWidth = 30;
        // Widened to long long so that 30 times a large count cannot overflow, and capped at the
        // total so that the dots below do not get a negative count. 45 of 120 frames give 30 * 45
        // / 120 = 11 marks and 19 dots.
        const int filled =
            static_cast<int>(static_cast<long long>(kBarWidth) * std::min(done, _total) / _total);
        line += "[" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] ";
        // The frames left at the average rate so far: 75 left at 25 frames per second give 3
        // seconds, shown as "0:03".
        const double left = fps > 0.0 ? (_total - done) / fps : 0.0;
        std::snprintf(text, sizeof text, "%d/%d frames  %.1f fps  %s left", done, _total, fps,
                      Duration(left).c_str());
    } else {
        std::snprintf(text, sizeof text, "%d frames  %.1f fps", done, fps);
    }
    line += text;
    // Clear what a longer earlier line left.
    line += "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

void Progress::Finish(int done) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - _start).count();
    const double fps = seconds > 0.0 ? done / seconds : 0.0;
    if (_terminal) {
        // Lifts the limit on redraws, so the final count is shown even when the last draw was a
        // moment ago or the total is unknown.
        _drawn = false;
        Update(done);
        std::fputc('\n', stderr);
    } else {
        std::fprintf(stderr, "%s %d frames in %.2f s (%.1f fps)\n", _verb.c_str(), done, seconds,
                     fps);
    }
    std::fflush(stderr);
}

void Progress::Abandon() {
    // Moves off the bar's line so that the error message starts on a fresh one. Clearing _drawn
    // below makes a second call do nothing.
    if (_terminal && _drawn) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    _drawn = false;
}

// ---------------------------------------------------------------------------
// Test picture

VELPixelImage* TestPicture(int width, int height, int frame) {
    // Passes no pixels in, so the buffer is asked for below; when it cannot be had, the image is
    // released here because the caller gets only null.
    auto* image = new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                    VELPixelImage::TakeOwnership);
    if (!image)
        return nullptr;
    unsigned char* pixels = image->GetPixelsToModify();
    if (!pixels) {
        image->Release();
        return nullptr;
    }
    // A quarter of the shorter side, but at least one pixel; the travel lengths are held at 1 or
    // more as well, so the modulo below does not divide by zero.
    const int side = std::max(1, std::min(width, height) / 4);
    const int travelX = std::max(1, width - side);
    const int travelY = std::max(1, height - side);
    // The square bounces, so that every frame differs from the one before.
    const int px = (frame * 4) % (2 * travelX);
    const int py = (frame * 3) % (2 * travelY);
    const int squareX = px < travelX ? px : 2 * travelX - px;
    const int squareY = py < travelY ? py : 2 * travelY - py;
    // A bar along the top whose length counts the frames.
    const int barHeight = std::max(1, height / 30);
    // Grows by 7 pixels a frame and starts over at the width: at 320 pixels, frame 45 gives 315
    // and frame 46 gives 322 % 320 = 2.
    const int barLength = width > 0 ? (frame * 7) % width : 0;
    for (int row = 0; row < height; ++row) {
        // Rows are stored bottom first; y counts from the top.
        const int y = height - 1 - row;
        // Widened before multiplying, so the offset of a row in a large picture is not computed in
        // int.
        unsigned char* p = pixels + static_cast<size_t>(row) * static_cast<size_t>(width) * 4;
        for (int x = 0; x < width; ++x, p += 4) {
            const bool inSquare =
                x >= squareX && x < squareX + side && y >= squareY && y < squareY + side;
            const bool inBar = y < barHeight && x < barLength;
            if (inSquare) {
                p[0] = 255, p[1] = 220, p[2] = 0;
            } else if (inBar) {
                p[0] = 255, p[1] = 255, p[2] = 255;
            } else {
                p[0] = static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
                p[1] = static_cast<unsigned char>(y * 255 / std::max(1, height - 1));
                // Blue steps by 2 from 96 to at most 222 and repeats after 64 frames, which keeps
                // it within a byte.
                p[2] = static_cast<unsigned char>(96 + (frame * 2) % 128);
            }
            p[3] = 255;
        }
    }
    return image;
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// The file starts as a RIFF AVI file does.
bool LooksLikeAvi(const std::string& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in)
        return false;
    unsigned char head[12] = {0};
    const size_t n = std::fread(head, 1, sizeof head, in);
    std::fclose(in);
    // Bytes 4 to 7 hold the RIFF size and are not compared. A file shorter than 12 bytes does not
    // match.
    return n == sizeof head && std::memcmp(head, "RIFF", 4) == 0 &&
           std::memcmp(head + 8, "AVI ", 4) == 0;
}

// Returns the index counted from 1, or 0 when no format has the name, which Open tests before it
// offers the AVI formats.
int FormatRow(const VELListValVELUnicodeString& formats, const char* name) {
    for (int i = 1; i <= formats.Size(); ++i) {
        if (formats[i] == name)
            return i;
    }
    return 0;
}

}  // namespace

MovieReader::MovieReader() : _services(nullptr) {}

// Closes the movie before the link it may have been opened through goes away, and removes the link
// before its directory, since rmdir takes only an empty one.
MovieReader::~MovieReader() {
    Close();
    if (!_alias.empty())
        ::unlink(_alias.c_str());
    if (!_aliasDirectory.empty())
        ::rmdir(_aliasDirectory.c_str());
}

// Releases what one attempt holds, in order: the kept frame, the open movie, then the services.
// The link stays, because TryFormat calls this before each attempt and may open the same link
// again. Calling it twice does no harm.
void MovieReader::Close() {
    if (_first) {
        _first->Release();
        _first = nullptr;
    }
    if (_services) {
        if (_open)
            _services->CloseMovieFile(nullptr);
        _services->Release();
        _services = nullptr;
    }
    _open = false;
}

std::string MovieReader::FormatName() const {
    return _services ? velmtool::FormatName(*_services, _format) : "?";
}

// True means the file opened and frame 0 was read; only then are size, rate, counts and position
// filled in. On false, _lastReason says why, and what was opened stays until the next Close.
bool MovieReader::TryFormat(const std::string& file, int formatIndex) {
    Close();
    // A facade of its own for each attempt: what one format's reader keeps
    // (track size, rate) never shows through another's answers.
    _services = new VELMMediaMovieServices();
    if (!_services)
        Failure("out of memory");
    _services->SetMovieFormat(formatIndex);
    if (_services->OpenMovieFile(file.c_str()) != 0) {
        _lastReason = "cannot be opened as " + velmtool::FormatName(*_services, formatIndex) +
                      LibraryReason(*_services);
        return false;
    }
    _open = true;
    VELPixelImage* first = nullptr;
    if (_services->GetImageFrame(&first, nullptr, 0, 1, 0) != 0 || !first) {
        if (first)
            first->Release();
        _lastReason = "no frame can be read as " + velmtool::FormatName(*_services, formatIndex) +
                      LibraryReason(*_services);
        // Stills: the two names frame 0 is looked for under, two digits
        // first, then the plain number recording gives it.
        if (formatIndex == _services->GetAvailableFormats().Size()) {
            const std::string base = GetFileWithoutExtension(file.c_str(), '_').str();
            const std::string extension = GetExtensionFromFile(file.c_str()).CastToCharPtr();
            _lastReason += " (frame 0 is read from " + base + "_00" + extension +
                           ", or else from " + base + "_0" + extension + ")";
        }
        return false;
    }
    // Kept so that the first call of Next hands it out instead of decoding frame 0 a second time.
    _first = first;
    _format = formatIndex;
    _file = file;
    _width = _services->GetMovieWidth(nullptr);
    _height = _services->GetMovieHeight(nullptr);
    _rate = _services->GetMovieRate(nullptr);
    _rotation = _services->GetMovieRotation(nullptr, &_mirrored);
    _compressor = _services->GetCurrentMovieCodec();
    // The codec answers its failure result when the movie has no record
    // of a compressor (the DirectShow reader keeps none).
    if (_compressor == VELMMediaMovieCodec::kFailure)
        _compressor = 0;
    // The reader's own count is kept unchanged beside _frames, which is corrected below; Open
    // compares it with the probe's count.
    _reported = _services->GetCurrentMovieNBFrames(nullptr);
    _frames = _reported > 0 ? _reported : 0;
    // Never more than the file holds: a file cut short keeps the count its
    // headers were written with. The probe's count of packets is only a
    // hint: it falls short of what the reader delivers in some files (an
    // OpenDML movie of many forms), so it is taken only where the reader
    // cannot give the frame after it, or does not know the count at all.
    if (_probed && _probe.frames >= 0 && (_frames == 0 || _probe.frames < _frames)) {
        const int probed = static_cast<int>(std::min<int64_t>(_probe.frames, 2147483647));
        VELPixelImage* beyond = nullptr;
        // Frames count from 0, so index probed is the one after the probe's last. With 250
        // reported and 100 probed, frame 100 is asked for: if it comes, 250 stands, otherwise the
        // count becomes 100.
        const bool more =
            _frames > 0 && _services->GetImageFrame(&beyond, nullptr, probed, 1, 0) == 0 && beyond;
        if (beyond)
            beyond->Release();
        if (!more)
            _frames = probed;
    }
    // A reader may count one index that holds no frame, and the last frame
    // of a file cut short may not decode: the last one counted is asked for.
    if (_frames > 1) {
        VELPixelImage* last = nullptr;
        // Takes off one frame at most: with 100 counted, index 99 is asked for, and a failure
        // leaves 99. A count of 1 needs no test, as frame 0 has already been read.
        if (_services->GetImageFrame(&last, nullptr, _frames - 1, 1, 0) != 0 || !last)
            --_frames;
        if (last)
            last->Release();
    }
    _position = 0;
    return true;
}

// Format 0 means choose one; any other index is the only one tried. Returns with the reader ready
// at frame 0, or throws a failure that lists the reason of each attempt.
void MovieReader::Open(const std::string& file, int formatIndex) {
    RequireReadableFile(file);
    VELMMediaMovieServices* table = new VELMMediaMovieServices();
    if (!table)
        Failure("out of memory");
    const VELListValVELUnicodeString& formats = table->GetAvailableFormats();
    const int stills = FormatRow(formats, "Still Image Capture");
    const int generic = FormatRow(formats, "Generic AVI");
    const int vfw = FormatRow(formats, "VFW Codec");
    table->Release();
    std::vector<int> candidates;
    const std::string extension = FileExtension(file);
    const bool still =
        formatIndex > 0 ? formatIndex == stills : extension == ".jpg" || extension == ".jpeg";
    if (formatIndex > 0) {
        candidates.push_back(formatIndex);
    } else if (still) {
        candidates.push_back(stills);
    } else {
        // The built-in AVI reader is offered only for a file with an AVI header, and ahead of the
        // platform reader, which also gets all other movies.
        if (generic > 0 && LooksLikeAvi(file))
            candidates.push_back(generic);
        if (vfw > 0)
            candidates.push_back(vfw);
    }

    // What the file holds, read from it as ffprobe reads it.
    _probed = false;
    if (!still) {
        std::string ignored;
        // A failed probe is no error, so its message is dropped; the reader's own frame count is
        // then used without the comparison.
        _probed = velplatform::ProbeMovie(file, true, &_probe, &ignored) && _probe.hasVideo;
    }

    std::string opened = file;
    if (!still && GetExtensionFromFile(file.c_str()).length() < 2 && _alias.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmmedia-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        char resolved[PATH_MAX];
        // The link lies in another directory, so it needs the absolute path; a relative one would
        // be looked up from there. If any step fails, the file is opened under its own name.
        if (::mkdtemp(buffer.data()) && ::realpath(file.c_str(), resolved)) {
            _aliasDirectory = buffer.data();
            _alias = _aliasDirectory + "/movie.velm";
            if (::symlink(resolved, _alias.c_str()) != 0)
                _alias.clear();
        }
    }
    if (!_alias.empty())
        opened = _alias;

    std::string reasons;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const int index = candidates[i];
        // The first format that passes normally ends the search. An AVI file chosen automatically
        // with, say, 250 frames reported but 180 probed goes on to the next candidate instead.
        // TryFormat closes what was open, so if that candidate fails, the first one is opened
        // again.
        if (!TryFormat(opened, index)) {
            // (reasons below)
        } else if (formatIndex == 0 && index == generic && i + 1 < candidates.size() && _probed &&
                   _probe.frames >= 0 && _probe.frames < _reported) {
            // An AVI file cut short: its last frame may be cut inside its
            // chunk, where the built-in reader stops and the platform reader
            // decodes what is there, as ffmpeg does.
            if (TryFormat(opened, candidates[i + 1]) || TryFormat(opened, index))
                return;
        } else {
            return;
        }
        std::string reason = _lastReason;
        if (opened != file) {
            // The library names the link; the user named the file.
            for (size_t at = reason.find(opened); at != std::string::npos;
                 at = reason.find(opened, at + file.size()))
                reason.replace(at, opened.size(), file);
        }
        reasons += (reasons.empty() ? ": " : "; ") + reason;
    }
    // Releases what the last failed attempt left open before the error is thrown.
    Close();
    Failure(file + (reasons.empty() ? ": no format can read it" : reasons));
}

VELPixelImage* MovieReader::Next() {
    if (!_services || !_open)
        return nullptr;
    // Ownership of the kept frame passes to the caller; clearing _first keeps Close from releasing
    // it again.
    if (_position == 0 && _first) {
        VELPixelImage* first = _first;
        _first = nullptr;
        ++_position;
        return first;
    }
    // A count of 0 means unknown, and reading then goes on until the reader gives no frame.
    if (_frames > 0 && _position >= _frames)
        return nullptr;
    VELPixelImage* frame = nullptr;
    // A failed read leaves the position alone, so the next call asks for the same frame again.
    if (_services->GetImageFrame(&frame, nullptr, _position, 1, 0) != 0 || !frame) {
        if (frame)
            frame->Release();
        return nullptr;
    }
    ++_position;
    return frame;
}

// Returns the first name for frame n that exists on disk, or "" when none does or the movie is not
// stills. For frame 7 the names end in "_07" and "_7" before the extension.
std::string MovieReader::UnreadableStill(int n) const {
    if (!_services || !_open || n < 0 || _format != _services->GetAvailableFormats().Size())
        return "";
    // The names the library looks for frame n under, in its order.
    const std::string base = GetFileWithoutExtension(_file.c_str(), '_').str() + "_";
    const std::string extension = GetExtensionFromFile(_file.c_str()).CastToCharPtr();
    char twoDigits[16];
    std::snprintf(twoDigits, sizeof twoDigits, "%.2d", n);
    for (const std::string& name :
         {base + twoDigits + extension, base + std::to_string(n) + extension}) {
        struct stat status;
        if (::lstat(name.c_str(), &status) == 0)
            return name;
    }
    return "";
}

VELPixelImage* MovieReader::Frame(int n) {
    if (!_services || !_open || n < 0 || (_frames > 0 && n >= _frames))
        return nullptr;
    // Reading in sequence goes through Next, which also hands out the kept frame 0.
    if (n == _position)
        return Next();
    // A jump gives up the kept frame, so a later return to frame 0 decodes it anew.
    if (_first) {
        _first->Release();
        _first = nullptr;
    }
    VELPixelImage* frame = nullptr;
    if (_services->GetImageFrame(&frame, nullptr, n, 1, 0) != 0 || !frame) {
        if (frame)
            frame->Release();
        return nullptr;
    }
    // Next carries on after the frame just given. When the read fails, the position stays where it
    // was.
    _position = n + 1;
    return frame;
}

}  // namespace velmtool
