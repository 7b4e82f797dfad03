// The writer with frames handed over to the pool (Motion-JPEG encoded there,
// uncompressed frames written there): the same file as on one thread, byte
// for byte, and the same refusal at the size limit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "avi/VELMMediaAVIGenerator.h"
#include "support/PoolThreads.h"
#include "support/TestSupport.h"
#include "tests/avi/VELMMediaAVIGeneratorTestSupport.h"

using namespace aviwtest;
using velmtest::ReadFile;

namespace {

// A picture with detail that changes from frame to frame, so that the JPEG
// sizes differ (odd and even) and a frame written in the wrong place or twice
// cannot pass.
void FillFrame(Bytes& pixels, int width, int height, int bpp, int frame) {
    pixels.assign(static_cast<size_t>(width) * height * bpp, 0);
    uint32_t seed = 2166136261u ^ static_cast<uint32_t>(frame * 7919);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &pixels[(static_cast<size_t>(y) * width + x) * bpp];
            seed = seed * 1664525u + 1013904223u;
            const int noise = static_cast<int>(seed >> 28) * (frame % 5);
            px[0] = static_cast<uint8_t>(20 + 7 * x + 3 * frame + noise);
            px[1] = static_cast<uint8_t>(60 + 5 * y + 11 * frame);
            px[2] = static_cast<uint8_t>(200 - 3 * x - 2 * y + noise);
            if (bpp == 4)
                px[3] = static_cast<uint8_t>(17 + frame);
        }
    }
}

struct Recording {
    Bytes file;
    int frames = 0;
    int error = 0;
    // The first call after which GetError was not 0 (-1: none; frames: close).
    int errorCall = -1;
};

// Records the frames through one buffer that the caller refills at once
// after each call, as a renderer does.
Recording Record(const std::string& path, int threads, int width, int height, int bpp, int frames,
                 uint32_t maxRiffSize = 0, int compression = 1) {
    velmtest::PoolThreads pool(threads);
    Recording r;
    VELMMediaAVIGenerator writer;
    if (maxRiffSize != 0)
        writer.SetMaxRiffSize(maxRiffSize);
    if (writer.CreateMovie(path.c_str(), 0) == nullptr)
        return r;
    Bytes buffer;
    for (int k = 0; k < frames; ++k) {
        FillFrame(buffer, width, height, bpp, k);
        EXPECT_EQ(writer.AddFrame(buffer.data(), width, height, bpp, compression), 0);
        if (r.errorCall < 0 && writer.GetError() != 0)
            r.errorCall = k;
        buffer.assign(buffer.size(), 0xA5);  // the caller's buffer is reused
    }
    writer.CloseMovie();
    if (r.errorCall < 0 && writer.GetError() != 0)
        r.errorCall = frames;
    r.frames = writer.GetNBFrames();
    r.error = writer.GetError();
    r.file = ReadFile(path);
    return r;
}

class AVIGeneratorThreadsTest : public ::testing::Test {
  protected:
    velmtest::TempDir dir;
};

TEST_F(AVIGeneratorThreadsTest, TheFileIsTheSameOnEveryThreadCount) {
    struct Case {
        int width, height, bpp, frames, compression;
    };
    const Case cases[] = {
        {1, 1, 4, 7, 1},     {17, 9, 3, 23, 1},   {33, 17, 4, 40, 1},  {101, 75, 4, 19, 1},
        {640, 480, 4, 6, 1}, {1, 1, 4, 7, 0},     {17, 9, 3, 23, 0},   {33, 17, 4, 40, 0},
        {101, 75, 4, 19, 0}, {640, 480, 3, 9, 0}, {641, 481, 4, 9, 0},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) +
                                 (c.compression == 1 ? " mjpeg" : " uncompressed");
        const Recording one =
            Record(dir.File("one.avi"), 1, c.width, c.height, c.bpp, c.frames, 0, c.compression);
        ASSERT_EQ(one.frames, c.frames) << name;
        ASSERT_EQ(one.error, 0) << name;
        for (int threads : {2, 4, 8}) {
            const Recording many = Record(dir.File("many.avi"), threads, c.width, c.height, c.bpp,
                                          c.frames, 0, c.compression);
            EXPECT_EQ(many.frames, c.frames) << name << " " << threads;
            EXPECT_EQ(many.error, 0) << name << " " << threads;
            // ASSERT: a mismatch would print the whole file otherwise.
            ASSERT_TRUE(many.file == one.file) << name << " on " << threads << " threads";
        }
    }
}

TEST_F(AVIGeneratorThreadsTest, FullHdFramesAreTheSame) {
    for (int compression : {1, 0}) {
        const Recording one = Record(dir.File("hd-1.avi"), 1, 1920, 1080, 4, 5, 0, compression);
        const Recording many = Record(dir.File("hd-8.avi"), 8, 1920, 1080, 4, 5, 0, compression);
        ASSERT_EQ(one.frames, 5);
        EXPECT_EQ(many.frames, 5);
        ASSERT_TRUE(many.file == one.file) << compression;
    }
}

TEST_F(AVIGeneratorThreadsTest, FramesOfThreeAndFourBytesAPixelInOneMovieAreTheSame) {
    // The copies of the frames in flight change size with the bytes a pixel.
    const int bpps[] = {4, 4, 3, 4, 3, 3, 3, 4, 4, 4, 3, 4, 3, 4, 4, 3, 3, 4, 3, 3, 4, 4, 4};
    auto record = [&](const std::string& path, int threads, int width, int height,
                      int compression) {
        velmtest::PoolThreads pool(threads);
        VELMMediaAVIGenerator writer;
        if (writer.CreateMovie(path.c_str(), 0) == nullptr)
            return Bytes();
        Bytes buffer;
        int k = 0;
        for (int bpp : bpps) {
            FillFrame(buffer, width, height, bpp, k++);
            writer.AddFrame(buffer.data(), width, height, bpp, compression);
            buffer.assign(buffer.size(), 0x5A);
        }
        writer.CloseMovie();
        EXPECT_EQ(writer.GetError(), 0);
        EXPECT_EQ(writer.GetNBFrames(), static_cast<int>(sizeof bpps / sizeof bpps[0]));
        return ReadFile(path);
    };
    for (int compression : {1, 0}) {
        for (int width : {101, 640}) {
            const int height = width * 3 / 4;
            const Bytes one = record(dir.File("mixed-1.avi"), 1, width, height, compression);
            ASSERT_FALSE(one.empty());
            for (int threads : {2, 8}) {
                const Bytes many =
                    record(dir.File("mixed-n.avi"), threads, width, height, compression);
                ASSERT_TRUE(many == one) << width << " on " << threads << " threads";
            }
        }
    }
}

TEST_F(AVIGeneratorThreadsTest, SizeLimitRefusesTheSameFrameAndSaysSoByTheNextCall) {
    constexpr int kW = 48, kH = 32, kFrames = 30;
    // Where the frames end without a limit, to put limits among them.
    for (int compression : {1, 0}) {
        SCOPED_TRACE(compression == 1 ? "mjpeg" : "uncompressed");
        const Recording free = Record(dir.File("free.avi"), 1, kW, kH, 4, kFrames, 0, compression);
        ASSERT_EQ(free.frames, kFrames);
        const uint32_t full = static_cast<uint32_t>(free.file.size() - 8);
        for (uint32_t limit = 2200; limit < full + 40; limit += (full - 2200) / 23) {
            const Recording one =
                Record(dir.File("one.avi"), 1, kW, kH, 4, kFrames, limit, compression);
            for (int threads : {2, 4, 8}) {
                const Recording many =
                    Record(dir.File("many.avi"), threads, kW, kH, 4, kFrames, limit, compression);
                EXPECT_EQ(many.frames, one.frames) << limit << " " << threads;
                EXPECT_EQ(many.error, one.error) << limit << " " << threads;
                ASSERT_TRUE(many.file == one.file) << limit << " " << threads;
                if (one.errorCall < 0) {
                    EXPECT_EQ(many.errorCall, -1) << limit;
                } else {
                    // No later than the call after the refused frame's, or the
                    // close when that frame was the last.
                    EXPECT_GE(many.errorCall, one.errorCall) << limit;
                    EXPECT_LE(many.errorCall, one.errorCall + 1) << limit;
                }
            }
            if (one.frames < kFrames) {
                EXPECT_EQ(one.error, VELMMediaAVIGenerator::ErrorTooLarge) << limit;
            }
        }
    }
}

}  // namespace
