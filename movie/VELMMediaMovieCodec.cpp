#include "movie/VELMMediaMovieCodec.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "avi/VELMMediaAVIGenerator.h"
#include "avi/VELMMediaAVIInterpreter.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "siblings/audio/VELMMediaAudioStream.h"
#include "movie/VELMMediaStillImageReader.h"
#include "movie/VELMMediaStillImageWriter.h"

const VELMetaObject VELMMediaMovieCodec::_metaObject = {"VELMMediaMovieCodec",
                                                        &VELBaseUnknown::_metaObject};

std::atomic<int> VELMMediaMovieCodec::_codec{0};
void* VELMMediaMovieCodec::_pOpts = nullptr;

namespace {

bool IsBuiltInEngine(int engine) {
    return engine == VELMMediaMovieCodec::kEngineGenericAVI ||
           engine == VELMMediaMovieCodec::kEngineStillImages;
}

}  // namespace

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
    if (cut && cut != text)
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
      _audioPending(0),
      _stillWriter(nullptr),
      _stillReader(nullptr) {}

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
      _audioPending(0),
      _stillWriter(nullptr),
      _stillReader(nullptr) {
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
    _errorDetail = other._errorDetail;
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
    // Stills in flight reach their files.
    delete _stillWriter;
    _stillWriter = nullptr;
    delete _stillReader;
    _stillReader = nullptr;
    delete _formats;
    _formats = nullptr;
    delete _suffixes;
    _suffixes = nullptr;
    // A movie that was never closed (CloseMovie refuses while an error is
    // recorded) still holds its writer, reader and records; free them so
    // that destroying the codec loses nothing. The writer finishes its file
    // first, so the frames written so far stay readable.
    if (_aviGenerator) {
        _aviGenerator->CloseMovie();
        delete _aviGenerator;
        _aviGenerator = nullptr;
    }
    delete _aviInterpreter;
    _aviInterpreter = nullptr;
    ForgetAudioFile();
    if (_currentMovie) {
        // Only the built-in engines keep a name string as the handle; a
        // platform handle is the derived codec's to release.
        if (IsBuiltInEngine(GetMovieFromIndex(_movieFormatIdx)))
            delete static_cast<VELUnicodeString*>(_currentMovie->GetMovieID());
        VELMMediaMovieStream* stream = GetTrackFromMovie(_currentMovie);
        if (_trackParameters && _trackParameters->GetTrackImage() == stream)
            _trackParameters->SetTrackImage(nullptr);
        delete stream;
        LetGoOfMovie(_currentMovie);
        delete _currentMovie;
        _currentMovie = nullptr;
    }
    ReleaseTrackParameters();
}

void VELMMediaMovieCodec::ForgetAudioFile() {
    if (!_audioFile.IsNull() && _audioFile.length() > 0)
        VELDeleteFile(_audioFile);
    _audioFile = VELString();
    _audioPending = 0;
}

void VELMMediaMovieCodec::DescribeReadTrack(VELMMediaMovie* movie, int width, int height,
                                            double rate) {
    if (_trackParameters)
        return;
    _trackParameters = new VELMMediaVideoParameters();
    if (!_trackParameters)
        return;
    _trackParameters->SetSize(width, height);
    if (const VELUnicodeString* movieName = BuiltInMovieName(movie))
        _trackParameters->SetMovieIdent(*movieName);
    if (rate != 0.0) {
        _trackParameters->SetRate(static_cast<float>(rate));
        // The parameters hold the rate as a float; the stream record keeps
        // the file's own (30000 / 1001 to the last digit a double has).
        if (VELMMediaMovieStreamImage* stream = ImageStream(movie))
            stream->_imageRate = rate;
    }
    _trackParameters->SetImagePacking(VELMoviePackingRGBA);
    _trackParameters->SetImageCompScheme(VELMovieCompSchemeDecoded);
}

void VELMMediaMovieCodec::SwapEngineState(EngineState& state) {
    std::swap(_trackParameters, state.trackParameters);
    std::swap(_aviGenerator, state.aviGenerator);
    std::swap(_aviInterpreter, state.aviInterpreter);
    std::swap(_stillWriter, state.stillWriter);
}

void VELMMediaMovieCodec::EndEngineState(EngineState& state) {
    delete state.stillWriter;
    state.stillWriter = nullptr;
    if (state.aviGenerator) {
        state.aviGenerator->CloseMovie();
        delete state.aviGenerator;
        state.aviGenerator = nullptr;
    }
    delete state.aviInterpreter;
    state.aviInterpreter = nullptr;
    if (state.trackParameters) {
        state.trackParameters->SetTrackImage(nullptr);
        state.trackParameters->Release();
        state.trackParameters = nullptr;
    }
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

const char* VELMMediaMovieCodec::GetLastErrorDetail() const {
    return _errorNumber != 0 && !_errorDetail.empty() ? _errorDetail.c_str() : nullptr;
}

void VELMMediaMovieCodec::RecordWriterError(const char* action, const VELUnicodeString* movieName) {
    // The first failure says why; later ones follow from it.
    if (_errorNumber == kFailure && !_errorDetail.empty())
        return;
    SetError(kFailure, 1);
    std::string text = action;
    // A frame that failed after its call had returned is named.
    const int failedFrame = _aviGenerator ? _aviGenerator->GetFailedFrame() : -1;
    if (failedFrame >= 0)
        text += " frame " + std::to_string(failedFrame) + " of";
    if (movieName) {
        text += " ";
        text += VELString(*movieName).CastToCharPtr();
    }
    const int systemError = _aviGenerator ? _aviGenerator->GetSystemError() : 0;
    if (systemError != 0) {
        text += ": ";
        text += std::strerror(systemError);
    } else if (_aviGenerator && _aviGenerator->GetError() == VELMMediaAVIGenerator::ErrorTooLarge) {
        text += ": the movie has reached the 4 GB an AVI file can hold; its frames so far are kept";
    }
    _errorDetail = text;
}

void VELMMediaMovieCodec::SetError(int errorNumber, int) {
    _errorNumber = errorNumber;
    _errorDetail.clear();
}

void VELMMediaMovieCodec::CleanMovieCodec() {
    _errorNumber = 0;
    _errorDetail.clear();
    // Stills of a movie that was never closed are finished before the next
    // one starts; their failures belonged to that movie.
    delete _stillWriter;
    _stillWriter = nullptr;
}

// ---------------------------------------------------------------------------
// Movie registry

bool VELMMediaMovieCodec::HoldsMovie(const VELMMediaMovie* movie) const {
    if (!movie)
        return true;
    for (const VELMMediaMovie* held : _heldMovies) {
        if (held == movie)
            return true;
    }
    return false;
}

void VELMMediaMovieCodec::HoldMovie(VELMMediaMovie* movie) {
    if (movie && !HoldsMovie(movie))
        _heldMovies.push_back(movie);
}

void VELMMediaMovieCodec::LetGoOfMovie(VELMMediaMovie* movie) {
    for (auto it = _heldMovies.begin(); it != _heldMovies.end(); ++it) {
        if (*it == movie) {
            _heldMovies.erase(it);
            return;
        }
    }
}

void VELMMediaMovieCodec::SetCurrentMovie(VELMMediaMovie* movie) {
    // A record that is gone (or never was) is not made current: the calls
    // that follow find no current movie instead of freed memory.
    if (!HoldsMovie(movie))
        return;
    _currentMovie = movie;
}

VELMMediaMovie* VELMMediaMovieCodec::GetCurrentMovie() {
    return _currentMovie;
}

int VELMMediaMovieCodec::GetCurrentVideoCodec(VELMMediaMovie* movie) {
    if (!HoldsMovie(movie))
        return kFailure;
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    if (!target)
        return kFailure;
    const auto* image = dynamic_cast<const VELMMediaMovieStreamImage*>(target->GetStream());
    return image ? image->_videoCodec : 0;
}

void VELMMediaMovieCodec::SetCurrentVideoCodec(int code, VELMMediaMovie* movie) {
    if (!HoldsMovie(movie))
        return;
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    if (!target)
        return;
    if (auto* image = dynamic_cast<VELMMediaMovieStreamImage*>(GetTrackFromMovie(target)))
        image->_videoCodec = code;
}

void VELMMediaMovieCodec::SetTrackToMovie(const VELMMediaMovieStream* stream,
                                          VELMMediaMovie* movie) {
    if (!HoldsMovie(movie))
        return;
    if (VELMMediaMovie* target = movie ? movie : _currentMovie)
        target->SetStream(stream);
}

VELMMediaMovieStream* VELMMediaMovieCodec::GetTrackFromMovie(VELMMediaMovie* movie) {
    if (!HoldsMovie(movie))
        return nullptr;
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    // Stream records are created writable by the codec; the movie record
    // only keeps them const.
    return target ? const_cast<VELMMediaMovieStream*>(target->GetStream()) : nullptr;
}

void VELMMediaMovieCodec::SetMovieID(void* movieID, VELMMediaMovie* movie) {
    if (!HoldsMovie(movie))
        return;
    if (VELMMediaMovie* target = movie ? movie : _currentMovie)
        target->SetMovieID(movieID);
}

void* VELMMediaMovieCodec::GetMovieID(VELMMediaMovie* movie) {
    if (!HoldsMovie(movie))
        return nullptr;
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
    return IsBuiltInEngine(engine) ? 0 : kFailure;
}

int VELMMediaMovieCodec::SetOptionsDialog(VELDialog*) {
    return kFailure;
}

double VELMMediaMovieCodec::GetImageRate(VELMMediaMovie* movie) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if (!IsBuiltInEngine(engine) || !_trackParameters || !HoldsMovie(movie))
        return -1.0;
    const float rate = _trackParameters->GetRate();
    // The stream record's rate is the same one in double precision, as long
    // as nobody has set the parameters' rate since.
    const VELMMediaMovieStreamImage* stream = ImageStream(movie);
    if (stream && stream->_imageRate > 0.0 && static_cast<float>(stream->_imageRate) == rate)
        return stream->_imageRate;
    return static_cast<double>(rate);
}

VELMMediaMovieStreamImage* VELMMediaMovieCodec::ImageStream(VELMMediaMovie* movie) {
    VELMMediaMovieStream* stream = GetTrackFromMovie(movie);
    if (!stream || stream->_imageFlag != 1)
        return nullptr;
    return static_cast<VELMMediaMovieStreamImage*>(stream);
}

int VELMMediaMovieCodec::GetImageWidth(VELMMediaMovie* movie) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if (IsBuiltInEngine(engine) && _trackParameters && HoldsMovie(movie)) {
        int width = 0, height = 0;
        _trackParameters->GetSize(width, height);
        return width;
    }
    return 0;
}

int VELMMediaMovieCodec::GetImageHeight(VELMMediaMovie* movie) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if (IsBuiltInEngine(engine) && _trackParameters && HoldsMovie(movie)) {
        int width = 0, height = 0;
        _trackParameters->GetSize(width, height);
        return height;
    }
    return 0;
}

VELMovieImageOrientation VELMMediaMovieCodec::GetImageOrientation(VELMMediaMovie* movie) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if (IsBuiltInEngine(engine) && _trackParameters && HoldsMovie(movie))
        return _trackParameters->GetImageOrientation();
    return static_cast<VELMovieImageOrientation>(0);
}

// ---------------------------------------------------------------------------
// Built-in engines

namespace {

// Still image n of a movie: <base>_<n><suffix>.
VELString StillImageName(const VELUnicodeString& base, int frameNumber, const char* numberFormat,
                         const char* suffix) {
    VELUnicodeString name(base);
    name += "_";
    name += VELUnicodeString().BuildFromNum(frameNumber, numberFormat);
    name += suffix;
    return VELString(name);
}

}  // namespace

const VELUnicodeString* VELMMediaMovieCodec::BuiltInMovieName(VELMMediaMovie* movie) {
    if (!HoldsMovie(movie))
        return nullptr;
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    return target ? static_cast<const VELUnicodeString*>(target->GetMovieID()) : nullptr;
}

VELMMediaMovie* VELMMediaMovieCodec::CreateMovieFile(const VELString& fileName, int formatIndex) {
    CleanMovieCodec();
    const VELString extension = GetExtensionFromFile(fileName);
    auto* name = new (std::nothrow) VELUnicodeString(fileName);
    if (!name)
        return nullptr;
    if (extension.length() < 2)
        *name += SuffixForIndex(formatIndex);
    if (_formatCount == 0 && _formats)
        _formatCount = _formats->Size();
    _movieFormatIdx = formatIndex;

    if (GetMovieFromIndex(_movieFormatIdx) == kEngineGenericAVI) {
        // One writer per movie: a writer left over from a movie that was
        // never closed still counts that movie's frames and would not write
        // the headers of this one.
        delete _aviGenerator;
        _aviGenerator = new (std::nothrow) VELMMediaAVIGenerator();
        if (_aviGenerator) {
            _aviGenerator->CreateMovie(VELString(*name), 0);
            if (_aviGenerator->GetError())
                RecordWriterError("cannot create", name);
        }
    }

    auto* movie = new (std::nothrow) VELMMediaMovie(name, nullptr);
    if (!movie) {
        delete name;
        return nullptr;
    }
    HoldMovie(movie);
    SetCurrentMovie(movie);
    return GetCurrentMovie();
}

int VELMMediaMovieCodec::AddImageTrack(VELMMediaVideoParameters* parameters) {
    if (_errorNumber != 0 || !parameters)
        return kFailure;
    auto* copy = new VELMMediaVideoParameters(*parameters);
    if (!copy)
        return kFailure;
    ReleaseTrackParameters();
    _trackParameters = copy;

    // A second track on the same movie replaces the first one's record, which
    // nothing else holds once the old parameters are gone.
    const VELMMediaMovieStream* previous = GetTrackFromMovie(nullptr);
    SetTrackToMovie(nullptr, nullptr);
    delete previous;
    auto* record = new (std::nothrow) VELMMediaMovieStreamImage();
    if (!record)
        return kFailure;
    record->_imageFlag = 1;
    record->_streamID = nullptr;
    record->_compressedStreamID = nullptr;
    record->_imageRate = static_cast<double>(copy->GetRate());
    copy->SetCodec(_codec);
    record->_videoCodec = copy->GetCodec();
    copy->GetSize(record->_imageWidth, record->_imageHeight);

    SetTrackToMovie(record, nullptr);
    if (GetTrackFromMovie(nullptr) == record) {
        copy->SetTrackImage(record);
    } else {
        // No current movie to attach it to: nobody would ever free it.
        delete record;
    }

    switch (GetMovieFromIndex(_movieFormatIdx)) {
        case kEngineStillImages:
            return 0;
        case kEngineGenericAVI:
            if (!_aviGenerator)
                return kFailure;  // no CreateMovieFile before
            _aviGenerator->SetRate(static_cast<double>(copy->GetRate()));
            // What the frames will take is made ready while the caller
            // prepares its first frame.
            {
                int width = 0, height = 0;
                copy->GetSize(width, height);
                _aviGenerator->PrepareFrames(width, height, _codec);
            }
            return 0;
        default:
            return 0;
    }
}

int VELMMediaMovieCodec::AddImageFrame(const unsigned char* pixels, int width, int height,
                                       int bytesPerPixel, int frameNumber, int,
                                       VELMMediaMovie* movie) {
    if (_errorNumber != 0 || !HoldsMovie(movie))
        return kFailure;
    switch (GetMovieFromIndex(_movieFormatIdx)) {
        case kEngineGenericAVI: {
            if (!_aviGenerator)
                return kFailure;
            // A movie completed when another was made goes on in its file.
            if (_aviGenerator->IsSuspended() && !_aviGenerator->ResumeMovie()) {
                RecordWriterError("cannot reopen", BuiltInMovieName(movie));
                return kFailure;
            }
            const int result =
                _aviGenerator->AddFrame(pixels, width, height, bytesPerPixel, _codec);
            if (_aviGenerator->GetError()) {
                RecordWriterError("cannot write", BuiltInMovieName(movie));
                return kFailure;
            }
            return result;
        }
        case kEngineStillImages: {
            const VELUnicodeString* movieName = BuiltInMovieName(movie);
            // No movie to name the file after, or no picture at all.
            if (!movieName || !pixels)
                return kFailure;
            const VELString file =
                StillImageName(GetFileWithoutExtension(VELString(*movieName), '.'), frameNumber,
                               "%d", StillImageSuffix());
            int format = 0;
            if (bytesPerPixel == 3)
                format = VELPixelImage::FormatRGB;
            else if (bytesPerPixel == 4)
                format = VELPixelImage::FormatRGBA;
            else
                return 0;  // as the AVI writer: nothing written, no failure
            if (!_stillWriter)
                _stillWriter = new (std::nothrow) VELMMediaStillImageWriter();
            if (!_stillWriter)
                return kFailure;
            // A failure may be this still's or, with stills written on the
            // pool, one handed over before it.
            const int written =
                _stillWriter->Write(pixels, width, height, format, file, kStillImageQuality);
            return written == 0 ? 0 : kFailure;
        }
        default:
            return 0;
    }
}

int VELMMediaMovieCodec::OpenMovie(const VELString& fileName) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    // Stills read ahead for the movie opened before are not this one's.
    delete _stillReader;
    _stillReader = nullptr;
    auto* name = new (std::nothrow) VELUnicodeString(fileName);
    if (!name)
        return kFailure;
    if (_formatCount == 0 && _formats)
        _formatCount = _formats->Size();
    auto* movie = new (std::nothrow) VELMMediaMovie(name, nullptr);
    if (!movie) {
        delete name;
        return kFailure;
    }
    HoldMovie(movie);
    SetCurrentMovie(movie);
    auto* stream = new (std::nothrow) VELMMediaMovieStreamImage();
    if (!stream)
        return kFailure;
    SetTrackToMovie(stream, nullptr);

    switch (engine) {
        case kEngineGenericAVI: {
            // A fresh reader per movie, so that what it answers (frame count,
            // whether a file is open) is about this movie only.
            delete _aviInterpreter;
            _aviInterpreter = new (std::nothrow) VELMMediaAVIInterpreter();
            if (!_aviInterpreter)
                return kFailure;
            // Only whether AUDIO is set matters. While an extracted track
            // still waits for its third frame, nothing more is extracted.
            const bool extract = _audioPending == 0 && VELGetEnv("AUDIO") != nullptr;
            const VELString extracted =
                _aviInterpreter->OpenMovie(VELString(*name), extract ? 1 : 0);
            // The reader shows a file that it could not open only by having
            // nothing to rewind.
            const bool opened = _aviInterpreter->RewindMovie() != 0;
            if (extract && opened) {
                _audioFile = extracted;
                _audioPending = 1;
            }
            if (_aviInterpreter->GetError()) {
                SetError(kFailure, 1);
                return kFailure;
            }
            if (!opened)
                return kFailure;
            // A file that is not an AVI movie is refused here, not at the
            // first frame, and the size, rate and count are known at once.
            if (!_aviInterpreter->ReadHeaders()) {
                SetError(kFailure, 1);
                SetErrorDetail(std::string("Generic AVI: ") + name->CastToCharPtr() + ": " +
                               _aviInterpreter->GetHeaderProblem());
                return kFailure;
            }
            // (Headers without a size leave it to the first frame.)
            ReleaseTrackParameters();
            if (_aviInterpreter->GetWidth() > 0 && _aviInterpreter->GetHeight() > 0) {
                DescribeReadTrack(movie, _aviInterpreter->GetWidth(), _aviInterpreter->GetHeight(),
                                  _aviInterpreter->GetRate());
            }
            return 0;
        }
        case kEngineStillImages:
            return 0;  // every frame is read from its own file
        default:
            return kFailure;
    }
}

unsigned char* VELMMediaMovieCodec::GetImageFrame(VELMMediaMovie* movie, int frameNumber, int,
                                                  int formatChoice) {
    if (_errorNumber != 0 || !HoldsMovie(movie))
        return nullptr;
    VELPixelImage* frame = nullptr;
    double rate = 0.0;
    switch (GetMovieFromIndex(_movieFormatIdx)) {
        case kEngineGenericAVI: {
            // The frame asked for is the frame delivered: the next one is
            // read as it comes, a later one is reached by passing over the
            // chunks between without decoding them, an earlier one by
            // rewinding first.
            if (!_aviInterpreter)
                return nullptr;
            const int count = _aviInterpreter->GetNBFrames();
            // A count of 0 is unknown, not empty: a file written to a pipe
            // never gets its frame count filled in, and its frames are read
            // until the reader runs out.
            if (frameNumber < 0 || (count > 0 && frameNumber >= count))
                return nullptr;  // no such frame; the reader stays where it is
            if (!_aviInterpreter->SeekFrame(frameNumber)) {
                // The movie holds fewer frames than that (or is closed).
                if (_aviInterpreter->GetError())
                    SetError(kFailure, 1);
                return nullptr;
            }
            const int position = _aviInterpreter->GetCurrentFrame();
            frame = _aviInterpreter->GetFrame(0, formatChoice);
            if (_aviInterpreter->GetError())
                SetError(kFailure, 1);
            if (frame) {
                // The audio starts with the third frame.
                if (_audioPending != 0 && position == 2) {
                    VELMMediaAudioStream::Play(_audioFile);
                    _audioPending = 0;
                }
                rate = _aviInterpreter->GetRate();
            } else {
                // No picture there (the file ends, or the frame is cut short
                // or cannot be decoded): the reader stays open, and any other
                // frame can still be asked for.
                return nullptr;
            }
            break;
        }
        case kEngineStillImages: {
            const VELUnicodeString* movieName = BuiltInMovieName(movie);
            if (!movieName)
                return nullptr;
            const VELString base(GetFileWithoutExtension(VELString(*movieName), '_'));
            const VELString extension = GetExtensionFromFile(VELString(*movieName));
            if (_stillReader && !_stillReader->Reads(base, extension)) {
                delete _stillReader;
                _stillReader = nullptr;
            }
            if (!_stillReader)
                _stillReader = new (std::nothrow) VELMMediaStillImageReader(base, extension);
            if (!_stillReader)
                return nullptr;
            int width = 0, height = 0;
            unsigned char* pixels = _stillReader->Read(frameNumber, &width, &height);
            if (!pixels)
                return nullptr;
            int trackWidth = width, trackHeight = height;
            if (_trackParameters)
                _trackParameters->GetSize(trackWidth, trackHeight);
            else
                DescribeReadTrack(movie, width, height, rate);
            // A still of the track's size is handed out as it was decoded.
            if ((trackWidth == width && trackHeight == height) || trackWidth <= 0 ||
                trackHeight <= 0)
                return pixels;
            frame = new VELPixelImage(width, height, VELPixelImage::FormatRGBA, pixels,
                                      VELPixelImage::TakeOwnership);
            if (!frame) {
                std::free(pixels);
                return nullptr;
            }
            break;
        }
        default:
            return nullptr;
    }

    int width = 0, height = 0;
    frame->GetSize(width, height);
    if (frame->ChangeFormat(VELPixelImage::FormatRGBA) != 0 || !frame->GetPixelsToModify()) {
        frame->Release();
        return nullptr;
    }
    if (!_trackParameters) {
        DescribeReadTrack(movie, width, height, rate);
    } else {
        // Callers size the buffer by the track (GetImageWidth, GetImageHeight):
        // a still of another size than the first one is scaled to it, never
        // handed out at a size the caller does not expect.
        int trackWidth = 0, trackHeight = 0;
        _trackParameters->GetSize(trackWidth, trackHeight);
        if ((trackWidth != width || trackHeight != height) && trackWidth > 0 && trackHeight > 0) {
            VELPixelImage* fitted = frame->CreateZoomedImage(trackWidth, trackHeight, 3);
            frame->Release();
            if (!fitted)
                return nullptr;
            frame = fitted;
            width = trackWidth;
            height = trackHeight;
        }
    }
    const size_t bytes = static_cast<size_t>(frame->GetbytesPerPixel()) *
                         static_cast<size_t>(width) * static_cast<size_t>(height);
    auto* buffer = bytes ? static_cast<unsigned char*>(std::malloc(bytes)) : nullptr;
    if (buffer)
        std::memcpy(buffer, frame->GetPixelsToModify(), bytes);
    frame->Release();
    return buffer;
}

int VELMMediaMovieCodec::CompleteRecording(VELMMediaMovie* movie, bool goesOn) {
    // Every still handed over is on disk before the movie counts as closed;
    // one that could not be written fails the close, as it would have
    // failed its own call.
    bool stillFailed = false;
    if (_stillWriter) {
        stillFailed = _stillWriter->Finish() != 0;
        delete _stillWriter;
        _stillWriter = nullptr;
    }
    if (GetMovieFromIndex(_movieFormatIdx) == kEngineGenericAVI && _aviGenerator) {
        const VELUnicodeString* name = BuiltInMovieName(movie);
        if (_aviGenerator->DiscardEmptyMovie() != 0) {
            // The file the writer created holds nothing: it is gone again.
            // A movie given a track and then no frame says so.
            if (_errorNumber == 0 && _trackParameters) {
                SetError(kFailure, 1);
                SetErrorDetail(std::string("Generic AVI: no frame was given, so ") +
                               (name ? name->CastToCharPtr() : "the movie") + " was not written");
            }
        } else if (goesOn && _aviGenerator->SuspendMovie() != 0) {
            // Complete on disk; the writer waits for the movie's next frame.
            return stillFailed ? kFailure : 0;
        } else {
            _aviGenerator->CloseMovie();
            if (_aviGenerator->GetError())
                RecordWriterError("cannot write", name);
        }
        delete _aviGenerator;
        _aviGenerator = nullptr;
    }
    return _errorNumber != 0 || stillFailed ? kFailure : 0;
}

void VELMMediaMovieCodec::DiscardEmptyRecording() {
    if (GetMovieFromIndex(_movieFormatIdx) == kEngineGenericAVI && _aviGenerator)
        _aviGenerator->DiscardEmptyMovie();
}

int VELMMediaMovieCodec::CloseMovie(VELMMediaMovie* movie) {
    if (_errorNumber != 0 || !HoldsMovie(movie))
        return kFailure;
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    if (!target)
        return kFailure;
    void* handle = target->GetMovieID();
    VELMMediaMovieStream* stream = GetTrackFromMovie(target);

    const int engine = GetMovieFromIndex(_movieFormatIdx);
    const bool stillFailed = CompleteRecording(target) != 0 && _errorNumber == 0;
    delete _stillReader;
    _stillReader = nullptr;
    if (engine == kEngineGenericAVI) {
        if (_aviInterpreter) {
            _aviInterpreter->CloseMovie();
            if (_aviInterpreter->GetError())
                SetError(kFailure, 1);
        }
    }
    if (IsBuiltInEngine(engine)) {
        delete static_cast<VELUnicodeString*>(handle);
        target->SetMovieID(nullptr);
        ReleaseTrackParameters();
    }

    delete _aviGenerator;
    _aviGenerator = nullptr;
    delete _aviInterpreter;
    _aviInterpreter = nullptr;

    // The extracted track is deleted once, and its name forgotten with it: a
    // later close must not delete whatever file has come to bear that name
    // since, and the next movie extracts a track of its own.
    ForgetAudioFile();

    // Parameters kept by a platform engine must not go on writing into the
    // record deleted here.
    if (_trackParameters && _trackParameters->GetTrackImage() == stream)
        _trackParameters->SetTrackImage(nullptr);
    delete stream;
    SetTrackToMovie(nullptr, target);
    const bool wasCurrent = target == _currentMovie;
    LetGoOfMovie(target);
    delete target;
    if (wasCurrent)
        SetCurrentMovie(nullptr);
    return _errorNumber != 0 || stillFailed ? kFailure : 0;
}

int VELMMediaMovieCodec::GetMovieNBFrames(VELMMediaMovie* movie) const {
    if (GetMovieFromIndex(_movieFormatIdx) == kEngineGenericAVI && _aviInterpreter &&
        HoldsMovie(movie))
        return _aviInterpreter->GetNBFrames();
    return 0;
}

void VELMMediaMovieCodec::SetImageRate(double rate) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if (!IsBuiltInEngine(engine))
        return;
    if (_trackParameters)
        _trackParameters->SetRate(static_cast<float>(rate));
    if (engine == kEngineGenericAVI && _aviGenerator)
        _aviGenerator->SetRate(rate);
}
