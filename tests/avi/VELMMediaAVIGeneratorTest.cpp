// The AVI writer: whole small files against bytes built field by field, the
// header rewrite at close, the rate rounding, and its failures.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIGenerator.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"
#include "tests/avi/VELMMediaAVIGeneratorTestSupport.h"

namespace {

using namespace aviwtest;
using velmtest::ReadFile;
using velmtest::TempDir;

// GoogleTest constructs a new fixture for each test, so every test has its own TempDir object and
// the default name movie.avi can be shared. A test that calls Create twice with the same name
// writes to the same path again.
class AVIGeneratorTest : public ::testing::Test {
  protected:
    // Starts a movie and returns its path for reading back later. The checks are EXPECTs because
    // GoogleTest's fatal ASSERTs need a function returning void, so a test carries on with the
    // path even if creation failed.
    std::string Create(VELMMediaAVIGenerator& writer, const char* name = "movie.avi") {
        std::string path = dir.File(name);
        EXPECT_NE(writer.CreateMovie(path.c_str(), 0), nullptr);
        EXPECT_EQ(writer.GetError(), 0);
        return path;
    }
    TempDir dir;
};

TEST_F(AVIGeneratorTest, UncompressedMovieIsExactlyTheExpectedFile) {
    struct Case {
        int width, height, frames;
    };
    // 2x2: rows of 6 bytes padded to 8; 3x1: 9 padded to 12; 4x3: no pad.
    for (Case c : {Case{2, 2, 3}, Case{3, 1, 2}, Case{4, 3, 1}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        VELMMediaAVIGenerator writer;
        // The path is the same in each pass and the files shrink: 2176, 2128, then 2116 bytes.
        // CreateMovie therefore has to discard the old contents, or a leftover tail would break
        // the comparison.
        std::string path = Create(writer);
        Movie expected;
        expected.width = c.width;
        expected.height = c.height;
        for (int k = 0; k < c.frames; ++k) {
            Bytes rgba = TestFrame(c.width, c.height, k);
            EXPECT_EQ(writer.AddFrame(rgba.data(), c.width, c.height, 4, 0), 0);
            EXPECT_EQ(writer.GetError(), 0);
            // DibRows keeps the row order it is given. TestFrame already puts the bottom row
            // first, as a DIB with positive height does, so no flip is expected from the writer.
            expected.frames.push_back(DibRows(rgba, c.width, c.height));
        }
        EXPECT_EQ(writer.GetNBFrames(), c.frames);
        EXPECT_EQ(writer.GetWidth(), c.width);
        EXPECT_EQ(writer.GetHeight(), c.height);
        EXPECT_EQ(writer.CloseMovie(), 1);
        EXPECT_EQ(writer.GetError(), 0);
        EXPECT_EQ(ReadFile(path), ExpectedAvi(expected));
    }
}

// The header sizes count pixels without row padding, 3 * 2 * 2 = 12, while the chunk holds two
// rows of 8 bytes, 16. The movi size is its four-letter code plus one chunk: 4 + 8 + 16 = 28.
TEST_F(AVIGeneratorTest, TwoByTwoFrameChunkIs16WhileTheHeadersSay12) {
    VELMMediaAVIGenerator writer;
    std::string path = Create(writer);
    Bytes rgba = TestFrame(2, 2, 0);
    writer.AddFrame(rgba.data(), 2, 2, 4, 0);
    writer.CloseMovie();
    Bytes file = ReadFile(path);
    ASSERT_GT(file.size(), 2060u);
    EXPECT_EQ(LE32(file, 2052), 16u);      // first frame chunk size
    EXPECT_EQ(LE32(file, 32 + 28), 12u);   // avih dwSuggestedBufferSize
    EXPECT_EQ(LE32(file, 172 + 20), 12u);  // biSizeImage
    EXPECT_EQ(LE32(file, 2040), 4u + 24);  // movi
}

TEST_F(AVIGeneratorTest, RgbInputGivesTheSameFramesAsRgba) {
    const int w = 3, h = 2;
    Bytes rgba = TestFrame(w, h, 4);
    Bytes rgb;
    // Copies three bytes out of each four, dropping alpha. Both inputs then describe the same
    // picture, and one expected file built from the RGBA pixels serves for the RGB call.
    for (size_t i = 0; i < rgba.size(); i += 4)
        rgb.insert(rgb.end(), rgba.begin() + i, rgba.begin() + i + 3);
    VELMMediaAVIGenerator writer;
    std::string path = Create(writer);
    writer.AddFrame(rgb.data(), w, h, 3, 0);
    writer.CloseMovie();
    Movie expected;
    expected.width = w;
    expected.height = h;
    expected.frames.push_back(DibRows(rgba, w, h));
    EXPECT_EQ(ReadFile(path), ExpectedAvi(expected));
}

// Frames whose JPEG has an odd and an even size.
std::vector<Bytes> OddAndEvenJpegFrames(int w, int h, std::vector<Bytes>* jpegs) {
    std::vector<Bytes> frames;
    bool haveOdd = false, haveEven = false;
    // JPEG sizes can't be chosen directly, so up to 64 test frames are tried until both parities
    // have turned up. Parity matters because RIFF chunks are aligned to two bytes, and an odd
    // payload needs a pad byte.
    for (int k = 0; k < 64 && !(haveOdd && haveEven); ++k) {
        Bytes rgba = TestFrame(w, h, k);
        Bytes jpeg = EncodeJpeg(rgba, w, h);
        EXPECT_FALSE(jpeg.empty());
        bool odd = jpeg.size() & 1;
        // Keeps the first frame of each parity, in whichever order they appear. frames and jpegs
        // grow together, so one index names a picture and its encoding; callers must not assume
        // that index 0 is the odd one.
        if ((odd && !haveOdd) || (!odd && !haveEven)) {
            (odd ? haveOdd : haveEven) = true;
            frames.push_back(rgba);
            jpegs->push_back(jpeg);
        }
    }
    EXPECT_TRUE(haveOdd && haveEven);
    return frames;
}

TEST_F(AVIGeneratorTest, MotionJpegMovieIsExactlyTheExpectedFile) {
    const int w = 24, h = 16;
    std::vector<Bytes> jpegs;
    std::vector<Bytes> frames = OddAndEvenJpegFrames(w, h, &jpegs);
    // Fatal, because frames[0] and jpegs[0] are read next and oddIndex below relies on one of the
    // first two entries being odd.
    ASSERT_EQ(frames.size(), 2u);
    // odd/even, then the first again: three frames, two of them padded.
    frames.push_back(frames[0]);
    jpegs.push_back(jpegs[0]);

    VELMMediaAVIGenerator writer;
    // Set before the first frame, since a later change does not reach the headers.
    writer.SetRate(25.0);
    std::string path = Create(writer);
    for (const Bytes& f : frames) {
        writer.AddFrame(f.data(), w, h, 4, 1);
        EXPECT_EQ(writer.GetError(), 0);
    }
    EXPECT_EQ(writer.CloseMovie(), 1);
    Movie expected;
    expected.width = w;
    expected.height = h;
    expected.rate = 25;
    expected.mjpeg = true;
    expected.frames = jpegs;
    Bytes file = ReadFile(path);
    EXPECT_EQ(file, ExpectedAvi(expected));

    // The odd frame: its chunk is one longer and ends with '0'.
    size_t oddIndex = (jpegs[0].size() & 1) ? 0 : 1;
    // The first frame chunk starts at 2048, right after the header block. To reach the odd frame,
    // the loop skips for each earlier one 8 bytes of chunk header, the JPEG and its pad byte if
    // there is one.
    size_t at = 2048;
    for (size_t k = 0; k < oddIndex; ++k)
        at += 8 + jpegs[k].size() + (jpegs[k].size() & 1);
    ASSERT_LT(at + 8 + jpegs[oddIndex].size(), file.size());
    // The stored chunk size includes the pad byte, unlike the buffer fields in the headers, which
    // use the JPEG's own length.
    EXPECT_EQ(LE32(file, at + 4), jpegs[oddIndex].size() + 1);
    EXPECT_EQ(file[at + 8 + jpegs[oddIndex].size()], 0x30);
}

// What close rewrites in place: the counts, and for Motion-JPEG the largest
// frame (before its pad byte) in the three buffer/size fields.
TEST_F(AVIGeneratorTest, CloseRewritesTheHeaderCounts) {
    const int w = 24, h = 16;
    std::vector<Bytes> jpegs;
    std::vector<Bytes> frames = OddAndEvenJpegFrames(w, h, &jpegs);
    size_t largest = 0;
    for (const Bytes& j : jpegs)
        largest = j.size() > largest ? j.size() : largest;

    // On one thread every frame is on disk as soon as it is added (with more,
    // frames in flight reach the file later).
    velmtest::PoolThreads oneThread(1);
    VELMMediaAVIGenerator writer;
    std::string path = Create(writer);
    for (const Bytes& f : frames)
        writer.AddFrame(f.data(), w, h, 4, 1);
    // Before close: the counts are 0 and biSizeImage is 0.
    Bytes open = ReadFile(path);
    ASSERT_GT(open.size(), 240u);
    EXPECT_EQ(LE32(open, 32 + 16), 0u);   // avih dwTotalFrames
    EXPECT_EQ(LE32(open, 108 + 32), 0u);  // strh dwLength
    EXPECT_EQ(LE32(open, 172 + 20), 0u);  // biSizeImage
    // Until close the suggested buffer is the uncompressed frame size, 3 * 24 * 16 = 1152, because
    // the largest JPEG is not known yet.
    EXPECT_EQ(LE32(open, 32 + 28), 3u * w * h);
    writer.CloseMovie();

    Bytes file = ReadFile(path);
    // The frames are already on disk, so the growth comes from the index: 8 bytes of chunk header
    // plus 16 for each of the two frames, 40 in all.
    ASSERT_GT(file.size(), open.size());
    EXPECT_EQ(LE32(file, 32 + 16), frames.size());   // avih dwTotalFrames
    EXPECT_EQ(LE32(file, 32 + 28), largest);         // avih dwSuggestedBufferSize
    EXPECT_EQ(LE32(file, 108 + 32), frames.size());  // strh dwLength
    EXPECT_EQ(LE32(file, 108 + 36), largest);        // strh dwSuggestedBufferSize
    EXPECT_EQ(LE32(file, 172 + 20), largest);        // biSizeImage
    // 15 * 1152 = 17280, from the default rate and the uncompressed size. It is not recalculated
    // from the JPEG sizes.
    EXPECT_EQ(LE32(file, 32 + 4), 15u * 3 * w * h);  // dwMaxBytesPerSec stays
    // Nothing else of the headers moved.
    for (size_t i = 0; i < 2048; ++i) {
        // The ranges are the avih frame count and buffer size, the strh length and buffer size
        // side by side, biSizeImage, and the RIFF size, which grows with the index. The movi size
        // at 2040 is not exempt, so it must already be right before close.
        const bool patched = (i >= 48 && i < 52) || (i >= 60 && i < 64) || (i >= 140 && i < 148) ||
                             (i >= 192 && i < 196) || (i >= 4 && i < 8);
        if (!patched) {
            ASSERT_EQ(file[i], open[i]) << i;
        }
    }
}

TEST_F(AVIGeneratorTest, MicrosecondsPerFrameAndRate) {
    struct Case {
        double rate;
        uint32_t microSeconds;
        uint32_t bytesPerSecond;  // of 12-byte frames, rounded up
        uint32_t written, scale;
    };
    const Case cases[] = {
        {15.0, 66667, 180, 15, 1},
        {25.0, 40000, 300, 25, 1},
        {30.0, 33333, 360, 30, 1},
        {24.0, 41667, 288, 24, 1},
        {128.0, 7812, 1536, 128, 1},
        {1.0, 1000000, 12, 1, 1},
        {7.0, 142857, 84, 7, 1},
        // Fractional rates keep their fraction.
        {29.97, 33367, 360, 30000, 1001},
        {23.976, 41708, 288, 24000, 1001},
        {12.5, 80000, 150, 25, 2},
        {0.5, 2000000, 6, 1, 2},
        // No frames a second at all: written as 1.
        {0.0, 1000000, 12, 1, 1},
        {-3.0, 1000000, 12, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rate);
        VELMMediaAVIGenerator writer;
        writer.SetRate(c.rate);
        std::string path = Create(writer);
        Bytes rgba = TestFrame(2, 2, 0);
        writer.AddFrame(rgba.data(), 2, 2, 4, 0);
        writer.SetRate(50.0);  // after the first frame: not in the file
        EXPECT_EQ(writer.GetRate(), 50.0);
        writer.CloseMovie();
        Bytes file = ReadFile(path);
        ASSERT_GT(file.size(), 200u);
        EXPECT_EQ(LE32(file, 32), c.microSeconds);        // dwMicroSecPerFrame
        EXPECT_EQ(LE32(file, 32 + 4), c.bytesPerSecond);  // dwMaxBytesPerSec
        EXPECT_EQ(LE32(file, 108 + 20), c.scale);         // dwScale
        EXPECT_EQ(LE32(file, 108 + 24), c.written);       // dwRate
    }
}

TEST_F(AVIGeneratorTest, ThreeHundredTwentyByTwoForty) {
    VELMMediaAVIGenerator writer;
    std::string path = Create(writer);
    Bytes rgba = TestFrame(320, 240, 0);
    writer.AddFrame(rgba.data(), 320, 240, 4, 0);
    writer.AddFrame(rgba.data(), 320, 240, 4, 0);
    writer.CloseMovie();
    Bytes file = ReadFile(path);
    const size_t F = 230400;
    // A row is 960 bytes, a multiple of 4, so no padding enters the sum. The last 40 bytes are the
    // idx1 header and two entries of 16.
    ASSERT_EQ(file.size(), 2048 + 2 * (8 + F) + 8 + 32);
    EXPECT_EQ(LE32(file, 164 + 4), 44u);    // strf size
    // The filler shrinks as the format grows: 1856 - 44 = 1812. With its header at 216 it ends at
    // 2036, which keeps the first frame chunk at 2048.
    EXPECT_EQ(LE32(file, 216 + 4), 1812u);  // JUNK size
    EXPECT_EQ(std::string(file.begin() + 2036, file.begin() + 2040), "LIST");
    EXPECT_EQ(LE32(file, 172 + 20), F);      // biSizeImage
    EXPECT_EQ(LE32(file, 32 + 4), 15u * F);  // dwMaxBytesPerSec
    EXPECT_EQ(LE32(file, 2052), F);          // frame chunk
    const size_t idx = 2048 + 2 * (8 + F);
    EXPECT_EQ(std::string(file.begin() + idx, file.begin() + idx + 4), "idx1");
    // Index offsets count from the movi code at 2044, not from the start of the file, so the chunk
    // at 2048 has offset 4. The offset is the third field of an entry, after the code and the
    // flags.
    EXPECT_EQ(LE32(file, idx + 8 + 8), 4u);               // entry 0 offset
    EXPECT_EQ(LE32(file, idx + 8 + 16 + 8), 4u + F + 8);  // entry 1 offset
}

TEST_F(AVIGeneratorTest, RefusesTheFrameThatWouldOutgrowTheSizeFields) {
    // 2x2 frames take 24 bytes and 16 of index each: room for three.
    const uint32_t limit = 2040 + 3 * 24 + 8 + 3 * 16;
    VELMMediaAVIGenerator writer;
    // The limit works out at 2040 + 72 + 8 + 48 = 2168, leaving 30 bytes spare. A fourth frame
    // needs 24 + 16 = 40, so it is refused although its chunk alone would fit.
    writer.SetMaxRiffSize(limit + 30);
    std::string path = Create(writer);
    Movie expected;
    expected.width = expected.height = 2;
    for (int k = 0; k < 5; ++k) {
        Bytes rgba = TestFrame(2, 2, k);
        // AddFrame returns 0 for accepted and refused frames alike, so callers have to ask
        // GetError.
        EXPECT_EQ(writer.AddFrame(rgba.data(), 2, 2, 4, 0), 0);
        if (k < 3) {
            EXPECT_EQ(writer.GetError(), 0) << k;
            expected.frames.push_back(DibRows(rgba, 2, 2));
        } else {
            EXPECT_EQ(writer.GetError(), VELMMediaAVIGenerator::ErrorTooLarge) << k;
        }
    }
    EXPECT_EQ(writer.GetNBFrames(), 3);
    // A refused frame does not spoil the movie: close still succeeds, and the error stays readable
    // afterwards.
    EXPECT_EQ(writer.CloseMovie(), 1);
    EXPECT_NE(writer.GetError(), 0);
    // A valid movie of the three frames, index and all.
    Bytes file = ReadFile(path);
    EXPECT_EQ(file, ExpectedAvi(expected));
    EXPECT_EQ(file.size() - 8, limit);
}

TEST_F(AVIGeneratorTest, NoFrameWhenTheHeadersDoNotFit) {
    VELMMediaAVIGenerator writer;
    writer.SetMaxRiffSize(1000);  // room for the header chunks, not for the filler
    std::string path = Create(writer);
    Bytes rgba = TestFrame(2, 2, 0);
    // The second pass checks that the refusal repeats and that a retry does not count a frame.
    for (int k = 0; k < 2; ++k) {
        writer.AddFrame(rgba.data(), 2, 2, 4, 0);
        EXPECT_EQ(writer.GetError(), VELMMediaAVIGenerator::ErrorTooLarge);
        EXPECT_EQ(writer.GetNBFrames(), 0);
    }
    writer.CloseMovie();
    Bytes file = ReadFile(path);
    ASSERT_GE(file.size(), 8u);
    EXPECT_LE(file.size() - 8, 1000u);
    EXPECT_EQ(LE32(file, 4), file.size() - 8);  // what is there is consistent
}

TEST_F(AVIGeneratorTest, FailedOpenIsAnError) {
    VELMMediaAVIGenerator writer;
    EXPECT_EQ(writer.CreateMovie(dir.File("no/such/dir/movie.avi").c_str(), 0), nullptr);
    EXPECT_NE(writer.GetError(), 0);
    Bytes rgba = TestFrame(2, 2, 0);
    // With no movie open, adding a frame and closing are harmless calls: nothing is counted and
    // close reports 0.
    EXPECT_EQ(writer.AddFrame(rgba.data(), 2, 2, 4, 0), 0);
    EXPECT_EQ(writer.GetNBFrames(), 0);
    EXPECT_EQ(writer.CloseMovie(), 0);
}

TEST_F(AVIGeneratorTest, BackslashCountsAsASeparator) {
    VELMMediaAVIGenerator writer;
    std::string name = dir.path() + "\\back.avi";
    ASSERT_NE(writer.CreateMovie(name.c_str(), 0), nullptr);
    Bytes rgba = TestFrame(2, 2, 0);
    writer.AddFrame(rgba.data(), 2, 2, 4, 0);
    EXPECT_EQ(writer.CloseMovie(), 1);
    // Looks the file up through the directory, so a file whose name merely contained the backslash
    // would not be found.
    EXPECT_TRUE(velmtest::FileExists(dir.File("back.avi")));
}

// The headers wait for the first frame, which brings the picture size. Without one, close returns
// 0 and the created file stays empty.
TEST_F(AVIGeneratorTest, NothingWrittenWithoutFrames) {
    VELMMediaAVIGenerator writer;
    std::string path = Create(writer);
    EXPECT_EQ(writer.CloseMovie(), 0);
    EXPECT_TRUE(ReadFile(path).empty());
}

TEST_F(AVIGeneratorTest, BadFramesAreNotCounted) {
    VELMMediaAVIGenerator writer;
    std::string path = Create(writer);
    Bytes rgba = TestFrame(2, 2, 0);
    writer.AddFrame(rgba.data(), 2, 2, 2, 0);  // 2 bytes a pixel: ignored
    EXPECT_EQ(writer.GetNBFrames(), 0);
    EXPECT_EQ(writer.GetError(), 0);
    writer.AddFrame(rgba.data(), 2, 2, 4, 0);
    Bytes bigger = TestFrame(3, 2, 0);
    // The first accepted frame fixed the size at 2x2. A mismatch sets an error, unlike the
    // unsupported pixel size above, which is dropped silently.
    writer.AddFrame(bigger.data(), 3, 2, 4, 0);  // not the movie's size
    EXPECT_EQ(writer.GetError(), VELMMediaAVIGenerator::ErrorBadFrame);
    writer.AddFrame(nullptr, 2, 2, 4, 0);
    EXPECT_EQ(writer.GetNBFrames(), 1);
    EXPECT_EQ(writer.CloseMovie(), 1);
    Movie expected;
    expected.width = expected.height = 2;
    expected.frames.push_back(DibRows(rgba, 2, 2));
    EXPECT_EQ(ReadFile(path), ExpectedAvi(expected));
    // After close: nothing more happens.
    EXPECT_EQ(writer.AddFrame(rgba.data(), 2, 2, 4, 0), 0);
    EXPECT_EQ(writer.GetNBFrames(), 1);
    EXPECT_EQ(ReadFile(path), ExpectedAvi(expected));
}

// The first movie differs in size, format and frame count, so a value carried over from it, such
// as the count or the largest JPEG, would show up in the second file.
TEST_F(AVIGeneratorTest, OneWriterRecordsASecondMovie) {
    VELMMediaAVIGenerator writer;
    std::string first = Create(writer, "first.avi");
    Bytes a = TestFrame(4, 2, 1), b = TestFrame(2, 2, 2);
    writer.AddFrame(a.data(), 4, 2, 4, 1);
    writer.AddFrame(a.data(), 4, 2, 4, 1);
    writer.CloseMovie();
    std::string second = Create(writer, "second.avi");
    writer.AddFrame(b.data(), 2, 2, 4, 0);
    EXPECT_EQ(writer.GetNBFrames(), 1);
    EXPECT_EQ(writer.CloseMovie(), 1);
    Movie expected;
    expected.width = expected.height = 2;
    expected.frames.push_back(DibRows(b, 2, 2));
    EXPECT_EQ(ReadFile(second), ExpectedAvi(expected));
}

TEST(AVIGeneratorFourCC, ReturnsTheSamePointer) {
    const char* code = "00db";
    // On const char pointers EXPECT_EQ compares addresses, not text, so returning a copy of the
    // code would fail.
    EXPECT_EQ(getCFOURCC(code), code);
}

// A movie suspended (completed on disk and closed, as when the next movie
// is made) is a whole file at that moment; resumed, it goes on, and its close
// writes the same bytes as a movie recorded straight through. Frames in
// flight on the pool are written before it is suspended.
TEST_F(AVIGeneratorTest, ASuspendedMovieIsCompleteAndGoesOnToTheSameBytes) {
    const int w = 24, h = 16;
    std::vector<Bytes> jpegs;
    const std::vector<Bytes> mjpeg = OddAndEvenJpegFrames(w, h, &jpegs);
    struct Case {
        const char* what;
        bool motionJpeg;
        int threads;
        int before;  // frames before the suspension
    };
    const Case cases[] = {
        {"uncompressed, 1 frame before", false, 1, 1},
        {"uncompressed, 2 frames before", false, 1, 2},
        {"Motion-JPEG, 1 frame before", true, 1, 1},
        {"Motion-JPEG on 4 threads, 2 frames before", true, 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        velmtest::PoolThreads threads(c.threads);
        std::vector<Bytes> rgba;
        Movie expected;
        expected.width = w;
        expected.height = h;
        expected.rate = 25;
        expected.mjpeg = c.motionJpeg;
        for (int k = 0; k < 3; ++k) {
            rgba.push_back(c.motionJpeg ? mjpeg[k % 2] : TestFrame(w, h, k));
            expected.frames.push_back(c.motionJpeg ? jpegs[k % 2] : DibRows(rgba[k], w, h));
        }
        VELMMediaAVIGenerator writer;
        writer.SetRate(25.0);
        const std::string path = Create(writer);
        for (int k = 0; k < c.before; ++k)
            writer.AddFrame(rgba[k].data(), w, h, 4, c.motionJpeg ? 1 : 0);
        EXPECT_EQ(writer.SuspendMovie(), 1);
        EXPECT_TRUE(writer.IsSuspended());
        EXPECT_EQ(writer.GetError(), 0);
        Movie partial = expected;
        partial.frames.resize(static_cast<size_t>(c.before));
        EXPECT_EQ(ReadFile(path), ExpectedAvi(partial));

        ASSERT_EQ(writer.ResumeMovie(), 1);
        EXPECT_FALSE(writer.IsSuspended());
        for (int k = c.before; k < 3; ++k)
            writer.AddFrame(rgba[k].data(), w, h, 4, c.motionJpeg ? 1 : 0);
        EXPECT_EQ(writer.CloseMovie(), 1);
        EXPECT_EQ(writer.GetError(), 0);
        EXPECT_EQ(ReadFile(path), ExpectedAvi(expected));
    }
}

// A suspended movie whose file was replaced meanwhile is not written into:
// the replacement stays as it is, and the movie says it cannot go on.
TEST_F(AVIGeneratorTest, ASuspendedMovieDoesNotWriteIntoAnotherFile) {
    VELMMediaAVIGenerator writer;
    const std::string path = Create(writer);
    const Bytes rgba = TestFrame(4, 2, 0);
    writer.AddFrame(rgba.data(), 4, 2, 4, 0);
    ASSERT_EQ(writer.SuspendMovie(), 1);
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ASSERT_TRUE(velmtest::WriteFile(path, {'o', 't', 'h', 'e', 'r'}));
    EXPECT_EQ(writer.ResumeMovie(), 0);
    EXPECT_EQ(writer.GetError(), VELMMediaAVIGenerator::ErrorNoStream);
    EXPECT_EQ(writer.CloseMovie(), 1);
    EXPECT_EQ(ReadFile(path), (Bytes{'o', 't', 'h', 'e', 'r'}));
}

}  // namespace
