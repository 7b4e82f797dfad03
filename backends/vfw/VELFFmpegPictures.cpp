#include "backends/vfw/VELFFmpegPictures.h"

#include <cstring>

#include "backends/vfw/VELFFmpegMovieWriter.h"
#include "util/VELMMediaPixelKernels.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>
#include <libyuv/convert_argb.h>
#include <libyuv/convert_from_argb.h>

namespace velplatform {

namespace {

// Alignment of every row and plane handed to libswscale: its widest vector
// stores (AVX-512) are 64 bytes.
constexpr int kFrameAlignment = 64;

// Decoders mark full-range and wide-gamut pictures on the frame rather than
// in the pixel format; the matrix and range the conversion uses follow them,
// as the ffmpeg program's scaler does.
void FollowColourDescription(SwsContext* converter, const AVFrame* picture) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
    if (!d || (d->flags & AV_PIX_FMT_FLAG_RGB) || d->nb_components < 3)
        return;  // no YUV matrix, no range to choose
    int* inverse = nullptr;
    int* table = nullptr;
    int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
    if (sws_getColorspaceDetails(converter, &inverse, &srcRange, &table, &dstRange, &brightness,
                                 &contrast, &saturation) < 0) {
        return;
    }
    // The J formats are full range whatever the frame says.
    const bool jpegFormat = std::strncmp(d->name, "yuvj", 4) == 0;
    const int wantedRange = jpegFormat || picture->color_range == AVCOL_RANGE_JPEG ? 1 : srcRange;
    const int* wantedMatrix = picture->colorspace != AVCOL_SPC_UNSPECIFIED &&
                                      picture->colorspace != AVCOL_SPC_RGB &&
                                      picture->colorspace < AVCOL_SPC_NB
                                  ? sws_getCoefficients(picture->colorspace)
                                  : inverse;
    if (wantedRange == srcRange && std::memcmp(wantedMatrix, inverse, 4 * sizeof(int)) == 0)
        return;
    sws_setColorspaceDetails(converter, wantedMatrix, wantedRange, table, dstRange, brightness,
                             contrast, saturation);
}

}  // namespace

namespace {

// A padded frame whose bytes are not set: for libswscale's output, of which
// only the pictures' own bytes are read.
AVFrame* NewPaddedFrameUncleared(int format, int width, int height) {
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        return nullptr;
    frame->format = format;
    frame->width = width;
    frame->height = height;
    if (av_frame_get_buffer(frame, kFrameAlignment) < 0)
        av_frame_free(&frame);
    return frame;
}

}  // namespace

AVFrame* NewPaddedFrame(int format, int width, int height) {
    AVFrame* frame = NewPaddedFrameUncleared(format, width, height);
    if (!frame)
        return nullptr;
    // Encoders read the padding beyond odd sizes for their edge blocks.
    for (AVBufferRef* b : frame->buf) {
        if (b)
            std::memset(b->data, 0, b->size);
    }
    return frame;
}

namespace {

// The libyuv matrix of a decoded picture of full-range planar 4:2:0 (what
// Motion-JPEG decodes to) that goes to BGR at its own size: BT.601 or BT.709,
// as FollowColourDescription chooses for libswscale; null for anything else,
// which libswscale converts. At the same size libswscale gives each chroma
// sample to its 2 x 2 pixels (as libyuv does) only for planar 4:2:0 of an
// even height; at an odd height it interpolates the chroma. libyuv's
// limited-range matrices round a level off libswscale's on the mean: those
// pictures stay with libswscale too.
const libyuv::YuvConstants* YuvMatrix(const AVFrame* picture) {
    const auto format = static_cast<AVPixelFormat>(picture->format);
    const bool jpegFormat = format == AV_PIX_FMT_YUVJ420P;
    if ((!jpegFormat && format != AV_PIX_FMT_YUV420P) || picture->height % 2 != 0)
        return nullptr;
    if (!jpegFormat && picture->color_range != AVCOL_RANGE_JPEG)
        return nullptr;
    switch (picture->colorspace) {
        case AVCOL_SPC_UNSPECIFIED:
        case AVCOL_SPC_BT470BG:
        case AVCOL_SPC_SMPTE170M:
            return &libyuv::kYuvJPEGConstants;
        case AVCOL_SPC_BT709:
            return &libyuv::kYuvF709Constants;
        default:
            return nullptr;
    }
}

}  // namespace

bool ConvertPicture(const AVFrame* picture, int width, int height, SwsContext** converter,
                    AVFrame** bgr) {
    if (!picture || picture->width <= 0 || picture->height <= 0 || width <= 0 || height <= 0)
        return false;
    if (!*bgr || (*bgr)->width != width || (*bgr)->height != height) {
        av_frame_free(bgr);
        *bgr = NewPaddedFrameUncleared(AV_PIX_FMT_BGR24, width, height);
        if (!*bgr)
            return false;
    } else if (av_frame_make_writable(*bgr) < 0) {
        return false;
    }
    const libyuv::YuvConstants* matrix =
        width == picture->width && height == picture->height ? YuvMatrix(picture) : nullptr;
    if (matrix) {
        // libyuv's "RGB24" is B, G, R in memory.
        const int converted =
            libyuv::I420ToRGB24Matrix(picture->data[0], picture->linesize[0], picture->data[1],
                                      picture->linesize[1], picture->data[2], picture->linesize[2],
                                      (*bgr)->data[0], (*bgr)->linesize[0], matrix, width, height);
        return converted == 0;
    }
    // Bicubic, as the ffmpeg program converts, so that a frame read here
    // matches what ffmpeg itself decodes.
    *converter = sws_getCachedContext(*converter, picture->width, picture->height,
                                      static_cast<AVPixelFormat>(picture->format), width, height,
                                      AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
    if (!*converter)
        return false;
    FollowColourDescription(*converter, picture);
    return sws_scale(*converter, picture->data, picture->linesize, 0, picture->height, (*bgr)->data,
                     (*bgr)->linesize) == height;
}

bool ConvertPictureToRgba(const AVFrame* picture, int width, int height, unsigned char* rgba) {
    if (!picture || !rgba || width != picture->width || height != picture->height || width <= 0 ||
        height <= 0)
        return false;
    const libyuv::YuvConstants* matrix = YuvMatrix(picture);
    if (!matrix)
        return false;
    // libyuv's "ARGB" is B, G, R, A in memory: with U and V exchanged and
    // the matrix for that order it is R, G, B, A. The alpha comes from a
    // plane of zeros (one row, read again for every row), as CopyToRgba
    // leaves it; a negative height writes the bottom row first.
    const libyuv::YuvConstants* swapped = matrix == &libyuv::kYuvJPEGConstants
                                              ? &libyuv::kYvuJPEGConstants
                                              : &libyuv::kYvuF709Constants;
    static thread_local std::vector<uint8_t> zeros;
    if (zeros.size() < static_cast<size_t>(width))
        zeros.assign(static_cast<size_t>(width), 0);
    return libyuv::I420AlphaToARGBMatrix(picture->data[0], picture->linesize[0], picture->data[2],
                                         picture->linesize[2], picture->data[1],
                                         picture->linesize[1], zeros.data(), 0, rgba, width * 4,
                                         swapped, width, -height, 0) == 0;
}

void CopyToDib(const AVFrame* bgr, std::vector<uint8_t>* dib, size_t offset) {
    const int width = bgr->width;
    const int height = bgr->height;
    const int64_t stride = DibStride(width);
    // Every byte is written below: a buffer of the same size taken again is
    // not cleared first.
    dib->resize(offset + static_cast<size_t>(stride * height));
    uint8_t* pixels = dib->data() + offset;
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    const size_t pad = static_cast<size_t>(stride) - rowBytes;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = pixels + (height - 1 - y) * stride;
        std::memcpy(row, bgr->data[0] + static_cast<int64_t>(y) * bgr->linesize[0], rowBytes);
        std::memset(row + rowBytes, 0, pad);
    }
}

void CopyToRgba(const AVFrame* bgr, unsigned char* rgba) {
    const int width = bgr->width;
    const int height = bgr->height;
    const size_t rowBytes = static_cast<size_t>(width) * 4;
    // The block goes to the caller, who reads it after later frames have
    // passed through the caches.
    const velm_pixels::BGRToRGBARow row = velm_pixels::BGRToRGBARowStreamingBest();
    for (int y = 0; y < height; ++y) {
        row(bgr->data[0] + static_cast<int64_t>(y) * bgr->linesize[0],
            rgba + static_cast<size_t>(height - 1 - y) * rowBytes, static_cast<size_t>(width));
    }
}

bool RgbaToPicture(const uint8_t* rgba, int64_t stride, bool bottomUp, AVFrame* picture) {
    const int width = picture->width;
    const int height = picture->height;
    if (!rgba || width <= 0 || height <= 0 || stride < static_cast<int64_t>(width) * 4 ||
        stride > INT32_MAX)
        return false;
    // libyuv names pixels by their 32-bit value: its "ABGR" is R, G, B, A in
    // memory. A negative height reads the rows bottom up.
    const int rows = bottomUp ? -height : height;
    const int step = static_cast<int>(stride);
    uint8_t* const* d = picture->data;
    const int* l = picture->linesize;
    switch (picture->format) {
        case AV_PIX_FMT_YUVJ420P:
            return libyuv::ABGRToJ420(rgba, step, d[0], l[0], d[1], l[1], d[2], l[2], width,
                                      rows) == 0;
        case AV_PIX_FMT_YUV420P:
            return libyuv::ABGRToI420(rgba, step, d[0], l[0], d[1], l[1], d[2], l[2], width,
                                      rows) == 0;
        case AV_PIX_FMT_YUVJ422P:
            return libyuv::ABGRToJ422(rgba, step, d[0], l[0], d[1], l[1], d[2], l[2], width,
                                      rows) == 0;
        case AV_PIX_FMT_NV12:
            return libyuv::ABGRToNV12(rgba, step, d[0], l[0], d[1], l[1], width, rows) == 0;
        default:
            return false;
    }
}

bool DibToPicture(const uint8_t* dib, bool bottomUp, AVFrame* picture) {
    const int width = picture->width;
    const int height = picture->height;
    if (!dib || width <= 0 || height <= 0)
        return false;
    // libyuv's "RGB24" is B, G, R in memory, as in a DIB.
    const int stride = static_cast<int>(DibStride(width));
    const int rows = bottomUp ? -height : height;
    uint8_t* const* d = picture->data;
    const int* l = picture->linesize;
    switch (picture->format) {
        case AV_PIX_FMT_YUVJ420P:
            return libyuv::RGB24ToJ420(dib, stride, d[0], l[0], d[1], l[1], d[2], l[2], width,
                                       rows) == 0;
        case AV_PIX_FMT_YUV420P:
            return libyuv::RGB24ToI420(dib, stride, d[0], l[0], d[1], l[1], d[2], l[2], width,
                                       rows) == 0;
        default:
            return false;
    }
}

bool CopyFromDib(const uint8_t* dib, bool bottomUp, AVFrame* bgr) {
    if (av_frame_make_writable(bgr) < 0)
        return false;
    const int width = bgr->width;
    const int height = bgr->height;
    const int64_t stride = DibStride(width);
    const size_t rowBytes = static_cast<size_t>(width) * 3;
    for (int y = 0; y < height; ++y) {
        const uint8_t* row = dib + (bottomUp ? height - 1 - y : y) * stride;
        uint8_t* out = bgr->data[0] + static_cast<int64_t>(y) * bgr->linesize[0];
        std::memcpy(out, row, rowBytes);
        // Converting to a format with half-width chroma, libswscale averages
        // pixel pairs; at an odd width the last pixel pairs with the one
        // behind the row, which therefore repeats it (the padding has room).
        if (width % 2 != 0)
            std::memcpy(out + rowBytes, out + rowBytes - 3, 3);
    }
    return true;
}

}  // namespace velplatform
