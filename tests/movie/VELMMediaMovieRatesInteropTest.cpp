// Frame rates through every engine that records them: the rate asked for is
// written as the container's rate / scale (or time base), which ffprobe
// reads as the same fraction, and the library reads back in double
// precision, through the engine that recorded the file and through "VFW
// Codec", which reads whatever ffmpeg reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELPixelImage.h"
#include "host/VELRecord.h"
#include "host/VELSystem.h"
#include "host/VELTestSeams.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/MovieTestSupport.h"
#include "support/PlatformTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::ParametersPtr;
using velmtest::ServicesPtr;
using velmtest::TempDir;

constexpr int kWidth = 64;
constexpr int kHeight = 48;
constexpr int kFrames = 6;

struct Rate {
    float asked;
    const char* fraction;  // as ffprobe prints it
    double framesPerSecond;
};

const Rate kRates[] = {
    {25.0f, "25/1", 25.0},
    {29.97f, "30000/1001", 30000.0 / 1001.0},
    {23.976f, "24000/1001", 24000.0 / 1001.0},
    {12.5f, "25/2", 12.5},
};

struct Engine {
    const char* name;
    const char* format;
    const char* suffix;
    uint32_t code;
    // The rate the recording engine reads back, as a share of the file's
    // (DirectShow counts every second frame); its frame count as well.
    double readShare;
};

const Engine kEngines[] = {
    {"VfwMJPGAvi", "VFW Codec", ".avi", mmioFOURCC('M', 'J', 'P', 'G'), 1.0},
    {"VfwMJPGMkv", "VFW Codec", ".mkv", mmioFOURCC('M', 'J', 'P', 'G'), 1.0},
    {"VfwFMP4Mp4", "VFW Codec", ".mp4", mmioFOURCC('F', 'M', 'P', '4'), 1.0},
    {"GenericAVI", "Generic AVI", ".avi", 0, 1.0},
    {"DirectShow", "DirectShow Filter", ".avi", 0, 0.5},
};

// ffprobe's key=value lines for the first video stream.
std::map<std::string, std::string> Probe(const std::string& path) {
    std::string out;
    velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                   "stream=r_frame_rate,avg_frame_rate", "-of", "default=nw=1", path},
                  &out);
    std::map<std::string, std::string> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t equals = line.find('=');
        if (equals != std::string::npos)
            values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return values;
}

class FractionalRates : public ::testing::TestWithParam<Engine> {
  protected:
    void SetUp() override {
        velmtest::ResetPlatform();
        VELRecord::SetMain(nullptr);
    }
    void TearDown() override { velseams::ForgetDirectShowOperatingSystemAnswer(); }

    // GetMovieRate of the file read through the format, with its frame
    // count; -1 when it cannot be opened.
    double ReadRate(const std::string& path, const char* format, int* count) {
        ServicesPtr reader(new VELMMediaMovieServices());
        const int index = velmtest::FormatIndex(*reader, format);
        EXPECT_NE(index, 0) << format;
        reader->SetMovieFormat(index);
        if (reader->OpenMovieFile(path.c_str()) != 0) {
            ADD_FAILURE() << format << " cannot open " << path << ": "
                          << reader->GetLastErrorMsg().str();
            return -1.0;
        }
        VELPixelImage* first = nullptr;
        EXPECT_EQ(reader->GetImageFrame(&first, nullptr, 0, 1, 0), 0) << format;
        if (first)
            first->Release();
        const double rate = reader->GetMovieRate(nullptr);
        *count = reader->GetCurrentMovieNBFrames(nullptr);
        reader->CloseMovieFile(nullptr);
        return rate;
    }

    TempDir dir;
};

TEST_P(FractionalRates, TheFileHoldsTheFractionAndReadsBackAsIt) {
    if (!velmtest::HaveProgram("ffprobe"))
        GTEST_SKIP() << "ffprobe is needed";
    const Engine& engine = GetParam();
    for (const Rate& rate : kRates) {
        SCOPED_TRACE(rate.fraction);
        const std::string path =
            dir.File(std::string("rate") + std::to_string(&rate - kRates) + engine.suffix);
        {
            ServicesPtr recorder(new VELMMediaMovieServices());
            const int format = velmtest::FormatIndex(*recorder, engine.format);
            ASSERT_NE(format, 0);
            ASSERT_EQ(recorder->CreateMovieFile(path.c_str(), format), 0);
            ParametersPtr track(new VELMMediaVideoParameters());
            track->SetSize(kWidth, kHeight);
            track->SetRate(rate.asked);
            track->SetCodec(static_cast<int>(engine.code));
            ASSERT_EQ(recorder->AddImageTrack(track.get()), 0) << recorder->GetLastErrorMsg().str();
            for (int f = 0; f < kFrames; ++f)
                ASSERT_EQ(recorder->AddImageFrame(velmtest::RgbaImage(kWidth, kHeight, f).get()), 0)
                    << "frame " << f;
            ASSERT_EQ(recorder->CloseMovieFile(nullptr), 0) << recorder->GetLastErrorMsg().str();
        }

        const std::map<std::string, std::string> probed = Probe(path);
        auto value = [&](const char* key) {
            auto it = probed.find(key);
            return it == probed.end() ? std::string("(none)") : it->second;
        };
        EXPECT_EQ(value("r_frame_rate"), rate.fraction);
        EXPECT_EQ(value("avg_frame_rate"), rate.fraction);

        int count = 0;
        EXPECT_DOUBLE_EQ(ReadRate(path, "VFW Codec", &count), rate.framesPerSecond);
        EXPECT_EQ(count, kFrames + 1);  // the platform reader counts the stream length + 1
        if (std::string(engine.format) != "VFW Codec") {
            const double read = ReadRate(path, engine.format, &count);
            EXPECT_EQ(count, static_cast<int>(engine.readShare * kFrames)) << engine.format;
            if (engine.readShare == 1.0) {
                EXPECT_DOUBLE_EQ(read, rate.framesPerSecond);
            } else {
                // From the time per frame, in whole 100-nanosecond units.
                EXPECT_NEAR(read, engine.readShare * rate.framesPerSecond, 1e-4);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, FractionalRates, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
