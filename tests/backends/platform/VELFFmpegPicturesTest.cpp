// Pictures between libswscale and DIBs: the pixel formats decoders hand out,
// at sizes whose rows do not fill whole vector widths, read into DIBs that
// match ffmpeg's own conversion column for column; and the exact rows the
// padded frames take and give.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELFFmpegMovieReader.h"
#include "backends/vfw/VELFFmpegMovieWriter.h"
#include "backends/vfw/VELFFmpegPictures.h"
#include "support/TestSupport.h"

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

using namespace platformtest;

namespace {

struct Size {
    int width;
    int height;
};

void PrintTo(const Size& s, std::ostream* out) {
    *out << s.width << "x" << s.height;
}

const char* const kPixelFormats[] = {"yuv420p", "yuvj420p", "yuv422p", "yuv444p",    "nv12",
                                     "rgb24",   "bgr0",     "gray",    "yuv420p10le"};
const Size kSizes[] = {{1, 1}, {17, 9}, {162, 122}, {854, 480}};
constexpr int kFrames = 2;

// Packed RGB, top row first: a gradient with a bright last column.
std::vector<uint8_t> Source(int width, int height, int frame) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            const bool last = x == width - 1;
            p[0] = static_cast<uint8_t>(last ? 230 : 30 + 150 * x / std::max(1, width - 1));
            p[1] = static_cast<uint8_t>(40 + 150 * y / std::max(1, height - 1));
            p[2] = static_cast<uint8_t>(last ? 220 : 120 + 20 * frame);
        }
    }
    return rgb;
}

class DecoderOutputs : public ::testing::TestWithParam<std::tuple<const char*, Size>> {};

// A file whose decoder hands out frames of the pixel format is read into
// DIBs; they are what ffmpeg itself converts the same frames to.
TEST_P(DecoderOutputs, ReadLikeFfmpegConvertsThem) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not on PATH";
    const std::string format = std::get<0>(GetParam());
    const Size size = std::get<1>(GetParam());
    const int w = size.width;
    const int h = size.height;
    velmtest::TempDir dir;
    std::vector<uint8_t> source;
    for (int f = 0; f < kFrames; ++f) {
        const std::vector<uint8_t> frame = Source(w, h, f);
        source.insert(source.end(), frame.begin(), frame.end());
    }
    const std::string raw = dir.File("source.rgb");
    ASSERT_TRUE(velmtest::WriteFile(raw, source));
    // Raw frames in NUT keep any pixel format as it is.
    const std::string movie = dir.File("movie.nut");
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                             std::to_string(w) + "x" + std::to_string(h), "-r", "25", "-i", raw,
                             "-c:v", "rawvideo", "-pix_fmt", format, "-y", movie}),
              0);
    int frames = 0;
    const std::vector<uint8_t> expected = FfmpegDecodeRgb(movie, &frames, w, h);
    ASSERT_EQ(frames, kFrames);

    velplatform::MovieReader reader;
    ASSERT_EQ(reader.Open(movie), 0);
    ASSERT_EQ(reader.StreamCount(), 1);
    const int64_t stride = velplatform::DibStride(w);
    for (int f = 0; f < kFrames; ++f) {
        SCOPED_TRACE("frame " + std::to_string(f));
        std::vector<uint8_t> dib;
        ASSERT_TRUE(reader.ReadFrame(0, f, 0, 0, &dib));
        ASSERT_EQ(dib.size(), static_cast<size_t>(stride * h));
        int worstColumn = 0;
        double worst = 0;
        for (int x = 0; x < w; ++x) {
            double column = 0;
            for (int y = 0; y < h; ++y) {
                const uint8_t* ours = DibPixel(dib, w, h, x, y);
                const uint8_t* theirs = &expected[((static_cast<size_t>(f) * h + y) * w + x) * 3];
                for (int c = 0; c < 3; ++c)
                    column += std::abs(int(ours[2 - c]) - int(theirs[c]));
            }
            column /= 3.0 * h;
            if (column > worst) {
                worst = column;
                worstColumn = x;
            }
        }
        // nv12 and 10-bit pictures come out up to 1.5 levels away from what
        // ffmpeg converts to RGB (its conversions to RGB and BGR round apart).
        EXPECT_LE(worst, 2.0) << "worst column x=" << worstColumn;
        // The pad bytes of every row stay zero.
        for (int y = 0; y < h; ++y) {
            for (int64_t i = static_cast<int64_t>(w) * 3; i < stride; ++i)
                ASSERT_EQ(dib[static_cast<size_t>(y * stride + i)], 0) << "row " << y;
        }
    }
    std::vector<uint8_t> none;
    EXPECT_FALSE(reader.ReadFrame(0, kFrames, 0, 0, &none));
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<const char*, Size>>& info) {
    const Size s = std::get<1>(info.param);
    return std::string(std::get<0>(info.param)) + "_" + std::to_string(s.width) + "x" +
           std::to_string(s.height);
}

INSTANTIATE_TEST_SUITE_P(Formats, DecoderOutputs,
                         ::testing::Combine(::testing::ValuesIn(kPixelFormats),
                                            ::testing::ValuesIn(kSizes)),
                         CaseName);

// The rows of an odd-width DIB go into a padded frame top row first, each
// followed by a copy of its last pixel; back out, the DIB has zero pad bytes.
TEST(PaddedFrames, DibRowsInAndOutExactly) {
    constexpr int W = 3, H = 2;  // rows of 9 bytes, 12 in the DIB
    const std::vector<uint8_t> dib = {
        // bottom row first
        1,  2,  3,  4,  5,  6,  7,  8,  9,  0, 0, 0,  //
        11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0,
    };
    AVFrame* frame = velplatform::NewPaddedFrame(AV_PIX_FMT_BGR24, W, H);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(frame->linesize[0] % 64, 0);
    EXPECT_GE(frame->linesize[0], (W + 1) * 3);
    ASSERT_TRUE(velplatform::CopyFromDib(dib.data(), true, frame));
    const std::vector<uint8_t> top(frame->data[0], frame->data[0] + 12);
    const std::vector<uint8_t> bottom(frame->data[0] + frame->linesize[0],
                                      frame->data[0] + frame->linesize[0] + 12);
    EXPECT_EQ(top, (std::vector<uint8_t>{11, 12, 13, 14, 15, 16, 17, 18, 19, 17, 18, 19}));
    EXPECT_EQ(bottom, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 7, 8, 9}));

    // Top-down DIB rows keep their order.
    ASSERT_TRUE(velplatform::CopyFromDib(dib.data(), false, frame));
    EXPECT_EQ(frame->data[0][0], 1);
    EXPECT_EQ(frame->data[0][frame->linesize[0]], 11);

    std::vector<uint8_t> out(5, 0xEE);
    velplatform::CopyToDib(frame, &out);
    const std::vector<uint8_t> back = {
        11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 0, 0,  //
        1,  2,  3,  4,  5,  6,  7,  8,  9,  0, 0, 0,
    };
    EXPECT_EQ(out, back);
    av_frame_free(&frame);
}

// Decoded pictures straight to RGBA: the bytes the road through BGR makes
// (ConvertPicture, then CopyToRgba), for full-range 4:2:0 of even heights at
// odd and even widths, BT.601 and BT.709; anything else is left to that road.
TEST(PicturesToRgba, TheBytesOfTheRoadThroughBgrOrNone) {
    struct Row {
        int format;
        int width, height;
        AVColorSpace colours;
        bool direct;
    } rows[] = {
        {AV_PIX_FMT_YUVJ420P, 2, 2, AVCOL_SPC_UNSPECIFIED, true},
        {AV_PIX_FMT_YUVJ420P, 161, 96, AVCOL_SPC_BT470BG, true},
        {AV_PIX_FMT_YUVJ420P, 1920, 1080, AVCOL_SPC_UNSPECIFIED, true},
        {AV_PIX_FMT_YUVJ420P, 64, 48, AVCOL_SPC_BT709, true},
        {AV_PIX_FMT_YUVJ420P, 161, 97, AVCOL_SPC_UNSPECIFIED, false},  // odd height
        {AV_PIX_FMT_YUVJ422P, 64, 48, AVCOL_SPC_UNSPECIFIED, false},
        {AV_PIX_FMT_YUV420P, 64, 48, AVCOL_SPC_UNSPECIFIED, false},  // limited range
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height) + " format " +
                     std::to_string(r.format));
        AVFrame* picture = velplatform::NewPaddedFrame(r.format, r.width, r.height);
        ASSERT_NE(picture, nullptr);
        picture->colorspace = r.colours;
        for (int plane = 0; plane < 3; ++plane) {
            const int rows =
                plane == 0 || r.format == AV_PIX_FMT_YUVJ422P ? r.height : (r.height + 1) / 2;
            for (int y = 0; y < rows; ++y)
                for (int x = 0; x < picture->linesize[plane]; ++x)
                    picture->data[plane][y * picture->linesize[plane] + x] =
                        static_cast<uint8_t>(x * (3 + plane) + y * (7 - plane) + 40 * plane);
        }
        const size_t bytes = static_cast<size_t>(r.width) * r.height * 4;
        std::vector<uint8_t> direct(bytes, 0xEE);
        EXPECT_EQ(velplatform::ConvertPictureToRgba(picture, r.width, r.height, direct.data()),
                  r.direct);
        if (r.direct) {
            SwsContext* converter = nullptr;
            AVFrame* bgr = nullptr;
            ASSERT_TRUE(velplatform::ConvertPicture(picture, r.width, r.height, &converter, &bgr));
            std::vector<uint8_t> road(bytes, 0xEE);
            velplatform::CopyToRgba(bgr, road.data());
            EXPECT_TRUE(direct == road);
            av_frame_free(&bgr);
            sws_freeContext(converter);
        } else {
            EXPECT_TRUE(
                std::all_of(direct.begin(), direct.end(), [](uint8_t b) { return b == 0xEE; }));
        }
        // Another size than the picture's is not made here.
        EXPECT_FALSE(
            velplatform::ConvertPictureToRgba(picture, r.width + 2, r.height, direct.data()));
        av_frame_free(&picture);
    }
}

}  // namespace
