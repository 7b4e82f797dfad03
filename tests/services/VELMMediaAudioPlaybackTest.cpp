// Audio of a movie read through the movie services reaches the audio
// player as the movie's own PCM samples, behind a 46-byte WAV header.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "services/ServicesTestSupport.h"
#include "siblings/audio/VELMMediaAudioStream.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace velmservicestest;

struct Play {
    int frame;  // the frame being read when it came
    std::string file;
    Bytes wav;
};

struct PlayLog {
    int frame = -1;
    std::vector<Play> plays;
};

void Record(const char* file, const Bytes& wav, void* context) {
    auto* log = static_cast<PlayLog*>(context);
    log->plays.push_back({log->frame, file, wav});
}

using velmtest::Put16;
using velmtest::Put32;
using velmtest::PutCode;

// What the reader writes before the samples of 8 kHz 16-bit mono PCM.
Bytes WavHeader(uint32_t dataBytes) {
    Bytes b;
    PutCode(b, "RIFF");
    Put32(b, 38 + dataBytes);
    PutCode(b, "WAVE");
    PutCode(b, "fmt ");
    Put32(b, 18);
    Put16(b, 1);      // PCM
    Put16(b, 1);      // channels
    Put32(b, 8000);   // samples a second
    Put32(b, 16000);  // bytes a second
    Put16(b, 2);      // block align
    Put16(b, 16);     // bits a sample
    Put16(b, 0);      // extra bytes
    PutCode(b, "data");
    Put32(b, dataBytes);
    return b;
}

size_t Find(const Bytes& haystack, const Bytes& needle, size_t from) {
    if (needle.empty() || needle.size() > haystack.size())
        return std::string::npos;
    for (size_t at = from; at + needle.size() <= haystack.size(); ++at) {
        if (std::equal(needle.begin(), needle.end(), haystack.begin() + at))
            return at;
    }
    return std::string::npos;
}

class AudioPlayback : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetPlatform();
        VELMMediaAudioStream::SetPlayer(&Record, &log);
    }
    void TearDown() override {
        VELMMediaAudioStream::SetPlayer(nullptr, nullptr);
        ResetPlatform();
    }
    velmtest::TempDir dir;
    PlayLog log;
};

TEST_F(AudioPlayback, TheWholeTrackReachesThePlayerAtTheThirdFrame) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    // One second of samples no sound card would make (each differs from its
    // neighbours), so a lost, doubled or shifted chunk shows; the video runs
    // a second longer, so every audio chunk comes before the last frame.
    Bytes pcm(16000);
    uint32_t state = 12345;
    for (uint8_t& byte : pcm) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<uint8_t>(state >> 16);
    }
    const std::string raw = dir.File("samples.raw");
    ASSERT_TRUE(velmtest::WriteFile(raw, pcm));
    const std::string movie = dir.File("sound.avi");
    std::string err;
    ASSERT_EQ(velmtest::Run({"ffmpeg",
                             "-v",
                             "error",
                             "-f",
                             "lavfi",
                             "-i",
                             "testsrc=size=33x17:rate=10:duration=2",
                             "-f",
                             "s16le",
                             "-ar",
                             "8000",
                             "-ac",
                             "1",
                             "-i",
                             raw,
                             "-c:v",
                             "mjpeg",
                             "-c:a",
                             "pcm_s16le",
                             "-y",
                             movie},
                            nullptr, &err),
              0)
        << err;
    // ffmpeg stored the samples as they are.
    std::string stored;
    ASSERT_EQ(
        velmtest::Run({"ffmpeg", "-v", "error", "-i", movie, "-map", "0:a", "-f", "s16le", "-"},
                      &stored),
        0);
    ASSERT_EQ(Bytes(stored.begin(), stored.end()), pcm);

    ScopedEnv audio("AUDIO", "1");
    ServicesPtr services(new VELMMediaMovieServices());
    int generic = 0;
    for (int row = 1; row <= services->GetAvailableFormats().Size(); ++row) {
        if (services->GetAvailableFormats()[row] == "Generic AVI")
            generic = row;
    }
    ASSERT_NE(generic, 0);
    services->SetMovieFormat(generic);
    ASSERT_EQ(services->OpenMovieFile(movie.c_str()), 0);
    for (int f = 0; f < 20; ++f) {
        log.frame = f;
        VELPixelImage* frame = nullptr;
        ASSERT_EQ(services->GetImageFrame(&frame, nullptr, f, 1, 0), 0) << f;
        ASSERT_NE(frame, nullptr) << f;
        frame->Release();
    }
    log.frame = -1;
    EXPECT_EQ(services->CloseMovieFile(nullptr), 0);

    Bytes whole = WavHeader(16000);
    whole.insert(whole.end(), pcm.begin(), pcm.end());
    int wholeTracks = 0;
    size_t lastChunkAt = 0;
    for (const Play& p : log.plays) {
        SCOPED_TRACE(p.file + " at frame " + std::to_string(p.frame));
        ASSERT_GE(p.wav.size(), 46u);
        const Bytes data(p.wav.begin() + 46, p.wav.end());
        EXPECT_EQ(Bytes(p.wav.begin(), p.wav.begin() + 46),
                  WavHeader(static_cast<uint32_t>(data.size())));
        if (p.wav == whole) {
            ++wholeTracks;
            EXPECT_EQ(p.frame, 2);
            continue;
        }
        // Every other sound is one chunk of the track, each later in the
        // track than the one before.
        const size_t at = Find(pcm, data, lastChunkAt);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos)
            lastChunkAt = at + data.size();
    }
    EXPECT_EQ(wholeTracks, 1);
    EXPECT_GT(log.plays.size(), 1u);
}

}  // namespace
