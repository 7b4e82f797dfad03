// The AVI reader against hostile and changing files: FIFOs and other files
// that are not regular, pictures beyond the pixel limit, frame counts no
// file can hold, a log that a damaged stream would flood, codes that would
// reach a terminal raw, files truncated or deleted while being read.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIInterpreter.h"
#include "avi/VELMMediaAVIInterpreterTestFiles.h"
#include "host/VELPixelImage.h"
#include "support/HostileFiles.h"
#include "support/TestSupport.h"

using namespace avitest;

namespace {

class AVIReaderHostile : public ::testing::Test {
  protected:
    void SetUp() override { unsetenv("AVI_DEBUG"); }

    std::string Write(const Bytes& bytes, const std::string& name = "movie.avi") {
        const std::string path = _dir.File(name);
        EXPECT_TRUE(velmtest::WriteFile(path, bytes));
        return path;
    }

    // The size of the next frame, or false when the reader gives none.
    static bool Next(VELMMediaAVIInterpreter& reader, int* width = nullptr, int* height = nullptr) {
        VELPixelImage* image = reader.GetFrame(0, 0);
        if (!image)
            return false;
        int w = 0, h = 0;
        image->GetSize(w, h);
        if (width)
            *width = w;
        if (height)
            *height = h;
        image->Release();
        return true;
    }

    velmtest::TempDir _dir;
};

// `frames` uncompressed 3 x 2 frames.
Bytes DibMovie(int frames, int declaredFrames) {
    Bytes movi;
    for (int i = 1; i <= frames; ++i)
        Append(movi, Chunk("00db", DibFrame(3, 2, i)));
    return Avi(Avih(3, 2, declaredFrames), VideoStreamList(3, 2), movi);
}

Bytes MjpegMovie(const std::vector<Bytes>& jpegs, int width, int height) {
    Bytes movi;
    for (const Bytes& jpeg : jpegs)
        Append(movi, Chunk("00dc", jpeg));
    return Avi(Avih(width, height, static_cast<int>(jpegs.size())),
               VideoStreamList(width, height, "MJPG"), movi);
}

TEST_F(AVIReaderHostile, OnlyRegularFilesAreOpenedAndNothingBlocks) {
    const std::string fifo = _dir.File("fifo.avi");
    ASSERT_TRUE(velmtest::MakeFifo(fifo));
    const std::string directory = _dir.File("dir.avi");
    ASSERT_EQ(mkdir(directory.c_str(), 0700), 0);
    for (const std::string& path : {fifo, directory, std::string("/dev/zero")}) {
        SCOPED_TRACE(path);
        velmtest::BlockGuard guard(20);  // a FIFO without a writer blocks an open
        VELMMediaAVIInterpreter reader;
        EXPECT_EQ(reader.OpenMovie(path.c_str(), 1).length(), 0);
        EXPECT_EQ(reader.RewindMovie(), 0);  // nothing is open
        EXPECT_EQ(reader.GetFrame(0, 0), nullptr);
    }
    // A symbolic link to a regular file is that file.
    const std::string link = _dir.File("link.avi");
    ASSERT_EQ(symlink(Write(DibMovie(2, 2)).c_str(), link.c_str()), 0);
    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(link.c_str(), 0);
    EXPECT_TRUE(Next(reader));
    EXPECT_TRUE(Next(reader));
}

TEST_F(AVIReaderHostile, FrameCountIsNeverNegativeNorMoreThanTheFileHolds) {
    struct Case {
        int declared;
        int expected;  // -1: the bound the file size gives
    };
    for (const Case c :
         {Case{0x7fffffff, -1}, Case{INT_MIN, 0}, Case{-1, 0}, Case{2, 2}, Case{0, 0}}) {
        SCOPED_TRACE(c.declared);
        const Bytes file = DibMovie(2, c.declared);
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(Write(file).c_str(), 0);
        ASSERT_TRUE(Next(reader));
        const int bound = static_cast<int>(file.size() / 8);
        EXPECT_EQ(reader.GetNBFrames(), c.expected < 0 ? bound : c.expected);
        EXPECT_TRUE(Next(reader));  // both frames, whatever the header said
        EXPECT_FALSE(Next(reader));
    }
}

TEST_F(AVIReaderHostile, PicturesBeyondThePixelLimitAreDeclined) {
    // Uncompressed 3 x 2 frames: six pixels.
    {
        velmtest::ScopedPixelLimit limit(5);
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(Write(DibMovie(2, 2)).c_str(), 0);
        EXPECT_FALSE(Next(reader));
    }
    {
        velmtest::ScopedPixelLimit limit(6);
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(Write(DibMovie(2, 2)).c_str(), 0);
        EXPECT_TRUE(Next(reader));
    }
    // Motion-JPEG frames of 16 x 8 (128 pixels).
    const Bytes small = velmtest::SmallJpeg(16, 8);
    ASSERT_FALSE(small.empty());
    for (const int64_t pixels : {127, 128}) {
        SCOPED_TRACE(pixels);
        velmtest::ScopedPixelLimit limit(pixels);
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(Write(MjpegMovie({small}, 16, 8)).c_str(), 0);
        EXPECT_EQ(Next(reader), pixels == 128);
    }
}

TEST_F(AVIReaderHostile, ABombFrameIsDeclinedAndTheNextFrameKeepsItsOwnSize) {
    // Frames that declare 32768 x 16383 pixels in a few hundred bytes, then
    // a small one: nothing is reserved for the bombs, and the small frame
    // comes back at its size.
    const Bytes bomb = velmtest::JpegBomb();
    const Bytes small = velmtest::SmallJpeg(16, 8);
    ASSERT_LT(bomb.size(), 1000u);
    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(Write(MjpegMovie({bomb, bomb, small}, 32768, 16383)).c_str(), 0);
    EXPECT_FALSE(Next(reader));
    EXPECT_FALSE(Next(reader));
    int width = 0, height = 0;
    ASSERT_TRUE(Next(reader, &width, &height));
    EXPECT_EQ(width, 16);
    EXPECT_EQ(height, 8);
}

TEST_F(AVIReaderHostile, ARefusedFrameIsLoggedOncePerMovie) {
    // Headers of height 0: every uncompressed frame is refused.
    Bytes movi;
    for (int i = 1; i <= 5; ++i)
        Append(movi, Chunk("00db", DibFrame(3, 2, i)));
    const std::string path = Write(Avi(Avih(3, 0, 5), VideoStreamList(3, 0), movi));
    const std::string line =
        "VELMMediaBase abend: Image handler cannot be created because of wrong HEIGHT.\n";
    VELMMediaAVIInterpreter reader;
    testing::internal::CaptureStderr();
    reader.OpenMovie(path.c_str(), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(Next(reader));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
    // The next movie (the same file opened again) may say it once more.
    testing::internal::CaptureStderr();
    reader.OpenMovie(path.c_str(), 0);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(Next(reader));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line);
}

TEST_F(AVIReaderHostile, TraceEscapesCodesThatAreNotPrintable) {
    // Handler and type codes from the file with an escape sequence, a
    // backslash and a byte above 0x7f.
    Bytes lists = VideoStreamList(3, 2, "\x1b[2J");
    Bytes audio = Chunk("strh", Strh("a\\\xff\x07", kNoHandler, 1, 8000));
    Append(audio, Chunk("strf", WaveFormat(1, 1, 8000, 16)));
    Append(lists, List("strl", audio));
    const std::string path = Write(Avi(Avih(3, 2, 1), lists, Chunk("00db", DibFrame(3, 2, 1))));
    setenv("AVI_DEBUG", "1", 1);
    testing::internal::CaptureStdout();
    {
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(path.c_str(), 0);
        Next(reader);
    }
    const std::string traced = testing::internal::GetCapturedStdout();
    unsetenv("AVI_DEBUG");
    EXPECT_NE(traced.find("Stream Handler = \\x1b[2J\n"), std::string::npos) << traced;
    EXPECT_NE(traced.find("Stream Type = a\\x5c\\xff\\x07\n"), std::string::npos) << traced;
    for (const char c : traced)
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << static_cast<int>(c);
}

TEST_F(AVIReaderHostile, FilesTruncatedOrDeletedWhileBeingRead) {
    // Frames of 64 x 48 (9216 bytes), larger than the stream's buffer, so
    // that each is read from the file when it is asked for.
    constexpr int kW = 64, kH = 48;
    constexpr size_t kChunk = 8 + kW * 3 * kH;
    Bytes movi;
    for (int i = 1; i <= 6; ++i)
        Append(movi, Chunk("00db", DibFrame(kW, kH, i)));
    const Bytes file = Avi(Avih(kW, kH, 6), VideoStreamList(kW, kH), movi);
    const size_t firstFrame = file.size() - 24 - 6 * kChunk;  // "idx1" is 24 bytes
    // Truncated in the middle of the third frame, after the first was read:
    // the frames still on disk come, then nothing, without a crash.
    {
        const std::string path = Write(file, "cut.avi");
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(path.c_str(), 0);
        ASSERT_TRUE(Next(reader));
        ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(firstFrame + 2 * kChunk + 100)), 0);
        EXPECT_TRUE(Next(reader));
        EXPECT_FALSE(Next(reader));
        EXPECT_FALSE(Next(reader));
        reader.RewindMovie();
        EXPECT_TRUE(Next(reader));  // what is left still reads from the start
        ASSERT_EQ(truncate(path.c_str(), 0), 0);
        reader.RewindMovie();
        EXPECT_FALSE(Next(reader));
        EXPECT_FALSE(Next(reader));
        reader.CloseMovie();
    }
    // Deleted after opening: the open file is read to its end.
    {
        const std::string path = Write(file, "gone.avi");
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(path.c_str(), 0);
        ASSERT_EQ(unlink(path.c_str()), 0);
        int frames = 0;
        while (Next(reader))
            ++frames;
        EXPECT_EQ(frames, 6);
        // Opening it again finds nothing.
        EXPECT_EQ(reader.OpenMovie(path.c_str(), 0).length(), 0);
    }
}

}  // namespace
