#include "backends/vfw/VELFFmpegMovieReader.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "backends/vfw/VELFFmpegMovieWriter.h"
#include "backends/vfw/VELFFmpegOrientation.h"
#include "backends/vfw/VELFFmpegPictureAlpha.h"
#include "backends/vfw/VELFFmpegPictures.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELPixelImage.h"
#include "host/VELSystem.h"
#include "util/VELMMediaJobQueue.h"
#include "util/VELMMediaThreadPool.h"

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
    // Added only below INT_MAX: the setting may be as large as INT64_MAX.
    const int64_t padding = 64LL * kMaxFrameSide;
    const int64_t limit = VELGetMaxImagePixels();
    return limit >= INT_MAX - padding ? INT_MAX : limit + padding;
}

// Decoding errors in a row after which a decoder is given up: one that
// reports an error without taking input would otherwise never stop.
constexpr int kMostFailuresInARow = 1000;

// Frames decoded ahead for each pool thread: one being decoded, one waiting.
constexpr int kAheadPerThread = 2;

// The tables of a JPEG picture, as bits: quantisation table q is bit q,
// Huffman table k of class c (0 DC, 1 AC) is bit 4 + 4c + k. A decoder keeps
// the tables of one picture for the next.
constexpr unsigned QuantSlot(int table) {
    return 1u << table;
}
constexpr unsigned HuffmanSlot(int tableClass, int table) {
    return 1u << (4 + 4 * tableClass + table);
}
// The Huffman tables a decoder starts with: the standard ones of the JPEG
// standard's annex K, DC and AC tables 0 and 1.
constexpr unsigned kStandardHuffmanSlots =
    HuffmanSlot(0, 0) | HuffmanSlot(0, 1) | HuffmanSlot(1, 0) | HuffmanSlot(1, 1);

struct JpegTables {
    bool baseline = false;   // one well-formed baseline picture, nothing after it
    unsigned defined = 0;    // tables the picture defines
    unsigned inherited = 0;  // tables its scans use before it defines them
};

// Reads the markers of a JPEG picture. A baseline picture that inherits no
// table stands alone: a decoder of its own makes of it what the track's
// decoder makes after the frames before it.
JpegTables ScanJpeg(const uint8_t* p, int size) {
    JpegTables r;
    if (!p || size < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return r;
    unsigned frameQuant = 0;  // tables the picture's components use
    bool frameSeen = false;
    int64_t i = 2;
    while (i + 1 < size) {
        if (p[i] != 0xFF)
            return r;
        const uint8_t marker = p[i + 1];
        if (marker == 0xFF) {  // fill byte
            ++i;
            continue;
        }
        if (marker == 0xD9) {
            // A second picture in the packet (two fields) is not taken apart.
            for (int64_t j = i + 2; j + 1 < size; ++j) {
                if (p[j] == 0xFF && p[j + 1] == 0xD8)
                    return r;
            }
            r.baseline = frameSeen;
            return r;
        }
        if (i + 4 > size)
            return r;
        const int length = (p[i + 2] << 8) | p[i + 3];
        if (length < 2 || i + 2 + length > size)
            return r;
        const uint8_t* seg = p + i + 4;
        const int n = length - 2;
        if (marker == 0xDB) {
            for (int j = 0; j < n;) {
                const int table = seg[j] & 15;
                if (table > 3)
                    return r;
                r.defined |= QuantSlot(table);
                j += 1 + ((seg[j] >> 4) ? 128 : 64);
            }
        } else if (marker == 0xC4) {
            for (int j = 0; j < n;) {
                const int tableClass = seg[j] >> 4;
                const int table = seg[j] & 15;
                if (tableClass > 1 || table > 3 || j + 17 > n)
                    return r;
                int count = 0;
                for (int k = 1; k <= 16; ++k)
                    count += seg[j + k];
                r.defined |= HuffmanSlot(tableClass, table);
                j += 17 + count;
            }
        } else if (marker == 0xC0 || marker == 0xC1) {
            if (frameSeen || n < 6 || n < 6 + 3 * seg[5])
                return r;
            for (int c = 0; c < seg[5]; ++c) {
                const int table = seg[6 + 3 * c + 2];
                if (table > 3)
                    return r;
                frameQuant |= QuantSlot(table);
            }
            frameSeen = true;
        } else if ((marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 &&
                    marker != 0xCC) ||
                   marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7)) {
            return r;  // progressive, lossless, arithmetic, or out of place
        } else if (marker == 0xDA) {
            if (!frameSeen || n < 1 || n < 1 + 2 * seg[0])
                return r;
            // The tables this scan decodes with, as they stand now.
            unsigned used = frameQuant;
            for (int c = 0; c < seg[0]; ++c) {
                const int tables = seg[1 + 2 * c + 1];
                if ((tables >> 4) > 3 || (tables & 15) > 3)
                    return r;
                used |= HuffmanSlot(0, tables >> 4) | HuffmanSlot(1, tables & 15);
            }
            r.inherited |= used & ~r.defined;
            // The entropy-coded data runs to the next marker other than a
            // stuffed byte or a restart.
            int64_t j = i + 2 + length;
            while (j + 1 < size) {
                const auto* mark = static_cast<const uint8_t*>(
                    std::memchr(p + j, 0xFF, static_cast<size_t>(size - 1 - j)));
                if (!mark) {
                    j = size - 1;
                    break;
                }
                j = mark - p;
                if (p[j + 1] != 0 && !(p[j + 1] >= 0xD0 && p[j + 1] <= 0xD7))
                    break;
                ++j;
            }
            i = j;
            continue;
        }
        i += 2 + length;
    }
    return r;
}

// Whether the packet may define a Huffman table anywhere: the bytes of the
// marker, wherever they stand (inside other segments too, to be safe).
bool MayDefineHuffmanTables(const AVPacket* pkt) {
    const uint8_t* p = pkt->data;
    int64_t left = pkt->size;
    while (left >= 2) {
        const auto* mark = static_cast<const uint8_t*>(std::memchr(p, 0xFF, left - 1));
        if (!mark)
            return false;
        if (mark[1] == 0xC4)
            return true;
        left -= mark + 1 - p;
        p = mark + 1;
    }
    return false;
}

struct FrameFree {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// One pool thread's decoder and conversion.
struct AheadDecoder {
    AVCodecContext* dec = nullptr;
    SwsContext* sws = nullptr;
    AVFrame* bgr = nullptr;
    AVFrame* turned = nullptr;  // the picture turned upright
    // It has decoded a packet that may define Huffman tables: its own are
    // no longer known to be the standard ones.
    bool ownTables = false;

    ~AheadDecoder() {
        avcodec_free_context(&dec);
        sws_freeContext(sws);
        av_frame_free(&bgr);
        av_frame_free(&turned);
    }
};

// The decoders of one track's frames decoded ahead: as many as jobs ran at
// once, each used by one job at a time.
class AheadDecoders {
  public:
    AheadDecoders(const AVStream* st, int64_t maxPixels)
        : _parameters(avcodec_parameters_alloc()), _timeBase(st->time_base), _maxPixels(maxPixels) {
        if (_parameters && avcodec_parameters_copy(_parameters, st->codecpar) < 0)
            avcodec_parameters_free(&_parameters);
    }
    ~AheadDecoders() { avcodec_parameters_free(&_parameters); }
    AheadDecoders(const AheadDecoders&) = delete;
    AheadDecoders& operator=(const AheadDecoders&) = delete;

    // Null when no decoder opens. standardTables: one that still has the
    // Huffman tables a decoder starts with.
    AheadDecoder* Take(bool standardTables) {
        std::lock_guard<std::mutex> guard(_lock);
        for (size_t i = _idle.size(); i-- > 0;) {
            AheadDecoder* d = _idle[i];
            if (standardTables && d->ownTables)
                continue;
            _idle.erase(_idle.begin() + static_cast<std::ptrdiff_t>(i));
            return d;
        }
        if (!_parameters)
            return nullptr;
        const AVCodec* codec = avcodec_find_decoder(_parameters->codec_id);
        auto d = std::make_unique<AheadDecoder>();
        d->dec = codec ? avcodec_alloc_context3(codec) : nullptr;
        if (!d->dec || avcodec_parameters_to_context(d->dec, _parameters) < 0)
            return nullptr;
        d->dec->pkt_timebase = _timeBase;
        d->dec->thread_count = 1;  // the pool's threads are the threads
        d->dec->max_pixels = _maxPixels;
        if (avcodec_open2(d->dec, codec, nullptr) < 0)
            return nullptr;
        _all.push_back(std::move(d));
        return _all.back().get();
    }
    void Give(AheadDecoder* d) {
        std::lock_guard<std::mutex> guard(_lock);
        _idle.push_back(d);
    }

  private:
    AVCodecParameters* _parameters;
    AVRational _timeBase;
    int64_t _maxPixels;
    std::mutex _lock;
    std::vector<std::unique_ptr<AheadDecoder>> _all;
    std::vector<AheadDecoder*> _idle;
};

struct BlockFree {
    void operator()(unsigned char* block) const { std::free(block); }
};

// A frame decoded ahead. ok: the packet's picture, of the stream's size,
// at the time it was expected; dib or rgba: it converted at madeWidth x
// madeHeight, when that went well.
struct AheadFrame {
    bool ok = false;
    FramePtr picture;
    std::vector<uint8_t> dib;
    std::unique_ptr<unsigned char, BlockFree> rgba;
    int madeWidth = 0;
    int madeHeight = 0;
    size_t madeOffset = 0;
};

void FreePackets(std::deque<AVPacket*>* packets) {
    for (AVPacket*& pkt : *packets)
        av_packet_free(&pkt);
    packets->clear();
}

// One frame to decode ahead: the packet (a copy, the job's), and what to
// make of its picture: a DIB, or RGBA rows in the block (the job's; null
// when it could not be had).
struct AheadJob {
    std::shared_ptr<AheadDecoders> decoders;
    AVPacket* packet = nullptr;
    unsigned char* block = nullptr;
    bool standardTables = false;   // the picture inherits standard Huffman tables
    bool mayDefineTables = false;  // it may define Huffman tables
    int64_t pts = 0;
    int width = 0;
    int height = 0;
    int streamWidth = 0;  // as stored
    int streamHeight = 0;
    Orientation orientation;  // how the picture is turned before it converts
    bool rgba = false;
    size_t dibOffset = 0;  // where the DIB starts in its buffer
};

AheadFrame DecodeAhead(const AheadJob& job) {
    AheadFrame r;
    r.rgba.reset(job.block);
    AVPacket* packet = job.packet;
    AheadDecoder* d = packet ? job.decoders->Take(job.standardTables) : nullptr;
    if (d) {
        d->ownTables = d->ownTables || job.mayDefineTables;
        FramePtr picture(av_frame_alloc());
        if (picture && avcodec_send_packet(d->dec, packet) >= 0 &&
            avcodec_receive_frame(d->dec, picture.get()) >= 0 &&
            (job.pts == AV_NOPTS_VALUE || picture->best_effort_timestamp == job.pts) &&
            picture->width == job.streamWidth && picture->height == job.streamHeight) {
            r.ok = true;
            // RGBA straight from the planes where it can be had so.
            const bool direct =
                job.rgba && r.rgba && job.orientation.Upright() &&
                ConvertPictureToRgba(picture.get(), job.width, job.height, r.rgba.get());
            const AVFrame* upright = direct
                                         ? nullptr
                                         : ConvertUpright(picture.get(), job.orientation, job.width,
                                                          job.height, &d->sws, &d->bgr, &d->turned);
            if (direct) {
                r.madeWidth = job.width;
                r.madeHeight = job.height;
                r.madeOffset = job.dibOffset;
            } else if (upright && (!job.rgba || r.rgba)) {
                if (job.rgba)
                    CopyToRgba(upright, r.rgba.get());
                else
                    CopyToDib(upright, &r.dib, job.dibOffset);
                r.madeWidth = job.width;
                r.madeHeight = job.height;
                r.madeOffset = job.dibOffset;
            }
            r.picture = std::move(picture);
        } else {
            avcodec_flush_buffers(d->dec);
        }
        job.decoders->Give(d);
    }
    av_packet_free(&packet);
    return r;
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
    // An AVI without an index whose packets were counted: its time stamps
    // do not survive a seek and every packet passes for a key frame, so its
    // frames are known by where their packets stand in the file, and the
    // reader seeks to the packets it has seen decode as key frames.
    bool positional = false;
    std::vector<int64_t> packetPos;  // file order, increasing
    std::vector<int64_t> packetTs;   // the time stamp the reader gave each one
    std::vector<uint8_t> keyPacket;  // 1: decoded as a key frame
    // The container keeps no presentation times (AVI): a decoder that
    // reorders gives its pictures the times of the packets before them.
    bool untimed = false;
    bool collectTimes = false;  // while opening: the pictures' times are read from the packets
    // The presentation times of the pictures in order, when they are not
    // evenly spaced at the stream's rate (a variable frame rate): frame n is
    // the picture shown at times[n]. Empty: frame n is shown at n / fps.
    std::vector<int64_t> times;
    bool guessed = false;  // the index of the pictures since the seek is a guess
    // MP4 and Matroska time every packet: a packet's time says which
    // picture it holds, and pictures no other one refers to can be left
    // undecoded on the way to a later frame.
    bool everyPacketTimed = false;
    int64_t wanted = -1;      // the frame being decoded up to
    int64_t maxSkipped = -1;  // the last frame left undecoded since the seek
    bool noSkipping = false;
    bool inputDone = false;  // demuxer at the end, decoder drained
    bool decoderOpen = false;
    SwsContext* sws = nullptr;
    AVFrame* bgr = nullptr;  // the converted picture, before it becomes a DIB
    DecodeStats stats;
    // How pictures are turned (upright: not at all), and the last one
    // turned.
    Orientation orientation;
    AVFrame* turned = nullptr;

    // Reading ahead (Motion-JPEG on several threads): the frames on the
    // pool, oldest first, and the packets they came from, in the same
    // order.
    std::unique_ptr<VELMMediaJobQueue<AheadFrame>> ahead;
    std::deque<AVPacket*> aheadPackets;
    std::deque<unsigned> aheadDefined;  // the tables each of them defines
    // Packets read ahead and given back: the decoder's next input.
    std::deque<AVPacket*> pending;
    // The packets of frames taken from ahead that defined tables the track's
    // decoder has not seen, oldest first, each with the tables it was the
    // last to define: handed to that decoder when reading ahead stops.
    std::deque<std::pair<AVPacket*, unsigned>> definers;
    // A packet of the track that may define Huffman tables has gone to a
    // decoder or been read ahead: the track's decoder may no longer have the
    // standard ones.
    bool tablesDefined = false;
    int64_t nextAheadIndex = 0;  // the frame the next packet read ahead must be
    bool aheadEnded = false;     // nothing more to read ahead
    bool aheadOff = false;       // a frame that does not stand alone was met
    std::shared_ptr<AheadDecoders> decoders;

    ~Track() {
        ahead.reset();
        FreePackets(&aheadPackets);
        FreePackets(&pending);
        FreeDefiners();
        av_frame_free(&prev);
        av_frame_free(&cur);
        av_frame_free(&bgr);
        av_frame_free(&turned);
        avcodec_free_context(&dec);
        sws_freeContext(sws);
    }

    // The picture as the caller sees it, converted to BGR at the size;
    // null when that fails.
    const AVFrame* Convert(const AVFrame* picture, int width, int height) {
        return ConvertUpright(picture, orientation, width, height, &sws, &bgr, &turned);
    }

    void FreeDefiners() {
        for (auto& d : definers)
            av_packet_free(&d.first);
        definers.clear();
    }

    // Whether prev is the picture on screen at that index, which lies
    // between prev's and cur's: no frame left undecoded lies between.
    bool PrevShows(int64_t index) const {
        return prevIndex >= 0 && index >= prevIndex && index < curIndex &&
               (index == prevIndex || maxSkipped <= prevIndex);
    }
    // The number of the packet at that file position, or -1.
    int64_t PacketAt(int64_t pos) const {
        const auto it = std::lower_bound(packetPos.begin(), packetPos.end(), pos);
        return it != packetPos.end() && *it == pos ? it - packetPos.begin() : -1;
    }
    // The last packet at or before that one known to be a key frame (the
    // first packet counts as one).
    int64_t KeyPacketAtOrBefore(int64_t packet) const {
        packet = std::min<int64_t>(packet, static_cast<int64_t>(keyPacket.size()) - 1);
        while (packet > 0 && !keyPacket[packet])
            --packet;
        return std::max<int64_t>(packet, 0);
    }
    // The frame a packet read in order holds, by its time stamp (or its
    // place in the file); -1 when the packet does not say.
    int64_t FrameOfPacket(const AVPacket* pkt) const {
        if (positional)
            return PacketAt(pkt->pos);
        const int64_t pts = pkt->pts;
        if (pts == AV_NOPTS_VALUE || (pkt->dts != AV_NOPTS_VALUE && pkt->dts != pts))
            return -1;
        return IndexOf(pts);
    }

    // The frame shown at that time: the picture of that time in the
    // stream's own list of times, else (a stream evenly spaced) the time
    // counted in frames of the stream's rate.
    int64_t IndexOf(int64_t ts) const {
        if (times.empty())
            return EvenIndexOf(ts - startTs);
        if (ts <= times.front())
            return EvenIndexOf(ts - times.front());
        if (ts >= times.back())
            return static_cast<int64_t>(times.size()) - 1 + EvenIndexOf(ts - times.back());
        const auto after = std::lower_bound(times.begin(), times.end(), ts);
        const int64_t at = after - times.begin();
        // A time between two pictures' (rounded by a container): the nearer.
        return *after == ts || *after - ts <= ts - after[-1] ? at : at - 1;
    }
    int64_t TimestampOf(int64_t index) const {
        if (times.empty())
            return startTs + EvenSpan(index);
        const int64_t last = static_cast<int64_t>(times.size()) - 1;
        if (index <= 0)
            return times.front() + EvenSpan(index);
        if (index >= last)
            return times.back() + EvenSpan(index - last);
        return times[index];
    }
    int64_t EvenIndexOf(int64_t span) const {
        return av_rescale_q_rnd(span, st->time_base, av_inv_q(fps),
                                static_cast<AVRounding>(AV_ROUND_NEAR_INF));
    }
    int64_t EvenSpan(int64_t frames) const {
        return av_rescale_q(frames, av_inv_q(fps), st->time_base);
    }
    // Keeps the pictures' times (any order) as the frames' when they are
    // not those of frames evenly spaced at the stream's rate.
    void TakeTimes(std::vector<int64_t> shown) {
        std::sort(shown.begin(), shown.end());
        shown.erase(std::unique(shown.begin(), shown.end()), shown.end());
        times.clear();
        for (size_t i = 0; i < shown.size(); ++i) {
            if (EvenIndexOf(shown[i] - startTs) != static_cast<int64_t>(i)) {
                times = std::move(shown);
                info.variableRate = true;
                return;
            }
        }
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

int64_t MovieReader::FrameAt(int stream, int64_t units) const {
    if (stream < 0 || stream >= StreamCount() || units < 0)
        return -1;
    const Track& t = *_tracks[stream];
    if (t.times.empty())
        return -1;
    // A time a hair before a picture's (rounded to whole units) still
    // means that picture.
    const int64_t ts =
        t.times.front() + av_rescale_q_rnd(units, AVRational{1, 10000000}, t.st->time_base,
                                           static_cast<AVRounding>(AV_ROUND_UP));
    return std::upper_bound(t.times.begin(), t.times.end(), ts) - t.times.begin() - 1;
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

namespace {

// The whole samples of an MP4 track, from its index (which lists every
// sample): a file cut short keeps the index of all of them, and the samples
// it no longer holds, or holds in part, are no frames. Whether their
// decoding times are those of frames evenly spaced at the track's rate
// comes back in *even.
int64_t WholeMovSamples(AVStream* st, int64_t fileBytes, AVRational fps, bool* even) {
    const int entries = avformat_index_get_entries_count(st);
    int64_t whole = 0;
    *even = true;
    const AVIndexEntry* first = avformat_index_get_entry(st, 0);
    for (int i = 0; i < entries; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(st, i);
        if (!e || !first)
            break;
        if (fileBytes <= 0 || e->pos + e->size <= fileBytes)
            ++whole;
        if (av_rescale_q_rnd(e->timestamp - first->timestamp, st->time_base, av_inv_q(fps),
                             static_cast<AVRounding>(AV_ROUND_NEAR_INF)) != i)
            *even = false;
    }
    return whole;
}

}  // namespace

bool MovieReader::ReadMovIndex(Track& t, int64_t fileBytes) {
    bool even = true;
    const int64_t whole = WholeMovSamples(t.st, fileBytes, t.fps, &even);
    const bool cut = t.info.frames < 0 || whole < t.info.frames;
    if (cut)
        t.info.frames = whole;
    // Times not evenly spaced, or pictures lost from the end (those kept
    // may be shown after the ones lost): each picture's time is read from
    // its packet.
    return !even || cut;
}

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
    // Whether each stream came with an index (the AVI reader adds to it
    // while it reads one that has none, the probe below included).
    std::vector<bool> indexed(_ic->nb_streams);
    for (unsigned i = 0; i < _ic->nb_streams; ++i)
        indexed[i] = avformat_index_get_entries_count(_ic->streams[i]) > 0;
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
    bool anyTimesToCollect = false;
    const bool mov = std::strncmp(_ic->iformat->name, "mov,", 4) == 0;
    const bool avi = std::strcmp(_ic->iformat->name, "avi") == 0;
    const bool autoRotate = AutoRotate();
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
        t->untimed = std::strcmp(_ic->iformat->name, "avi") == 0;
        t->everyPacketTimed = std::strncmp(_ic->iformat->name, "mov,", 4) == 0 ||
                              std::strncmp(_ic->iformat->name, "matroska", 8) == 0;
        // Sizes as shown: turned upright, unless the setting keeps them as
        // stored.
        const Orientation shown = StreamOrientation(st);
        t->info.rotation = shown.CounterClockwise();
        t->info.mirrored = shown.mirrored;
        t->info.turned = autoRotate && !shown.Upright();
        if (t->info.turned)
            t->orientation = shown;
        t->info.width = t->orientation.SwapsSides() ? par->height : par->width;
        t->info.height = t->orientation.SwapsSides() ? par->width : par->height;
        t->info.rate = fps.num;
        t->info.scale = fps.den;
        uint32_t tag = par->codec_tag;
        if (tag == 0) {
            static const AVCodecTag* const tags[] = {avformat_get_riff_video_tags(), nullptr};
            tag = par->codec_id == AV_CODEC_ID_RAWVIDEO ? VEL_FOURCC_DIB
                                                        : av_codec_get_tag(tags, par->codec_id);
        }
        t->info.fourcc = tag;
        t->info.alpha = StreamHasAlpha(st);
        t->info.frames = st->nb_frames > 0 && st->nb_frames <= maxFrames ? st->nb_frames : -1;
        // An AVI without its index (a recording killed, or a file cut
        // short) holds the frames its chunks hold, whatever its headers say.
        if (avi && !indexed[i])
            t->info.frames = -1;
        if (mov && indexed[i])
            t->collectTimes = ReadMovIndex(*t, fileBytes);
        // Matroska gives neither the count nor every picture's time before
        // its packets are read.
        t->collectTimes = t->collectTimes || (t->everyPacketTimed && t->info.frames < 0);
        anyUnknownCount = anyUnknownCount || t->info.frames < 0;
        anyTimesToCollect = anyTimesToCollect || t->collectTimes;
        _tracks.push_back(std::move(t));
    }
    bool rewound = true;
    if (anyUnknownCount || anyTimesToCollect) {
        // The container does not say how many frames it holds, or when its
        // pictures are shown: read the packets once (no decoding) and go
        // back to the start. An AVI without an index (a killed recording)
        // keeps where each packet stands.
        std::vector<Track*> byStream(_ic->nb_streams, nullptr);
        for (auto& t : _tracks) {
            if (t->info.frames < 0) {
                byStream[t->streamIndex] = t.get();
                t->positional = avi && !indexed[t->streamIndex];
            }
        }
        std::vector<Track*> byTimes(_ic->nb_streams, nullptr);
        for (auto& t : _tracks) {
            if (t->collectTimes)
                byTimes[t->streamIndex] = t.get();
        }
        std::vector<std::vector<int64_t>> shown(_ic->nb_streams);
        std::vector<int64_t> counts(_ic->nb_streams, 0);
        AVPacket* pkt = av_packet_alloc();
        if (!pkt)
            return AVIERR_MEMORY;
        while (av_read_frame(_ic, pkt) >= 0) {
            if (pkt->stream_index >= 0 &&
                static_cast<unsigned>(pkt->stream_index) < _ic->nb_streams) {
                ++counts[pkt->stream_index];
                Track* t = byTimes[pkt->stream_index];
                if (t && !(pkt->flags & (AV_PKT_FLAG_DISCARD | AV_PKT_FLAG_CORRUPT))) {
                    if (pkt->pts == AV_NOPTS_VALUE)
                        t->collectTimes = false;
                    else
                        shown[pkt->stream_index].push_back(pkt->pts);
                }
                t = byStream[pkt->stream_index];
                if (t && t->positional) {
                    const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
                    if (pkt->pos < 0 || ts == AV_NOPTS_VALUE ||
                        (!t->packetPos.empty() &&
                         (pkt->pos <= t->packetPos.back() || ts <= t->packetTs.back()))) {
                        t->positional = false;
                    } else {
                        t->packetPos.push_back(pkt->pos);
                        t->packetTs.push_back(ts);
                    }
                }
            }
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
        for (auto& t : _tracks) {
            if (t->info.frames < 0)
                t->info.frames = counts[t->streamIndex];
            if (t->collectTimes) {
                t->TakeTimes(std::move(shown[t->streamIndex]));
                if (!t->times.empty())
                    t->info.frames = static_cast<int64_t>(t->times.size());
            }
            if (!t->positional || t->packetPos.empty()) {
                t->positional = false;
                std::vector<int64_t>().swap(t->packetPos);
                std::vector<int64_t>().swap(t->packetTs);
            } else {
                t->keyPacket.assign(t->packetPos.size(), 0);
                t->keyPacket[0] = 1;
            }
        }
        rewound = Rewind();
    }
    for (auto& t : _tracks) {
        // From the first picture to the end of the last one, which lasts a
        // frame of the average rate.
        const int64_t span = t->times.empty() ? t->EvenSpan(t->info.frames)
                                              : t->times.back() - t->times.front() + t->EvenSpan(1);
        t->info.durationUnits = av_rescale_q(span, t->st->time_base, AVRational{1, 10000000});
    }
    _atStart = rewound;
    _positionOwner = -1;
    _threads = VELMMediaThreadPool::GetThreadCount();
    return AVIERR_OK;
}

bool MovieReader::Rewind() {
    // The counted AVI goes back to its first frame's chunk; the MPEG
    // streams, which seek by searching for time stamps, to their first
    // byte; the others to the time they start at. When that fails, the
    // first read seeks.
    if (_tracks.size() == 1 && _tracks[0]->positional) {
        Track& t = *_tracks[0];
        return av_seek_frame(_ic, t.streamIndex, t.packetTs[0], AVSEEK_FLAG_BACKWARD) >= 0;
    }
    const char* name = _ic->iformat->name;
    if (std::strcmp(name, "mpeg") == 0 || std::strcmp(name, "mpegts") == 0 ||
        std::strcmp(name, "mpegvideo") == 0)
        return av_seek_frame(_ic, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
    if (_tracks.empty())
        return false;
    const Track& t = *_tracks[0];
    return av_seek_frame(_ic, t.streamIndex, t.startTs, AVSEEK_FLAG_BACKWARD) >= 0;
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
    if (t.positional)
        return SeekToPacket(t, 0);
    ++t.stats.seeks;
    if (av_seek_frame(_ic, t.streamIndex, 0, AVSEEK_FLAG_BYTE) < 0) {
        // Containers that cannot go back by bytes (MP4) find their first
        // key frame by its time.
        if (av_seek_frame(_ic, t.streamIndex, t.startTs, AVSEEK_FLAG_BACKWARD) < 0)
            return false;
    }
    ForgetDecoded(t);
    return true;
}

bool MovieReader::SeekToPacket(Track& t, int64_t packet) {
    ++t.stats.seeks;
    // The AVI reader indexed every chunk it read, by the time stamp it gave
    // it: that time finds the chunk again.
    if (av_seek_frame(_ic, t.streamIndex, t.packetTs[packet], AVSEEK_FLAG_BACKWARD) < 0)
        return false;
    ForgetDecoded(t);
    return true;
}

bool MovieReader::Land(Track& t, int64_t index) {
    if (t.positional) {
        const int64_t key = t.KeyPacketAtOrBefore(index);
        if (SeekToPacket(t, key) && DecodeUpTo(t, -1) && t.curIndex <= index)
            return true;
        return key > 0 && SeekToPacket(t, 0) && DecodeUpTo(t, -1);
    }
    // A seek by time lands where the demuxer thinks the frame's key frame
    // is: an MPEG program stream searches for time stamps and may land
    // after it, or on a picture that needs the ones before. The first
    // picture decoded must be a key frame at or before the frame; otherwise
    // the seek goes further back, a second, two, four, ... and at last to
    // the start of the file.
    constexpr int kTries = 6;
    const int64_t second = std::max<int64_t>(1, std::llround(av_q2d(t.fps)));
    const int64_t most = 4 * second;
    int64_t target = index;
    int64_t span = second;
    for (int i = 0; i < kTries && target >= 0; ++i) {
        if (!Seek(t, target))
            break;
        if (DecodeUpTo(t, -1)) {
            const bool key = t.cur->key_frame;
            // A guessed index is placed by the next picture that has a time
            // of its own: small pictures share a packet of the stream, and
            // only the first one that starts in it is timed. Until then the
            // numbers of the pictures are not known.
            int64_t after = 0;  // pictures decoded after the first one
            while (t.guessed && after < most && DecodeUpTo(t, 0, true))
                ++after;
            const int64_t landed = t.curIndex - after;
            if (!t.guessed && key && landed <= index &&
                (t.curIndex <= index || t.prevIndex == index))
                return true;
            if (!t.guessed)
                target = std::min(target, landed);
        }
        target -= span;
        span *= 2;
    }
    return SeekToFileStart(t) && DecodeUpTo(t, -1);
}

void MovieReader::ForgetDecoded(Track& t) {
    t.ahead.reset();
    FreePackets(&t.aheadPackets);
    t.aheadDefined.clear();
    FreePackets(&t.pending);
    // The tables stay across the flush, as they would had the track's
    // decoder made the frames taken from ahead.
    HandOverTables(t);
    if (t.decoderOpen)
        avcodec_flush_buffers(t.dec);
    av_frame_unref(t.prev);
    av_frame_unref(t.cur);
    t.prevIndex = t.curIndex = -1;
    t.firstPacketIndex = -1;
    t.guessed = false;
    t.maxSkipped = -1;
    t.inputDone = false;
    _positionOwner = t.self;
    _atStart = false;
}

AVPacket* MovieReader::NextPacket(Track& t) {
    if (!t.pending.empty()) {
        AVPacket* pkt = t.pending.front();
        t.pending.pop_front();
        return pkt;
    }
    AVPacket* pkt = av_packet_alloc();
    if (!pkt)
        return nullptr;
    for (;;) {
        const int err = av_read_frame(_ic, pkt);
        if (err < 0) {
            av_packet_free(&pkt);
            return nullptr;
        }
        if (pkt->stream_index == t.streamIndex)
            break;
        av_packet_unref(pkt);
    }
    if (t.firstPacketIndex < 0) {
        const int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
        if (t.positional)
            t.firstPacketIndex = t.PacketAt(pkt->pos);
        else if (ts != AV_NOPTS_VALUE)
            t.firstPacketIndex = t.IndexOf(ts);
    }
    return pkt;
}

// Feeds the decoder the next packet of the track; false at the end of the
// file (the decoder has then been told to drain).
bool MovieReader::ReadPacketFor(Track& t) {
    AVPacket* pkt = NextPacket(t);
    if (!pkt) {
        avcodec_send_packet(t.dec, nullptr);
        return false;
    }
    if (_threads > 1 && t.st->codecpar->codec_id == AV_CODEC_ID_MJPEG &&
        MayDefineHuffmanTables(pkt))
        t.tablesDefined = true;
    // On the way to a later frame, the pictures no other picture refers
    // to and that are shown before the frame (and before the one ahead of
    // it) are not decoded. Only where every packet has its own time.
    int64_t shown = -1;
    if (t.everyPacketTimed && pkt->pts != AV_NOPTS_VALUE)
        shown = t.IndexOf(pkt->pts);
    else if (t.positional && t.dec->has_b_frames == 0)
        shown = t.PacketAt(pkt->pos);
    const bool skip = !t.noSkipping && shown >= 0 && shown < t.wanted - 1;
    t.dec->skip_frame = skip ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;
    if (skip)
        t.maxSkipped = std::max(t.maxSkipped, shown);
    // A damaged packet is skipped; the decoder goes on with the next one.
    avcodec_send_packet(t.dec, pkt);
    av_packet_free(&pkt);
    return true;
}

void MovieReader::FillAhead(Track& t, int width, int height, const Output& out) {
    const bool rgba = out.rgba != nullptr;
    while (!t.aheadEnded && !t.ahead->Full()) {
        AVPacket* pkt = NextPacket(t);
        if (!pkt) {
            t.aheadEnded = true;
            break;
        }
        // The index the track's decoder would give the picture, whatever
        // the packets before it: the presentation time, which the decoding
        // time (when there is one) agrees with.
        const int64_t pts = pkt->pts;
        const int64_t packetFrame = t.FrameOfPacket(pkt);
        const bool timed = packetFrame >= 0;
        t.aheadPackets.push_back(pkt);
        const JpegTables tables = ScanJpeg(pkt->data, pkt->size);
        t.aheadDefined.push_back(tables.defined);
        // A picture that inherits tables goes ahead only when they are
        // standard Huffman ones and no packet of the track that went to a
        // decoder before it may have defined others: the track's decoder
        // still has the standard ones then, and a decoder of its own that
        // never saw such a packet too.
        const bool standardTables = tables.inherited != 0 &&
                                    (tables.inherited & ~kStandardHuffmanSlots) == 0 &&
                                    !t.tablesDefined;
        const bool mayDefineTables = MayDefineHuffmanTables(pkt);
        if (mayDefineTables)
            t.tablesDefined = true;
        if (!timed || packetFrame != t.nextAheadIndex || !tables.baseline ||
            (tables.inherited != 0 && !standardTables)) {
            // Decoded in its place by the track's decoder, when its turn
            // comes.
            t.aheadEnded = true;
            t.ahead->Push([] { return AheadFrame(); });
            break;
        }
        ++t.nextAheadIndex;
        AheadJob job;
        job.decoders = t.decoders;
        job.packet = av_packet_clone(pkt);
        job.pts = t.positional ? AV_NOPTS_VALUE : pts;
        job.width = width;
        job.height = height;
        job.streamWidth = t.st->codecpar->width;
        job.streamHeight = t.st->codecpar->height;
        job.orientation = t.orientation;
        job.rgba = rgba;
        job.dibOffset = out.dibOffset;
        job.standardTables = standardTables;
        job.mayDefineTables = mayDefineTables;
        // The block is taken here, on the thread that frees the blocks the
        // reader hands out: one freed there goes back to where it came from
        // and is taken again at once, its pages still mapped. (A block of a
        // pool thread's heap, freed here, shrinks that heap, and the next
        // one is mapped again page by page.)
        if (rgba) {
            job.block = static_cast<unsigned char*>(
                std::malloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 4));
        }
        t.ahead->Push([job] { return DecodeAhead(job); });
    }
}

void MovieReader::StopAhead(Track& t) {
    if (!t.ahead)
        return;
    t.ahead.reset();
    // The packets read ahead go to the track's decoder before any other.
    t.pending.insert(t.pending.begin(), t.aheadPackets.begin(), t.aheadPackets.end());
    t.aheadPackets.clear();
    t.aheadDefined.clear();
    HandOverTables(t);
}

void MovieReader::HandOverTables(Track& t) {
    if (t.definers.empty())
        return;
    // The track's decoder has not seen the frames decoded ahead: the
    // packets that last defined each of their tables give it the tables it
    // would have kept from them, oldest first.
    AVFrame* scratch = av_frame_alloc();
    for (auto& d : t.definers) {
        if (scratch && t.decoderOpen && avcodec_send_packet(t.dec, d.first) >= 0) {
            while (avcodec_receive_frame(t.dec, scratch) >= 0)
                av_frame_unref(scratch);
        }
    }
    av_frame_free(&scratch);
    t.FreeDefiners();
}

bool MovieReader::TakeAhead(Track& t, int64_t index, int width, int height, const Output& out) {
    if (index != t.curIndex + 1 || t.inputDone || width > kMaxFrameSide || height > kMaxFrameSide) {
        StopAhead(t);
        return false;
    }
    if (!t.ahead) {
        if (!t.decoders)
            t.decoders = std::make_shared<AheadDecoders>(t.st, DecoderMaxPixels());
        t.ahead = std::make_unique<VELMMediaJobQueue<AheadFrame>>(kAheadPerThread * _threads);
        t.nextAheadIndex = index;
        t.aheadEnded = false;
    }
    FillAhead(t, width, height, out);
    if (t.ahead->Empty()) {
        StopAhead(t);
        return false;
    }
    AheadFrame frame = t.ahead->Pop();
    if (!frame.ok || !VELImagePixelsAllowed(frame.picture->width, frame.picture->height)) {
        // The track's decoder decodes this one, and those after it.
        if (!frame.ok)
            t.aheadOff = true;
        StopAhead(t);
        return false;
    }
    AVPacket* pkt = t.aheadPackets.front();
    t.aheadPackets.pop_front();
    const unsigned defined = t.aheadDefined.front();
    t.aheadDefined.pop_front();
    // Its tables replace those of the packets before it.
    for (auto& d : t.definers)
        d.second &= ~defined;
    for (size_t i = 0; i < t.definers.size();) {
        if (t.definers[i].second == 0) {
            av_packet_free(&t.definers[i].first);
            t.definers.erase(t.definers.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    if (defined != 0)
        t.definers.emplace_back(pkt, defined);
    else
        av_packet_free(&pkt);
    // The frame is the track's now, as if its decoder had made it.
    ++t.stats.framesDecoded;
    ++t.stats.framesAhead;
    std::swap(t.prev, t.cur);
    t.prevIndex = t.curIndex;
    av_frame_unref(t.cur);
    av_frame_move_ref(t.cur, frame.picture.get());
    t.curIndex = index;
    bool converted = true;
    const bool made = frame.madeWidth == width && frame.madeHeight == height &&
                      (out.rgba ? frame.rgba != nullptr
                                : frame.rgba == nullptr && frame.madeOffset == out.dibOffset);
    if (made && out.rgba) {
        *out.rgba = frame.rgba.release();
    } else if (made) {
        out.dib->swap(frame.dib);
    } else {
        const AVFrame* upright = t.Convert(t.cur, width, height);
        converted = upright && Deliver(upright, out);
    }
    // The next frames are decoded while the caller works.
    FillAhead(t, width, height, out);
    return converted;
}

bool MovieReader::DecodeUpTo(Track& t, int64_t index, bool onePicture) {
    AVFrame* frame = av_frame_alloc();
    if (!frame)
        return false;
    bool found = false;
    int failures = 0;
    t.wanted = onePicture ? -1 : index;
    while (!found) {
        const int err = avcodec_receive_frame(t.dec, frame);
        if (err == AVERROR(EAGAIN)) {
            if (t.inputDone)
                break;
            // The picture before the last one is not the one asked for:
            // given back before the decoder takes the next picture's
            // buffer, as ffmpeg gives its pictures back, so that the
            // decoder takes the buffers it takes in ffmpeg (a damaged
            // picture keeps what its buffer held where it is not decoded).
            if (t.prevIndex >= 0) {
                av_frame_unref(t.prev);
                t.prevIndex = -1;
            }
            if (!ReadPacketFor(t))
                t.inputDone = true;
            continue;
        }
        if (err == AVERROR_EOF) {
            t.inputDone = true;
            break;
        }
        if (err < 0) {
            // A damaged packet (a decoder on frame threads says so here):
            // the decoder goes on with the next one, as ffmpeg's does.
            if (++failures > kMostFailuresInARow)
                break;
            continue;
        }
        failures = 0;
        ++t.stats.framesDecoded;
        int64_t frameIndex;
        const int64_t packet = t.positional ? t.PacketAt(frame->pkt_pos) : -1;
        if (packet >= 0 && frame->key_frame)
            t.keyPacket[packet] = 1;
        if (t.positional && t.dec->has_b_frames == 0) {
            // One picture a packet, in the order of the packets.
            frameIndex = packet >= 0 ? packet : t.curIndex + 1;
        } else if ((t.positional || (t.untimed && frame->pts == AV_NOPTS_VALUE)) &&
                   t.dec->has_b_frames > 0) {
            // No presentation times (AVI) and a decoder that reorders: the
            // packet times run ahead of the pictures by the reorder delay, so
            // count pictures from the first packet read since the open or
            // the seek, which is a key frame shown first.
            frameIndex =
                t.curIndex >= 0 ? t.curIndex + 1 : std::max<int64_t>(t.firstPacketIndex, 0);
        } else if (frame->pts == AV_NOPTS_VALUE && !t.untimed && t.curIndex >= 0) {
            // A picture without a time of its own (an MPEG stream times only
            // the first picture a packet starts): the one after the last.
            frameIndex = t.curIndex + 1;
        } else {
            const int64_t ts = frame->best_effort_timestamp;
            frameIndex = ts != AV_NOPTS_VALUE ? t.IndexOf(ts) : t.curIndex + 1;
            if (frame->pts == AV_NOPTS_VALUE && !t.untimed) {
                // The first picture after a seek, its time guessed from the
                // packet's decoding time: the next picture that has a time
                // of its own places it.
                t.guessed = true;
            } else if (t.guessed && frame->pts != AV_NOPTS_VALUE) {
                const int64_t shift = frameIndex - (t.curIndex + 1);
                if (t.curIndex + shift >= 0 && (t.prevIndex < 0 || t.prevIndex + shift >= 0)) {
                    t.curIndex += shift;
                    if (t.prevIndex >= 0)
                        t.prevIndex += shift;
                }
                t.guessed = false;
            }
        }
        if (frameIndex <= t.curIndex)
            frameIndex = t.curIndex + 1;  // keep the order strict
        std::swap(t.prev, t.cur);
        t.prevIndex = t.curIndex;
        av_frame_unref(t.cur);
        av_frame_move_ref(t.cur, frame);
        t.curIndex = frameIndex;
        found = onePicture || t.curIndex >= index;
    }
    av_frame_free(&frame);
    return found;
}

bool MovieReader::ReadFrame(int stream, int64_t index, int width, int height,
                            std::vector<uint8_t>* dib, size_t offset) {
    Output out;
    out.dib = dib;
    out.dibOffset = offset;
    return Read(stream, index, width, height, out);
}

unsigned char* MovieReader::ReadFrameRgba(int stream, int64_t index, int width, int height) {
    unsigned char* rgba = nullptr;
    Output out;
    out.rgba = &rgba;
    if (!Read(stream, index, width, height, out)) {
        std::free(rgba);
        return nullptr;
    }
    return rgba;
}

bool MovieReader::Read(int stream, int64_t index, int width, int height, const Output& out) {
    if (stream < 0 || stream >= StreamCount() || index < 0)
        return false;
    Track& t = *_tracks[stream];
    if (!t.decoderOpen) {
        const AVCodec* codec = AlphaDecoder(t.st);
        if (!codec)
            codec = avcodec_find_decoder(t.st->codecpar->codec_id);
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
    // Frames the stream does not have are not looked for.
    if (t.info.frames > 0 && index >= t.info.frames)
        return false;
    // Another stream moved the demuxer since this one decoded, or the
    // packets were counted: start again from a known place.
    bool seek = _positionOwner != stream && !_atStart;
    _atStart = false;
    _positionOwner = stream;
    if (!seek && _threads > 1 && !t.aheadOff && t.st->codecpar->codec_id == AV_CODEC_ID_MJPEG &&
        index > t.curIndex) {
        const int outW = width > 0 ? width : t.info.width;
        const int outH = height > 0 ? height : t.info.height;
        if (TakeAhead(t, index, outW, outH, out))
            return true;
        if (t.curIndex == index)
            return false;  // taken, not converted: as the usual path ends
    }
    if (seek) {
        // Decided.
    } else if (t.curIndex >= 0 && index < t.curIndex) {
        // Backwards; the frame before the last one may still be at hand.
        seek = !t.PrevShows(index);
    } else if (index > t.curIndex + 1) {
        // Forwards past at least one frame: a seek and the decode from the
        // key frame before the frame, when that key frame lies beyond the
        // next frame; otherwise decoding on from here costs less.
        if (t.positional) {
            seek = t.KeyPacketAtOrBefore(index) > t.curIndex + 1;
        } else if (const AVIndexEntry* e = avformat_index_get_entry_from_timestamp(
                       t.st, t.TimestampOf(index), AVSEEK_FLAG_BACKWARD)) {
            seek = t.IndexOf(e->timestamp) > t.curIndex + 1;
        } else {
            seek = index - t.curIndex > kFarAhead;
        }
    }
    if (seek && !Land(t, index))
        return false;

    const AVFrame* picture = nullptr;
    if (t.curIndex >= 0 && index == t.curIndex) {
        picture = t.cur;
    } else if (t.PrevShows(index)) {
        picture = t.prev;  // no frame of its own: the one on screen then
    } else if (t.curIndex > index && t.prevIndex < 0 && seek) {
        picture = t.cur;  // before the first picture of the file: the first one
    } else {
        if (!DecodeUpTo(t, index))
            return false;
        if (!seek && t.prevIndex < 0 && t.curIndex > index) {
            // The first picture since the open is later than the frame:
            // going back to the start did not find the first one.
            if (!Land(t, index))
                return false;
            if (t.curIndex < index && !DecodeUpTo(t, index))
                return false;
        }
        if (t.curIndex != index && t.prevIndex >= 0 && !t.PrevShows(index)) {
            // The stream has no frame of that index, and frames before it
            // were left undecoded: decoded again, all of them.
            t.noSkipping = true;
            const bool again = Land(t, index) && (t.curIndex >= index || DecodeUpTo(t, index));
            t.noSkipping = false;
            if (!again)
                return false;
        }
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
    if (out.rgba && t.orientation.Upright()) {
        // RGBA straight from the planes where it can be had so.
        auto* block = static_cast<unsigned char*>(
            std::malloc(static_cast<size_t>(outW) * static_cast<size_t>(outH) * 4));
        if (block && ConvertPictureToRgba(picture, outW, outH, block)) {
            *out.rgba = block;
            return true;
        }
        std::free(block);
    }
    const AVFrame* upright = t.Convert(picture, outW, outH);
    if (!upright || !Deliver(upright, out))
        return false;
    // RGBA frames carry the picture's alpha where it has one (frames turned
    // upright keep the alpha of 0 that BGR2RGBA gives).
    if (out.rgba && !t.info.turned)
        CopyAlpha(picture, outW, outH, *out.rgba);
    return true;
}

bool MovieReader::Deliver(const AVFrame* bgr, const Output& out) {
    if (out.rgba) {
        *out.rgba = static_cast<unsigned char*>(
            std::malloc(static_cast<size_t>(bgr->width) * static_cast<size_t>(bgr->height) * 4));
        if (!*out.rgba)
            return false;
        CopyToRgba(bgr, *out.rgba);
        return true;
    }
    CopyToDib(bgr, out.dib, out.dibOffset);
    return true;
}

}  // namespace velplatform
