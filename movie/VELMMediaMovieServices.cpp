#include "movie/VELMMediaMovieServices.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <new>

#include "backends/VELMMediaMovieCoreLib.h"
#include "host/VELPixelImage.h"
#include "host/VELTestSeams.h"

const VELMetaObject VELMMediaMovieServices::_metaObject = {"VELMMediaMovieServices",
                                                           &VELBaseUnknown::_metaObject};

// While this is true, a newly constructed facade gets no codec, which exercises the same path as a
// failed allocation. Existing facades are unaffected.
std::atomic<bool> velseams::g_codecCreationFails{false};

namespace {

// Returned while there is no codec or the codec holds no list (a codec whose
// platform check failed builds none). Function statics: constructed on first
// use, safely also when two threads make that first call at once.
VELListValVELUnicodeString& EmptyFormats() {
    static VELListValVELUnicodeString empty;
    return empty;
}

// A separate object from the one in EmptyFormats, so GetAvailableVideoFormats gives its caller two
// distinct lists even when both are empty.
VELListValVELUnicodeString& EmptySuffixes() {
    static VELListValVELUnicodeString empty;
    return empty;
}

// The handle must have been a VELMMediaMovie pointer when it became void*, because the cast does
// no checking. Null stays null and is passed on to the codec, which decides what it means.
VELMMediaMovie* AsMovie(const void* movie) {
    return static_cast<VELMMediaMovie*>(const_cast<void*>(movie));
}

// Drops the image reference if GetImageFrame is left before its explicit release. The normal path
// sets the pointer to null after releasing, so the destructor then does nothing.
struct ImageReleaser {
    VELPixelImage* image;
    ~ImageReleaser() {
        if (image)
            image->Release();
    }
};

}  // namespace

VELMMediaMovieServices::VELMMediaMovieServices()
    : _coreLib(nullptr), _lastErrorNumber(0), _frameIndex(0) {
    // The class allocator yields null instead of throwing.
    _coreLib = velseams::g_codecCreationFails ? nullptr : new VELMMediaMovieCoreLib();
    // -1 is the facade's own mark for a missing codec, which GetLastErrorMsg tests first. Without
    // a codec the methods return before reaching CaptureFailure, so the mark stays until an
    // assignment replaces it.
    if (!_coreLib)
        _lastErrorNumber = -1;
}

VELMMediaMovieServices::VELMMediaMovieServices(const VELMMediaMovieServices& other)
    : VELBaseUnknown(other),
      _coreLib(other._coreLib),
      _lastErrorNumber(other._lastErrorNumber),
      _frameIndex(other._frameIndex) {
    // Balances the Release in the destructor. The frame counter is copied, not shared: if a facade
    // at frame 5 is copied, both it and the copy send their next image to the shared codec as
    // frame 5.
    if (_coreLib)
        _coreLib->AddRef();
}

VELMMediaMovieServices& VELMMediaMovieServices::operator=(const VELMMediaMovieServices& other) {
    if (this == &other)
        return *this;
    VELBaseUnknown::operator=(other);
    // Take the new reference before dropping the old one: both facades may
    // already share the codec.
    if (other._coreLib)
        other._coreLib->AddRef();
    if (_coreLib)
        _coreLib->Release();
    _coreLib = other._coreLib;
    _lastErrorNumber = other._lastErrorNumber;
    _frameIndex = other._frameIndex;
    return *this;
}

// Gives up only this facade's reference; a codec shared with a copy lives on. No movie is closed
// explicitly here.
VELMMediaMovieServices::~VELMMediaMovieServices() {
    if (_coreLib)
        _coreLib->Release();
    _coreLib = nullptr;
    _lastErrorNumber = 0;
    _frameIndex = 0;
}

// Needs a non-null codec, which callers have already tested. Later successes do not reset the
// stored number, so it means that some call has failed, not that the latest one did.
long VELMMediaMovieServices::CaptureFailure() {
    _lastErrorNumber = _coreLib->GetLastErrorNumber();
    return kFailure;
}

// Frames are numbered per movie: with another movie current (switched to, or
// left current by a close or a refused creation), the next frame takes that
// movie's next number.
void VELMMediaMovieServices::FollowCurrentMovie() {
    const int next = _coreLib->GetNextFrameNumber(_coreLib->GetCurrentMovie());
    if (next >= 0)
        _frameIndex = next;
}

// ---------------------------------------------------------------------------
// Recording

long VELMMediaMovieServices::CreateMovieFile(const VELString& fileName, int formatIndex) {
    _frameIndex = 0;
    if (!_coreLib)
        return kFailure;
    VELMMediaMovieCodec* codec = _coreLib;
    // A codec that records an error with the new movie (a file that cannot
    // be created) fails here, where it happens, not at the track.
    if (!codec->CreateMovieFile(fileName, formatIndex) || codec->GetLastErrorNumber() != 0) {
        FollowCurrentMovie();
        return CaptureFailure();
    }
    return kSuccess;
}

long VELMMediaMovieServices::AddImageTrack(VELMMediaVideoParameters* parameters) {
    if (!_coreLib)
        return kFailure;
    VELMMediaMovieCodec* codec = _coreLib;
    int result;
    if (parameters) {
        result = codec->AddImageTrack(parameters);
    } else {
        // The codec keeps its own copy of what it is given.
        VELMMediaVideoParameters* defaults = new VELMMediaVideoParameters();
        result = codec->AddImageTrack(defaults);
        // The test covers a failed allocation; in that case the codec was handed null and its
        // result alone decides the answer.
        if (defaults)
            defaults->Release();
    }
    return result == 0 ? kSuccess : CaptureFailure();
}

long VELMMediaMovieServices::AddImageFrame(const VELPixelImage* image) {
    if (!_coreLib || !image)
        return kFailure;
    VELMMediaMovieCodec* codec = _coreLib;
    int width = 0, height = 0;
    image->GetSize(width, height);
    const int trackWidth = codec->GetImageWidth(nullptr);
    const int trackHeight = codec->GetImageHeight(nullptr);
    // Without a usable track size (no track yet, or a refused one) there is
    // nothing to fit to: the frame goes at its own size and the codec
    // answers for its missing track.
    const bool haveTrack = trackWidth > 0 && trackHeight > 0;
    if (!haveTrack || (width == trackWidth && height == trackHeight)) {
        // A frame of the track's size goes as it is: the codec only reads
        // the pixels, and only during the call (every engine takes what it
        // keeps into buffers of its own), so the caller's image stands for
        // its duplicate, without a copy of every frame into fresh memory.
        // An image without pixels fails as its duplicate would.
        const unsigned char* pixels = image->GetPixelsToRead();
        if (!pixels)
            return kFailure;
        const int result = codec->AddImageFrame(pixels, width, height, image->GetbytesPerPixel(),
                                                _frameIndex, 1, nullptr);
        ++_frameIndex;
        return result == 0 ? kSuccess : CaptureFailure();
    }
    // Of another size: a duplicate fitted to the track.
    VELPixelImage* frame = image->Duplicate();
    if (!frame)
        return kFailure;
    const size_t bytes = static_cast<size_t>(frame->GetbytesPerPixel()) *
                         static_cast<size_t>(trackWidth) * static_cast<size_t>(trackHeight);
    auto* zeros = static_cast<unsigned char*>(std::calloc(bytes, 1));
    VELPixelImage* blank = zeros ? new VELPixelImage(trackWidth, trackHeight, frame->GetFormat(),
                                                     zeros, VELPixelImage::CallerOwns)
                                 : nullptr;
    VELPixelImage* fitted = nullptr;
    if (blank) {
        // The frame's first pixel on the blank frame's first pixel; the
        // rest stays zero, a larger frame is clipped.
        blank->InsertPixelImage(0, 0, frame, 0);
        fitted = blank->Duplicate();
        blank->Release();
    }
    std::free(zeros);
    frame->Release();
    frame = fitted;
    if (!frame)
        return kFailure;
    const int result = codec->AddImageFrame(frame->GetPixelsToRead(), trackWidth, trackHeight,
                                            frame->GetbytesPerPixel(), _frameIndex, 1, nullptr);
    frame->Release();
    ++_frameIndex;
    return result == 0 ? kSuccess : CaptureFailure();
}

long VELMMediaMovieServices::CloseMovieFile(const void* movie) {
    _frameIndex = 0;
    if (!_coreLib)
        return kFailure;
    VELMMediaMovieCodec* codec = _coreLib;
    const int result = codec->CloseMovie(AsMovie(movie));
    FollowCurrentMovie();
    return result == 0 ? kSuccess : CaptureFailure();
}

// ---------------------------------------------------------------------------
// Reading

long VELMMediaMovieServices::OpenMovieFile(const VELString& fileName) {
    if (!_coreLib)
        return kFailure;
    VELMMediaMovieCodec* codec = _coreLib;
    return codec->OpenMovie(fileName) == 0 ? kSuccess : CaptureFailure();
}

long VELMMediaMovieServices::GetImageFrame(VELPixelImage** image, const void* movie,
                                           int frameNumber, int passOn, int formatChoice) {
    if (!_coreLib)
        return kFailure;
    VELMMediaMovieCodec* codec = _coreLib;
    VELMMediaMovie* target = AsMovie(movie);
    unsigned char* pixels =
        codec->GetImageFrame(target, frameNumber < 0 ? 0 : frameNumber, passOn, formatChoice);
    if (!pixels)
        return CaptureFailure();

    // Every codec path hands out RGBA (4 bytes a pixel) from malloc; the
    // RGB form of a non-zero format choice is converted from it.
    const int width = codec->GetImageWidth(target);
    const int height = codec->GetImageHeight(target);
    if (formatChoice == 0) {
        // The RGBA image is the codec's buffer itself, handed over: the same
        // pixels as a duplicate, without copying a frame a call.
        VELPixelImage* result = new VELPixelImage(width, height, VELPixelImage::FormatRGBA, pixels,
                                                  VELPixelImage::TakeOwnership);
        if (!result) {
            std::free(pixels);
        } else if (!result->GetPixelsToRead()) {
            // A size no image takes: the image has freed the buffer.
            result->Release();
            result = nullptr;
        }
        if (image)
            *image = result;
        else if (result)
            result->Release();
        return kSuccess;
    }
    ImageReleaser wrapper{new VELPixelImage(width, height, VELPixelImage::FormatRGBA, pixels,
                                            VELPixelImage::CallerOwns)};
    VELPixelImage* result = nullptr;
    if (wrapper.image)
        result = wrapper.image->Duplicate(formatChoice != 0 ? VELPixelImage::FormatRGB
                                                            : VELPixelImage::FormatRGBA);
    if (image)
        *image = result;
    else if (result)
        result->Release();
    if (wrapper.image) {
        wrapper.image->Release();
        wrapper.image = nullptr;
    }
    std::free(pixels);
    return kSuccess;
}

// ---------------------------------------------------------------------------
// Queries

int VELMMediaMovieServices::GetMovieWidth(const void* movie) {
    if (!_coreLib)
        return 0;
    return static_cast<VELMMediaMovieCodec*>(_coreLib)->GetImageWidth(AsMovie(movie));
}

int VELMMediaMovieServices::GetMovieHeight(const void* movie) {
    if (!_coreLib)
        return 0;
    return static_cast<VELMMediaMovieCodec*>(_coreLib)->GetImageHeight(AsMovie(movie));
}

int VELMMediaMovieServices::GetMovieRotation(const void* movie, int* mirrored) {
    if (!_coreLib) {
        if (mirrored)
            *mirrored = 0;
        return 0;
    }
    return _coreLib->GetImageRotation(AsMovie(movie), mirrored);
}

double VELMMediaMovieServices::GetMovieRate(const void* movie) {
    if (!_coreLib)
        return 0.0;
    return static_cast<VELMMediaMovieCodec*>(_coreLib)->GetImageRate(AsMovie(movie));
}

int VELMMediaMovieServices::GetCurrentMovieNBFrames(const void* movie) {
    if (!_coreLib)
        return 0;
    return static_cast<VELMMediaMovieCodec*>(_coreLib)->GetMovieNBFrames(AsMovie(movie));
}

int VELMMediaMovieServices::GetReadableFrameCount(const void* movie) {
    if (!_coreLib)
        return 0;
    VELMMediaMovieCodec* codec = _coreLib;
    VELMMediaMovie* target = AsMovie(movie);
    // The codec's own reads: a frame past the end is no failure of the
    // caller's, so the facade's record of the last failure stays as it is.
    const auto readable = [&](int n) {
        unsigned char* pixels = codec->GetImageFrame(target, n, 1, 0);
        std::free(pixels);
        return pixels != nullptr;
    };
    // The frames as the format counts them, a good first guess.
    constexpr int kMost = INT_MAX / 2;
    int count = std::max(0, std::min(codec->GetMovieNBFrames(target), kMost));
    int below = 0;      // frame below - 1 reads (or below is 0)
    int above = kMost;  // frame above does not read
    if (count > 0 && !readable(count - 1)) {
        above = count - 1;
    } else if (!readable(count)) {
        return count;
    } else {
        // More than counted: double until a frame does not read.
        below = count + 1;
        int step = std::max(1, count);
        while (below + step < kMost && readable(below + step - 1)) {
            below += step;
            step *= 2;
        }
        above = std::min(kMost, below + step - 1);
    }
    // Frame below - 1 reads and frame above does not: halve the range.
    while (below < above) {
        const int middle = below + (above - below) / 2;
        if (readable(middle))
            below = middle + 1;
        else
            above = middle;
    }
    return below;
}

void* VELMMediaMovieServices::GetCurrentMovie() {
    if (!_coreLib)
        return nullptr;
    return static_cast<VELMMediaMovieCodec*>(_coreLib)->GetCurrentMovie();
}

void VELMMediaMovieServices::SetCurrentMovie(void* movie) {
    if (!_coreLib)
        return;
    static_cast<VELMMediaMovieCodec*>(_coreLib)->SetCurrentMovie(AsMovie(movie));
    FollowCurrentMovie();
}

int VELMMediaMovieServices::GetCurrentMovieCodec() {
    if (!_coreLib)
        return 0;
    return static_cast<VELMMediaMovieCodec*>(_coreLib)->GetCurrentVideoCodec(nullptr);
}

void VELMMediaMovieServices::SetCurrentMovieCodec(int code) {
    if (_coreLib)
        static_cast<VELMMediaMovieCodec*>(_coreLib)->SetCurrentVideoCodec(code, nullptr);
}

int VELMMediaMovieServices::GetMovieFormat() {
    if (!_coreLib)
        return 1;
    return _coreLib->GetMovieFormatIdx();
}

// Without a codec the index is dropped, and GetMovieFormat goes on answering 1.
void VELMMediaMovieServices::SetMovieFormat(int formatIndex) {
    if (_coreLib)
        _coreLib->SetMovieFormatIdx(formatIndex);
}

// The reference points at the codec's own list, so it must not be used after the last facade
// sharing the codec is gone. The empty fallback lasts for the whole program.
const VELListValVELUnicodeString& VELMMediaMovieServices::GetAvailableFormats() {
    const VELListValVELUnicodeString* formats =
        _coreLib ? _coreLib->GetAvailableFormats() : nullptr;
    return formats ? *formats : EmptyFormats();
}

const VELListValVELUnicodeString& VELMMediaMovieServices::GetAvailableSuffixes() {
    const VELListValVELUnicodeString* suffixes =
        _coreLib ? _coreLib->GetAvailableSuffixes() : nullptr;
    return suffixes ? *suffixes : EmptySuffixes();
}

void VELMMediaMovieServices::GetAvailableVideoFormats(VELListValVELUnicodeString*& formats,
                                                      VELListValVELUnicodeString*& suffixes) {
    // The lists stay the codec's (or the empty statics); callers only read
    // them.
    formats = const_cast<VELListValVELUnicodeString*>(&GetAvailableFormats());
    suffixes = const_cast<VELListValVELUnicodeString*>(&GetAvailableSuffixes());
}

int VELMMediaMovieServices::IsFastInternalCompressionSupported(int formatIndex) {
    if (!_coreLib)
        return 0;
    return static_cast<VELMMediaMovieCodec*>(_coreLib)->IsFastInternalCompressionSupported(
        formatIndex);
}

// Without a codec the answer is the four-letter text NULL, not an empty string, so testing for
// emptiness does not detect this case.
VELString VELMMediaMovieServices::GetFastInternalCompressionExtension() {
    if (!_coreLib)
        return VELString("NULL");
    return _coreLib->GetFastInternalCompressionExtension();
}

// Only the codec's 1999 becomes kOptionsRefused; any other result, and a missing codec, count as
// success. The error number is not captured here.
long VELMMediaMovieServices::SetOptionsDialog(VELDialog* parent) {
    if (!_coreLib)
        return kSuccess;
    const int result = static_cast<VELMMediaMovieCodec*>(_coreLib)->SetOptionsDialog(parent);
    return result == VELMMediaMovieCodec::kFailure ? kOptionsRefused : kSuccess;
}

// The values are stored unchecked. The facade keeps no pointer to the record, so it belongs to the
// caller; null means the allocation failed.
VELM_PARAMS* VELMMediaMovieServices::SetImageTrackParams(int width, int height, double rate,
                                                         VELMovieImagePacking packing,
                                                         VELMovieImageCompScheme compScheme,
                                                         VELMovieImageOrientation orientation) {
    auto* params = new (std::nothrow) VELM_PARAMS();
    if (!params)
        return nullptr;
    params->width = width;
    params->height = height;
    params->rate = rate;
    params->packing = packing;
    params->compScheme = compScheme;
    params->orientation = orientation;
    return params;
}

// The captured number only selects the branch: -1 gives the initialization text, and 0 or a
// missing codec gives the general one. Otherwise the codec supplies the words, so message M with
// detail D reads "M: D".
const VELUnicodeString VELMMediaMovieServices::GetLastErrorMsg() const {
    if (_lastErrorNumber == -1)
        return VELUnicodeString("Video Library : Initialization Failed ");
    if (_lastErrorNumber == 0 || !_coreLib)
        return VELUnicodeString("Video Library failure");
    // The codec's present error, which may be newer than the one captured.
    VELMMediaMovieCodec* codec = _coreLib;
    const char* message = codec->GetLastErrorMsg();
    VELUnicodeString text(message ? message : "Video Library failure");
    // The system's reason, when the failure came from one.
    if (const char* detail = codec->GetLastErrorDetail()) {
        text += ": ";
        text += detail;
    }
    return text;
}
