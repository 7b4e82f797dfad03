// The AVI reader on OpenDML files: a first form "RIFF AVI " whose main header
// counts its own frames, an "odml"/"dmlh" header counting every frame, and
// the rest of the movie in "RIFF AVIX" forms, as ffmpeg and the VFW layer
// write movies past 1 GiB. The files are a few kilobytes, built byte by
// byte; frames, count and audio are compared with ffmpeg's reading of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIInterpreter.h"
#include "avi/VELMMediaAVIInterpreterTestFiles.h"
#include "host/VELPixelImage.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"
#include "tests/avi/VELMMediaAVIGeneratorTestSupport.h"

using namespace avitest;

namespace {

constexpr int kDibWidth = 13, kDibHeight = 7;     // rows padded from 39 to 40 bytes
constexpr int kJpegWidth = 37, kJpegHeight = 23;  // not a multiple of 8 or 16

// How an OpenDML file is laid out.
struct Layout {
    bool mjpeg = false;
    bool audio = false;                  // a PCM chunk before every frame
    std::vector<int> forms = {4, 3, 2};  // frames in each form
    int64_t avihFrames = -1;             // -1: the first form's
    int64_t dmlhFrames = -1;             // -1: every frame; -2: no "odml" list
    int emptyFrame = -1;                 // this frame's chunk is empty (a repeat)
    Bytes betweenForms;                  // after "idx1", before the first "RIFF AVIX"
};

int Total(const Layout& l) {
    int n = 0;
    for (int f : l.forms)
        n += f;
    return n;
}

// RGBA, smooth enough that two JPEG decoders' ways of upsampling the colour
// agree within a few levels, and different in every frame.
Bytes SmoothPicture(int width, int height, int frame) {
    Bytes p;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            p.push_back(static_cast<uint8_t>(60 + 2 * x + 9 * frame));
            p.push_back(static_cast<uint8_t>(80 + 3 * y + 5 * frame));
            p.push_back(static_cast<uint8_t>(170 - x - y - 4 * frame));
            p.push_back(255);
        }
    }
    return p;
}

Bytes Picture(const Layout& l, int frame) {
    if (l.mjpeg)
        return aviwtest::EncodeJpeg(SmoothPicture(kJpegWidth, kJpegHeight, frame), kJpegWidth,
                                    kJpegHeight);
    return DibFrame(kDibWidth, kDibHeight, 3 * frame + 1);
}

// 16-bit mono samples, a different run before each frame.
Bytes Samples(int frame) {
    return Pattern(40 + 2 * static_cast<size_t>(frame), frame);
}

Bytes OpenDml(const Layout& l) {
    const int width = l.mjpeg ? kJpegWidth : kDibWidth;
    const int height = l.mjpeg ? kJpegHeight : kDibHeight;
    const int total = Total(l);
    const char* code = l.mjpeg ? "00dc" : "00db";

    Bytes streams = VideoStreamList(width, height, l.mjpeg ? "MJPG" : kNoHandler);
    if (l.audio) {
        Bytes audio = Chunk("strh", Strh("auds", kNoHandler, 2, 16000));
        Append(audio, Chunk("strf", WaveFormat(1, 1, 8000, 16)));
        Append(streams, List("strl", audio));
    }
    if (l.dmlhFrames != -2) {
        Bytes dmlh;
        Put32(dmlh, static_cast<uint32_t>(l.dmlhFrames == -1 ? total : l.dmlhFrames));
        dmlh.resize(248, 0);
        Append(streams, List("odml", Chunk("dmlh", dmlh)));
    }
    Bytes hdrl = Chunk(
        "avih",
        Avih(width, height, static_cast<int>(l.avihFrames == -1 ? l.forms[0] : l.avihFrames)));
    Append(hdrl, streams);

    Bytes file;
    int frame = 0;
    for (size_t form = 0; form < l.forms.size(); ++form) {
        Bytes movi;
        Bytes index;  // idx1 of the first form: offsets from the word "movi"
        for (int k = 0; k < l.forms[form]; ++k, ++frame) {
            if (l.audio) {
                const Bytes samples = Samples(frame);
                PutCode(index, "01wb");
                Put32(index, 0x10);
                Put32(index, static_cast<uint32_t>(4 + movi.size()));
                Put32(index, static_cast<uint32_t>(samples.size()));
                Append(movi, Chunk("01wb", samples));
            }
            const Bytes picture = frame == l.emptyFrame ? Bytes() : Picture(l, frame);
            PutCode(index, code);
            Put32(index, 0x10);
            Put32(index, static_cast<uint32_t>(4 + movi.size()));
            Put32(index, static_cast<uint32_t>(picture.size()));
            Append(movi, Chunk(code, picture));
        }
        // The form's standard index, as ffmpeg ends each "movi" (not read).
        Append(movi, Chunk("ix00", Bytes(24, 0)));
        Bytes contents;
        if (form == 0) {
            contents = List("hdrl", hdrl);
            Append(contents, Chunk("JUNK", Bytes(12, 0)));
        }
        Append(contents, List("movi", movi));
        if (form == 0)
            Append(contents, Chunk("idx1", index));
        Append(file, Container("RIFF", form == 0 ? "AVI " : "AVIX", contents));
        if (form == 0)
            Append(file, l.betweenForms);
    }
    return file;
}

// Pixels of a frame, or empty for none; the image is released.
Bytes Take(VELMMediaAVIInterpreter& reader, int formatChoice) {
    VELPixelImage* image = reader.GetFrame(0, formatChoice);
    if (!image)
        return Bytes();
    int w = 0, h = 0;
    image->GetSize(w, h);
    const uint8_t* p = image->GetPixelsToRead();
    Bytes pixels(p, p + static_cast<size_t>(w) * h * image->GetbytesPerPixel());
    image->Release();
    return pixels;
}

// Every frame the reader delivers in order, on `threads` pool threads.
std::vector<Bytes> ReadInOrder(const std::string& path, int threads) {
    velmtest::PoolThreads pool(threads);
    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(path.c_str(), 0);
    std::vector<Bytes> frames;
    for (Bytes f = Take(reader, 1); !f.empty(); f = Take(reader, 1))
        frames.push_back(f);
    return frames;
}

int FfprobeVideoFrames(const std::string& path) {
    std::string out;
    EXPECT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", path},
                            &out),
              0);
    return std::atoi(out.c_str());
}

Bytes FfmpegOutput(const std::vector<std::string>& argv) {
    std::string out;
    EXPECT_EQ(velmtest::Run(argv, &out), 0);
    return Bytes(out.begin(), out.end());
}

struct Case {
    const char* name;
    bool mjpeg, audio;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class OpenDmlReader : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        if (!velmtest::HaveProgram("ffmpeg") || !velmtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        setenv("TMPDIR", _dir.path().c_str(), 1);
        _layout.mjpeg = GetParam().mjpeg;
        _layout.audio = GetParam().audio;
        _path = _dir.File("odml.avi");
        ASSERT_TRUE(velmtest::WriteFile(_path, OpenDml(_layout)));
    }
    void TearDown() override { unsetenv("TMPDIR"); }

    velmtest::TempDir _dir;
    Layout _layout;
    std::string _path;
};

TEST_P(OpenDmlReader, EveryFrameOfEveryFormIsFfmpegsOnAnyThreadCount) {
    const int total = Total(_layout);
    const int width = _layout.mjpeg ? kJpegWidth : kDibWidth;
    const int height = _layout.mjpeg ? kJpegHeight : kDibHeight;
    EXPECT_EQ(FfprobeVideoFrames(_path), total);
    const Bytes reference =
        FfmpegOutput({"ffmpeg", "-nostdin", "-v", "error", "-i", _path, "-map", "0:v", "-sws_flags",
                      "accurate_rnd+full_chroma_int", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    ASSERT_EQ(reference.size(), frameBytes * static_cast<size_t>(total));

    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(_path.c_str(), 0);
    ASSERT_TRUE(reader.ReadHeaders());
    EXPECT_EQ(reader.GetNBFrames(), total);  // from "dmlh"; the main header says 4
    EXPECT_EQ(reader.GetWidth(), width);
    EXPECT_EQ(reader.GetHeight(), height);
    std::vector<Bytes> ours;
    for (Bytes f = Take(reader, 1); !f.empty(); f = Take(reader, 1))
        ours.push_back(f);
    EXPECT_EQ(reader.GetError(), 0);
    ASSERT_EQ(static_cast<int>(ours.size()), total);
    // Mean difference of our frame k (rows bottom first) from ffmpeg's frame
    // j (rows top first); the largest difference of any byte goes to *worst.
    const size_t row = static_cast<size_t>(width) * 3;
    auto difference = [&](int k, int j, long* worst) {
        double sum = 0;
        for (int y = 0; y < height; ++y) {
            const uint8_t* a = ours[static_cast<size_t>(k)].data() + static_cast<size_t>(y) * row;
            const uint8_t* b = reference.data() + static_cast<size_t>(j) * frameBytes +
                               static_cast<size_t>(height - 1 - y) * row;
            for (size_t i = 0; i < row; ++i) {
                const long d = std::labs(static_cast<long>(a[i]) - b[i]);
                *worst = std::max(*worst, d);
                sum += static_cast<double>(d);
            }
        }
        return sum / static_cast<double>(frameBytes);
    };
    for (int k = 0; k < total; ++k) {
        ASSERT_EQ(ours[static_cast<size_t>(k)].size(), frameBytes) << k;
        long worst = 0;
        const double mean = difference(k, k, &worst);
        if (_layout.mjpeg) {
            // Two JPEG decoders (their inverse transforms and colour
            // upsampling) differ by a level or two; the nearest of ffmpeg's
            // frames is still this one (frames differ by about 6 levels).
            EXPECT_LT(mean, 2.0) << "frame " << k;
            EXPECT_LE(worst, 8) << "frame " << k;
            for (int j = 0; j < total; ++j) {
                long ignored = 0;
                if (j != k) {
                    EXPECT_LT(mean, difference(k, j, &ignored)) << "frame " << k << " vs " << j;
                }
            }
        } else {
            EXPECT_EQ(worst, 0) << "frame " << k;
        }
    }
    // Rewinding starts again with the first frame of the first form.
    EXPECT_EQ(reader.RewindMovie(), 1);
    EXPECT_EQ(Take(reader, 1), ours[0]);

    // Read ahead on the pool (Motion-JPEG without PCM): the same frames.
    for (int threads : {2, 8})
        EXPECT_TRUE(ReadInOrder(_path, threads) == ours) << threads << " threads";
}

TEST_P(OpenDmlReader, FrameNAcrossFormsIsTheFrameReadInOrder) {
    // An empty chunk at the first frame of the second form repeats the last
    // picture of the first form, also when a skip passes over that picture.
    _layout.emptyFrame = 4;
    ASSERT_TRUE(velmtest::WriteFile(_path, OpenDml(_layout)));
    const std::vector<Bytes> inOrder = ReadInOrder(_path, 1);
    const int total = Total(_layout);
    ASSERT_EQ(static_cast<int>(inOrder.size()), total);
    EXPECT_EQ(inOrder[4], inOrder[3]);
    const std::vector<int> order = {8, 0, 4, 3, 5, 8, 2, 6, 6, 1, 7, 4, 0};
    for (int threads : {1, 4}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        velmtest::PoolThreads pool(threads);
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(_path.c_str(), 0);
        for (int frame : order) {
            ASSERT_TRUE(reader.SeekFrame(frame)) << frame;
            EXPECT_EQ(reader.GetCurrentFrame(), frame);
            EXPECT_EQ(Take(reader, 1), inOrder[static_cast<size_t>(frame)]) << "frame " << frame;
            // The next frame follows without a seek.
            if (frame + 1 < total) {
                EXPECT_EQ(Take(reader, 1), inOrder[static_cast<size_t>(frame + 1)])
                    << "after frame " << frame;
            }
        }
        // Just after the last frame there is none to take; further on the
        // data ends first, and the reader stands at its end. An earlier
        // frame is found again.
        EXPECT_TRUE(reader.SeekFrame(total));
        EXPECT_TRUE(Take(reader, 1).empty());
        EXPECT_FALSE(reader.SeekFrame(total + 1));
        EXPECT_TRUE(Take(reader, 1).empty());
        EXPECT_FALSE(reader.SeekFrame(2 * total));
        EXPECT_TRUE(Take(reader, 1).empty());
        ASSERT_TRUE(reader.SeekFrame(2));
        EXPECT_EQ(Take(reader, 1), inOrder[2]);
        EXPECT_EQ(reader.GetError(), 0);
    }
}

TEST_P(OpenDmlReader, ExtractedAudioHoldsEveryFormsPcm) {
    if (!_layout.audio)
        GTEST_SKIP() << "no audio in this file";
    const Bytes pcm = FfmpegOutput({"ffmpeg", "-nostdin", "-v", "error", "-i", _path, "-map", "0:a",
                                    "-f", "s16le", "-c:a", "pcm_s16le", "-"});
    size_t expected = 0;
    for (int k = 0; k < Total(_layout); ++k)
        expected += Samples(k).size();  // every run comes before its frame
    ASSERT_EQ(pcm.size(), expected);

    VELMMediaAVIInterpreter reader;
    const VELString name = reader.OpenMovie(_path.c_str(), 1);
    ASSERT_GT(name.length(), 0);
    const Bytes wav = velmtest::ReadFile(name.CastToCharPtr());
    ASSERT_GE(wav.size(), 46u);
    EXPECT_EQ(Get32(wav, 42), expected);
    EXPECT_TRUE(Bytes(wav.begin() + 46, wav.end()) == pcm);
    // The movie starts again at its first frame.
    EXPECT_FALSE(Take(reader, 1).empty());
    EXPECT_EQ(reader.GetCurrentFrame(), 1);
    std::remove(name.CastToCharPtr());
}

INSTANTIATE_TEST_SUITE_P(Files, OpenDmlReader,
                         testing::Values(Case{"UncompressedWithPcm", false, true},
                                         Case{"MotionJpeg", true, false}),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

// Which count the reader takes, and where the walk ends, by what the file
// holds between and in its headers.
TEST(OpenDmlCount, DmlhWhenPlausibleAndTheWalkGoesOnOnlyIntoAvixForms) {
    velmtest::TempDir dir;
    Bytes notAvix = Container("RIFF", "WAVE", Chunk("data", Bytes(8, 1)));
    struct Row {
        const char* name;
        int64_t avih, dmlh;
        Bytes between;
        int count;      // GetNBFrames
        int delivered;  // frames read in order
    } rows[] = {
        {"dmlh counts every form", -1, -1, {}, 9, 9},
        {"no odml list: the main header's count", -1, -2, {}, 4, 9},
        {"dmlh 0", -1, 0, {}, 4, 9},
        {"dmlh below the first form's count", -1, 3, {}, 4, 9},
        {"main header 0 (unknown)", 0, -1, {}, 9, 9},
        {"dmlh past what the file holds", -1, 0x7fffffff, {}, -1, 9},
        {"JUNK between the forms", -1, -1, Chunk("JUNK", Bytes(30, 0)), 9, 9},
        {"another form after the index", -1, -1, notAvix, 9, 4},
        {"a data chunk after the index", -1, -1, Chunk("00db", Bytes(8, 2)), 9, 4},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Layout l;
        l.avihFrames = r.avih;
        l.dmlhFrames = r.dmlh;
        l.betweenForms = r.between;
        const Bytes file = OpenDml(l);
        const std::string path = dir.File("count.avi");
        ASSERT_TRUE(velmtest::WriteFile(path, file));
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(path.c_str(), 0);
        ASSERT_TRUE(reader.ReadHeaders());
        // Each frame takes at least its 8-byte chunk header.
        const int count = r.count >= 0 ? r.count : static_cast<int>(file.size() / 8);
        EXPECT_EQ(reader.GetNBFrames(), count);
        int delivered = 0;
        while (!Take(reader, 0).empty())
            ++delivered;
        EXPECT_EQ(delivered, r.delivered);
        EXPECT_EQ(reader.GetError(), 0);
    }
}

}  // namespace
