#include "backends/vfw/VELFFmpegCodecChoices.h"

#include <cstring>
#include <mutex>

#include "backends/vfw/VELVfw.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
}

namespace velplatform {

namespace {

constexpr uint32_t kProRes422HQ = mmioFOURCC('a', 'p', 'c', 'h');
constexpr uint32_t kProRes4444 = mmioFOURCC('a', 'p', '4', 'h');
constexpr uint32_t kAnimation = mmioFOURCC('r', 'l', 'e', ' ');
constexpr uint32_t kHevc = mmioFOURCC('h', 'v', 'c', '1');
// Ut Video's code for RGB with alpha; its other codes keep none.
constexpr uint32_t kUtVideoRgba = mmioFOURCC('U', 'L', 'R', 'A');

// The containers each code goes into, by muxer name: where the players
// that read the codec look for it.
struct QuickTimeCode {
    uint32_t fourcc;
    const char* encoder;
    const char* profile;  // prores_ks' "profile" option, or null
    const char* containers[4];
};

const QuickTimeCode kQuickTimeCodes[] = {
    {kProRes422HQ, "prores_ks", "hq", {"mov", nullptr}},
    {kProRes4444, "prores_ks", "4444", {"mov", nullptr}},
    {kAnimation, "qtrle", nullptr, {"mov", nullptr}},
    {kHevc, "libx265", nullptr, {"mov", "mp4", "matroska", nullptr}},
};

const QuickTimeCode* QuickTimeCodeOf(uint32_t fourcc) {
    for (const QuickTimeCode& code : kQuickTimeCodes) {
        if (code.fourcc == fourcc)
            return &code;
    }
    return nullptr;
}

bool Named(const AVOutputFormat* container, const char* name) {
    return container && std::strcmp(container->name, name) == 0;
}

}  // namespace

bool FindQuickTimeCompressor(uint32_t fourcc, Compressor* out) {
    const QuickTimeCode* code = QuickTimeCodeOf(fourcc);
    if (!code)
        return false;
    const AVCodec* codec = avcodec_find_encoder_by_name(code->encoder);
    if (!codec || !av_codec_is_encoder(codec) || (codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL))
        return false;
    Compressor c;
    c.fourcc = fourcc;
    c.codec = codec;
    c.name = codec->name;
    c.description = codec->long_name ? codec->long_name : codec->name;
    if (code->profile)
        c.description += std::string(" (") + (fourcc == kProRes4444 ? "4444" : "422 HQ") + ")";
    const AVCodecDescriptor* d = avcodec_descriptor_get(codec->id);
    c.temporal = !(d && (d->props & AV_CODEC_PROP_INTRA_ONLY));
    *out = c;
    return true;
}

const std::vector<Compressor>& QuickTimeCompressors() {
    static std::vector<Compressor> offered;
    static std::once_flag once;
    std::call_once(once, [] {
        for (const QuickTimeCode& code : kQuickTimeCodes) {
            Compressor c;
            if (FindQuickTimeCompressor(code.fourcc, &c))
                offered.push_back(c);
        }
    });
    return offered;
}

int CodePixelFormat(const Compressor& compressor) {
    if (compressor.fourcc == kProRes422HQ)
        return AV_PIX_FMT_YUV422P10LE;
    if (compressor.fourcc == kProRes4444)
        return AV_PIX_FMT_YUV444P10LE;
    return AV_PIX_FMT_NONE;
}

bool KeepsEncoderDefaults(const Compressor& compressor) {
    return QuickTimeCodeOf(compressor.fourcc) ||
           (compressor.codec && compressor.codec->id == AV_CODEC_ID_AV1);
}

int AlphaPixelFormat(const AVOutputFormat* container, const Compressor& compressor) {
    if (!compressor.codec)
        return AV_PIX_FMT_NONE;
    switch (compressor.codec->id) {
        case AV_CODEC_ID_PRORES:
            return compressor.fourcc == kProRes4444 ? AV_PIX_FMT_YUVA444P10LE : AV_PIX_FMT_NONE;
        case AV_CODEC_ID_PNG:
            return AV_PIX_FMT_RGBA;
        case AV_CODEC_ID_QTRLE:
            return AV_PIX_FMT_ARGB;
        case AV_CODEC_ID_FFV1:
            return AV_PIX_FMT_BGRA;
        case AV_CODEC_ID_UTVIDEO:
            return compressor.fourcc == kUtVideoRgba ? AV_PIX_FMT_GBRAP : AV_PIX_FMT_NONE;
        case AV_CODEC_ID_VP9:
            // libvpx keeps the alpha as a second picture, which only
            // Matroska and WebM carry (as block additions).
            return std::strcmp(compressor.codec->name, "libvpx-vp9") == 0 &&
                           (Named(container, "matroska") || Named(container, "webm"))
                       ? AV_PIX_FMT_YUVA420P
                       : AV_PIX_FMT_NONE;
        default:
            return AV_PIX_FMT_NONE;
    }
}

bool EncoderTakesSize(const AVCodec* codec, int width, int height) {
    constexpr int kX265SmallestWidth = 64;
    (void)height;
    return !(codec && std::strcmp(codec->name, "libx265") == 0 && width < kX265SmallestWidth);
}

void SetCodeOptions(const Compressor& compressor, AVCodecContext* context) {
    const QuickTimeCode* code = QuickTimeCodeOf(compressor.fourcc);
    if (!context->priv_data)
        return;
    if (code && code->profile)
        av_opt_set(context->priv_data, "profile", code->profile, 0);
    // x265 writes its own messages to standard error, whatever FFmpeg's
    // log level; a library does not print.
    if (std::strcmp(context->codec->name, "libx265") == 0)
        av_opt_set(context->priv_data, "x265-params", "log-level=none", 0);
}

int ContainerTakesCode(const AVOutputFormat* container, const Compressor& compressor) {
    if (const QuickTimeCode* code = QuickTimeCodeOf(compressor.fourcc)) {
        for (const char* name : code->containers) {
            if (name && Named(container, name))
                return 1;
        }
        return 0;
    }
    // FFmpeg's QuickTime muxer lists AV1 but writes it only into MP4: in
    // MOV the header fails after the file was begun.
    if (compressor.codec && compressor.codec->id == AV_CODEC_ID_AV1 && Named(container, "mov"))
        return 0;
    // Matroska keeps PNG pictures as a Video for Windows stream ("MPNG"),
    // as ffmpeg writes them; its own table does not list PNG.
    if (compressor.codec && compressor.codec->id == AV_CODEC_ID_PNG && Named(container, "matroska"))
        return 1;
    return -1;
}

uint32_t ContainerCodeTag(const AVOutputFormat* container, const AVCodecContext* encoder) {
    const bool quickTime = Named(container, "mov") || Named(container, "mp4");
    if (!quickTime || !encoder)
        return 0;
    if (encoder->codec_id == AV_CODEC_ID_HEVC)
        return kHevc;
    if (encoder->codec_id == AV_CODEC_ID_PRORES && Named(container, "mov"))
        return encoder->codec_tag;  // the profile's code, set by prores_ks
    return 0;
}

bool HasTranslucentPixel(const uint8_t* rgba, int64_t pixels) {
    for (int64_t i = 0; i < pixels; ++i) {
        if (rgba[4 * i + 3] != 255)
            return true;
    }
    return false;
}

}  // namespace velplatform
