// The audio player stand-in: files are read whole before Play returns,
// an installed player gets exactly their bytes, and without one the PCM
// samples reach the ALSA device unchanged (ALSA's "file" device writes what
// it is given to a file, so the test can see it); anything else plays
// nothing.
#include "siblings/audio/VELMMediaAudioStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;
using velmtest::TempDir;

using velmtest::Put16;
using velmtest::Put32;
using velmtest::PutCode;

struct WavShape {
    uint16_t tag;
    uint16_t channels;
    uint32_t rate;
    uint16_t bits;
};

// A WAV file laid out as the AVI reader writes them: an 18-byte format
// record, then the data chunk.
Bytes Wav(const WavShape& s, const Bytes& samples, uint16_t blockAlign = 0) {
    const uint16_t align = blockAlign ? blockAlign : static_cast<uint16_t>(s.channels * s.bits / 8);
    Bytes b;
    PutCode(b, "RIFF");
    Put32(b, static_cast<uint32_t>(38 + samples.size()));
    PutCode(b, "WAVE");
    PutCode(b, "fmt ");
    Put32(b, 18);
    Put16(b, s.tag);
    Put16(b, s.channels);
    Put32(b, s.rate);
    Put32(b, s.rate * align);
    Put16(b, align);
    Put16(b, s.bits);
    Put16(b, 0);
    PutCode(b, "data");
    Put32(b, static_cast<uint32_t>(samples.size()));
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
}

// Bytes that differ from their neighbours, so that a lost, doubled or
// reordered sample shows.
Bytes Samples(size_t count) {
    Bytes b(count);
    for (size_t i = 0; i < count; ++i)
        b[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
    return b;
}

struct Received {
    int calls = 0;
    std::string file;
    Bytes wav;
};

void Receive(const char* file, const Bytes& wav, void* context) {
    auto* r = static_cast<Received*>(context);
    ++r->calls;
    r->file = file;
    r->wav = wav;
}

class AudioStream : public ::testing::Test {
  protected:
    void TearDown() override {
        VELMMediaAudioStream::WaitForPlayback();
        VELMMediaAudioStream::SetPlayer(nullptr, nullptr);
        VELMMediaAudioStream::SetDevice(nullptr);
    }
    // ALSA's file device: samples written to it land in the file, as they are.
    std::string FileDevice(const std::string& out) const {
        return "file:FILE='" + out + "',FORMAT=raw";
    }
    TempDir dir;
};

TEST_F(AudioStream, InstalledPlayerGetsTheWholeFileBeforePlayReturns) {
    const std::string file = dir.File("sound.wav");
    // Larger than any stdio buffer, an odd size.
    const Bytes wav = Wav({1, 2, 22050, 16}, Samples(3 * 65536 + 4));
    ASSERT_TRUE(velmtest::WriteFile(file, wav));
    Received got;
    VELMMediaAudioStream::SetPlayer(&Receive, &got);
    EXPECT_EQ(VELMMediaAudioStream::Play(file.c_str()), 0);
    std::remove(file.c_str());
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.file, file);
    EXPECT_EQ(got.wav, wav);
    // An installed player takes every sound: none reached the device.
    EXPECT_EQ(VELMMediaAudioStream::WaitForPlayback(), -1);

    // Any file is handed on as it is, also one that is no WAV at all.
    const std::string empty = dir.File("empty.wav");
    ASSERT_TRUE(velmtest::WriteFile(empty, {}));
    EXPECT_EQ(VELMMediaAudioStream::Play(empty.c_str()), 0);
    EXPECT_EQ(got.calls, 2);
    EXPECT_TRUE(got.wav.empty());
}

TEST_F(AudioStream, UnreadableNamesGiveMinusOneAndReachNoPlayer) {
    Received got;
    VELMMediaAudioStream::SetPlayer(&Receive, &got);
    for (const std::string& name : {dir.File("missing.wav"), dir.path(), std::string()}) {
        EXPECT_EQ(VELMMediaAudioStream::Play(name.c_str()), -1) << name;
    }
    EXPECT_EQ(got.calls, 0);
}

TEST_F(AudioStream, PcmSamplesReachTheDeviceUnchanged) {
    if (!VELMMediaAudioStream::CanPlayOnDevice())
        GTEST_SKIP() << "built without ALSA";
    struct Case {
        WavShape shape;
        size_t frames;
    };
    const Case cases[] = {
        {{1, 1, 8000, 16}, 1},       // a single sample
        {{1, 1, 8000, 8}, 4097},     // unsigned bytes, an odd count
        {{1, 2, 44100, 16}, 22051},  // more than one write
        {{1, 2, 48000, 24}, 1001},   // packed 3-byte samples
        {{1, 6, 48000, 32}, 777},    // many channels
        {{3, 1, 11025, 32}, 999},    // floating point
    };
    for (const Case& c : cases) {
        const size_t frameBytes = c.shape.channels * c.shape.bits / 8;
        const Bytes samples = Samples(c.frames * frameBytes);
        const std::string file = dir.File("sound.wav");
        const std::string out = dir.File("device.raw");
        ASSERT_TRUE(velmtest::WriteFile(file, Wav(c.shape, samples)));
        std::remove(out.c_str());
        VELMMediaAudioStream::SetDevice(FileDevice(out).c_str());
        ASSERT_EQ(VELMMediaAudioStream::Play(file.c_str()), 0);
        // Callers delete the file at once; the sound was read before.
        std::remove(file.c_str());
        EXPECT_EQ(VELMMediaAudioStream::WaitForPlayback(), static_cast<long>(c.frames))
            << c.shape.bits << " bits, " << c.shape.channels << " channels";
        EXPECT_EQ(velmtest::ReadFile(out), samples)
            << c.shape.bits << " bits, " << c.shape.channels << " channels";
    }
}

TEST_F(AudioStream, ADataChunkLongerThanTheFilePlaysWhatIsThere) {
    if (!VELMMediaAudioStream::CanPlayOnDevice())
        GTEST_SKIP() << "built without ALSA";
    // A frame-audio file cut short: the size says 4000 bytes, 1001 remain,
    // of which the last odd byte is half a 16-bit sample.
    const Bytes samples = Samples(4000);
    Bytes wav = Wav({1, 1, 8000, 16}, samples);
    wav.resize(46 + 1001);
    const std::string file = dir.File("cut.wav");
    const std::string out = dir.File("device.raw");
    ASSERT_TRUE(velmtest::WriteFile(file, wav));
    VELMMediaAudioStream::SetDevice(FileDevice(out).c_str());
    ASSERT_EQ(VELMMediaAudioStream::Play(file.c_str()), 0);
    EXPECT_EQ(VELMMediaAudioStream::WaitForPlayback(), 500);
    EXPECT_EQ(velmtest::ReadFile(out), Bytes(samples.begin(), samples.begin() + 1000));
}

TEST_F(AudioStream, WhatIsNoPlayablePcmWavPlaysNothing) {
    if (!VELMMediaAudioStream::CanPlayOnDevice())
        GTEST_SKIP() << "built without ALSA";
    const Bytes samples = Samples(800);
    Bytes dataFirst;
    PutCode(dataFirst, "RIFF");
    Put32(dataFirst, 4 + 8 + 800);
    PutCode(dataFirst, "WAVE");
    PutCode(dataFirst, "data");
    Put32(dataFirst, 800);
    dataFirst.insert(dataFirst.end(), samples.begin(), samples.end());
    Bytes cutHeader = Wav({1, 1, 8000, 16}, {});
    cutHeader.resize(20);
    Bytes notRiff = Wav({1, 1, 8000, 16}, samples);
    notRiff[0] = 'X';
    struct Case {
        const char* what;
        Bytes wav;
    };
    const Case cases[] = {
        {"empty file", {}},
        {"header only, cut", cutHeader},
        {"no data bytes", Wav({1, 1, 8000, 16}, {})},
        {"not RIFF", notRiff},
        {"data before format", dataFirst},
        {"MP3 format tag", Wav({0x55, 1, 8000, 16}, samples)},
        {"12-bit samples", Wav({1, 1, 8000, 12}, samples)},
        {"no channels", Wav({1, 0, 8000, 16}, samples, 2)},
        {"rate 0", Wav({1, 1, 0, 16}, samples)},
        {"block align not the frame size", Wav({1, 2, 8000, 16}, samples, 3)},
    };
    const std::string out = dir.File("device.raw");
    VELMMediaAudioStream::SetDevice(FileDevice(out).c_str());
    for (const Case& c : cases) {
        const std::string file = dir.File("bad.wav");
        ASSERT_TRUE(velmtest::WriteFile(file, c.wav));
        EXPECT_EQ(VELMMediaAudioStream::Play(file.c_str()), 0) << c.what;
        EXPECT_EQ(VELMMediaAudioStream::WaitForPlayback(), -1) << c.what;
        EXPECT_FALSE(velmtest::FileExists(out)) << c.what;
    }
}

TEST_F(AudioStream, ADeviceThatDoesNotOpenPlaysNothing) {
    const std::string file = dir.File("sound.wav");
    ASSERT_TRUE(velmtest::WriteFile(file, Wav({1, 1, 8000, 16}, Samples(1600))));
    VELMMediaAudioStream::SetDevice("no_such_alsa_device_here");
    EXPECT_EQ(VELMMediaAudioStream::Play(file.c_str()), 0);
    EXPECT_EQ(VELMMediaAudioStream::WaitForPlayback(), -1);
}

}  // namespace
