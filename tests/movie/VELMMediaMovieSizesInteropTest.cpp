// Movies of every size and of the kinds users meet, through the facade: files
// that ffmpeg makes and the library's own recordings, each read back and
// compared with ffmpeg's own decode of the same file. A conversion that
// writes past a frame or leaves its right-hand columns unwritten shows here
// (at widths whose rows do not fill whole vector widths), as does a
// recording that does not close or that ffmpeg cannot decode.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "backends/VELMMediaMovieCoreLib.h"
#include "backends/VELMMediaMovieDX.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELTestSeams.h"
#include "host/VELPixelImage.h"
#include "host/VELRecord.h"
#include "host/VELSystem.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/MovieTestSupport.h"
#include "support/PlatformTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::TempDir;

constexpr int kFrames = 3;
constexpr float kRate = 25.0f;
constexpr long kFailure = 1999;

using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::ServicesPtr;

// Packed RGB frames, top row first, as ffmpeg reads and writes rawvideo.
using RgbFrame = std::vector<uint8_t>;

struct Size {
    int width;
    int height;
};

const Size kSizes[] = {{1, 1},     {2, 2},     {17, 9},    {33, 32},   {162, 122}, {164, 120},
                       {168, 120}, {200, 120}, {360, 240}, {424, 240}, {854, 480}, {1918, 1078}};

enum class Origin { Ffmpeg, Facade };

struct Kind {
    const char* name;
    Origin origin;
    const char* suffix;
    // Ffmpeg: the encoder arguments. Facade, lossy: the arguments with which
    // ffmpeg itself encodes the same frames, the quality to live up to.
    std::vector<std::string> ffmpegArgs;
    const char* format;  // Facade: the format it records in
    uint32_t code;       // Facade: the track's compressor code
    bool evenSizesOnly;  // the encoder refuses odd widths and heights
    bool lossless;       // Facade: ffmpeg decodes exactly the recorded frames
};

const Kind kKinds[] = {
    {"FfmpegMJPEGAvi",
     Origin::Ffmpeg,
     ".avi",
     {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "3"},
     nullptr,
     0,
     false,
     false},
    {"FfmpegH264Mp4",
     Origin::Ffmpeg,
     ".mp4",
     {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
     nullptr,
     0,
     true,
     false},
    {"FfmpegMPEG4Avi",
     Origin::Ffmpeg,
     ".avi",
     {"-c:v", "mpeg4", "-q:v", "3"},
     nullptr,
     0,
     false,
     false},
    {"FfmpegRawAvi",
     Origin::Ffmpeg,
     ".avi",
     {"-c:v", "rawvideo", "-pix_fmt", "bgr24"},
     nullptr,
     0,
     false,
     false},
    {"OwnDIB",
     Origin::Facade,
     ".avi",
     {},
     "VFW Codec",
     mmioFOURCC('D', 'I', 'B', ' '),
     false,
     true},
    {"OwnMJPG",
     Origin::Facade,
     ".avi",
     {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "3"},
     "VFW Codec",
     mmioFOURCC('M', 'J', 'P', 'G'),
     false,
     false},
    {"OwnFMP4",
     Origin::Facade,
     ".avi",
     {"-c:v", "mpeg4", "-q:v", "3"},
     "VFW Codec",
     mmioFOURCC('F', 'M', 'P', '4'),
     false,
     false},
    {"OwnDirectShow", Origin::Facade, ".avi", {}, "DirectShow Filter", 0, false, false},
    {"OwnGenericAVI", Origin::Facade, ".avi", {}, "Generic AVI", 0, false, true},
};

// Cases print by name (GoogleTest would dump their bytes).
void PrintTo(const Size& s, std::ostream* out) {
    *out << s.width << "x" << s.height;
}
void PrintTo(const Kind& k, std::ostream* out) {
    *out << k.name;
}

// A smooth picture that changes with the frame, with no channel at 0 or 255
// anywhere, so that black or saturated columns stand out. Neighbours differ
// by a few levels at most, also in tiny frames, so that what a recording
// loses is its handling of the picture, not the colours of 4:2:0.
RgbFrame SourceFrame(int width, int height, int frame) {
    RgbFrame rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            const int across = 180 * x / std::max(63, width - 1);
            const int down = 160 * y / std::max(63, height - 1);
            p[0] = static_cast<uint8_t>(40 + across);
            p[1] = static_cast<uint8_t>(70 + down - 10 * frame);
            p[2] = static_cast<uint8_t>(200 - across * 3 / 4 + 10 * frame);
        }
    }
    return rgb;
}

// The frame as the facade takes it: RGBA, bottom row first.
ImagePtr SourceImage(const RgbFrame& rgb, int width, int height) {
    ImagePtr image(new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    unsigned char* p = image->GetPixelsToModify();
    for (int row = 0; row < height; ++row) {
        const uint8_t* src = &rgb[static_cast<size_t>(height - 1 - row) * width * 3];
        for (int x = 0; x < width; ++x, p += 4) {
            p[0] = src[x * 3];
            p[1] = src[x * 3 + 1];
            p[2] = src[x * 3 + 2];
            p[3] = 255;
        }
    }
    return image;
}

using velmtest::TopFirstRgb;

struct Difference {
    double mean = 0;         // over every pixel and channel
    double worstColumn = 0;  // the mean over the column that differs most
    int worstColumnIndex = 0;
    double lastColumn = 0;
};

Difference Compare(const RgbFrame& a, const RgbFrame& b, int width, int height) {
    Difference d;
    std::vector<double> columns(static_cast<size_t>(width), 0.0);
    double total = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const size_t i = (static_cast<size_t>(y) * width + x) * 3;
            for (int c = 0; c < 3; ++c) {
                const double diff =
                    std::abs(static_cast<int>(a[i + c]) - static_cast<int>(b[i + c]));
                columns[static_cast<size_t>(x)] += diff;
                total += diff;
            }
        }
    }
    d.mean = total / (3.0 * width * height);
    for (int x = 0; x < width; ++x) {
        const double column = columns[static_cast<size_t>(x)] / (3.0 * height);
        if (column > d.worstColumn) {
            d.worstColumn = column;
            d.worstColumnIndex = x;
        }
    }
    d.lastColumn = columns.back() / (3.0 * height);
    return d;
}

// The worst of the frames compared.
void Worsen(Difference* worst, const Difference& d) {
    worst->mean = std::max(worst->mean, d.mean);
    if (d.worstColumn > worst->worstColumn) {
        worst->worstColumn = d.worstColumn;
        worst->worstColumnIndex = d.worstColumnIndex;
    }
    worst->lastColumn = std::max(worst->lastColumn, d.lastColumn);
}

std::string Text(const Difference& d) {
    std::ostringstream out;
    out << "mean " << d.mean << ", worst column " << d.worstColumn << " (x=" << d.worstColumnIndex
        << "), last column " << d.lastColumn;
    return out.str();
}

struct Probed {
    int width = 0;
    int height = 0;
};

Probed ProbeSize(const std::string& path) {
    Probed p;
    std::string out;
    if (velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=width,height", "-of", "csv=p=0:s=x", path},
                      &out) == 0) {
        std::sscanf(out.c_str(), "%dx%d", &p.width, &p.height);
    }
    return p;
}

// ffmpeg's decode of every frame of the file at its own size.
std::vector<RgbFrame> FfmpegDecode(const std::string& path, int width, int height,
                                   const TempDir& dir) {
    const std::string raw = dir.File("decoded.rgb");
    std::vector<RgbFrame> frames;
    if (velmtest::Run({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24",
                       "-y", raw}) != 0) {
        return frames;
    }
    const std::vector<uint8_t> bytes = velmtest::ReadFile(raw);
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    for (size_t at = 0; frameBytes > 0 && at + frameBytes <= bytes.size(); at += frameBytes)
        frames.emplace_back(bytes.begin() + static_cast<long>(at),
                            bytes.begin() + static_cast<long>(at + frameBytes));
    return frames;
}

// ffmpeg encodes the frames (packed RGB) with the arguments, from a raw
// file of packed RGB or, with bgr, of packed BGR (what the library's
// recordings start from).
bool FfmpegEncode(const std::vector<RgbFrame>& frames, int width, int height,
                  const std::vector<std::string>& args, const std::string& path, const TempDir& dir,
                  bool bgr = false) {
    const std::string raw = dir.File("source.raw");
    std::vector<uint8_t> bytes;
    for (const RgbFrame& f : frames)
        bytes.insert(bytes.end(), f.begin(), f.end());
    if (bgr) {
        for (size_t i = 0; i + 2 < bytes.size(); i += 3)
            std::swap(bytes[i], bytes[i + 2]);
    }
    if (!velmtest::WriteFile(raw, bytes))
        return false;
    const std::string pixels = bgr ? "bgr24" : "rgb24";
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-f", "rawvideo", "-pix_fmt", pixels,
                                     "-s",     size, "-r",    "25", "-i",       raw};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-y");
    argv.push_back(path);
    return velmtest::Run(argv) == 0;
}

using velmtest::FormatIndex;

ParametersPtr Track(int width, int height, uint32_t code) {
    ParametersPtr parameters(new VELMMediaVideoParameters());
    parameters->SetSize(width, height);
    parameters->SetRate(kRate);
    parameters->SetCodec(static_cast<int>(code));
    return parameters;
}

// What reading a file through one format must show.
struct Expected {
    int width;
    int height;
    double rate;
    int frameCount;  // as the format counts
    int readable;    // frames 0 .. readable - 1 come back
    int step;        // frame k read is frame step x k of the file
};

// Reads the file through the facade in the format and compares every frame
// with ffmpeg's decode; the size, rate and count must be known right after
// the open, and a frame past the last one must fail.
void ReadAndCompare(const std::string& path, const char* formatName, const Expected& e,
                    const std::vector<RgbFrame>& reference, double maxMean, double maxColumn) {
    SCOPED_TRACE(std::string("read as ") + formatName);
    ServicesPtr reader(new VELMMediaMovieServices());
    const int format = FormatIndex(*reader, formatName);
    ASSERT_NE(format, 0);
    reader->SetMovieFormat(format);
    ASSERT_EQ(reader->OpenMovieFile(path.c_str()), 0) << reader->GetLastErrorMsg();
    EXPECT_EQ(reader->GetMovieWidth(nullptr), e.width);
    EXPECT_EQ(reader->GetMovieHeight(nullptr), e.height);
    EXPECT_EQ(reader->GetMovieRate(nullptr), e.rate);
    EXPECT_EQ(reader->GetCurrentMovieNBFrames(nullptr), e.frameCount);
    Difference worst;
    for (int k = 0; k < e.readable; ++k) {
        VELPixelImage* raw = nullptr;
        ASSERT_EQ(reader->GetImageFrame(&raw, nullptr, k, 0, 0), 0)
            << "frame " << k << ": " << reader->GetLastErrorMsg();
        ImagePtr image(raw);
        ASSERT_NE(image, nullptr);
        int w = 0, h = 0;
        image->GetSize(w, h);
        ASSERT_EQ(w, e.width);
        ASSERT_EQ(h, e.height);
        const size_t wanted = static_cast<size_t>(k) * e.step;
        ASSERT_LT(wanted, reference.size());
        Worsen(&worst, Compare(TopFirstRgb(image.get()), reference[wanted], w, h));
    }
    ::testing::Test::RecordProperty(std::string("read_") + formatName, Text(worst));
    EXPECT_LE(worst.mean, maxMean) << Text(worst);
    EXPECT_LE(worst.worstColumn, maxColumn) << Text(worst);
    for (int past : {e.readable, e.readable + 7}) {
        VELPixelImage* none = nullptr;
        EXPECT_EQ(reader->GetImageFrame(&none, nullptr, past, 0, 0), kFailure) << "frame " << past;
        EXPECT_EQ(none, nullptr);
        if (none)
            none->Release();
    }
    reader->CloseMovieFile(nullptr);
}

class MovieSizes : public ::testing::TestWithParam<std::tuple<Size, Kind>> {
  protected:
    void SetUp() override {
        velmtest::ResetPlatform();
        VELRecord::SetMain(nullptr);
    }
    TempDir dir;
};

TEST_P(MovieSizes, ReadsAsFfmpegDecodesAndRecordingsClose) {
    if (!velmtest::HaveProgram("ffmpeg") || !velmtest::HaveProgram("ffprobe")) {
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    }
    const Size size = std::get<0>(GetParam());
    const Kind& kind = std::get<1>(GetParam());
    const int w = size.width;
    const int h = size.height;
    if (kind.evenSizesOnly && (w % 2 != 0 || h % 2 != 0)) {
        GTEST_SKIP() << "the encoder takes even sizes only";
    }
    const bool directShow =
        kind.origin == Origin::Facade && std::string(kind.format) == "DirectShow Filter";
    if (directShow && (w < 8 || h < 8)) {
        GTEST_SKIP() << "the DirectShow engine records tracks of 8 x 8 and more";
    }

    std::vector<RgbFrame> source;
    for (int f = 0; f < kFrames; ++f)
        source.push_back(SourceFrame(w, h, f));
    const std::string path = dir.File(std::string("movie") + kind.suffix);

    if (kind.origin == Origin::Ffmpeg) {
        ASSERT_TRUE(FfmpegEncode(source, w, h, kind.ffmpegArgs, path, dir));
    } else {
        ServicesPtr recorder(new VELMMediaMovieServices());
        const int format = FormatIndex(*recorder, kind.format);
        ASSERT_NE(format, 0);
        ASSERT_EQ(recorder->CreateMovieFile(path.c_str(), format), 0);
        ASSERT_EQ(recorder->AddImageTrack(Track(w, h, kind.code).get()), 0)
            << recorder->GetLastErrorMsg();
        for (int f = 0; f < kFrames; ++f) {
            ASSERT_EQ(recorder->AddImageFrame(SourceImage(source[f], w, h).get()), 0)
                << "frame " << f << ": " << recorder->GetLastErrorMsg();
        }
        ASSERT_EQ(recorder->CloseMovieFile(nullptr), 0) << recorder->GetLastErrorMsg();
    }

    // ffmpeg's own decode is what every reading is held to.
    const Probed probed = ProbeSize(path);
    const std::vector<RgbFrame> decoded = FfmpegDecode(path, probed.width, probed.height, dir);
    ASSERT_GT(probed.width, 0) << "ffprobe cannot read the file";
    if (directShow) {
        // Rounded down to multiples of 8 and staged at most at 320 x 240.
        EXPECT_LE(probed.width, 320);
        EXPECT_LE(probed.height, 240);
    } else {
        ASSERT_EQ(probed.width, w);
        ASSERT_EQ(probed.height, h);
    }
    ASSERT_GE(decoded.size(), 1u) << "ffmpeg cannot decode the file";
    const int frames = static_cast<int>(decoded.size());
    if (!directShow) {
        EXPECT_EQ(frames, kFrames);
    }

    if (kind.origin == Origin::Facade && !directShow) {
        // The recording against what was recorded, next to ffmpeg's own
        // encoding of the same frames (as BGR rows, like the DIBs the
        // library takes) in the same format.
        Difference ours;
        for (int f = 0; f < kFrames; ++f)
            Worsen(&ours, Compare(decoded[f], source[f], w, h));
        RecordProperty("recorded", Text(ours));
        if (kind.lossless) {
            EXPECT_EQ(ours.worstColumn, 0.0) << Text(ours);
        } else {
            const std::string theirsPath = dir.File("theirs.avi");
            ASSERT_TRUE(FfmpegEncode(source, w, h, kind.ffmpegArgs, theirsPath, dir, true));
            const std::vector<RgbFrame> theirsDecoded = FfmpegDecode(theirsPath, w, h, dir);
            ASSERT_EQ(theirsDecoded.size(), source.size());
            Difference theirs;
            for (int f = 0; f < kFrames; ++f)
                Worsen(&theirs, Compare(theirsDecoded[f], source[f], w, h));
            RecordProperty("ffmpeg_encoded", Text(theirs));
            EXPECT_LE(ours.mean, theirs.mean + 1.0) << Text(ours) << " / ffmpeg: " << Text(theirs);
            EXPECT_LE(ours.lastColumn, theirs.lastColumn + 2.0)
                << Text(ours) << " / ffmpeg: " << Text(theirs);
            EXPECT_LE(ours.worstColumn, theirs.worstColumn + 2.0)
                << Text(ours) << " / ffmpeg: " << Text(theirs);
        }
    }

    // The platform reader opens anything ffmpeg opens; its count is the
    // stream length + 1.
    ReadAndCompare(path, "VFW Codec", {probed.width, probed.height, 25.0, frames + 1, frames, 1},
                   decoded, 1.0, 2.0);
    if (directShow) {
        // Counted at half the rate, every second frame.
        ReadAndCompare(path, "DirectShow Filter",
                       {probed.width, probed.height, 12.5, frames / 2, frames / 2, 2}, decoded, 1.0,
                       2.0);
    } else if (kind.origin == Origin::Facade && std::string(kind.format) == "Generic AVI") {
        ReadAndCompare(path, "Generic AVI", {w, h, 25.0, frames, frames, 1}, decoded, 0.0, 0.0);
    }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Size, Kind>>& info) {
    const Size s = std::get<0>(info.param);
    return std::string(std::get<1>(info.param).name) + "_" + std::to_string(s.width) + "x" +
           std::to_string(s.height);
}

INSTANTIATE_TEST_SUITE_P(Table, MovieSizes,
                         ::testing::Combine(::testing::ValuesIn(kSizes),
                                            ::testing::ValuesIn(kKinds)),
                         CaseName);

}  // namespace
