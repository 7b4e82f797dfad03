#include "host/VELJPEGDecoder.h"

#include <sys/stat.h>
#include <turbojpeg.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "host/VELPixelImage.h"
#include "host/VELSystem.h"

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

VELJPEGDecoder::VELJPEGDecoder() : _handle(nullptr), _file(nullptr), _capacity(0) {}

VELJPEGDecoder::~VELJPEGDecoder() {
    if (_handle != nullptr)
        tjDestroy(static_cast<tjhandle>(_handle));
    std::free(_file);
    std::free(_planes);
    std::free(_rgb);
    sws_freeContext(static_cast<SwsContext*>(_converter));
}

namespace {

// The planar format of a JPEG's subsampling (its planes are full range,
// which the converter is told apart); none for the ones without chroma
// planes of their own.
AVPixelFormat PlanarFormat(int subsampling) {
    switch (subsampling) {
        case TJSAMP_444:
            return AV_PIX_FMT_YUV444P;
        case TJSAMP_422:
            return AV_PIX_FMT_YUV422P;
        case TJSAMP_420:
            return AV_PIX_FMT_YUV420P;
        case TJSAMP_440:
            return AV_PIX_FMT_YUV440P;
        case TJSAMP_411:
            return AV_PIX_FMT_YUV411P;
        default:
            return AV_PIX_FMT_NONE;
    }
}

// A block of at least `bytes`, kept and grown as needed.
bool Reserve(unsigned char** block, size_t* capacity, size_t bytes) {
    if (bytes <= *capacity)
        return true;
    std::free(*block);
    *block = static_cast<unsigned char*>(std::malloc(bytes));
    *capacity = *block != nullptr ? bytes : 0;
    return *block != nullptr;
}

constexpr int kRowAlignment = 64;  // libswscale's widest vector loads

int Aligned(int bytes) {
    return (bytes + kRowAlignment - 1) / kRowAlignment * kRowAlignment;
}

}  // namespace

bool VELJPEGDecoder::DecodeThroughPlanes(const unsigned char* data, size_t size, int width,
                                         int height, int subsampling, unsigned char* rgba) {
    const AVPixelFormat format = PlanarFormat(subsampling);
    if (format == AV_PIX_FMT_NONE)
        return false;
    const auto handle = static_cast<tjhandle>(_handle);
    int strides[3];
    size_t offsets[3];
    size_t bytes = 0;
    for (int i = 0; i < 3; ++i) {
        const int planeWidth = tjPlaneWidth(i, width, subsampling);
        const int planeHeight = tjPlaneHeight(i, height, subsampling);
        if (planeWidth <= 0 || planeHeight <= 0)
            return false;
        strides[i] = Aligned(planeWidth);
        offsets[i] = bytes;
        // A row of slack: libswscale's vector loops may read a little past
        // a plane's last row.
        bytes += static_cast<size_t>(strides[i]) * static_cast<size_t>(planeHeight + 1);
    }
    if (!Reserve(&_planes, &_planesCapacity, bytes))
        return false;
    unsigned char* planes[3] = {_planes + offsets[0], _planes + offsets[1], _planes + offsets[2]};
    // As in Decode: any warning refuses the picture.
    if (tjDecompressToYUVPlanes(handle, data, static_cast<unsigned long>(size), planes, width,
                                strides, height,
                                TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS | TJFLAG_ACCURATEDCT) != 0)
        return false;
    // To packed RGB, as the ffmpeg program converts a picture for a
    // "rgb24" output (libswscale's road to RGBA differs), then widened to
    // RGBA, bottom row first.
    auto* converter =
        sws_getCachedContext(static_cast<SwsContext*>(_converter), width, height, format, width,
                             height, AV_PIX_FMT_RGB24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    _converter = converter;
    if (converter == nullptr)
        return false;
    // Full-range planes, BT.601 (JFIF's): what FFmpeg's decoder marks its
    // pictures with. (Its "J" formats say the same, with a warning.)
    int* inverse = nullptr;
    int* table = nullptr;
    int sourceRange = 0, targetRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(converter, &inverse, &sourceRange, &table, &targetRange,
                                 &brightness, &contrast, &saturation) < 0)
        return false;
    if (sourceRange != 1 &&
        sws_setColorspaceDetails(converter, sws_getCoefficients(SWS_CS_ITU601), 1, table,
                                 targetRange, brightness, contrast, saturation) < 0)
        return false;
    const uint8_t* source[4] = {planes[0], planes[1], planes[2], nullptr};
    const int sourceStrides[4] = {strides[0], strides[1], strides[2], 0};
    const size_t rgbaRow = static_cast<size_t>(width) * 4;
    const int rgbStride = Aligned(width * 3);
    if (!Reserve(&_rgb, &_rgbCapacity,
                 static_cast<size_t>(rgbStride) * static_cast<size_t>(height) + kRowAlignment))
        return false;
    uint8_t* target3[4] = {_rgb, nullptr, nullptr, nullptr};
    const int targetStrides[4] = {rgbStride, 0, 0, 0};
    if (sws_scale(converter, source, sourceStrides, 0, height, target3, targetStrides) != height)
        return false;
    for (int y = 0; y < height; ++y) {
        const unsigned char* in = _rgb + static_cast<size_t>(y) * static_cast<size_t>(rgbStride);
        unsigned char* out = rgba + static_cast<size_t>(height - 1 - y) * rgbaRow;
        for (int x = 0; x < width; ++x, in += 3, out += 4) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 255;
        }
    }
    return true;
}

int VELJPEGDecoder::Decode(const unsigned char* data, size_t size, unsigned char** pixels,
                           int* width, int* height) {
    if (pixels == nullptr || width == nullptr || height == nullptr)
        return kNotDecoded;
    *pixels = nullptr;
    *width = 0;
    *height = 0;
    if (data == nullptr || size == 0 || size > static_cast<size_t>(INT32_MAX))
        return kNotDecoded;
    if (_handle == nullptr)
        _handle = tjInitDecompress();
    if (_handle == nullptr)
        return kNotDecoded;
    const auto handle = static_cast<tjhandle>(_handle);
    int w = 0, h = 0, subsampling = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, data, static_cast<unsigned long>(size), &w, &h, &subsampling,
                            &colorspace) != 0) {
        // A handle that failed is not trusted with the next picture.
        tjDestroy(handle);
        _handle = nullptr;
        return kNotDecoded;
    }
    // Declined on the header alone, before the decoder (or we) reserve
    // anything for the picture: progressive and arithmetic-coded files make
    // the decoder hold the whole image's coefficients besides the pixels.
    if (w < 1 || h < 1 || w > kMaxSide || h > kMaxSide || !VELImagePixelsAllowed(w, h))
        return kNotDecoded;
    const uint64_t bytes = 4ull * static_cast<uint64_t>(w) * static_cast<uint64_t>(h);
    if (bytes > static_cast<uint64_t>(INT32_MAX))
        return kNotDecoded;
    auto* rgba = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(bytes)));
    if (rgba == nullptr)
        return kNotDecoded;
    // TurboJPEG reports a warning (truncated data, corrupt entropy data) as a
    // failed call after filling the rest of the picture with grey; such a
    // picture is not the file's, so any failure is refused. Stopping at the
    // first warning saves decoding the rest, and the scan limit guards
    // against progressive files built to take forever.
    //
    // The accurate integer DCT, and the chroma as the ffmpeg program
    // converts FFmpeg's decode to RGB: at an even height each chroma sample
    // goes as it is to the pixels it covers (TurboJPEG's plain upsampling,
    // not its smoothing "fancy" one, which blends the colours on either side
    // of a colour edge and differs there by well over a hundred levels); at
    // an odd height libswscale interpolates, so such a picture goes through
    // its planes and libswscale too.
    const bool throughPlanes =
        h % 2 != 0 && colorspace == TJCS_YCbCr && PlanarFormat(subsampling) != AV_PIX_FMT_NONE;
    const bool decoded =
        throughPlanes ? DecodeThroughPlanes(data, size, w, h, subsampling, rgba)
                      : tjDecompress2(handle, data, static_cast<unsigned long>(size), rgba, w, 0, h,
                                      TJPF_RGBA,
                                      TJFLAG_BOTTOMUP | TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS |
                                          TJFLAG_ACCURATEDCT | TJFLAG_FASTUPSAMPLE) == 0;
    if (!decoded) {
        std::free(rgba);
        // A handle that failed is not trusted with the next still.
        tjDestroy(handle);
        _handle = nullptr;
        return kNotDecoded;
    }
    *pixels = rgba;
    *width = w;
    *height = h;
    return kDecoded;
}

int VELJPEGDecoder::ReadFile(const char* path, unsigned char** pixels, int* width, int* height) {
    if (pixels == nullptr || width == nullptr || height == nullptr)
        return kNotDecoded;
    *pixels = nullptr;
    *width = 0;
    *height = 0;
    if (path == nullptr || *path == '\0')
        return kNoFile;
    // A regular file only: a pipe or a device could block or never end.
    std::FILE* file = VELOpenRegularFile(path);
    if (file == nullptr)
        return kNoFile;
    size_t got = 0;
    struct stat info;
    if (fstat(fileno(file), &info) == 0 && info.st_size > 0 && info.st_size <= kMaxFileBytes) {
        const auto size = static_cast<size_t>(info.st_size);
        if (size > _capacity) {
            std::free(_file);
            _file = static_cast<unsigned char*>(std::malloc(size));
            _capacity = _file != nullptr ? size : 0;
        }
        // A file that shrank meanwhile is decoded as far as it goes.
        if (_file != nullptr)
            got = std::fread(_file, 1, size, file);
    }
    std::fclose(file);
    if (got == 0)
        return kNotDecoded;
    return Decode(_file, got, pixels, width, height);
}
