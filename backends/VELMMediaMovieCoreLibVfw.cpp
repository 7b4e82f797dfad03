// The Video for Windows path of the concrete codec: recording through the
// AVI file library and an installable compressor, reading through the
// library's frame decoder.
//
// The movie record's ID is the AVI file; its image stream record's track ID
// and compressed track ID both hold the compressing stream (recording) or
// the file's first stream (reading).
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "backends/VELMMediaMovieCoreLib.h"
#include "backends/VELMMediaCompressorChooser.h"
#include "backends/vfw/VELFFmpegMovieWriter.h"
#include "backends/vfw/VELVfw.h"
#include "backends/vfw/VELVfwCompressors.h"
#include "host/VELPixelImage.h"
#include "util/VELMMediaFrameRate.h"
#include "util/VELMMediaJobQueue.h"
#include "util/VELMMediaPixelConversions.h"
#include "util/VELMMediaPixelKernels.h"
#include "util/VELMMediaThreadPool.h"

namespace {

constexpr uint32_t kOpenForRecording = OF_WRITE | OF_CREATE;  // 0x1001
constexpr uint32_t kOpenForReading = 0;
constexpr uint32_t kDefaultCompressOptions =
    AVICOMPRESSF_VALID | AVICOMPRESSF_KEYFRAMES | AVICOMPRESSF_INTERLEAVE;  // 0x0D
constexpr uint32_t kCompressorDefault = 0xFFFFFFFFu;
constexpr int kBytesPerRGBA = 4;
static_assert(kDefaultCompressOptions == 0x0D, "default compression flags");
static_assert(kOpenForRecording == 0x1001, "recording mode");

// 24-bit BI_RGB frames: the input format of the compressing stream and the
// wanted format of the frame decoder (width and height 0: any, or the
// stream's own size).
BITMAPINFOHEADER RGB24Format(int width, int height) {
    BITMAPINFOHEADER format;
    std::memset(&format, 0, sizeof format);
    format.biSize = sizeof(BITMAPINFOHEADER);
    format.biWidth = width;
    format.biHeight = height;
    format.biPlanes = 1;
    format.biBitCount = 24;
    format.biCompression = BI_RGB;
    return format;
}

// Bytes of a 24-bit frame: rows of width x 3 bytes padded to 4.
uint32_t RGB24ImageSize(int width, int height) {
    const uint32_t row = (static_cast<uint32_t>(width) * 3u + 3u) & ~3u;
    return row * static_cast<uint32_t>(height);
}

// The stream's rate / scale for the frames a second asked for: whole rates
// with a scale of 1, others as the fraction closest to them (29.97 as
// 30000 / 1001). A rate that is no number of frames a second at all gives a
// rate of 0, which no stream takes.
VELMMediaFrameRate StreamRate(float framesPerSecond) {
    VELMMediaFrameRate rate;
    if (!VELFrameRateFromFramesPerSecond(static_cast<double>(framesPerSecond), &rate))
        rate = VELMMediaFrameRate();
    return rate;
}

// Frames in flight beyond one being compressed on each pool thread: two
// waiting for the next compressors that come free (with one, the caller
// waits more often: some 7 % slower). Each compressor keeps a frame's worth
// of coefficients besides, so that a 1080p recording on 8 threads holds
// about 90 MB.
constexpr int kFramesWaiting = 2;

// The most bytes a compressor that writes side by side (Motion-JPEG at 4:2:0)
// makes of a frame of that many 24-bit bytes, with room for its markers.
double CompressedBound(double frameBytes) {
    return 2.0 * frameBytes + 4096.0;
}
// Why the compressor would not take the track, in words; empty when the
// platform's failure tells nothing more.
std::string CompressorRefusal(int code, int width, int height, float rate, HRESULT hr) {
    char text[224];
    const std::string name = velplatform::FourccText(static_cast<uint32_t>(code));
    if (hr == AVIERR_MEMORY) {
        std::snprintf(text, sizeof text,
                      "VFW Codec: memory ran out while making the %s compressor for a track of "
                      "%d x %d",
                      name.c_str(), width, height);
    } else if (width > velplatform::kMaxFrameSide || height > velplatform::kMaxFrameSide) {
        std::snprintf(text, sizeof text,
                      "VFW Codec: a track of %d x %d is larger than a compressed frame can be "
                      "(at most %d pixels a side)",
                      width, height, velplatform::kMaxFrameSide);
    } else if (hr == AVIERR_COMPRESSOR || hr == AVIERR_UNSUPPORTED) {
        std::snprintf(text, sizeof text,
                      "VFW Codec: the %s compressor refuses a track of %d x %d at %g frames a "
                      "second",
                      name.c_str(), width, height, static_cast<double>(rate));
    } else {
        return std::string();  // the platform's code alone says what is known
    }
    return text;
}

// Frees the blocks of a copied options record when the track is done with it.
struct OptionsBlocks {
    AVICOMPRESSOPTIONS* options;
    ~OptionsBlocks() {
        std::free(options->lpFormat);
        std::free(options->lpParms);
    }
};

struct ImageReleaser {
    VELPixelImage* image = nullptr;
    ~ImageReleaser() {
        if (image)
            image->Release();
    }
};

}  // namespace

int VELMMediaMovieCoreLib::VfwFail(int errorNumber, int returnCode) {
    CleanMovieLib();
    SetError(errorNumber, returnCode);
    return kFailure;
}

// ---------------------------------------------------------------------------
// Recording

VELMMediaMovie* VELMMediaMovieCoreLib::VfwCreateMovie(const VELUnicodeString& name) {
    if (_aviFileInit == 0) {
        AVIFileInit();
        _aviFileInit = 1;
    }
    PAVIFILE file = nullptr;
    const HRESULT hr = AVIFileOpenW(&file, name.ConvertToUCChar(), kOpenForRecording, nullptr);
    if (hr != AVIERR_OK || !file) {
        VfwFail(kErrorCreateFile, hr != AVIERR_OK ? hr : AVIERR_FILEOPEN);
        return nullptr;
    }
    auto* movie = new (std::nothrow) VELMMediaMovie(file, nullptr);
    if (!movie) {
        AVIFileRelease(file);
        VfwFail(kErrorCreateFile, AVIERR_MEMORY);
        return nullptr;
    }
    HoldMovie(movie);
    SetCurrentMovie(movie);
    return movie;
}

int VELMMediaMovieCoreLib::VfwAddImageTrack(VELMMediaVideoParameters* parameters) {
    if (!parameters)
        return kFailure;
    // A track added again replaces the one before; its stream goes so that
    // the file can still be completed, once its frames in flight are written.
    if (_vfwWrites) {
        while (!_vfwWrites->Empty()) {
            VfwWrite write = _vfwWrites->Pop();
            VfwWriteCompressed(&write);
        }
        _vfwWrites.reset();
    }
    _vfwFrames.clear();
    _vfwNextFrame = 0;
    _vfwLastPosition = -1;
    if (VELMMediaMovieStream* previous = GetTrackFromMovie(nullptr)) {
        void* compressed = GetCompressedTrackID(nullptr);
        void* raw = GetTrackID(nullptr);
        if (compressed)
            AVIStreamRelease(static_cast<PAVISTREAM>(compressed));
        if (raw && raw != compressed)
            AVIStreamRelease(static_cast<PAVISTREAM>(raw));
        SetTrackToMovie(nullptr, nullptr);
        delete previous;
    }
    auto* file = static_cast<PAVIFILE>(GetMovieID(nullptr));
    int width = 0, height = 0;
    parameters->GetSize(width, height);
    if (!file)
        return VfwFail(kErrorCreateStream, 0);

    if (_roundTo8) {
        width = width / 8 * 8;
        height = height / 8 * 8;
    }
    // No stream takes frames without pixels.
    if (width <= 0 || height <= 0) {
        VfwFail(kErrorCreateStream, AVIERR_BADPARAM);
        SetErrorDetail("VFW Codec: a track of " + std::to_string(width) + " x " +
                       std::to_string(height) + " has no pixels");
        return kFailure;
    }

    bool uncompressed = false;
    const bool schemeUncompressed =
        parameters->GetImageCompScheme() == VELMovieCompSchemeUncompressed;
    int code;
    if (schemeUncompressed) {
        code = static_cast<int>(VEL_FOURCC_DIB);
        uncompressed = true;
    } else {
        code = _ownCodecChosen ? _ownParameters.GetCodec() : parameters->GetCodec();
        if (code == 0) {
            code = static_cast<int>(VEL_FOURCC_DIB);
            uncompressed = true;
        }
    }
    // Other threads' codecs set the shared code too: this track goes on with
    // its own.
    _fccHandler = code;

    AVISTREAMINFOW header;
    std::memset(&header, 0, sizeof header);
    header.fccType = streamtypeVIDEO;
    header.fccHandler = static_cast<uint32_t>(code);
    header.dwFlags = 0;
    const VELMMediaFrameRate rate = StreamRate(parameters->GetRate());
    header.dwScale = rate.scale;
    header.dwRate = rate.rate;
    header.dwSuggestedBufferSize =
        static_cast<uint32_t>(width) * static_cast<uint32_t>(height) * 3u;
    header.rcFrame = VELRECT{0, 0, width, height};

    PAVISTREAM raw = nullptr;
    HRESULT hr = AVIFileCreateStreamW(file, &raw, &header);
    if (hr != AVIERR_OK || !raw)
        return VfwFail(kErrorCreateStream, hr != AVIERR_OK ? hr : AVIERR_ERROR);

    auto* record = new (std::nothrow) VELMMediaMovieStreamImage();
    if (!record) {
        AVIStreamRelease(raw);
        return VfwFail(kErrorCreateStream, AVIERR_MEMORY);
    }
    record->_imageFlag = 1;
    record->_imageWidth = width;
    record->_imageHeight = height;
    record->_nbFrames = -1;
    record->_imageRate = rate.FramesPerSecond();
    record->_videoCodec = code;
    SetTrackToMovie(record, nullptr);

    // The dialog's options are shared with every codec, and another one may
    // drop them at any time: this track works on a copy with blocks of its
    // own, freed when the stream is made.
    AVICOMPRESSOPTIONS chosen;
    std::memset(&chosen, 0, sizeof chosen);
    OptionsBlocks blocks{&chosen};
    AVICOMPRESSOPTIONS* options = &chosen;
    // Uncompressed frames asked for by the track are stored as they are,
    // whatever compressor the dialog chose.
    if (schemeUncompressed || !CopyCompressorOptions(&chosen)) {
        chosen.fccType = streamtypeVIDEO;
        chosen.fccHandler = static_cast<uint32_t>(code);
        chosen.dwKeyFrameEvery = kCompressorDefault;
        const int quality = VELMMediaGetCompressorQuality();
        chosen.dwQuality = quality >= 0 ? static_cast<uint32_t>(quality) : kCompressorDefault;
        chosen.dwBytesPerSecond = 0;
        chosen.dwFlags = kDefaultCompressOptions;
        chosen.dwInterleaveEvery = 1;
        if (!uncompressed) {
            // The stream header keeps the code asked for; the compressing
            // stream takes the installed compressor's own code, or stores
            // the frames when none handles it.
            const BITMAPINFOHEADER anySize = RGB24Format(0, 0);
            HIC compressor = ICLocate(ICTYPE_VIDEO, static_cast<uint32_t>(code), &anySize, nullptr,
                                      ICMODE_COMPRESS);
            if (compressor) {
                ICINFO info;
                std::memset(&info, 0, sizeof info);
                info.dwSize = sizeof info;
                if (ICGetInfo(compressor, &info, sizeof info) > 0)
                    chosen.fccHandler = info.fccHandler;
                ICClose(compressor);
            } else {
                chosen.fccHandler = VEL_FOURCC_DIB;
            }
        }
    }

    PAVISTREAM compressed = nullptr;
    hr = AVIMakeCompressedStream(&compressed, raw, options, nullptr);
    if (hr != AVIERR_OK || !compressed) {
        AVISaveOptionsFree(1, &options);
        AVIStreamRelease(raw);
        VfwFail(kErrorCompressedStream, hr != AVIERR_OK ? hr : AVIERR_ERROR);
        SetErrorDetail(CompressorRefusal(code, width, height, parameters->GetRate(), hr));
        return kFailure;
    }
    AVIStreamRelease(raw);

    const BITMAPINFOHEADER input = [&] {
        BITMAPINFOHEADER format = RGB24Format(width, height);
        format.biSizeImage = RGB24ImageSize(width, height);
        return format;
    }();
    // Frames that stand alone (Motion-JPEG) are compressed side by side, one
    // compressor per pool thread; the others keep one with its own threads.
    // The others get the frames handed over: the caller's pixels are taken
    // into a buffer of the stream's and the call returns while the
    // compressor works on them, with a frame in flight for each thread and
    // two waiting.
    const int threads = VELMMediaThreadPool::GetThreadCount();
    if (threads > 1) {
        VELAVIStreamSetCompressors(compressed, threads);
        VELAVIStreamSetHandOver(compressed, threads + kFramesWaiting);
    }
    hr = AVIStreamSetFormat(compressed, 0, &input, sizeof input);
    if (hr != AVIERR_OK) {
        AVISaveOptionsFree(1, &options);
        AVIStreamRelease(compressed);
        VfwFail(kErrorStreamFormat, hr);
        SetErrorDetail(CompressorRefusal(code, width, height, parameters->GetRate(), hr));
        return kFailure;
    }

    SetTrackID(compressed, nullptr);
    SetCompressedTrackID(compressed, nullptr);
    // Frames of a compressor that writes side by side go to the pool.
    _vfwWrites.reset();
    if (VELAVIStreamParallelWrites(compressed) > 1) {
        _vfwWrites = std::make_unique<VELMMediaJobQueue<VfwWrite>>(
            VELAVIStreamParallelWrites(compressed) + kFramesWaiting);
    }
    return 0;
}

int VELMMediaMovieCoreLib::VfwAddImageFrame(const unsigned char* pixels, int width, int height,
                                            int bytesPerPixel, int frameNumber,
                                            VELMMediaMovie* movie) {
    auto* stream = static_cast<PAVISTREAM>(GetTrackID(movie));
    if (!stream) {
        SetError(kErrorWriteFrame, kReturnCodeNoStream);
        return kFailure;
    }
    if (!pixels)
        return 0;
    // Frames are read as 4 bytes a pixel; a smaller pixel would be read past
    // the end of the caller's buffer.
    if (bytesPerPixel != kBytesPerRGBA)
        return VfwFail(kErrorWriteFrame, AVIERR_BADFORMAT);

    const int trackWidth = GetImageWidth(nullptr);
    const int trackHeight = GetImageHeight(nullptr);
    ImageReleaser scaled;
    if (width != trackWidth || height != trackHeight) {
        auto* wrapper =
            new VELPixelImage(width, height, VELPixelImage::FormatRGBA,
                              const_cast<unsigned char*>(pixels), VELPixelImage::CallerOwns);
        if (wrapper) {
            scaled.image = wrapper->CreateZoomedImage(trackWidth, trackHeight, 3);
            wrapper->Release();
        }
        // Without the scaled frame nothing of the right size can be written.
        if (!scaled.image || !scaled.image->GetPixelsToRead())
            return VfwFail(kErrorWriteFrame, AVIERR_MEMORY);
        pixels = scaled.image->GetPixelsToRead();
    }

    if (_vfwWrites) {
        // What the frames written meanwhile met shows now.
        if (VfwTakeWrites(false) != 0)
            return kFailure;
        // Near the size limit, the frames in flight are finished first: the
        // frame that would pass it is then refused here, as on one thread.
        const double frameBytes = RGB24ImageSize(trackWidth, trackHeight);
        const double inFlight = static_cast<double>(_vfwWrites->Size());
        if (!_vfwWrites->Empty() &&
            _sizeLimit - _bytesWritten - inFlight * CompressedBound(frameBytes) - frameBytes <=
                0.0 &&
            VfwTakeWrites(true) != 0)
            return kFailure;
        // Full: the oldest frame is waited for, the others go on.
        if (_vfwWrites->Full() && VfwTakeOldestWrite() != 0)
            return kFailure;
        // The frames are written in the order they come, so their positions
        // must grow, as the stream would say at the write.
        if (frameNumber <= _vfwLastPosition)
            return VfwFail(kErrorWriteFrame, AVIERR_BADPARAM);
        // The place in the queue has its frame: the one of the frame that
        // held it before, which has been taken back.
        const size_t place = _vfwNextFrame++ % static_cast<size_t>(_vfwWrites->Limit());
        if (_vfwFrames.size() <= place)
            _vfwFrames.resize(place + 1);
        if (!_vfwFrames[place]) {
            _vfwFrames[place].reset(VELAVIStreamNewFrame(stream));
            if (!_vfwFrames[place])
                return VfwFail(kErrorWriteFrame, AVIERR_MEMORY);
        }
        VELAVIFrame* frame = _vfwFrames[place].get();
        // The caller's pixels go straight into what the compressor takes,
        // turned over (it takes them top row first): cheaper than a copy of
        // them. The rows are converted in bands by this thread and the pool
        // threads that are free, and the caller's buffer is no longer read
        // once this returns.
        const HRESULT converted =
            VELAVIFrameFromRGBAShared(frame, pixels, 1, VELAVIStreamParallelWrites(stream));
        if (converted != AVIERR_OK)
            return VfwFail(kErrorWriteFrame, converted);
        _vfwLastPosition = frameNumber;
        const int32_t size = static_cast<int32_t>(RGB24ImageSize(trackWidth, trackHeight));
        _vfwWrites->Push([stream, frameNumber, frame, size] {
            VfwWrite write;
            write.stream = stream;
            write.position = frameNumber;
            write.result = VELAVIStreamCompressFrame(stream, frameNumber, frame);
            write.size = size;
            return write;
        });
        return 0;
    }

    if (VELAVIStreamHandsOver(stream))
        return VfwHandOverFrame(stream, pixels, frameNumber);

    // A compressor that converts the caller's pixels itself takes them as
    // they are: the pictures of their DIB, without making it.
    int size = static_cast<int>(RGB24ImageSize(trackWidth, trackHeight));
    int32_t bytes = 0;
    HRESULT hr = VELAVIStreamWriteRGBA(stream, frameNumber, pixels, 1, &bytes);
    if (hr == AVIERR_UNSUPPORTED) {
        // RGBA2BGR's rows, into the movie's one DIB, reused from frame to
        // frame (a fresh buffer would cost its page faults every frame).
        const size_t w = static_cast<size_t>(trackWidth);
        const size_t pad = static_cast<size_t>(RGB24ImageSize(trackWidth, 1)) - 3 * w;
        _vfwDib.resize(static_cast<size_t>(size));
        if (_vfwDib.empty())
            return 0;
        velm_pixels::RGBAToBGRRowsBest()(pixels, _vfwDib.data(), w,
                                         static_cast<size_t>(trackHeight), pad);
        int32_t samples = 0;
        hr = AVIStreamWrite(stream, frameNumber, 1, _vfwDib.data(), size, 0, &samples, &bytes);
    }
    _bytesWritten += static_cast<double>(bytes);
    const double room = _sizeLimit - _bytesWritten - static_cast<double>(size);

    if (room <= 0.0)
        return VfwFail(kErrorSizeLimit, 1);
    if (hr != AVIERR_OK)
        return VfwFail(hr == 1 ? kErrorSizeLimit : kErrorWriteFrame, hr);
    return 0;
}

namespace {

// What a failed write means, for the error detail.
std::string WriteFailureReason(HRESULT failure) {
    switch (failure) {
        case AVIERR_FILEWRITE:
            return "the file could not be written";
        case AVIERR_MEMORY:
            return "out of memory";
        case AVIERR_COMPRESSOR:
            return "the compressor failed";
        case 1:
            return "the movie reached its size limit";
        default:
            return "result " + std::to_string(failure);
    }
}

}  // namespace

std::string VELMMediaMovieCoreLib::VfwLateFailure(int32_t frame, HRESULT failure, int* error) {
    *error = failure == 1 ? kErrorSizeLimit : kErrorWriteFrame;
    return "frame " + std::to_string(frame) + " was not written (" + WriteFailureReason(failure) +
           "); the movie holds the frames before it";
}

int VELMMediaMovieCoreLib::VfwHandOverFrame(PAVISTREAM stream, const unsigned char* pixels,
                                            int frameNumber) {
    const int trackWidth = GetImageWidth(nullptr);
    const int trackHeight = GetImageHeight(nullptr);
    const double frameBytes = RGB24ImageSize(trackWidth, trackHeight);
    int32_t bytes = 0;
    const HRESULT hr = VELAVIStreamWriteRGBA(stream, frameNumber, pixels, 1, &bytes);
    _bytesWritten += static_cast<double>(bytes);
    VELAVIStreamWriteState state;
    std::memset(&state, 0, sizeof state);
    VELAVIStreamGetWriteState(stream, &state);
    if (hr != AVIERR_OK) {
        if (state.failure == AVIERR_OK || state.failedFrame < 0)
            return VfwFail(hr == 1 ? kErrorSizeLimit : kErrorWriteFrame, hr);
        // An earlier frame failed after its call had returned: reported now,
        // with its number; this frame is refused with it.
        int error = 0;
        const std::string detail = VfwLateFailure(state.failedFrame, state.failure, &error);
        VfwFail(error, state.failure);
        SetErrorDetail(detail);
        return kFailure;
    }
    // The room left counts what reached the file and, for each frame still
    // in flight, the most it can add. When it is gone, the movie is
    // completed with every frame in flight, this one included.
    const double inFlight = static_cast<double>(state.framesTaken - state.packetsWritten);
    if (_sizeLimit - _bytesWritten - inFlight * CompressedBound(frameBytes) - frameBytes <= 0.0)
        return VfwFail(kErrorSizeLimit, 1);
    return 0;
}

void VELMMediaMovieCoreLib::VfwWriteCompressed(VfwWrite* write) {
    if (write->result == AVIERR_OK)
        write->result = VELAVIStreamWriteCompressed(static_cast<PAVISTREAM>(write->stream),
                                                    write->position, &write->bytes);
}

void VELMMediaMovieCoreLib::VfwFrameFree::operator()(VELAVIFrame* frame) const {
    VELAVIFreeFrame(frame);
}

int VELMMediaMovieCoreLib::VfwJudgeWrite(const VfwWrite& write, int* code) {
    _bytesWritten += static_cast<double>(write.bytes);
    const double room = _sizeLimit - _bytesWritten - static_cast<double>(write.size);
    if (room <= 0.0) {
        *code = 1;
        return kErrorSizeLimit;
    }
    if (write.result != AVIERR_OK) {
        *code = write.result;
        return write.result == 1 ? kErrorSizeLimit : kErrorWriteFrame;
    }
    return 0;
}

int VELMMediaMovieCoreLib::VfwTakeOldestWrite() {
    if (!_vfwWrites || _vfwWrites->Empty())
        return 0;
    _vfwWrites->WaitFront();
    return VfwTakeWrites(false);
}

int VELMMediaMovieCoreLib::VfwTakeWrites(bool wait) {
    while (_vfwWrites && !_vfwWrites->Empty() && (wait || _vfwWrites->FrontReady())) {
        VfwWrite write = _vfwWrites->Pop();
        VfwWriteCompressed(&write);
        int code = 0;
        const int error = VfwJudgeWrite(write, &code);
        if (error != 0) {
            // The frames after it are not written (the stream stops at a
            // failed write; near the limit none is in flight); their
            // compression ends before the movie is closed.
            std::unique_ptr<VELMMediaJobQueue<VfwWrite>> rest = std::move(_vfwWrites);
            rest->Clear();
            return VfwFail(error, code);
        }
    }
    return 0;
}

int VELMMediaMovieCoreLib::VfwCloseMovie(VELMMediaMovie* movie) {
    if (_vfwWrites) {
        // Every frame handed over is written before the file is completed;
        // the first failure among them is the close's.
        std::unique_ptr<VELMMediaJobQueue<VfwWrite>> writes = std::move(_vfwWrites);
        while (!writes->Empty()) {
            VfwWrite write = writes->Pop();
            VfwWriteCompressed(&write);
            int code = 0;
            const int error = _vfwLateError == 0 ? VfwJudgeWrite(write, &code) : 0;
            if (error != 0) {
                _vfwLateError = error;
                _vfwLateCode = code;
            }
        }
    }
    _vfwFrames.clear();
    _vfwNextFrame = 0;
    _vfwLastPosition = -1;
    std::vector<unsigned char>().swap(_vfwDib);
    auto* file = static_cast<PAVIFILE>(GetMovieID(movie));
    void* track = GetTrackID(movie);
    void* compressed = GetCompressedTrackID(movie);
    if (!file)
        return 0;
    if (_aviFileInit == 0) {
        AVIFileInit();
        _aviFileInit = 1;
    }
    if (compressed)
        AVIStreamRelease(static_cast<PAVISTREAM>(compressed));
    if (track && track != compressed)
        AVIStreamRelease(static_cast<PAVISTREAM>(track));
    // Completing the file (header, index and trailer) can fail, a full disk
    // for one; the release that follows only frees it.
    const HRESULT completed = AVIFileComplete(file);
    // A frame handed over that failed while the close drained the frames
    // in flight: the close reports it, with its number.
    int32_t failedFrame = -1;
    const HRESULT late = VELAVIFileGetWriteFailure(file, &failedFrame);
    if (late != AVIERR_OK && failedFrame >= 0 && _vfwLateError == 0) {
        _vfwLateDetail = VfwLateFailure(failedFrame, late, &_vfwLateError);
        _vfwLateCode = late;
    }
    AVIFileRelease(file);
    SetMovieID(nullptr, movie);
    SetTrackID(nullptr, movie);
    SetCompressedTrackID(nullptr, movie);
    AVIFileExit();
    _aviFileInit = 0;
    return completed;
}

// ---------------------------------------------------------------------------
// Reading

int VELMMediaMovieCoreLib::VfwOpenMovie(const VELString& fileName) {
    const VELUnicodeString name = CompletedName(fileName);
    if (_aviFileInit == 0) {
        AVIFileInit();
        _aviFileInit = 1;
    }
    PAVIFILE file = nullptr;
    HRESULT hr = AVIFileOpenW(&file, name.ConvertToUCChar(), kOpenForReading, nullptr);
    if (hr != AVIERR_OK || !file)
        return VfwFail(kErrorOpenFile, hr != AVIERR_OK ? hr : AVIERR_FILEOPEN);
    auto* movie = new (std::nothrow) VELMMediaMovie(file, nullptr);
    if (!movie) {
        AVIFileRelease(file);
        return VfwFail(kErrorOpenFile, AVIERR_MEMORY);
    }
    HoldMovie(movie);
    SetCurrentMovie(movie);

    // Without a stream the movie stays current with its file open; closing
    // it waits for the error to be cleared.
    PAVISTREAM stream = nullptr;
    hr = AVIFileGetStream(file, &stream, 0, 0);
    if (hr != AVIERR_OK || !stream) {
        SetError(kErrorOpenFile, hr != AVIERR_OK ? hr : AVIERR_NODATA);
        return kFailure;
    }
    AVISTREAMINFOW info;
    std::memset(&info, 0, sizeof info);
    hr = AVIStreamInfoW(stream, &info, sizeof info);
    auto* record = new (std::nothrow) VELMMediaMovieStreamImage();
    if (!record) {
        AVIStreamRelease(stream);
        SetError(kErrorOpenFile, AVIERR_MEMORY);
        return kFailure;
    }
    record->_imageFlag = 1;
    record->_streamID = stream;
    record->_compressedStreamID = stream;
    SetTrackToMovie(record, nullptr);
    if (hr != AVIERR_OK) {
        // The stream is attached, so closing releases it.
        SetError(kErrorOpenFile, hr);
        return kFailure;
    }
    record->_imageWidth = info.rcFrame.right - info.rcFrame.left;
    record->_imageHeight = info.rcFrame.bottom - info.rcFrame.top;
    // Taken in 64 bits: a length near 2^31 from the file's header must not
    // wrap the count round to a negative one.
    const int64_t count = static_cast<int64_t>(AVIStreamLength(stream)) -
                          static_cast<int64_t>(AVIStreamStart(stream)) + 1;
    record->_nbFrames = static_cast<int>(std::clamp<int64_t>(count, 0, INT_MAX));
    // A scale of 0 would leave the rate undefined; it counts as 1.
    const uint32_t scale = info.dwScale != 0 ? info.dwScale : 1;
    record->_imageRate = static_cast<double>(info.dwRate) / static_cast<double>(scale);
    record->_videoCodec = static_cast<int>(info.fccHandler);
    return 0;
}

namespace {

// A decoded RGBA frame at the size the caller wraps it at, in a block from
// malloc(): a copy, scaled when the sizes differ; null when that fails.
unsigned char* ScaledFrame(unsigned char* rgba, int frameWidth, int frameHeight, int width,
                           int height) {
    const unsigned char* source = rgba;
    ImageReleaser scaled;
    if (width != frameWidth || height != frameHeight) {
        auto* wrapper = new VELPixelImage(frameWidth, frameHeight, VELPixelImage::FormatRGBA, rgba,
                                          VELPixelImage::CallerOwns);
        if (wrapper) {
            scaled.image = wrapper->CreateZoomedImage(width, height, 3);
            wrapper->Release();
        }
        source = scaled.image ? scaled.image->GetPixelsToRead() : nullptr;
    }
    unsigned char* result = nullptr;
    if (source && width > 0 && height > 0) {
        const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4u;
        result = static_cast<unsigned char*>(std::malloc(bytes));
        if (result)
            std::memcpy(result, source, bytes);
    }
    return result;
}

}  // namespace

unsigned char* VELMMediaMovieCoreLib::VfwGetImageFrame(VELMMediaMovie* movie, int frameNumber) {
    auto* stream = static_cast<PAVISTREAM>(GetTrackID(movie));
    if (!stream)
        return nullptr;
    const int32_t start = AVIStreamStart(stream);
    const int32_t length = AVIStreamLength(stream);
    if (frameNumber < 0 || static_cast<int64_t>(frameNumber) >
                               static_cast<int64_t>(length) + 1 - static_cast<int64_t>(start))
        return nullptr;

    const BITMAPINFOHEADER wanted = RGB24Format(0, 0);
    PGETFRAME decoder = AVIStreamGetFrameOpen(stream, &wanted);
    if (!decoder)
        return nullptr;
    const VELMMediaMovieStreamImage* record = ImageRecord(movie);
    if (VELMMediaThreadPool::GetThreadCount() > 1) {
        // Frames read in order are decoded ahead and converted on the pool:
        // the block the layer makes is the caller's as it stands.
        int32_t frameWidth = 0, frameHeight = 0;
        unsigned char* rgba =
            VELAVIStreamGetFrameRGBA(decoder, frameNumber, &frameWidth, &frameHeight);
        AVIStreamGetFrameClose(decoder);
        if (!rgba)
            return nullptr;
        if (!record || (record->_imageWidth == frameWidth && record->_imageHeight == frameHeight))
            return rgba;
        unsigned char* result =
            ScaledFrame(rgba, frameWidth, frameHeight, record->_imageWidth, record->_imageHeight);
        std::free(rgba);
        return result;
    }
    const auto* packed = static_cast<const unsigned char*>(AVIStreamGetFrame(decoder, frameNumber));
    if (!packed) {
        AVIStreamGetFrameClose(decoder);
        return nullptr;
    }
    BITMAPINFOHEADER header;
    std::memcpy(&header, packed, sizeof header);
    const int frameWidth = header.biWidth;
    const int frameHeight = header.biHeight < 0 ? -header.biHeight : header.biHeight;
    if (header.biSize != sizeof(BITMAPINFOHEADER) || header.biBitCount != 24 || frameWidth <= 0 ||
        frameHeight <= 0 || header.biSizeImage < RGB24ImageSize(frameWidth, frameHeight)) {
        AVIStreamGetFrameClose(decoder);
        return nullptr;
    }
    // The caller wraps the buffer at the size the stream record answers;
    // a decoded frame of another size is scaled to it.
    const int width = record ? record->_imageWidth : frameWidth;
    const int height = record ? record->_imageHeight : frameHeight;
    const unsigned char* dib = packed + header.biSize;
    unsigned char* result = nullptr;
    if (width == frameWidth && height == frameHeight) {
        // BGR2RGBA's rows, written straight into the caller's block.
        const size_t rowBytes = static_cast<size_t>(width) * kBytesPerRGBA;
        const size_t stride = RGB24ImageSize(width, 1);
        result = static_cast<unsigned char*>(std::malloc(rowBytes * static_cast<size_t>(height)));
        if (result) {
            const velm_pixels::BGRToRGBARow row = velm_pixels::BGRToRGBARowBest();
            for (int y = 0; y < height; ++y)
                row(dib + static_cast<size_t>(y) * stride,
                    result + static_cast<size_t>(y) * rowBytes, static_cast<size_t>(width));
        }
    } else {
        unsigned char* rgba = BGR2RGBA(dib, frameWidth, frameHeight);
        result = ScaledFrame(rgba, frameWidth, frameHeight, width, height);
        delete[] rgba;
    }
    AVIStreamGetFrameClose(decoder);
    return result;
}
