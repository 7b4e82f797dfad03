// A phone's movie, stored sideways with a rotation in its display matrix,
// read through both FFmpeg-backed engines: upright, at the shown size, with
// the rotation told; stored as it is when the setting is off.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backends/VELMMediaMovieCoreLib.h"
#include "support/TestSupport.h"

namespace {

using CoreLibPtr = std::unique_ptr<VELMMediaMovieCoreLib, velmtest::Releaser>;

constexpr int kStoredW = 160;
constexpr int kStoredH = 96;

// ffmpeg's first frame of the file (turned as ffmpeg turns it, unless
// told not to) as RGBA rows bottom first, alpha 0, as the codec hands
// frames out.
std::vector<unsigned char> FfmpegFirstFrame(const std::string& path, int width, int height,
                                            bool autorotate) {
    velmtest::TempDir dir;
    const std::string raw = dir.File("frame.rgb");
    std::vector<std::string> argv = {"ffmpeg", "-v", "error"};
    if (!autorotate) {
        argv.push_back("-autorotate");
        argv.push_back("0");
    }
    for (const char* a : {"-i", path.c_str(), "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                          "rgb24", "-y", raw.c_str()})
        argv.push_back(a);
    std::vector<unsigned char> rgba;
    if (velmtest::Run(argv) != 0)
        return rgba;
    const std::vector<uint8_t> rgb = velmtest::ReadFile(raw);
    if (rgb.size() != static_cast<size_t>(width) * height * 3)
        return rgba;
    rgba.resize(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* in = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            unsigned char* out = &rgba[(static_cast<size_t>(height - 1 - y) * width + x) * 4];
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 0;
        }
    }
    return rgba;
}

double MeanAbsDifference(const unsigned char* a, const std::vector<unsigned char>& b) {
    double sum = 0;
    for (size_t i = 0; i < b.size(); ++i)
        sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    return b.empty() ? 1e9 : sum / static_cast<double>(b.size());
}

class UprightMovies : public ::testing::TestWithParam<int> {
  public:
    void SetUp() override {
        base = dir.File("base.mp4");
        turned = dir.File("turned.mp4");
        // As a user makes one: the stored movie copied with a rotation.
        ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                 "testsrc2=size=160x96:rate=25", "-frames:v", "5", "-c:v", "mpeg4",
                                 "-q:v", "2", "-y", base}),
                  0);
        ASSERT_EQ(velmtest::Run({"ffmpeg", "-v", "error", "-i", base, "-c", "copy",
                                 "-metadata:s:v:0", "rotate=90", "-y", turned}),
                  0);
        std::string probe;
        ASSERT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                 "stream_side_data=rotation", "-of", "default=nw=1:nk=1", turned},
                                &probe),
                  0);
        ffprobeRotation = std::atoi(probe.c_str());
        ASSERT_NE(ffprobeRotation, 0);
    }
    void TearDown() override { VELMMediaMovieCoreLib::SetAutoRotate(-1); }

    // The turned movie through the engine of the test: its size and
    // rotation as told, and its first frame against ffmpeg's (turned or
    // stored).
    void ExpectRead(int width, int height, bool upright) {
        CoreLibPtr codec(new VELMMediaMovieCoreLib());
        codec->SetMovieFormatIdx(GetParam());
        ASSERT_EQ(codec->OpenMovie(turned.c_str()), 0);
        EXPECT_EQ(codec->GetImageWidth(nullptr), width);
        EXPECT_EQ(codec->GetImageHeight(nullptr), height);
        int mirrored = -1;
        EXPECT_EQ(codec->GetImageRotation(nullptr, &mirrored), ffprobeRotation);
        EXPECT_EQ(mirrored, 0);
        const std::vector<unsigned char> expected =
            FfmpegFirstFrame(turned, width, height, upright);
        ASSERT_FALSE(expected.empty());
        unsigned char* frame = codec->GetImageFrame(nullptr, 0, 1, 0);
        ASSERT_NE(frame, nullptr);
        EXPECT_LT(MeanAbsDifference(frame, expected), 1.0);
        std::free(frame);
        codec->CloseMovie(nullptr);
    }

    velmtest::TempDir dir;
    std::string base;
    std::string turned;
    int ffprobeRotation = 0;
};

// Format 1 is "VFW Codec", format 2 "DirectShow Filter".
TEST_P(UprightMovies, ReadUprightAtTheShownSizeAndSaySo) {
    ExpectRead(kStoredH, kStoredW, true);
}

TEST_P(UprightMovies, SettingOffKeepsThemStored) {
    VELMMediaMovieCoreLib::SetAutoRotate(0);
    EXPECT_EQ(VELMMediaMovieCoreLib::GetAutoRotate(), 0);
    ExpectRead(kStoredW, kStoredH, false);
}

INSTANTIATE_TEST_SUITE_P(Engines, UprightMovies, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param == 1 ? std::string("Vfw")
                                                    : std::string("DirectShow");
                         });

// The built-in AVI engine has no display matrix.
TEST(UprightMoviesBuiltIn, GenericAviTellsNoRotation) {
    velmtest::TempDir dir;
    CoreLibPtr codec(new VELMMediaMovieCoreLib());
    const std::string file = dir.File("ours.avi");
    const int generic = codec->GetAvailableFormats()->Size() - 1;
    ASSERT_NE(codec->CreateMovieFile(file.c_str(), generic), nullptr);
    int mirrored = -1;
    EXPECT_EQ(codec->GetImageRotation(nullptr, &mirrored), 0);
    EXPECT_EQ(mirrored, 0);
    codec->CloseMovie(nullptr);
}

}  // namespace
