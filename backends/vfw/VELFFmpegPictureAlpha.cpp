/*
 * Decides from a stream's parameters and tags whether its pictures have alpha, then copies that
 * alpha out of decoded frames. Two tests feed the stream queries: the pixel format's own
 * description, and a tag for VP9, whose parameters don't show the alpha. The copy looks only at
 * the frame's format, so a frame from a decoder that dropped the alpha is refused.
 */
#include "backends/vfw/VELFFmpegPictureAlpha.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
#include <libavutil/pixdesc.h>
}

namespace velplatform {

namespace {

bool FormatHasAlpha(int format) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
    // Alpha is read as component 3, so grey with alpha, which has two components, doesn't count.
    return d && (d->flags & AV_PIX_FMT_FLAG_ALPHA) && d->nb_components == 4;
}

bool Vp9WithAlpha(const AVStream* stream) {
    if (stream->codecpar->codec_id != AV_CODEC_ID_VP9)
        return false;
    const AVDictionaryEntry* mode = av_dict_get(stream->metadata, "alpha_mode", nullptr, 0);
    return mode && std::atoi(mode->value) == 1;
}

}  // namespace

bool StreamHasAlpha(const AVStream* stream) {
    return stream && (FormatHasAlpha(stream->codecpar->format) || Vp9WithAlpha(stream));
}

int DecodedPixelFormat(const AVStream* stream) {
    if (!stream)
        return AV_PIX_FMT_NONE;
    return Vp9WithAlpha(stream) ? AV_PIX_FMT_YUVA420P : stream->codecpar->format;
}

const AVCodec* AlphaDecoder(const AVStream* stream) {
    if (!stream || !Vp9WithAlpha(stream))
        return nullptr;
    return avcodec_find_decoder_by_name("libvpx-vp9");
}

bool CopyAlpha(const AVFrame* picture, int width, int height, unsigned char* rgba) {
    if (!picture || !rgba || width <= 0 || height <= 0 || picture->width <= 0 ||
        picture->height <= 0 || !FormatHasAlpha(picture->format))
        return false;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
    // Samples deeper than 8 bits lose their low bits: at 10 bits the shift is 2 and 1023 becomes
    // 255.
    const int shift = d->comp[3].depth > 8 ? d->comp[3].depth - 8 : 0;
    std::vector<uint16_t> line(static_cast<size_t>(picture->width));
    std::vector<int> column(static_cast<size_t>(width));
    // Rounds down, so the index stays below the picture's width: 8 pixels shown at 4 give columns
    // 0, 2, 4, 6.
    for (int x = 0; x < width; ++x)
        column[x] = static_cast<int>(static_cast<int64_t>(x) * picture->width / width);
    int lineRead = -1;
    for (int y = 0; y < height; ++y) {  // from the top
        const int source = static_cast<int>(static_cast<int64_t>(y) * picture->height / height);
        // When enlarging, neighbouring rows share a source line, which is unpacked once.
        if (source != lineRead) {
            av_read_image_line2(line.data(), const_cast<const uint8_t**>(picture->data),
                                picture->linesize, d, 0, source, 3, picture->width, 0, 2);
            lineRead = source;
        }
        unsigned char* row = rgba + static_cast<int64_t>(height - 1 - y) * width * 4;
        for (int x = 0; x < width; ++x)
            row[x * 4 + 3] = static_cast<unsigned char>(line[column[x]] >> shift);
    }
    return true;
}

}  // namespace velplatform
