// Rates at the ends of what a container or an encoder can store: each
// engine either records the rate asked for, as ffprobe reads it back
// (within 0.1 %), or refuses it when the track is added, saying which rates
// it takes. No rate is changed silently, and no track taken then fails at
// every frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "backends/vfw/VELVfw.h"
#include "host/VELRecord.h"
#include "host/VELTestSeams.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/MovieTestSupport.h"
#include "support/PlatformTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::ParametersPtr;
using velmtest::ServicesPtr;
using velmtest::TempDir;

// Each engine in the table becomes one parameterised test, and that test runs through all the
// rates, starting a fresh recorder and a new file for each. The add-track call decides the path: a
// refusal is checked by its message and ends that rate, while an accepted track must take three
// small frames, close without error and then be probed. The file is probed only after the close,
// so the rate compared is that of the finished movie. A failed ASSERT ends the engine's whole
// test, leaving its later rates untried, whereas a failed EXPECT lets the loop go on.
constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 3;

struct Engine {
    const char* name;
    const char* format;
    const char* suffix;
    uint32_t code;
};

const Engine kEngines[] = {
    {"VfwMJPGAvi", "VFW Codec", ".avi", mmioFOURCC('M', 'J', 'P', 'G')},
    {"VfwMJPGMkv", "VFW Codec", ".mkv", mmioFOURCC('M', 'J', 'P', 'G')},
    {"VfwFMP4Mp4", "VFW Codec", ".mp4", mmioFOURCC('F', 'M', 'P', '4')},
    {"VfwH264Mp4", "VFW Codec", ".mp4", mmioFOURCC('H', '2', '6', '4')},
    {"GenericAVI", "Generic AVI", ".avi", 0},
    {"DirectShow", "DirectShow Filter", ".avi", 0},
    {"DirectShowMpg", "DirectShow Filter", ".mpg", 0},
    {"VfwMJPGMov", "VFW Codec", ".mov", mmioFOURCC('M', 'J', 'P', 'G')},
    {"VfwDIBAvi", "VFW Codec", ".avi", mmioFOURCC('D', 'I', 'B', ' ')},
};

// The top value, 2.1e9, lies just below the largest signed 32-bit integer, 2147483647.
const double kRates[] = {1e-6,   0.0001, 0.0005, 0.001,   0.3,     0.5, 1000.0,
                         1001.0, 1200.0, 5000.0, 65535.0, 90000.0, 1e6, 2.1e9};

// ffprobe's r_frame_rate of the first video stream as a number; -1 when
// there is none.
double ProbedRate(const std::string& path, std::string* text) {
    // The exit status is ignored: if the program fails without printing a fraction, the missing
    // slash below gives -1.
    velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=r_frame_rate", "-of", "csv=p=0", path},
                  text);
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
        text->pop_back();
    const size_t slash = text->find('/');
    if (slash == std::string::npos)
        return -1.0;
    // The rate comes as a fraction, so "1/2" gives 0.5; a zero denominator, as in "0/0", gives -1
    // instead of a division by zero.
    const double num = std::atof(text->substr(0, slash).c_str());
    const double den = std::atof(text->substr(slash + 1).c_str());
    return den > 0.0 ? num / den : -1.0;
}

class ExtremeRates : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        velmtest::ResetPlatform();
        VELRecord::SetMain(nullptr);
    }
    // Runs after a skipped or failed test body too, so the seam is reset before the next engine.
    void TearDown() override { velseams::ForgetDirectShowOperatingSystemAnswer(); }
    TempDir dir;
};

TEST_P(ExtremeRates, RecordedAsAskedOrRefusedAtTheTrackWithTheRange) {
    if (!velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe is needed";
    const Engine& engine = GetParam();
    int recorded = 0;
    for (const double rate : kRates) {
        SCOPED_TRACE(std::to_string(rate) + " fps");
        // The counter goes up for refused rates as well, so no two rates share a file name.
        const std::string path = dir.File("rate" + std::to_string(recorded++) + engine.suffix);
        ServicesPtr recorder(new VELMMediaMovieServices());
        // Index 0 means that the format is not offered; the skip leaves the whole test, not just
        // this rate.
        const int format = velmtest::FormatIndex(*recorder, engine.format);
        if (format == 0)
            GTEST_SKIP() << engine.format << " is not offered here";
        ASSERT_EQ(recorder->CreateMovieFile(path.c_str(), format), 0);
        ParametersPtr track(new VELMMediaVideoParameters());
        track->SetSize(kWidth, kHeight);
        track->SetRate(static_cast<float>(rate));
        track->SetCodec(static_cast<int>(engine.code));
        if (recorder->AddImageTrack(track.get()) != 0) {
            // Refused: the reason says which rates the engine takes, or that
            // the compressor refuses this one.
            const std::string message = recorder->GetLastErrorMsg().str();
            EXPECT_NE(message.find("frames a second"), std::string::npos) << message;
            EXPECT_TRUE(message.find(" to ") != std::string::npos ||
                        message.find("compressor refuses") != std::string::npos)
                << message;
            recorder->CloseMovieFile(nullptr);
            continue;
        }
        for (int f = 0; f < kFrames; ++f)
            ASSERT_EQ(recorder->AddImageFrame(velmtest::RgbaImage(kWidth, kHeight, f).get()), 0)
                << "frame " << f << ": " << recorder->GetLastErrorMsg().str();
        ASSERT_EQ(recorder->CloseMovieFile(nullptr), 0) << recorder->GetLastErrorMsg().str();
        std::string text;
        const double probed = ProbedRate(path, &text);
        // The ratio makes the tolerance relative: 90000 may read back as 89910 to 90090, while an
        // absolute 0.001 would let 1e-6 pass as zero. The divisor goes through float because
        // SetRate was given a float, and 0.3 is not exact there. A probe result of -1 makes the
        // ratio negative and fails.
        EXPECT_NEAR(probed / static_cast<double>(static_cast<float>(rate)), 1.0, 0.001)
            << "ffprobe reads " << text;
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, ExtremeRates, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                             // The name becomes part of the test's name, so it must be unique in
                             // the table and hold only letters, digits or underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
