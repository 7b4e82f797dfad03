#include "backends/vfw/VELFFmpegMovieWriter.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <thread>

#include "backends/vfw/VELAVIStreamHandlers.h"
#include "backends/vfw/VELFFmpegCodecChoices.h"
#include "backends/vfw/VELFFmpegPictures.h"
#include "backends/vfw/VELJPEGPlanes.h"
#include "backends/vfw/VELRowBands.h"
#include "backends/vfw/VELVfw.h"
#include "util/VELMMediaPixelKernels.h"
#include "util/VELMMediaThreadPool.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/imgutils.h>
#include <libavutil/cpu.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace velplatform {

namespace {

// Quality when the caller leaves it to the compressor: qscale 3 keeps
// rendered pictures clean (no visible blocks on edges and text) at a few
// tens of kilobytes a 640x480 frame; CRF 23 is x264's own default.
constexpr int kDefaultQScale = 3;
constexpr int kDefaultCrf = 23;
constexpr int kMaxQScale = 31;
constexpr int kMaxCrf = 51;

AVPixelFormat ChoosePixelFormat(const AVCodec* codec) {
    auto offers = [codec](AVPixelFormat f) {
        for (const AVPixelFormat* p = codec->pix_fmts; p && *p != AV_PIX_FMT_NONE; ++p) {
            if (*p == f)
                return true;
        }
        return false;
    };
    const AVCodecDescriptor* d = avcodec_descriptor_get(codec->id);
    const bool lossless =
        d && (d->props & AV_CODEC_PROP_LOSSLESS) && !(d->props & AV_CODEC_PROP_LOSSY);
    if (!lossless) {
        // 4:2:0 is what every player decodes; JPEG-range for the JPEG family.
        if (codec->id == AV_CODEC_ID_MJPEG && offers(AV_PIX_FMT_YUVJ420P))
            return AV_PIX_FMT_YUVJ420P;
        if (offers(AV_PIX_FMT_YUV420P))
            return AV_PIX_FMT_YUV420P;
        if (offers(AV_PIX_FMT_YUVJ420P))
            return AV_PIX_FMT_YUVJ420P;
    }
    if (offers(AV_PIX_FMT_BGR24))
        return AV_PIX_FMT_BGR24;
    return avcodec_find_best_pix_fmt_of_list(codec->pix_fmts, AV_PIX_FMT_BGR24, 0, nullptr);
}

// The conversion to the encoder's format, on as many threads as the machine
// has (slices of the frame), as the ffmpeg program's scaler runs; or on
// fewer, for conversions run side by side. Slices give the same picture as
// one thread.
SwsContext* NewConverter(int width, int height, AVPixelFormat to, int threads = 0,
                         AVPixelFormat from = AV_PIX_FMT_BGR24) {
    SwsContext* c = sws_alloc_context();
    if (!c)
        return nullptr;
    av_opt_set_int(c, "srcw", width, 0);
    av_opt_set_int(c, "srch", height, 0);
    av_opt_set_int(c, "src_format", from, 0);
    av_opt_set_int(c, "dstw", width, 0);
    av_opt_set_int(c, "dsth", height, 0);
    av_opt_set_int(c, "dst_format", to, 0);
    av_opt_set_int(c, "sws_flags", SWS_BICUBIC, 0);
    av_opt_set_int(c, "threads", threads > 0 ? threads : av_cpu_count(), 0);
    if (sws_init_context(c, nullptr, nullptr) < 0) {
        sws_freeContext(c);
        return nullptr;
    }
    return c;
}

// Threads for each conversion of encoders run side by side: together they
// keep every core busy. The conversion is the larger part of a frame's work
// (bicubic 4:2:0 costs more than the encoding), and with fewer encoders than
// cores it would otherwise leave cores idle that one encoder with its own
// slice threads uses.
int ConvertThreadsBeside(int encoders) {
    const int cores = std::max(1, av_cpu_count());
    const int share = std::max(1, (cores + encoders - 1) / encoders);
    // libswscale cuts a frame into as many slices as it has threads, and
    // balances them best at a power of two.
    int threads = 1;
    while (threads * 2 <= share)
        threads *= 2;
    return threads;
}

// Room libswscale reads behind the last row of a frame of RGBA rows.
constexpr int64_t kRgbaTail = 256;
constexpr int kRgbaAlignment = 64;
constexpr int64_t kHugePage = 2 << 20;

// The fixed quantiser of the MPEG family and Motion-JPEG for a quality of
// 0 (worst) .. 10000 (best), -1 the default.
int QScaleFor(int quality) {
    return quality < 0 ? kDefaultQScale : 1 + ((10000 - quality) * (kMaxQScale - 1) + 5000) / 10000;
}

// libx265 (3.5) gives the first packet of a movie of two frames a decoding
// time read from memory it never wrote (seen: pts 0, dts -309237645384), and
// the MP4 muxer then refuses the packet. A decoding time that cannot be
// right (unset, after the packet's own time, not after the one before, or
// for the first packet further before its time than the 16 pictures that
// H.264 and H.265 can hold back) is replaced: by the packet's time less the
// encoder's reordering for the first packet, by one after the one before
// for the others. *last is the stream's last decoding time (AV_NOPTS_VALUE
// before the first packet), in the encoder's time base of a tick a frame.
void MendDecodingTime(AVPacket* pkt, int reordering, int64_t* last) {
    constexpr int kMostHeldBack = 16;
    if (pkt->pts == AV_NOPTS_VALUE)
        return;
    const bool first = *last == AV_NOPTS_VALUE;
    const int64_t earliest = first ? pkt->pts - std::max(reordering, kMostHeldBack) : *last + 1;
    if (pkt->dts == AV_NOPTS_VALUE || pkt->dts > pkt->pts || pkt->dts < earliest)
        pkt->dts = std::min(first ? pkt->pts - reordering : earliest, pkt->pts);
    *last = pkt->dts;
}

// A packet of `size` bytes whose buffer comes from the pool (buffers of
// `room` bytes, made once and reused whenever the muxer has let go of one:
// frame after frame the same pages, no fresh ones); a buffer of its own
// when it is larger than that or the pool has none.
int PooledPacket(AVBufferPool* pool, int64_t room, AVPacket* pkt, int size) {
    av_packet_unref(pkt);
    AVBufferRef* buffer = pool && size <= room ? av_buffer_pool_get(pool) : nullptr;
    if (!buffer)
        return av_new_packet(pkt, size);
    pkt->buf = buffer;
    pkt->data = buffer->data;
    pkt->size = size;
    std::memset(pkt->data + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
    return 0;
}

AVBufferPool* NewPacketPool(int64_t room) {
    return room > 0 && room < INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE
               ? av_buffer_pool_init(static_cast<size_t>(room) + AV_INPUT_BUFFER_PADDING_SIZE,
                                     nullptr)
               : nullptr;
}

HRESULT FromAvError(int error, HRESULT fallback) {
    if (error == AVERROR(ENOMEM))
        return AVIERR_MEMORY;
    return fallback;
}

}  // namespace

int OpenEncoder(const Compressor& compressor, const EncoderSettings& s, bool globalHeader,
                AVCodecContext** context, bool noReordering, bool wholeFrames, bool asFfmpeg) {
    *context = nullptr;
    const AVCodec* codec = compressor.codec;
    if (!codec)
        return AVERROR(EINVAL);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    *context = c;
    if (!c)
        return AVERROR(ENOMEM);
    c->width = s.width;
    c->height = s.height;
    c->pix_fmt = s.pixelFormat >= 0 ? static_cast<AVPixelFormat>(s.pixelFormat)
                 : CodePixelFormat(compressor) >= 0
                     ? static_cast<AVPixelFormat>(CodePixelFormat(compressor))
                     : ChoosePixelFormat(codec);
    SetCodeOptions(compressor, c);
    if (c->pix_fmt == AV_PIX_FMT_NONE || !EncoderTakesSize(codec, s.width, s.height))
        return AVERROR(EINVAL);
    // libx264 refuses sides that its chroma planes cannot halve, and keeps
    // memory it took for the refused encoder: refused here, before it opens.
    if (std::strcmp(codec->name, "libx264") == 0) {
        const AVPixFmtDescriptor* format = av_pix_fmt_desc_get(c->pix_fmt);
        if (format && ((s.width & ((1 << format->log2_chroma_w) - 1)) != 0 ||
                       (s.height & ((1 << format->log2_chroma_h) - 1)) != 0))
            return AVERROR(EINVAL);
    }
    c->time_base = AVRational{s.scale, s.rate};
    c->framerate = AVRational{s.rate, s.scale};
    c->sample_aspect_ratio = AVRational{1, 1};
    // As many threads as the machine has, over slices of each frame: frame
    // threads would hold packets back by one frame per thread, and the bytes
    // a write reports (which the engines add up against their size limit)
    // would lag behind the frames written. The price: sliced MJPEG uses the
    // standard Huffman tables instead of optimised ones, some 20% larger.
    c->thread_count = 0;
    c->thread_type = FF_THREAD_SLICE;
    if (wholeFrames) {
        // Several of these run side by side, one frame each: a whole frame
        // lets Motion-JPEG build Huffman tables of its own (optimal ones).
        c->thread_count = 1;
        c->thread_type = 0;
    } else if (asFfmpeg) {
        // Frames handed over: nobody waits for a frame's packet, so the
        // encoder runs as the ffmpeg program runs it, on frame threads where
        // it has them (x264: frame threads with its lookahead), and reorders
        // frames where it wants to (B-frames in every container, AVI
        // included, as FFmpeg's AVI muxer stores them).
        c->thread_count = 0;
        c->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
        noReordering = false;
    }
    if (s.keyFrameEvery > 0)
        c->gop_size = s.keyFrameEvery;
    if (globalHeader)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (noReordering)
        c->max_b_frames = 0;
    if (codec->id == AV_CODEC_ID_MJPEG || c->pix_fmt == AV_PIX_FMT_YUVJ420P) {
        c->color_range = AVCOL_RANGE_JPEG;
    }
    const bool hasCrf = c->priv_data && av_opt_find(c->priv_data, "crf", nullptr, 0, 0);
    if (s.bitRate > 0) {
        c->bit_rate = s.bitRate;
    } else if (s.quality < 0 && KeepsEncoderDefaults(compressor)) {
        // As the ffmpeg program runs them.
    } else if (hasCrf) {
        const double crf = s.quality < 0 ? kDefaultCrf : (10000.0 - s.quality) * kMaxCrf / 10000.0;
        av_opt_set_double(c->priv_data, "crf", crf, 0);
    } else {
        const int q = QScaleFor(s.quality);
        c->flags |= AV_CODEC_FLAG_QSCALE;
        c->global_quality = q * FF_QP2LAMBDA;
    }
    return avcodec_open2(c, codec, nullptr);
}

// Frames handed over (SetHandOver): one job a frame in flight.
struct MovieWriter::HandOverJob {
    int64_t position = 0;
    // The encoder's picture, its buffer from the queue's pool; filled by the
    // caller, or by the stream's thread from the DIB staged below.
    AVFrame* picture = nullptr;
    std::vector<uint8_t> dib;
    bool staged = false;
    bool bottomUp = false;  // of the staged DIB
    std::function<bool(HRESULT*)> atTurn;

    ~HandOverJob() { av_frame_free(&picture); }
};

struct MovieWriter::HandOverQueue {
    std::vector<std::unique_ptr<HandOverJob>> jobs;
    std::vector<HandOverJob*> idle;
    std::deque<HandOverJob*> queued;
    std::mutex lock;
    std::condition_variable changed;
    bool stopping = false;
    bool dropping = false;  // the frames not begun are not encoded
    std::thread thread;
    HandOverStatus status;
    int64_t lastTaken = -1;
    // Positions taken whose frames are not all written yet, in order, and
    // those of them written out of order (a B-frame's reference first).
    std::deque<int64_t> unwritten;
    std::set<int64_t> writtenAhead;
    // Picture buffers, reused from frame to frame once the encoder lets go
    // of them (frame threads hold a few): laid out as the stream's picture.
    AVBufferPool* pictures = nullptr;
    int pictureFormat = 0;
    ptrdiff_t offsets[AV_NUM_DATA_POINTERS] = {};
    int linesizes[AV_NUM_DATA_POINTERS] = {};
    int planes = 0;

    ~HandOverQueue() { av_buffer_pool_uninit(&pictures); }
};

struct MovieWriter::Encoder {
    AVCodecContext* enc = nullptr;
    AVFrame* frame = nullptr;  // the encoder's picture
    // The converters and their input, each made at its first frame: DIBs or
    // RGBA rows, whichever the caller writes.
    SwsContext* sws = nullptr;
    AVFrame* input = nullptr;       // the DIB, top row first, padded for libswscale
    SwsContext* rgbaSws = nullptr;  // for RGBA rows
    AVFrame* rgba = nullptr;        // the caller's RGBA rows, lent for one frame
    AVPacket* pkt = nullptr;
    const uint8_t* zeroedBuffer = nullptr;
    // Motion-JPEG through libjpeg: the compressor, the planes a DIB or RGBA
    // rows are converted into, and the bytes of the last frame.
    std::unique_ptr<JpegPlanesEncoder> jpeg;
    std::unique_ptr<JpegPlanes> planes;
    std::vector<uint8_t> bytes;
    // Each encoder sees its own frames in growing time order (the encoder
    // refuses a time that does not grow); the packet takes the frame's
    // place in the movie afterwards.
    int64_t frames = 0;

    ~Encoder() {
        avcodec_free_context(&enc);
        sws_freeContext(sws);
        sws_freeContext(rgbaSws);
        av_frame_free(&frame);
        av_frame_free(&input);
        av_frame_free(&rgba);
        av_packet_free(&pkt);
    }
};

struct MovieWriter::Stream {
    AVStream* st = nullptr;
    int rate = 25;
    int scale = 1;
    bool configured = false;
    bool rawDib = false;   // stored as 24-bit DIB rows, bottom row first
    uint32_t handler = 0;  // of the AVI stream header; 0: the codec tag
    bool jpeg = false;     // Motion-JPEG through libjpeg, on the encoders below
    bool bottomUp = true;
    int width = 0;
    int height = 0;
    AVCodecContext* enc = nullptr;
    SwsContext* sws = nullptr;
    AVFrame* frame = nullptr;
    AVFrame* input = nullptr;  // the caller's DIB, top row first, padded for libswscale
    AVPacket* pkt = nullptr;
    int64_t lastPosition = -1;
    const uint8_t* zeroedBuffer = nullptr;
    // Writes side by side (see ReserveWrite): the encoders, those free, the
    // positions reserved in order, the last of them, and whether a write
    // failed (the later ones are then not written).
    std::vector<std::unique_ptr<Encoder>> encoders;
    std::vector<Encoder*> idle;
    int convertThreads = 1;  // of each encoder's conversion
    std::deque<int64_t> reserved;
    int64_t lastReserved = -1;
    bool broken = false;
    // Packets of EncodeRgbaFrame waiting for WriteEncoded, by position.
    std::map<int64_t, AVPacket*> encoded;
    // What the encoder was opened with, for KeepAlpha; the compressor's
    // format with alpha (-1: none), and whether the stream keeps it, which
    // its first frame decides.
    Compressor compressor;
    EncoderSettings settings;
    bool globalHeader = false;
    int alphaFormat = -1;
    enum class Alpha { Undecided, Dropped, Kept } alpha = Alpha::Undecided;
    int64_t lastDts = AV_NOPTS_VALUE;  // of the encoder's last packet, in its time base
    SwsContext* rgbaSws = nullptr;     // the caller's RGBA rows to the encoder's format
    AVFrame* rgba = nullptr;           // the rows, top row first, padded for libswscale
    // Frames handed over (SetHandOver): at most handOverLimit in flight,
    // on the queue made at Configure. Declared last, so that its thread
    // ends before the encoder and pictures it uses go.
    int handOverLimit = 0;
    std::unique_ptr<HandOverQueue, HandOverQueueFree> handOver;
    // Buffers of the packets of stored frames, reused (a 24-bit frame each).
    AVBufferPool* packets = nullptr;
    int64_t packetRoom = 0;

    ~Stream() {
        handOver.reset();
        av_buffer_pool_uninit(&packets);
        for (auto& kept : encoded)
            av_packet_free(&kept.second);
        avcodec_free_context(&enc);
        sws_freeContext(sws);
        sws_freeContext(rgbaSws);
        av_frame_free(&rgba);
        av_frame_free(&frame);
        av_frame_free(&input);
        av_packet_free(&pkt);
    }
};

MovieWriter::MovieWriter() = default;

MovieWriter::~MovieWriter() {
    Close();
}

void MovieWriter::Close() {
    _streams.clear();
    if (_oc) {
        if (_oc->pb)
            avio_closep(&_oc->pb);
        avformat_free_context(_oc);
        _oc = nullptr;
        // A file this writer made and never began (its stream was refused)
        // is no movie: it goes rather than stay behind empty.
        if (_created && !_headerWritten)
            ::unlink(_path.c_str());
    }
}

std::string MovieWriter::ContainerName() const {
    return _oc && _oc->oformat && _oc->oformat->name ? _oc->oformat->name : "";
}

HRESULT MovieWriter::Open(const std::string& path, const char* container) {
    QuietFFmpeg();
    const AVOutputFormat* format = nullptr;
    if (container) {
        format = av_guess_format(container, nullptr, nullptr);
    } else {
        const AVOutputFormat* guess = av_guess_format(nullptr, path.c_str(), nullptr);
        static const char* const kContainers[] = {"avi", "matroska", "mov", "mp4", "webm"};
        for (const char* name : kContainers) {
            if (guess && std::strcmp(guess->name, name) == 0)
                format = guess;
        }
        if (!format)
            format = av_guess_format("avi", nullptr, nullptr);
    }
    if (!format)
        return AVIERR_UNSUPPORTED;
    if (avformat_alloc_output_context2(&_oc, format, nullptr, path.c_str()) < 0 || !_oc) {
        return AVIERR_MEMORY;
    }
    _isAvi = std::strcmp(format->name, "avi") == 0;
    struct stat existing;
    const bool existed = ::stat(path.c_str(), &existing) == 0;
    _path = path;
    if (avio_open(&_oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) {
        Close();
        return AVIERR_FILEOPEN;
    }
    _created = !existed;
    return AVIERR_OK;
}

void MovieWriter::SetStreamHandler(int index, uint32_t handler) {
    if (index >= 0 && index < StreamCount())
        _streams[index]->handler = handler;
}

int MovieWriter::AddStream(int rate, int scale) {
    auto s = std::make_unique<Stream>();
    s->rate = rate;
    s->scale = scale;
    s->st = avformat_new_stream(_oc, nullptr);
    if (!s->st)
        return -1;
    s->st->time_base = AVRational{scale, rate};
    s->st->avg_frame_rate = AVRational{rate, scale};
    _streams.push_back(std::move(s));
    return static_cast<int>(_streams.size()) - 1;
}

bool MovieWriter::CanHold(const Compressor& compressor) const {
    if (!_oc)
        return false;
    const int taken = ContainerTakesCode(_oc->oformat, compressor);
    if (taken >= 0)
        return taken == 1;
    if (_isAvi)
        return true;  // every other compressor here has an AVI code
    const AVCodecID id = compressor.codec ? compressor.codec->id : AV_CODEC_ID_RAWVIDEO;
    return avformat_query_codec(_oc->oformat, id, FF_COMPLIANCE_NORMAL) == 1;
}

bool MovieWriter::Configured(int stream) const {
    return stream >= 0 && stream < StreamCount() && _streams[stream]->configured;
}

int64_t MovieWriter::FrameBytes(int stream) const {
    if (!Configured(stream))
        return 0;
    const Stream& s = *_streams[stream];
    return DibStride(s.width) * s.height;
}

int64_t MovieWriter::LastPosition(int stream) const {
    if (stream < 0 || stream >= StreamCount())
        return -1;
    const Stream& s = *_streams[stream];
    // The frames handed over move it on the stream's own thread.
    std::lock_guard<std::mutex> guard(s.handOver ? s.handOver->lock : _lock);
    return s.lastPosition;
}

int MovieWriter::ParallelWrites(int stream) const {
    if (!Configured(stream) || _streams[stream]->encoders.empty())
        return 1;
    return static_cast<int>(_streams[stream]->encoders.size());
}

namespace {

// The code the caller asked for, kept in an AVI file ("XVID" rather than
// "FMP4") when AVI's table gives it to the encoder's codec; else 0.
uint32_t AskedAviTag(const Compressor& compressor) {
    static const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
    return av_codec_get_id(tags, compressor.fourcc) == compressor.codec->id ? compressor.fourcc : 0;
}

}  // namespace

HRESULT MovieWriter::Configure(int index, const Compressor& compressor,
                               const EncoderSettings& settings, bool bottomUp, int encoders) {
    if (index < 0 || index >= StreamCount() || _headerWritten)
        return AVIERR_BADPARAM;
    Stream& s = *_streams[index];
    if (s.configured)
        return AVIERR_UNSUPPORTED;
    if (!CanHold(compressor))
        return AVIERR_UNSUPPORTED;
    s.width = settings.width;
    s.height = settings.height;
    s.bottomUp = bottomUp;
    AVCodecParameters* par = s.st->codecpar;
    s.pkt = av_packet_alloc();
    if (!s.pkt)
        return AVIERR_MEMORY;
    if (!compressor.codec) {
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_RAWVIDEO;
        par->width = s.width;
        par->height = s.height;
        par->format = AV_PIX_FMT_BGR24;
        par->bits_per_coded_sample = 24;
        par->codec_tag = 0;  // BI_RGB
        s.rawDib = _isAvi;
        s.packetRoom = DibStride(s.width) * s.height;
        s.packets = NewPacketPool(s.packetRoom);
        s.configured = true;
        return AVIERR_OK;
    }
    const bool global = (_oc->oformat->flags & AVFMT_GLOBALHEADER) != 0;
    // Encoders that compress frames side by side wait idle for their first.
    const auto encodersReady = [&s]() {
        for (auto& e : s.encoders)
            s.idle.push_back(e.get());
        s.configured = true;
        return AVIERR_OK;
    };
    if (compressor.codec->id == AV_CODEC_ID_MJPEG && settings.bitRate <= 0) {
        // Motion-JPEG at a fixed quantiser: libjpeg-turbo from J420 planes,
        // with FFmpeg's quantisers and Huffman tables of each frame's own.
        // Every frame stands alone, so encoders > 1 run side by side; one
        // encoder writes frame after frame the same way.
        s.jpeg = true;
        const int qscale = QScaleFor(settings.quality);
        for (int i = 0; i < std::max(1, encoders); ++i) {
            auto e = std::make_unique<Encoder>();
            e->jpeg = std::make_unique<JpegPlanesEncoder>(qscale);
            e->pkt = av_packet_alloc();
            if (!e->pkt)
                return AVIERR_MEMORY;
            s.encoders.push_back(std::move(e));
        }
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = AV_CODEC_ID_MJPEG;
        par->width = s.width;
        par->height = s.height;
        par->format = AV_PIX_FMT_YUVJ420P;
        par->color_range = AVCOL_RANGE_JPEG;
        par->chroma_location = AVCHROMA_LOC_CENTER;
        par->sample_aspect_ratio = AVRational{1, 1};
        par->codec_tag = _isAvi ? AskedAviTag(compressor) : 0;
        return encodersReady();
    }
    if (encoders > 1 && compressor.codec->id == AV_CODEC_ID_MJPEG) {
        // Every frame stands alone: whole frames on encoders of their own.
        s.convertThreads = ConvertThreadsBeside(encoders);
        for (int i = 0; i < encoders; ++i) {
            auto e = std::make_unique<Encoder>();
            const int err = OpenEncoder(compressor, settings, global, &e->enc, _isAvi, true);
            if (err < 0)
                return FromAvError(err, AVIERR_COMPRESSOR);
            e->frame = NewPaddedFrame(e->enc->pix_fmt, s.width, s.height);
            e->pkt = av_packet_alloc();
            if (!e->frame || !e->pkt)
                return AVIERR_MEMORY;
            e->zeroedBuffer = e->frame->buf[0]->data;
            s.encoders.push_back(std::move(e));
        }
        if (avcodec_parameters_from_context(par, s.encoders[0]->enc) < 0)
            return AVIERR_MEMORY;
        par->codec_tag = _isAvi ? AskedAviTag(compressor) : 0;
        return encodersReady();
    }
    // AVI keeps frames in decoding order with no presentation times: with
    // B-frames, players of that era and simple readers show them out of
    // order.
    int err = OpenEncoder(compressor, settings, global, &s.enc, _isAvi, false, s.handOverLimit > 0);
    if (err < 0) {
        avcodec_free_context(&s.enc);
        return FromAvError(err, AVIERR_COMPRESSOR);
    }
    if (avcodec_parameters_from_context(par, s.enc) < 0)
        return AVIERR_MEMORY;
    par->codec_tag = StreamTag(compressor, s.enc);
    s.compressor = compressor;
    s.settings = settings;
    s.globalHeader = global;
    s.alphaFormat = settings.keepAlpha ? AlphaPixelFormat(_oc->oformat, compressor) : -1;
    s.frame = NewPaddedFrame(s.enc->pix_fmt, s.width, s.height);
    if (!s.frame)
        return AVIERR_MEMORY;
    s.zeroedBuffer = s.frame->buf[0]->data;
    s.sws = NewConverter(s.width, s.height, s.enc->pix_fmt);
    if (!s.sws)
        return AVIERR_COMPRESSOR;
    s.input = NewPaddedFrame(AV_PIX_FMT_BGR24, s.width, s.height);
    if (!s.input)
        return AVIERR_MEMORY;
    if (s.handOverLimit > 0) {
        const HRESULT hr = MakeHandOver(s);
        if (hr != AVIERR_OK)
            return hr;
    }
    s.configured = true;
    return AVIERR_OK;
}

uint32_t MovieWriter::StreamTag(const Compressor& compressor, const AVCodecContext* enc) const {
    // The encoder names the variant it makes (Ut Video: "ULRG" for planar
    // RGB, "ULRA" with alpha), which its decoders go by.
    if (_isAvi)
        return enc->codec_tag != 0 ? enc->codec_tag : AskedAviTag(compressor);
    return ContainerCodeTag(_oc->oformat, enc);
}

HRESULT MovieWriter::WriteHeader() {
    for (auto& s : _streams) {
        if (!s->configured)
            return AVIERR_BADFORMAT;
    }
    if (_streams.empty())
        return AVIERR_NODATA;
    AVDictionary* options = nullptr;
    if (_isAvi) {
        // Uncompressed frames go in as they come, bottom row first, so the
        // header must say so (a positive height).
        av_dict_set(&options, "flipped_raw_rgb", "1", 0);
        // Each frame goes to the file as it is written, not when the write
        // buffer fills: a recording that is killed keeps every frame but the
        // one being written.
        _oc->flush_packets = 1;
    }
    const int err = avformat_write_header(_oc, &options);
    av_dict_free(&options);
    if (err < 0)
        return AVIERR_FILEWRITE;
    _headerWritten = true;
    if (_isAvi) {
        std::vector<uint32_t> handlers;
        for (auto& s : _streams)
            handlers.push_back(s->handler);
        if (!PutAviStreamHandlers(_oc->pb, _path, handlers))
            return AVIERR_FILEWRITE;
    }
    return AVIERR_OK;
}

HRESULT MovieWriter::Drain(Stream& s, bool flush, int32_t* bytes) {
    if (flush)
        avcodec_send_frame(s.enc, nullptr);
    for (;;) {
        const int err = avcodec_receive_packet(s.enc, s.pkt);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return AVIERR_OK;
        if (err < 0)
            return AVIERR_COMPRESSOR;
        MendDecodingTime(s.pkt, s.enc->has_b_frames, &s.lastDts);
        av_packet_rescale_ts(s.pkt, s.enc->time_base, s.st->time_base);
        s.pkt->stream_index = s.st->index;
        const int size = s.pkt->size;
        if (av_interleaved_write_frame(_oc, s.pkt) < 0)
            return AVIERR_FILEWRITE;
        if (bytes)
            *bytes += size;
    }
}

HRESULT MovieWriter::ReserveWrite(int index, int64_t position) {
    std::lock_guard<std::mutex> guard(_lock);
    if (_finished || !Configured(index))
        return AVIERR_BADFORMAT;
    Stream& s = *_streams[index];
    if (s.encoders.empty())
        return AVIERR_UNSUPPORTED;
    if (position <= std::max(s.lastReserved, s.lastPosition))
        return AVIERR_BADPARAM;
    s.reserved.push_back(position);
    s.lastReserved = position;
    return AVIERR_OK;
}

void MovieWriter::CancelWrite(int index, int64_t position) {
    if (index < 0 || index >= StreamCount())
        return;
    Stream& s = *_streams[index];
    std::unique_lock<std::mutex> lock(_lock);
    if (std::find(s.reserved.begin(), s.reserved.end(), position) == s.reserved.end())
        return;
    _changed.wait(lock, [&] { return s.reserved.front() == position; });
    s.reserved.pop_front();
    _changed.notify_all();
}

uint8_t* MovieWriter::NewRgbaFrame(int width, int height, int64_t* stride) {
    *stride = 0;
    if (width <= 0 || height <= 0 || width > kMaxFrameSide || height > kMaxFrameSide)
        return nullptr;
    // Room for one pixel behind each row: at an odd width the chroma of the
    // last pixel pairs it with that one.
    const int64_t rowBytes = (static_cast<int64_t>(width) + 1) * 4;
    const int64_t rows = (rowBytes + kRgbaAlignment - 1) / kRgbaAlignment * kRgbaAlignment;
    const int64_t bytes = rows * height + kRgbaTail;
    // The frames are large and written afresh for every frame recorded:
    // huge pages spare the page faults of their first use.
    const bool huge = bytes >= 2 * kHugePage;
    const size_t alignment = huge ? static_cast<size_t>(kHugePage) : kRgbaAlignment;
    const size_t room = (static_cast<size_t>(bytes) + alignment - 1) / alignment * alignment;
    auto* frame = static_cast<uint8_t*>(std::aligned_alloc(alignment, room));
    if (!frame)
        return nullptr;
    if (huge)
        madvise(frame, room, MADV_HUGEPAGE);
    // libswscale reads the bytes behind each row as well, and what it makes
    // of them reaches the encoder's edge blocks: they stay zero. The pixels
    // are the caller's to fill (clearing them too would touch the whole
    // frame twice).
    const int64_t pixelBytes = static_cast<int64_t>(width) * 4;
    for (int y = 0; y < height; ++y)
        std::memset(frame + y * rows + pixelBytes, 0, static_cast<size_t>(rows - pixelBytes));
    std::memset(frame + rows * height, 0, kRgbaTail);
    *stride = rows;
    return frame;
}

void MovieWriter::FreeRgbaFrame(uint8_t* frame) {
    std::free(frame);
}

HRESULT MovieWriter::EncodeJpeg(Stream& s, Encoder& e, int64_t position, const Source& source) {
    const JpegPlanes* planes = source.planes;
    if (!planes) {
        if (!e.planes)
            e.planes = JpegPlanes::New(s.width, s.height);
        if (!e.planes)
            return AVIERR_MEMORY;
        const bool converted =
            source.dib ? e.planes->FromDib(source.dib, s.bottomUp)
                       : e.planes->FromRgba(source.rgba, source.stride, source.bottomUp);
        if (!converted)
            return AVIERR_COMPRESSOR;
        planes = e.planes.get();
    }
    if (planes->Width() != s.width || planes->Height() != s.height)
        return AVIERR_BADPARAM;
    if (!e.jpeg->Encode(*planes, &e.bytes) || e.bytes.size() > INT32_MAX)
        return AVIERR_COMPRESSOR;
    // A buffer of its own: the packet waits for its turn while the encoder
    // goes on (the allocator hands the same blocks back frame after frame).
    av_packet_unref(e.pkt);
    if (av_new_packet(e.pkt, static_cast<int>(e.bytes.size())) < 0)
        return AVIERR_MEMORY;
    std::memcpy(e.pkt->data, e.bytes.data(), e.bytes.size());
    e.pkt->flags |= AV_PKT_FLAG_KEY;
    e.pkt->pts = e.pkt->dts = position;
    e.pkt->duration = 1;
    return AVIERR_OK;
}

namespace {

// Makes `frame` writable. A fresh picture buffer gets the padding beyond odd
// sizes cleared, which the encoders read for their edge blocks; `zeroedBuffer`
// remembers the buffer last cleared.
HRESULT WritablePicture(AVFrame* frame, const uint8_t** zeroedBuffer) {
    if (av_frame_make_writable(frame) < 0)
        return AVIERR_MEMORY;
    if (frame->buf[0] && frame->buf[0]->data != *zeroedBuffer) {
        for (AVBufferRef* b : frame->buf) {
            if (b)
                std::memset(b->data, 0, b->size);
        }
        *zeroedBuffer = frame->buf[0]->data;
    }
    return AVIERR_OK;
}

}  // namespace

HRESULT MovieWriter::Encode(Stream& s, Encoder& e, int64_t position, const Source& source) {
    if (s.jpeg)
        return EncodeJpeg(s, e, position, source);
    const HRESULT ready = WritablePicture(e.frame, &e.zeroedBuffer);
    if (ready != AVIERR_OK)
        return ready;
    if (source.planes) {
        // The J420 planes of NewFrame, for an encoder of the same format.
        if (e.frame->format != AV_PIX_FMT_YUVJ420P || source.planes->Width() != s.width ||
            source.planes->Height() != s.height)
            return AVIERR_BADPARAM;
        const int widths[3] = {s.width, (s.width + 1) / 2, (s.width + 1) / 2};
        const int heights[3] = {s.height, (s.height + 1) / 2, (s.height + 1) / 2};
        for (int i = 0; i < 3; ++i)
            av_image_copy_plane(e.frame->data[i], e.frame->linesize[i], source.planes->Plane(i),
                                source.planes->Stride(i), widths[i], heights[i]);
    } else if (source.dib && DibToPicture(source.dib, s.bottomUp, e.frame)) {
        // libyuv had the conversion.
    } else if (source.rgba && RgbaToPicture(source.rgba, source.stride, source.bottomUp, e.frame)) {
    } else if (source.dib) {
        if (!e.input)
            e.input = NewPaddedFrame(AV_PIX_FMT_BGR24, s.width, s.height);
        if (!e.sws)
            e.sws = NewConverter(s.width, s.height, e.enc->pix_fmt, s.convertThreads);
        if (!e.input)
            return AVIERR_MEMORY;
        if (!e.sws)
            return AVIERR_COMPRESSOR;
        if (!CopyFromDib(source.dib, s.bottomUp, e.input))
            return AVIERR_MEMORY;
        if (sws_scale_frame(e.sws, e.frame, e.input) < 0)
            return AVIERR_COMPRESSOR;
    } else {
        if (source.bottomUp)
            return AVIERR_UNSUPPORTED;
        if (!e.rgba)
            e.rgba = av_frame_alloc();
        if (!e.rgbaSws)
            e.rgbaSws =
                NewConverter(s.width, s.height, e.enc->pix_fmt, s.convertThreads, AV_PIX_FMT_RGBA);
        if (!e.rgba)
            return AVIERR_MEMORY;
        if (!e.rgbaSws)
            return AVIERR_COMPRESSOR;
        uint8_t* rows = source.rgba;
        if (s.width % 2 != 0) {
            // As CopyFromDib does for a DIB: the pixel behind each row
            // repeats the last one.
            for (int y = 0; y < s.height; ++y) {
                uint8_t* end = rows + y * source.stride + static_cast<int64_t>(s.width) * 4;
                std::memcpy(end, end - 4, 4);
            }
        }
        // Lent without a copy: the buffer frees nothing, and it is let go
        // before the call returns.
        e.rgba->format = AV_PIX_FMT_RGBA;
        e.rgba->width = s.width;
        e.rgba->height = s.height;
        e.rgba->data[0] = rows;
        e.rgba->linesize[0] = static_cast<int>(source.stride);
        e.rgba->buf[0] = av_buffer_create(
            rows, static_cast<size_t>(source.stride * s.height), [](void*, uint8_t*) {}, nullptr,
            0);
        if (!e.rgba->buf[0])
            return AVIERR_MEMORY;
        const int converted = sws_scale_frame(e.rgbaSws, e.frame, e.rgba);
        av_frame_unref(e.rgba);
        if (converted < 0)
            return AVIERR_COMPRESSOR;
    }
    e.frame->pts = e.frames++;
    if (e.enc->flags & AV_CODEC_FLAG_QSCALE)
        e.frame->quality = e.enc->global_quality;
    if (avcodec_send_frame(e.enc, e.frame) < 0)
        return AVIERR_COMPRESSOR;
    av_packet_unref(e.pkt);
    // One thread and no delay: the frame's packet comes at once.
    if (avcodec_receive_packet(e.enc, e.pkt) < 0)
        return AVIERR_COMPRESSOR;
    e.pkt->pts = e.pkt->dts = position;
    e.pkt->duration = 1;
    return AVIERR_OK;
}

HRESULT MovieWriter::WriteAtTurn(Stream& s, int64_t position, AVPacket* pkt, HRESULT hr,
                                 const AVRational& timeBase,
                                 const std::function<bool(HRESULT*)>& atTurn, int32_t* bytes) {
    *bytes = 0;
    HRESULT fault = AVIERR_OK;
    if (s.broken) {
        hr = AVIERR_FILEWRITE;
    } else if (atTurn && atTurn(&fault)) {
        hr = fault;
    } else if (hr == AVIERR_OK && !_headerWritten) {
        hr = WriteHeader();
    }
    if (hr == AVIERR_OK) {
        av_packet_rescale_ts(pkt, timeBase, s.st->time_base);
        pkt->stream_index = s.st->index;
        const int size = pkt->size;
        if (av_interleaved_write_frame(_oc, pkt) < 0)
            hr = AVIERR_FILEWRITE;
        else
            *bytes = size;
    }
    if (hr == AVIERR_OK)
        s.lastPosition = position;
    else
        s.broken = true;
    return hr;
}

HRESULT MovieWriter::WriteInParallel(Stream& s, int64_t position, const Source& source,
                                     int32_t* bytesWritten,
                                     const std::function<bool(HRESULT*)>& atTurn) {
    std::unique_lock<std::mutex> lock(_lock);
    if (std::find(s.reserved.begin(), s.reserved.end(), position) == s.reserved.end()) {
        // Not reserved: its turn comes after every reserved one.
        if (position < 0)
            position = std::max(s.lastReserved, s.lastPosition) + 1;
        if (position <= std::max(s.lastReserved, s.lastPosition))
            return AVIERR_BADPARAM;
        s.reserved.push_back(position);
        s.lastReserved = position;
    }
    _changed.wait(lock, [&] { return !s.idle.empty(); });
    Encoder* e = s.idle.back();
    s.idle.pop_back();
    lock.unlock();
    HRESULT hr = Encode(s, *e, position, source);
    AVPacket* pkt = av_packet_alloc();
    if (!pkt && hr == AVIERR_OK)
        hr = AVIERR_MEMORY;
    if (pkt)
        av_packet_move_ref(pkt, e->pkt);
    lock.lock();
    // The encoder is free for the next frame while this one waits its turn.
    s.idle.push_back(e);
    _changed.notify_all();
    _changed.wait(lock, [&] { return s.reserved.front() == position; });
    int32_t bytes = 0;
    hr = WriteAtTurn(s, position, pkt, hr, s.enc ? s.enc->time_base : AVRational{s.scale, s.rate},
                     atTurn, &bytes);
    av_packet_free(&pkt);
    s.reserved.pop_front();
    _changed.notify_all();
    if (bytesWritten)
        *bytesWritten = bytes;
    return hr;
}

HRESULT MovieWriter::WriteFrame(int index, int64_t position, const uint8_t* dib, int64_t size,
                                int32_t* bytesWritten,
                                const std::function<bool(HRESULT*)>& atTurn) {
    if (bytesWritten)
        *bytesWritten = 0;
    if (_finished || !Configured(index))
        return AVIERR_BADFORMAT;
    Stream& s = *_streams[index];
    if (!dib)
        return AVIERR_BADPARAM;
    const int64_t stride = DibStride(s.width);
    if (size < stride * s.height)
        return AVIERR_BADSIZE;
    if (!s.encoders.empty()) {
        Source source;
        source.dib = dib;
        return WriteInParallel(s, position, source, bytesWritten, atTurn);
    }
    if (s.handOver)
        return HandOverDib(index, position, dib, size, atTurn);
    if (atTurn) {
        HRESULT fault = AVIERR_OK;
        if (atTurn(&fault))
            return fault;
    }
    if (position < 0)
        position = s.lastPosition + 1;
    if (position <= s.lastPosition)
        return AVIERR_BADPARAM;
    if (!_headerWritten) {
        const HRESULT hr = WriteHeader();
        if (hr != AVIERR_OK)
            return hr;
    }
    int32_t bytes = 0;
    if (!s.enc) {
        // The first row of the picture, and the step to the next one down.
        const uint8_t* top = s.bottomUp ? dib + (s.height - 1) * stride : dib;
        const int64_t down = s.bottomUp ? -stride : stride;
        // Stored rows: bottom-up DIB rows in AVI, packed top-down rows in
        // the other containers (their raw video is top row first).
        // The rows go straight into the packet.
        const int64_t outStride = s.rawDib ? stride : static_cast<int64_t>(s.width) * 3;
        AVPacket* pkt = s.pkt;
        if (PooledPacket(s.packets, s.packetRoom, pkt, static_cast<int>(outStride * s.height)) < 0)
            return AVIERR_MEMORY;
        const size_t rowBytes = static_cast<size_t>(s.width) * 3;
        for (int y = 0; y < s.height; ++y) {
            const uint8_t* src = top + y * down;
            const int64_t row = s.rawDib ? (s.height - 1 - y) : y;
            std::memcpy(pkt->data + row * outStride, src, rowBytes);
            // The pad bytes at the end of each DIB row are zero.
            std::memset(pkt->data + row * outStride + rowBytes, 0,
                        static_cast<size_t>(outStride) - rowBytes);
        }
        pkt->pts = pkt->dts = position;
        pkt->duration = 1;
        pkt->flags |= AV_PKT_FLAG_KEY;
        pkt->stream_index = s.st->index;
        av_packet_rescale_ts(pkt, AVRational{s.scale, s.rate}, s.st->time_base);
        bytes = pkt->size;
        if (av_interleaved_write_frame(_oc, pkt) < 0)
            return AVIERR_FILEWRITE;
    } else {
        const HRESULT ready = FreshPicture(s);
        if (ready != AVIERR_OK)
            return ready;
        if (!DibToPicture(dib, s.bottomUp, s.frame)) {
            // A format libyuv does not make: through libswscale.
            if (!CopyFromDib(dib, s.bottomUp, s.input))
                return AVIERR_MEMORY;
            if (sws_scale_frame(s.sws, s.frame, s.input) < 0)
                return AVIERR_COMPRESSOR;
        }
        const HRESULT hr = EncodePicture(s, position, &bytes);
        if (hr != AVIERR_OK)
            return hr;
    }
    s.lastPosition = position;
    if (bytesWritten)
        *bytesWritten = bytes;
    return AVIERR_OK;
}

bool MovieWriter::TakesRgba(int index) const {
    if (!Configured(index))
        return false;
    const Stream& s = *_streams[index];
    if (s.jpeg || s.alpha == Stream::Alpha::Kept)
        return true;
    if (!s.enc)
        return false;  // stored as they come: DIB rows
    if (s.handOver)
        return true;  // converted on the way, whatever the format
    switch (s.enc->pix_fmt) {
        case AV_PIX_FMT_YUVJ420P:
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ422P:
        case AV_PIX_FMT_NV12:
            return s.encoders.empty();
        default:
            return false;
    }
}

HRESULT MovieWriter::WriteRgbaFrame(int index, int64_t position, const uint8_t* rgba, bool bottomUp,
                                    int32_t* bytesWritten) {
    if (bytesWritten)
        *bytesWritten = 0;
    if (_finished || !Configured(index))
        return AVIERR_BADFORMAT;
    if (!TakesRgba(index))
        return AVIERR_UNSUPPORTED;
    if (!rgba)
        return AVIERR_BADPARAM;
    Stream& s = *_streams[index];
    if (s.handOver)
        return HandOverRgba(index, position, rgba, bottomUp);
    if (!s.encoders.empty()) {
        Source source;
        source.rgba = const_cast<uint8_t*>(rgba);  // read only: converted to planes
        source.stride = static_cast<int64_t>(s.width) * 4;
        source.bottomUp = bottomUp;
        return WriteInParallel(s, position, source, bytesWritten, nullptr);
    }
    if (position < 0)
        position = s.lastPosition + 1;
    if (position <= s.lastPosition)
        return AVIERR_BADPARAM;
    if (!_headerWritten) {
        const HRESULT hr = WriteHeader();
        if (hr != AVIERR_OK)
            return hr;
    }
    const HRESULT ready = FreshPicture(s);
    if (ready != AVIERR_OK)
        return ready;
    if (s.alpha == Stream::Alpha::Kept) {
        const HRESULT converted = RgbaWithAlphaToPicture(s, rgba, bottomUp, s.frame);
        if (converted != AVIERR_OK)
            return converted;
    } else if (!RgbaToPicture(rgba, static_cast<int64_t>(s.width) * 4, bottomUp, s.frame)) {
        return AVIERR_COMPRESSOR;
    }
    int32_t bytes = 0;
    const HRESULT hr = EncodePicture(s, position, &bytes);
    if (hr != AVIERR_OK)
        return hr;
    s.lastPosition = position;
    if (bytesWritten)
        *bytesWritten = bytes;
    return AVIERR_OK;
}

HRESULT MovieWriter::FreshPicture(Stream& s) {
    return WritablePicture(s.frame, &s.zeroedBuffer);
}

HRESULT MovieWriter::EncodePicture(Stream& s, int64_t position, int32_t* bytes) {
    s.frame->pts = position;
    // The MPEG-family encoders take a fixed quantiser from the frame.
    if (s.enc->flags & AV_CODEC_FLAG_QSCALE)
        s.frame->quality = s.enc->global_quality;
    if (avcodec_send_frame(s.enc, s.frame) < 0)
        return AVIERR_COMPRESSOR;
    return Drain(s, false, bytes);
}

HRESULT MovieWriter::EncodeRgbaFrame(int index, int64_t position, uint8_t* rgba, int64_t stride) {
    if (_finished || !Configured(index))
        return AVIERR_BADFORMAT;
    Stream& s = *_streams[index];
    if (s.encoders.empty())
        return AVIERR_UNSUPPORTED;
    if (!rgba || stride < (static_cast<int64_t>(s.width) + 1) * 4 || stride > INT32_MAX)
        return AVIERR_BADPARAM;
    Source source;
    source.rgba = rgba;
    source.stride = stride;
    return EncodeKept(s, position, source);
}

std::unique_ptr<JpegPlanes> MovieWriter::NewFrame(int index) const {
    if (!Configured(index) || _streams[index]->encoders.empty())
        return nullptr;
    const Stream& s = *_streams[index];
    // The encoders take J420 planes (libjpeg; FFmpeg's at a bit rate).
    if (!s.jpeg && s.encoders[0]->enc->pix_fmt != AV_PIX_FMT_YUVJ420P)
        return nullptr;
    return JpegPlanes::New(s.width, s.height);
}

HRESULT MovieWriter::EncodeFrame(int index, int64_t position, const JpegPlanes& frame) {
    if (_finished || !Configured(index))
        return AVIERR_BADFORMAT;
    Stream& s = *_streams[index];
    if (s.encoders.empty())
        return AVIERR_UNSUPPORTED;
    if (frame.Width() != s.width || frame.Height() != s.height)
        return AVIERR_BADPARAM;
    Source source;
    source.planes = &frame;
    return EncodeKept(s, position, source);
}

HRESULT MovieWriter::EncodeKept(Stream& s, int64_t position, const Source& source) {
    std::unique_lock<std::mutex> lock(_lock);
    if (s.encoded.count(position) != 0)
        return AVIERR_BADPARAM;
    _changed.wait(lock, [&] { return !s.idle.empty(); });
    Encoder* e = s.idle.back();
    s.idle.pop_back();
    lock.unlock();
    HRESULT hr = Encode(s, *e, position, source);
    AVPacket* pkt = hr == AVIERR_OK ? av_packet_alloc() : nullptr;
    if (pkt)
        av_packet_move_ref(pkt, e->pkt);
    else if (hr == AVIERR_OK)
        hr = AVIERR_MEMORY;
    lock.lock();
    s.idle.push_back(e);
    if (pkt && !s.encoded.emplace(position, pkt).second) {
        av_packet_free(&pkt);
        hr = AVIERR_BADPARAM;
    }
    _changed.notify_all();
    return hr;
}

HRESULT MovieWriter::WriteEncoded(int index, int64_t position, int32_t* bytesWritten,
                                  const std::function<bool(HRESULT*)>& atTurn) {
    if (bytesWritten)
        *bytesWritten = 0;
    if (_finished || !Configured(index))
        return AVIERR_BADFORMAT;
    Stream& s = *_streams[index];
    if (s.encoders.empty())
        return AVIERR_UNSUPPORTED;
    std::lock_guard<std::mutex> guard(_lock);
    const auto kept = s.encoded.find(position);
    if (kept == s.encoded.end() || !s.reserved.empty())
        return AVIERR_BADPARAM;
    AVPacket* pkt = kept->second;
    s.encoded.erase(kept);
    int32_t bytes = 0;
    // A position that does not grow is refused; the stream goes on.
    const HRESULT hr =
        position <= s.lastPosition
            ? AVIERR_BADPARAM
            : WriteAtTurn(s, position, pkt, AVIERR_OK, AVRational{s.scale, s.rate}, atTurn, &bytes);
    av_packet_free(&pkt);
    if (bytesWritten)
        *bytesWritten = bytes;
    return hr;
}

// ---------------------------------------------------------------------------
// The caller's alpha, for the compressors that keep it

bool MovieWriter::TakesRgbaFrame(int index, const uint8_t* rgba) {
    if (!Configured(index))
        return false;
    Stream& s = *_streams[index];
    if (s.alpha == Stream::Alpha::Undecided && s.alphaFormat >= 0 && s.enc && rgba &&
        s.encoders.empty()) {
        // Opaque movies stay as they were recorded before alpha was kept,
        // byte for byte; an encoder that does not open on the format with
        // alpha leaves the stream so too.
        s.alpha = Stream::Alpha::Dropped;
        bool handedOver = false;
        if (s.handOver) {
            std::lock_guard<std::mutex> guard(s.handOver->lock);
            handedOver = s.handOver->lastTaken >= 0;
        }
        if (!_headerWritten && s.lastPosition < 0 && !handedOver &&
            HasTranslucentPixel(rgba, static_cast<int64_t>(s.width) * s.height) &&
            KeepAlpha(s) == AVIERR_OK)
            s.alpha = Stream::Alpha::Kept;
    }
    return TakesRgba(index);
}

HRESULT MovieWriter::KeepAlpha(Stream& s) {
    EncoderSettings settings = s.settings;
    settings.pixelFormat = s.alphaFormat;
    AVCodecContext* enc = nullptr;
    if (OpenEncoder(s.compressor, settings, s.globalHeader, &enc, _isAvi, false,
                    s.handOverLimit > 0) < 0) {
        avcodec_free_context(&enc);
        return AVIERR_COMPRESSOR;
    }
    AVFrame* frame = NewPaddedFrame(enc->pix_fmt, s.width, s.height);
    AVFrame* rgba = NewPaddedFrame(AV_PIX_FMT_RGBA, s.width, s.height);
    SwsContext* fromDib = NewConverter(s.width, s.height, enc->pix_fmt);
    SwsContext* fromRgba = NewConverter(s.width, s.height, enc->pix_fmt, 0, AV_PIX_FMT_RGBA);
    const bool ready = frame && rgba && fromDib && fromRgba &&
                       avcodec_parameters_from_context(s.st->codecpar, enc) >= 0;
    if (!ready) {
        av_frame_free(&frame);
        av_frame_free(&rgba);
        sws_freeContext(fromDib);
        sws_freeContext(fromRgba);
        avcodec_free_context(&enc);
        // The parameters are those of the encoder without alpha again.
        avcodec_parameters_from_context(s.st->codecpar, s.enc);
        s.st->codecpar->codec_tag = StreamTag(s.compressor, s.enc);
        return AVIERR_MEMORY;
    }
    s.st->codecpar->codec_tag = StreamTag(s.compressor, enc);
    avcodec_free_context(&s.enc);
    av_frame_free(&s.frame);
    sws_freeContext(s.sws);
    s.enc = enc;
    s.frame = frame;
    s.zeroedBuffer = frame->buf[0]->data;
    s.sws = fromDib;
    s.rgbaSws = fromRgba;
    s.rgba = rgba;
    // Frames handed over take pictures of the new format; no frame was
    // handed over yet, so the queue's thread has not begun.
    if (s.handOver) {
        s.handOver.reset();
        return MakeHandOver(s);
    }
    return AVIERR_OK;
}

HRESULT MovieWriter::RgbaWithAlphaToPicture(Stream& s, const uint8_t* rgba, bool bottomUp,
                                            AVFrame* picture) {
    if (av_frame_make_writable(s.rgba) < 0)
        return AVIERR_MEMORY;
    const size_t row = static_cast<size_t>(s.width) * 4;
    for (int y = 0; y < s.height; ++y) {
        const uint8_t* from = rgba + static_cast<int64_t>(bottomUp ? s.height - 1 - y : y) * row;
        uint8_t* to = s.rgba->data[0] + static_cast<int64_t>(y) * s.rgba->linesize[0];
        std::memcpy(to, from, row);
        // As CopyFromDib does: at an odd width the pixel behind the row
        // repeats the last one, for the chroma of 4:2:0.
        if (s.width % 2 != 0)
            std::memcpy(to + row, to + row - 4, 4);
    }
    return sws_scale_frame(s.rgbaSws, picture, s.rgba) < 0 ? AVIERR_COMPRESSOR : AVIERR_OK;
}

HRESULT MovieWriter::Finish() {
    // Every frame handed over goes through its encoder first.
    for (auto& s : _streams)
        StopHandOver(*s);
    {
        // Writes side by side end before the file does.
        std::unique_lock<std::mutex> lock(_lock);
        _changed.wait(lock, [this] {
            for (auto& s : _streams) {
                if (!s->reserved.empty())
                    return false;
            }
            return true;
        });
    }
    if (_finished || !_oc)
        return AVIERR_OK;
    _finished = true;
    HRESULT result = AVIERR_OK;
    if (!_headerWritten) {
        result = WriteHeader();
    }
    if (_headerWritten) {
        for (auto& s : _streams) {
            if (s->enc) {
                const HRESULT hr = Drain(*s, true, nullptr);
                if (hr != AVIERR_OK && result == AVIERR_OK)
                    result = hr;
            }
        }
        if (av_write_trailer(_oc) < 0 && result == AVIERR_OK)
            result = AVIERR_FILEWRITE;
    }
    if (_oc->pb && avio_closep(&_oc->pb) < 0 && result == AVIERR_OK)
        result = AVIERR_FILEWRITE;
    Close();
    // A frame handed over that failed: the file holds the ones before it.
    if (result == AVIERR_OK)
        result = _handOverFailure;
    return result;
}

// ---------------------------------------------------------------------------
// Frames handed over: the caller fills a picture of the stream's and goes on;
// the stream's own thread encodes the pictures in order and writes the
// packets as the encoder gives them.

void MovieWriter::HandOverQueueFree::operator()(HandOverQueue* queue) const {
    if (!queue)
        return;
    {
        std::lock_guard<std::mutex> guard(queue->lock);
        queue->stopping = true;
        queue->dropping = true;
    }
    queue->changed.notify_all();
    if (queue->thread.joinable())
        queue->thread.join();
    delete queue;
}

void MovieWriter::SetHandOver(int index, int limit) {
    if (index >= 0 && index < StreamCount() && !_streams[index]->configured)
        _streams[index]->handOverLimit = std::max(0, limit);
}

bool MovieWriter::HandsOver(int index) const {
    return Configured(index) && _streams[index]->handOver != nullptr;
}

HRESULT MovieWriter::MakeHandOver(Stream& s) {
    std::unique_ptr<HandOverQueue, HandOverQueueFree> q(new HandOverQueue);
    // The pool's buffers take the layout of the stream's own picture: one
    // block for every plane, with its padding (zeroed once, when made).
    const AVFrame* model = s.frame;
    if (!model->buf[0] || model->buf[1])
        return AVIERR_UNSUPPORTED;
    q->pictureFormat = model->format;
    for (int i = 0; i < AV_NUM_DATA_POINTERS && model->data[i]; ++i) {
        q->offsets[i] = model->data[i] - model->buf[0]->data;
        q->linesizes[i] = model->linesize[i];
        q->planes = i + 1;
    }
    q->pictures = av_buffer_pool_init(model->buf[0]->size, av_buffer_allocz);
    if (!q->pictures)
        return AVIERR_MEMORY;
    for (int i = 0; i < std::max(1, s.handOverLimit); ++i) {
        auto job = std::make_unique<HandOverJob>();
        job->picture = av_frame_alloc();
        if (!job->picture)
            return AVIERR_MEMORY;
        q->idle.push_back(job.get());
        q->jobs.push_back(std::move(job));
    }
    s.handOver = std::move(q);
    return AVIERR_OK;
}

HRESULT MovieWriter::StartHandOver(Stream& s, int64_t position, HandOverJob** job) {
    *job = nullptr;
    HandOverQueue& q = *s.handOver;
    {
        std::unique_lock<std::mutex> lock(q.lock);
        if (q.status.failure != AVIERR_OK)
            return q.status.failure;
        if (position < 0)
            position = q.lastTaken + 1;
        if (position <= q.lastTaken)
            return AVIERR_BADPARAM;
        // The one wait of the caller: every place in flight is taken.
        q.changed.wait(lock, [&] { return !q.idle.empty() || q.status.failure != AVIERR_OK; });
        if (q.status.failure != AVIERR_OK)
            return q.status.failure;
        *job = q.idle.back();
        q.idle.pop_back();
    }
    HandOverJob& j = **job;
    j.position = position;
    j.staged = false;
    AVFrame* p = j.picture;
    p->format = q.pictureFormat;
    p->width = s.width;
    p->height = s.height;
    p->buf[0] = av_buffer_pool_get(q.pictures);
    if (!p->buf[0]) {
        std::lock_guard<std::mutex> guard(q.lock);
        q.idle.push_back(*job);
        *job = nullptr;
        return AVIERR_MEMORY;
    }
    for (int i = 0; i < q.planes; ++i) {
        p->data[i] = p->buf[0]->data + q.offsets[i];
        p->linesize[i] = q.linesizes[i];
    }
    p->extended_data = p->data;
    return AVIERR_OK;
}

HRESULT MovieWriter::QueueHandOver(Stream& s, HandOverJob* job,
                                   const std::function<bool(HRESULT*)>& atTurn) {
    HandOverQueue& q = *s.handOver;
    job->atTurn = atTurn;
    if (!_headerWritten) {
        const HRESULT hr = WriteHeader();
        if (hr != AVIERR_OK) {
            av_frame_unref(job->picture);
            std::lock_guard<std::mutex> guard(q.lock);
            q.idle.push_back(job);
            return hr;
        }
    }
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.queued.push_back(job);
        q.unwritten.push_back(job->position);
        q.lastTaken = job->position;
        ++q.status.framesTaken;
        if (!q.thread.joinable())
            q.thread = std::thread([this, &s] { HandOverThread(s); });
    }
    q.changed.notify_all();
    return AVIERR_OK;
}

namespace {

// The caller's RGBA converted into the picture in bands of rows at once (see
// InRowBands): the same picture as RgbaToPicture makes; false where libyuv
// has no conversion to the picture's format.
bool RgbaToPictureInBands(const uint8_t* rgba, int64_t stride, bool bottomUp, AVFrame* picture,
                          int threads) {
    const int height = picture->height;
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(picture->format));
    if (!d)
        return false;
    return InRowBands(picture->width, height, threads, [&](int first, int end) {
        AVFrame view = *picture;
        view.height = end - first;
        for (int i = 0; i < AV_NUM_DATA_POINTERS && picture->data[i]; ++i) {
            const bool chroma = (i == 1 || i == 2) && !(d->flags & AV_PIX_FMT_FLAG_RGB);
            const int row = chroma ? (first >> d->log2_chroma_h) : first;
            view.data[i] = picture->data[i] + static_cast<ptrdiff_t>(row) * picture->linesize[i];
        }
        // The caller's rows of this band: from the bottom up, the band's
        // first picture row is the caller's row height - 1 - first.
        const uint8_t* rows = rgba + (bottomUp ? static_cast<int64_t>(height - end) * stride
                                               : static_cast<int64_t>(first) * stride);
        return RgbaToPicture(rows, stride, bottomUp, &view);
    });
}

}  // namespace

HRESULT MovieWriter::HandOverRgba(int index, int64_t position, const uint8_t* rgba, bool bottomUp,
                                  const std::function<bool(HRESULT*)>& atTurn) {
    if (_finished || !Configured(index))
        return AVIERR_BADFORMAT;
    if (!HandsOver(index))
        return AVIERR_UNSUPPORTED;
    if (!rgba)
        return AVIERR_BADPARAM;
    Stream& s = *_streams[index];
    HandOverJob* job = nullptr;
    HRESULT hr = StartHandOver(s, position, &job);
    if (hr != AVIERR_OK)
        return hr;
    const int64_t stride = static_cast<int64_t>(s.width) * 4;
    if (s.alpha == Stream::Alpha::Kept &&
        RgbaWithAlphaToPicture(s, rgba, bottomUp, job->picture) == AVIERR_OK) {
        // With its alpha, on this thread.
    } else if (!RgbaToPictureInBands(rgba, stride, bottomUp, job->picture,
                                     VELMMediaThreadPool::GetThreadCount())) {
        // A format libyuv does not make: the DIB of the pixels, which the
        // stream's thread converts with libswscale.
        const int64_t dibStride = DibStride(s.width);
        const size_t pad = static_cast<size_t>(dibStride - static_cast<int64_t>(s.width) * 3);
        job->dib.resize(static_cast<size_t>(dibStride * s.height));
        velm_pixels::RGBAToBGRRowsBest()(rgba, job->dib.data(), static_cast<size_t>(s.width),
                                         static_cast<size_t>(s.height), pad);
        job->staged = true;
        job->bottomUp = bottomUp;
    }
    return QueueHandOver(s, job, atTurn);
}

HRESULT MovieWriter::HandOverDib(int index, int64_t position, const uint8_t* dib, int64_t size,
                                 const std::function<bool(HRESULT*)>& atTurn) {
    if (_finished || !Configured(index))
        return AVIERR_BADFORMAT;
    if (!HandsOver(index))
        return AVIERR_UNSUPPORTED;
    Stream& s = *_streams[index];
    if (!dib)
        return AVIERR_BADPARAM;
    if (size < DibStride(s.width) * s.height)
        return AVIERR_BADSIZE;
    HandOverJob* job = nullptr;
    HRESULT hr = StartHandOver(s, position, &job);
    if (hr != AVIERR_OK)
        return hr;
    if (!DibToPicture(dib, s.bottomUp, job->picture)) {
        job->dib.assign(dib, dib + DibStride(s.width) * s.height);
        job->staged = true;
        job->bottomUp = s.bottomUp;
    }
    return QueueHandOver(s, job, atTurn);
}

HRESULT MovieWriter::EncodeHandedOver(Stream& s, HandOverJob& job) {
    HRESULT fault = AVIERR_OK;
    if (job.atTurn && job.atTurn(&fault))
        return fault;
    AVFrame* picture = job.picture;
    if (job.staged && !DibToPicture(job.dib.data(), job.bottomUp, picture)) {
        if (!CopyFromDib(job.dib.data(), job.bottomUp, s.input))
            return AVIERR_MEMORY;
        if (sws_scale_frame(s.sws, picture, s.input) < 0)
            return AVIERR_COMPRESSOR;
    }
    picture->pts = job.position;
    if (s.enc->flags & AV_CODEC_FLAG_QSCALE)
        picture->quality = s.enc->global_quality;
    if (avcodec_send_frame(s.enc, picture) < 0)
        return AVIERR_COMPRESSOR;
    HandOverQueue& q = *s.handOver;
    for (;;) {
        const int err = avcodec_receive_packet(s.enc, s.pkt);
        if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
            return AVIERR_OK;
        if (err < 0)
            return AVIERR_COMPRESSOR;
        const int64_t position = s.pkt->pts;
        MendDecodingTime(s.pkt, s.enc->has_b_frames, &s.lastDts);
        av_packet_rescale_ts(s.pkt, s.enc->time_base, s.st->time_base);
        s.pkt->stream_index = s.st->index;
        const int size = s.pkt->size;
        int written;
        {
            std::lock_guard<std::mutex> guard(_lock);
            written = av_interleaved_write_frame(_oc, s.pkt);
        }
        if (written < 0)
            return AVIERR_FILEWRITE;
        std::lock_guard<std::mutex> guard(q.lock);
        ++q.status.packetsWritten;
        q.status.bytesWritten += size;
        q.writtenAhead.insert(position);
        while (!q.unwritten.empty() && q.writtenAhead.erase(q.unwritten.front()) != 0) {
            q.unwritten.pop_front();
            ++q.status.framesWritten;
        }
    }
}

void MovieWriter::HandOverThread(Stream& s) {
    HandOverQueue& q = *s.handOver;
    for (;;) {
        HandOverJob* job = nullptr;
        bool skip = false;
        {
            std::unique_lock<std::mutex> lock(q.lock);
            q.changed.wait(lock, [&] { return !q.queued.empty() || q.stopping; });
            if (q.queued.empty() || q.dropping)
                return;
            job = q.queued.front();
            q.queued.pop_front();
            // After a failed frame the stream stops: the later ones are
            // not written.
            skip = q.status.failure != AVIERR_OK;
        }
        const HRESULT hr = skip ? AVIERR_OK : EncodeHandedOver(s, *job);
        av_frame_unref(job->picture);
        {
            std::lock_guard<std::mutex> guard(q.lock);
            if (hr == AVIERR_OK && !skip) {
                s.lastPosition = job->position;
            } else if (hr != AVIERR_OK && q.status.failure == AVIERR_OK) {
                q.status.failure = hr;
                q.status.failedPosition = job->position;
            }
            q.idle.push_back(job);
        }
        q.changed.notify_all();
    }
}

void MovieWriter::StopHandOver(Stream& s) {
    if (!s.handOver)
        return;
    HandOverQueue& q = *s.handOver;
    {
        std::lock_guard<std::mutex> guard(q.lock);
        q.stopping = true;
    }
    q.changed.notify_all();
    if (q.thread.joinable())
        q.thread.join();
    if (q.status.failure != AVIERR_OK && _handOverFailure == AVIERR_OK) {
        _handOverFailure = q.status.failure;
        _handOverFailedPosition = q.status.failedPosition;
    }
}

HandOverStatus MovieWriter::HandOverState(int index) const {
    if (!HandsOver(index))
        return HandOverStatus();
    HandOverQueue& q = *_streams[index]->handOver;
    std::lock_guard<std::mutex> guard(q.lock);
    return q.status;
}

HRESULT MovieWriter::HandOverFailure(int64_t* position) const {
    HRESULT failure = _handOverFailure;
    int64_t at = _handOverFailedPosition;
    for (const auto& s : _streams) {
        if (failure != AVIERR_OK || !s->handOver)
            continue;
        std::lock_guard<std::mutex> guard(s->handOver->lock);
        failure = s->handOver->status.failure;
        at = s->handOver->status.failedPosition;
    }
    if (position)
        *position = failure != AVIERR_OK ? at : -1;
    return failure;
}

}  // namespace velplatform
