#include "backends/vfw/VELFFmpegAudioExtractor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "backends/vfw/VELVfwCompressors.h"
#include "host/VELSystem.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
#include <libswresample/swresample.h>
}

namespace {

constexpr int kBytesPerSample = 2;  // 16-bit PCM
constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// The fmt chunk: WAVEFORMATEX with its cbSize (18 bytes), or
// WAVEFORMATEXTENSIBLE (40 bytes).
constexpr uint32_t kFmtPlain = 18;
constexpr uint32_t kFmtExtensible = 40;
// What the 32-bit RIFF size can count, and what a stream that cannot be
// sought back into says for sizes it does not know.
constexpr uint64_t kMaxRiffSize = 0xFFFFFFFFull;
constexpr uint32_t kUnknownSize = 0xFFFFFFFFu;
// KSDATAFORMAT_SUBTYPE_PCM, {00000001-0000-0010-8000-00AA00389B71}.
constexpr uint8_t kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                       0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

void Put16(std::vector<uint8_t>& b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
void PutCode(std::vector<uint8_t>& b, const char* code) {
    b.insert(b.end(), code, code + 4);
}

// The header up to the start of the samples, with the sizes for dataBytes
// of samples (kUnknownSize for both when unknown).
std::vector<uint8_t> WavHeader(int rate, int channels, uint64_t channelMask, uint32_t dataBytes,
                               bool known) {
    const bool extensible = channels > 2;
    const uint32_t fmtBytes = extensible ? kFmtExtensible : kFmtPlain;
    const uint32_t headerBytes = 4 + 8 + fmtBytes + 8;
    std::vector<uint8_t> b;
    PutCode(b, "RIFF");
    Put32(b, known ? headerBytes + dataBytes : kUnknownSize);  // RIFF size
    PutCode(b, "WAVE");
    PutCode(b, "fmt ");
    Put32(b, fmtBytes);
    Put16(b, extensible ? kFormatExtensible : kFormatPcm);               // wFormatTag
    Put16(b, static_cast<uint32_t>(channels));                           // nChannels
    Put32(b, static_cast<uint32_t>(rate));                               // nSamplesPerSec
    Put32(b, static_cast<uint32_t>(rate) * channels * kBytesPerSample);  // nAvgBytesPerSec
    Put16(b, static_cast<uint32_t>(channels * kBytesPerSample));         // nBlockAlign
    Put16(b, kBytesPerSample * 8);                                       // wBitsPerSample
    Put16(b, extensible ? 22 : 0);                                       // cbSize
    if (extensible) {
        Put16(b, kBytesPerSample * 8);                         // wValidBitsPerSample
        Put32(b, static_cast<uint32_t>(channelMask));          // dwChannelMask
        b.insert(b.end(), kPcmSubFormat, kPcmSubFormat + 16);  // SubFormat
    }
    PutCode(b, "data");
    Put32(b, known ? dataBytes : kUnknownSize);  // data size
    return b;
}

// The speakers of the channels for WAVE_FORMAT_EXTENSIBLE. A layout that
// names none (PCM in Matroska) counts as the usual one of its channel count,
// as ffmpeg takes it.
uint64_t SpeakerMask(const AVChannelLayout& layout) {
    if (layout.order == AV_CHANNEL_ORDER_NATIVE)
        return layout.u.mask;
    AVChannelLayout usual{};
    av_channel_layout_default(&usual, layout.nb_channels);
    const uint64_t mask = usual.order == AV_CHANNEL_ORDER_NATIVE ? usual.u.mask : 0;
    av_channel_layout_uninit(&usual);
    return mask;
}

}  // namespace

struct VELFFmpegAudioExtractor::State {
    AVFormatContext* ic = nullptr;
    AVStream* st = nullptr;
    int audioStreams = 0;
    int64_t framesWritten = 0;
    int writtenRate = 0;
    int writtenChannels = 0;
    int systemError = 0;
    // What Open was given, to read the file again from its start.
    std::string path;
    int number = 0;
    bool read = false;  // the demuxer has moved since the file was opened

    ~State() { avformat_close_input(&ic); }
};

namespace {

// The output and what was made of it.
class WavOutput {
  public:
    ~WavOutput() {
        if (_file)
            std::fclose(_file);
    }

    // kOk, kOutputExists or kCannotWrite (errno in *error). `replace` lets
    // a regular file that exists be written over.
    VELFFmpegAudioExtractor::Result Create(const char* path, bool replace, int* error) {
        _path = path;
        struct stat link;
        int fd = -1;
        if (::lstat(path, &link) != 0) {
            if (errno != ENOENT) {
                *error = errno;
                return VELFFmpegAudioExtractor::kCannotWrite;
            }
            fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            _created = fd >= 0;
        } else {
            struct stat target;
            if (::stat(path, &target) != 0) {
                if (!S_ISLNK(link.st_mode) || errno != ENOENT) {
                    *error = errno;
                    return VELFFmpegAudioExtractor::kCannotWrite;
                }
                // A link to nothing yet: what it names is made.
                fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
                _created = fd >= 0;
                _linked = true;
            } else if (S_ISREG(target.st_mode)) {
                if (!replace)
                    return VELFFmpegAudioExtractor::kOutputExists;
                fd = ::open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
            } else if (S_ISDIR(target.st_mode)) {
                *error = EISDIR;
                return VELFFmpegAudioExtractor::kCannotWrite;
            } else {
                fd = ::open(path, O_WRONLY | O_CLOEXEC);  // a device or a pipe
            }
        }
        if (fd < 0) {
            *error = errno;
            return VELFFmpegAudioExtractor::kCannotWrite;
        }
        _file = ::fdopen(fd, "wb");
        if (!_file) {
            *error = errno;
            ::close(fd);
            Discard();
            return VELFFmpegAudioExtractor::kCannotWrite;
        }
        struct stat opened;
        _seekable = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
        return VELFFmpegAudioExtractor::kOk;
    }

    bool Write(const void* data, size_t bytes, int* error) {
        if (bytes && std::fwrite(data, 1, bytes, _file) != bytes) {
            *error = errno ? errno : EIO;
            return false;
        }
        return true;
    }

    // The sizes filled in, the file closed.
    bool Finish(const std::vector<uint8_t>& header, int* error) {
        bool ok = true;
        if (_seekable) {
            ok = std::fflush(_file) == 0 && std::fseek(_file, 0, SEEK_SET) == 0 &&
                 std::fwrite(header.data(), 1, header.size(), _file) == header.size();
        }
        if (!ok)
            *error = errno ? errno : EIO;
        const int closed = std::fclose(_file);
        _file = nullptr;
        if (ok && closed != 0) {
            *error = errno ? errno : EIO;
            ok = false;
        }
        return ok;
    }

    bool Seekable() const { return _seekable; }

    // A file this run made goes again; what was there before stays.
    void Discard() {
        if (_file) {
            std::fclose(_file);
            _file = nullptr;
        }
        if (_created) {
            if (_linked) {
                char target[4096];
                const ssize_t n = ::readlink(_path.c_str(), target, sizeof target - 1);
                if (n > 0) {
                    target[n] = '\0';
                    std::string named = target;
                    if (named[0] != '/') {
                        const size_t slash = _path.rfind('/');
                        if (slash != std::string::npos)
                            named = _path.substr(0, slash + 1) + named;
                    }
                    ::unlink(named.c_str());
                }
            } else {
                ::unlink(_path.c_str());
            }
            _created = false;
        }
    }

  private:
    std::string _path;
    std::FILE* _file = nullptr;
    bool _created = false;
    bool _linked = false;
    bool _seekable = false;
};

struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct SwrFree {
    void operator()(SwrContext* s) const { swr_free(&s); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};

}  // namespace

VELFFmpegAudioExtractor::VELFFmpegAudioExtractor() : _state(new State) {}

VELFFmpegAudioExtractor::~VELFFmpegAudioExtractor() = default;

VELFFmpegAudioExtractor::Result VELFFmpegAudioExtractor::Open(const char* path, int number) {
    velplatform::QuietFFmpeg();
    _state.reset(new State);
    _state->path = path ? path : "";
    _state->number = number;
    if (!path || !VELIsRegularFile(path)) {
        _state->systemError = errno ? errno : ENOENT;
        return kFileOpen;
    }
    const int err = avformat_open_input(&_state->ic, path, nullptr, nullptr);
    if (err < 0) {
        if (err == AVERROR(ENOENT) || err == AVERROR(EACCES)) {
            _state->systemError = AVUNERROR(err);
            return kFileOpen;
        }
        return kNotAMovie;
    }
    if (avformat_find_stream_info(_state->ic, nullptr) < 0)
        return kNotAMovie;
    for (unsigned i = 0; i < _state->ic->nb_streams; ++i) {
        AVStream* st = _state->ic->streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) {
            st->discard = AVDISCARD_ALL;
            continue;
        }
        if (_state->audioStreams++ == number)
            _state->st = st;
        else
            st->discard = AVDISCARD_ALL;
    }
    if (_state->audioStreams == 0)
        return kNoAudio;
    if (number < 0 || !_state->st)
        return kNoSuchStream;
    return kOk;
}

int VELFFmpegAudioExtractor::AudioStreamCount() const {
    return _state->audioStreams;
}

int VELFFmpegAudioExtractor::SampleRate() const {
    return _state->st ? _state->st->codecpar->sample_rate : 0;
}

int VELFFmpegAudioExtractor::Channels() const {
    return _state->st ? _state->st->codecpar->ch_layout.nb_channels : 0;
}

std::string VELFFmpegAudioExtractor::CodecName() const {
    return _state->st ? avcodec_get_name(_state->st->codecpar->codec_id) : "";
}

int64_t VELFFmpegAudioExtractor::FramesWritten() const {
    return _state->framesWritten;
}

int VELFFmpegAudioExtractor::WrittenRate() const {
    return _state->writtenRate;
}

int VELFFmpegAudioExtractor::WrittenChannels() const {
    return _state->writtenChannels;
}

int VELFFmpegAudioExtractor::SystemError() const {
    return _state->systemError;
}

VELFFmpegAudioExtractor::Result VELFFmpegAudioExtractor::WriteWav(const char* out, bool replace) {
    if (_state->read && _state->st) {
        // Once more from the start, as the first time.
        const std::string path = _state->path;
        const Result opened = Open(path.c_str(), _state->number);
        if (opened != kOk)
            return opened;
    }
    State& s = *_state;
    s.framesWritten = 0;
    s.writtenRate = 0;
    s.writtenChannels = 0;
    if (!s.st)
        return s.audioStreams == 0 ? kNoAudio : kNoSuchStream;
    const AVCodec* codec = avcodec_find_decoder(s.st->codecpar->codec_id);
    if (!codec)
        return kNoDecoder;
    std::unique_ptr<AVCodecContext, CodecFree> dec(avcodec_alloc_context3(codec));
    if (!dec)
        return kNoMemory;
    if (avcodec_parameters_to_context(dec.get(), s.st->codecpar) < 0)
        return kNoDecoder;
    dec->pkt_timebase = s.st->time_base;
    if (avcodec_open2(dec.get(), codec, nullptr) < 0)
        return kNoDecoder;

    WavOutput wav;
    const Result created = wav.Create(out, replace, &s.systemError);
    if (created != kOk)
        return created;
    s.read = true;

    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    if (!frame || !pkt) {
        wav.Discard();
        return kNoMemory;
    }
    // The output takes the rate and speakers of the first decoded frame, as
    // ffmpeg's filters do; later frames are converted to them.
    std::unique_ptr<SwrContext, SwrFree> swr;
    AVChannelLayout layout{};
    int rate = 0;
    // What the converter takes: the frames it was made for.
    AVChannelLayout inLayout{};
    int inRate = 0;
    int inFormat = -1;
    uint64_t dataBytes = 0;
    std::vector<int16_t> samples;
    Result result = kOk;

    // A converter from the frame's samples to 16-bit samples at the output's
    // rate and speakers, in place of the one before.
    auto convertFrom = [&](const AVFrame* f) -> bool {
        av_channel_layout_uninit(&inLayout);
        if (av_channel_layout_copy(&inLayout, &f->ch_layout) < 0) {
            result = kNoMemory;
            return false;
        }
        inRate = f->sample_rate;
        inFormat = f->format;
        SwrContext* made = nullptr;
        if (swr_alloc_set_opts2(&made, &layout, AV_SAMPLE_FMT_S16, rate,
                                const_cast<AVChannelLayout*>(&f->ch_layout),
                                static_cast<AVSampleFormat>(f->format), f->sample_rate, 0,
                                nullptr) < 0 ||
            swr_init(made) < 0) {
            swr_free(&made);
            result = kNoDecoder;
            return false;
        }
        swr.reset(made);
        return true;
    };

    // Converts the frame (null: what the converter still holds) and writes
    // its samples.
    std::function<bool(const AVFrame*)> emit;
    auto convert = [&](const AVFrame* f) -> bool {
        if (!swr) {
            if (av_channel_layout_copy(&layout, &f->ch_layout) < 0 || layout.nb_channels <= 0 ||
                f->sample_rate <= 0) {
                result = kNoDecoder;
                return false;
            }
            rate = f->sample_rate;
            if (!convertFrom(f))
                return false;
            const uint64_t mask = SpeakerMask(layout);
            const std::vector<uint8_t> header =
                WavHeader(rate, layout.nb_channels, mask, 0, wav.Seekable());
            if (!wav.Write(header.data(), header.size(), &s.systemError)) {
                result = kCannotWrite;
                return false;
            }
        } else if (f && (f->sample_rate != inRate || f->format != inFormat ||
                         av_channel_layout_compare(&f->ch_layout, &inLayout) != 0)) {
            // A stream whose layout, rate or sample format changes, and may
            // change back: a converter for these frames takes over, still to
            // the output's rate and speakers (those of the first frame). As
            // in ffmpeg, whose filters are made anew at such a change, the
            // few samples a resampler still holds of the frames before are
            // not written: every sample is then the one ffmpeg decodes.
            if (!convertFrom(f))
                return false;
        }
        return emit(f);
    };
    emit = [&](const AVFrame* f) -> bool {
        const int wanted = swr_get_out_samples(swr.get(), f ? f->nb_samples : 0);
        if (wanted < 0) {
            result = kNoDecoder;
            return false;
        }
        if (wanted == 0)
            return true;
        samples.resize(static_cast<size_t>(wanted) * layout.nb_channels);
        uint8_t* outPlanes[1] = {reinterpret_cast<uint8_t*>(samples.data())};
        const int made =
            f ? swr_convert(swr.get(), outPlanes, wanted,
                            const_cast<const uint8_t**>(f->extended_data), f->nb_samples)
              : swr_convert(swr.get(), outPlanes, wanted, nullptr, 0);
        if (made < 0) {
            result = kNoDecoder;
            return false;
        }
        const size_t bytes = static_cast<size_t>(made) * layout.nb_channels * kBytesPerSample;
        const uint32_t fmtBytes = layout.nb_channels > 2 ? kFmtExtensible : kFmtPlain;
        if (dataBytes + bytes + 4 + 8 + fmtBytes + 8 > kMaxRiffSize) {
            result = kTooLong;
            return false;
        }
        if (!wav.Write(samples.data(), bytes, &s.systemError)) {
            result = kCannotWrite;
            return false;
        }
        dataBytes += bytes;
        s.framesWritten += made;
        return true;
    };
    auto drain = [&]() -> bool {
        for (;;) {
            const int err = avcodec_receive_frame(dec.get(), frame.get());
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF)
                return true;
            if (err < 0)
                return true;  // a damaged frame: the next one goes on
            const bool ok = convert(frame.get());
            av_frame_unref(frame.get());
            if (!ok)
                return false;
        }
    };

    bool ok = true;
    while (ok && av_read_frame(s.ic, pkt.get()) >= 0) {
        if (pkt->stream_index == s.st->index) {
            // A damaged packet is skipped, as ffmpeg skips it.
            avcodec_send_packet(dec.get(), pkt.get());
            ok = drain();
        }
        av_packet_unref(pkt.get());
    }
    if (ok) {
        avcodec_send_packet(dec.get(), nullptr);
        ok = drain();
    }
    if (ok && swr)
        ok = emit(nullptr);  // what the converter still holds
    if (ok && !swr) {
        // Nothing decoded: an empty track at the declared rate.
        if (av_channel_layout_copy(&layout, &s.st->codecpar->ch_layout) < 0 ||
            layout.nb_channels <= 0) {
            layout.nb_channels = 1;
        }
        rate = s.st->codecpar->sample_rate > 0 ? s.st->codecpar->sample_rate : 0;
        const std::vector<uint8_t> header = WavHeader(rate, layout.nb_channels, 0, 0, true);
        ok = wav.Write(header.data(), header.size(), &s.systemError);
        if (!ok)
            result = kCannotWrite;
    }
    if (ok) {
        const uint64_t mask = SpeakerMask(layout);
        const std::vector<uint8_t> header =
            WavHeader(rate, layout.nb_channels, mask, static_cast<uint32_t>(dataBytes), true);
        ok = wav.Finish(header, &s.systemError);
        if (!ok)
            result = kCannotWrite;
    }
    if (ok) {
        s.writtenRate = rate;
        s.writtenChannels = layout.nb_channels;
    } else {
        wav.Discard();
        s.framesWritten = 0;
    }
    av_channel_layout_uninit(&layout);
    av_channel_layout_uninit(&inLayout);
    return ok ? kOk : result;
}
