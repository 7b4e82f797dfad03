// The AVI reader on what the library's AVI writer records, and the two used
// together: reading one movie while recording another in the same thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIGenerator.h"
#include "avi/VELMMediaAVIInterpreter.h"
#include "host/VELPixelImage.h"
#include "support/TestSupport.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Frame `n` of a w x h RGBA movie (alpha 0, as the reader returns it):
// smooth gradients that move with n, each channel different; green grows
// from the bottom row to the top one, so turned-over rows show.
Bytes Picture(int w, int h, int n) {
    Bytes p(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* q = &p[(static_cast<size_t>(y) * w + x) * 4];
            q[0] = static_cast<uint8_t>(x * 200 / std::max(1, w - 1) + n);
            q[1] = static_cast<uint8_t>(y * 200 / std::max(1, h - 1) + 2 * n);
            q[2] = static_cast<uint8_t>(100 + 3 * n);
            q[3] = 0;
        }
    return p;
}

Bytes PixelsOf(const VELPixelImage* image) {
    int w = 0, h = 0;
    image->GetSize(w, h);
    const uint8_t* p = image->GetPixelsToRead();
    return Bytes(p, p + static_cast<size_t>(w) * h * image->GetbytesPerPixel());
}

int WorstDifference(const Bytes& a, const Bytes& b) {
    int worst = a.size() == b.size() ? 0 : 256;
    for (size_t i = 0; i < std::min(a.size(), b.size()); i += 4)
        for (int c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(a[i + c] - b[i + c]));
    return worst;
}

void Record(const std::string& path, int w, int h, int frames, int compression) {
    VELMMediaAVIGenerator writer;
    ASSERT_NE(writer.CreateMovie(path.c_str(), 0), nullptr);
    writer.SetRate(25);
    for (int n = 0; n < frames; ++n) {
        Bytes p = Picture(w, h, n);
        writer.AddFrame(p.data(), w, h, 4, compression);
    }
    EXPECT_EQ(writer.CloseMovie(), 1);
    EXPECT_EQ(writer.GetError(), 0);
}

class AVIReaderRoundTrip : public testing::Test {
  protected:
    velmtest::TempDir _dir;
};

TEST_F(AVIReaderRoundTrip, ReadsWhatTheWriterRecords) {
    struct Case {
        const char* name;
        int compression;
        int width, height;
        int tolerance;  // 0: exact
    } cases[] = {
        {"uncompressed", 0, 33, 17, 0},  // rows of 99 bytes padded to 100
        {"uncompressed, width 3", 0, 3, 5, 0},
        // Motion-JPEG at quality 75 on a smooth picture; turned-over rows
        // would differ by about 150.
        {"motion-jpeg", 1, 48, 32, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = _dir.File("movie.avi");
        Record(path, c.width, c.height, 6, c.compression);
        VELMMediaAVIInterpreter reader;
        reader.OpenMovie(path.c_str(), 0);
        for (int pass = 0; pass < 2; ++pass) {
            for (int n = 0; n < 6; ++n) {
                VELPixelImage* image = reader.GetFrame(0, 0);
                ASSERT_NE(image, nullptr) << n;
                Bytes pixels = PixelsOf(image);
                Bytes expected = Picture(c.width, c.height, n);
                if (c.tolerance == 0)
                    EXPECT_EQ(pixels, expected) << n;
                else
                    EXPECT_LE(WorstDifference(pixels, expected), c.tolerance) << n;
                image->Release();
            }
            EXPECT_EQ(reader.GetWidth(), c.width);
            EXPECT_EQ(reader.GetHeight(), c.height);
            EXPECT_EQ(reader.GetNBFrames(), 6);
            EXPECT_DOUBLE_EQ(reader.GetRate(), 25.0);
            EXPECT_EQ(reader.GetFrame(0, 0), nullptr);  // "idx1"
            EXPECT_EQ(reader.RewindMovie(), 1);
        }
        EXPECT_EQ(reader.GetError(), 0);
    }
}

// A transcoding loop in one thread: read frame k of A, write it to B, read
// frame k + 1 of A... The reader reads its own file whatever the writer does
// with the chunk engine in between.
TEST_F(AVIReaderRoundTrip, TranscodesOneMovieIntoAnotherFrameByFrame) {
    const int w = 40, h = 24, frames = 8;
    std::string a = _dir.File("a.avi"), b = _dir.File("b.avi"), c = _dir.File("c.avi");
    Record(a, w, h, frames, 0);
    {
        VELMMediaAVIInterpreter reader;
        VELMMediaAVIGenerator writer;
        reader.OpenMovie(a.c_str(), 0);
        ASSERT_NE(writer.CreateMovie(b.c_str(), 0), nullptr);
        writer.SetRate(25);
        int copied = 0;
        while (VELPixelImage* image = reader.GetFrame(0, 0)) {
            writer.AddFrame(image->GetPixelsToRead(), w, h, 4, 0);
            image->Release();
            ++copied;
        }
        EXPECT_EQ(copied, frames);
        EXPECT_EQ(writer.CloseMovie(), 1);
        EXPECT_EQ(reader.GetError(), 0);
    }
    // Same bytes: A and B hold the same frames in the same layout.
    EXPECT_EQ(velmtest::ReadFile(a), velmtest::ReadFile(b));

    // And from uncompressed to Motion-JPEG, with two readers open at once.
    {
        VELMMediaAVIInterpreter fromA, fromB;
        VELMMediaAVIGenerator writer;
        fromA.OpenMovie(a.c_str(), 0);
        fromB.OpenMovie(b.c_str(), 0);
        ASSERT_NE(writer.CreateMovie(c.c_str(), 0), nullptr);
        for (int n = 0; n < frames; ++n) {
            VELPixelImage* one = fromA.GetFrame(0, 0);
            VELPixelImage* two = fromB.GetFrame(0, 0);
            ASSERT_NE(one, nullptr);
            ASSERT_NE(two, nullptr);
            EXPECT_EQ(PixelsOf(one), PixelsOf(two));
            writer.AddFrame(one->GetPixelsToRead(), w, h, 4, 1);
            one->Release();
            two->Release();
        }
        EXPECT_EQ(writer.CloseMovie(), 1);
    }
    VELMMediaAVIInterpreter reader;
    reader.OpenMovie(c.c_str(), 0);
    for (int n = 0; n < frames; ++n) {
        VELPixelImage* image = reader.GetFrame(0, 0);
        ASSERT_NE(image, nullptr);
        EXPECT_LE(WorstDifference(PixelsOf(image), Picture(w, h, n)), 40) << n;
        image->Release();
    }
    EXPECT_EQ(reader.GetFrame(0, 0), nullptr);
}

}  // namespace
