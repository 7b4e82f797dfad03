// Construction, the format table, errors and the dispatch by engine code.
// The Video for Windows path is in VELMMediaMovieCoreLibVfw.cpp.
#include "backends/VELMMediaMovieCoreLib.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "backends/vfw/VELVfw.h"
#include "host/VELPixelImage.h"
#include "host/VELRecord.h"
#include "util/VELMMediaSharedInt.h"
#include "util/VELMMediaFrameRate.h"
#include "util/VELMMediaJobQueue.h"

// Creates, opens, records and reads movies through one of three back ends: the codec base's
// built-in engines, the embedded DirectShow object, or the Vfw methods. The format index selects
// an engine code, and the switch in each operation follows that code. Creating a movie notes its
// record and format index, and OpenMovieScope puts that index back during later calls, so they
// reach the engine that made the movie. A recorded error makes most operations return early until
// CreateMovieFile clears it. The compressor records are static, shared by the codec objects of the
// process and reached under one mutex.
const VELMetaObject VELMMediaMovieCoreLib::_metaObject = {"VELMMediaMovieCoreLib",
                                                          &VELMMediaMovieCodec::_metaObject};

int VELMMediaMovieCoreLib::_codecDirectShow = 0;
// Starts at row 1 of the format table; CreateMovieFile stores the index it used here, and the next
// codec constructed starts from it.
std::atomic<int> VELMMediaMovieCoreLib::_lastFormatIdx{1};
std::atomic<int> VELMMediaMovieCoreLib::_fccHandler{0};
std::atomic<int> VELMMediaMovieCoreLib::_roundTo8{0};
std::atomic<int> VELMMediaMovieCoreLib::_aviFileInit{0};
COMPVARS VELMMediaMovieCoreLib::_compVars = {};
// Null means that there is no last choice, even while _compVars still holds the contents of an
// earlier one.
COMPVARS* VELMMediaMovieCoreLib::_pCompVars = nullptr;
char16_t VELMMediaMovieCoreLib::_compressorName[128] = {};
// The starting limit is 0.9995 x 4294967295, about 4292819811 bytes.
std::atomic<double> VELMMediaMovieCoreLib::_sizeLimit{VELMMediaMovieCoreLib::kMovieSizeLimit};

namespace {

// The lock of the shared compressor records. A plain global: its
// constructor is constant, so it is usable before any dynamic initialiser.
std::mutex compressorMutex;

// A malloc'ed copy of `size` bytes, or null (also for no bytes).
void* CopyBlock(const void* block, uint32_t size) {
    // Null stands both for "nothing to copy" and for "out of memory", so the caller has to look at
    // the source block to tell the two apart.
    if (!block || size == 0)
        return nullptr;
    void* copy = std::malloc(size);
    if (copy)
        std::memcpy(copy, block, size);
    return copy;
}

// `options` with its blocks copied; false when a block cannot be.
bool DeepCopyOptions(const AVICOMPRESSOPTIONS& options, AVICOMPRESSOPTIONS* copy) {
    // The struct copy brings over the plain fields, but also the source's block pointers. Both
    // pointers are replaced at once, so that the result never shares a block with the source,
    // which would later be freed twice.
    AVICOMPRESSOPTIONS result = options;
    result.lpFormat = CopyBlock(options.lpFormat, options.cbFormat);
    result.lpParms = CopyBlock(options.lpParms, options.cbParms);
    // A null copy is a failure only if the source had both a pointer and a size. With a cbFormat
    // of 40 and a block it means that malloc failed; with a cbFormat of 0 there was nothing to
    // copy. One of the two blocks may have been copied already, so both are freed, and free
    // accepts null.
    if ((options.lpFormat && options.cbFormat && !result.lpFormat) ||
        (options.lpParms && options.cbParms && !result.lpParms)) {
        std::free(result.lpFormat);
        std::free(result.lpParms);
        return false;
    }
    // Pointer and size have to agree: a source with a null block but a size of 40 comes out as
    // null and 0, so that nobody reads 40 bytes through a null pointer. The caller's record is
    // written only after this, and so stays untouched on failure.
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
        _codec->ActivateMovie(target);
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

class VELMMediaMovieCoreLib::NoMovieScope {
  public:
    explicit NoMovieScope(const VELMMediaMovieCoreLib* codec)
        : _codec(const_cast<VELMMediaMovieCoreLib*>(codec)), _saved(codec->_currentMovie) {
        _codec->_currentMovie = nullptr;
    }
    ~NoMovieScope() { _codec->_currentMovie = _saved; }
    NoMovieScope(const NoMovieScope&) = delete;
    NoMovieScope& operator=(const NoMovieScope&) = delete;

  private:
    VELMMediaMovieCoreLib* _codec;
    VELMMediaMovie* _saved;
};

// A movie still open while another one is worked on: what the engines held
// for it, as it left them.
struct VELMMediaMovieCoreLib::KeptMovie {
    VELMMediaMovie* movie = nullptr;
    int formatIdx = 0;
    bool closed = false;
    int nextFrameNumber = 0;
    bool track = false;
    bool superseded = false;
    int framesOffered = 0;
    int framesRecorded = 0;
    bool recording = false;
    bool completed = false;
    Completion completion;
    std::vector<int> missingFrames;
    EngineState engines;
    double bytesWritten = 0.0;
    std::vector<std::unique_ptr<VELAVIFrame, VfwFrameFree>> vfwFrames;
    size_t vfwNextFrame = 0;
    int vfwLastPosition = -1;
    std::unique_ptr<VELMMediaJobQueue<VfwWrite>> vfwWrites;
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
    // Has to be set before the table is built, because the table gets its DirectShow row only when
    // this is non-zero.
    _directShowAvailable = _directShow.IsDirectShowInstalled();
    bool formatsWanted = true;
    if (!_directShowAvailable) {
        // The version sits in the high 16 bits as 0xMMmm.
        const uint32_t version = VideoForWindowsVersion() >> 16;
        // The minimum 0x010A is major 1, minor 10. The version is checked only without DirectShow,
        // since Video for Windows is then the only platform engine left.
        if (version < kMinimumVideoForWindowsVersion) {
            SetError(kErrorVideoForWindowsVersion, static_cast<int>(version));
            formatsWanted = false;
        }
    }
    // Called from a constructor, the virtual call runs this class's version, even when the object
    // is of a derived class.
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
    // So is every other movie still open (also one that is not current); a
    // DirectShow record, which its close leaves, goes with it.
    KeepActiveMovie();
    while (!_keptMovies.empty()) {
        VELMMediaMovie* movie = _keptMovies.back()->movie;
        _errorNumber = 0;
        CloseMovie(movie);
        if (_openMovie == movie) {
            CloseLeftoverMovie(movie);
        } else if (!_keptMovies.empty() && _keptMovies.back()->movie == movie) {
            EndEngineState(_keptMovies.back()->engines);
            _keptMovies.pop_back();
        }
    }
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
    // Without a main recorder the answer is false, so the neutral format names are used.
    const VELRecord* recorder = VELRecord::GetMain();
    return recorder && (recorder->IsReplay() != 0 || recorder->IsCapture() != 0);
}

// Builds names and suffixes in step: row n of one list belongs to row n of the other, so each
// Append to one needs its partner. The order of the rows defines the format indices that callers
// pass in.
void VELMMediaMovieCoreLib::CreateListOfAvailableMovieFormats() {
    delete _formats;
    delete _suffixes;
    _formats = new (std::nothrow) VELListValVELUnicodeString();
    _suffixes = new (std::nothrow) VELListValVELUnicodeString();
    // When memory runs out, one list may exist without the other, and the counts stay as they
    // were. Code that uses the lists must therefore test for null, as CompletedName does.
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
    // The base appends its rows after the platform ones: they begin at index 3 with DirectShow and
    // at index 2 without it. The total can only be taken afterwards.
    VELMMediaMovieCodec::CreateListOfAvailableMovieFormats();
    _formatCount = _formats->Size();
    _fastExtension = ".avi";
}

// Reduces the table's code to one of four values. DirectShow that is not available and any unknown
// code both become Video for Windows, which is why the default branches of the switches below are
// the Video for Windows path.
int VELMMediaMovieCoreLib::CurrentEngine() const {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if (engine == kEngineDirectShow && !_directShowAvailable)
        return kEngineVideoForWindows;
    if (IsBuiltInEngine(engine) || engine == kEngineDirectShow)
        return engine;
    return kEngineVideoForWindows;
}

// Index 0 asks about the current format. DirectShow and still images answer 0, everything else 1.
// The table's code is used as it is, without CurrentEngine's fallback.
int VELMMediaMovieCoreLib::IsFastInternalCompressionSupported(int formatIndex) {
    const int engine = GetMovieFromIndex(formatIndex == 0 ? _movieFormatIdx : formatIndex);
    return engine == kEngineDirectShow || engine == kEngineStillImages ? 0 : 1;
}

const char* VELMMediaMovieCoreLib::GetMovieFormat() {
    if (ErrorStands())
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
    // Drops the reason that belonged to an earlier error. A new detail must therefore be set after
    // SetError, as CloseMovie does.
    _errorDetail.clear();
}

const char* VELMMediaMovieCoreLib::GetLastErrorMsg() {
    // A return code kept after its error was cleared describes no present
    // error: "VFW :0" would be a stale message.
    if (_errorReturnCode == 0 || _errorNumber == 0) {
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

// Detaches the record under the lock and frees it outside, so other threads find either the whole
// record or none, and the lock is not held during the library call.
void VELMMediaMovieCoreLib::FreeCompressorOptions() {
    AVICOMPRESSOPTIONS* options;
    {
        CompressorLock lock;
        options = static_cast<AVICOMPRESSOPTIONS*>(_pOpts);
        _pOpts = nullptr;
    }
    if (!options)
        return;
    // The library call takes an array of record pointers and releases the blocks inside each
    // record; the record itself came from calloc in StoreCompressorOptions and is freed
    // separately.
    AVISaveOptionsFree(1, &options);
    std::free(options);
}

bool VELMMediaMovieCoreLib::CopyCompressorOptions(AVICOMPRESSOPTIONS* copy) {
    // Held for the whole copy: another thread could otherwise free the blocks while they are being
    // read.
    CompressorLock lock;
    const auto* options = static_cast<const AVICOMPRESSOPTIONS*>(_pOpts);
    return options && DeepCopyOptions(*options, copy);
}

// Makes the deep copy before taking the lock, so a failed allocation leaves the shared record
// alone and the lock covers little more than the exchange.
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
            // The copy's blocks have not reached the shared record yet, so nobody else would free
            // them.
            std::free(copy.lpFormat);
            std::free(copy.lpParms);
            return false;
        }
        // Takes over the replaced block pointers, so that they can be freed once the lock is
        // released. A record fresh from calloc has null blocks, and the freeing below is then
        // skipped.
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
    // Without a last choice the caller's record is left untouched.
    if (!_pCompVars)
        return false;
    *selection = *_pCompVars;
    return true;
}

void VELMMediaMovieCoreLib::StoreCompressorSelection(const COMPVARS& selection) {
    CompressorLock lock;
    // Contents and pointer change under the same lock, so a reader that finds the pointer set also
    // finds the complete record.
    _compVars = selection;
    _pCompVars = &_compVars;
}

void VELMMediaMovieCoreLib::ForgetCompressorSelection() {
    CompressorLock lock;
    _pCompVars = nullptr;
}

// Returns a copy, because another thread may overwrite the shared buffer as soon as the lock is
// released.
std::u16string VELMMediaMovieCoreLib::GetCompressorName() {
    CompressorLock lock;
    return std::u16string(_compressorName);
}

void VELMMediaMovieCoreLib::SetCompressorName(const std::u16string& name) {
    // Leaves one unit for the terminator: the buffer holds 128, so a name of 200 units is cut to
    // 127 and the zero goes to index 127.
    constexpr size_t kRoom = sizeof _compressorName / sizeof _compressorName[0] - 1;
    const size_t length = name.size() < kRoom ? name.size() : kRoom;
    CompressorLock lock;
    std::memcpy(_compressorName, name.data(), length * sizeof(char16_t));
    _compressorName[length] = 0;
}

// Has to run before the new error is recorded, because CloseMovie returns at once while an error
// stands. The number is cleared at the end so that an error from the close itself does not mask
// the one the caller is about to set.
void VELMMediaMovieCoreLib::CleanMovieLib() {
    CloseMovie(nullptr);
    FreeCompressorOptions();
    _errorNumber = 0;
}

// ---------------------------------------------------------------------------
// Movies of this codec

VELUnicodeString VELMMediaMovieCoreLib::CompletedName(const VELString& fileName) const {
    // An extension of one character or less counts as missing. The lists count from 1, so [1] is
    // the first row's suffix, whatever the current format: "clip" becomes "clip.avi". The literal
    // serves when no table was built.
    VELUnicodeString name(fileName);
    if (GetExtensionFromFile(fileName).length() <= 1)
        name += _suffixes && _suffixes->Size() >= 1 ? (*_suffixes)[1] : VELUnicodeString(".avi");
    return name;
}

void VELMMediaMovieCoreLib::NoteMovieMade(int formatIndex, bool recording) {
    _openMovieRecording = recording;
    _openMovieCompleted = false;
    _openCompletion = Completion();
    _missingFrames.clear();
    _openMovie = _currentMovie;
    _openFormatIdx = formatIndex;
    _openMovieClosed = false;
    _nextFrameNumber = 0;
    _openMovieTrack = false;
    _openMovieSuperseded = false;
    _framesOffered = 0;
    _framesRecorded = 0;
}

int VELMMediaMovieCoreLib::GetNextFrameNumber(const VELMMediaMovie* movie) const {
    if (!movie)
        return -1;
    if (movie == _openMovie)
        return _nextFrameNumber;
    for (const auto& kept : _keptMovies) {
        if (kept->movie == movie)
            return kept->nextFrameNumber;
    }
    return -1;
}

void VELMMediaMovieCoreLib::SwapActiveMovie(KeptMovie& kept) {
    std::swap(_openMovie, kept.movie);
    std::swap(_openFormatIdx, kept.formatIdx);
    std::swap(_openMovieClosed, kept.closed);
    std::swap(_nextFrameNumber, kept.nextFrameNumber);
    std::swap(_openMovieTrack, kept.track);
    std::swap(_openMovieSuperseded, kept.superseded);
    std::swap(_framesOffered, kept.framesOffered);
    std::swap(_framesRecorded, kept.framesRecorded);
    std::swap(_openMovieRecording, kept.recording);
    std::swap(_openMovieCompleted, kept.completed);
    std::swap(_openCompletion, kept.completion);
    std::swap(_missingFrames, kept.missingFrames);
    SwapEngineState(kept.engines);
    std::swap(_bytesWritten, kept.bytesWritten);
    std::swap(_vfwFrames, kept.vfwFrames);
    std::swap(_vfwNextFrame, kept.vfwNextFrame);
    std::swap(_vfwLastPosition, kept.vfwLastPosition);
    std::swap(_vfwWrites, kept.vfwWrites);
}

void VELMMediaMovieCoreLib::KeepActiveMovie() {
    if (!_openMovie)
        return;
    auto kept = std::make_unique<KeptMovie>();
    SwapActiveMovie(*kept);
    _keptMovies.push_back(std::move(kept));
}

void VELMMediaMovieCoreLib::ActivateMovie(VELMMediaMovie* movie) {
    if (!movie || movie == _openMovie)
        return;
    for (auto it = _keptMovies.begin(); it != _keptMovies.end(); ++it) {
        if ((*it)->movie != movie)
            continue;
        std::unique_ptr<KeptMovie> incoming = std::move(*it);
        _keptMovies.erase(it);
        KeepActiveMovie();
        SwapActiveMovie(*incoming);
        // Nothing was active: whatever the engines held belongs to no movie.
        EndEngineState(incoming->engines);
        return;
    }
}

void VELMMediaMovieCoreLib::SupersedeDirectShowMovies() {
    for (const auto& kept : _keptMovies) {
        if (!kept->closed && GetMovieFromIndex(kept->formatIdx) == kEngineDirectShow)
            kept->superseded = true;
    }
}

void VELMMediaMovieCoreLib::CloseLeftoverMovie(VELMMediaMovie* leftover) {
    if (!leftover || leftover != _openMovie)
        return;
    CloseMovie(leftover);
    if (_openMovie == leftover && !leftover->GetMovieID()) {
        // The DirectShow engine leaves its record after closing; it holds
        // no handle, only the record and its stream remain.
        delete GetTrackFromMovie(leftover);
        if (_currentMovie == leftover)
            SetCurrentMovie(nullptr);
        LetGoOfMovie(leftover);
        delete leftover;
        _openMovie = nullptr;
        _openMovieClosed = false;
    }
}

void VELMMediaMovieCoreLib::CompleteActiveMovie() {
    if (!_openMovie || !_openMovieRecording || _openMovieCompleted || _openMovieClosed)
        return;
    VELMMediaMovie* movie = _openMovie;
    const int savedFormat = _movieFormatIdx;
    VELMMediaMovie* savedCurrent = _currentMovie;
    _movieFormatIdx = _openFormatIdx;
    _currentMovie = movie;
    _errorNumber = 0;
    _errorReturnCode = 0;
    _errorDetail.clear();
    const int engine = CurrentEngine();
    int result = 0;
    switch (engine) {
        case kEngineDirectShow:
            // Rendered as its close would; it then takes no more frames.
            _openCompletion.width = _directShow.GetImageWidth();
            _openCompletion.height = _directShow.GetImageHeight();
            _openCompletion.rate = _directShow.GetImageRate();
            if (_openMovieTrack && !_openMovieSuperseded)
                result = DirectShowCloseMovie();
            _openMovieSuperseded = true;
            _openMovieCompleted = true;
            break;
        case kEngineGenericAVI:
        case kEngineStillImages:
            // Stills handed over reach the disk, and the still movie goes on
            // with the frames it is given later, each a file of its own. A
            // generic AVI file is completed and closed, and goes on from
            // where it stood when its next frame comes (its writer kept);
            // one that cannot (no frame in it, a failure) takes no more.
            result = CompleteRecording(movie, true);
            _openMovieCompleted = engine == kEngineGenericAVI && !_aviGenerator;
            break;
        default: {
            const int completed = VfwCloseMovie(movie);
            if (_vfwLateError != 0) {
                FreeCompressorOptions();
                SetError(_vfwLateError, _vfwLateCode);
                _vfwLateError = _vfwLateCode = 0;
            } else if (completed != 0) {
                SetError(kErrorWriteFrame, completed);
            }
            _openMovieCompleted = true;
            break;
        }
    }
    result = NoFrameRecorded(result, _framesOffered, _framesRecorded, engine);
    _openCompletion.error = _errorNumber;
    _openCompletion.code = _errorReturnCode;
    _openCompletion.detail = _errorDetail;
    _openCompletion.failed = _openCompletion.failed || result != 0 || _errorNumber != 0;
    _errorNumber = 0;
    _errorReturnCode = 0;
    _errorDetail.clear();
    _movieFormatIdx = savedFormat;
    _currentMovie = savedCurrent;
}

int VELMMediaMovieCoreLib::CompletionResult(const Completion& completion, int engine) {
    if (!completion.failed)
        return 0;
    if (completion.error != 0) {
        SetError(completion.error, completion.code);
        SetErrorDetail(completion.detail);
    }
    return engine == kEngineDirectShow ? static_cast<int>(VELMMediaMovieDX::kFailure)
                                       : static_cast<int>(kFailure);
}

bool VELMMediaMovieCoreLib::CompletedMovie() {
    if (!_openMovieCompleted || _currentMovie != _openMovie)
        return false;
    const int engine = CurrentEngine();
    if (engine == kEngineDirectShow)
        return SupersededMovie();
    SetError(kErrorMovieCompleted, 1);
    const auto* name = engine == kEngineGenericAVI
                           ? static_cast<const VELUnicodeString*>(_openMovie->GetMovieID())
                           : nullptr;
    SetErrorDetail(std::string(engine == kEngineGenericAVI ? "Generic AVI: " : "VFW Codec: ") +
                   (name ? std::string(name->CastToCharPtr()) + " was" : "this movie's file was") +
                   " completed when the next movie was made; it takes no more frames");
    return true;
}

void VELMMediaMovieCoreLib::SetOpenMovieAside() {
    // The movie being recorded is completed on disk now, as a caller of
    // old expects when it makes the next one; its record stays valid for
    // its own CloseMovie (or the codec's end). Movies being read stay open.
    // DirectShow records whose close was asked for are ended (which tries
    // their close once more).
    CompleteActiveMovie();
    KeepActiveMovie();
    for (size_t i = 0; i < _keptMovies.size();) {
        KeptMovie& kept = *_keptMovies[i];
        if (!kept.closed || GetMovieFromIndex(kept.formatIdx) != kEngineDirectShow) {
            ++i;
            continue;
        }
        VELMMediaMovie* movie = kept.movie;
        ActivateMovie(movie);
        CloseLeftoverMovie(movie);
        if (_openMovie == movie)
            _openMovieClosed = false;  // not ended: it counts as open
        KeepActiveMovie();
    }
    // The movie made next becomes current; until then none is, so that a
    // failure on the way closes nothing that a caller holds.
    SetCurrentMovie(nullptr);
}

VELMMediaMovieStreamImage* VELMMediaMovieCoreLib::ImageRecord(VELMMediaMovie* movie) const {
    // The cast is needed because GetTrackFromMovie is not const. The result is null when there is
    // no track or it is not an image stream, and the getters then answer their own fallback
    // values.
    auto* self = const_cast<VELMMediaMovieCoreLib*>(this);
    return dynamic_cast<VELMMediaMovieStreamImage*>(self->GetTrackFromMovie(movie));
}

// ---------------------------------------------------------------------------
// Dispatch

VELMMediaMovie* VELMMediaMovieCoreLib::CreateMovieFile(const VELString& fileName, int formatIndex) {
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
    // The movie recorded before this one is completed first (a DirectShow
    // one rendered, as the engine records one movie at a time); its record
    // stays until its own CloseMovie, which answers what completing it
    // gave. An error that this records does not belong to the new one.
    SetOpenMovieAside();
    _errorNumber = 0;
    _errorDetail.clear();
    _bytesWritten = 0.0;
    // Open DirectShow movies without a track give way to this one.
    if (GetMovieFromIndex(formatIndex) == kEngineDirectShow)
        SupersedeDirectShowMovies();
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
            HoldMovie(movie);
            SetCurrentMovie(movie);
            break;
        }
        default:
            if (!VfwCreateMovie(completed))
                return nullptr;
            break;
    }
    NoteMovieMade(formatIndex, true);
    return GetCurrentMovie();
}

int VELMMediaMovieCoreLib::OpenMovie(const VELString& fileName) {
    ForgetRefusal();
    if (_errorNumber != 0)
        return kFailure;
    SetOpenMovieAside();
    // A failure on the way may have come from ending a movie.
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
        NoteMovieMade(formatIndex, false);
    return result;
}

int VELMMediaMovieCoreLib::NoFrameRecorded(int result, int offered, int recorded, int engine) {
    // Frames were given and none reached the file: not a success, and the
    // reason is told unless a failure on the way told one already.
    if (offered <= 0 || recorded > 0 || _errorNumber != 0)
        return result;
    SetError(kFailure, 1);
    SetErrorDetail("none of the " + std::to_string(offered) +
                   (offered == 1 ? " frame given was recorded" : " frames given was recorded"));
    return engine == kEngineDirectShow ? static_cast<int>(VELMMediaMovieDX::kFailure)
                                       : static_cast<int>(kFailure);
}

int VELMMediaMovieCoreLib::DirectShowFailed(int result, int errorNumber) {
    if (result != 0) {
        const long code = _directShow.GetLastFailureCode();
        SetError(errorNumber, code != 0 ? static_cast<int>(code) : 1);
        SetErrorDetail(std::string("DirectShow: ") + _directShow.GetLastFailure());
    }
    return result;
}

int VELMMediaMovieCoreLib::DirectShowCloseMovie() {
    // A close that failed (1010) is tried again. Frames the engine could
    // not take (1008, each told at its own call) leave the others to be
    // rendered, and the close fails naming them. Any other error refuses,
    // as in every engine.
    const int pending = _errorNumber;
    if (pending != 0 && pending != kErrorDirectShowRender && pending != kErrorWriteFrame)
        return kFailure;
    const int result = _directShow.CloseMovie();
    if (result != 0) {
        // The engine keeps its recording for another try: the next
        // CloseMovie, CreateMovieFile or the codec's end makes it.
        return DirectShowFailed(result, kErrorDirectShowRender);
    }
    // Nothing of an earlier failure stays in the message.
    _errorNumber = 0;
    _errorReturnCode = 0;
    _errorDetail.clear();
    if (!_missingFrames.empty()) {
        std::string frames;
        for (size_t i = 0; i < _missingFrames.size(); ++i)
            frames += (i == 0 ? "" : ", ") + std::to_string(_missingFrames[i]);
        SetError(kErrorWriteFrame, 1);
        SetErrorDetail("DirectShow: the movie was rendered without " +
                       std::string(_missingFrames.size() == 1 ? "frame " : "frames ") + frames +
                       ", which could not be recorded when given");
        _missingFrames.clear();
        return VELMMediaMovieDX::kFailure;
    }
    return result;
}

int VELMMediaMovieCoreLib::CloseMovie(VELMMediaMovie* movie) {
    if (!HoldsMovie(movie))
        return kFailure;
    ForgetRefusal();
    OpenMovieScope scope(this, movie);
    const int engine = CurrentEngine();
    const bool ownMovie = _openMovie && (movie ? movie : _currentMovie) == _openMovie;
    const int offered = ownMovie ? _framesOffered : 0;
    const int recorded = ownMovie ? _framesRecorded : 0;
    if (engine == kEngineDirectShow) {
        VELMMediaMovie* target = movie ? movie : _currentMovie;
        const bool own = target && target == _openMovie;
        if (own)
            _openMovieClosed = true;
        // A movie that gave way holds nothing in the engine; one rendered
        // when the next movie came answers what the render gave (once).
        if (own && _openMovieSuperseded) {
            const Completion completion = _openCompletion;
            _openCompletion = Completion();
            return CompletionResult(completion, engine);
        }
        return NoFrameRecorded(DirectShowCloseMovie(), offered, recorded, engine);
    }
    if (_errorNumber != 0)
        return kFailure;
    VELMMediaMovie* target = movie ? movie : _currentMovie;
    if (!target)
        return kFailure;
    int completed = 0;
    if (engine == kEngineVideoForWindows)
        completed = VfwCloseMovie(target);
    // A file completed when the next movie came: its close answers that.
    Completion completion;
    bool completedBefore = false;
    if (target == _openMovie) {
        completion = _openCompletion;
        completedBefore = _openMovieCompleted;
        _openCompletion = Completion();
        _openMovieCompleted = false;
        _openMovieRecording = false;
        _missingFrames.clear();
        _openMovie = nullptr;
        _openMovieClosed = false;
        _nextFrameNumber = 0;
        _framesOffered = 0;
        _framesRecorded = 0;
        _bytesWritten = 0.0;
    }
    const int result = VELMMediaMovieCodec::CloseMovie(target);
    if (_vfwLateError != 0) {
        // A frame still in flight when the close came failed: the error it
        // would have given its own call, now, with that failure's clean-up
        // (the compressor options go).
        FreeCompressorOptions();
        SetError(_vfwLateError, _vfwLateCode);
        if (!_vfwLateDetail.empty())
            SetErrorDetail(_vfwLateDetail);
        _vfwLateError = _vfwLateCode = 0;
        _vfwLateDetail.clear();
        return kFailure;
    }
    if (completed != 0) {
        // The records are gone either way; a movie that could not be
        // completed on disk is a failed write, not a success.
        SetError(kErrorWriteFrame, completed);
        return kFailure;
    }
    if (result == 0 && completion.failed)
        return CompletionResult(completion, engine);
    if (completedBefore)
        return result;
    return NoFrameRecorded(result, offered, recorded, engine);
}

bool VELMMediaMovieCoreLib::ErrorStands() const {
    // A refusal of one movie's work, or a DirectShow frame that failed,
    // does not stop the answers about the movies.
    if (_errorNumber == kErrorDirectShowBusy || _errorNumber == kErrorMovieCompleted)
        return false;
    return _errorNumber != 0 && !(_errorNumber == kErrorWriteFrame && _directShowFrameFault);
}

void VELMMediaMovieCoreLib::ForgetRefusal() {
    // A movie that took no more work, and a DirectShow frame the engine
    // could not take (reported by its own call), leave the next operation
    // to go on.
    const bool frameFault = _errorNumber == kErrorWriteFrame && _directShowFrameFault;
    _directShowFrameFault = false;
    if (_errorNumber == kErrorDirectShowBusy || _errorNumber == kErrorMovieCompleted ||
        frameFault) {
        _errorNumber = 0;
        _errorReturnCode = 0;
        _errorDetail.clear();
    }
}

bool VELMMediaMovieCoreLib::SupersededMovie() {
    if (!_openMovieSuperseded || _currentMovie != _openMovie)
        return false;
    SetError(kErrorDirectShowBusy, 1);
    SetErrorDetail("DirectShow: this movie gave way to a newer DirectShow movie of this codec");
    return true;
}

namespace {

// Rates of frames a second that a stream header or a frame time holds: the
// whole part fits 32 bits.
constexpr double kRateLimit = 4294967296.0;

// The widest and tallest picture a JPEG file holds (libjpeg's limit).
constexpr int kJpegMostPixelsASide = 65500;

// The rates an engine's files hold as asked for (within 0.1 %), as ffprobe
// reads them back. A rate / scale with a scale of at most 1000 (AVI's
// dwRate / dwScale, a time base turned over) holds nothing below 0.001.
// Measured on what FFmpeg's muxers make of the rates: an AVI file made
// through the platform writer reads 600 frames a second above 1000 (and
// frames fail there), Matroska keeps milliseconds (nothing above 1000) and
// below 0.5 ffprobe reads its time base instead of the rate.
struct RateRange {
    double lowest;
    double highest;
    const char* where;  // " in an AVI file", or empty
};

RateRange RatesOf(int engine, const std::string& container) {
    const double most = kRateLimit - 1.0;
    switch (engine) {
        case VELMMediaMovieCodec::kEngineVideoForWindows:
            if (container == "avi")
                return {0.001, 1000.0, " in an AVI file"};
            if (container == "matroska")
                return {0.5, 1000.0, " in a Matroska file"};
            return {0.001, most, ""};
        default:
            return {0.001, most, ""};
    }
}

// Whether a container's rate / scale holds the rate within 0.1 %.
bool FractionHolds(double rate) {
    VELMMediaFrameRate fraction;
    return VELFrameRateFromFramesPerSecond(rate, &fraction) &&
           std::fabs(fraction.FramesPerSecond() / rate - 1.0) <= 0.001;
}

const char* EngineName(int engine) {
    switch (engine) {
        case VELMMediaMovieCodec::kEngineGenericAVI:
            return "Generic AVI";
        case VELMMediaMovieCodec::kEngineStillImages:
            return "Still Image Capture";
        case VELMMediaMovieCodec::kEngineDirectShow:
            return "DirectShow";
        default:
            return "VFW Codec";
    }
}

// Why the engine cannot record a track of that size and rate; empty when it
// can. Sizes without pixels are each engine's own answer. `container` is the
// muxer of a platform movie's file.
std::string TrackProblem(int engine, int width, int height, double rate,
                         const std::string& container) {
    char text[224];
    if (width >= 1 && height >= 1 && !VELImagePixelsAllowed(width, height)) {
        std::snprintf(text, sizeof text,
                      "%s: a track of %d x %d pixels is more than the limit of %lld pixels",
                      EngineName(engine), width, height,
                      static_cast<long long>(VELGetMaxImagePixels()));
        return text;
    }
    // The still-image engine never uses the rate: any rate is taken. A
    // still is one JPEG file.
    if (engine == VELMMediaMovieCodec::kEngineStillImages) {
        if (width > kJpegMostPixelsASide || height > kJpegMostPixelsASide) {
            std::snprintf(text, sizeof text,
                          "%s: a still of %d x %d pixels is larger than a JPEG file holds (at "
                          "most %d pixels a side)",
                          EngineName(engine), width, height, kJpegMostPixelsASide);
            return text;
        }
        return std::string();
    }
    // Compared as they stand: no conversion to a whole number before it.
    const double lowest = engine == VELMMediaMovieCodec::kEngineDirectShow ? 1.0 : 0.0;
    const bool inRange = engine == VELMMediaMovieCodec::kEngineDirectShow
                             ? rate >= lowest && rate < kRateLimit
                             : rate > lowest && rate < kRateLimit;
    if (!std::isfinite(rate) || !inRange) {
        std::snprintf(
            text, sizeof text, "%s: a rate of %g frames a second cannot be recorded%s",
            EngineName(engine), rate,
            engine == VELMMediaMovieCodec::kEngineDirectShow ? " (at least 1 is needed)" : "");
        return text;
    }
    const RateRange range = RatesOf(engine, container);
    if (rate < range.lowest || rate > range.highest || !FractionHolds(rate)) {
        std::snprintf(text, sizeof text,
                      "%s: a rate of %g frames a second cannot be recorded%s (from %g to %.10g "
                      "frames a second)",
                      EngineName(engine), rate, range.where, range.lowest, range.highest);
        return text;
    }
    return std::string();
}

}  // namespace

int VELMMediaMovieCoreLib::AddImageTrack(VELMMediaVideoParameters* parameters) {
    ForgetRefusal();
    if (_errorNumber != 0)
        return kFailure;
    OpenMovieScope scope(this, nullptr);
    if (CompletedMovie())
        return kFailure;
    int width = 0, height = 0;
    if (parameters)
        parameters->GetSize(width, height);
    const int engine = CurrentEngine();
    // A track no frame of which could be recorded is refused here, with the
    // reason, so that its frames and its close do not answer success. The
    // DirectShow engine refuses its own (error 1005, with its reason).
    const std::string container =
        engine == kEngineVideoForWindows
            ? VELAVIFileContainer(static_cast<PAVIFILE>(GetMovieID(nullptr)))
            : std::string();
    const std::string problem =
        parameters && engine != kEngineDirectShow
            ? TrackProblem(engine, width, height, parameters->GetRate(), container)
            : std::string();
    if (!problem.empty()) {
        if (engine == kEngineVideoForWindows)
            VfwFail(kErrorCreateStream, AVIERR_BADPARAM);
        else
            SetError(kFailure, 1);
        SetErrorDetail(problem);
        // The movie can take no frame: its file, created for it, goes.
        DiscardEmptyRecording();
        return engine == kEngineDirectShow ? static_cast<int>(VELMMediaMovieDX::kFailure)
                                           : static_cast<int>(kFailure);
    }
    switch (engine) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            // A track without pixels would record frames of some other size
            // under its name.
            if (parameters && (width < 1 || height < 1)) {
                SetError(kFailure, 1);
                DiscardEmptyRecording();
                return kFailure;
            }
            return VELMMediaMovieCodec::AddImageTrack(parameters);
        case kEngineDirectShow: {
            // The engine cuts the size down to multiples of 8.
            if (parameters && (width < 8 || height < 8)) {
                SetError(kErrorCreateStream, 1);
                SetErrorDetail("DirectShow: a track of " + std::to_string(width) + " x " +
                               std::to_string(height) + " has no whole 8 x 8 block of pixels");
                return VELMMediaMovieDX::kFailure;
            }
            if (SupersededMovie())
                return kFailure;
            const int result =
                DirectShowFailed(_directShow.AddImageTrack(parameters), kErrorCreateStream);
            if (result == 0 && _currentMovie && _currentMovie == _openMovie)
                _openMovieTrack = true;
            return result;
        }
        default:
            return VfwAddImageTrack(parameters);
    }
}

int VELMMediaMovieCoreLib::AddImageFrame(const unsigned char* pixels, int width, int height,
                                         int bytesPerPixel, int frameNumber, int flag,
                                         VELMMediaMovie* movie) {
    if (!HoldsMovie(movie))
        return kFailure;
    OpenMovieScope scope(this, movie);
    const bool own = _openMovie && (movie ? movie : _currentMovie) == _openMovie;
    if (own) {
        // The next frame of this movie follows this one, also when it is
        // refused.
        _nextFrameNumber = frameNumber + 1;
        ++_framesOffered;
    }
    const int result =
        DispatchImageFrame(pixels, width, height, bytesPerPixel, frameNumber, flag, movie);
    if (own && result == 0)
        ++_framesRecorded;
    return result;
}

int VELMMediaMovieCoreLib::DispatchImageFrame(const unsigned char* pixels, int width, int height,
                                              int bytesPerPixel, int frameNumber, int flag,
                                              VELMMediaMovie* movie) {
    ForgetRefusal();
    if (_errorNumber != 0)
        return kFailure;
    if (CompletedMovie())
        return kFailure;
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            return VELMMediaMovieCodec::AddImageFrame(pixels, width, height, bytesPerPixel,
                                                      frameNumber, flag, movie);
        case kEngineDirectShow: {
            // A closed movie takes no more frames (the engine would stage
            // them for a recording that is over).
            VELMMediaMovie* target = movie ? movie : _currentMovie;
            if (target && target == _openMovie && _openMovieClosed) {
                SetError(kFailure, 1);
                SetErrorDetail("DirectShow: frame " + std::to_string(frameNumber) +
                               " comes after the movie was closed; it is not recorded");
                return kFailure;
            }
            // The engine reads every frame as 4 bytes a pixel; anything else
            // would be read past its end.
            if (bytesPerPixel != 4)
                return VELMMediaMovieDX::kFailure;
            if (SupersededMovie())
                return kFailure;
            if (DirectShowFailed(_directShow.AddImageFrame(pixels, width, height, bytesPerPixel),
                                 kErrorWriteFrame) != 0) {
                // This frame is told why; the recording goes on with the
                // next, and the close names the frames it lacks.
                _missingFrames.push_back(frameNumber);
                _directShowFrameFault = true;
                return VELMMediaMovieDX::kFailure;
            }
            return 0;
        }
        default:
            return VfwAddImageFrame(pixels, width, height, bytesPerPixel, frameNumber, movie);
    }
}

unsigned char* VELMMediaMovieCoreLib::GetImageFrame(VELMMediaMovie* movie, int frameNumber,
                                                    int passOn, int formatChoice) {
    if (ErrorStands() || !HoldsMovie(movie))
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
    if (ErrorStands())
        return 0;
    if (!HoldsMovie(movie)) {
        NoMovieScope none(this);
        return GetImageWidth(nullptr);
    }
    OpenMovieScope scope(this, movie);
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            return VELMMediaMovieCodec::GetImageWidth(movie);
        case kEngineDirectShow:
            if (_openMovieCompleted && (movie ? movie : _currentMovie) == _openMovie)
                return _openCompletion.width;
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
    if (ErrorStands())
        return 0;
    if (!HoldsMovie(movie)) {
        NoMovieScope none(this);
        return GetImageRotation(nullptr, mirrored);
    }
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
    if (ErrorStands())
        return 0;
    if (!HoldsMovie(movie)) {
        NoMovieScope none(this);
        return GetImageHeight(nullptr);
    }
    OpenMovieScope scope(this, movie);
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            return VELMMediaMovieCodec::GetImageHeight(movie);
        case kEngineDirectShow:
            if (_openMovieCompleted && (movie ? movie : _currentMovie) == _openMovie)
                return _openCompletion.height;
            return _directShow.GetImageHeight();
        default: {
            const VELMMediaMovieStreamImage* record = ImageRecord(movie);
            return record ? record->_imageHeight : -1;
        }
    }
}

double VELMMediaMovieCoreLib::GetImageRate(VELMMediaMovie* movie) {
    if (ErrorStands())
        return 0.0;
    if (!HoldsMovie(movie)) {
        NoMovieScope none(this);
        return GetImageRate(nullptr);
    }
    OpenMovieScope scope(this, movie);
    switch (CurrentEngine()) {
        case kEngineGenericAVI:
        case kEngineStillImages:
            return VELMMediaMovieCodec::GetImageRate(movie);
        case kEngineDirectShow:
            if (_openMovieCompleted && (movie ? movie : _currentMovie) == _openMovie)
                return _openCompletion.rate;
            return _directShow.GetImageRate();
        default: {
            const VELMMediaMovieStreamImage* record = ImageRecord(movie);
            return record ? record->_imageRate : 5.0;
        }
    }
}

int VELMMediaMovieCoreLib::GetMovieNBFrames(VELMMediaMovie* movie) const {
    if (ErrorStands())
        return 0;
    if (!HoldsMovie(movie)) {
        NoMovieScope none(this);
        return GetMovieNBFrames(nullptr);
    }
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
    if (ErrorStands())
        return nullptr;
    OpenMovieScope scope(this, nullptr);
    return IsBuiltInEngine(CurrentEngine()) ? VELMMediaMovieCodec::GetMovieTitle() : nullptr;
}

void VELMMediaMovieCoreLib::SetMovieTitle(const char* title) {
    if (ErrorStands())
        return;
    OpenMovieScope scope(this, nullptr);
    if (IsBuiltInEngine(CurrentEngine()))
        VELMMediaMovieCodec::SetMovieTitle(title);
}

const char* VELMMediaMovieCoreLib::GetMovieComment() {
    if (ErrorStands())
        return nullptr;
    OpenMovieScope scope(this, nullptr);
    return IsBuiltInEngine(CurrentEngine()) ? VELMMediaMovieCodec::GetMovieComment() : nullptr;
}

void VELMMediaMovieCoreLib::SetMovieComment(const char* comment) {
    if (ErrorStands())
        return;
    OpenMovieScope scope(this, nullptr);
    if (IsBuiltInEngine(CurrentEngine()))
        VELMMediaMovieCodec::SetMovieComment(comment);
}

int VELMMediaMovieCoreLib::RemoveTrack(void*, VELMMediaMovie*) {
    return 0;
}

void VELMMediaMovieCoreLib::SetImageRate(double) {}
