#include "avi/VELMMediaAVIGenerator.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <string>

#include "avi/VELMMediaAVIConstants.h"
#include "avi/VELMMediaAVIHeaders.h"
#include "avi/VELMMediaAVIMovieLayout.h"
#include "avi/VELMMediaRIFFChunk.h"
#include "avi/VELMMediaRIFFFile.h"
#include "host/VELPixelImage.h"
#include "util/VELMMediaPixelConversions.h"

using namespace velmavi;

const char* getCFOURCC(const char* code) {
    return code;
}

namespace {

// The whole frames per second written to the file. Below 1 (or not a
// number) there is no microseconds-per-frame value to write, so such a rate
// is written as 1.
int WholeRate(double rate) {
    if (!(rate >= 1.0))
        return 1;
    if (rate >= static_cast<double>(INT_MAX))
        return INT_MAX;
    return static_cast<int>(rate);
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
      _maxRiffSize(kRiffMaxSize) {}

VELMMediaAVIGenerator::~VELMMediaAVIGenerator() {
    delete _riffFile;
    delete _layout;
}

void VELMMediaAVIGenerator::SetMaxRiffSize(uint32_t size) {
    _maxRiffSize = size;
    if (_riffFile != nullptr)
        _riffFile->SetMaxRiffSize(size);
}

int VELMMediaAVIGenerator::GetSystemError() const {
    if (_systemError != 0)
        return _systemError;
    return _riffFile != nullptr ? _riffFile->GetSystemError() : 0;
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
    FILE* stream = std::fopen(name.c_str(), "w+b");
    _stream = stream;
    _systemError = stream == nullptr ? errno : 0;
    if (stream == nullptr) {
        SetError(ErrorNoStream);
        return nullptr;
    }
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
    _layout = new VELMMediaAVIMovieLayout(width, height, kBitCount, WholeRate(_rate), compression);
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
    TakeFileError();
    if (_full)
        return 0;
    if (pixels == nullptr || width < 1 || height < 1 ||
        (_nbFrames > 0 && (width != _width || height != _height))) {
        SetError(ErrorBadFrame);
        return 0;
    }

    VELPixelImage* image = new VELPixelImage(
        width, height, format, const_cast<unsigned char*>(pixels), VELPixelImage::CallerOwns);
    if (image == nullptr)
        return 0;
    image->ChangeFormat(VELPixelImage::FormatRGBA);

    if (_nbFrames == 0) {
        StartMovie(width, height, compression);
        if (_movi == nullptr) {
            // The headers did not fit (or could not be made): no frame can.
            if (_error == 0)
                SetError(ErrorTooLarge);
            _full = true;
            image->Release();
            return 0;
        }
    }

    int imageWidth = 0, imageHeight = 0;
    image->GetSize(imageWidth, imageHeight);

    // The first frame fixes the kind of every frame of the movie.
    const bool mjpeg = _compression == 1;
    int largest = _largestFrame;
    VELMMediaAVIStreamFormat* frameFormat = nullptr;
    if (mjpeg && _mjpegFormat != nullptr) {
        unsigned char* jpeg = nullptr;
        int size = 0;
        if (WriteToMemoryJPEGPixelImage(image, &jpeg, &size, kMjpegQuality, 0) == 0) {
            if (size > largest)
                largest = size;
            _mjpegFormat->SetFrame(jpeg, size);
            std::free(jpeg);
        }
        frameFormat = _mjpegFormat;
    } else if (_dibFormat != nullptr) {
        int size = 0;
        unsigned char* bgr =
            RGBA2BGRandSize(image->GetPixelsToModify(), imageWidth, imageHeight, &size);
        if (bgr != nullptr && size > 0)
            _dibFormat->SetFrame(bgr, size);
        delete[] bgr;
        if (!mjpeg)
            frameFormat = _dibFormat;
    }
    image->Release();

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
            return 0;
        }
        _largestFrame = largest;
        // On disk now, not at some later frame: a full disk fails the frame
        // that met it, and a recording that is killed keeps this one.
        _riffFile->Flush();
        TakeFileError();
    }
    ++_nbFrames;
    return 0;
}

int VELMMediaAVIGenerator::CloseMovie() {
    if (_stream == nullptr || _riffFile == nullptr || _layout == nullptr)
        return 0;
    TakeFileError();
    if (_nbFrames > 0) {
        if (_mainHeader == nullptr || _streamHeader == nullptr ||
            (_compression == 1 && _mjpegFormat == nullptr))
            return 0;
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
    }
    // A write that failed while finishing the file shows in GetError.
    _riffFile->Flush();
    TakeFileError();
    delete _riffFile;
    _riffFile = nullptr;
    _stream = nullptr;
    _root = _hdrl = nullptr;
    ForgetMovie();
    return 1;
}
