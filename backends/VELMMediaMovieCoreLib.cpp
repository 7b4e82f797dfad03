// Construction, the format table, errors and the dispatch by engine code.
// The Video for Windows path is in VELMMediaMovieCoreLibVfw.cpp.
#include "backends/VELMMediaMovieCoreLib.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "backends/vfw/VELVfw.h"
#include "host/VELRecord.h"
#include "util/VELMMediaSharedInt.h"
#include "util/VELMMediaJobQueue.h"

const VELMetaObject VELMMediaMovieCoreLib::_metaObject = {"VELMMediaMovieCoreLib",
                                                          &VELMMediaMovieCodec::_metaObject};

int VELMMediaMovieCoreLib::_codecDirectShow = 0;
std::atomic<int> VELMMediaMovieCoreLib::_lastFormatIdx{1};
std::atomic<int> VELMMediaMovieCoreLib::_fccHandler{0};
std::atomic<int> VELMMediaMovieCoreLib::_roundTo8{0};
std::atomic<int> VELMMediaMovieCoreLib::_aviFileInit{0};
COMPVARS VELMMediaMovieCoreLib::_compVars = {};
COMPVARS* VELMMediaMovieCoreLib::_pCompVars = nullptr;
char16_t VELMMediaMovieCoreLib::_compressorName[128] = {};
std::atomic<double> VELMMediaMovieCoreLib::_sizeLimit{VELMMediaMovieCoreLib::kMovieSizeLimit};

namespace {

// The lock of the shared compressor records. A plain global: its
// constructor is constant, so it is usable before any dynamic initialiser.
std::mutex compressorMutex;

// A malloc'ed copy of `size` bytes, or null (also for no bytes).
void* CopyBlock(const void* block, uint32_t size) {
    if (!block || size == 0)
        return nullptr;
    void* copy = std::malloc(size);
    if (copy)
        std::memcpy(copy, block, size);
    return copy;
}

// `options` with its blocks copied; false when a block cannot be.
bool DeepCopyOptions(const AVICOMPRESSOPTIONS& options, AVICOMPRESSOPTIONS* copy) {
    AVICOMPRESSOPTIONS result = options;
    result.lpFormat = CopyBlock(options.lpFormat, options.cbFormat);
    result.lpParms = CopyBlock(options.lpParms, options.cbParms);
    if ((options.lpFormat && options.cbFormat && !result.lpFormat) ||
        (options.lpParms && options.cbParms && !result.lpParms)) {
        std::free(result.lpFormat);
        std::free(result.lpParms);
        return false;
    }
    if (!result.lpFormat)
        result.cbFormat = 0;
    if (!result.lpParms)
        result.cbParms = 0;
    *copy = result;
    return true;
}

bool IsBuiltInEngine(int engine) {
    return engine == VELMMediaMovieCodec::kEngineGenericAVI ||
           engine == VELMMediaMovieCodec::kEngineStillImages;
}

}  // namespace

// While a movie that this codec made is the one worked on, the format index
// it was made under stands in for the current one; the current index comes
// back when the operation ends.
class VELMMediaMovieCoreLib::OpenMovieScope {
  public:
    OpenMovieScope(const VELMMediaMovieCoreLib* codec, VELMMediaMovie* movie)
        : _codec(const_cast<VELMMediaMovieCoreLib*>(codec)), _saved(codec->_movieFormatIdx) {
        VELMMediaMovie* target = movie ? movie : _codec->_currentMovie;
        if (target && target == _codec->_openMovie)
            _codec->_movieFormatIdx = _codec->_openFormatIdx;
    }
    ~OpenMovieScope() { _codec->_movieFormatIdx = _saved; }
    OpenMovieScope(const OpenMovieScope&) = delete;
    OpenMovieScope& operator=(const OpenMovieScope&) = delete;

  private:
    VELMMediaMovieCoreLib* _codec;
    int _saved;
};

// ---------------------------------------------------------------------------
// Construction and destruction

VELMMediaMovieCoreLib::VELMMediaMovieCoreLib()
    : _ownCodecChosen(0),
      _directShowAvailable(0),
      _bytesWritten(0.0),
      _openMovie(nullptr),
      _openFormatIdx(0),
      _vfwLateError(0),
      _vfwLateCode(0) {
    _directShowAvailable = _directShow.IsDirectShowInstalled();
    bool formatsWanted = true;
    if (!_directShowAvailable) {
        // The version sits in the high 16 bits as 0xMMmm.
        const uint32_t version = VideoForWindowsVersion() >> 16;
        if (version < kMinimumVideoForWindowsVersion) {
            SetError(kErrorVideoForWindowsVersion, static_cast<int>(version));
            formatsWanted = false;
        }
    }
    if (formatsWanted)
        CreateListOfAvailableMovieFormats();
    _movieFormatIdx = _lastFormatIdx.load();
    _roundTo8 = 0;
    _ownCodecChosen = 0;
    AVIFileInit();
    ++_aviFileInit;
}

VELMMediaMovieCoreLib::~VELMMediaMovieCoreLib() {
    // A movie left open under a sticky error is still closed, so that its
    // file is completed and its handles released.
    _errorNumber = 0;
    CloseMovie(nullptr);
    FreeCompressorOptions();
    _errorNumber = 0;
    ForgetCompressorSelection();
    _fccHandler = 0;
    _ownCodecChosen = 0;
    // Only the codec that sees the count non-zero shuts the library down.
    if (_aviFileInit.exchange(0) != 0)
        AVIFileExit();
    _bytesWritten = 0.0;
    _openMovie = nullptr;
}

// ---------------------------------------------------------------------------
// Format table

bool VELMMediaMovieCoreLib::RecorderActive() {
    const VELRecord* recorder = VELRecord::GetMain();
    return recorder && (recorder->IsReplay() != 0 || recorder->IsCapture() != 0);
}

void VELMMediaMovieCoreLib::CreateListOfAvailableMovieFormats() {
    delete _formats;
    delete _suffixes;
    _formats = new (std::nothrow) VELListValVELUnicodeString();
    _suffixes = new (std::nothrow) VELListValVELUnicodeString();
    if (!_formats || !_suffixes)
        return;
    const bool recorder = RecorderActive();
    _formats->Append(recorder ? "Microsoft AVI" : "VFW Codec");
    _suffixes->Append(".avi");
    ++_platformCount;
    if (_directShowAvailable) {
        _formats->Append(recorder ? "Microsoft MPEG" : "DirectShow Filter");
        _suffixes->Append(".mpg");
        ++_platformCount;
    }
    VELMMediaMovieCodec::CreateListOfAvailableMovieFormats();
    _formatCount = _formats->Size();
    _fastExtension = ".avi";
}

int VELMMediaMovieCoreLib::CurrentEngine() const {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if (engine == kEngineDirectShow && !_directShowAvailable)
        return kEngineVideoForWindows;
    if (IsBuiltInEngine(engine) || engine == kEngineDirectShow)
        return engine;
    return kEngineVideoForWindows;
}

int VELMMediaMovieCoreLib::IsFastInternalCompressionSupported(int formatIndex) {
    const int engine = GetMovieFromIndex(formatIndex == 0 ? _movieFormatIdx : formatIndex);
    return engine == kEngineDirectShow || engine == kEngineStillImages ? 0 : 1;
}

const char* VELMMediaMovieCoreLib::GetMovieFormat() {
    if (_errorNumber != 0)
        return nullptr;
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if (IsBuiltInEngine(engine))
        return VELMMediaMovieCodec::GetMovieFormat();
    if (engine == kEngineDirectShow && _directShowAvailable)
        return RecorderActive() ? "Microsoft MPEG" : "DirectShow Filter";
    return RecorderActive() ? "Microsoft AVI" : "VFW Codec";
}

// ---------------------------------------------------------------------------
// Errors

void VELMMediaMovieCoreLib::SetError(int errorNumber, int returnCode) {
    _errorNumber = errorNumber;
    _errorReturnCode = returnCode;
    _errorDetail.clear();
}

const char* VELMMediaMovieCoreLib::GetLastErrorMsg() {
    if (_errorReturnCode == 0) {
        _errorMessage = " ";
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "VFW :%d (RC:%d)", _errorNumber, _errorReturnCode);
        _errorMessage = text;
    }
    return _errorMessage.c_str();
}

// ---------------------------------------------------------------------------
// Process-wide settings

int VELMMediaMovieCoreLib::GetCodecDirectShow() {
    return VELLoadShared(&_codecDirectShow);
}

void VELMMediaMovieCoreLib::SetCodecDirectShow(int index) {
    VELStoreShared(&_codecDirectShow, index);
}

VELMMediaMovieCoreLib::CompressorLock::CompressorLock() {
    compressorMutex.lock();
}

VELMMediaMovieCoreLib::CompressorLock::~CompressorLock() {
    compressorMutex.unlock();
}

void VELMMediaMovieCoreLib::FreeCompressorOptions() {
    AVICOMPRESSOPTIONS* options;
    {
        CompressorLock lock;
        options = static_cast<AVICOMPRESSOPTIONS*>(_pOpts);
        _pOpts = nullptr;
    }
    if (!options)
        return;
    AVISaveOptionsFree(1, &options);
    std::free(options);
}

bool VELMMediaMovieCoreLib::CopyCompressorOptions(AVICOMPRESSOPTIONS* copy) {
    CompressorLock lock;
    const auto* options = static_cast<const AVICOMPRESSOPTIONS*>(_pOpts);
    return options && DeepCopyOptions(*options, copy);
}

bool VELMMediaMovieCoreLib::StoreCompressorOptions(const AVICOMPRESSOPTIONS& options) {
    AVICOMPRESSOPTIONS copy;
    if (!DeepCopyOptions(options, &copy))
        return false;
    AVICOMPRESSOPTIONS old;
    std::memset(&old, 0, sizeof old);
    {
        CompressorLock lock;
        if (!_pOpts)
            _pOpts = std::calloc(1, sizeof(AVICOMPRESSOPTIONS));
        auto* record = static_cast<AVICOMPRESSOPTIONS*>(_pOpts);
        if (!record) {
            std::free(copy.lpFormat);
            std::free(copy.lpParms);
            return false;
        }
        old = *record;
        *record = copy;
    }
    if (old.lpFormat || old.lpParms) {
        AVICOMPRESSOPTIONS* previous = &old;
        AVISaveOptionsFree(1, &previous);
    }
    return true;
}

bool VELMMediaMovieCoreLib::GetCompressorSelection(COMPVARS* selection) {
    CompressorLock lock;
    if (!_pCompVars)
        return false;
    *selection = *_pCompVars;
    return true;
}

void VELMMediaMovieCoreLib::StoreCompressorSelection(const COMPVARS& selection) {
    CompressorLock lock;
    _compVars = selection;
    _pCompVars = &_compVars;
}

void VELMMediaMovieCoreLib::ForgetCompressorSelection() {
    CompressorLock lock;
    _pCompVars = nullptr;
}

std::u16string VELMMediaMovieCoreLib::GetCompressorName() {
    CompressorLock lock;
    return std::u16string(_compressorName);
}

void VELMMediaMovieCoreLib::SetCompressorName(const std::u16string& name) {
    constexpr size_t kRoom = sizeof _compressorName / sizeof _compressorName[0] - 1;
    const size_t length = name.size() < kRoom ? name.size() : kRoom;
    CompressorLock lock;
    std::memcpy(_compressorName, name.data(), length * sizeof(char16_t));
    _compressorName[length] = 0;
}

void VELMMediaMovieCoreLib::CleanMovieLib() {
    CloseMovie(nullptr);
    FreeCompressorOptions();
    _errorNumber = 0;
}

// ---------------------------------------------------------------------------
// Movies of this codec

VELUnicodeString VELMMediaMovieCoreLib::CompletedName(const VELString& fileName) const {
    VELUnicodeString name(fileName);
    if (GetExtensionFromFile(fileName).length() <= 1)
        name += _suffixes && _suffixes->Size() >= 1 ? (*_suffixes)[1] : VELUnicodeString(".avi");
    return name;
}

void VELMMediaMovieCoreLib::NoteMovieMade(int formatIndex) {
    _openMovie = _currentMovie;
    _openFormatIdx = formatIndex;
}

void VELMMediaMovieCoreLib::CloseLeftoverMovie() {
    VELMMediaMovie* leftover = _currentMovie;
    if (!leftover || leftover != _openMovie)
        return;
    CloseMovie(nullptr);
    if (_currentMovie == leftover && !leftover->GetMovieID()) {
        // The DirectShow engine leaves its record current after closing;
        // it holds no handle, only the record and its stream remain.
        delete GetTrackFromMovie(leftover);
        delete leftover;
        SetCurrentMovie(nullptr);
    }
    _openMovie = nullptr;
}

VELMMediaMovieStreamImage* VELMMediaMovieCoreLib::ImageRecord(VELMMediaMovie* movie) const {
    auto* self = const_cast<VELMMediaMovieCoreLib*>(this);
    return dynamic_cast<VELMMediaMovieStreamImage*>(self->GetTrackFromMovie(movie));
}

// ---------------------------------------------------------------------------
// Dispatch

VELMMediaMovie* VELMMediaMovieCoreLib::CreateMovieFile(const VELString& fileName, int formatIndex) {
    _errorNumber = 0;
    _bytesWritten = 0.0;
    // Whatever the movie before this one still holds is completed and
    // released first; an error it records does not belong to the new one.
    CloseLeftoverMovie();
    _errorNumber = 0;
    _errorDetail.clear();

    switch (GetMovieFromIndex(formatIndex)) {
        case kEngineVideoForWindows:
        case kEngineDirectShow:
        case kEngineGenericAVI:
        case kEngineStillImages:
            break;
        default:
            formatIndex = 1;
            break;
    }
    const VELUnicodeString completed = CompletedName(fileName);
    _lastFormatIdx = formatIndex;
    _movieFormatIdx = formatIndex;

    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            VELMMediaMovieCodec::CreateMovieFile(fileName, formatIndex);
            break;
        case kEngineDirectShow: {
            // The engine's result is not looked at: a failure shows when
            // the track or the frames are added.
            _directShow.CreateMovieFile(fileName, GetCodecDirectShow());
            auto* movie = new (std::nothrow) VELMMediaMovie(nullptr, nullptr);
            if (!movie)
                return nullptr;
            SetCurrentMovie(movie);
            break;
        }
        default:
            if (!VfwCreateMovie(completed))
                return nullptr;
            break;
    }
    NoteMovieMade(formatIndex);
    return GetCurrentMovie();
}

int VELMMediaMovieCoreLib::OpenMovie(const VELString& fileName) {
    if (_errorNumber != 0)
        return kFailure;
    CloseLeftoverMovie();
    // A failure on the way may have closed the movie it leaves.
    if (_errorNumber != 0)
        return kFailure;
    const int formatIndex = _movieFormatIdx;
    int result;
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            result = VELMMediaMovieCodec::OpenMovie(fileName);
            break;
        case kEngineDirectShow:
            return _directShow.OpenMovie(fileName);
        default:
            result = VfwOpenMovie(fileName);
            break;
    }
    if (_currentMovie)
        NoteMovieMade(formatIndex);
    return result;
}

int VELMMediaMovieCoreLib::CloseMovie(VELMMediaMovie* movie) {
    if (_errorNumber != 0)
        return kFailure;
    OpenMovieScope scope(this, movie);
    const int engine = CurrentEngine();
    if (engine == kEngineDirectShow) {
        const int result = _directShow.CloseMovie();
        if (result != 0) {
            // The engine keeps its recording for another try, which the
            // next CreateMovieFile (or the codec's end) makes.
            const long code = _directShow.GetLastFailureCode();
            SetError(kErrorDirectShowRender, code != 0 ? static_cast<int>(code) : 1);
            SetErrorDetail(std::string("DirectShow: ") + _directShow.GetLastFailure());
        }
        return result;
    }
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    if (!target)
        return kFailure;
    int completed = 0;
    if (engine == kEngineVideoForWindows)
        completed = VfwCloseMovie(target);
    if (target == _openMovie)
        _openMovie = nullptr;
    const int result = VELMMediaMovieCodec::CloseMovie(target);
    if (_vfwLateError != 0) {
        // A frame still in flight when the close came failed: the error it
        // would have given its own call, now, with that failure's clean-up
        // (the compressor options go).
        FreeCompressorOptions();
        SetError(_vfwLateError, _vfwLateCode);
        _vfwLateError = _vfwLateCode = 0;
        return kFailure;
    }
    if (completed != 0) {
        // The records are gone either way; a movie that could not be
        // completed on disk is a failed write, not a success.
        SetError(kErrorWriteFrame, completed);
        return kFailure;
    }
    return result;
}

int VELMMediaMovieCoreLib::AddImageTrack(VELMMediaVideoParameters* parameters) {
    if (_errorNumber != 0)
        return kFailure;
    OpenMovieScope scope(this, nullptr);
    int width = 0, height = 0;
    if (parameters)
        parameters->GetSize(width, height);
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            // A track without pixels would record frames of some other size
            // under its name.
            if (parameters && (width < 1 || height < 1)) {
                SetError(kFailure, 1);
                return kFailure;
            }
            return VELMMediaMovieCodec::AddImageTrack(parameters);
        case kEngineDirectShow:
            // The engine cuts the size down to multiples of 8.
            if (parameters && (width < 8 || height < 8))
                return VELMMediaMovieDX::kFailure;
            return _directShow.AddImageTrack(parameters);
        default:
            return VfwAddImageTrack(parameters);
    }
}

int VELMMediaMovieCoreLib::AddImageFrame(const unsigned char* pixels, int width, int height,
                                         int bytesPerPixel, int frameNumber, int flag,
                                         VELMMediaMovie* movie) {
    if (_errorNumber != 0)
        return kFailure;
    OpenMovieScope scope(this, movie);
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            return VELMMediaMovieCodec::AddImageFrame(pixels, width, height, bytesPerPixel,
                                                      frameNumber, flag, movie);
        case kEngineDirectShow:
            // The engine reads every frame as 4 bytes a pixel; anything else
            // would be read past its end.
            if (bytesPerPixel != 4)
                return VELMMediaMovieDX::kFailure;
            return _directShow.AddImageFrame(pixels, width, height, bytesPerPixel);
        default:
            return VfwAddImageFrame(pixels, width, height, bytesPerPixel, frameNumber, movie);
    }
}

unsigned char* VELMMediaMovieCoreLib::GetImageFrame(VELMMediaMovie* movie, int frameNumber,
                                                    int passOn, int formatChoice) {
    if (_errorNumber != 0)
        return nullptr;
    OpenMovieScope scope(this, movie);
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            return VELMMediaMovieCodec::GetImageFrame(movie, frameNumber, passOn, formatChoice);
        case kEngineDirectShow:
            return _directShow.GetImageFrame(frameNumber);
        default:
            return VfwGetImageFrame(movie, frameNumber);
    }
}

int VELMMediaMovieCoreLib::GetImageWidth(VELMMediaMovie* movie) {
    if (_errorNumber != 0)
        return 0;
    OpenMovieScope scope(this, movie);
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            return VELMMediaMovieCodec::GetImageWidth(movie);
        case kEngineDirectShow:
            return _directShow.GetImageWidth();
        default: {
            const VELMMediaMovieStreamImage* record = ImageRecord(movie);
            return record ? record->_imageWidth : -1;
        }
    }
}

int VELMMediaMovieCoreLib::GetImageRotation(VELMMediaMovie* movie, int* mirrored) {
    if (mirrored)
        *mirrored = 0;
    if (_errorNumber != 0)
        return 0;
    OpenMovieScope scope(this, movie);
    int32_t degrees = 0;
    int32_t flipped = 0;
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            return 0;
        case kEngineDirectShow: {
            int dsMirrored = 0;
            degrees = _directShow.GetImageRotation(&dsMirrored);
            flipped = dsMirrored;
            break;
        }
        default:
            if (auto* stream = static_cast<PAVISTREAM>(GetTrackID(movie)))
                VELAVIStreamGetOrientation(stream, &degrees, &flipped, nullptr);
            break;
    }
    if (mirrored)
        *mirrored = flipped;
    return degrees;
}

void VELMMediaMovieCoreLib::SetAutoRotate(int on) {
    VELAVISetAutoRotate(on);
}

int VELMMediaMovieCoreLib::GetAutoRotate() {
    return VELAVIGetAutoRotate();
}

int VELMMediaMovieCoreLib::GetImageHeight(VELMMediaMovie* movie) {
    if (_errorNumber != 0)
        return 0;
    OpenMovieScope scope(this, movie);
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            return VELMMediaMovieCodec::GetImageHeight(movie);
        case kEngineDirectShow:
            return _directShow.GetImageHeight();
        default: {
            const VELMMediaMovieStreamImage* record = ImageRecord(movie);
            return record ? record->_imageHeight : -1;
        }
    }
}

double VELMMediaMovieCoreLib::GetImageRate(VELMMediaMovie* movie) {
    if (_errorNumber != 0)
        return 0.0;
    OpenMovieScope scope(this, movie);
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            return VELMMediaMovieCodec::GetImageRate(movie);
        case kEngineDirectShow:
            return _directShow.GetImageRate();
        default: {
            const VELMMediaMovieStreamImage* record = ImageRecord(movie);
            return record ? record->_imageRate : 5.0;
        }
    }
}

int VELMMediaMovieCoreLib::GetMovieNBFrames(VELMMediaMovie* movie) const {
    if (_errorNumber != 0)
        return 0;
    OpenMovieScope scope(this, movie);
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
            return VELMMediaMovieCodec::GetMovieNBFrames(nullptr);
        case kEngineDirectShow:
            return _directShow.GetMovieNBFrames();
        default: {
            const VELMMediaMovieStreamImage* record = ImageRecord(movie);
            return record ? record->_nbFrames : 0;
        }
    }
}

VELMovieImageOrientation VELMMediaMovieCoreLib::GetImageOrientation(VELMMediaMovie*) {
    return VELMovieOrientationNormal;
}

const char* VELMMediaMovieCoreLib::GetMovieTitle() {
    if (_errorNumber != 0)
        return nullptr;
    OpenMovieScope scope(this, nullptr);
    return IsBuiltInEngine(CurrentEngine()) ? VELMMediaMovieCodec::GetMovieTitle() : nullptr;
}

void VELMMediaMovieCoreLib::SetMovieTitle(const char* title) {
    if (_errorNumber != 0)
        return;
    OpenMovieScope scope(this, nullptr);
    if (IsBuiltInEngine(CurrentEngine()))
        VELMMediaMovieCodec::SetMovieTitle(title);
}

const char* VELMMediaMovieCoreLib::GetMovieComment() {
    if (_errorNumber != 0)
        return nullptr;
    OpenMovieScope scope(this, nullptr);
    return IsBuiltInEngine(CurrentEngine()) ? VELMMediaMovieCodec::GetMovieComment() : nullptr;
}

void VELMMediaMovieCoreLib::SetMovieComment(const char* comment) {
    if (_errorNumber != 0)
        return;
    OpenMovieScope scope(this, nullptr);
    if (IsBuiltInEngine(CurrentEngine()))
        VELMMediaMovieCodec::SetMovieComment(comment);
}

int VELMMediaMovieCoreLib::RemoveTrack(void*, VELMMediaMovie*) {
    return 0;
}

void VELMMediaMovieCoreLib::SetImageRate(double) {}
