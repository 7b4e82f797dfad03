// Motion-JPEG from J420 planes: the planes' padding, and frames that carry
// ffmpeg's quantisers at the same quality, come out the size of its frames
// and are no worse against the source.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELJPEGPlanes.h"
#include "backends/vfw/VELVfw.h"
#include "support/TestSupport.h"

using namespace platformtest;

namespace {

// A 3 x 3 picture turns into planes of whole 16 x 16 macroblocks: what lies
// behind the picture repeats its last column and row, in every plane.
TEST(JpegPlanes, PaddingRepeatsTheLastColumnAndRow) {
    auto planes = velplatform::JpegPlanes::New(3, 3);
    ASSERT_NE(planes, nullptr);
    EXPECT_EQ(planes->Stride(0) % 64, 0);
    EXPECT_GE(planes->Stride(0), 16);
    EXPECT_GE(planes->Stride(1), 8);
    // Rows top first: grey levels 0x10, 0x50, 0x90 down the rows, and the
    // last column brighter.
    std::vector<uint8_t> rgba(3 * 3 * 4);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 3; ++x) {
            uint8_t* p = &rgba[(y * 3 + x) * 4];
            p[0] = p[1] = p[2] = static_cast<uint8_t>(0x10 + 0x40 * y + (x == 2 ? 8 : 0));
            p[3] = 0x77;
        }
    }
    ASSERT_TRUE(planes->FromRgba(rgba.data(), 3 * 4, false));
    const uint8_t* luma = planes->Plane(0);
    const int stride = planes->Stride(0);
    // Full-range grey: Y is the level itself.
    EXPECT_EQ(luma[0], 0x10);
    EXPECT_EQ(luma[2], 0x18);
    EXPECT_EQ(luma[2 * stride], 0x90);
    for (int y = 0; y < 16; ++y) {
        for (int x = 3; x < 16; ++x)
            ASSERT_EQ(luma[y * stride + x], luma[std::min(y, 2) * stride + 2]) << x << "," << y;
        ASSERT_EQ(luma[y * stride], luma[std::min(y, 2) * stride]) << y;
    }
    for (int i = 1; i < 3; ++i) {
        const uint8_t* chroma = planes->Plane(i);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) {
                // Grey has no colour; the padding keeps it so.
                ASSERT_EQ(chroma[y * planes->Stride(i) + x], 128) << i << ":" << x << "," << y;
            }
        }
    }
    // Turned over, the first row read is the bottom one.
    ASSERT_TRUE(planes->FromRgba(rgba.data(), 3 * 4, true));
    EXPECT_EQ(planes->Plane(0)[0], 0x90);
    EXPECT_EQ(planes->Plane(0)[15 * stride + 15], 0x18);
}

// A rendered-looking frame with fine detail: gradients, a checker board and
// a moving box, as a DIB (bottom row first).
std::vector<uint8_t> DetailedDib(int width, int height, int frame) {
    const int stride = (width * 3 + 3) & ~3;
    std::vector<uint8_t> dib(static_cast<size_t>(stride) * height, 0);
    for (int y = 0; y < height; ++y) {
        uint8_t* row = dib.data() + static_cast<size_t>(height - 1 - y) * stride;
        for (int x = 0; x < width; ++x) {
            int r = (x + 2 * frame) & 255, g = (y + x / 2 + frame) & 255, b = (255 - y / 2) & 255;
            if (y < height / 4 && x >= width / 2)
                r = g = b = (((x / 3) + (y / 3) + frame) & 1) ? 230 : 20;
            const int bx = (frame * 9) % (width - 40);
            if (x >= bx && x < bx + 40 && y >= height / 2 && y < height / 2 + 30)
                r = 250, g = 240, b = 30;
            row[x * 3] = static_cast<uint8_t>(b);
            row[x * 3 + 1] = static_cast<uint8_t>(g);
            row[x * 3 + 2] = static_cast<uint8_t>(r);
        }
    }
    return dib;
}

// The quantiser each component of a JPEG uses, in the file's (zig-zag)
// order; empty when the file holds no baseline JPEG.
std::vector<std::vector<int>> ComponentQuantisers(const std::vector<uint8_t>& jpeg) {
    std::vector<std::vector<int>> tables(4);
    std::vector<std::vector<int>> components;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
        const int marker = jpeg[at + 1];
        const size_t length = (static_cast<size_t>(jpeg[at + 2]) << 8) | jpeg[at + 3];
        const size_t body = at + 4;
        if (body + length - 2 > jpeg.size())
            break;
        if (marker == 0xDB) {
            for (size_t p = body; p + 65 <= body + length - 2; p += 65) {
                if ((jpeg[p] >> 4) != 0)
                    return {};  // 16-bit tables are not baseline
                tables[jpeg[p] & 3].assign(jpeg.begin() + static_cast<long>(p) + 1,
                                           jpeg.begin() + static_cast<long>(p) + 65);
            }
        } else if (marker == 0xC0) {
            const int count = jpeg[body + 5];
            for (int c = 0; c < count; ++c)
                components.push_back(tables[jpeg[body + 6 + c * 3 + 2] & 3]);
            return components;
        }
        at = body + length - 2;
    }
    return {};
}

// The first frame of an AVI of Motion-JPEG, as ffmpeg copies it out.
std::vector<uint8_t> FirstJpeg(const std::string& movie, const velmtest::TempDir& dir) {
    const std::string jpeg = dir.File("first.jpg");
    if (velmtest::Run({"ffmpeg", "-v", "error", "-i", movie, "-frames:v", "1", "-c:v", "copy", "-f",
                       "mjpeg", "-y", jpeg}) != 0)
        return {};
    return velmtest::ReadFile(jpeg);
}

long long PacketBytes(const std::string& movie) {
    std::string out;
    if (velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "packet=size", "-of", "csv=p=0", movie},
                      &out) != 0)
        return -1;
    long long total = 0;
    size_t at = 0;
    while (at < out.size()) {
        total += std::atoll(out.c_str() + at);
        at = out.find('\n', at);
        if (at == std::string::npos)
            break;
        ++at;
    }
    return total;
}

// PSNR (RGB, dB) of ffmpeg's decode of the movie against the DIBs.
double Psnr(const std::string& movie, const std::vector<std::vector<uint8_t>>& dibs, int width,
            int height) {
    int frames = 0;
    const std::vector<uint8_t> rgb = FfmpegDecodeRgb(movie, &frames, width, height);
    if (frames != static_cast<int>(dibs.size()))
        return -1;
    double squared = 0;
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const uint8_t* bgr = DibPixel(dibs[f], width, height, x, y);
                const uint8_t* got = &rgb[((static_cast<size_t>(f) * height + y) * width + x) * 3];
                for (int c = 0; c < 3; ++c) {
                    const double d = static_cast<double>(bgr[2 - c]) - got[c];
                    squared += d * d;
                }
            }
        }
    }
    const double samples = 3.0 * width * height * frames;
    return 10.0 * std::log10(255.0 * 255.0 * samples / std::max(squared, 1e-9));
}

class MotionJpeg : public ::testing::Test {
  protected:
    void SetUp() override { VELPlatformFaults::Reset(); }
    velmtest::TempDir dir;
};

TEST_F(MotionJpeg, FramesCarryFfmpegsQuantisersAtItsSizeAndNoLowerPsnr) {
    if (!velmtest::HaveProgram("ffmpeg") || !velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    constexpr int W = 320, H = 240, kFrames = 8;
    std::vector<std::vector<uint8_t>> dibs;
    std::vector<uint8_t> raw;
    for (int f = 0; f < kFrames; ++f) {
        dibs.push_back(DetailedDib(W, H, f));
        // ffmpeg's input: the same pixels, packed, top row first.
        for (int y = 0; y < H; ++y) {
            const uint8_t* row = DibPixel(dibs.back(), W, H, 0, y);
            raw.insert(raw.end(), row, row + W * 3);
        }
    }
    // Ours at the compressor's default quality (quantiser 3), one frame
    // after the other.
    const std::string ours = dir.File("ours.avi");
    {
        PAVIFILE file = nullptr;
        ASSERT_EQ(AVIFileOpenW(&file, Wide(ours).c_str(), OF_WRITE | OF_CREATE, nullptr), 0);
        AVISTREAMINFOW info;
        std::memset(&info, 0, sizeof(info));
        info.fccType = streamtypeVIDEO;
        info.fccHandler = mmioFOURCC('M', 'J', 'P', 'G');
        info.dwScale = 1;
        info.dwRate = 25;
        info.rcFrame = VELRECT{0, 0, W, H};
        PAVISTREAM rawStream = nullptr, stream = nullptr;
        ASSERT_EQ(AVIFileCreateStreamW(file, &rawStream, &info), 0);
        AVICOMPRESSOPTIONS options;
        std::memset(&options, 0, sizeof(options));
        options.fccType = streamtypeVIDEO;
        options.fccHandler = info.fccHandler;
        options.dwQuality = 0xFFFFFFFFu;
        ASSERT_EQ(AVIMakeCompressedStream(&stream, rawStream, &options, nullptr), 0);
        AVIStreamRelease(rawStream);
        const BITMAPINFOHEADER bih = Rgb24Header(W, H);
        ASSERT_EQ(AVIStreamSetFormat(stream, 0, &bih, sizeof(bih)), 0);
        for (int f = 0; f < kFrames; ++f) {
            int32_t samples = 0, bytes = 0;
            ASSERT_EQ(AVIStreamWrite(stream, f, 1, dibs[f].data(),
                                     static_cast<int32_t>(dibs[f].size()), 0, &samples, &bytes),
                      0);
        }
        AVIStreamRelease(stream);
        AVIFileRelease(file);
    }
    // ffmpeg's own at quantiser 3, whole frames with Huffman tables of
    // their own.
    const std::string input = dir.File("frames.bgr");
    ASSERT_TRUE(velmtest::WriteFile(input, raw));
    const std::string theirs = dir.File("theirs.avi");
    ASSERT_EQ(velmtest::Run({"ffmpeg",   "-v",       "error",
                             "-f",       "rawvideo", "-pix_fmt",
                             "bgr24",    "-s",       std::to_string(W) + "x" + std::to_string(H),
                             "-r",       "25",       "-i",
                             input,      "-c:v",     "mjpeg",
                             "-q:v",     "3",        "-pix_fmt",
                             "yuvj420p", "-threads", "1",
                             "-y",       theirs}),
              0);

    const std::vector<std::vector<int>> ourTables = ComponentQuantisers(FirstJpeg(ours, dir));
    const std::vector<std::vector<int>> theirTables = ComponentQuantisers(FirstJpeg(theirs, dir));
    ASSERT_EQ(ourTables.size(), 3u);
    ASSERT_EQ(theirTables.size(), 3u);
    for (size_t c = 0; c < 3; ++c) {
        ASSERT_EQ(ourTables[c].size(), 64u) << c;
        EXPECT_EQ(ourTables[c], theirTables[c]) << "component " << c;
    }

    const long long ourBytes = PacketBytes(ours);
    const long long theirBytes = PacketBytes(theirs);
    ASSERT_GT(theirBytes, 0);
    RecordProperty("bytes", std::to_string(ourBytes) + " vs ffmpeg " + std::to_string(theirBytes));
    EXPECT_LE(std::abs(static_cast<double>(ourBytes - theirBytes)), 0.05 * theirBytes)
        << ourBytes << " vs " << theirBytes;
    const double ourPsnr = Psnr(ours, dibs, W, H);
    const double theirPsnr = Psnr(theirs, dibs, W, H);
    RecordProperty("psnr", std::to_string(ourPsnr) + " vs ffmpeg " + std::to_string(theirPsnr));
    ASSERT_GT(theirPsnr, 20.0);
    EXPECT_GE(ourPsnr, theirPsnr);
}

// The rows of each plane, padding included.
int PlaneRows(const velplatform::JpegPlanes& planes, int i) {
    return (planes.Height() + 15) / 16 * (i == 0 ? 16 : 8);
}

// Every byte of the planes the encoder reads (whole macroblocks, padding
// included), plane after plane.
std::vector<uint8_t> PlaneBytes(const velplatform::JpegPlanes& planes) {
    std::vector<uint8_t> bytes;
    for (int i = 0; i < 3; ++i) {
        const int width = (planes.Width() + 15) / 16 * (i == 0 ? 16 : 8);
        for (int y = 0; y < PlaneRows(planes, i); ++y) {
            const uint8_t* row = planes.Plane(i) + static_cast<size_t>(y) * planes.Stride(i);
            bytes.insert(bytes.end(), row, row + width);
        }
    }
    return bytes;
}

void Fill(const velplatform::JpegPlanes& planes, uint8_t value) {
    for (int i = 0; i < 3; ++i)
        std::memset(planes.Plane(i), value,
                    static_cast<size_t>(planes.Stride(i)) * PlaneRows(planes, i));
}

// Rows converted in bands of even row counts, each band on a thread of its
// own and the padding after them, give the planes of the whole picture
// converted at once, byte for byte: chroma pairs do not straddle bands, and
// an odd last row keeps its own chroma, turned over or not.
TEST(JpegPlanes, BandsConvertedApartMakeThePlanesOfTheWholePicture) {
    struct Case {
        int width, height;
        std::vector<int> cuts;  // first rows of the bands after the first
    };
    const Case cases[] = {{1, 1, {}},     {17, 9, {2, 8}},
                          {16, 2, {}},    {161, 97, {2, 4, 50, 96}},
                          {35, 21, {20}}, {1920, 1080, {68, 136, 540, 1078}}};
    for (const Case& c : cases) {
        for (const bool bottomUp : {true, false}) {
            SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) +
                         (bottomUp ? " bottom up" : " top down"));
            std::vector<uint8_t> rgba(static_cast<size_t>(c.width) * c.height * 4);
            uint32_t state = 12345u + static_cast<uint32_t>(c.width);
            for (uint8_t& b : rgba) {
                state = state * 1664525u + 1013904223u;
                b = static_cast<uint8_t>(state >> 24);
            }
            const int64_t stride = static_cast<int64_t>(c.width) * 4;
            auto whole = velplatform::JpegPlanes::New(c.width, c.height);
            auto bands = velplatform::JpegPlanes::New(c.width, c.height);
            ASSERT_NE(whole, nullptr);
            ASSERT_NE(bands, nullptr);
            // Both blocks start alike, so that a byte no band wrote shows.
            Fill(*whole, 0xA5);
            Fill(*bands, 0x5A);
            ASSERT_TRUE(whole->FromRgba(rgba.data(), stride, bottomUp));
            std::vector<int> firsts = {0};
            firsts.insert(firsts.end(), c.cuts.begin(), c.cuts.end());
            firsts.push_back(c.height);
            std::vector<std::thread> threads;
            std::vector<char> converted(firsts.size() - 1, 0);
            for (size_t b = 0; b + 1 < firsts.size(); ++b) {
                threads.emplace_back([&, b] {
                    converted[b] = bands->FromRgbaRows(rgba.data(), stride, bottomUp, firsts[b],
                                                       firsts[b + 1] - firsts[b]);
                });
            }
            for (std::thread& t : threads)
                t.join();
            for (size_t b = 0; b < converted.size(); ++b)
                EXPECT_TRUE(converted[b]) << "band " << b;
            bands->RepeatEdges();
            EXPECT_TRUE(PlaneBytes(*bands) == PlaneBytes(*whole));
        }
    }
}

TEST(JpegPlanes, BandsThatWouldSplitAPairOrLeaveThePictureAreRefused) {
    auto planes = velplatform::JpegPlanes::New(17, 9);
    ASSERT_NE(planes, nullptr);
    const std::vector<uint8_t> rgba(17 * 9 * 4, 100);
    struct Case {
        int first, count;
        bool taken;
    };
    const Case cases[] = {{0, 9, true},   {8, 1, true},  {2, 3, true},   {1, 2, false},
                          {0, 10, false}, {8, 2, false}, {-2, 4, false}, {4, 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(planes->FromRgbaRows(rgba.data(), 17 * 4, true, c.first, c.count), c.taken)
            << c.first << "+" << c.count;
    EXPECT_FALSE(planes->FromRgbaRows(nullptr, 17 * 4, true, 0, 9));
    EXPECT_FALSE(planes->FromRgbaRows(rgba.data(), 16 * 4, true, 0, 9));
}

}  // namespace
