#include "siblings/audio/VELMMediaAudioStream.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#if defined(VELM_HAVE_ALSA)
#include <alsa/asoundlib.h>
#endif

namespace {

constexpr const char* kDefaultDevice = "default";

std::mutex g_mutex;  // guards everything below
VELMMediaAudioStream::Player g_player = nullptr;
void* g_context = nullptr;
std::string g_device = kDefaultDevice;

bool ReadWholeFile(const char* name, std::vector<uint8_t>* bytes) {
    std::FILE* file = std::fopen(name, "rb");
    if (!file)
        return false;
    long size = -1;
    if (std::fseek(file, 0, SEEK_END) == 0)
        size = std::ftell(file);
    if (size < 0 || size > VELMMediaAudioStream::kMaxFileBytes ||
        std::fseek(file, 0, SEEK_SET) != 0) {
        std::fclose(file);
        return false;
    }
    bytes->resize(static_cast<size_t>(size));
    const size_t got = bytes->empty() ? 0 : std::fread(bytes->data(), 1, bytes->size(), file);
    std::fclose(file);
    return got == bytes->size();
}

#if defined(VELM_HAVE_ALSA)

uint32_t Le32(const uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t Le16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// What playback needs of a WAV file: the sample layout and where the
// samples are.
struct PcmSound {
    snd_pcm_format_t format = SND_PCM_FORMAT_UNKNOWN;
    unsigned channels = 0;
    unsigned rate = 0;
    size_t frameBytes = 0;
    size_t dataOffset = 0;
    size_t dataBytes = 0;
};

constexpr uint16_t kWaveFormatPCM = 1;
constexpr uint16_t kWaveFormatFloat = 3;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
// Bounds of what a sound card is asked to take; beyond them the file is
// taken as damaged rather than tried.
constexpr unsigned kMaxChannels = 32;
constexpr unsigned kMaxRate = 768000;

snd_pcm_format_t SampleFormat(uint16_t tag, uint16_t bits) {
    if (tag == kWaveFormatPCM) {
        switch (bits) {
            case 8:
                return SND_PCM_FORMAT_U8;
            case 16:
                return SND_PCM_FORMAT_S16_LE;
            case 24:
                return SND_PCM_FORMAT_S24_3LE;
            case 32:
                return SND_PCM_FORMAT_S32_LE;
        }
    } else if (tag == kWaveFormatFloat) {
        switch (bits) {
            case 32:
                return SND_PCM_FORMAT_FLOAT_LE;
            case 64:
                return SND_PCM_FORMAT_FLOAT64_LE;
        }
    }
    return SND_PCM_FORMAT_UNKNOWN;
}

// Walks the RIFF chunks of a WAV file. The data chunk is clamped to the
// bytes the file holds: the reader's frame files are written as the movie
// is read and may be cut short.
bool ParseWav(const std::vector<uint8_t>& bytes, PcmSound* sound) {
    const size_t size = bytes.size();
    const uint8_t* p = bytes.data();
    if (size < 12 || std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    size_t at = 12;
    while (at + 8 <= size) {
        const uint8_t* id = p + at;
        const size_t chunkBytes = Le32(p + at + 4);
        const size_t body = at + 8;
        const size_t available = size - body;
        if (std::memcmp(id, "fmt ", 4) == 0) {
            if (chunkBytes < 16 || available < 16)
                return false;
            uint16_t tag = Le16(p + body);
            const unsigned channels = Le16(p + body + 2);
            const unsigned rate = Le32(p + body + 4);
            const unsigned blockAlign = Le16(p + body + 12);
            const uint16_t bits = Le16(p + body + 14);
            if (tag == kWaveFormatExtensible && chunkBytes >= 40 && available >= 40)
                tag = Le16(p + body + 24);  // the sub-format's first field
            sound->format = SampleFormat(tag, bits);
            sound->channels = channels;
            sound->rate = rate;
            sound->frameBytes = static_cast<size_t>(channels) * (bits / 8);
            if (sound->format == SND_PCM_FORMAT_UNKNOWN || channels == 0 ||
                channels > kMaxChannels || rate == 0 || rate > kMaxRate ||
                blockAlign != sound->frameBytes)
                return false;
            haveFormat = true;
        } else if (std::memcmp(id, "data", 4) == 0) {
            if (!haveFormat)
                return false;
            sound->dataOffset = body;
            sound->dataBytes = chunkBytes < available ? chunkBytes : available;
            sound->dataBytes -= sound->dataBytes % sound->frameBytes;
            return sound->dataBytes > 0;
        }
        if (chunkBytes > available)
            return false;
        at = body + chunkBytes + (chunkBytes & 1);  // chunks are padded to even sizes
    }
    return false;
}

// ALSA reports its failures on standard error; the library reports none
// (a sound that cannot be played simply is not).
void QuietAlsa(const char*, int, const char*, int, const char*, ...) {}

// The one sound that plays at a time, on a thread of its own.
class DevicePlayback {
  public:
    ~DevicePlayback() {
        Stop();
        // ALSA keeps the configuration it read for every later open; it is
        // given back when the library goes (a later open reads it anew).
        snd_config_update_free_global();
    }

    void Start(std::vector<uint8_t> bytes, const PcmSound& sound, const std::string& device) {
        Stop();
        _stop = false;
        _framesPlayed = -1;
        _thread = std::thread(&DevicePlayback::Run, this, std::move(bytes), sound, device);
    }
    // Marks that the last Play started no sound.
    void Forget() {
        Stop();
        _framesPlayed = -1;
    }
    long Wait() {
        if (_thread.joinable())
            _thread.join();
        return _framesPlayed;
    }

  private:
    void Stop() {
        _stop = true;
        if (_thread.joinable())
            _thread.join();
    }

    void Run(std::vector<uint8_t> bytes, PcmSound sound, std::string device) {
        static std::once_flag quiet;
        std::call_once(quiet, [] { snd_lib_error_set_handler(&QuietAlsa); });
        // Opened without blocking, so that a device that another program
        // holds is refused at once instead of waited for.
        snd_pcm_t* pcm = nullptr;
        if (snd_pcm_open(&pcm, device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK) < 0)
            return;
        long played = -1;
        constexpr unsigned kLatencyMicroseconds = 200000;
        if (snd_pcm_nonblock(pcm, 0) == 0 &&
            snd_pcm_set_params(pcm, sound.format, SND_PCM_ACCESS_RW_INTERLEAVED, sound.channels,
                               sound.rate, 1, kLatencyMicroseconds) == 0) {
            played = 0;
            const uint8_t* at = bytes.data() + sound.dataOffset;
            snd_pcm_uframes_t left = sound.dataBytes / sound.frameBytes;
            // Small writes, so that a new sound stops this one quickly.
            constexpr snd_pcm_uframes_t kFramesPerWrite = 512;
            int recoveries = 0;
            while (left > 0 && !_stop) {
                const snd_pcm_uframes_t n = left < kFramesPerWrite ? left : kFramesPerWrite;
                snd_pcm_sframes_t written = snd_pcm_writei(pcm, at, n);
                if (written < 0) {
                    constexpr int kMaxRecoveries = 16;
                    if (++recoveries > kMaxRecoveries ||
                        snd_pcm_recover(pcm, static_cast<int>(written), 1) < 0)
                        break;
                    continue;
                }
                at += static_cast<size_t>(written) * sound.frameBytes;
                left -= static_cast<snd_pcm_uframes_t>(written);
                played += written;
            }
            if (_stop)
                snd_pcm_drop(pcm);
            else
                snd_pcm_drain(pcm);
        }
        snd_pcm_close(pcm);
        _framesPlayed = played;
    }

    std::thread _thread;
    std::atomic<bool> _stop{false};
    long _framesPlayed = -1;  // written by the thread, read after joining it
};

DevicePlayback& Playback() {
    static DevicePlayback playback;
    return playback;
}

#endif  // VELM_HAVE_ALSA

}  // namespace

long VELMMediaAudioStream::Play(const VELString& wavFile) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(wavFile.CastToCharPtr(), &bytes))
        return -1;
    Player player = nullptr;
    void* context = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        player = g_player;
        context = g_context;
#if defined(VELM_HAVE_ALSA)
        PcmSound sound;
        if (!player && ParseWav(bytes, &sound)) {
            Playback().Start(std::move(bytes), sound, g_device);
            return 0;
        }
        Playback().Forget();
#endif
    }
    // Called without the lock, so that a player may install another one.
    if (player)
        player(wavFile.CastToCharPtr(), bytes, context);
    return 0;
}

void VELMMediaAudioStream::SetPlayer(Player player, void* context) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_player = player;
    g_context = context;
}

void VELMMediaAudioStream::SetDevice(const char* device) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_device = device ? device : kDefaultDevice;
}

long VELMMediaAudioStream::WaitForPlayback() {
#if defined(VELM_HAVE_ALSA)
    std::lock_guard<std::mutex> lock(g_mutex);
    return Playback().Wait();
#else
    return -1;
#endif
}

int VELMMediaAudioStream::CanPlayOnDevice() {
#if defined(VELM_HAVE_ALSA)
    return 1;
#else
    return 0;
#endif
}
