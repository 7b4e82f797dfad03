#include "ToolSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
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

std::string SystemReason(int error) {
    return std::string(": ") + std::strerror(error);
}

std::string LibraryReason(const VELMMediaMovieServices& services) {
    std::string text = services.GetLastErrorMsg().str();
    // Trailing blanks (and the lone blank of a failure without a return
    // code) carry nothing.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n'))
        text.pop_back();
    if (text.empty() || text == "Video Library failure")
        return "";
    return " (library: " + text + ")";
}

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

std::string ParsedArgs::Value(const std::string& name, const std::string& fallback) const {
    std::string value = fallback;
    for (const auto& option : options) {
        if (option.first == name)
            value = option.second;
    }
    return value;
}

ParsedArgs ParseArgs(const std::vector<std::string>& args, const std::vector<OptionRule>& rules) {
    ParsedArgs parsed;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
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
    if (args.positional.size() > most)
        UsageError("unexpected argument '" + args.positional[most] + "'; usage: " + usage);
}

int ParseInt(const std::string& option, const std::string& text, int least, int most) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno == ERANGE || value < least || value > most)
        UsageError(option + " wants a whole number from " + std::to_string(least) + " to " +
                   std::to_string(most) + ", not '" + text + "'");
    return static_cast<int>(value);
}

void ParseSize(const std::string& option, const std::string& text, int* width, int* height) {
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
    if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0.0 || value > 1000.0)
        UsageError(option + " wants frames per second above 0 and at most 1000, not '" + text +
                   "'");
    return value;
}

int ParseFourcc(const std::string& option, const std::string& text) {
    if (text == "0")
        return 0;
    if (text.empty() || text.size() > 4)
        UsageError(option + " wants a code of one to four characters, such as MJPG, not '" + text +
                   "'");
    std::string code = text;
    code.resize(4, ' ');
    uint32_t packed = 0;
    for (int i = 3; i >= 0; --i)
        packed = packed << 8 | static_cast<unsigned char>(code[static_cast<size_t>(i)]);
    return static_cast<int>(packed);
}

std::string FourccText(int code) {
    if (code == 0)
        return "0";
    std::string text;
    const auto packed = static_cast<uint32_t>(code);
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(packed >> (8 * i));
        text += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
    }
    return text;
}

namespace {

std::string Lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

int FormatIndexFromText(VELMMediaMovieServices& services, const std::string& text) {
    const VELListValVELUnicodeString& formats = services.GetAvailableFormats();
    if (!text.empty() && std::all_of(text.begin(), text.end(),
                                     [](unsigned char c) { return std::isdigit(c) != 0; })) {
        const int index = ParseInt("--format", text, 1, std::max(1, formats.Size()));
        if (index <= formats.Size())
            return index;
    }
    std::string names;
    for (int i = 1; i <= formats.Size(); ++i) {
        if (Lower(formats[i].str()) == Lower(text))
            return i;
        names += (i > 1 ? ", " : "") + std::to_string(i) + " \"" + formats[i].str() + "\"";
    }
    UsageError("no format '" + text + "'; the formats are " + names);
}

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
    return index >= 1 && index <= formats.Size() ? formats[index].str() : "?";
}

// ---------------------------------------------------------------------------
// Files

void RequireReadableFile(const std::string& path) {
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
    return ::lstat(path.c_str(), &status) == 0;
}

bool IsDirectory(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool IsRegularFile(const std::string& path) {
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

void RemovePartialOutput(const std::string& path) {
    if (IsRegularFile(path))
        std::remove(path.c_str());
}

void MakeDirectory(const std::string& path) {
    if (IsDirectory(path))
        return;
    if (PathExists(path))
        Failure(path + SystemReason(ENOTDIR));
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
    const std::string directory = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    if (::access(directory.c_str(), W_OK | X_OK) != 0)
        return SystemReason(errno);
    return "";
}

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
    const long whole = std::lround(std::max(0.0, seconds));
    char text[32];
    std::snprintf(text, sizeof text, "%ld:%02ld", whole / 60, whole % 60);
    return text;
}

}  // namespace

Progress::Progress(const std::string& verb, int total)
    : _verb(verb),
      _total(total),
      _terminal(::isatty(STDERR_FILENO) == 1),
      _start(std::chrono::steady_clock::now()),
      _lastDraw(_start) {}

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
        const int filled =
            static_cast<int>(static_cast<long long>(kBarWidth) * std::min(done, _total) / _total);
        line += "[" + std::string(static_cast<size_t>(filled), '#') +
                std::string(static_cast<size_t>(kBarWidth - filled), '.') + "] ";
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
    if (_terminal && _drawn) {
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    _drawn = false;
}

// ---------------------------------------------------------------------------
// Test picture

VELPixelImage* TestPicture(int width, int height, int frame) {
    auto* image = new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                    VELPixelImage::TakeOwnership);
    if (!image)
        return nullptr;
    unsigned char* pixels = image->GetPixelsToModify();
    if (!pixels) {
        image->Release();
        return nullptr;
    }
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
    const int barLength = width > 0 ? (frame * 7) % width : 0;
    for (int row = 0; row < height; ++row) {
        // Rows are stored bottom first; y counts from the top.
        const int y = height - 1 - row;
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
                p[2] = static_cast<unsigned char>(96 + (frame * 2) % 128);
            }
            p[3] = 255;
        }
    }
    return image;
}

// ---------------------------------------------------------------------------
// Reading

MovieReader::MovieReader() : _services(nullptr) {}

MovieReader::~MovieReader() {
    Close();
}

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
        // Stills are read from two-digit names (the library's rule), which
        // are not the names recording gives frames 0 to 9.
        if (formatIndex == _services->GetAvailableFormats().Size())
            _lastReason += " (frame 0 is read from " +
                           GetFileWithoutExtension(file.c_str(), '_').str() + "_00" +
                           GetExtensionFromFile(file.c_str()).CastToCharPtr() + ")";
        return false;
    }
    _first = first;
    _format = formatIndex;
    _width = _services->GetMovieWidth(nullptr);
    _height = _services->GetMovieHeight(nullptr);
    _rate = _services->GetMovieRate(nullptr);
    _rotation = _services->GetMovieRotation(nullptr, &_mirrored);
    _compressor = _services->GetCurrentMovieCodec();
    // The codec answers its failure result when the movie has no record
    // of a compressor (the DirectShow reader keeps none).
    if (_compressor == VELMMediaMovieCodec::kFailure)
        _compressor = 0;
    _reported = _services->GetCurrentMovieNBFrames(nullptr);
    _frames = _reported > 0 ? _reported : 0;
    // Readers that fetch a frame by its number may count one index that
    // holds no frame; the library's own AVI reader delivers frames in file
    // order only, so it is not asked out of turn.
    if (_reported > 1 && velmtool::FormatName(*_services, formatIndex) != "Generic AVI") {
        VELPixelImage* last = nullptr;
        if (_services->GetImageFrame(&last, nullptr, _reported - 1, 1, 0) != 0 || !last)
            _frames = _reported - 1;
        if (last)
            last->Release();
    }
    _position = 0;
    return true;
}

void MovieReader::Open(const std::string& file, int formatIndex) {
    RequireReadableFile(file);
    std::vector<int> candidates;
    if (formatIndex > 0) {
        candidates.push_back(formatIndex);
    } else {
        VELMMediaMovieServices* table = new VELMMediaMovieServices();
        if (!table)
            Failure("out of memory");
        const VELListValVELUnicodeString& formats = table->GetAvailableFormats();
        const VELListValVELUnicodeString& suffixes = table->GetAvailableSuffixes();
        const std::string extension = FileExtension(file);
        for (int i = 1; i <= suffixes.Size(); ++i) {
            if (Lower(suffixes[i].str()) == extension)
                candidates.push_back(i);
        }
        if (candidates.empty()) {
            for (int i = 1; i <= formats.Size(); ++i) {
                if (formats[i] != "Still Image Capture")
                    candidates.push_back(i);
            }
        }
        table->Release();
    }
    std::string reasons;
    for (int index : candidates) {
        if (TryFormat(file, index))
            return;
        reasons += (reasons.empty() ? ": " : "; ") + _lastReason;
    }
    Close();
    Failure(file + (reasons.empty() ? ": no format can read it" : reasons));
}

VELPixelImage* MovieReader::Next() {
    if (!_services || !_open)
        return nullptr;
    if (_position == 0 && _first) {
        VELPixelImage* first = _first;
        _first = nullptr;
        ++_position;
        return first;
    }
    if (_frames > 0 && _position >= _frames)
        return nullptr;
    VELPixelImage* frame = nullptr;
    if (_services->GetImageFrame(&frame, nullptr, _position, 1, 0) != 0 || !frame) {
        if (frame)
            frame->Release();
        return nullptr;
    }
    ++_position;
    return frame;
}

}  // namespace velmtool
