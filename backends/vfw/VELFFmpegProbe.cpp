#include "backends/vfw/VELFFmpegProbe.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "backends/vfw/VELFFmpegPictureAlpha.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/pixdesc.h>
}

namespace velplatform {

namespace {

std::string ErrorText(int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    av_strerror(error, text, sizeof text);
    return text;
}

int Channels(const AVCodecParameters* par) {
#if LIBAVCODEC_VERSION_MAJOR >= 60 || \
    (LIBAVCODEC_VERSION_MAJOR == 59 && LIBAVCODEC_VERSION_MINOR >= 24)
    return par->ch_layout.nb_channels;
#else
    return par->channels;
#endif
}

// Whether the times (sorted here) are those of frames at the rate, each
// rounded to the nearest frame.
bool EvenlySpaced(std::vector<int64_t>* times, AVRational timeBase, AVRational rate) {
    std::sort(times->begin(), times->end());
    for (size_t i = 0; i < times->size(); ++i) {
        const int64_t frame =
            av_rescale_q_rnd((*times)[i] - times->front(), timeBase, av_inv_q(rate),
                             static_cast<AVRounding>(AV_ROUND_NEAR_INF));
        if (frame != static_cast<int64_t>(i))
            return false;
    }
    return true;
}

}  // namespace

bool ProbeMovie(const std::string& path, bool countFrames, ProbedMovie* out, std::string* error) {
    *out = ProbedMovie();
    // A program's standard error is no place for FFmpeg's own remarks.
    av_log_set_level(AV_LOG_QUIET);
    AVFormatContext* ic = nullptr;
    int err = avformat_open_input(&ic, path.c_str(), nullptr, nullptr);
    if (err < 0) {
        *error = ErrorText(err);
        return false;
    }
    err = avformat_find_stream_info(ic, nullptr);
    if (err < 0) {
        *error = ErrorText(err);
        avformat_close_input(&ic);
        return false;
    }
    out->container = ic->iformat && ic->iformat->name ? ic->iformat->name : "";
    if (ic->duration != AV_NOPTS_VALUE && ic->duration >= 0)
        out->duration = static_cast<double>(ic->duration) / AV_TIME_BASE;
    out->bitRate = ic->bit_rate > 0 ? ic->bit_rate : 0;

    int video = -1;
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
        const AVStream* st = ic->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
            ProbedAudio audio;
            audio.codec = avcodec_get_name(par->codec_id);
            audio.sampleRate = par->sample_rate;
            audio.channels = Channels(par);
            out->audio.push_back(audio);
        } else if (par->codec_type == AVMEDIA_TYPE_VIDEO && video < 0 &&
                   !(st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            video = static_cast<int>(i);
        }
    }
    if (video >= 0) {
        const AVStream* st = ic->streams[video];
        const AVCodecParameters* par = st->codecpar;
        out->hasVideo = true;
        out->width = par->width;
        out->height = par->height;
        AVRational rate = st->avg_frame_rate;
        if (rate.num <= 0 || rate.den <= 0)
            rate = st->r_frame_rate;
        if (rate.num > 0 && rate.den > 0) {
            out->rateNumerator = rate.num;
            out->rateDenominator = rate.den;
        }
        out->codec = par->codec_id != AV_CODEC_ID_NONE ? avcodec_get_name(par->codec_id) : "";
        out->fourcc = par->codec_tag;
        // With its alpha, where the parameters leave it out (VP9).
        const int format = DecodedPixelFormat(st);
        if (format >= 0) {
            const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(format));
            out->pixelFormat = name ? name : "";
        }
        if (countFrames) {
            AVPacket* pkt = av_packet_alloc();
            if (pkt) {
                int64_t frames = 0;
                std::vector<int64_t> times;
                bool timed = true;
                const bool avi = out->container == "avi";
                int64_t firstAt = INT64_MAX;
                int64_t lastAt = INT64_MIN;
                while (av_read_frame(ic, pkt) >= 0) {
                    // A packet cut short by the end of the file (a killed
                    // recording) still counts, as decoders make a picture
                    // of what it holds; the caller asks its reader whether
                    // that last one can be read.
                    if (pkt->stream_index == video && !(pkt->flags & AV_PKT_FLAG_DISCARD)) {
                        ++frames;
                        timed = timed && pkt->pts != AV_NOPTS_VALUE;
                        if (timed)
                            times.push_back(pkt->pts);
                        const int64_t at = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
                        if (at != AV_NOPTS_VALUE) {
                            firstAt = std::min(firstAt, at);
                            lastAt = std::max(lastAt, at);
                        }
                    }
                    av_packet_unref(pkt);
                }
                av_packet_free(&pkt);
                // An AVI times its frames by their place in the index, where
                // an empty entry is a frame dropped by the recorder (shown
                // as the one before it): it has no packet, and still counts.
                if (avi && lastAt >= firstAt && frames > 0)
                    frames = std::max(frames, lastAt - firstAt + 1);
                out->frames = frames;
                // An AVI's frames keep their places whatever they hold.
                if (timed && !avi && rate.num > 0 && rate.den > 0)
                    out->variableRate = !EvenlySpaced(&times, st->time_base, rate);
            }
        }
    }
    avformat_close_input(&ic);
    return true;
}

}  // namespace velplatform
