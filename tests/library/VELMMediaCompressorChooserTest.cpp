// A program that links only the shared library answers the compressor
// dialog through its public chooser, and the movies it records next carry
// the compressor it chose.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "backends/VELMMediaCompressorChooser.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "movie/VELMMediaVideoParameters.h"
#include "support/TestSupport.h"

namespace {

constexpr int kVfwFormat = 1;

using velmtest::ServicesPtr;

// What the chooser saw at each dialog, and what it answers.
struct Chooser {
    struct Seen {
        std::vector<uint32_t> codes;
        std::vector<std::string> descriptions;
        int selected = -2;
    };
    uint32_t answer = 0;
    std::vector<Seen> seen;

    static uint32_t Choose(const VELMMediaCompressorLine* lines, int count, int selected,
                           void* context) {
        auto* self = static_cast<Chooser*>(context);
        Seen s;
        for (int i = 0; i < count; ++i) {
            s.codes.push_back(lines[i].code);
            s.descriptions.push_back(lines[i].description ? lines[i].description : "(null)");
        }
        s.selected = selected;
        self->seen.push_back(s);
        return self->answer;
    }
};

int LineOf(const std::vector<uint32_t>& codes, uint32_t code) {
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == code)
            return static_cast<int>(i);
    }
    return -1;
}

std::string Record(VELMMediaMovieServices* services, const std::string& name) {
    constexpr int kWidth = 64, kHeight = 48;
    if (services->CreateMovieFile(name.c_str(), kVfwFormat) != 0)
        return "create: " + services->GetLastErrorMsg().str();
    VELMMediaVideoParameters* track = new VELMMediaVideoParameters();
    track->SetSize(kWidth, kHeight);
    track->SetRate(25.0f);
    const long added = services->AddImageTrack(track);
    track->Release();
    if (added != 0)
        return "track: " + services->GetLastErrorMsg().str();
    for (int f = 0; f < 3; ++f) {
        VELPixelImage* image = new VELPixelImage(kWidth, kHeight, VELPixelImage::FormatRGBA,
                                                 nullptr, VELPixelImage::TakeOwnership);
        unsigned char* p = image->GetPixelsToModify();
        for (int i = 0; i < kWidth * kHeight * 4; ++i)
            p[i] = static_cast<unsigned char>(i * 7 + f * 31);
        const long written = services->AddImageFrame(image);
        image->Release();
        if (written != 0)
            return "frame: " + services->GetLastErrorMsg().str();
    }
    if (services->CloseMovieFile(nullptr) != 0)
        return "close: " + services->GetLastErrorMsg().str();
    return "";
}

std::string ProbedCodec(const std::string& path) {
    std::string out;
    if (velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_name", "-of", "default=noprint_wrappers=1:nokey=1", path},
                      &out) != 0)
        return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

class CompressorChooser : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!velmtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffprobe is not installed";
    }
    void TearDown() override { VELMMediaSetCompressorChooser(nullptr, nullptr); }
    velmtest::TempDir _dir;
};

// The chooser sees the offered compressors with their texts and the
// preselected line, its answer is what the next movies are compressed
// with, and a cancel keeps the previous choice.
TEST_F(CompressorChooser, TheChosenCodeCompressesTheNextMovies) {
    const uint32_t mpeg4 = VELMMediaFourcc('F', 'M', 'P', '4');
    const uint32_t mjpeg = VELMMediaFourcc('M', 'J', 'P', 'G');
    const uint32_t uncompressed = VELMMediaFourcc('D', 'I', 'B', ' ');
    EXPECT_EQ(mjpeg, 0x47504A4Du);
    Chooser chooser;
    chooser.answer = mpeg4;
    VELMMediaSetCompressorChooser(&Chooser::Choose, &chooser);

    ServicesPtr services(new VELMMediaMovieServices());
    services->SetMovieFormat(kVfwFormat);
    ASSERT_EQ(services->SetOptionsDialog(nullptr), 0);
    ASSERT_EQ(chooser.seen.size(), 1u);
    const Chooser::Seen& first = chooser.seen[0];
    ASSERT_EQ(first.codes.size(), first.descriptions.size());
    ASSERT_GE(LineOf(first.codes, mpeg4), 0);
    ASSERT_GE(LineOf(first.codes, mjpeg), 0);
    // The list a program reads without a dialog is the dialog's.
    std::vector<VELMMediaCompressorLine> listed(VELMMediaGetCompressors(nullptr, 0));
    ASSERT_EQ(VELMMediaGetCompressors(listed.data(), static_cast<int>(listed.size())),
              static_cast<int>(first.codes.size()));
    for (size_t i = 0; i < listed.size(); ++i) {
        EXPECT_EQ(listed[i].code, first.codes[i]) << i;
        EXPECT_EQ(std::string(listed[i].description), first.descriptions[i]) << i;
    }
    EXPECT_EQ(listed.front().code, mjpeg);
    // A short buffer gets what fits; the count is still the whole list's.
    VELMMediaCompressorLine one{0, nullptr};
    EXPECT_EQ(VELMMediaGetCompressors(&one, 1), static_cast<int>(listed.size()));
    EXPECT_EQ(one.code, mjpeg);
    // The list ends with the frames stored as they are.
    EXPECT_EQ(first.codes.back(), uncompressed);
    EXPECT_EQ(first.descriptions.back(), "Full Frames (Uncompressed)");
    for (const std::string& text : first.descriptions)
        EXPECT_FALSE(text.empty());
    // Nothing chosen before: the track's own (uncompressed) line.
    EXPECT_EQ(first.selected, LineOf(first.codes, uncompressed));
    ASSERT_EQ(Record(services.get(), _dir.File("chosen.avi")), "");
    EXPECT_EQ(ProbedCodec(_dir.File("chosen.avi")), "mpeg4");

    // The next dialog opens on the previous choice; cancelling it keeps it.
    chooser.answer = 0;
    ASSERT_EQ(services->SetOptionsDialog(nullptr), 0);
    ASSERT_EQ(chooser.seen.size(), 2u);
    EXPECT_EQ(chooser.seen[1].selected, LineOf(chooser.seen[1].codes, mpeg4));
    ASSERT_EQ(Record(services.get(), _dir.File("kept.avi")), "");
    EXPECT_EQ(ProbedCodec(_dir.File("kept.avi")), "mpeg4");

    chooser.answer = mjpeg;
    ASSERT_EQ(services->SetOptionsDialog(nullptr), 0);
    ASSERT_EQ(chooser.seen.size(), 3u);
    ASSERT_EQ(Record(services.get(), _dir.File("mjpeg.avi")), "");
    EXPECT_EQ(ProbedCodec(_dir.File("mjpeg.avi")), "mjpeg");
}

}  // namespace
