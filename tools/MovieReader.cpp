#include "MovieReader.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "FilePaths.h"
#include "Formats.h"
#include "ToolErrors.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieCodec.h"
#include "movie/VELMMediaMovieServices.h"

namespace velmtool {

namespace {

// The file starts as a RIFF AVI file does.
bool LooksLikeAvi(const std::string& file) {
    std::FILE* in = std::fopen(file.c_str(), "rb");
    if (!in)
        return false;
    unsigned char head[12] = {0};
    const size_t n = std::fread(head, 1, sizeof head, in);
    std::fclose(in);
    return n == sizeof head && std::memcmp(head, "RIFF", 4) == 0 &&
           std::memcmp(head + 8, "AVI ", 4) == 0;
}

// A file libavformat reads that holds no picture: what it holds instead.
std::string NoVideoText(const velplatform::ProbedMovie& probe) {
    std::string text = "holds no video stream";
    if (probe.audio.empty())
        return text;
    text += " (";
    for (size_t i = 0; i < probe.audio.size(); ++i)
        text += (i ? ", " : "") + std::string("audio ") + probe.audio[i].codec + " " +
                std::to_string(probe.audio[i].sampleRate) + " Hz " +
                std::to_string(probe.audio[i].channels) + " ch";
    return text + ")";
}

int FormatRow(const VELListValVELUnicodeString& formats, const char* name) {
    for (int i = 1; i <= formats.Size(); ++i) {
        if (formats[i] == name)
            return i;
    }
    return 0;
}

}  // namespace

MovieReader::MovieReader() : _services(nullptr) {}

MovieReader::~MovieReader() {
    Close();
    if (!_alias.empty())
        ::unlink(_alias.c_str());
    if (!_aliasDirectory.empty())
        ::rmdir(_aliasDirectory.c_str());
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
    // Never more than the file holds: a file cut short keeps the count its
    // headers were written with. The probe's count of packets is only a
    // hint: it falls short of what the reader delivers in some files (an
    // OpenDML movie of many forms), so it is taken only where the reader
    // cannot give the frame after it, or does not know the count at all.
    if (_probed && _probe.frames >= 0 && (_frames == 0 || _probe.frames < _frames)) {
        const int probed = static_cast<int>(std::min<int64_t>(_probe.frames, 2147483647));
        VELPixelImage* beyond = nullptr;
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
        if (_services->GetImageFrame(&last, nullptr, _frames - 1, 1, 0) != 0 || !last)
            --_frames;
        if (last)
            last->Release();
    }
    _position = 0;
    return true;
}

std::vector<std::string> MovieReader::Inputs() const {
    std::vector<std::string> inputs{_file};
    if (!_stills || _file.empty())
        return inputs;
    const std::string base = GetFileWithoutExtension(_file.c_str(), '_').str();
    const std::string extension = GetExtensionFromFile(_file.c_str()).CastToCharPtr();
    for (int n = 0; n < INT_MAX; ++n) {
        char number[2][16];
        std::snprintf(number[0], sizeof number[0], "%.2d", n);
        std::snprintf(number[1], sizeof number[1], "%d", n);
        bool found = false;
        for (const char* digits : number) {
            const std::string still = base + "_" + digits + extension;
            if (PathExists(still)) {
                inputs.push_back(still);
                found = true;
            }
            if (n >= 10)
                break;  // both namings are one
        }
        if (!found)
            break;
    }
    return inputs;
}

void MovieReader::Open(const std::string& file, int formatIndex) {
    RequireReadableFile(file);
    _file = file;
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
    _stills = still;
    if (formatIndex > 0) {
        candidates.push_back(formatIndex);
    } else if (still) {
        candidates.push_back(stills);
    } else {
        if (generic > 0 && LooksLikeAvi(file))
            candidates.push_back(generic);
        if (vfw > 0)
            candidates.push_back(vfw);
    }

    // What the file holds, read from it as ffprobe reads it.
    _probed = false;
    // What the file is when no format reads it, as ffprobe says it.
    std::string what;
    if (!still) {
        std::string probeError;
        const bool read = velplatform::ProbeMovie(file, true, &_probe, &probeError);
        _probed = read && _probe.hasVideo;
        if (!read)
            what = probeError;
        else if (!_probe.hasVideo)
            what = NoVideoText(_probe);
    }

    std::string opened = file;
    if (!still && GetExtensionFromFile(file.c_str()).length() < 2 && _alias.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/velmmedia-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        char resolved[PATH_MAX];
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
    Close();
    if (reasons.empty())
        Failure(file + ": " + (what.empty() ? "no format can read it" : what));
    Failure(file + (what.empty() ? reasons : ": " + what + ";" + reasons.substr(1)));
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
    if (n == _position)
        return Next();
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
    _position = n + 1;
    return frame;
}

}  // namespace velmtool
