#include "avi/VELMMediaAVIGenerator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "avi/VELMMediaAVIConstants.h"
#include "avi/VELMMediaAVIFrameWriter.h"
#include "avi/VELMMediaAVIHeaders.h"
#include "avi/VELMMediaAVIMovieLayout.h"
#include "avi/VELMMediaRIFFChunk.h"
#include "avi/VELMMediaRIFFFile.h"
#include "host/VELJPEGEncoder.h"
#include "host/VELPixelImage.h"
#include "host/VELTestSeams.h"
#include "util/VELMMediaFrameBuffers.h"
#include "util/VELMMediaJobQueue.h"
#include "util/VELMMediaFrameRate.h"
#include "util/VELMMediaPixelConversions.h"
#include "util/VELMMediaPixelKernels.h"
#include "util/VELMMediaThreadPool.h"

using namespace velmavi;

std::atomic<int> velseams::g_aviFrameWriteFails{-1};

const char* getCFOURCC(const char* code) {
    return code;
}

namespace {

// The frames per second written to the file, as rate / scale: whole rates
// as they are (scale 1), others as the fraction closest to them. A rate that
// is no number of frames a second (not a number, not above 0, too slow for a
// thousandth of a frame) gives no microseconds-per-frame value to write and
// is written as 1; one beyond a 32-bit signed rate as that largest rate.
VELMMediaFrameRate WrittenRate(double rate) {
    VELMMediaFrameRate written;
    if (rate >= static_cast<double>(INT_MAX)) {
        written.rate = INT_MAX;
        return written;
    }
    if (!VELFrameRateFromFramesPerSecond(rate, &written) || written.rate > INT_MAX) {
        written.rate = 1;
        written.scale = 1;
    }
    return written;
}

// The most bytes a JPEG of the size can take (TurboJPEG's own worst case for
// 4:2:0: three bytes a pixel of the picture padded to whole 16x16 blocks,
// and room for the markers).
uint64_t JpegBound(int width, int height) {
    const uint64_t w = (static_cast<uint64_t>(width) + 15) / 16 * 16;
    const uint64_t h = (static_cast<uint64_t>(height) + 15) / 16 * 16;
    return 3 * w * h + 2048;
}

// Frames in flight beyond one for each pool thread: the threads find the
// next frame waiting when they finish one, while the caller's thread is
// writing the oldest. Not more: the copies of frames that wait are memory,
// and every one of them evicts from the caches what the next copy and the
// encoders read.
constexpr int kFramesWaiting = 2;

// Rows converted in one band of a frame shared among threads; smaller
// frames are converted by one thread.
constexpr int kBandRows = 64;
constexpr size_t kSharedConversionBytes = 512u * 1024u;

// The bytes of a padded BGR row of the width.
size_t DibRow(int width) {
    return (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
}

// `rows` rows of packed RGB into BGR rows padded with zeros.
void RGBToBGRRows(const unsigned char* in, unsigned char* out, size_t width, size_t rows,
                  size_t pad) {
    for (size_t y = 0; y < rows; ++y) {
        for (size_t x = 0; x < width; ++x, in += 3, out += 3) {
            out[0] = in[2];
            out[1] = in[1];
            out[2] = in[0];
        }
        for (size_t p = 0; p < pad; ++p)
            *out++ = 0;
    }
}

// The caller's RGB or RGBA pixels as the rows of an uncompressed frame, in
// bands shared by this thread and up to `helpers` pool threads.
void ConvertToDib(const unsigned char* pixels, int width, int height, int bytesPerPixel,
                  unsigned char* out, int helpers) {
    const size_t w = static_cast<size_t>(width);
    const size_t row = DibRow(width);
    const size_t pad = row - 3 * w;
    const size_t inRow = w * static_cast<size_t>(bytesPerPixel);
    const velm_pixels::RGBAToBGRRows rgba = velm_pixels::RGBAToBGRRowsBest();
    auto band = [&](size_t first, size_t rows) {
        if (bytesPerPixel == 4)
            rgba(pixels + first * inRow, out + first * row, w, rows, pad);
        else
            RGBToBGRRows(pixels + first * inRow, out + first * row, w, rows, pad);
    };
    const size_t h = static_cast<size_t>(height);
    if (helpers < 1 || h * row < kSharedConversionBytes) {
        band(0, h);
        return;
    }
    const int bands = static_cast<int>((h + kBandRows - 1) / kBandRows);
    VELMMediaThreadPool::Get().RunParts(bands, helpers, [&](int part) {
        const size_t first = static_cast<size_t>(part) * kBandRows;
        band(first, std::min<size_t>(kBandRows, h - first));
    });
}

}  // namespace

struct VELMMediaAVIGenerator::EncodedFrame {
    // The copy of the pixels it was made from, for a later frame to reuse.
    std::shared_ptr<unsigned char> pixels;
    size_t pixelBytes = 0;
    bool encoded = false;
    int size = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> jpeg{nullptr, &std::free};
};

namespace {

// The frame as the writer on one thread makes it: the caller's pixels
// wrapped, turned into RGBA, encoded with the same bytes. Used on the pool
// over a copy of the pixels; each pool thread keeps its encoder.
VELMMediaAVIGenerator::EncodedFrame EncodeFrame(const unsigned char* pixels, int width, int height,
                                                int format) {
    static thread_local VELJPEGEncoder encoder;
    VELMMediaAVIGenerator::EncodedFrame frame;
    VELPixelImage* image = new VELPixelImage(
        width, height, format, const_cast<unsigned char*>(pixels), VELPixelImage::CallerOwns);
    if (image == nullptr)
        return frame;
    image->ChangeFormat(VELPixelImage::FormatRGBA);
    const unsigned char* jpeg = nullptr;
    int size = 0;
    if (encoder.Encode(image, kMjpegQuality, &jpeg, &size) == 0) {
        frame.jpeg.reset(static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size))));
        if (frame.jpeg) {
            std::memcpy(frame.jpeg.get(), jpeg, static_cast<size_t>(size));
            frame.encoded = true;
            frame.size = size;
        }
    }
    image->Release();
    return frame;
}

}  // namespace

VELMMediaAVIGenerator::VELMMediaAVIGenerator()
    : _nbFrames(0),
      _width(0),
      _height(0),
      _largestFrame(0),
      _compression(0),
      _rate(15.0),
      _flags(0),
      _stream(nullptr),
      _riffFile(nullptr),
      _layout(nullptr),
      _root(nullptr),
      _hdrl(nullptr),
      _mainHeader(nullptr),
      _avih(nullptr),
      _strh(nullptr),
      _strf(nullptr),
      _streamHeader(nullptr),
      _dibFormat(nullptr),
      _mjpegFormat(nullptr),
      _movi(nullptr),
      _error(0),
      _full(false),
      _maxRiffSize(kRiffMaxSize),
      _threads(1) {}

VELMMediaAVIGenerator::~VELMMediaAVIGenerator() {
    DropEncoded();
    delete _riffFile;
    delete _layout;
}

void VELMMediaAVIGenerator::SetMaxRiffSize(uint32_t size) {
    _maxRiffSize = size;
    if (_riffFile != nullptr)
        _riffFile->SetMaxRiffSize(size);
}

void VELMMediaAVIGenerator::TakeFileError() {
    if (_riffFile != nullptr && _riffFile->GetError() != 0)
        SetError(_riffFile->GetError());
}

void VELMMediaAVIGenerator::ForgetMovie() {
    delete _layout;
    _layout = nullptr;
    _mainHeader = nullptr;
    _streamHeader = nullptr;
    _dibFormat = nullptr;
    _mjpegFormat = nullptr;
    _avih = _strh = _strf = _movi = nullptr;
}

void* VELMMediaAVIGenerator::CreateMovie(const VELString& fileName, int flags) {
    _flags = flags;
    std::string name = fileName.CastToCharPtr();
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    // Created here when nothing stands there yet, so that a movie given no
    // frame can take away only a file of its own.
    FILE* stream = nullptr;
    _createdFile = false;
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        stream = ::fdopen(fd, "w+b");
        if (stream == nullptr) {
            const int error = errno;
            ::close(fd);
            ::unlink(name.c_str());
            errno = error;
        } else {
            _createdFile = true;
        }
    } else if (errno == EEXIST) {
        stream = std::fopen(name.c_str(), "w+b");
    }
    _path = name;
    _stream = stream;
    _systemError = stream == nullptr ? errno : 0;
    if (stream == nullptr) {
        SetError(ErrorNoStream);
        return nullptr;
    }
    DropEncoded();
    _threads = VELMMediaThreadPool::GetThreadCount();
    delete _riffFile;
    _riffFile = new VELMMediaRIFFFile(stream);
    _riffFile->SetMaxRiffSize(_maxRiffSize);
    // A new movie: nothing of an earlier one carries over.
    ForgetMovie();
    _nbFrames = 0;
    _width = _height = 0;
    _largestFrame = 0;
    _compression = 0;
    _full = false;
    _failedFrame = -1;
    _writerFailed = false;

    _root = _riffFile->AddRiff();
    _hdrl = _riffFile->AddList(_root, getCFOURCC(kListHdrl));
    SetError(_riffFile->GetError());
    return _root;
}

void VELMMediaAVIGenerator::StartMovie(int width, int height, int compression) {
    _width = width;
    _height = height;
    _compression = compression;
    _largestFrame = 0;
    ForgetMovie();
    const VELMMediaFrameRate rate = WrittenRate(_rate);
    _layout = new VELMMediaAVIMovieLayout(width, height, kBitCount, static_cast<int>(rate.rate),
                                          compression, static_cast<int>(rate.scale));
    _mainHeader = _layout->GetMainHeader();
    _streamHeader = _layout->GetStreamHeader();
    _dibFormat = _layout->GetDIBFormat();
    _mjpegFormat = _layout->GetMJPEGFormat();
    VELMMediaAVIStreamFormat* format = _layout->GetFormat();
    if (_mainHeader == nullptr || _streamHeader == nullptr || format == nullptr)
        return;

    // Each header goes in only when the one before it did (a chunk refused
    // for the size limit must not leave its children without a parent);
    // frames go into "movi" only when every header is in the file.
    _avih = _hdrl != nullptr ? _riffFile->AddChunk(_hdrl, getCFOURCC(kChunkAvih),
                                                   _mainHeader->GetData(), _mainHeader->GetSize())
                             : nullptr;
    VELMMediaRIFFChunk* strl =
        _avih != nullptr ? _riffFile->AddList(_hdrl, getCFOURCC(kListStrl)) : nullptr;
    _strh = strl != nullptr
                ? _riffFile->AddChunk(strl, getCFOURCC(kChunkStrh), _streamHeader->GetData(),
                                      _streamHeader->GetSize())
                : nullptr;
    VELMMediaRIFFChunk* strf =
        _strh != nullptr ? _riffFile->AddChunk(strl, getCFOURCC(kChunkStrf), format->GetFormat(),
                                               format->GetFormatSize())
                         : nullptr;
    if (_mjpegFormat != nullptr)
        _strf = strf;
    if (strf != nullptr) {
        _riffFile->AddJunk();
        // The filler keeps the first frame at 2048; without it, no frames.
        if (_riffFile->GetError() != VELMMediaRIFFFile::ErrorTooLarge)
            _movi = _riffFile->AddList(_root, getCFOURCC(kListMovi));
    }
    if (_movi == nullptr)
        TakeFileError();
}

int VELMMediaAVIGenerator::GetNBFrames() const {
    int frames = _nbFrames + (_encoding ? _encoding->Size() : 0);
    if (_dibWrites) {
        const VELMMediaAVIFrameWriter::State state = _dibWrites->Look();
        frames += state.written + state.inFlight;
    }
    return frames;
}

int VELMMediaAVIGenerator::GetSystemError() const {
    if (_systemError != 0)
        return _systemError;
    // While frames are written on the pool, the file's own state is the
    // writer's; what it met is taken over by TakeWriterState.
    if (_dibWrites)
        return 0;
    return _riffFile != nullptr ? _riffFile->GetSystemError() : 0;
}

void VELMMediaAVIGenerator::SettleDibWrites() {
    if (!_dibWrites)
        return;
    // Every frame handed over reaches the file, and the file is this
    // thread's again.
    _dibWrites->Finish();
    TakeWriterState();
    _nbFrames += _dibWrites->Look().written;
    _dibWrites.reset();
}

void VELMMediaAVIGenerator::TakeWriterState() {
    if (!_dibWrites || _writerFailed)
        return;
    const VELMMediaAVIFrameWriter::State state = _dibWrites->Look();
    if (state.failedFrame < 0)
        return;
    // Once a frame failed, no frame after it reaches the file. The size
    // limit is met by the frame's own call (near it, the call waits for
    // the frame): only other failures need the frame named.
    _writerFailed = true;
    if (state.error != ErrorTooLarge)
        _failedFrame = state.failedFrame;
    SetError(state.error);
    if (state.systemError != 0)
        _systemError = state.systemError;
    _full = true;
}

void VELMMediaAVIGenerator::MakeDibWriter(size_t frameBytes) {
    // Writes one frame into "movi", on the pool (or here, on one thread):
    // the file is the writer's while frames are in flight.
    auto write = [this](const unsigned char* bytes, size_t size) {
        VELMMediaAVIFrameWriter::Outcome outcome;
        if (_riffFile->GetIndexCount() == velseams::g_aviFrameWriteFails.load()) {
            outcome.error = 1;  // as ferror says
            outcome.systemError = ENOSPC;
            return outcome;
        }
        VELMMediaRIFFChunk* chunk =
            _riffFile->AddChunk(_movi, getCFOURCC(kChunkFrameDib), bytes, static_cast<int>(size));
        if (chunk != nullptr) {
            // On disk now: a full disk fails the frame that met it, and a
            // recording that is killed keeps this one.
            _riffFile->Flush();
        }
        outcome.error = _riffFile->GetError();
        if (chunk == nullptr && outcome.error == 0)
            outcome.error = ErrorTooLarge;
        outcome.systemError = _riffFile->GetSystemError();
        outcome.roomLeft = _riffFile->GetRoomLeft();
        return outcome;
    };
    _dibWrites = std::make_unique<VELMMediaAVIFrameWriter>(frameBytes, 1 + kFramesWaiting,
                                                           _threads < 2, write);
}

void VELMMediaAVIGenerator::PrepareFrames(int width, int height, int compression) {
    if (_riffFile == nullptr || compression == 1 || width < 1 || height < 1 || GetNBFrames() > 0 ||
        _threads < 2)
        return;
    const size_t frameBytes = DibRow(width) * static_cast<size_t>(height);
    if (_dibWrites && _dibWrites->FrameBytes() == frameBytes)
        return;
    MakeDibWriter(frameBytes);
    _dibWrites->MakeAhead();
}

void VELMMediaAVIGenerator::AddDibFrame(const unsigned char* pixels, int width, int height,
                                        int bytesPerPixel) {
    const size_t frameBytes = DibRow(width) * static_cast<size_t>(height);
    if (_dibWrites && _dibWrites->FrameBytes() != frameBytes && GetNBFrames() == 0)
        _dibWrites.reset();  // prepared for another size
    if (!_dibWrites) {
        MakeDibWriter(frameBytes);
        _dibWrites->SetRoomLeft(_riffFile->GetRoomLeft());
    } else if (GetNBFrames() == 0) {
        _dibWrites->SetRoomLeft(_riffFile->GetRoomLeft());
    }
    TakeWriterState();
    if (_full)
        return;
    VELMMediaAVIFrameWriter::State state = _dibWrites->Look();
    // Each frame: its chunk header, its rows, its index entry; the index
    // chunk header comes with the first entry.
    const uint64_t perFrame = frameBytes + 8 + 16;
    // Near the size limit, the frames in flight are written first and this
    // one is waited for: the frame refused is the one that would pass it,
    // and its call says so.
    const bool nearLimit =
        state.roomLeft < static_cast<uint64_t>(state.inFlight + 1) * perFrame + 8;
    if (nearLimit && state.inFlight > 0) {
        _dibWrites->Finish();
        TakeWriterState();
        if (_full)
            return;
    }
    unsigned char* buffer = _dibWrites->Take();
    if (buffer == nullptr) {
        // No memory for the frame: it cannot be written, nor any after it.
        _dibWrites->Finish();
        TakeWriterState();
        if (_error == 0)
            SetError(ErrorBadFrame);
        _full = true;
        return;
    }
    ConvertToDib(pixels, width, height, bytesPerPixel, buffer, 0);
    state = _dibWrites->Look();
    _dibWrites->Give(buffer, state.written + state.inFlight);
    if (nearLimit)
        _dibWrites->Finish();
    // Written already on one thread: its failure shows now.
    TakeWriterState();
}

void VELMMediaAVIGenerator::DropEncoded() {
    _encoding.reset();
    _copies.reset();
    // What is in flight still reaches the file, which stays the writer's
    // until then.
    _dibWrites.reset();
}

bool VELMMediaAVIGenerator::NearLimit() const {
    if (_riffFile == nullptr)
        return false;
    // Each frame: its chunk header, the JPEG raised to even, its index entry.
    const uint64_t perFrame = JpegBound(_width, _height) + 1 + 8 + 16;
    const uint64_t frames = static_cast<uint64_t>(_encoding ? _encoding->Size() : 0) + 1;
    // The index chunk header comes with the first entry.
    return _riffFile->GetRoomLeft() < frames * perFrame + 8;
}

void VELMMediaAVIGenerator::StoreFrame(EncodedFrame& frame) {
    // The first frame fixes the kind of every frame of the movie.
    const bool mjpeg = _compression == 1;
    int largest = _largestFrame;
    VELMMediaAVIStreamFormat* frameFormat = nullptr;
    if (mjpeg && _mjpegFormat != nullptr) {
        if (frame.encoded) {
            if (frame.size > largest)
                largest = frame.size;
            _mjpegFormat->SetFrame(frame.jpeg.get(), frame.size);
            frame.jpeg.reset();
        }
        frameFormat = _mjpegFormat;
    } else if (!mjpeg) {
        frameFormat = _dibFormat;
    }

    // A frame that could not be encoded repeats the previous one (or, for a
    // first frame, leaves an empty chunk).
    if (frameFormat != nullptr && _movi != nullptr) {
        VELMMediaRIFFChunk* chunk =
            _riffFile->AddChunk(_movi, getCFOURCC(mjpeg ? kChunkFrameCompressed : kChunkFrameDib),
                                frameFormat->GetFrameData(), frameFormat->GetFrameSize());
        if (chunk == nullptr) {
            // Refused (the size limit): the movie ends with the frame before.
            TakeFileError();
            if (_error == 0)
                SetError(ErrorTooLarge);
            _full = true;
            return;
        }
        _largestFrame = largest;
        // On disk now, not at some later frame: a full disk fails the frame
        // that met it, and a recording that is killed keeps this one.
        _riffFile->Flush();
        TakeFileError();
    }
    ++_nbFrames;
}

void VELMMediaAVIGenerator::WriteEncoded(bool wait) {
    while (_encoding && !_encoding->Empty() && (wait || _encoding->FrontReady())) {
        EncodedFrame frame = _encoding->Pop();
        KeepCopy(frame);
        // Once a frame was refused, so is every frame after it.
        if (!_full)
            StoreFrame(frame);
    }
}

int VELMMediaAVIGenerator::AddFrame(const unsigned char* pixels, int width, int height,
                                    int bytesPerPixel, int compression) {
    if (_stream == nullptr)
        return 0;
    int format;
    if (bytesPerPixel == 3)
        format = VELPixelImage::FormatRGB;
    else if (bytesPerPixel == 4)
        format = VELPixelImage::FormatRGBA;
    else
        return 0;
    if (_riffFile == nullptr)
        return 0;
    // Frames encoded meanwhile go to the file first, so that what they met
    // shows now; near the size limit every frame in flight is finished, so
    // that this frame is refused when one before it was.
    WriteEncoded(_encoding != nullptr && !_encoding->Empty() && NearLimit());
    if (_dibWrites)
        TakeWriterState();
    else
        TakeFileError();
    if (_full)
        return 0;
    const int accepted = GetNBFrames();
    if (pixels == nullptr || width < 1 || height < 1 ||
        (accepted > 0 && (width != _width || height != _height))) {
        SetError(ErrorBadFrame);
        return 0;
    }

    if (accepted == 0) {
        StartMovie(width, height, compression);
        if (_movi == nullptr) {
            // The headers did not fit (or could not be made): no frame can.
            if (_error == 0)
                SetError(ErrorTooLarge);
            _full = true;
            return 0;
        }
        if (_threads > 1 && _compression == 1 && _mjpegFormat != nullptr)
            _encoding =
                std::make_unique<VELMMediaJobQueue<EncodedFrame>>(_threads + kFramesWaiting);
    }

    if (_compression != 1 && _dibFormat != nullptr && _movi != nullptr) {
        AddDibFrame(pixels, width, height, bytesPerPixel);
        return 0;
    }

    if (_encoding) {
        if (_encoding->Full())
            StoreOldest();
        if (_full)
            return 0;
        if (!_copies)
            _copies = std::make_unique<VELMMediaFrameBuffers>(_encoding->Limit(), _threads);
        const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(height) *
                             static_cast<size_t>(bytesPerPixel);
        std::shared_ptr<unsigned char> copy = _copies->Take(bytes);
        if (copy == nullptr) {
            // No room for a copy: this frame is encoded here, after the others.
            WriteEncoded(true);
            EncodedFrame frame = EncodeFrame(pixels, width, height, format);
            if (!_full)
                StoreFrame(frame);
            return 0;
        }
        VELMMediaFrameBuffers::Copy(copy.get(), pixels, bytes, _threads);
        // The job hands the copy back with its result, and holds no other
        // reference to it: once the frame is written, the copy is free.
        _encoding->Push([copy = std::move(copy), bytes, width, height, format]() mutable {
            EncodedFrame frame = EncodeFrame(copy.get(), width, height, format);
            frame.pixels = std::move(copy);
            frame.pixelBytes = bytes;
            return frame;
        });
        return 0;
    }

    // One thread: the frame is encoded or converted here and written at once.
    VELPixelImage* image = new VELPixelImage(
        width, height, format, const_cast<unsigned char*>(pixels), VELPixelImage::CallerOwns);
    if (image == nullptr)
        return 0;
    image->ChangeFormat(VELPixelImage::FormatRGBA);
    int imageWidth = 0, imageHeight = 0;
    image->GetSize(imageWidth, imageHeight);
    EncodedFrame frame;
    if (_compression == 1 && _mjpegFormat != nullptr) {
        unsigned char* jpeg = nullptr;
        int size = 0;
        if (WriteToMemoryJPEGPixelImage(image, &jpeg, &size, kMjpegQuality, 0) == 0) {
            frame.encoded = true;
            frame.size = size;
            frame.jpeg.reset(jpeg);
        }
    } else if (_dibFormat != nullptr) {
        int size = 0;
        unsigned char* bgr =
            RGBA2BGRandSize(image->GetPixelsToModify(), imageWidth, imageHeight, &size);
        if (bgr != nullptr && size > 0)
            _dibFormat->SetFrame(bgr, size);
        delete[] bgr;
    }
    image->Release();
    StoreFrame(frame);
    return 0;
}

void VELMMediaAVIGenerator::KeepCopy(EncodedFrame& frame) {
    if (_copies)
        _copies->Give(std::move(frame.pixels), frame.pixelBytes);
    frame.pixels.reset();
}

void VELMMediaAVIGenerator::StoreOldest() {
    EncodedFrame frame = _encoding->Pop();
    KeepCopy(frame);
    if (!_full)
        StoreFrame(frame);
}

int VELMMediaAVIGenerator::DiscardEmptyMovie() {
    if (_stream == nullptr || _riffFile == nullptr || _layout != nullptr || GetNBFrames() > 0)
        return 0;
    DropEncoded();
    ReleaseFile();
    struct stat info;
    if (_createdFile && ::lstat(_path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        ::unlink(_path.c_str());
    _createdFile = false;
    return 1;
}

int VELMMediaAVIGenerator::CloseMovie() {
    if (_suspended) {
        // The file was completed when it was suspended, and is closed.
        _suspended = false;
        ReleaseFile();
        return 1;
    }
    if (_stream == nullptr || _riffFile == nullptr || _layout == nullptr)
        return 0;
    WriteEncoded(true);
    SettleDibWrites();
    DropEncoded();
    TakeFileError();
    if (_nbFrames > 0 && !WriteIndexAndCounts())
        return 0;
    // A write that failed while finishing the file shows in GetError.
    _riffFile->Flush();
    TakeFileError();
    ReleaseFile();
    return 1;
}

bool VELMMediaAVIGenerator::WriteIndexAndCounts() {
    if (_mainHeader == nullptr || _streamHeader == nullptr ||
        (_compression == 1 && _mjpegFormat == nullptr))
        return false;
    _riffFile->AddIndex(kAVIIFKeyFrame);
    const uint32_t frames = static_cast<uint32_t>(_nbFrames);
    _mainHeader->SetTotalFrames(frames);
    _streamHeader->SetLength(frames);
    if (_compression == 1) {
        const uint32_t largest = static_cast<uint32_t>(_largestFrame);
        _mainHeader->SetFrameByteCount(largest);
        _streamHeader->SetSuggestedBufferSize(largest);
        _mjpegFormat->SetSizeImage(largest);
    }
    // In place at their file positions; a missing chunk is never
    // replaced by "the last data chunk".
    if (_avih != nullptr)
        _riffFile->ReplaceChunkData(_avih, _mainHeader->GetData());
    if (_strh != nullptr)
        _riffFile->ReplaceChunkData(_strh, _streamHeader->GetData());
    if (_strf != nullptr && _mjpegFormat != nullptr)
        _riffFile->ReplaceChunkData(_strf, _mjpegFormat->GetFormat());
    return true;
}

int VELMMediaAVIGenerator::SuspendMovie() {
    if (_suspended)
        return 1;
    if (_stream == nullptr || _riffFile == nullptr || _layout == nullptr)
        return 0;
    WriteEncoded(true);
    SettleDibWrites();
    TakeFileError();
    if (_error != 0 || _nbFrames == 0 || !WriteIndexAndCounts())
        return 0;
    _riffFile->Flush();
    TakeFileError();
    struct stat info;
    const int64_t indexAt =
        _error == 0 && ::fstat(::fileno(_stream), &info) == 0 && S_ISREG(info.st_mode)
            ? _riffFile->RemoveLastRootChunk()
            : -1;
    if (indexAt < 0) {
        // Complete as a close leaves it, and not to be continued.
        ReleaseFile();
        return 0;
    }
    _device = static_cast<unsigned long long>(info.st_dev);
    _inode = static_cast<unsigned long long>(info.st_ino);
    _indexAt = indexAt;
    FILE* stream = _riffFile->DetachStream();
    TakeFileError();
    if (stream != nullptr && std::fclose(stream) != 0 && _error == 0) {
        _systemError = errno;
        SetError(ErrorNoStream);
    }
    _stream = nullptr;
    _suspended = true;
    return _error == 0 ? 1 : 0;
}

int VELMMediaAVIGenerator::ResumeMovie() {
    if (!_suspended)
        return 1;
    const int fd = ::open(_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    struct stat info;
    const bool same = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                      static_cast<unsigned long long>(info.st_dev) == _device &&
                      static_cast<unsigned long long>(info.st_ino) == _inode &&
                      info.st_size >= _indexAt;
    FILE* stream = nullptr;
    if (same && ::ftruncate(fd, static_cast<off_t>(_indexAt)) == 0)
        stream = ::fdopen(fd, "r+b");
    if (stream == nullptr) {
        _systemError = fd < 0 || !same ? (fd < 0 ? errno : ESTALE) : errno;
        if (fd >= 0)
            ::close(fd);
        SetError(ErrorNoStream);
        return 0;
    }
    _riffFile->AttachStream(stream);
    _stream = stream;
    _suspended = false;
    return 1;
}

void VELMMediaAVIGenerator::ReleaseFile() {
    delete _riffFile;
    _riffFile = nullptr;
    _stream = nullptr;
    _root = _hdrl = nullptr;
    ForgetMovie();
}
