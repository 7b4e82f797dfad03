// Files from our writer through a real peer: ffprobe must see the codec,
// size, frame count and rate; ffmpeg must decode every frame without a word
// on standard error, to our pixels, the right way up.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "avi/VELMMediaAVIGenerator.h"
#include "support/TestSupport.h"
#include "tests/avi/VELMMediaAVIGeneratorTestSupport.h"

namespace {

using namespace aviwtest;
using velmtest::Run;
using velmtest::TempDir;

// The top row of the picture is the last row stored: paint the top `rows`
// rows with one colour.
void MarkTop(Bytes& rgba, int width, int height, int rows, const uint8_t rgb[3]) {
    for (int y = height - rows; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                rgba[(static_cast<size_t>(y) * width + x) * 4 + c] = rgb[c];
}

// Gradients without a wrap-around, so that JPEG has no edge to blur; still a
// different value in every channel.
Bytes SmoothFrame(int width, int height, int frame) {
    Bytes p(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &p[(static_cast<size_t>(y) * width + x) * 4];
            px[0] = static_cast<uint8_t>(30 + 3 * x + 2 * frame);
            px[1] = static_cast<uint8_t>(60 + 4 * y + 3 * frame);
            px[2] = static_cast<uint8_t>(200 - 2 * x - y);
            px[3] = 255;
        }
    }
    return p;
}

std::map<std::string, std::string> Probe(const std::string& path) {
    std::string out;
    const int status =
        Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
             "stream=codec_name,width,height,nb_read_frames,r_frame_rate", "-of",
             "default=noprint_wrappers=1", path},
            &out);
    EXPECT_EQ(status, 0);
    std::map<std::string, std::string> fields;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t eq = line.find('=');
        if (eq != std::string::npos)
            fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// Every frame decoded to packed RGB, top row first.
std::string Decode(const std::string& path, std::string* errors) {
    std::string out;
    const int status = Run({"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-f", "rawvideo",
                            "-pix_fmt", "rgb24", "-"},
                           &out, errors);
    EXPECT_EQ(status, 0);
    return out;
}

class AVIGeneratorInteropTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!velmtest::HaveProgram("ffmpeg") || !velmtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffmpeg/ffprobe not installed";
    }
    // Records `count` test frames with the top `marked` rows painted.
    std::vector<Bytes> Record(const std::string& path, int w, int h, int count, int compression,
                              double rate, int marked, const uint8_t mark[3], bool smooth) {
        std::vector<Bytes> frames;
        VELMMediaAVIGenerator writer;
        writer.SetRate(rate);
        EXPECT_NE(writer.CreateMovie(path.c_str(), 0), nullptr);
        for (int k = 0; k < count; ++k) {
            Bytes rgba = smooth ? SmoothFrame(w, h, k) : TestFrame(w, h, k);
            MarkTop(rgba, w, h, marked, mark);
            writer.AddFrame(rgba.data(), w, h, 4, compression);
            EXPECT_EQ(writer.GetError(), 0);
            frames.push_back(rgba);
        }
        EXPECT_EQ(writer.CloseMovie(), 1);
        EXPECT_EQ(writer.GetError(), 0);
        return frames;
    }
    TempDir dir;
};

TEST_F(AVIGeneratorInteropTest, UncompressedDecodesToOurPixelsRightWayUp) {
    const int w = 33, h = 17, count = 5;  // rows of 99 bytes: one pad byte
    const uint8_t mark[3] = {250, 10, 130};
    std::string path = dir.File("raw.avi");
    std::vector<Bytes> frames = Record(path, w, h, count, 0, 25.0, 1, mark, false);

    auto probe = Probe(path);
    EXPECT_EQ(probe["codec_name"], "rawvideo");
    EXPECT_EQ(probe["width"], std::to_string(w));
    EXPECT_EQ(probe["height"], std::to_string(h));
    EXPECT_EQ(probe["nb_read_frames"], std::to_string(count));
    EXPECT_EQ(probe["r_frame_rate"], "25/1");

    std::string errors;
    std::string rgb = Decode(path, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(rgb.size(), static_cast<size_t>(count) * w * h * 3);
    for (int k = 0; k < count; ++k) {
        const uint8_t* picture =
            reinterpret_cast<const uint8_t*>(rgb.data()) + static_cast<size_t>(k) * w * h * 3;
        // The decoded top row is the marked one.
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(picture[x * 3 + c], mark[c]) << "frame " << k << " x " << x;
        // Every pixel: decoded row r is our stored row h - 1 - r.
        for (int r = 0; r < h; ++r)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(picture[(static_cast<size_t>(r) * w + x) * 3 + c],
                              frames[k][(static_cast<size_t>(h - 1 - r) * w + x) * 4 + c])
                        << "frame " << k << " row " << r << " x " << x << " channel " << c;
    }
}

TEST_F(AVIGeneratorInteropTest, MotionJpegDecodesCloseToOurPixelsRightWayUp) {
    const int w = 48, h = 32, count = 6;
    const uint8_t white[3] = {250, 250, 250};
    const int band = 8;  // one JPEG block row, so the mark survives 4:2:0
    std::string path = dir.File("mjpeg.avi");
    std::vector<Bytes> frames = Record(path, w, h, count, 1, 30.0, band, white, true);

    auto probe = Probe(path);
    EXPECT_EQ(probe["codec_name"], "mjpeg");
    EXPECT_EQ(probe["width"], std::to_string(w));
    EXPECT_EQ(probe["height"], std::to_string(h));
    EXPECT_EQ(probe["nb_read_frames"], std::to_string(count));
    EXPECT_EQ(probe["r_frame_rate"], "30/1");

    std::string errors;
    std::string rgb = Decode(path, &errors);
    EXPECT_EQ(errors, "");
    ASSERT_EQ(rgb.size(), static_cast<size_t>(count) * w * h * 3);
    for (int k = 0; k < count; ++k) {
        SCOPED_TRACE(k);
        const uint8_t* picture =
            reinterpret_cast<const uint8_t*>(rgb.data()) + static_cast<size_t>(k) * w * h * 3;
        double sum = 0, topRow = 0, bottomRow = 0;
        int worst = 0;
        for (int r = 0; r < h; ++r) {
            for (int x = 0; x < w; ++x) {
                for (int c = 0; c < 3; ++c) {
                    const int got = picture[(static_cast<size_t>(r) * w + x) * 3 + c];
                    const int want = frames[k][(static_cast<size_t>(h - 1 - r) * w + x) * 4 + c];
                    const int d = std::abs(got - want);
                    sum += d;
                    worst = d > worst ? d : worst;
                    if (r == 0)
                        topRow += got;
                    if (r == h - 1)
                        bottomRow += std::abs(got - want);
                }
            }
        }
        EXPECT_LT(sum / (w * h * 3), 4.0);    // measured: about 2.7 at quality 75
        EXPECT_LT(worst, 40);                 // measured: about 24, ringing at the white band
        EXPECT_GT(topRow / (w * 3), 240.0);   // white on top
        EXPECT_LT(bottomRow / (w * 3), 6.0);  // the first stored row at the bottom
    }
}

}  // namespace
