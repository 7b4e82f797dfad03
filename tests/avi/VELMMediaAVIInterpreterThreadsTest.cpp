// The reader decoding Motion-JPEG ahead on the pool: every call gives what
// it gives on one thread (picture, position, error), whatever the file holds
// between and instead of frames, and whatever the calls do in between.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIGenerator.h"
#include "avi/VELMMediaAVIInterpreter.h"
#include "host/VELPixelImage.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"
#include "tests/avi/VELMMediaAVIGeneratorTestSupport.h"
#include "tests/avi/VELMMediaAVIInterpreterTestFiles.h"

using avitest::Append;
using avitest::Avih;
using avitest::Chunk;
using avitest::List;
using avitest::VideoStreamList;
using Bytes = std::vector<uint8_t>;

namespace {

// What one call gave.
struct Call {
    // The defaults stay as they are when the reader gives no picture, so two calls without one are
    // equal as soon as position and error agree.
    bool image = false;
    int format = 0, width = 0, height = 0;
    Bytes pixels;
    int position = 0, error = 0;
    bool operator==(const Call& o) const {
        return image == o.image && format == o.format && width == o.width && height == o.height &&
               pixels == o.pixels && position == o.position && error == o.error;
    }
};

// Copies everything out of the returned image before releasing it, then asks the reader for
// position and error, so both describe the state this call left.
Call Take(VELMMediaAVIInterpreter& reader, int formatChoice) {
    Call c;
    VELPixelImage* image = reader.GetFrame(0, formatChoice);
    if (image) {
        c.image = true;
        c.format = image->GetFormat();
        image->GetSize(c.width, c.height);
        const unsigned char* p = image->GetPixelsToRead();
        // The cast makes the product size_t from the first factor on. Rows are taken as packed: 37
        // x 23 gives 851 pixels times the bytes per pixel.
        c.pixels.assign(p, p + static_cast<size_t>(c.width) * c.height * image->GetbytesPerPixel());
        image->Release();
    }
    c.position = reader.GetCurrentFrame();
    c.error = reader.GetError();
    return c;
}

// A fixed walk: past the end, rewinds in the middle, both format choices.
std::vector<Call> Walk(const std::string& path, int threads, int frames) {
    // Locals are destroyed in reverse order, so the reader goes before the pool setting it works
    // under.
    velmtest::PoolThreads pool(threads);
    std::vector<Call> calls;
    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(path.c_str(), 0);
    // Three calls beyond the count given, with format choice 1 on calls 0, 3, 6 and so on and 0 on
    // the others.
    for (int i = 0; i < frames + 3; ++i)
        calls.push_back(Take(reader, i % 3 == 0));
    reader.RewindMovie();
    for (int i = 0; i < frames / 2; ++i)
        calls.push_back(Take(reader, 0));
    reader.RewindMovie();
    for (int i = 0; i < frames + 1; ++i)
        calls.push_back(Take(reader, 1));
    reader.CloseMovie();
    // A call on the closed reader is compared too, which makes 60 calls in all for 22 frames: 25 +
    // 11 + 23 + 1.
    calls.push_back(Take(reader, 0));
    return calls;
}

Bytes Jpeg(int width, int height, int seed) {
    return aviwtest::EncodeJpeg(aviwtest::TestFrame(width, height, seed), width, height);
}

class AVIReaderThreadsTest : public ::testing::Test {
  protected:
    velmtest::TempDir dir;
};

TEST_F(AVIReaderThreadsTest, FramesOfAFileWithEverythingBetweenThemAreThoseOfOneThread) {
    // Neither side is a multiple of 8, so the JPEG blocks at the right and bottom edges are only
    // partly picture.
    constexpr int W = 37, H = 23;
    // Frames, a damaged one, an empty one (the previous picture again), audio
    // of a format that is not PCM, a "rec " list, unknown chunks.
    Bytes movi;
    for (int k = 0; k < 6; ++k)
        Append(movi, Chunk("00dc", Jpeg(W, H, k)));
    Append(movi, Chunk("01wb", Bytes(30, 7)));
    Append(movi, Chunk("00dc", Bytes(200, 0x55)));  // not a JPEG
    Append(movi, Chunk("00dc", Jpeg(W, H, 6)));
    Append(movi, Chunk("00dc", Bytes()));
    Append(movi, Chunk("JUNK", Bytes(10, 0)));
    Append(movi, List("rec ", Chunk("00dc", Jpeg(W, H, 7))));
    for (int k = 8; k < 20; ++k)
        Append(movi, Chunk("00dc", Jpeg(W, H, k)));
    Bytes audio = avitest::AudioStreamList(85);
    // The file holds 22 video chunks, counting the damaged and the empty one. The header declares
    // none, too few, one too few and too many.
    for (int declared : {0, 12, 21, 40}) {
        const Bytes file = avitest::Avi(
            Avih(W, H, declared),
            [&] {
                // The video list comes first, which makes it stream 0 and the audio stream 1, as
                // the chunk codes 00dc and 01wb say.
                Bytes lists = VideoStreamList(W, H, "MJPG");
                Append(lists, audio);
                return lists;
            }(),
            movi);
        const std::string path = dir.File("movie" + std::to_string(declared) + ".avi");
        ASSERT_TRUE(velmtest::WriteFile(path, file));
        const std::vector<Call> one = Walk(path, 1, 22);
        // Two walks that fail alike would compare equal, so the reference has to start with a real
        // picture.
        ASSERT_TRUE(one[0].image) << declared;
        for (int threads : {2, 8}) {
            const std::vector<Call> many = Walk(path, threads, 22);
            ASSERT_EQ(many.size(), one.size());
            for (size_t i = 0; i < one.size(); ++i)
                ASSERT_TRUE(many[i] == one[i])
                    << "call " << i << " of " << declared << " frames on " << threads;
        }
    }
}

TEST_F(AVIReaderThreadsTest, WritersMovieAtAnOddSize) {
    // The library's own Motion-JPEG movie, 1 frame short of and past its count.
    constexpr int W = 99, H = 57, kFrames = 17;
    const std::string path = dir.File("own.avi");
    {
        // The setting for writing ends with this block, before the walks make their own.
        velmtest::PoolThreads one(1);
        VELMMediaAVIGenerator writer;
        ASSERT_NE(writer.CreateMovie(path.c_str(), 0), nullptr);
        for (int k = 0; k < kFrames; ++k) {
            const Bytes frame = aviwtest::TestFrame(W, H, k);
            writer.AddFrame(frame.data(), W, H, 4, 1);
        }
        ASSERT_EQ(writer.CloseMovie(), 1);
    }
    const std::vector<Call> one = Walk(path, 1, kFrames);
    // The position counts the frames taken: after call 16, the 17th, it is 17.
    EXPECT_EQ(one[kFrames - 1].position, kFrames);
    for (int threads : {2, 4, 8}) {
        const std::vector<Call> many = Walk(path, threads, kFrames);
        ASSERT_EQ(many.size(), one.size());
        for (size_t i = 0; i < one.size(); ++i)
            ASSERT_TRUE(many[i] == one[i]) << "call " << i << " on " << threads;
    }
}

}  // namespace
