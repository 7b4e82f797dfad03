// The AVI reader on files that ffmpeg writes: uncompressed BGR and
// Motion-JPEG, each with interleaved 16-bit PCM audio, audio stream first or
// video stream first, to a seekable file or to a pipe. Frames are compared
// with ffmpeg's own decode, the extracted audio with ffmpeg's own PCM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIInterpreter.h"
#include "host/VELPixelImage.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

struct Case {
    const char* name;
    bool mjpeg;
    bool audioFirst;
    bool pipe;  // written with "-f avi -" to standard output
    int width, height;
};

// gtest prints a parameter by its name rather than by its bytes (the padding
// between the fields holds nothing defined).
void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

std::string CaseName(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

class AVIReaderInterop : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!velmtest::HaveProgram("ffmpeg") || !velmtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        setenv("TMPDIR", _dir.path().c_str(), 1);
    }
    void TearDown() override { unsetenv("TMPDIR"); }

    // Makes the movie with ffmpeg; returns its path.
    std::string MakeMovie(const Case& c) {
        std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
        std::vector<std::string> argv = {"ffmpeg",
                                         "-nostdin",
                                         "-v",
                                         "error",
                                         "-y",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc=size=" + size + ":rate=10",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=440:sample_rate=8000",
                                         "-t",
                                         "1"};
        if (c.audioFirst)
            argv.insert(argv.end(), {"-map", "1:a", "-map", "0:v"});
        else
            argv.insert(argv.end(), {"-map", "0:v", "-map", "1:a"});
        if (c.mjpeg)
            argv.insert(argv.end(), {"-c:v", "mjpeg", "-q:v", "3"});
        else
            argv.insert(argv.end(), {"-c:v", "rawvideo", "-pix_fmt", "bgr24"});
        argv.insert(argv.end(), {"-c:a", "pcm_s16le"});
        std::string path = _dir.File("movie.avi");
        if (c.pipe) {
            argv.insert(argv.end(), {"-f", "avi", "-"});
            std::string out;
            EXPECT_EQ(velmtest::Run(argv, &out), 0);
            EXPECT_TRUE(velmtest::WriteFile(path, ToBytes(out)));
        } else {
            argv.push_back(path);
            EXPECT_EQ(velmtest::Run(argv), 0);
        }
        return path;
    }

    // ffmpeg's decode of the video to packed RGB, top row first.
    static Bytes FfmpegFrames(const std::string& path) {
        std::string out;
        EXPECT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v",
                                 "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                &out),
                  0);
        return ToBytes(out);
    }

    // ffmpeg's PCM of the audio track.
    static Bytes FfmpegPcm(const std::string& path) {
        std::string out;
        EXPECT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a",
                                 "-f", "s16le", "-c:a", "pcm_s16le", "-"},
                                &out),
                  0);
        return ToBytes(out);
    }

    // Bytes of audio stored in the file before its last video chunk, from
    // ffprobe's packet list (positions in the file).
    static size_t AudioBytesBeforeLastFrame(const std::string& path) {
        std::string out;
        EXPECT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-show_entries",
                                 "packet=codec_type,pos,size", "-of", "compact=p=0", path},
                                &out),
                  0);
        struct Packet {
            bool video;
            long pos, size;
        };
        std::vector<Packet> packets;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            // codec_type=audio|size=2048|pos=10682, in ffprobe's own order
            Packet p{false, -1, -1};
            std::istringstream fields(line);
            std::string field;
            while (std::getline(fields, field, '|')) {
                size_t eq = field.find('=');
                if (eq == std::string::npos)
                    continue;
                std::string key = field.substr(0, eq), value = field.substr(eq + 1);
                if (key == "codec_type")
                    p.video = value == "video";
                else if (key == "pos")
                    p.pos = std::atol(value.c_str());
                else if (key == "size")
                    p.size = std::atol(value.c_str());
            }
            if (p.pos >= 0 && p.size >= 0)
                packets.push_back(p);
        }
        long lastVideo = -1;
        for (const Packet& p : packets)
            if (p.video)
                lastVideo = std::max(lastVideo, p.pos);
        size_t bytes = 0;
        for (const Packet& p : packets)
            if (!p.video && p.pos < lastVideo)
                bytes += static_cast<size_t>(p.size);
        return bytes;
    }

    velmtest::TempDir _dir;
};

TEST_P(AVIReaderInterop, FramesMatchFfmpegsDecode) {
    const Case& c = GetParam();
    std::string path = MakeMovie(c);
    Bytes reference = FfmpegFrames(path);
    const size_t frameBytes = static_cast<size_t>(c.width) * c.height * 3;
    ASSERT_GT(reference.size(), 0u);
    ASSERT_EQ(reference.size() % frameBytes, 0u);
    const size_t frames = reference.size() / frameBytes;
    EXPECT_EQ(frames, 10u);

    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(path.c_str(), 0);
    size_t got = 0;
    long worst = 0;
    double sum = 0;
    for (;; ++got) {
        VELPixelImage* image = reader.GetFrame(0, 1);
        if (!image)
            break;
        int w = 0, h = 0;
        image->GetSize(w, h);
        ASSERT_EQ(w, c.width);
        ASSERT_EQ(h, c.height);
        ASSERT_EQ(image->GetFormat(), VELPixelImage::FormatRGB);
        ASSERT_LT(got, frames);
        const uint8_t* ours = image->GetPixelsToRead();
        const uint8_t* theirs = reference.data() + got * frameBytes;
        const size_t row = static_cast<size_t>(w) * 3;
        // Our rows are bottom first, ffmpeg's top first.
        for (int y = 0; y < h; ++y) {
            const uint8_t* a = ours + static_cast<size_t>(y) * row;
            const uint8_t* b = theirs + static_cast<size_t>(h - 1 - y) * row;
            for (size_t i = 0; i < row; ++i) {
                long d = std::labs(static_cast<long>(a[i]) - b[i]);
                worst = std::max(worst, d);
                sum += static_cast<double>(d);
            }
        }
        image->Release();
    }
    EXPECT_EQ(got, frames);
    EXPECT_EQ(reader.GetWidth(), c.width);
    EXPECT_EQ(reader.GetHeight(), c.height);
    EXPECT_DOUBLE_EQ(reader.GetRate(), 10.0);
    // A file written to a pipe keeps its frame count at 0.
    EXPECT_EQ(reader.GetNBFrames(), c.pipe ? 0 : 10);
    double mean = sum / static_cast<double>(frames * frameBytes);
    if (c.mjpeg) {
        // Two JPEG decoders: their rounding of the colour conversion differs
        // by a few levels.
        EXPECT_LT(mean, 0.5);
        EXPECT_LE(worst, 8);
    } else {
        EXPECT_EQ(worst, 0);
    }
    // Rewinding starts again with the first frame.
    EXPECT_EQ(reader.RewindMovie(), 1);
    VELPixelImage* first = reader.GetFrame(0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->GetFormat(), VELPixelImage::FormatRGBA);
    first->Release();
}

TEST_P(AVIReaderInterop, ExtractedAudioIsFfmpegsPcmUpToTheLastFrame) {
    const Case& c = GetParam();
    std::string path = MakeMovie(c);
    Bytes pcm = FfmpegPcm(path);
    size_t expectedBytes = AudioBytesBeforeLastFrame(path);
    ASSERT_GT(expectedBytes, 0u);
    ASSERT_LE(expectedBytes, pcm.size());

    VELMMediaAVIInterpreter reader;
    VELString name = reader.OpenMovie(path.c_str(), 1);
    ASSERT_GT(name.length(), 0);
    std::string wavPath = name.CastToCharPtr();
    Bytes wav = velmtest::ReadFile(wavPath);
    ASSERT_GE(wav.size(), 46u);
    Bytes data(wav.begin() + 46, wav.end());
    EXPECT_EQ(data.size(), expectedBytes);
    EXPECT_TRUE(std::equal(data.begin(), data.end(), pcm.begin())) << "PCM differs";

    std::string probe;
    EXPECT_EQ(
        velmtest::Run({"ffprobe", "-v", "error", "-show_entries",
                       "stream=codec_name,sample_rate,channels", "-of", "default=nw=1", wavPath},
                      &probe),
        0);
    EXPECT_NE(probe.find("codec_name=pcm_s16le"), std::string::npos) << probe;
    EXPECT_NE(probe.find("sample_rate=8000"), std::string::npos) << probe;
    EXPECT_NE(probe.find("channels=1"), std::string::npos) << probe;
    // ffmpeg reads back exactly the bytes of the data chunk.
    std::string decoded;
    EXPECT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", wavPath, "-f", "s16le",
                             "-c:a", "pcm_s16le", "-"},
                            &decoded),
              0);
    EXPECT_EQ(ToBytes(decoded), data);

    // After the extraction the movie starts at its first frame.
    VELPixelImage* first = reader.GetFrame(0, 1);
    ASSERT_NE(first, nullptr);
    first->Release();
    EXPECT_EQ(reader.GetCurrentFrame(), 1);
    std::remove(wavPath.c_str());
}

// ffmpeg fills gaps in the timestamps of a video stream with empty chunks,
// each standing for the previous picture again. Every chunk is a frame: the
// reader delivers as many as the header counts, an empty one as a repeat.
TEST(AVIReaderGaps, EmptyChunksRepeatThePreviousFrame) {
    if (!velmtest::HaveProgram("ffmpeg") || !velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    velmtest::TempDir dir;
    const std::string path = dir.File("gaps.avi");
    constexpr int W = 32, H = 24;
    // Every third picture dropped, timestamps kept: 8 pictures, 4 gaps.
    ASSERT_EQ(
        velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "testsrc=size=32x24:rate=10", "-frames:v", "8", "-vf", "select='mod(n\\,3)'",
                       "-fps_mode", "passthrough", "-c:v", "rawvideo", "-pix_fmt", "bgr24", path}),
        0);
    std::string probe;
    ASSERT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-count_frames", "-show_entries",
                             "stream=nb_frames,nb_read_frames", "-of", "default=nw=1", path},
                            &probe),
              0);
    const int chunks = std::atoi(probe.substr(probe.find("nb_frames=") + 10).c_str());
    const int pictures = std::atoi(probe.substr(probe.find("nb_read_frames=") + 15).c_str());
    ASSERT_GT(chunks, pictures);  // the file does hold empty chunks

    std::string decoded;
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-fps_mode",
                             "passthrough", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                            &decoded),
              0);
    const size_t frameBytes = size_t(W) * H * 3;
    ASSERT_EQ(decoded.size(), frameBytes * size_t(pictures));

    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(path.c_str(), 0);
    std::vector<Bytes> distinct;  // our frames, top row first, repeats folded
    int delivered = 0;
    while (VELPixelImage* image = reader.GetFrame(0, 1)) {
        ++delivered;
        const unsigned char* p = image->GetPixelsToRead();
        Bytes topFirst;
        for (int y = H - 1; y >= 0; --y)
            topFirst.insert(topFirst.end(), p + size_t(y) * W * 3, p + size_t(y + 1) * W * 3);
        image->Release();
        if (distinct.empty() || distinct.back() != topFirst)
            distinct.push_back(topFirst);
        ASSERT_LE(delivered, chunks);
    }
    EXPECT_EQ(reader.GetError(), 0);
    EXPECT_EQ(delivered, chunks);
    EXPECT_EQ(reader.GetNBFrames(), chunks);
    ASSERT_EQ(int(distinct.size()), pictures);
    for (int i = 0; i < pictures; ++i)
        EXPECT_TRUE(distinct[size_t(i)] == Bytes(decoded.begin() + long(frameBytes) * i,
                                                 decoded.begin() + long(frameBytes) * (i + 1)))
            << "picture " << i;
}

INSTANTIATE_TEST_SUITE_P(Files, AVIReaderInterop,
                         testing::Values(Case{"RawVideoFirst", false, false, false, 64, 48},
                                         Case{"RawAudioFirst", false, true, false, 64, 48},
                                         Case{"RawOddWidthPaddedRows", false, false, false, 61, 45},
                                         Case{"RawToPipe", false, true, true, 64, 48},
                                         Case{"MjpegVideoFirst", true, false, false, 64, 48},
                                         Case{"MjpegAudioFirst", true, true, false, 64, 48},
                                         Case{"MjpegToPipe", true, false, true, 61, 45}),
                         CaseName);

}  // namespace
