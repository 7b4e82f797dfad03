#include "movie/VELMMediaMovieCodec.h"

#include <cstring>
#include <new>

#include "host/VELSystem.h"

const VELMetaObject VELMMediaMovieCodec::_metaObject = {"VELMMediaMovieCodec",
                                                        &VELBaseUnknown::_metaObject};

int VELMMediaMovieCodec::_codec = 0;
void* VELMMediaMovieCodec::_pOpts = nullptr;

// ---------------------------------------------------------------------------
// File names

VELString GetExtensionFromFile(const VELString& path) {
    char directory[VEL_SPLIT_PATH_BUFFER];
    char file[VEL_SPLIT_PATH_BUFFER];
    VELSplitPath(path.CastToCharPtr(), directory, file);
    const char* dot = std::strrchr(file, '.');
    // A leading dot names a file without an extension (".avi" alone).
    if (dot && dot != file)
        return VELString(dot);
    return VELString(".");
}

VELUnicodeString GetFileWithoutExtension(const VELString& path, char mark) {
    const char* text = path.CastToCharPtr();
    const char* cut = std::strrchr(text, mark);
    if (mark != '\0' && cut && cut != text)
        return VELUnicodeString(text, static_cast<int>(cut - text));
    return VELUnicodeString(text, path.length());
}

// ---------------------------------------------------------------------------
// Construction and copying

VELMMediaMovieCodec::VELMMediaMovieCodec()
    : _formats(nullptr),
      _suffixes(nullptr),
      _currentMovie(nullptr),
      _errorNumber(0),
      _errorReturnCode(0),
      _formatCount(1),
      _movieFormatIdx(1),
      _builtInCount(0),
      _platformCount(0),
      _fastExtension("NULL"),
      _trackParameters(nullptr),
      _aviGenerator(nullptr),
      _aviInterpreter(nullptr),
      _audioPending(0) {}

VELMMediaMovieCodec::VELMMediaMovieCodec(const VELMMediaMovieCodec& other)
    : VELBaseUnknown(other),
      _formats(nullptr),
      _suffixes(nullptr),
      _currentMovie(nullptr),
      _errorNumber(0),
      _errorReturnCode(0),
      _formatCount(1),
      _movieFormatIdx(1),
      _builtInCount(0),
      _platformCount(0),
      _fastExtension("NULL"),
      _trackParameters(nullptr),
      _aviGenerator(nullptr),
      _aviInterpreter(nullptr),
      _audioPending(0) {
    CopySettingsFrom(other);
}

VELMMediaMovieCodec& VELMMediaMovieCodec::operator=(const VELMMediaMovieCodec& other) {
    if (this != &other) {
        VELBaseUnknown::operator=(other);
        CopySettingsFrom(other);
    }
    return *this;
}

void VELMMediaMovieCodec::CopySettingsFrom(const VELMMediaMovieCodec& other) {
    delete _formats;
    delete _suffixes;
    _formats =
        other._formats ? new (std::nothrow) VELListValVELUnicodeString(*other._formats) : nullptr;
    _suffixes =
        other._suffixes ? new (std::nothrow) VELListValVELUnicodeString(*other._suffixes) : nullptr;
    _errorNumber = other._errorNumber;
    _errorReturnCode = other._errorReturnCode;
    _formatCount = other._formatCount;
    _movieFormatIdx = other._movieFormatIdx;
    _builtInCount = other._builtInCount;
    _platformCount = other._platformCount;
    _fastExtension = other._fastExtension;

    ReleaseTrackParameters();
    if (other._trackParameters) {
        _trackParameters = new VELMMediaVideoParameters(*other._trackParameters);
        // The source's stream record is not ours to update.
        if (_trackParameters)
            _trackParameters->SetTrackImage(nullptr);
    }
}

VELMMediaMovieCodec::~VELMMediaMovieCodec() {
    delete _formats;
    _formats = nullptr;
    delete _suffixes;
    _suffixes = nullptr;
    ReleaseTrackParameters();
    // TODO(movie): free what an unclosed built-in movie still holds.
    _currentMovie = nullptr;
    _aviGenerator = nullptr;
    _aviInterpreter = nullptr;
}

void VELMMediaMovieCodec::ReleaseTrackParameters() {
    if (_trackParameters) {
        _trackParameters->SetTrackImage(nullptr);
        _trackParameters->Release();
        _trackParameters = nullptr;
    }
}

// ---------------------------------------------------------------------------
// Format table and engine codes

int VELMMediaMovieCodec::GetMovieFromIndex(int formatIndex) const {
    const int row = formatIndex == kFirstRowAlias ? 1 : formatIndex;
    if (row == _formatCount)
        return kEngineStillImages;
    if (_builtInCount > 1 && row == _platformCount + _builtInCount - 1)
        return kEngineGenericAVI;
    return row;
}

void VELMMediaMovieCodec::AppendMovieFormats(VELListValVELUnicodeString*& formats,
                                             VELListValVELUnicodeString*& suffixes) {
    _builtInCount = 1;
    VELOperatingSystem os;
    VELGetOperatingSystem(&os);
    // The generic AVI engine writes through C streams with Unix-style paths
    // only where the system description says so.
    if (os.family == 0) {
        ++_builtInCount;
        if (formats)
            formats->Append("Generic AVI");
        if (suffixes)
            suffixes->Append(".avi");
    }
    if (formats)
        formats->Append("Still Image Capture");
    if (suffixes)
        suffixes->Append(".jpg");
    _fastExtension = _builtInCount > 1 ? ".avi" : "NULL";
}

void VELMMediaMovieCodec::CreateListOfAvailableMovieFormats() {
    if (_formats && _suffixes) {
        // A derived codec made the lists and put its rows first; it sets
        // _formatCount afterwards.
        AppendMovieFormats(_formats, _suffixes);
        return;
    }
    delete _formats;
    delete _suffixes;
    _formats = new (std::nothrow) VELListValVELUnicodeString();
    _suffixes = new (std::nothrow) VELListValVELUnicodeString();
    if (_formats && _suffixes) {
        AppendMovieFormats(_formats, _suffixes);
        _formatCount = _formats->Size();
    }
}

void VELMMediaMovieCodec::GetAvailableVideoFormats(VELListValVELUnicodeString*& formats,
                                                   VELListValVELUnicodeString*& suffixes) {
    formats = _formats;
    suffixes = _suffixes;
}

VELUnicodeString VELMMediaMovieCodec::StillImageSuffix() const {
    if (_suffixes && _formatCount >= 1 && _formatCount <= _suffixes->Size())
        return (*_suffixes)[_formatCount];
    return VELUnicodeString(".jpg");
}

VELUnicodeString VELMMediaMovieCodec::SuffixForIndex(int formatIndex) const {
    const int row = formatIndex == kFirstRowAlias ? 1 : formatIndex;
    if (_suffixes && row >= 1 && row <= _suffixes->Size())
        return (*_suffixes)[row];
    // An index that names no row but selects a built-in engine directly
    // (98, 99) takes that engine's own suffix.
    switch (GetMovieFromIndex(formatIndex)) {
        case kEngineStillImages:
            return StillImageSuffix();
        case kEngineGenericAVI:
            return VELUnicodeString(".avi");
        default:
            return VELUnicodeString();
    }
}

// ---------------------------------------------------------------------------
// Errors

int VELMMediaMovieCodec::GetLastErrorNumber() {
    return _errorNumber;
}

const char* VELMMediaMovieCodec::GetLastErrorMsg() {
    return nullptr;
}

void VELMMediaMovieCodec::SetError(int errorNumber, int) {
    _errorNumber = errorNumber;
}

void VELMMediaMovieCodec::CleanMovieCodec() {
    _errorNumber = 0;
}

// ---------------------------------------------------------------------------
// Movie registry

void VELMMediaMovieCodec::SetCurrentMovie(VELMMediaMovie* movie) {
    _currentMovie = movie;
}

VELMMediaMovie* VELMMediaMovieCodec::GetCurrentMovie() {
    return _currentMovie;
}

int VELMMediaMovieCodec::GetCurrentVideoCodec(VELMMediaMovie* movie) {
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    if (!target)
        return kFailure;
    const auto* image = dynamic_cast<const VELMMediaMovieStreamImage*>(target->GetStream());
    return image ? image->_videoCodec : 0;
}

void VELMMediaMovieCodec::SetCurrentVideoCodec(int code, VELMMediaMovie* movie) {
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    if (!target)
        return;
    if (auto* image = dynamic_cast<VELMMediaMovieStreamImage*>(GetTrackFromMovie(target)))
        image->_videoCodec = code;
}

void VELMMediaMovieCodec::SetTrackToMovie(const VELMMediaMovieStream* stream,
                                          VELMMediaMovie* movie) {
    if (VELMMediaMovie* target = movie ? movie : _currentMovie)
        target->SetStream(stream);
}

VELMMediaMovieStream* VELMMediaMovieCodec::GetTrackFromMovie(VELMMediaMovie* movie) {
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    // Stream records are created writable by the codec; the movie record
    // only keeps them const.
    return target ? const_cast<VELMMediaMovieStream*>(target->GetStream()) : nullptr;
}

void VELMMediaMovieCodec::SetMovieID(void* movieID, VELMMediaMovie* movie) {
    if (VELMMediaMovie* target = movie ? movie : _currentMovie)
        target->SetMovieID(movieID);
}

void* VELMMediaMovieCodec::GetMovieID(VELMMediaMovie* movie) {
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    return target ? target->GetMovieID() : nullptr;
}

void VELMMediaMovieCodec::SetTrackID(void* trackID, VELMMediaMovie* movie) {
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    if (VELMMediaMovieStream* stream = GetTrackFromMovie(movie))
        target->SetStreamID(trackID, stream);
}

void* VELMMediaMovieCodec::GetTrackID(VELMMediaMovie* movie) {
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    VELMMediaMovieStream* stream = GetTrackFromMovie(movie);
    return stream ? target->GetStreamID(stream) : nullptr;
}

void VELMMediaMovieCodec::SetCompressedTrackID(void* trackID, VELMMediaMovie* movie) {
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    if (VELMMediaMovieStream* stream = GetTrackFromMovie(movie))
        target->SetCompressedStreamID(trackID, stream);
}

void* VELMMediaMovieCodec::GetCompressedTrackID(VELMMediaMovie* movie) {
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    VELMMediaMovieStream* stream = GetTrackFromMovie(movie);
    return stream ? target->GetCompressedStreamID(stream) : nullptr;
}

// ---------------------------------------------------------------------------
// Simple answers of the built-in engines

int VELMMediaMovieCodec::IsFastInternalCompressionSupported(int) {
    return 0;
}

const char* VELMMediaMovieCodec::GetMovieTitle() {
    return " ";
}

void VELMMediaMovieCodec::SetMovieTitle(const char*) {}

const char* VELMMediaMovieCodec::GetMovieComment() {
    return " ";
}

void VELMMediaMovieCodec::SetMovieComment(const char*) {}

const char* VELMMediaMovieCodec::GetMovieFormat() {
    switch (GetMovieFromIndex(_movieFormatIdx)) {
        case kEngineStillImages:
            return "Still Image Format";
        case kEngineGenericAVI:
            return "Audio Video Interlaced (AVI) Format";
        default:
            return nullptr;
    }
}

int VELMMediaMovieCodec::RemoveTrack(void*, VELMMediaMovie*) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    return engine == kEngineGenericAVI || engine == kEngineStillImages ? 0 : kFailure;
}

int VELMMediaMovieCodec::SetOptionsDialog(VELDialog*) {
    return kFailure;
}

double VELMMediaMovieCodec::GetImageRate(VELMMediaMovie*) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if ((engine == kEngineGenericAVI || engine == kEngineStillImages) && _trackParameters)
        return static_cast<double>(_trackParameters->GetRate());
    return -1.0;
}

int VELMMediaMovieCodec::GetImageWidth(VELMMediaMovie*) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if ((engine == kEngineGenericAVI || engine == kEngineStillImages) && _trackParameters) {
        int width = 0, height = 0;
        _trackParameters->GetSize(width, height);
        return width;
    }
    return 0;
}

int VELMMediaMovieCodec::GetImageHeight(VELMMediaMovie*) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if ((engine == kEngineGenericAVI || engine == kEngineStillImages) && _trackParameters) {
        int width = 0, height = 0;
        _trackParameters->GetSize(width, height);
        return height;
    }
    return 0;
}

VELMovieImageOrientation VELMMediaMovieCodec::GetImageOrientation(VELMMediaMovie*) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if ((engine == kEngineGenericAVI || engine == kEngineStillImages) && _trackParameters)
        return _trackParameters->GetImageOrientation();
    return static_cast<VELMovieImageOrientation>(0);
}

// ---------------------------------------------------------------------------
// Built-in engines: recording and reading (the writer and reader are not
// wired in yet; these refuse).

VELMMediaMovie* VELMMediaMovieCodec::CreateMovieFile(const VELString&, int) {
    CleanMovieCodec();
    return nullptr;
}

int VELMMediaMovieCodec::OpenMovie(const VELString&) {
    return kFailure;
}

int VELMMediaMovieCodec::CloseMovie(VELMMediaMovie*) {
    return kFailure;
}

int VELMMediaMovieCodec::GetMovieNBFrames(VELMMediaMovie*) const {
    return 0;
}

int VELMMediaMovieCodec::AddImageTrack(VELMMediaVideoParameters*) {
    return kFailure;
}

void VELMMediaMovieCodec::SetImageRate(double) {}

int VELMMediaMovieCodec::AddImageFrame(const unsigned char*, int, int, int, int, int,
                                       VELMMediaMovie*) {
    return kFailure;
}

unsigned char* VELMMediaMovieCodec::GetImageFrame(VELMMediaMovie*, int, int, int) {
    return nullptr;
}

const VELUnicodeString* VELMMediaMovieCodec::BuiltInMovieName(VELMMediaMovie* movie) {
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    return target ? static_cast<const VELUnicodeString*>(target->GetMovieID()) : nullptr;
}
