// The readable frame count, in every format, against ffprobe's count of the
// file itself: the library's recordings (DirectShow reading every second
// frame), a Generic AVI cut short, and a file ffmpeg made, each checked by
// reading the frame before the count and the one at it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "backends/VELMMediaCompressorChooser.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieConstants.h"
#include "movie/VELMMediaMovieServices.h"
#include "movie/VELMMediaVideoParameters.h"
#include "support/MovieTestSupport.h"
#include "support/TestSupport.h"

namespace {

using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::ServicesPtr;
using velmtest::TempDir;

// ffprobe's count of the decoded frames of the file's first video stream.
int FfprobeFrames(const std::string& path) {
    std::string out;
    EXPECT_EQ(velmtest::Run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                             "-show_entries", "stream=nb_read_frames", "-of",
                             "default=noprint_wrappers=1:nokey=1", path},
                            &out),
              0)
        << path;
    return std::atoi(out.c_str());
}

void Record(const std::string& file, int format, int code, int frames) {
    ServicesPtr services(new VELMMediaMovieServices());
    ASSERT_EQ(services->CreateMovieFile(file.c_str(), format), 0) << file;
    ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(32, 16);
    track->SetRate(10.0f);
    if (code != 0)
        track->SetCodec(code);
    ASSERT_EQ(services->AddImageTrack(track.get()), 0) << services->GetLastErrorMsg().str();
    for (int n = 0; n < frames; ++n) {
        ImagePtr image = velmtest::RgbaImage(32, 16, n);
        ASSERT_EQ(services->AddImageFrame(image.get()), 0) << n;
    }
    ASSERT_EQ(services->CloseMovieFile(nullptr), 0) << services->GetLastErrorMsg().str();
}

bool Reads(VELMMediaMovieServices& services, int n) {
    VELPixelImage* image = nullptr;
    const long result = services.GetImageFrame(&image, nullptr, n, 1, VELMMediaFrameRGBA);
    if (image)
        image->Release();
    return result == 0 && image != nullptr;
}

struct Case {
    const char* name;
    int format;
    const char* file;    // as recorded
    const char* opened;  // as opened ("" the same)
    const char* probed;  // what ffprobe counts ("" the same as opened)
    int divisor;         // the format reads every divisor-th frame
    bool cut;            // the file is cut after recording
    int code;            // the track\'s compressor (0: the format\'s own)
};

TEST(ReadableFrameCount, AnswersWhatEachFormatReadsAsFfprobeCountsIt) {
    if (!velmtest::HaveProgram("ffprobe") || !velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg or ffprobe not installed";
    TempDir dir;
    constexpr int kFrames = 11;
    const int kMjpg = static_cast<int>(VELMMediaFourcc('M', 'J', 'P', 'G'));
    const Case cases[] = {
        {"VFW Codec", VELMMediaFormatVFWCodec, "vfw.avi", "", "", 1, false, kMjpg},
        {"VFW Codec, Matroska", VELMMediaFormatVFWCodec, "vfw.mkv", "", "", 1, false, kMjpg},
        {"DirectShow Filter", VELMMediaFormatDirectShow, "ds.mpg", "", "", 2, false, 0},
        {"Generic AVI", VELMMediaFormatGenericAVI, "generic.avi", "", "", 1, false, 0},
        {"Generic AVI cut short", VELMMediaFormatGenericAVI, "cut.avi", "", "", 1, true, 0},
        {"Still Image Capture", VELMMediaFormatStillImages, "still", "still_0.jpg", "still_%d.jpg",
         1, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServicesPtr services(new VELMMediaMovieServices());
        if (velmtest::FormatIndex(*services, c.name) == 0 && c.format == VELMMediaFormatDirectShow)
            continue;  // no DirectShow here
        const std::string file = dir.File(c.file);
        Record(file, c.format, c.code, kFrames);
        if (c.cut) {
            // Into the middle of frame 7's chunk: the headers still say 11.
            std::vector<uint8_t> bytes = velmtest::ReadFile(file);
            bytes.resize(bytes.size() * 6 / 10);
            ASSERT_TRUE(velmtest::WriteFile(file, bytes));
        }
        const std::string opened = *c.opened ? dir.File(c.opened) : file;
        const std::string probed = *c.probed ? dir.File(c.probed) : opened;
        const int expected = FfprobeFrames(probed) / c.divisor;
        ASSERT_GT(expected, 0);
        if (!c.cut) {
            EXPECT_EQ(expected, kFrames / c.divisor);
        }

        services->SetMovieFormat(c.format);
        ASSERT_EQ(services->OpenMovieFile(opened.c_str()), 0) << services->GetLastErrorMsg().str();
        const int older = services->GetCurrentMovieNBFrames(nullptr);
        const int count = services->GetReadableFrameCount(nullptr);
        EXPECT_EQ(count, expected) << "the older count says " << older;
        EXPECT_TRUE(Reads(*services, count - 1));
        EXPECT_FALSE(Reads(*services, count));
        // Reading goes on from the start, and the last failure is untouched.
        EXPECT_TRUE(Reads(*services, 0));
        EXPECT_EQ(services->GetLastErrorMsg().str(), std::string("Video Library failure"));
        EXPECT_EQ(services->GetMovieWidth(nullptr), 32);
        services->CloseMovieFile(nullptr);
    }

    // A file ffmpeg made, in the format that reads every movie.
    const std::string made = dir.File("made.mp4");
    ASSERT_EQ(velmtest::Run({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                             "testsrc=size=48x32:rate=25:duration=0.92", "-c:v", "mpeg4", made}),
              0);
    ServicesPtr services(new VELMMediaMovieServices());
    services->SetMovieFormat(VELMMediaFormatVFWCodec);
    ASSERT_EQ(services->OpenMovieFile(made.c_str()), 0);
    EXPECT_EQ(services->GetReadableFrameCount(nullptr), FfprobeFrames(made));
    services->CloseMovieFile(nullptr);
    // No movie open: none.
    EXPECT_EQ(services->GetReadableFrameCount(nullptr), 0);
}

}  // namespace
