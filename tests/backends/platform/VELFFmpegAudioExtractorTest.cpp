// The sound of movies in any codec FFmpeg decodes, as 16-bit PCM WAV files
// with the samples ffmpeg itself decodes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELFFmpegAudioExtractor.h"
#include "support/TestSupport.h"

namespace {

using platformtest::HaveEncoder;

// Makes small movies with the ffmpeg program, extracts their sound through VELFFmpegAudioExtractor
// and compares the WAV with the raw PCM that ffmpeg decodes from the same file. The order is Open,
// which picks an audio track, then WriteWav, then the getters that describe what was written. The
// header is read byte by byte with the little-endian helpers, which check no bounds, so a test
// asserts the file's size before it reads. Other tests cover track choice, error codes, output
// paths that must stay untouched, and streams whose format changes midway.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
// The low byte comes first: the bytes 0x10 0x00 give 16. The result is 32 bits wide so that it
// compares with unsigned literals without a sign mismatch.
uint32_t Le16(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8;
}

struct SoundCase {
    // Becomes part of the test's name, where GoogleTest takes just letters, digits and
    // underscores, and it must be unique in the table.
    const char* label;
    // The extension matters: ffmpeg chooses the container by it.
    const char* file;
    const char* videoEncoder;  // null: no picture
    const char* audioEncoder;
    int rate;
    int channels;
};

class SoundCodecs : public ::testing::TestWithParam<SoundCase> {};

// Every sample of the track, as `ffmpeg -i FILE -vn -c:a pcm_s16le` decodes
// it, at the stream's own rate and channels; the header says so byte by
// byte.
TEST_P(SoundCodecs, WavHoldsWhatFfmpegDecodes) {
    const SoundCase& c = GetParam();
    // The pcm_s16le and mpeg4 encoders are looked up like the others; a null entry means no
    // picture and is passed over.
    for (const char* encoder : {c.videoEncoder, c.audioEncoder}) {
        if (encoder && !HaveEncoder(encoder))
            GTEST_SKIP() << "ffmpeg has no " << encoder << " encoder";
    }
    velmtest::TempDir dir;
    const std::string movie = dir.File(c.file);
    // ffmpeg applies options to the file named next, so the inputs must come first, then the
    // codec, rate and channel options, and the movie's path last.
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    if (c.videoEncoder) {
        for (const char* a : {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1.3"})
            argv.push_back(a);
    }
    // A chirp, so that samples out of place cannot pass.
    for (const char* a : {"-f", "lavfi", "-i",
                          "aevalsrc=sin(2*PI*(200+400*t)*t)|0.5*sin(2*PI*300*t):d=1.3:s=48000"})
        argv.push_back(a);
    // The sound source has two channels: the left one sweeps from 200 Hz to 1240 Hz over the 1.3
    // s, the right one holds 300 Hz at half the volume, so swapped channels would show in the
    // stereo cases.
    if (c.videoEncoder) {
        argv.push_back("-c:v");
        argv.push_back(c.videoEncoder);
    }
    for (const std::string& a : {std::string("-c:a"), std::string(c.audioEncoder),
                                 std::string("-ar"), std::to_string(c.rate), std::string("-ac"),
                                 std::to_string(c.channels), std::string("-y"), movie})
        argv.push_back(a);
    ASSERT_EQ(velmtest::Run(argv), 0);

    // The reference is headerless 16-bit little-endian PCM from ffmpeg's standard output, so it
    // can be compared directly with the WAV's data chunk.
    std::string pcm;
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-vn", "-c:a",
                             "pcm_s16le", "-f", "s16le", "-"},
                            &pcm),
              0);
    // Two empty results would agree with each other; this makes sure there is sound to compare.
    ASSERT_GT(pcm.size(), 1000u);

    VELFFmpegAudioExtractor extractor;
    ASSERT_EQ(extractor.Open(movie.c_str()), VELFFmpegAudioExtractor::kOk);
    EXPECT_EQ(extractor.AudioStreamCount(), 1);
    EXPECT_EQ(extractor.SampleRate(), c.rate);
    EXPECT_EQ(extractor.Channels(), c.channels);
    const std::string wav = dir.File("sound.wav");
    ASSERT_EQ(extractor.WriteWav(wav.c_str()), VELFFmpegAudioExtractor::kOk);
    EXPECT_EQ(extractor.WrittenRate(), c.rate);
    EXPECT_EQ(extractor.WrittenChannels(), c.channels);

    const std::vector<uint8_t> b = velmtest::ReadFile(wav);
    // 46 bytes come before the samples: 12 for RIFF and WAVE, 8 for the fmt chunk's head, 18 for
    // its body and 8 for the data chunk's head.
    ASSERT_GE(b.size(), 46u);
    const uint32_t dataBytes = static_cast<uint32_t>(b.size() - 46);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // A RIFF size leaves out the 8 bytes of its own tag and length.
    EXPECT_EQ(Le32(b, 4), b.size() - 8);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(Le32(b, 16), 18u);
    EXPECT_EQ(Le16(b, 20), 1u);  // PCM
    EXPECT_EQ(Le16(b, 22), static_cast<uint32_t>(c.channels));
    EXPECT_EQ(Le32(b, 24), static_cast<uint32_t>(c.rate));
    // Two bytes a sample: 44100 Hz stereo gives 44100 * 2 * 2 = 176400 bytes a second and a block
    // of 4 bytes.
    EXPECT_EQ(Le32(b, 28), static_cast<uint32_t>(c.rate * c.channels * 2));
    EXPECT_EQ(Le16(b, 32), static_cast<uint32_t>(c.channels * 2));
    EXPECT_EQ(Le16(b, 34), 16u);
    // The size of the format's extension, which plain PCM does not have; these two bytes make the
    // fmt body 18 long instead of 16.
    EXPECT_EQ(Le16(b, 36), 0u);
    EXPECT_EQ(std::string(b.begin() + 38, b.begin() + 42), "data");
    EXPECT_EQ(Le32(b, 42), dataBytes);

    // The same sample count, and the same samples.
    EXPECT_EQ(extractor.FramesWritten(), static_cast<int64_t>(pcm.size() / (2 * c.channels)));
    // Fatal, because the memcmp below reads pcm.size() bytes from both buffers.
    ASSERT_EQ(dataBytes, pcm.size());
    EXPECT_EQ(std::memcmp(b.data() + 46, pcm.data(), pcm.size()), 0);
}

// Between them the rows cover mono and stereo, four rates, and a file with no picture.
INSTANTIATE_TEST_SUITE_P(
    Table, SoundCodecs,
    ::testing::Values(SoundCase{"aac_mp4", "movie.mp4", "mpeg4", "aac", 44100, 2},
                      SoundCase{"mp3_mkv", "movie.mkv", "mpeg4", "libmp3lame", 32000, 1},
                      SoundCase{"pcm_mpeg4_avi", "movie.avi", "mpeg4", "pcm_s16le", 22050, 2},
                      SoundCase{"opus_webm", "sound.webm", nullptr, "libopus", 48000, 2}),
    [](const ::testing::TestParamInfo<SoundCase>& info) { return std::string(info.param.label); });

// More than two channels: WAVE_FORMAT_EXTENSIBLE, naming the speakers.
TEST(AudioExtractorSurround, SixChannelsNameTheirSpeakers) {
    velmtest::TempDir dir;
    const std::string movie = dir.File("surround.mkv");
    // Five channels carry tones of different pitch and the fourth, the LFE, a constant 0.1, so any
    // two channels exchanged would change the bytes.
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                             "aevalsrc=sin(2*PI*200*t)|sin(2*PI*300*t)|sin(2*PI*400*t)|0.1|"
                             "sin(2*PI*500*t)|sin(2*PI*600*t):d=0.5:s=48000:c=5.1",
                             "-c:a", "pcm_s16le", "-y", movie}),
              0);
    std::string pcm;
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", movie, "-c:a", "pcm_s16le",
                             "-f", "s16le", "-"},
                            &pcm),
              0);
    VELFFmpegAudioExtractor e;
    ASSERT_EQ(e.Open(movie.c_str()), VELFFmpegAudioExtractor::kOk);
    const std::string wav = dir.File("surround.wav");
    ASSERT_EQ(e.WriteWav(wav.c_str()), VELFFmpegAudioExtractor::kOk);
    const std::vector<uint8_t> b = velmtest::ReadFile(wav);
    // The extensible format has a 40-byte fmt body instead of 18, which moves the samples from 46
    // to 46 + 22 = 68.
    ASSERT_EQ(b.size(), 68 + pcm.size());
    EXPECT_EQ(Le32(b, 16), 40u);
    EXPECT_EQ(Le16(b, 20), 0xFFFEu);  // WAVE_FORMAT_EXTENSIBLE
    EXPECT_EQ(Le16(b, 22), 6u);
    EXPECT_EQ(Le16(b, 32), 12u);    // block align
    EXPECT_EQ(Le16(b, 36), 22u);    // cbSize
    EXPECT_EQ(Le16(b, 38), 16u);    // valid bits
    // One bit for each speaker: the six lowest bits set match the six channels.
    EXPECT_EQ(Le32(b, 40), 0x3Fu);  // FL FR FC LFE BL BR
    // The PCM subformat GUID; its first two bytes are the format tag 1, as in a plain PCM header.
    const uint8_t pcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    EXPECT_EQ(std::memcmp(b.data() + 44, pcmGuid, 16), 0);
    EXPECT_EQ(std::string(b.begin() + 60, b.begin() + 64), "data");
    EXPECT_EQ(Le32(b, 64), pcm.size());
    EXPECT_EQ(std::memcmp(b.data() + 68, pcm.data(), pcm.size()), 0);
}

class AudioExtractor : public ::testing::Test {
  public:
    void SetUp() override {
        // The -map order fixes the track numbers the tests use: audio track 0 is the mono one,
        // track 1 the stereo one. A failed assertion here keeps the test body from running without
        // a movie.
        movie = dir.File("two.mkv");
        // Two sound tracks: mono 8 kHz, then stereo 16 kHz.
        ASSERT_EQ(
            velmtest::Run({"ffmpeg",  "-nostdin",  "-v",     "error",
                           "-f",      "lavfi",     "-i",     "testsrc=size=32x32:rate=5:duration=1",
                           "-f",      "lavfi",     "-i",     "sine=f=440:r=8000:d=1",
                           "-f",      "lavfi",     "-i",     "sine=f=660:r=16000:d=1",
                           "-map",    "0",         "-map",   "1",
                           "-map",    "2",         "-c:v",   "mpeg4",
                           "-c:a:0",  "pcm_s16le", "-c:a:1", "pcm_s16le",
                           "-ac:a:1", "2",         "-y",     movie}),
            0);
    }
    velmtest::TempDir dir;
    std::string movie;
};

TEST_F(AudioExtractor, PicksTheStreamAskedForAndTellsWhatIsMissing) {
    VELFFmpegAudioExtractor e;
    // The index counts audio tracks from 0 and skips the picture, so 1 is the 16 kHz stereo track
    // although it is the file's third stream.
    ASSERT_EQ(e.Open(movie.c_str(), 1), VELFFmpegAudioExtractor::kOk);
    EXPECT_EQ(e.AudioStreamCount(), 2);
    const std::string wav = dir.File("second.wav");
    ASSERT_EQ(e.WriteWav(wav.c_str()), VELFFmpegAudioExtractor::kOk);
    EXPECT_EQ(e.WrittenRate(), 16000);
    EXPECT_EQ(e.WrittenChannels(), 2);
    // Frames, not samples: one second at 16000 Hz is 16000, whatever the number of channels.
    EXPECT_EQ(e.FramesWritten(), 16000);

    // A failed Open on a used object replaces the earlier success: WriteWav repeats its error and
    // creates no file, while the track count still tells how many there are.
    EXPECT_EQ(e.Open(movie.c_str(), 2), VELFFmpegAudioExtractor::kNoSuchStream);
    EXPECT_EQ(e.AudioStreamCount(), 2);
    EXPECT_EQ(e.WriteWav(dir.File("none.wav").c_str()), VELFFmpegAudioExtractor::kNoSuchStream);
    EXPECT_FALSE(velmtest::FileExists(dir.File("none.wav")));

    const std::string silent = dir.File("silent.mp4");
    ASSERT_EQ(
        velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "testsrc=size=32x32:rate=5:duration=1", "-c:v", "mpeg4", "-y", silent}),
        0);
    EXPECT_EQ(e.Open(silent.c_str()), VELFFmpegAudioExtractor::kNoAudio);
    // kFileOpen comes with the system's error number, which tells a missing file from other
    // failures to open. Junk that opens but cannot be parsed has a code of its own.
    EXPECT_EQ(e.Open(dir.File("missing.mp4").c_str()), VELFFmpegAudioExtractor::kFileOpen);
    EXPECT_EQ(e.SystemError(), ENOENT);
    velmtest::WriteFile(dir.File("junk.mp4"), std::vector<uint8_t>(64, 7));
    EXPECT_EQ(e.Open(dir.File("junk.mp4").c_str()), VELFFmpegAudioExtractor::kNotAMovie);
}

// A file that is there already is not the extractor's to replace; a device
// is written to, and what a failed write made goes again.
TEST_F(AudioExtractor, NeverOverwritesAFileAndCleansUpItsOwn) {
    VELFFmpegAudioExtractor e;
    ASSERT_EQ(e.Open(movie.c_str()), VELFFmpegAudioExtractor::kOk);
    const std::string kept = dir.File("kept.wav");
    const std::vector<uint8_t> before(10, 42);
    ASSERT_TRUE(velmtest::WriteFile(kept, before));
    EXPECT_EQ(e.WriteWav(kept.c_str()), VELFFmpegAudioExtractor::kOutputExists);
    EXPECT_EQ(velmtest::ReadFile(kept), before);
    // A link to an existing file counts as existing too; otherwise the write would go through it
    // and destroy kept.wav.
    const std::string link = dir.File("link.wav");
    ASSERT_EQ(::symlink(kept.c_str(), link.c_str()), 0);
    EXPECT_EQ(e.WriteWav(link.c_str()), VELFFmpegAudioExtractor::kOutputExists);
    EXPECT_EQ(velmtest::ReadFile(kept), before);

    EXPECT_EQ(e.WriteWav(dir.File("no/such/dir.wav").c_str()),
              VELFFmpegAudioExtractor::kCannotWrite);
    EXPECT_EQ(e.SystemError(), ENOENT);
    // On Linux /dev/full opens for writing but fails each write with ENOSPC, which stands in for a
    // full disk. Systems without it skip this part.
    if (velmtest::FileExists("/dev/full")) {
        EXPECT_EQ(e.WriteWav("/dev/full"), VELFFmpegAudioExtractor::kCannotWrite);
        EXPECT_EQ(e.SystemError(), ENOSPC);
        const std::string full = dir.File("full.wav");
        ASSERT_EQ(::symlink("/dev/full", full.c_str()), 0);
        // The cleanup after a failed write must not remove a device reached through a link.
        EXPECT_EQ(e.WriteWav(full.c_str()), VELFFmpegAudioExtractor::kCannotWrite);
        EXPECT_TRUE(velmtest::FileExists("/dev/full"));
    }
    // A link to nothing yet: the file it names is made.
    const std::string target = dir.File("target.wav");
    const std::string dangling = dir.File("dangling.wav");
    ASSERT_EQ(::symlink(target.c_str(), dangling.c_str()), 0);
    ASSERT_EQ(e.WriteWav(dangling.c_str()), VELFFmpegAudioExtractor::kOk);
    // 46 header bytes and one second of 8000 mono samples, 16046 in all. The same extractor has
    // failed several writes since its Open, so the full length shows that WriteWav starts again
    // from the first sample.
    EXPECT_EQ(velmtest::ReadFile(target).size(), 46u + 8000u * 2);
}

}  // namespace

namespace {

struct ChangeCase {
    const char* label;
    // The three pieces: sample rate and channels of each.
    int rates[3];
    // Entry i belongs with rates[i]; the first pair is the format the whole WAV must have.
    int channels[3];
};

class AudioFormatChanges : public ::testing::TestWithParam<ChangeCase> {};

// An MP2 stream whose rate or channels change and change back (pieces from
// ffmpeg joined with cat): the WAV holds every sample ffmpeg decodes, at the
// first piece's rate and channels.
TEST_P(AudioFormatChanges, EverySampleAsFfmpegDecodes) {
    const ChangeCase& c = GetParam();
    if (!HaveEncoder("mp2"))
        GTEST_SKIP() << "ffmpeg has no mp2 encoder";
    velmtest::TempDir dir;
    std::string pieces;
    for (int i = 0; i < 3; ++i) {
        const std::string piece = dir.File("piece" + std::to_string(i) + ".mp2");
        ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                 "sine=frequency=440:r=" + std::to_string(c.rates[i]) + ":d=0.2",
                                 "-ac", std::to_string(c.channels[i]), "-c:a", "mp2", "-b:a", "64k",
                                 "-f", "mp2", "-y", piece}),
                  0);
        // Each path gets a leading space and single quotes for the shell command below, which
        // holds as long as the path has no single quote itself.
        pieces += " '" + piece + "'";
    }
    const std::string stream = dir.File("changes.mp2");
    // MP2 frames carry their own headers, so pieces joined end to end are still one playable
    // stream, with the format changing at each joint.
    ASSERT_EQ(velmtest::Run({"sh", "-c", "cat" + pieces + " > '" + stream + "'"}), 0);
    EXPECT_LT(velmtest::ReadFile(stream).size(), 8000u);

    std::string pcm;
    // No -ar or -ac here: ffmpeg keeps the first piece's format for its output and converts the
    // later pieces to it, which is what the WAV is held to.
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", stream, "-c:a", "pcm_s16le",
                             "-f", "s16le", "-"},
                            &pcm),
              0);
    ASSERT_GT(pcm.size(), 1000u);

    VELFFmpegAudioExtractor extractor;
    ASSERT_EQ(extractor.Open(stream.c_str()), VELFFmpegAudioExtractor::kOk);
    const std::string wav = dir.File("sound.wav");
    ASSERT_EQ(extractor.WriteWav(wav.c_str()), VELFFmpegAudioExtractor::kOk);
    EXPECT_EQ(extractor.WrittenRate(), c.rates[0]);
    EXPECT_EQ(extractor.WrittenChannels(), c.channels[0]);
    const std::vector<uint8_t> b = velmtest::ReadFile(wav);
    ASSERT_GE(b.size(), 46u);
    EXPECT_EQ(Le16(b, 22), static_cast<uint32_t>(c.channels[0]));
    EXPECT_EQ(Le32(b, 24), static_cast<uint32_t>(c.rates[0]));
    ASSERT_EQ(b.size() - 46, pcm.size());
    // Counting the bytes that differ, instead of one memcmp, lets a failure tell a small deviation
    // from a wholly different sound. The cast is needed where char is signed: the byte 0xFF would
    // otherwise be -1 and not equal 255.
    size_t differ = 0;
    for (size_t i = 0; i < pcm.size(); ++i)
        differ += b[46 + i] != static_cast<uint8_t>(pcm[i]);
    EXPECT_EQ(differ, 0u) << "bytes unlike ffmpeg's of " << pcm.size();
}

// Each row leaves the first format and returns to it, so both directions of a change are decoded;
// channels and rate change in separate rows.
INSTANTIATE_TEST_SUITE_P(
    Table, AudioFormatChanges,
    ::testing::Values(ChangeCase{"mono_stereo_mono", {32000, 32000, 32000}, {1, 2, 1}},
                      ChangeCase{"stereo_mono_stereo", {32000, 32000, 32000}, {2, 1, 2}},
                      ChangeCase{"rate_32k_48k_32k", {32000, 48000, 32000}, {1, 1, 1}}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.label); });

}  // namespace
