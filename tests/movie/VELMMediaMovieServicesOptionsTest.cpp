// Recordings after a compressor choice: what the Video for Windows dialog
// or the DirectShow options dialog chose is what the next movie is
// compressed with, as ffprobe reads it; and choosing on one thread while
// another records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/VELMMediaMovieCoreLib.h"
#include "backends/vfw/VELCompressorDialog.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELDlgCombo.h"
#include "host/VELDlgDialog.h"
#include "host/VELPixelImage.h"
#include "movie/VELMMediaMovieServices.h"
#include "support/CompressorDialogPlayer.h"
#include "support/CoreLibTestAccess.h"
#include "support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using Access = VELMMediaMovieCoreLibTestAccess;
using velmtest::CompressorDialogPlayer;

namespace {

using velmtest::ImagePtr;
using velmtest::ParametersPtr;
using velmtest::ServicesPtr;

constexpr int kVfwFormat = 1;
constexpr int kDirectShowFormat = 2;

uint32_t Code(const char* text) {
    return mmioFOURCC(text[0], text[1], text[2], text[3]);
}

ImagePtr Picture(int width, int height, int frame) {
    ImagePtr image(new VELPixelImage(width, height, VELPixelImage::FormatRGBA, nullptr,
                                     VELPixelImage::TakeOwnership));
    unsigned char* p = image->GetPixelsToModify();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            *p++ = static_cast<unsigned char>(20 + x * 2 + frame * 9);
            *p++ = static_cast<unsigned char>(30 + y * 3);
            *p++ = static_cast<unsigned char>(60 + (x + y + frame * 5) % 120);
            *p++ = 255;
        }
    }
    return image;
}

// Records `frames` frames of the size through the facade, with the track
// asking for the code when it is not 0; "" on success, else what failed.
std::string Record(VELMMediaMovieServices* services, const std::string& name, int format, int width,
                   int height, int frames, uint32_t code = 0) {
    if (services->CreateMovieFile(name.c_str(), format) != 0)
        return "create: " + services->GetLastErrorMsg().str();
    ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(width, height);
    track->SetRate(25.0f);
    if (code != 0)
        track->SetCodec(static_cast<int>(code));
    if (services->AddImageTrack(track.get()) != 0)
        return "track: " + services->GetLastErrorMsg().str();
    for (int f = 0; f < frames; ++f) {
        if (services->AddImageFrame(Picture(width, height, f).get()) != 0)
            return "frame " + std::to_string(f) + ": " + services->GetLastErrorMsg().str();
    }
    if (services->CloseMovieFile(nullptr) != 0)
        return "close: " + services->GetLastErrorMsg().str();
    return "";
}

struct Probe {
    std::string codec;
    std::string container;
    int width = 0;
    int height = 0;
};

// ffprobe's view of the first video stream and the container.
Probe ProbeMovie(const std::string& path) {
    std::string out;
    Probe probe;
    if (velmtest::Run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                       "stream=codec_name,width,height:format=format_name", "-of",
                       "default=noprint_wrappers=1", path},
                      &out) != 0)
        return probe;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        const std::string line = out.substr(start, end - start);
        const size_t equals = line.find('=');
        if (equals != std::string::npos) {
            const std::string key = line.substr(0, equals);
            const std::string value = line.substr(equals + 1);
            if (key == "codec_name")
                probe.codec = value;
            else if (key == "format_name")
                probe.container = value;
            else if (key == "width")
                probe.width = std::atoi(value.c_str());
            else if (key == "height")
                probe.height = std::atoi(value.c_str());
        }
        start = end + 1;
    }
    return probe;
}

// The peak signal-to-noise ratio, in dB, of the movie as the ffmpeg program
// decodes it against the pictures Record gave it; 0 when it cannot be
// decoded or holds another number of frames.
double PsnrAgainstPictures(const std::string& path, int width, int height, int frames) {
    std::string decoded;
    if (velmtest::Run(
            {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
            &decoded) != 0)
        return 0;
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    if (decoded.size() != frameBytes * frames)
        return 0;
    double squares = 0;
    const unsigned char* d = reinterpret_cast<const unsigned char*>(decoded.data());
    for (int f = 0; f < frames; ++f) {
        ImagePtr picture = Picture(width, height, f);
        // The pictures hold their bottom row first, the decoded frames
        // their top row.
        for (int y = height - 1; y >= 0; --y) {
            const unsigned char* p =
                picture->GetPixelsToRead() + static_cast<size_t>(y) * width * 4;
            for (int x = 0; x < width; ++x, p += 4, d += 3) {
                for (int c = 0; c < 3; ++c) {
                    const double e = static_cast<double>(d[c]) - p[c];
                    squares += e * e;
                }
            }
        }
    }
    const double mse = squares / (static_cast<double>(frameBytes) * frames);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Whether FFmpeg has an encoder for the codec (by its codec name).
bool HaveEncoder(const char* codecName) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get_by_name(codecName);
    return descriptor && avcodec_find_encoder(descriptor->id) != nullptr;
}

class RecordAfterChoice : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!velmtest::HaveProgram("ffprobe"))
            GTEST_SKIP() << "ffprobe is not installed";
        VELPlatformFaults::Reset();
        Access::ForgetCompressorChoice();
        Access::SetLastFormatIdx(1);
        _savedDirectShow = VELMMediaMovieCoreLib::GetCodecDirectShow();
    }
    void TearDown() override {
        VELDialog::ProcessDelayedDestructions();
        Access::ForgetCompressorChoice();
        Access::SetLastFormatIdx(1);
        VELMMediaMovieCoreLib::SetCodecDirectShow(_savedDirectShow);
        VELPlatformFaults::Reset();
    }

    // Chooses in the DirectShow options dialog the line with the text, and
    // answers the line number; -1 when the dialog does not offer it.
    static int ChooseDirectShowLine(VELMMediaMovieServices* services, const std::string& text) {
        services->SetMovieFormat(kDirectShowFormat);
        if (services->SetOptionsDialog(nullptr) != 0)
            return -1;
        auto* dialog = dynamic_cast<VELDlgDialog*>(VELDialog::FindDialog("MediaOptions"));
        if (!dialog)
            return -1;
        auto* combo = dynamic_cast<VELDlgCombo*>(dialog->FindChild("CodecCombo"));
        int line = -1;
        for (int i = 0; combo && i < combo->GetLineCount(); ++i) {
            VELUnicodeString name;
            combo->GetLine(i, name);
            if (name.str() == text)
                line = i;
        }
        if (line >= 0) {
            combo->Select(line);
            dialog->PressOK();
        } else {
            dialog->PressCancel();
        }
        VELDialog::ProcessDelayedDestructions();
        return line;
    }

    velmtest::TempDir _dir;
    int _savedDirectShow = 0;
};

// A choice in the Video for Windows dialog is what the next movie of the
// facade is compressed with; the MPEG-4 codes that want sizes in multiples
// of 8 get them.
TEST_F(RecordAfterChoice, TheVideoForWindowsChoiceCompressesTheNextMovie) {
    struct Case {
        const char* code;
        const char* encoder;  // codec whose encoder this FFmpeg needs
        const char* file;
        const char* codec;  // as ffprobe names it
        const char* container;
        int width, height;  // as recorded from 100 x 60
    };
    const Case cases[] = {
        {"MJPG", "mjpeg", "take", "mjpeg", "avi", 100, 60},
        {"FMP4", "mpeg4", "take", "mpeg4", "avi", 100, 60},
        {"XVID", "mpeg4", "xvid.avi", "mpeg4", "avi", 100, 60},
        {"mp42", "msmpeg4v2", "take", "msmpeg4v2", "avi", 96, 56},
        {"H264", "h264", "take.mp4", "h264", "mp4", 100, 60},
    };
    CompressorDialogPlayer player(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        if (!HaveEncoder(c.encoder)) {
            ADD_FAILURE() << c.encoder << " is not in this FFmpeg";
            continue;
        }
        ServicesPtr services(new VELMMediaMovieServices());
        services->SetMovieFormat(kVfwFormat);
        const uint32_t code = Code(c.code);
        player.SetAnswer([code](VELCompressorDialog& dialog) { return dialog.Choose(code); });
        ASSERT_EQ(services->SetOptionsDialog(nullptr), 0);
        const std::string name = _dir.File(std::string(c.code) + "-" + c.file);
        ASSERT_EQ(Record(services.get(), name, kVfwFormat, 100, 60, 6), "");
        // A name without extension is completed with ".avi".
        const std::string written =
            std::string(c.file).find('.') == std::string::npos ? name + ".avi" : name;
        const Probe probe = ProbeMovie(written);
        EXPECT_EQ(probe.codec, c.codec);
        EXPECT_NE(probe.container.find(c.container), std::string::npos) << probe.container;
        EXPECT_EQ(probe.width, c.width);
        EXPECT_EQ(probe.height, c.height);
    }
}

// The dialog's choice names only the compressor, so the movie gets that
// compressor's own quality: as good, and as big, as one recorded with the
// code set on the track.
TEST_F(RecordAfterChoice, AChosenCompressorRecordsAtItsDefaultQuality) {
    if (!velmtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "ffmpeg is not installed";
    constexpr int kWidth = 320, kHeight = 240, kFrames = 10;
    const std::string direct = _dir.File("direct.avi");
    const std::string chosen = _dir.File("chosen.avi");
    {
        ServicesPtr services(new VELMMediaMovieServices());
        services->SetMovieFormat(kVfwFormat);
        ASSERT_EQ(
            Record(services.get(), direct, kVfwFormat, kWidth, kHeight, kFrames, Code("MJPG")), "");
    }
    {
        CompressorDialogPlayer player(
            [](VELCompressorDialog& dialog) { return dialog.Choose(Code("MJPG")); });
        ServicesPtr services(new VELMMediaMovieServices());
        services->SetMovieFormat(kVfwFormat);
        ASSERT_EQ(services->SetOptionsDialog(nullptr), 0);
        ASSERT_EQ(Record(services.get(), chosen, kVfwFormat, kWidth, kHeight, kFrames), "");
    }
    ASSERT_EQ(ProbeMovie(direct).codec, "mjpeg");
    ASSERT_EQ(ProbeMovie(chosen).codec, "mjpeg");
    const double directSize = static_cast<double>(velmtest::ReadFile(direct).size());
    const double chosenSize = static_cast<double>(velmtest::ReadFile(chosen).size());
    EXPECT_GT(chosenSize, directSize * 0.9) << chosenSize << " bytes against " << directSize;
    EXPECT_LT(chosenSize, directSize * 1.1) << chosenSize << " bytes against " << directSize;
    const double directPsnr = PsnrAgainstPictures(direct, kWidth, kHeight, kFrames);
    const double chosenPsnr = PsnrAgainstPictures(chosen, kWidth, kHeight, kFrames);
    EXPECT_GT(directPsnr, 27.0);  // the frames decoded are the ones given
    EXPECT_NEAR(chosenPsnr, directPsnr, 1.0);
}

// A track that asks for uncompressed frames (scheme 7) gets them, also
// after a compressor was chosen in the dialog, and says "DIB ".
TEST_F(RecordAfterChoice, SchemeSevenStoresFramesWhateverWasChosen) {
    CompressorDialogPlayer player(
        [](VELCompressorDialog& dialog) { return dialog.Choose(Code("MJPG")); });
    ServicesPtr services(new VELMMediaMovieServices());
    services->SetMovieFormat(kVfwFormat);
    ASSERT_EQ(services->SetOptionsDialog(nullptr), 0);
    const std::string file = _dir.File("scheme7.avi");
    ASSERT_EQ(services->CreateMovieFile(file.c_str(), kVfwFormat), 0);
    ParametersPtr track(new VELMMediaVideoParameters());
    track->SetSize(100, 60);
    track->SetRate(25.0f);
    track->SetImageCompScheme(VELMovieCompSchemeUncompressed);
    ASSERT_EQ(services->AddImageTrack(track.get()), 0);
    EXPECT_EQ(static_cast<uint32_t>(services->GetCurrentMovieCodec()), Code("DIB "));
    for (int f = 0; f < 3; ++f)
        ASSERT_EQ(services->AddImageFrame(Picture(100, 60, f).get()), 0);
    ASSERT_EQ(services->CloseMovieFile(nullptr), 0);
    EXPECT_EQ(ProbeMovie(file).codec, "rawvideo");
    // The choice still holds for a track that does not ask.
    const std::string next = _dir.File("next.avi");
    ASSERT_EQ(Record(services.get(), next, kVfwFormat, 100, 60, 3), "");
    EXPECT_EQ(ProbeMovie(next).codec, "mjpeg");
}

// Without a choice, and after a cancel, the facade records what the track
// asks for: uncompressed frames here.
TEST_F(RecordAfterChoice, ACancelledDialogLeavesTheTracksOwnCompressor) {
    CompressorDialogPlayer player([](VELCompressorDialog& dialog) { return dialog.Cancel(); });
    ServicesPtr services(new VELMMediaMovieServices());
    services->SetMovieFormat(kVfwFormat);
    ASSERT_EQ(services->SetOptionsDialog(nullptr), 0);
    ASSERT_EQ(Record(services.get(), _dir.File("plain.avi"), kVfwFormat, 100, 60, 3), "");
    EXPECT_EQ(ProbeMovie(_dir.File("plain.avi")).codec, "rawvideo");
}

// The line chosen in the DirectShow options dialog is the compressor of
// the next DirectShow movie.
TEST_F(RecordAfterChoice, TheDirectShowChoiceCompressesTheNextMovie) {
    struct Case {
        const char* encoder;
        const char* codec;
    };
    const Case cases[] = {{"ffv1", "ffv1"}, {"huffyuv", "huffyuv"}, {"mjpeg", "mjpeg"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoder);
        const AVCodec* encoder = avcodec_find_encoder_by_name(c.encoder);
        if (!encoder || !encoder->long_name) {
            ADD_FAILURE() << c.encoder << " is not in this FFmpeg";
            continue;
        }
        ServicesPtr services(new VELMMediaMovieServices());
        const int line = ChooseDirectShowLine(services.get(), encoder->long_name);
        ASSERT_GE(line, 0) << encoder->long_name << " is not offered";
        EXPECT_EQ(VELMMediaMovieCoreLib::GetCodecDirectShow(), line);
        // A new facade (and codec) records with the process's choice.
        ServicesPtr recorder(new VELMMediaMovieServices());
        const std::string name = _dir.File(std::string("ds-") + c.encoder + ".avi");
        ASSERT_EQ(Record(recorder.get(), name, kDirectShowFormat, 100, 60, 4), "");
        const Probe probe = ProbeMovie(name);
        EXPECT_EQ(probe.codec, c.codec);
        EXPECT_EQ(probe.width, 96);
        EXPECT_EQ(probe.height, 56);
    }
}

// One thread chooses compressors, in both dialogs, while another records
// movies in both platform formats; every movie is complete and readable.
// Built with ThreadSanitizer, this shows the shared choice unraced.
TEST_F(RecordAfterChoice, ChoosingOnOneThreadWhileAnotherRecords) {
    constexpr int kRounds = 4;
    const uint32_t codes[] = {Code("MJPG"), Code("FMP4")};
    int round = 0;
    CompressorDialogPlayer player(
        [&](VELCompressorDialog& dialog) { return dialog.Choose(codes[round % 2]); });
    const AVCodec* mjpeg = avcodec_find_encoder_by_name("mjpeg");
    const AVCodec* ffv1 = avcodec_find_encoder_by_name("ffv1");
    ASSERT_TRUE(mjpeg && ffv1);
    const std::string lines[] = {mjpeg->long_name, ffv1->long_name};

    std::vector<std::string> failures;
    std::thread chooser([&] {
        ServicesPtr services(new VELMMediaMovieServices());
        for (round = 0; round < kRounds; ++round) {
            services->SetMovieFormat(kVfwFormat);
            if (services->SetOptionsDialog(nullptr) != 0)
                failures.push_back("Video for Windows dialog");
            if (ChooseDirectShowLine(services.get(), lines[round % 2]) < 0)
                failures.push_back("DirectShow dialog");
        }
    });
    std::vector<std::string> written;
    std::vector<std::string> recordFailures;
    std::thread recorder([&] {
        for (int i = 0; i < kRounds; ++i) {
            ServicesPtr services(new VELMMediaMovieServices());
            const int format = i % 2 ? kDirectShowFormat : kVfwFormat;
            const std::string name = _dir.File("both-" + std::to_string(i) + ".avi");
            const std::string failure = Record(services.get(), name, format, 64, 48, 3);
            if (!failure.empty())
                recordFailures.push_back(name + " " + failure);
            written.push_back(name);
        }
    });
    chooser.join();
    recorder.join();
    EXPECT_EQ(failures, std::vector<std::string>{});
    EXPECT_EQ(recordFailures, std::vector<std::string>{});
    ASSERT_EQ(written.size(), static_cast<size_t>(kRounds));
    for (const std::string& name : written) {
        const Probe probe = ProbeMovie(name);
        EXPECT_FALSE(probe.codec.empty()) << name;
        EXPECT_EQ(probe.width, 64) << name;
        EXPECT_EQ(probe.height, 48) << name;
    }
}

}  // namespace
