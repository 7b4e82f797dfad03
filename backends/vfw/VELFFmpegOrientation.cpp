#include "backends/vfw/VELFFmpegOrientation.h"

#include "backends/vfw/VELFFmpegPictures.h"

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <libyuv/rotate.h>
#include <libyuv/rotate_argb.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

namespace velplatform {

namespace {

// Alignment of the turned planes, for libswscale's widest vector loads.
constexpr int kFrameAlignment = 64;

// -1: not yet read from the environment.
std::atomic<int> gAutoRotate{-1};

}  // namespace

Orientation OrientationFromMatrix(const int32_t matrix[9]) {
    Orientation o;
    if (!matrix)
        return o;
    // The display matrix's rotation is counter-clockwise; ffmpeg turns by
    // its opposite, brought into [0, 360).
    double theta = -std::round(av_display_rotation_get(matrix));
    if (std::isnan(theta))
        return o;
    theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
    // The matrix's entries a (0), c (3) and d (4) tell the flips apart, as
    // ffmpeg reads them.
    if (std::fabs(theta - 90) < 1.0) {
        // A plain transpose when c > 0: mirrored, then three quarters.
        o = matrix[3] > 0 ? Orientation{270, true} : Orientation{90, false};
    } else if (std::fabs(theta - 180) < 1.0) {
        const bool across = matrix[0] < 0;
        const bool down = matrix[4] < 0;
        if (across && down)
            o = Orientation{180, false};
        else if (across)
            o = Orientation{0, true};
        else if (down)
            o = Orientation{180, true};
    } else if (std::fabs(theta - 270) < 1.0) {
        // The other transpose when c < 0: mirrored, then a quarter.
        o = matrix[3] < 0 ? Orientation{90, true} : Orientation{270, false};
    } else if (std::fabs(theta) < 1.0 || std::fabs(theta - 360) < 1.0) {
        if (matrix[4] < 0)
            o = Orientation{180, true};  // upside down only
    } else {
        // Reported as ffprobe prints it (the matrix's angle, truncated).
        o.otherAngle = static_cast<int>(av_display_rotation_get(matrix));
    }
    return o;
}

Orientation StreamOrientation(const AVStream* st) {
    if (!st || !st->codecpar)
        return Orientation();
    const uint8_t* data = nullptr;
    size_t size = 0;
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
    const AVPacketSideData* side = av_packet_side_data_get(
        st->codecpar->coded_side_data, st->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
    if (side) {
        data = side->data;
        size = side->size;
    }
#else
    data = av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
    if (!data || size < 9 * sizeof(int32_t))
        return Orientation();
    int32_t matrix[9];
    std::memcpy(matrix, data, sizeof matrix);
    return OrientationFromMatrix(matrix);
}

bool AutoRotateFromText(const char* text) {
    if (!text)
        return true;
    std::string word;
    for (const char* p = text; *p; ++p) {
        if (!std::isspace(static_cast<unsigned char>(*p)))
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
    }
    return !(word == "0" || word == "off" || word == "no" || word == "false");
}

bool AutoRotate() {
    int on = gAutoRotate.load();
    if (on < 0) {
        on = AutoRotateFromText(std::getenv("VELM_AUTOROTATE")) ? 1 : 0;
        int expected = -1;
        if (!gAutoRotate.compare_exchange_strong(expected, on))
            on = expected;
    }
    return on != 0;
}

void SetAutoRotate(int on) {
    gAutoRotate.store(on == 0 || on == 1 ? on : -1);
}

namespace {

// How a plane of the format turns as it is: the bytes of one sample (1, 2
// or 4; 0 when the format's planes do not turn so).
int PlaneSampleBytes(const AVPixFmtDescriptor* d, int plane, bool swapsSides) {
    if (d->flags & (AV_PIX_FMT_FLAG_BITSTREAM | AV_PIX_FMT_FLAG_PAL | AV_PIX_FMT_FLAG_HWACCEL))
        return 0;
    // A quarter turn swaps the subsampling across and down.
    if (swapsSides && d->log2_chroma_w != d->log2_chroma_h)
        return 0;
    int step = 0;
    int components = 0;
    for (int c = 0; c < d->nb_components; ++c) {
        if (d->comp[c].plane != plane)
            continue;
        if (step != 0 && d->comp[c].step != step)
            return 0;
        step = d->comp[c].step;
        ++components;
    }
    // Packed luma and subsampled chroma (YUYV) share samples between
    // pixels.
    if (components > 1 && d->comp[0].plane == plane && (d->log2_chroma_w || d->log2_chroma_h))
        return 0;
    return step == 1 || step == 2 || step == 4 ? step : 0;
}

bool PlanesTurn(const AVFrame* picture, bool swapsSides) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
    if (!d)
        return false;
    const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(picture->format));
    if (planes <= 0)
        return false;
    for (int p = 0; p < planes; ++p) {
        const int bytes = PlaneSampleBytes(d, p, swapsSides);
        if (bytes == 0 || !picture->data[p] || picture->linesize[p] % bytes != 0)
            return false;
    }
    return true;
}

// *frame as a frame of its own of the format and size, writable.
bool MakeFrame(AVFrame** frame, int format, int width, int height) {
    if (*frame && (*frame)->format == format && (*frame)->width == width &&
        (*frame)->height == height) {
        return av_frame_make_writable(*frame) >= 0;
    }
    av_frame_free(frame);
    *frame = av_frame_alloc();
    if (!*frame)
        return false;
    (*frame)->format = format;
    (*frame)->width = width;
    (*frame)->height = height;
    if (av_frame_get_buffer(*frame, kFrameAlignment) < 0) {
        av_frame_free(frame);
        return false;
    }
    return true;
}

void CopyColourDescription(const AVFrame* from, AVFrame* to) {
    to->color_range = from->color_range;
    to->colorspace = from->colorspace;
    to->color_primaries = from->color_primaries;
    to->color_trc = from->color_trc;
    to->chroma_location = from->chroma_location;
    to->pts = from->pts;
    to->best_effort_timestamp = from->best_effort_timestamp;
}

libyuv::RotationMode Mode(int degrees) {
    switch (degrees % 360) {
        case 90:
            return libyuv::kRotate90;
        case 180:
            return libyuv::kRotate180;
        case 270:
            return libyuv::kRotate270;
        default:
            return libyuv::kRotate0;
    }
}

// Every plane turned in one pass: a mirror is a half turn of the picture
// read bottom row first, so the whole orientation is one libyuv call a
// plane.
bool TurnPlanes(const AVFrame* picture, const Orientation& o, AVFrame* out) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
    const int planes = av_pix_fmt_count_planes(static_cast<AVPixelFormat>(picture->format));
    const libyuv::RotationMode mode = Mode(o.degrees + (o.mirrored ? 180 : 0));
    const bool rgb = (d->flags & AV_PIX_FMT_FLAG_RGB) != 0;
    for (int p = 0; p < planes; ++p) {
        const int bytes = PlaneSampleBytes(d, p, o.SwapsSides());
        // Chroma planes of YUV formats are subsampled; luma, alpha and the
        // planes of RGB formats are not.
        const bool chroma = !rgb && p > 0 && d->comp[0].plane != p &&
                            !(d->nb_components == 4 && d->comp[3].plane == p);
        const int width =
            chroma ? AV_CEIL_RSHIFT(picture->width, d->log2_chroma_w) : picture->width;
        const int height =
            chroma ? AV_CEIL_RSHIFT(picture->height, d->log2_chroma_h) : picture->height;
        const uint8_t* src = picture->data[p];
        int srcStride = picture->linesize[p];
        if (o.mirrored) {
            src += static_cast<ptrdiff_t>(height - 1) * srcStride;
            srcStride = -srcStride;
        }
        int result = -1;
        if (bytes == 1) {
            result = libyuv::RotatePlane(src, srcStride, out->data[p], out->linesize[p], width,
                                         height, mode);
        } else if (bytes == 2) {
            result = libyuv::RotatePlane_16(reinterpret_cast<const uint16_t*>(src), srcStride / 2,
                                            reinterpret_cast<uint16_t*>(out->data[p]),
                                            out->linesize[p] / 2, width, height, mode);
        } else if (bytes == 4) {
            result = libyuv::ARGBRotate(src, srcStride, out->data[p], out->linesize[p], width,
                                        height, mode);
        }
        if (result != 0)
            return false;
    }
    return true;
}

// A packed BGR picture turned, pixel by pixel: shown pixel (x, y) is the
// stored one it comes from once the turn and the mirror are undone.
void TurnBgr(const AVFrame* from, const Orientation& o, AVFrame* to) {
    const int w = from->width;
    const int h = from->height;
    for (int y = 0; y < to->height; ++y) {
        uint8_t* out = to->data[0] + static_cast<ptrdiff_t>(y) * to->linesize[0];
        for (int x = 0; x < to->width; ++x) {
            int sx = x;
            int sy = y;
            switch (o.degrees) {
                case 90:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 180:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 270:
                    sx = w - 1 - y;
                    sy = x;
                    break;
                default:
                    break;
            }
            if (o.mirrored)
                sx = w - 1 - sx;
            const uint8_t* in = from->data[0] + static_cast<ptrdiff_t>(sy) * from->linesize[0] +
                                static_cast<ptrdiff_t>(sx) * 3;
            std::memcpy(out + static_cast<ptrdiff_t>(x) * 3, in, 3);
        }
    }
}

}  // namespace

const AVFrame* ConvertUpright(const AVFrame* picture, const Orientation& orientation, int width,
                              int height, SwsContext** converter, AVFrame** bgr, AVFrame** turned) {
    if (!picture || picture->width <= 0 || picture->height <= 0)
        return nullptr;
    if (orientation.Upright())
        return ConvertPicture(picture, width, height, converter, bgr) ? *bgr : nullptr;
    const bool swaps = orientation.SwapsSides();
    if (PlanesTurn(picture, swaps)) {
        const int w = swaps ? picture->height : picture->width;
        const int h = swaps ? picture->width : picture->height;
        if (!MakeFrame(turned, picture->format, w, h) || !TurnPlanes(picture, orientation, *turned))
            return nullptr;
        CopyColourDescription(picture, *turned);
        return ConvertPicture(*turned, width, height, converter, bgr) ? *bgr : nullptr;
    }
    if (!ConvertPicture(picture, swaps ? height : width, swaps ? width : height, converter, bgr) ||
        !MakeFrame(turned, AV_PIX_FMT_BGR24, width, height)) {
        return nullptr;
    }
    TurnBgr(*bgr, orientation, *turned);
    return *turned;
}

}  // namespace velplatform
