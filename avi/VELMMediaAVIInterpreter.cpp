#include "avi/VELMMediaAVIInterpreter.h"

#include <sys/stat.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIConstants.h"
#include "avi/VELMMediaRIFFChunk.h"
#include "avi/VELMMediaRIFFFile.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "siblings/audio/VELMMediaAudioStream.h"
#include "util/VELMMediaJobQueue.h"
#include "util/VELMMediaThreadPool.h"

namespace {

using ChunkPtr = std::unique_ptr<VELMMediaRIFFChunk>;

constexpr int kKindRiff = VELMMediaRIFFChunk::KindRiff;
constexpr int kKindList = VELMMediaRIFFChunk::KindList;
constexpr int kKindData = VELMMediaRIFFChunk::KindData;
constexpr int kKindJunk = VELMMediaRIFFChunk::KindJunk;

// Video kinds.
constexpr int kVideoNone = 0;
constexpr int kVideoDIB = 1;
constexpr int kVideoJPEG = 2;
constexpr int kVideoMJPEG = 3;

// Stream handlers besides the writer's own ("DIB ", "MJPG"). Writers leave
// the handler of uncompressed video empty (four zero bytes) as often as they
// name it.
constexpr char kHandlerJpeg[] = "JPEG";
constexpr char kHandlerJpegLower[] = "jpeg";
constexpr char kHandlerMjpgLower[] = "mjpg";
constexpr char kHandlerNone[4] = {0, 0, 0, 0};
constexpr const char* kUncompressedHandlers[] = {
    velmavi::kHandlerDib, "RGB ", "RAW ", "dib ", "rgb ", "raw ", kHandlerNone};

constexpr int kWaveFormatPCM = 1;

// "avih" fields (offsets in the chunk data).
constexpr int kAvihMicroSecPerFrame = 0;
constexpr int kAvihFlags = 12;
constexpr int kAvihTotalFrames = 16;
constexpr int kAvihSuggestedBufferSize = 28;
constexpr int kAvihWidth = 32;
constexpr int kAvihHeight = 36;
// "strh" fields.
constexpr int kStrhType = 0;
constexpr int kStrhHandler = 4;
constexpr int kStrhScale = 20;
constexpr int kStrhRate = 24;
constexpr int kStrhSuggestedBufferSize = 36;
constexpr int kStrhQuality = 40;
// "strf" fields of a video stream: BITMAPINFOHEADER and the Motion-JPEG
// extension.
constexpr int kBiSize = 0;
constexpr int kBiWidth = 4;
constexpr int kBiHeight = 8;
constexpr int kBiPlanes = 12;
constexpr int kBiBitCount = 14;
constexpr int kBiCompression = 16;
constexpr int kBiSizeImage = 20;
constexpr int kBiXPelsPerMeter = 24;
constexpr int kBiYPelsPerMeter = 28;
constexpr int kBiClrUsed = 32;
constexpr int kBiClrImportant = 36;
constexpr int kBiExtDataOffset = 40;
constexpr int kJPEGSize = 44;
constexpr int kJPEGProcess = 48;
constexpr int kJPEGColorSpaceID = 52;
constexpr int kJPEGBitsPerSample = 56;
constexpr int kJPEGHSubSampling = 60;
constexpr int kJPEGVSubSampling = 64;
static_assert(kJPEGVSubSampling + 4 == VELMMediaAVIInterpreter::kHeaderRecordSize,
              "the header record holds the whole Motion-JPEG video format");
// WAVEFORMATEX fields.
constexpr int kWaveFormatTag = 0;
constexpr int kWaveChannels = 2;
constexpr int kWaveSamplesPerSec = 4;
constexpr int kWaveAvgBytesPerSec = 8;
constexpr int kWaveBlockAlign = 12;
constexpr int kWaveBitsPerSample = 14;
constexpr int kWaveCbSize = 16;
static_assert(kWaveCbSize + 2 == VELMMediaAVIInterpreter::kAudioFormatSize,
              "WAVEFORMATEX is 18 bytes");

// The WAV files written: "RIFF" size "WAVE", "fmt " 18 and the WAVEFORMATEX
// record, "data" size, then the audio bytes.
constexpr int kWavHeaderSize = 46;
constexpr int kWavRiffSizeOffset = 4;
constexpr int kWavDataSizeOffset = 42;
// RIFF size = data size + this ("WAVE", the fmt chunk and the data header).
constexpr int kWavRiffSizeExtra = kWavHeaderSize - 8;
// The most audio bytes a WAV file can describe with our signed counter.
constexpr int kMaxAudioBytes = INT_MAX - kWavHeaderSize;

bool SameCode(const char* code, const char* expected) {
    return code && std::memcmp(code, expected, 4) == 0;
}

// Characters 3 and 4 of a chunk code: "db", "dc", "wb".
bool CodeEndsWith(const char* code, const char* suffix) {
    return code && code[2] == suffix[0] && code[3] == suffix[1];
}

int32_t LE32(const unsigned char* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 |
                                static_cast<uint32_t>(p[3]) << 24);
}

int16_t LE16(const unsigned char* p) {
    return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8));
}

void PutLE32(unsigned char* p, uint32_t value) {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
}

void WriteLE32At(std::FILE* file, long offset, uint32_t value) {
    unsigned char bytes[4];
    PutLE32(bytes, value);
    if (std::fseek(file, offset, SEEK_SET) == 0)
        std::fwrite(bytes, 1, sizeof bytes, file);
}

bool WriteWavHeader(std::FILE* file, const unsigned char* format, uint32_t dataSize) {
    unsigned char h[kWavHeaderSize];
    std::memcpy(h + 0, "RIFF", 4);
    PutLE32(h + 4, dataSize + kWavRiffSizeExtra);  // RIFF size
    std::memcpy(h + 8, "WAVE", 4);
    std::memcpy(h + 12, "fmt ", 4);
    PutLE32(h + 16, VELMMediaAVIInterpreter::kAudioFormatSize);              // fmt size
    std::memcpy(h + 20, format, VELMMediaAVIInterpreter::kAudioFormatSize);  // WAVEFORMATEX
    // cbSize: the extra format bytes of a longer "strf" are not written.
    h[36] = 0;
    h[37] = 0;
    std::memcpy(h + 38, "data", 4);
    PutLE32(h + 42, dataSize);  // data size
    return std::fwrite(h, 1, sizeof h, file) == sizeof h;
}

// Creates a new file with a unique name in the temporary directory
// (exclusively, as mkstemp does) and opens it for reading and writing.
std::FILE* CreateTemporaryWav(const char* stem, VELString& name) {
    std::string path = VELGetTempDirectory().CastToCharPtr();
    path += stem;
    path += "-XXXXXX.wav";
    std::vector<char> buffer(path.begin(), path.end());
    buffer.push_back('\0');
    int fd = mkstemps(buffer.data(), 4);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "w+b");
    if (!file) {
        close(fd);
        unlink(buffer.data());
        return nullptr;
    }
    name = buffer.data();
    return file;
}

// The image handler: a descriptor of one uncompressed frame held in a
// borrowed buffer of BGR rows, converted into a new buffer of packed RGB or
// RGBA rows that becomes the image's pixels.
class ImageHandler {
  public:
    // Checks the frame; a refused frame leaves the handler invalid with the
    // reason in Failure().
    ImageHandler(int width, int height, const unsigned char* pixels, int dataSize)
        : _pixels(pixels), _width(width), _height(height) {
        if (width < 1) {
            _failure = "Image handler cannot be created because of wrong WIDTH.";
        } else if (height < 1) {
            _failure = "Image handler cannot be created because of wrong HEIGHT.";
        } else if (!pixels) {
            _failure = "Image handler cannot be created because of NO input DATA.";
        } else {
            // DIB rows are padded to a multiple of 4 bytes. A frame too short for
            // padded rows but long enough for packed ones (a writer that packs
            // rows; the chunk's pad byte makes an odd size even) is read packed.
            int64_t packedRow = 3 * static_cast<int64_t>(width);
            int64_t paddedRow = (24 * static_cast<int64_t>(width) + 31) / 32 * 4;
            // Both factors are below 2^32 here, so the products fit.
            if (paddedRow <= dataSize && paddedRow * height <= dataSize)
                _rowBytes = paddedRow;
            else if (packedRow <= dataSize && packedRow * height <= dataSize)
                _rowBytes = packedRow;
            else
                _failure = "Image handler cannot be created because of BAD FORMAT.";
        }
        _valid = _failure == nullptr;
    }

    // Why the frame was refused; null for a valid handler.
    const char* Failure() const { return _failure; }

    bool IsValid() const { return _valid; }

    // A new malloc'ed buffer of packed pixels, red, green, blue (3 bytes a
    // pixel) or red, green, blue, alpha 0 (4 bytes), with the rows in the
    // stored order or reversed; null when the handler is invalid or memory
    // runs out.
    unsigned char* Convert(int bytesPerPixel, bool reverseRows) const {
        if (!_valid)
            return nullptr;
        size_t outRow = static_cast<size_t>(_width) * static_cast<size_t>(bytesPerPixel);
        auto* out = static_cast<unsigned char*>(std::malloc(outRow * static_cast<size_t>(_height)));
        if (!out)
            return nullptr;
        for (int y = 0; y < _height; ++y) {
            int sourceRow = reverseRows ? _height - 1 - y : y;
            const unsigned char* s = _pixels + static_cast<size_t>(sourceRow) * _rowBytes;
            unsigned char* d = out + static_cast<size_t>(y) * outRow;
            if (bytesPerPixel == 3) {
                for (int x = 0; x < _width; ++x, s += 3, d += 3) {
                    d[0] = s[2];
                    d[1] = s[1];
                    d[2] = s[0];
                }
            } else {
                for (int x = 0; x < _width; ++x, s += 3, d += 4) {
                    d[0] = s[2];
                    d[1] = s[1];
                    d[2] = s[0];
                    d[3] = 0;
                }
            }
        }
        return out;
    }

  private:
    const unsigned char* _pixels;
    int _width;
    int _height;
    int64_t _rowBytes = 0;
    bool _valid = false;
    const char* _failure = nullptr;
};

}  // namespace

namespace {

// Frames read ahead for each pool thread: one being decoded, one waiting.
constexpr int kFramesPerThread = 2;

struct ImageRelease {
    void operator()(VELPixelImage* image) const {
        if (image)
            image->Release();
    }
};

}  // namespace

struct VELMMediaAVIInterpreter::AheadFrame {
    int errorBefore = 0;
    std::unique_ptr<VELPixelImage, ImageRelease> image;
};

VELMMediaAVIInterpreter::VELMMediaAVIInterpreter()
    : _nbFrames(1),
      _currentFrame(0),
      _width(0),
      _height(0),
      _videoKind(kVideoNone),
      _rate(5.0),
      _audioFormatTag(0),
      _audioByteCount(0),
      _byteOrder(0),
      _trace(VELGetEnv("AVI_DEBUG")),
      _movieFile(nullptr),
      _frameAudioWritten(false),
      _audioTotalCreated(false),
      _riff(nullptr),
      _error(0),
      _audioTotalHandedOut(false),
      _headersParsed(false),
      _topDown(false),
      _headerProblem(""),
      _frameAudio(nullptr),
      _threads(1),
      _aheadEnded(false) {
    std::memset(_audioFormat, 0, sizeof _audioFormat);
    std::memset(_headerRecord, 0, sizeof _headerRecord);
}

VELMMediaAVIInterpreter::~VELMMediaAVIInterpreter() {
    ForgetPreviousFrame();
    DiscardFrameAudio();
    DeleteOwnAudioTotalFile();
    delete _riff;
    _riff = nullptr;
    _movieFile = nullptr;
    _trace = nullptr;
}

VELMMediaAVIInterpreter::VELMMediaAVIInterpreter(const VELMMediaAVIInterpreter& other)
    : VELMMediaAVIInterpreter() {
    *this = other;
}

VELMMediaAVIInterpreter& VELMMediaAVIInterpreter::operator=(const VELMMediaAVIInterpreter& other) {
    if (this == &other)
        return *this;
    // The open movie stays with its reader: sharing one file object would
    // close it twice.
    ForgetPreviousFrame();
    DiscardFrameAudio();
    DeleteOwnAudioTotalFile();
    delete _riff;
    _riff = nullptr;
    _movieFile = nullptr;
    _nbFrames = other._nbFrames;
    _currentFrame = 0;
    _walked = 0;
    _pictureLooked = false;
    _width = other._width;
    _height = other._height;
    _videoKind = other._videoKind;
    _rate = other._rate;
    _audioFormatTag = other._audioFormatTag;
    _audioByteCount = other._audioByteCount;
    _byteOrder = other._byteOrder;
    _trace = other._trace;
    // The whole-track file stays with its reader too; the copy keeps only
    // its name.
    _audioTotalName = other._audioTotalName;
    _frameAudioWritten = false;
    _audioTotalCreated = false;
    _audioTotalHandedOut = false;
    std::memcpy(_audioFormat, other._audioFormat, sizeof _audioFormat);
    _error = other._error;
    _headersParsed = false;
    _topDown = other._topDown;
    _headerProblem = other._headerProblem;
    std::memcpy(_headerRecord, other._headerRecord, sizeof _headerRecord);
    return *this;
}

// ---------------------------------------------------------------------------
// Opening, rewinding, closing

VELString VELMMediaAVIInterpreter::OpenMovie(const VELString& fileName, int extractAudio) {
    if (_trace) {
        std::cout << "****** Open AVI Movie: " << fileName.CastToCharPtr() << std::endl;
    }
    // Not blocking on a FIFO, and nothing but a regular file: a pipe or a
    // device would hold the reader forever.
    std::FILE* file = VELOpenRegularFile(fileName.CastToCharPtr());
    if (!file)
        return VELString();
    DiscardFrameAudio();
    ForgetPreviousFrame();
    delete _riff;
    _riff = new (std::nothrow) VELMMediaRIFFFile(file);
    if (!_riff) {
        std::fclose(file);
        _movieFile = nullptr;
        return VELString();
    }
    _movieFile = file;
    _error = _riff->GetError();
    _byteOrder = _riff->GetByteOrder();
    VELMMediaRIFFFile::SetCurrentFile(_riff);
    _threads = VELMMediaThreadPool::GetThreadCount();
    _currentFrame = 0;
    _walked = 0;
    _headersParsed = false;
    _refusalLogged = false;
    _pictureLooked = false;
    _pictureWidth = 0;
    _pictureHeight = 0;
    // The whole-track file of an earlier movie belongs to whoever got its
    // name; this movie's audio starts from nothing.
    DeleteOwnAudioTotalFile();
    _audioTotalName = VELString();
    _audioTotalCreated = false;
    _audioTotalHandedOut = false;
    _audioByteCount = 0;

    if (!extractAudio)
        return VELString();
    GetFrame(extractAudio, 0);
    GetAudioFrames();
    // A file that could not be completed is deleted (it was not handed out).
    VELString name = GetAudioFile();
    RewindMovie();
    return name;
}

int VELMMediaAVIInterpreter::RewindMovie() {
    if (!_movieFile || !_riff)
        return 0;
    _riff->Seek(0, VELMMediaRIFFFile::FromStart);
    _currentFrame = 0;
    _walked = 0;
    _headersParsed = false;
    ForgetPreviousFrame();
    return 1;
}

bool VELMMediaAVIInterpreter::SeekFrame(int frame) {
    if (!_movieFile || !_riff || frame < 0)
        return false;
    if (!_headersParsed) {
        // The next GetFrame parses the headers and then reads frame 0.
        if (frame == 0)
            return true;
        if (!ParseHeaders(0)) {
            SetError(_riff->GetError());
            return false;
        }
        _headersParsed = true;
    }
    int next = _walked - FramesAhead();
    if (frame < next) {
        // An earlier frame: from the start again.
        RewindMovie();
        if (!ParseHeaders(0)) {
            SetError(_riff->GetError());
            return false;
        }
        _headersParsed = true;
        next = 0;
    }
    // Frames already read ahead come first; the file stands after them.
    for (; frame > next && FramesAhead() > 0; ++next)
        _ahead->Pop();
    bool reached = frame == next || SkipFrames(frame - next);
    _currentFrame = reached ? frame : _walked;
    SetError(_riff->GetError());
    return reached;
}

bool VELMMediaAVIInterpreter::SkipFrames(int count) {
    while (count > 0) {
        int64_t at = -1;
        bool damaged = false;
        char damagedCode[5];
        ChunkPtr chunk(NextMovieChunk(false, &at, &damaged, damagedCode));
        if (!chunk && damaged) {
            // A frame whose chunk cannot be read is a frame all the same.
            if (CodeEndsWith(damagedCode, "db") || CodeEndsWith(damagedCode, "dc")) {
                ++_walked;
                --count;
            }
            continue;
        }
        if (!chunk)
            return false;
        const char* code = chunk->GetFourCC();
        if (CodeEndsWith(code, "db") || CodeEndsWith(code, "dc")) {
            // An empty chunk repeats the picture before it, which is then
            // read from here.
            if (chunk->GetDataSize() > 0) {
                _previousFrame.reset();
                _previousFrameAt = at;
            }
            ++_walked;
            --count;
        } else if (SameCode(code, velmavi::kChunkIdx1) && !EnterNextForm()) {
            return false;
        }
    }
    return true;
}

bool VELMMediaAVIInterpreter::EnterNextForm() {
    std::FILE* stream = _riff->GetStream();
    const long here = stream ? std::ftell(stream) : -1;
    if (here < 0)
        return false;
    for (;;) {
        char id[5];
        _riff->ReadFourCC(id);
        const uint32_t size = _riff->ReadLong();
        if (std::feof(stream))
            break;
        if (SameCode(id, velmavi::kFourCCJunk)) {
            if (_riff->Seek(static_cast<long>(size) + (size & 1u), VELMMediaRIFFFile::FromHere) !=
                0)
                break;
            continue;
        }
        if (SameCode(id, velmavi::kFourCCRiff)) {
            char type[5];
            _riff->ReadFourCC(type);
            if (!std::feof(stream) && SameCode(type, velmavi::kFormAvix))
                return true;
        }
        break;
    }
    _riff->Seek(here, VELMMediaRIFFFile::FromStart);
    return false;
}

void VELMMediaAVIInterpreter::LoadPreviousFrame() {
    if (_previousFrameAt < 0)
        return;
    std::FILE* stream = _riff->GetStream();
    const long here = std::ftell(stream);
    if (here >= 0 &&
        _riff->Seek(static_cast<long>(_previousFrameAt), VELMMediaRIFFFile::FromStart) == 0) {
        ChunkPtr chunk(ReadChunk());
        if (chunk && chunk->GetData())
            _previousFrame.reset(chunk.release());
        _riff->Seek(here, VELMMediaRIFFFile::FromStart);
    }
    _previousFrameAt = -1;
}

bool VELMMediaAVIInterpreter::ReadHeaders() {
    if (!_movieFile || !_riff) {
        _headerProblem = "the file cannot be read";
        return false;
    }
    if (!_headersParsed) {
        _headerProblem = "";
        struct stat info;
        if (::fstat(::fileno(_movieFile), &info) == 0 && info.st_size == 0) {
            _headerProblem = "the file is empty";
            return false;
        }
        _riff->Seek(0, VELMMediaRIFFFile::FromStart);
        _currentFrame = 0;
        _walked = 0;
        ForgetPreviousFrame();
        if (!ParseHeaders(0)) {
            if (!*_headerProblem)
                _headerProblem = "the AVI headers are incomplete";
            return false;
        }
        _headersParsed = true;
    }
    if (_videoKind == kVideoNone) {
        _headerProblem =
            "no video stream that this reader decodes (uncompressed 24-bit, JPEG or Motion-JPEG)";
        return false;
    }
    return true;
}

void VELMMediaAVIInterpreter::ForgetPreviousFrame() {
    _ahead.reset();
    _aheadEnded = false;
    _previousFrame.reset();
    _previousFrameAt = -1;
}

int VELMMediaAVIInterpreter::CloseMovie() {
    if (!_movieFile)
        return 0;
    DiscardFrameAudio();
    ForgetPreviousFrame();
    delete _riff;  // closes the movie file
    _riff = nullptr;
    _movieFile = nullptr;
    return 1;
}

int VELMMediaAVIInterpreter::GetError() {
    return _error;
}

void VELMMediaAVIInterpreter::SetError(int error) {
    _error = error;
}

short VELMMediaAVIInterpreter::swapI2(short value) {
    if (_byteOrder != 1)
        return value;
    auto u = static_cast<uint16_t>(value);
    return static_cast<short>(static_cast<uint16_t>(u >> 8 | u << 8));
}

int VELMMediaAVIInterpreter::swapInteger(int value) {
    if (_byteOrder != 1)
        return value;
    auto u = static_cast<uint32_t>(value);
    return static_cast<int>((u >> 24) | ((u >> 8) & 0xFF00u) | ((u << 8) & 0xFF0000u) | (u << 24));
}

VELMMediaRIFFChunk* VELMMediaAVIInterpreter::ReadChunk() {
    return _riff ? _riff->ReadChunk() : nullptr;
}

namespace {

bool CodeCharacter(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Whether the 8 bytes look like the header of a chunk of the movie data
// whose contents fit in the `remaining` bytes after it.
bool PlausibleMovieHeader(const unsigned char* p, uint64_t remaining) {
    const uint32_t size = static_cast<uint32_t>(LE32(p + 4));
    if (size > remaining)
        return false;
    const char* id = reinterpret_cast<const char*>(p);
    if (std::memcmp(id, "LIST", 4) == 0 || std::memcmp(id, "RIFF", 4) == 0)
        return size >= 4;
    if (std::memcmp(id, "JUNK", 4) == 0 || std::memcmp(id, "idx1", 4) == 0)
        return true;
    if (!CodeCharacter(p[0]) || !CodeCharacter(p[1]))
        return false;
    if (p[0] == 'i' && p[1] == 'x')
        return CodeCharacter(p[2]) && CodeCharacter(p[3]);
    static const char* const kKinds[] = {"db", "dc", "wb", "pc", "tx"};
    for (const char* kind : kKinds) {
        if (std::memcmp(id + 2, kind, 2) == 0)
            return size < velmavi::kReadMaxDataSize;
    }
    return false;
}

}  // namespace

VELMMediaRIFFChunk* VELMMediaAVIInterpreter::NextMovieChunk(bool contents, int64_t* chunkAt,
                                                            bool* damaged, char damagedCode[5]) {
    *damaged = false;
    std::memset(damagedCode, 0, 5);
    if (!_riff)
        return nullptr;
    std::FILE* stream = _riff->GetStream();
    const long start = stream ? std::ftell(stream) : -1;
    if (chunkAt)
        *chunkAt = start;
    VELMMediaRIFFChunk* chunk = contents ? _riff->ReadChunk() : _riff->SkipChunk(nullptr);
    if (chunk || !stream || start < 0 || std::feof(stream) || std::ferror(stream))
        return chunk;
    struct stat info;
    if (::fstat(::fileno(stream), &info) != 0)
        return nullptr;
    const uint64_t end = static_cast<uint64_t>(info.st_size);
    // A header that was read whole: its code, then the search from just
    // after it.
    unsigned char header[8];
    if (std::fseek(stream, start, SEEK_SET) != 0 || std::fread(header, 1, 8, stream) != 8)
        return nullptr;
    *damaged = true;
    std::memcpy(damagedCode, header, 4);
    uint64_t at = static_cast<uint64_t>(start) + 8;
    std::vector<unsigned char> block(64 * 1024);
    while (at + 8 <= end) {
        if (std::fseek(stream, static_cast<long>(at), SEEK_SET) != 0)
            break;
        const size_t got = std::fread(block.data(), 1, block.size(), stream);
        if (got < 8)
            break;
        for (size_t i = 0; i + 8 <= got; ++i) {
            if (PlausibleMovieHeader(block.data() + i, end - (at + i + 8))) {
                std::fseek(stream, static_cast<long>(at + i), SEEK_SET);
                return nullptr;
            }
        }
        at += got - 7;
    }
    // Nothing after it: the walk ends at the next chunk.
    std::fseek(stream, 0, SEEK_END);
    return nullptr;
}

// ---------------------------------------------------------------------------
// Frames

VELPixelImage* VELMMediaAVIInterpreter::GetFrame(int audioPass, int formatChoice) {
    if (!_movieFile || !_riff)
        return nullptr;
    _frameAudioWritten = false;
    SetError(_riff->GetError());

    if (!_headersParsed) {
        if (!ParseHeaders(audioPass)) {
            DiscardFrameAudio();
            return nullptr;
        }
        _headersParsed = true;
    }
    if (CanReadAhead(audioPass)) {
        if (!_ahead)
            _ahead = std::make_unique<VELMMediaJobQueue<AheadFrame>>(kFramesPerThread * _threads);
        // Never more frames ahead than the calls up to the frame count will
        // take (a reader stopped there reads no chunk after it).
        auto fill = [this] {
            while (!_aheadEnded && !_ahead->Full() &&
                   (_nbFrames <= 0 || _currentFrame + _ahead->Size() < _nbFrames))
                ReadAhead();
        };
        fill();
        if (!_ahead->Empty()) {
            AheadFrame ahead = _ahead->Pop();
            // What this call would have found at its start on one thread.
            SetError(ahead.errorBefore);
            VELPixelImage* image = ahead.image.release();
            if (image) {
                if (formatChoice)
                    image->ChangeFormat(VELPixelImage::FormatRGB);
                ++_currentFrame;
            }
            // The next frames are decoded while the caller works.
            fill();
            return image;
        }
        // Nothing ahead (the frame count is reached, or the walk ended): the
        // call reads on as on one thread.
    }
    VELPixelImage* image = nullptr;
    if (_videoKind != kVideoNone) {
        Trace("Lecture des donnees audio et/ou video");
        ChunkPtr frame;
        for (;;) {
            bool damaged = false;
            char damagedCode[5];
            ChunkPtr chunk(NextMovieChunk(true, nullptr, &damaged, damagedCode));
            if (!chunk && damaged) {
                if (CodeEndsWith(damagedCode, "db") || CodeEndsWith(damagedCode, "dc")) {
                    ++_walked;  // a frame that cannot be read
                    break;
                }
                continue;
            }
            if (!chunk)
                break;
            const char* code = chunk->GetFourCC();
            if (CodeEndsWith(code, "db")) {
                Trace("Chunk video uncompressed data");
                frame = std::move(chunk);
                ++_walked;
                break;
            }
            if (CodeEndsWith(code, "dc")) {
                Trace("Chunk video compressed data");
                frame = std::move(chunk);
                ++_walked;
                break;
            }
            if (CodeEndsWith(code, "wb")) {
                if (_audioFormatTag == kWaveFormatPCM) {
                    if (!audioPass)
                        WriteFrameAudio(chunk.get());
                    if (_audioTotalCreated && audioPass) {
                        if (std::FILE* total = AudioTotalAtEnd())
                            AppendAudioTotal(total, chunk.get());
                        else
                            _audioTotalCreated = false;
                    }
                }
                Trace("Chunk audio data");
            } else if (SameCode(code, velmavi::kListRec)) {
                Trace("List of movie records");
            } else if (SameCode(code, velmavi::kChunkIdx1)) {
                Trace("Chunk Index");
                // The data of an OpenDML file goes on in its next form.
                if (!EnterNextForm())
                    break;
            }
        }
        if (frame && audioPass) {
            ++_currentFrame;
        } else if (frame && frame->GetData()) {
            image = DecodeFrame(frame.get(), formatChoice);
            _previousFrame.reset(frame.release());
            _previousFrameAt = -1;
        } else if (frame && frame->GetDataSize() == 0) {
            // An empty frame chunk shows the previous picture again.
            LoadPreviousFrame();
            if (_previousFrame)
                image = DecodeFrame(_previousFrame.get(), formatChoice);
        }
    }
    if (image) {
        ++_currentFrame;
        if (_frameAudioWritten && _frameAudio) {
            std::fclose(_frameAudio);
            _frameAudio = nullptr;
            VELMMediaAudioStream::Play(_frameAudioName);
        }
    }
    // Played or not, the frame's audio file goes: only the last audio chunk
    // before a decoded frame is ever played.
    DiscardFrameAudio();
    return image;
}

bool VELMMediaAVIInterpreter::CanReadAhead(int audioPass) const {
    // Audio chunks between frames are played or extracted as each call meets
    // them, and the trace lists the chunks of each call: both stay on the
    // caller's thread, in their order.
    return _threads > 1 && audioPass == 0 && _trace == nullptr && _headersParsed &&
           (_videoKind == kVideoJPEG || _videoKind == kVideoMJPEG) &&
           _audioFormatTag != kWaveFormatPCM;
}

int VELMMediaAVIInterpreter::FramesAhead() const {
    if (!_ahead)
        return 0;
    // Nothing is read ahead after the end: its entry is the last one.
    const int entries = _ahead->Size();
    return _aheadEnded && entries > 0 ? entries - 1 : entries;
}

void VELMMediaAVIInterpreter::ReadAhead() {
    const int errorBefore = _riff->GetError();
    // The walk of one call (GetFrame): up to the next frame chunk, or the end
    // of the movie data.
    ChunkPtr frame;
    bool end = false;
    for (;;) {
        bool damaged = false;
        char damagedCode[5];
        ChunkPtr chunk(NextMovieChunk(true, nullptr, &damaged, damagedCode));
        if (!chunk && damaged) {
            if (CodeEndsWith(damagedCode, "db") || CodeEndsWith(damagedCode, "dc")) {
                ++_walked;  // a frame that cannot be read: none is handed out
                break;
            }
            continue;
        }
        if (!chunk) {
            end = true;
            break;
        }
        const char* code = chunk->GetFourCC();
        if (CodeEndsWith(code, "db") || CodeEndsWith(code, "dc")) {
            frame = std::move(chunk);
            ++_walked;
            break;
        }
        if (SameCode(code, velmavi::kChunkIdx1) && !EnterNextForm()) {
            end = true;
            break;
        }
    }
    std::shared_ptr<VELMMediaRIFFChunk> source;
    if (frame && frame->GetData()) {
        source.reset(frame.release());
        _previousFrame = source;
        _previousFrameAt = -1;
    } else if (frame && frame->GetDataSize() == 0) {
        // An empty frame chunk shows the previous picture again.
        LoadPreviousFrame();
        source = _previousFrame;
    }
    if (end)
        _aheadEnded = true;
    _ahead->Push([source, errorBefore] {
        AheadFrame ahead;
        ahead.errorBefore = errorBefore;
        if (source)
            ahead.image.reset(
                ReadMemoryJPEGPixelImage(source->GetData(), source->GetDataSize(), 1));
        return ahead;
    });
}

VELPixelImage* VELMMediaAVIInterpreter::DecodeFrame(const VELMMediaRIFFChunk* chunk,
                                                    int formatChoice) {
    const unsigned char* data = chunk->GetData();
    int size = chunk->GetDataSize();
    if (_videoKind == kVideoDIB) {
        // Sizes from the file: the product is taken in 64 bits, where it
        // cannot overflow, and compared without multiplying by 3.
        int64_t pixelCount = static_cast<int64_t>(_width) * _height;
        if (pixelCount > 0 && pixelCount > size / 3)
            return nullptr;  // shorter than width x height x 3
        if (pixelCount > 0 && !VELImagePixelsAllowed(_width, _height))
            return nullptr;
        ImageHandler input(_width, _height, data, size);
        if (!input.IsValid()) {
            // A damaged stream refuses every frame alike: one line says so.
            if (!_refusalLogged)
                VELSysLogAbend(input.Failure());
            _refusalLogged = true;
            return nullptr;
        }
        int bytesPerPixel = formatChoice ? 3 : 4;
        // Our images keep the bottom row first; a stream stored top first is
        // turned over.
        unsigned char* pixels = input.Convert(bytesPerPixel, _topDown);
        if (!pixels)
            return nullptr;
        int format = formatChoice ? VELPixelImage::FormatRGB : VELPixelImage::FormatRGBA;
        auto* image =
            new VELPixelImage(_width, _height, format, pixels, VELPixelImage::TakeOwnership);
        if (!image)
            std::free(pixels);
        return image;
    }
    VELPixelImage* image = ReadMemoryJPEGPixelImage(data, size, 1);
    if (image && formatChoice)
        image->ChangeFormat(VELPixelImage::FormatRGB);
    return image;
}

// ---------------------------------------------------------------------------
// Headers

void VELMMediaAVIInterpreter::CopyToHeaderRecord(const VELMMediaRIFFChunk* chunk) {
    const VELMMediaRIFFChunk* c = chunk;
    std::memset(_headerRecord, 0, sizeof _headerRecord);
    int size = c->GetDataSize();
    if (size > kHeaderRecordSize)
        size = kHeaderRecordSize;  // only the first 68 bytes are read
    if (size > 0)
        std::memcpy(_headerRecord, c->GetData(), static_cast<size_t>(size));
}

int32_t VELMMediaAVIInterpreter::HeaderInt(int offset) {
    return swapInteger(LE32(_headerRecord + offset));
}

int16_t VELMMediaAVIInterpreter::HeaderShort(int offset) {
    return swapI2(LE16(_headerRecord + offset));
}

bool VELMMediaAVIInterpreter::ParseHeaders(int audioPass) {
    // The kinds found describe this file alone.
    _videoKind = kVideoNone;
    _audioFormatTag = 0;
    _topDown = false;

    Trace("Lecture du RIFF file header");
    ChunkPtr chunk(ReadChunk());
    if (!chunk || chunk->GetKind() != kKindRiff ||
        !SameCode(chunk->GetFourCC(), velmavi::kFormAvi)) {
        Trace("Not an AVI file !!!");
        _headerProblem = "not an AVI file";
        return false;
    }
    chunk.reset();

    Trace("Lecture de la liste des headers AVI");
    chunk.reset(ReadChunk());  // LIST "hdrl", not looked at
    chunk.reset();

    Trace("Lecture du header AVI");
    chunk.reset(ReadChunk());
    if (!chunk || !chunk->GetData())
        return false;
    CopyToHeaderRecord(chunk.get());
    // The size of the video stream's format, when it gives one, replaces
    // this one (ReadStreamFormat), and so does the first picture's.
    _width = HeaderInt(kAvihWidth);
    _height = HeaderInt(kAvihHeight);
    // The count comes from the file: never negative, and never more frames
    // than the file can hold (each takes at least its 8-byte chunk header).
    // 0 stays what it is, an unknown count.
    int64_t maxFrames = 0;
    {
        struct stat info;
        if (fstat(fileno(_movieFile), &info) == 0)
            maxFrames = static_cast<int64_t>(info.st_size) / 8;
    }
    auto fileBound = [maxFrames](int32_t frames) {
        return frames < 0 ? 0 : frames > maxFrames ? static_cast<int>(maxFrames) : frames;
    };
    const int32_t firstFormFrames = HeaderInt(kAvihTotalFrames);
    _nbFrames = fileBound(firstFormFrames);
    TraceInt("dwMicroSecPerFrame ", HeaderInt(kAvihMicroSecPerFrame));
    TraceInt("dwWidth  = ", _width);
    TraceInt("dwheight = ", _height);
    TraceInt("dwTotalFrames = ", _nbFrames);
    TraceInt("dwFlags = ", HeaderInt(kAvihFlags));
    TraceInt("dwSuggestedBufferSize = ", HeaderInt(kAvihSuggestedBufferSize));
    Trace("Lecture de la liste des streams video et/ou audio");

    chunk.reset(ReadChunk());
    while (chunk && chunk->GetKind() == kKindList &&
           SameCode(chunk->GetFourCC(), velmavi::kListStrl)) {
        chunk.reset();
        Trace("Lecture du video/audio stream header strh");
        chunk.reset(ReadChunk());
        if (!chunk || !chunk->GetData())
            return false;
        CopyToHeaderRecord(chunk.get());
        char type[5] = {0};
        char handler[5] = {0};
        std::memcpy(type, _headerRecord + kStrhType, 4);
        std::memcpy(handler, _headerRecord + kStrhHandler, 4);
        int32_t scale = HeaderInt(kStrhScale);
        int32_t rate = HeaderInt(kStrhRate);
        TraceCode("Stream Type = ", type);
        TraceCode("Stream Handler = ", handler);
        TraceInt("dwSuggestedBufferSize = ", HeaderInt(kStrhSuggestedBufferSize));
        TraceInt("dwRate  = ", rate);
        TraceInt("dwScale = ", scale);
        TraceInt("dwQuality = ", HeaderInt(kStrhQuality));
        Trace("Lecture du video/audio stream format strf");
        chunk.reset(ReadChunk());
        if (!chunk || !chunk->GetData())
            return false;
        ReadStreamFormat(chunk.get(), type, handler, scale, rate, audioPass);
        chunk.reset(ReadChunk());
        // Writers put more chunks in a stream list after "strf" ("JUNK" index
        // placeholders, "vprp", "strn", "strd", "indx"); none of them is used
        // here, and the next stream list follows them.
        while (chunk && (chunk->GetKind() == kKindData || chunk->GetKind() == kKindJunk))
            chunk.reset(ReadChunk());
    }

    Trace("Lecture de la liste des movies");
    while (chunk &&
           !(chunk->GetKind() == kKindList && SameCode(chunk->GetFourCC(), velmavi::kListMovi))) {
        // An OpenDML file counts the frames of all its forms in "dmlh"; the
        // main header counts those of the first form only. A count below
        // that one is not taken.
        if (chunk->GetKind() == kKindData && SameCode(chunk->GetFourCC(), velmavi::kChunkDmlh) &&
            chunk->GetData() && chunk->GetDataSize() >= 4) {
            const int32_t allFrames = swapInteger(LE32(chunk->GetData()));
            if (allFrames > 0 && allFrames >= firstFormFrames)
                _nbFrames = fileBound(allFrames);
        }
        chunk.reset(ReadChunk());
    }
    if (!chunk)
        return false;
    if (_videoKind == kVideoJPEG || _videoKind == kVideoMJPEG) {
        if (!_pictureLooked)
            ReadPictureSize();
        _pictureLooked = true;
        if (_pictureWidth > 0 && _pictureHeight > 0) {
            _width = _pictureWidth;
            _height = _pictureHeight;
        }
    }
    return true;
}

namespace {

// The size in a JPEG's frame header (SOF marker); false when the data ends
// or scans begin before one.
bool JpegPictureSize(const unsigned char* p, int n, int* width, int* height) {
    if (!p || n < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return false;
    int i = 2;
    while (i + 4 <= n) {
        if (p[i] != 0xFF)
            return false;
        const unsigned char marker = p[i + 1];
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8)) {  // no length
            i += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA)
            return false;
        const int length = p[i + 2] << 8 | p[i + 3];
        if (length < 2)
            return false;
        const bool frameHeader =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frameHeader) {
            if (length < 7 || i + 9 > n)
                return false;
            *height = p[i + 5] << 8 | p[i + 6];
            *width = p[i + 7] << 8 | p[i + 8];
            return *width > 0 && *height > 0;
        }
        i += 2 + length;
    }
    return false;
}

// Chunks passed over at most to find the first picture (audio may come
// before it).
constexpr int kPictureSearchChunks = 1024;

}  // namespace

void VELMMediaAVIInterpreter::ReadPictureSize() {
    _pictureWidth = 0;
    _pictureHeight = 0;
    std::FILE* stream = _riff->GetStream();
    const long here = stream ? std::ftell(stream) : -1;
    if (here < 0)
        return;
    // Only the chunk headers are read on the way; the first video chunk
    // with contents is read whole.
    for (int n = 0; n < kPictureSearchChunks; ++n) {
        int64_t at = -1;
        ChunkPtr chunk(_riff->SkipChunk(&at));
        if (!chunk)
            break;
        const char* code = chunk->GetFourCC();
        if ((CodeEndsWith(code, "db") || CodeEndsWith(code, "dc")) && chunk->GetDataSize() > 0) {
            if (_riff->Seek(static_cast<long>(at), VELMMediaRIFFFile::FromStart) == 0) {
                ChunkPtr picture(ReadChunk());
                int width = 0, height = 0;
                if (picture &&
                    JpegPictureSize(picture->GetData(), picture->GetDataSize(), &width, &height)) {
                    _pictureWidth = width;
                    _pictureHeight = height;
                }
            }
            break;
        }
        if (SameCode(code, velmavi::kChunkIdx1) && !EnterNextForm())
            break;
    }
    _riff->Seek(here, VELMMediaRIFFFile::FromStart);
}

void VELMMediaAVIInterpreter::ReadStreamFormat(const VELMMediaRIFFChunk* chunk, const char* type,
                                               const char* handler, int32_t scale, int32_t rate,
                                               int audioPass) {
    if (SameCode(type, velmavi::kStreamVideo)) {
        CopyToHeaderRecord(chunk);
        int16_t bitCount = HeaderShort(kBiBitCount);
        bool jpeg = SameCode(handler, kHandlerJpeg) || SameCode(handler, kHandlerJpegLower);
        bool mjpeg =
            SameCode(handler, velmavi::kHandlerMjpg) || SameCode(handler, kHandlerMjpgLower);
        if (jpeg || mjpeg) {
            TraceInt("biSize   = ", HeaderInt(kBiSize));
            TraceInt("biWidth  = ", HeaderInt(kBiWidth));
            TraceInt("biHeight = ", HeaderInt(kBiHeight));
            TraceShort("biPlanes = ", HeaderShort(kBiPlanes));
            TraceShort("biBitCount = ", bitCount);
            TraceInt("biCompression = ", HeaderInt(kBiCompression));
            TraceInt("biSizeImage = ", HeaderInt(kBiSizeImage));
            TraceInt("biXPelsPerMeter = ", HeaderInt(kBiXPelsPerMeter));
            TraceInt("biYPelsPerMeter = ", HeaderInt(kBiYPelsPerMeter));
            TraceInt("biClrUsed = ", HeaderInt(kBiClrUsed));
            TraceInt("biClrImportant = ", HeaderInt(kBiClrImportant));
            TraceInt("biExtDataOffset = ", HeaderInt(kBiExtDataOffset));
            TraceInt("JPEGSize = ", HeaderInt(kJPEGSize));
            TraceInt("JPEGProcess = ", HeaderInt(kJPEGProcess));
            TraceInt("JPEGColorSpaceID = ", HeaderInt(kJPEGColorSpaceID));
            TraceInt("JPEGBitsPerSample = ", HeaderInt(kJPEGBitsPerSample));
            TraceInt("JPEGHSubSampling = ", HeaderInt(kJPEGHSubSampling));
            TraceInt("JPEGVSubSampling = ", HeaderInt(kJPEGVSubSampling));
            TraceInt("JPEGSize 1 = ", HeaderInt(kJPEGSize));
            TraceInt("JPEGProcess 1 = ", HeaderInt(kJPEGProcess));
            TraceInt("JPEGColorSpaceID 1 = ", HeaderInt(kJPEGColorSpaceID));
            TraceInt("JPEGBitsPerSample 1 = ", HeaderInt(kJPEGBitsPerSample));
            TraceInt("JPEGHSubSampling 1 = ", HeaderInt(kJPEGHSubSampling));
            TraceInt("JPEGVSubSampling 1 = ", HeaderInt(kJPEGVSubSampling));
        } else {
            TraceShort("biBitCount = ", bitCount);
        }
        bool uncompressed = false;
        for (const char* code : kUncompressedHandlers)
            uncompressed = uncompressed || SameCode(handler, code);
        // 32-bit streams are not taken: frames are decoded as 24-bit DIB rows.
        // The size of the stream that this reader decodes is the frames' own.
        const int32_t formatWidth = HeaderInt(kBiWidth);
        const int32_t formatHeight = HeaderInt(kBiHeight);
        const bool formatSize = chunk->GetDataSize() >= kBiHeight + 4 && formatWidth > 0 &&
                                formatHeight != 0 && formatHeight != INT32_MIN;
        auto takeFormatSize = [&] {
            if (formatSize) {
                _width = formatWidth;
                _height = formatHeight < 0 ? -formatHeight : formatHeight;
            }
        };
        if (bitCount == 24 && uncompressed) {
            takeFormatSize();
            _videoKind = kVideoDIB;
            // A negative height means rows stored top first.
            _topDown = HeaderInt(kBiHeight) < 0;
            Trace("Video non compressee 24 bits");
        }
        if (jpeg || mjpeg)
            takeFormatSize();
        if (jpeg) {
            _videoKind = kVideoJPEG;
            Trace("Video compressee JPEG");
        }
        if (mjpeg) {
            _videoKind = kVideoMJPEG;
            Trace("Video compressee MJPG");
        }
        // The rate as the header has it, 30000 / 1001 as 29.97002997...; a
        // zero scale gives no rate: the earlier one stays.
        if (scale != 0)
            _rate = static_cast<double>(rate) / static_cast<double>(scale);
        TraceDouble("_rate = ", _rate);
    } else if (SameCode(type, velmavi::kStreamAudio)) {
        const VELMMediaRIFFChunk* c = chunk;
        std::memset(_audioFormat, 0, sizeof _audioFormat);
        int size = c->GetDataSize();
        if (size > kAudioFormatSize)
            size = kAudioFormatSize;  // the rest (cbSize extra bytes) is not used
        if (size > 0)
            std::memcpy(_audioFormat, c->GetData(), static_cast<size_t>(size));
        _audioFormatTag = swapI2(LE16(_audioFormat + kWaveFormatTag));
        TraceShort("_waveFormat     = ", static_cast<int16_t>(_audioFormatTag));
        TraceShort("nChannels       = ", swapI2(LE16(_audioFormat + kWaveChannels)));
        TraceInt("nSamplesPerSec  = ", swapInteger(LE32(_audioFormat + kWaveSamplesPerSec)));
        TraceInt("nAvgBytesPerSec = ", swapInteger(LE32(_audioFormat + kWaveAvgBytesPerSec)));
        TraceShort("nBlockAlign     = ", swapI2(LE16(_audioFormat + kWaveBlockAlign)));
        TraceShort("wBitsPerSample  = ", swapI2(LE16(_audioFormat + kWaveBitsPerSample)));
        TraceShort("cbSize          = ", swapI2(LE16(_audioFormat + kWaveCbSize)));
        if (_audioFormatTag == kWaveFormatPCM && audioPass)
            CreateAudioTotalFile();
    }
}

// ---------------------------------------------------------------------------
// Audio

void VELMMediaAVIInterpreter::CreateAudioTotalFile() {
    std::FILE* file = nullptr;
    if (_audioTotalCreated && !_audioTotalHandedOut) {
        // A second PCM stream, or headers parsed again: the reader's own file
        // starts anew.
        file = AudioTotalAtEnd();
        if (file && (ftruncate(fileno(file), 0) != 0 || std::fseek(file, 0, SEEK_SET) != 0))
            file = nullptr;
        if (!file)
            DeleteOwnAudioTotalFile();
    }
    if (!file) {
        file = CreateTemporaryWav("velm-audio-track", _audioTotalName);
        _audioTotalHandedOut = false;
    }
    if (!file) {
        _audioTotalCreated = false;
        return;
    }
    _audioByteCount = 0;
    WriteWavHeader(file, _audioFormat, 0);
    // Written through the descriptor of its exclusive creation from here on,
    // never opened again by name.
    _audioTotal = file;
    _audioTotalCreated = true;
}

std::FILE* VELMMediaAVIInterpreter::AudioTotalAtEnd() {
    if (!_audioTotal)
        return nullptr;
    // A file removed meanwhile is not written on unseen.
    struct stat status;
    if (fstat(fileno(_audioTotal), &status) != 0 || status.st_nlink == 0 ||
        std::fseek(_audioTotal, 0, SEEK_END) != 0) {
        std::fclose(_audioTotal);
        _audioTotal = nullptr;
    }
    return _audioTotal;
}

void VELMMediaAVIInterpreter::DeleteOwnAudioTotalFile() {
    if (_audioTotal) {
        std::fclose(_audioTotal);
        _audioTotal = nullptr;
    }
    if (_audioTotalCreated && !_audioTotalHandedOut && _audioTotalName.length() > 0)
        VELDeleteFile(_audioTotalName.CastToCharPtr());
    _audioTotalCreated = _audioTotalCreated && _audioTotalHandedOut;
}

void VELMMediaAVIInterpreter::AppendAudioTotal(std::FILE* file, const VELMMediaRIFFChunk* chunk) {
    const VELMMediaRIFFChunk* c = chunk;
    int size = c->GetDataSize();
    if (size <= 0 || !c->GetData() || size > kMaxAudioBytes - _audioByteCount)
        return;  // nothing, or more than a WAV file can describe
    // Only what reached the file is counted, so that the sizes in the WAV
    // header never claim bytes the file lacks.
    _audioByteCount +=
        static_cast<int>(std::fwrite(c->GetData(), 1, static_cast<size_t>(size), file));
}

void VELMMediaAVIInterpreter::WriteFrameAudio(const VELMMediaRIFFChunk* chunk) {
    const VELMMediaRIFFChunk* c = chunk;
    int size = c->GetDataSize();
    if (size <= 0 || !c->GetData())
        return;
    // One file per call, rewritten by each audio chunk: only the last one
    // before the frame is played.
    if (!_frameAudio) {
        _frameAudio = CreateTemporaryWav("velm-audio-frame", _frameAudioName);
        if (!_frameAudio)
            return;
    } else if (std::fseek(_frameAudio, 0, SEEK_SET) != 0) {
        return;
    }
    bool ok = WriteWavHeader(_frameAudio, _audioFormat, static_cast<uint32_t>(size)) &&
              std::fwrite(c->GetData(), 1, static_cast<size_t>(size), _frameAudio) ==
                  static_cast<size_t>(size);
    std::fflush(_frameAudio);
    if (ftruncate(fileno(_frameAudio), kWavHeaderSize + static_cast<off_t>(size)) != 0)
        ok = false;
    _frameAudioWritten = ok;
}

void VELMMediaAVIInterpreter::DiscardFrameAudio() {
    if (_frameAudio) {
        std::fclose(_frameAudio);
        _frameAudio = nullptr;
    }
    if (_frameAudioName.length() > 0) {
        VELDeleteFile(_frameAudioName.CastToCharPtr());
        _frameAudioName = VELString();
    }
    _frameAudioWritten = false;
}

void VELMMediaAVIInterpreter::GetAudioFrames() {
    if (!_movieFile || !_riff || !_audioTotalCreated || _currentFrame == 0 ||
        _videoKind == kVideoNone)
        return;
    SetError(_riff->GetError());
    Trace("Lecture des donnees audio");
    // A frame count of 0 is what a writer leaves that could not seek back to
    // fill it in (a stream written to a pipe): the track is then read to its
    // end.
    bool countKnown = _nbFrames > 0;
    if (countKnown && _currentFrame >= _nbFrames)
        return;
    ChunkPtr chunk(ReadChunk());
    if (!chunk)
        return;
    std::FILE* file = AudioTotalAtEnd();
    if (!file) {
        _audioTotalCreated = false;
        return;
    }
    // Audio after the last video frame is left out.
    int atLastFrame = _audioByteCount;
    while (chunk) {
        const char* code = chunk->GetFourCC();
        if (CodeEndsWith(code, "wb")) {
            AppendAudioTotal(file, chunk.get());
        } else if (CodeEndsWith(code, "db") || CodeEndsWith(code, "dc")) {
            ++_currentFrame;
            ++_walked;
            atLastFrame = _audioByteCount;
        } else if (SameCode(code, velmavi::kChunkIdx1) && !EnterNextForm()) {
            break;  // the end of the movie data
        }
        chunk.reset();
        if (countKnown && _currentFrame >= _nbFrames)
            break;
        chunk.reset(ReadChunk());
    }
    std::fflush(file);
    if (atLastFrame != _audioByteCount &&
        ftruncate(fileno(file), kWavHeaderSize + static_cast<off_t>(atLastFrame)) == 0)
        _audioByteCount = atLastFrame;
}

VELString VELMMediaAVIInterpreter::GetAudioFile() {
    if (!_audioTotalCreated)
        return VELString();
    std::FILE* file = AudioTotalAtEnd();
    if (!file) {
        DeleteOwnAudioTotalFile();
        _audioTotalCreated = false;
        return VELString();
    }
    _audioTotal = nullptr;  // closed here: the file is the caller's once named
    auto count = static_cast<uint32_t>(_audioByteCount);
    WriteLE32At(file, kWavRiffSizeOffset, count + kWavRiffSizeExtra);
    WriteLE32At(file, kWavDataSizeOffset, count);
    bool ok = std::fflush(file) == 0 && !std::ferror(file);
    ok = std::fclose(file) == 0 && ok;
    if (!ok) {
        DeleteOwnAudioTotalFile();
        _audioTotalCreated = false;
        return VELString();
    }
    _audioTotalHandedOut = true;
    return _audioTotalName;
}

// ---------------------------------------------------------------------------
// Trace

void VELMMediaAVIInterpreter::Trace(const char* label) const {
    if (_trace)
        std::cout << label << std::endl;
}

void VELMMediaAVIInterpreter::TraceInt(const char* label, int32_t value) const {
    if (_trace)
        std::cout << label << value << std::endl;
}

void VELMMediaAVIInterpreter::TraceShort(const char* label, int16_t value) const {
    if (_trace)
        std::cout << label << value << std::endl;
}

void VELMMediaAVIInterpreter::TraceCode(const char* label, const char* code) const {
    if (!_trace)
        return;
    // The code comes from the file: bytes that are not printable (terminal
    // escape sequences among them) are shown as \xNN, and so is the
    // backslash, so that what is printed tells the bytes apart.
    static const char kHex[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0, n = strnlen(code, 4); i < n; ++i) {
        const auto byte = static_cast<unsigned char>(code[i]);
        if (byte >= 0x20 && byte < 0x7f && byte != '\\') {
            text += static_cast<char>(byte);
        } else {
            text += "\\x";
            text += kHex[byte >> 4];
            text += kHex[byte & 0xf];
        }
    }
    std::cout << label << text << std::endl;
}

void VELMMediaAVIInterpreter::TraceDouble(const char* label, double value) const {
    if (_trace)
        std::cout << label << value << std::endl;
}
