#include "backends/vfw/VELFFmpegMovieReader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "backends/vfw/VELFFmpegMovieWriter.h"
#include "backends/vfw/VELFFmpegPictures.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

namespace velplatform {

namespace {

// Without an index the reader cannot tell where key frames are; it seeks
// when a request lies further ahead than this many frames, about ten seconds
// of video, beyond any usual key-frame interval.
constexpr int64_t kFarAhead = 250;

// Streams that claim a rate beyond this are treated as having none (some
// containers put their time base there).
constexpr double kMaxPlausibleRate = 1000.0;

// The decoders' own limit on a picture: ours, with room for the padding
// they add to each row (their check counts the aligned width, up to 64
// more pixels a row). The exact limit is checked on the stream's size and
// on every picture decoded.
int64_t DecoderMaxPixels() {
    return std::min<int64_t>(VELGetMaxImagePixels() + 64LL * kMaxFrameSide, INT_MAX);
}

}  // namespace

struct MovieReader::Track {
    int self = 0;  // position in _tracks
    int streamIndex = -1;
    AVStream* st = nullptr;
    AVCodecContext* dec = nullptr;
    AVRational fps{25, 1};
    int64_t startTs = 0;
    VideoStreamInfo info;
    AVFrame* prev = nullptr;  // decoded frame before cur
    AVFrame* cur = nullptr;   // last decoded frame
    int64_t prevIndex = -1;
    int64_t curIndex = -1;
    int64_t firstPacketIndex = -1;  // first packet since the open or the last seek
    bool inputDone = false;         // demuxer at the end, decoder drained
    bool decoderOpen = false;
    SwsContext* sws = nullptr;
    AVFrame* bgr = nullptr;  // the converted picture, before it becomes a DIB
    DecodeStats stats;

    ~Track() {
        av_frame_free(&prev);
        av_frame_free(&cur);
        av_frame_free(&bgr);
        avcodec_free_context(&dec);
        sws_freeContext(sws);
    }

    int64_t IndexOf(int64_t ts) const {
        return av_rescale_q_rnd(ts - startTs, st->time_base, av_inv_q(fps),
                                static_cast<AVRounding>(AV_ROUND_NEAR_INF));
    }
    int64_t TimestampOf(int64_t index) const {
        return startTs + av_rescale_q(index, av_inv_q(fps), st->time_base);
    }
};

MovieReader::MovieReader() = default;

MovieReader::~MovieReader() {
    _tracks.clear();
    avformat_close_input(&_ic);
}

const VideoStreamInfo& MovieReader::Info(int stream) const {
    return _tracks[stream]->info;
}

DecodeStats MovieReader::Stats(int stream) const {
    return _tracks[stream]->stats;
}

namespace {

// libavformat's demuxers of single pictures: "image2" for numbered files and
// "<codec>_pipe" (jpeg_pipe, png_pipe, bmp_pipe, ...) for one picture.
bool IsStillPictureFormat(const char* name) {
    const size_t length = std::strlen(name);
    constexpr const char* kPipe = "_pipe";
    constexpr size_t kPipeLength = 5;
    return std::strcmp(name, "image2") == 0 || std::strcmp(name, "image2pipe") == 0 ||
           (length > kPipeLength && std::strcmp(name + length - kPipeLength, kPipe) == 0);
}

}  // namespace

HRESULT MovieReader::Open(const std::string& path, bool stillPictures) {
    QuietFFmpeg();
    // libavformat opens the file blocking: a FIFO would hold the reader
    // forever, and a device may never end.
    if (!VELIsRegularFile(path.c_str()))
        return AVIERR_FILEOPEN;
    int err = avformat_open_input(&_ic, path.c_str(), nullptr, nullptr);
    if (err < 0) {
        if (err == AVERROR(ENOENT) || err == AVERROR(EACCES) || err == AVERROR(EISDIR)) {
            return AVIERR_FILEOPEN;
        }
        return AVIERR_BADFORMAT;
    }
    // Text shown as a picture of characters is not a movie, nor is a still
    // picture (a JPEG renamed .avi): libavformat reads both as one-frame
    // video, where the platform's file handlers refuse them.
    if (std::strcmp(_ic->iformat->name, "tty") == 0 ||
        (!stillPictures && IsStillPictureFormat(_ic->iformat->name)))
        return AVIERR_BADFORMAT;
    // Probing decodes frames too: the decoders it opens decline pictures
    // beyond the limit before they allocate them.
    const int64_t maxPixels = DecoderMaxPixels();
    std::vector<AVDictionary*> probeOptions(_ic->nb_streams, nullptr);
    for (AVDictionary*& options : probeOptions)
        av_dict_set_int(&options, "max_pixels", maxPixels, 0);
    const int probed =
        avformat_find_stream_info(_ic, probeOptions.empty() ? nullptr : probeOptions.data());
    for (AVDictionary*& options : probeOptions)
        av_dict_free(&options);
    if (probed < 0)
        return AVIERR_BADFORMAT;

    // Every frame takes bytes of the file (an AVI frame at least its 8-byte
    // chunk header): a header that claims more frames than the file can
    // hold (a writer that never filled it in, a damaged or hostile file) is
    // not believed, and the packets are counted instead.
    const int64_t fileBytes = _ic->pb ? avio_size(_ic->pb) : -1;
    const int64_t minFrameBytes = std::strcmp(_ic->iformat->name, "avi") == 0 ? 8 : 1;
    const int64_t maxFrames = fileBytes > 0 ? fileBytes / minFrameBytes : INT64_MAX;
    bool anyUnknownCount = false;
    for (unsigned i = 0; i < _ic->nb_streams; ++i) {
        AVStream* st = _ic->streams[i];
        AVCodecParameters* par = st->codecpar;
        if (par->codec_type != AVMEDIA_TYPE_VIDEO ||
            (st->disposition & AV_DISPOSITION_ATTACHED_PIC)) {
            st->discard = AVDISCARD_ALL;
            continue;
        }
        if (par->width <= 0 || par->height <= 0 || par->width > kMaxFrameSide ||
            par->height > kMaxFrameSide || !VELImagePixelsAllowed(par->width, par->height)) {
            st->discard = AVDISCARD_ALL;
            continue;
        }
        auto t = std::make_unique<Track>();
        t->self = static_cast<int>(_tracks.size());
        t->streamIndex = static_cast<int>(i);
        t->st = st;
        AVRational fps = st->avg_frame_rate;
        if (fps.num <= 0 || fps.den <= 0 || av_q2d(fps) > kMaxPlausibleRate)
            fps = st->r_frame_rate;
        if (fps.num <= 0 || fps.den <= 0 || av_q2d(fps) > kMaxPlausibleRate)
            fps = AVRational{25, 1};
        av_reduce(&fps.num, &fps.den, fps.num, fps.den, INT32_MAX);
        t->fps = fps;
        t->startTs = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        t->info.width = par->width;
        t->info.height = par->height;
        t->info.rate = fps.num;
        t->info.scale = fps.den;
        uint32_t tag = par->codec_tag;
        if (tag == 0) {
            static const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
            tag = par->codec_id == AV_CODEC_ID_RAWVIDEO ? VEL_FOURCC_DIB
                                                        : av_codec_get_tag(tags, par->codec_id);
        }
        t->info.fourcc = tag;
        t->info.frames = st->nb_frames > 0 && st->nb_frames <= maxFrames ? st->nb_frames : -1;
        anyUnknownCount = anyUnknownCount || t->info.frames < 0;
        _tracks.push_back(std::move(t));
    }
    if (anyUnknownCount) {
        // The container does not say how many frames it holds: count the
        // packets once (no decoding) and go back to the start.
        std::vector<int64_t> counts(_ic->nb_streams, 0);
        AVPacket* pkt = av_packet_alloc();
        if (!pkt)
            return AVIERR_MEMORY;
        while (av_read_frame(_ic, pkt) >= 0) {
            if (pkt->stream_index >= 0 &&
                static_cast<unsigned>(pkt->stream_index) < _ic->nb_streams) {
                ++counts[pkt->stream_index];
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        for (auto& t : _tracks) {
            if (t->info.frames < 0)
                t->info.frames = counts[t->streamIndex];
        }
    }
    for (auto& t : _tracks) {
        t->info.durationUnits =
            av_rescale_q(t->info.frames, av_inv_q(t->fps), AVRational{1, 10000000});
    }
    _atStart = !anyUnknownCount;
    _positionOwner = -1;
    return AVIERR_OK;
}

bool MovieReader::Seek(Track& t, int64_t index) {
    const int64_t ts = t.TimestampOf(index < 0 ? 0 : index);
    ++t.stats.seeks;
    if (av_seek_frame(_ic, t.streamIndex, ts, AVSEEK_FLAG_BACKWARD) < 0) {
        // Some demuxers only seek by bytes or to the start.
        if (avformat_seek_file(_ic, t.streamIndex, INT64_MIN, ts, ts, 0) < 0 &&
            av_seek_frame(_ic, t.streamIndex, t.startTs, AVSEEK_FLAG_BACKWARD | AVSEEK_FLAG_ANY) <
                0) {
            return false;
        }
    }
    ForgetDecoded(t);
    return true;
}

bool MovieReader::SeekToFileStart(Track& t) {
    ++t.stats.seeks;
    if (av_seek_frame(_ic, t.streamIndex, 0, AVSEEK_FLAG_BYTE) < 0)
        return false;
    ForgetDecoded(t);
    return true;
}

void MovieReader::ForgetDecoded(Track& t) {
    if (t.decoderOpen)
        avcodec_flush_buffers(t.dec);
    av_frame_unref(t.prev);
    av_frame_unref(t.cur);
    t.prevIndex = t.curIndex = -1;
    t.firstPacketIndex = -1;
    t.inputDone = false;
    _positionOwner = t.self;
    _atStart = false;
}

// Feeds the decoder the next packet of the track; false at the end of the
// file (the decoder has then been told to drain).
bool MovieReader::ReadPacketFor(Track& t) {
    AVPacket* pkt = av_packet_alloc();
    if (!pkt)
        return false;
    for (;;) {
        const int err = av_read_frame(_ic, pkt);
        if (err < 0) {
            avcodec_send_packet(t.dec, nullptr);
            av_packet_free(&pkt);
            return false;
        }
        if (pkt->stream_index == t.streamIndex)
            break;
        av_packet_unref(pkt);
    }
    if (t.firstPacketIndex < 0) {
        const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        if (ts != AV_NOPTS_VALUE)
            t.firstPacketIndex = t.IndexOf(ts);
    }
    // A damaged packet is skipped; the decoder goes on with the next one.
    avcodec_send_packet(t.dec, pkt);
    av_packet_free(&pkt);
    return true;
}

bool MovieReader::DecodeUpTo(Track& t, int64_t index) {
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        return false;
    bool found = false;
    while (!found) {
        const int err = avcodec_receive_frame(t.dec, frame);
        if (err == AVERROR(EAGAIN)) {
            if (t.inputDone)
                break;
            if (!ReadPacketFor(t))
                t.inputDone = true;
            continue;
        }
        if (err == AVERROR_EOF) {
            t.inputDone = true;
            break;
        }
        if (err < 0)
            break;
        ++t.stats.framesDecoded;
        int64_t frameIndex;
        if (frame->pts == AV_NOPTS_VALUE && t.dec->has_b_frames > 0) {
            // No presentation times (AVI) and a decoder that reorders: the
            // packet times run ahead of the pictures by the reorder delay, so
            // count pictures from the first packet read since the open or
            // the seek, which is a key frame shown first.
            frameIndex =
                t.curIndex >= 0 ? t.curIndex + 1 : std::max<int64_t>(t.firstPacketIndex, 0);
        } else {
            const int64_t ts = frame->best_effort_timestamp;
            frameIndex = ts != AV_NOPTS_VALUE ? t.IndexOf(ts) : t.curIndex + 1;
        }
        if (frameIndex <= t.curIndex)
            frameIndex = t.curIndex + 1;  // keep the order strict
        std::swap(t.prev, t.cur);
        t.prevIndex = t.curIndex;
        av_frame_unref(t.cur);
        av_frame_move_ref(t.cur, frame);
        t.curIndex = frameIndex;
        found = t.curIndex >= index;
    }
    av_frame_free(&frame);
    return found;
}

bool MovieReader::ReadFrame(int stream, int64_t index, int width, int height,
                            std::vector<uint8_t>* dib) {
    if (stream < 0 || stream >= StreamCount() || index < 0)
        return false;
    Track& t = *_tracks[stream];
    if (!t.decoderOpen) {
        const AVCodec* codec = avcodec_find_decoder(t.st->codecpar->codec_id);
        if (!codec)
            return false;
        // A decoder that failed to open is tried again by the next call;
        // what the failed try allocated goes first.
        avcodec_free_context(&t.dec);
        av_frame_free(&t.prev);
        av_frame_free(&t.cur);
        t.dec = avcodec_alloc_context3(codec);
        t.prev = av_frame_alloc();
        t.cur = av_frame_alloc();
        if (!t.dec || !t.prev || !t.cur)
            return false;
        if (avcodec_parameters_to_context(t.dec, t.st->codecpar) < 0)
            return false;
        t.dec->pkt_timebase = t.st->time_base;
        t.dec->thread_count = 0;
        t.dec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        // Every picture the stream declares is checked against the limit
        // before the decoder allocates it, not only the first.
        t.dec->max_pixels = DecoderMaxPixels();
        if (avcodec_open2(t.dec, codec, nullptr) < 0 ||
            !VELImagePixelsAllowed(t.dec->width, t.dec->height))
            return false;
        t.decoderOpen = true;
    }
    if (_positionOwner != stream && !_atStart) {
        // Another stream moved the demuxer since this one decoded, or the
        // packets were counted: start again from a known place.
        if (!Seek(t, index))
            return false;
    }
    _atStart = false;
    _positionOwner = stream;
    bool seek = false;
    if (t.curIndex >= 0 && index < t.curIndex) {
        // Backwards; the frame before the last one may still be at hand.
        seek = !(t.prevIndex >= 0 && index >= t.prevIndex && index < t.curIndex);
    } else if (index > t.curIndex + 1) {
        // Forwards past at least one frame: worth a seek only when a key
        // frame lies between here and there.
        const AVIndexEntry* e = avformat_index_get_entry_from_timestamp(t.st, t.TimestampOf(index),
                                                                        AVSEEK_FLAG_BACKWARD);
        if (e) {
            seek = t.IndexOf(e->timestamp) > t.curIndex + 1;
        } else {
            seek = index - t.curIndex > kFarAhead;
        }
    }
    if (seek && !Seek(t, index))
        return false;

    const AVFrame* picture = nullptr;
    if (t.curIndex >= 0 && index == t.curIndex) {
        picture = t.cur;
    } else if (t.prevIndex >= 0 && index >= t.prevIndex && index < t.curIndex) {
        picture = t.prev;  // no frame of its own: the one on screen then
    } else {
        const bool afterSeek = t.curIndex < 0;
        bool found = DecodeUpTo(t, index);
        if (afterSeek && (!found || (t.prevIndex < 0 && t.curIndex > index)) &&
            (t.info.frames <= 0 || index < t.info.frames)) {
            // A seek that missed a frame the stream has: an MPEG program
            // stream seeks by searching for time stamps and can land on a
            // later group of pictures (ffmpeg's .mpg files start at 0.54 s,
            // and a seek to their start reaches the second group) or, near
            // the end, past the last key frame, where nothing decodes. Such a
            // file is read again from its first byte.
            found = SeekToFileStart(t) && DecodeUpTo(t, index);
        }
        if (!found)
            return false;
        if (t.curIndex == index || t.prevIndex < 0) {
            picture = t.cur;
        } else {
            picture = t.prev;
        }
    }
    if (!picture || !VELImagePixelsAllowed(picture->width, picture->height))
        return false;

    const int outW = width > 0 ? width : t.info.width;
    const int outH = height > 0 ? height : t.info.height;
    if (outW > kMaxFrameSide || outH > kMaxFrameSide)
        return false;
    if (!ConvertPicture(picture, outW, outH, &t.sws, &t.bgr))
        return false;
    CopyToDib(t.bgr, dib);
    return true;
}

}  // namespace velplatform
