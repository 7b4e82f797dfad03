// The compressor choice of the concrete codec: the Video for Windows
// dialog with its helper thread and what a choice or a cancel leaves, the
// DirectShow options dialog, and the built-in formats without options.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backends/VELMMediaMovieCoreLib.h"
#include "backends/VELMMediaMovieDX.h"
#include "backends/dshow/VELDShow.h"
#include "backends/vfw/VELCompressorDialog.h"
#include "backends/vfw/VELPlatformFaults.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELDlgCombo.h"
#include "host/VELDlgDialog.h"
#include "support/CompressorDialogPlayer.h"
#include "support/CoreLibTestAccess.h"
#include "support/TestSupport.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

using Access = VELMMediaMovieCoreLibTestAccess;
using velmtest::CompressorDialogPlayer;

namespace {

uint32_t Code(const char* text) {
    return mmioFOURCC(text[0], text[1], text[2], text[3]);
}

std::string Utf8(const std::u16string& text) {
    VELUnicodeString s;
    s.BuildFromWChar(text.c_str());
    return s.str();
}

// The description of the encoder FFmpeg picks for the codec (by its codec
// name, "mjpeg", "h264"), or "" when it has none.
std::string EncoderDescription(const char* codecName) {
    const AVCodecDescriptor* descriptor = avcodec_descriptor_get_by_name(codecName);
    const AVCodec* codec = descriptor ? avcodec_find_encoder(descriptor->id) : nullptr;
    return codec && codec->long_name ? codec->long_name : "";
}

using velmtest::Releaser;
using CoreLibPtr = std::unique_ptr<VELMMediaMovieCoreLib, Releaser>;

const char kUncompressed[] = "Full Frames (Uncompressed)";

// The options record names the compressor and nothing else: no flags, no
// quality, key-frame, data-rate or interleave setting, no blocks.
::testing::AssertionResult OnlyTypeAndCode(const AVICOMPRESSOPTIONS& o, uint32_t code) {
    if (o.fccType != ICTYPE_VIDEO || o.fccHandler != code)
        return ::testing::AssertionFailure() << "type " << o.fccType << " code " << o.fccHandler;
    if (o.dwKeyFrameEvery || o.dwQuality || o.dwBytesPerSecond || o.dwFlags || o.lpFormat ||
        o.cbFormat || o.lpParms || o.cbParms || o.dwInterleaveEvery)
        return ::testing::AssertionFailure() << "more than type and code set";
    return ::testing::AssertionSuccess();
}

class OptionsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VELPlatformFaults::Reset();
        Access::ForgetCompressorChoice();
        Access::SetDialogWait(1000);
        _savedDirectShow = VELMMediaMovieCoreLib::GetCodecDirectShow();
        _codec.reset(new VELMMediaMovieCoreLib());
        _codec->SetMovieFormatIdx(1);
    }
    void TearDown() override {
        _codec.reset();
        VELDialog::ProcessDelayedDestructions();
        Access::ForgetCompressorChoice();
        Access::SetDialogWait(1000);
        Access::SetLastFormatIdx(1);
        VELMMediaMovieCoreLib::SetCodecDirectShow(_savedDirectShow);
        VELPlatformFaults::Reset();
    }
    static CompressorDialogPlayer::Answer ChooseCode(const char* code) {
        const uint32_t fourcc = Code(code);
        return [fourcc](VELCompressorDialog& dialog) { return dialog.Choose(fourcc); };
    }
    static int Cancel(VELCompressorDialog& dialog) { return dialog.Cancel(); }

    CoreLibPtr _codec;
    int _savedDirectShow = 0;
};

// The first dialog starts from the codec's own code ("DIB " for none) with
// nothing to pre-select; after a choice the next one starts from the stored
// record and pre-selects the stored description.
TEST_F(OptionsTest, TheNextDialogStartsFromTheLastChoice) {
    CompressorDialogPlayer player(ChooseCode("MJPG"));
    Access::ForgetDialogAttempts();
    VELDlgDialog* parent = new VELDlgDialog(nullptr, "Application", 0);
    EXPECT_EQ(_codec->SetOptionsDialog(parent), 0);
    const velmtest::CompressorDialogView first = player.Last();
    EXPECT_EQ(first.opened, 1);
    EXPECT_EQ(first.parent, parent->GetWindowHandle());
    EXPECT_EQ(first.title, "Choose Compressor");
    EXPECT_EQ(first.flags, ICMF_CHOOSE_KEYFRAME | ICMF_CHOOSE_DATARATE);
    const BITMAPINFOHEADER input = first.input;
    EXPECT_EQ(input.biSize, 40u);
    EXPECT_EQ(input.biWidth, 0);
    EXPECT_EQ(input.biHeight, 0);
    EXPECT_EQ(input.biPlanes, 1);
    EXPECT_EQ(input.biBitCount, 24);
    EXPECT_EQ(input.biCompression, BI_RGB);
    EXPECT_EQ(input.biSizeImage, 0u);
    EXPECT_EQ(first.record.cbSize, 96);
    EXPECT_EQ(first.record.fccType, ICTYPE_VIDEO);
    EXPECT_EQ(first.record.fccHandler, VEL_FOURCC_DIB);
    EXPECT_EQ(first.record.dwFlags, 0u);
    // The helper found the window at its first look, widened the list by
    // half and searched for the remembered description: none yet.
    ASSERT_TRUE(first.adjusted);
    EXPECT_EQ(Access::DialogAttempts(), 1);
    EXPECT_EQ(first.widthAtOpen, VELCompressorDialog::kListWidth * VEL_AVERAGE_CHAR_WIDTH);
    EXPECT_EQ(first.widthAfter, first.widthAtOpen * 3 / 2);
    EXPECT_EQ(first.searches, std::vector<std::string>{""});
    EXPECT_EQ(first.selectedAfter, first.selectedAtOpen);
    EXPECT_EQ(Utf8(Access::CompressorName()), EncoderDescription("mjpeg"));

    player.SetAnswer(Cancel);
    EXPECT_EQ(_codec->SetOptionsDialog(nullptr), 0);
    const velmtest::CompressorDialogView second = player.Last();
    EXPECT_EQ(second.parent, nullptr);
    EXPECT_EQ(second.record.fccHandler, Code("MJPG"));
    EXPECT_EQ(second.record.fccType, ICTYPE_VIDEO);
    EXPECT_EQ(second.searches, std::vector<std::string>{EncoderDescription("mjpeg")});
    EXPECT_EQ(second.selectedAfter, CompressorDialogPlayer::LineOf(second.codes, Code("MJPG")));
    parent->Release();
}

// What a choice stores, by the code chosen.
TEST_F(OptionsTest, AChoiceStoresTheCompressorAndOnlyItsTypeAndCodeAsOptions) {
    struct Case {
        const char* code;
        int roundTo8;
        const char* encoder;  // codec whose encoder's description is stored; null: none
    };
    const Case cases[] = {
        {"mpg4", 1, nullptr},  // no encoder answers it: still chosen
        {"mp42", 1, "msmpeg4v2"}, {"iv50", 1, nullptr},
        {"MPG4", 0, nullptr},  // capitals do not round
        {"MP42", 0, "msmpeg4v2"}, {"IV50", 0, nullptr},
        {"Mp42", 0, "msmpeg4v2"}, {"MJPG", 0, "mjpeg"},
        {"H264", 0, "h264"},      {"XVID", 0, "mpeg4"},
        {"DIB ", 0, nullptr},     {"ZZZZ", 0, nullptr},
    };
    CompressorDialogPlayer player(nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // A codec that had a choice before, with the other rounding.
        Access::SetRoundTo8(1 - c.roundTo8);
        player.SetAnswer(ChooseCode(c.code));
        ASSERT_EQ(_codec->SetOptionsDialog(nullptr), 0);
        EXPECT_EQ(Access::RoundTo8(), c.roundTo8);
        EXPECT_EQ(Access::FccHandler(), static_cast<int>(Code(c.code)));
        EXPECT_EQ(Access::OwnCodecChosen(*_codec), 1);
        EXPECT_EQ(Access::OwnCode(*_codec), static_cast<int>(Code(c.code)));
        const std::string name = Utf8(Access::CompressorName());
        // A code no encoder of this FFmpeg answers has no description.
        const std::string description = c.encoder ? EncoderDescription(c.encoder) : "";
        EXPECT_EQ(name, description.empty() ? kUncompressed : description);
        AVICOMPRESSOPTIONS options;
        ASSERT_TRUE(Access::OptionsRecord(&options));
        EXPECT_TRUE(OnlyTypeAndCode(options, Code(c.code)));
        COMPVARS selection;
        ASSERT_TRUE(Access::Selection(&selection));
        EXPECT_EQ(selection.fccHandler, Code(c.code));
        EXPECT_EQ(selection.cbSize, 96);
    }
}

// A compressor that cannot be asked for its description is still chosen.
TEST_F(OptionsTest, ACompressorThatCannotBeAskedIsChosenWithoutDescription) {
    CompressorDialogPlayer player(ChooseCode("MJPG"));
    for (const char* failing : {"ICOpen", "ICSendMessage", "ICGetInfo"}) {
        SCOPED_TRACE(failing);
        Access::ForgetCompressorChoice();
        VELPlatformFaults::Set(failing, static_cast<int32_t>(ICERR_BADFORMAT));
        EXPECT_EQ(_codec->SetOptionsDialog(nullptr), 0);
        VELPlatformFaults::Reset();
        EXPECT_EQ(Utf8(Access::CompressorName()), kUncompressed);
        EXPECT_EQ(Access::FccHandler(), static_cast<int>(Code("MJPG")));
        EXPECT_EQ(Access::OwnCodecChosen(*_codec), 1);
    }
    // The compressor's handle is closed whichever way the query went.
    VELPlatformFaults::Reset();
    EXPECT_EQ(_codec->SetOptionsDialog(nullptr), 0);
    EXPECT_EQ(VELPlatformFaults::Calls("ICOpen"), VELPlatformFaults::Calls("ICClose"));
}

// A cancel leaves the choice as it was; only the error and _fccHandler move.
TEST_F(OptionsTest, ACancelLeavesTheChoice) {
    struct Case {
        const char* name;
        const char* before;  // chosen first; null: nothing chosen yet
        int ownCode;         // the codec's own code when nothing was chosen
        const char* fccHandler;
    };
    const Case cases[] = {
        {"nothing chosen, own code 0", nullptr, 0, "DIB "},
        {"nothing chosen, own code XVID", nullptr, static_cast<int>(Code("XVID")), "XVID"},
        {"mp42 chosen", "mp42", 0, "mp42"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        _codec.reset(new VELMMediaMovieCoreLib());
        _codec->SetMovieFormatIdx(1);
        Access::ForgetCompressorChoice();
        CompressorDialogPlayer player(c.before ? ChooseCode(c.before) : nullptr);
        if (c.before) {
            ASSERT_EQ(_codec->SetOptionsDialog(nullptr), 0);
        } else if (c.ownCode) {
            Access::ChooseOwnCodec(*_codec, c.ownCode);
        }
        // A sticky error.
        Access::SetErrorNumber(*_codec, VELMMediaMovieCoreLib::kErrorOpenFile);
        AVICOMPRESSOPTIONS optionsBefore;
        const bool hadOptions = Access::OptionsRecord(&optionsBefore);
        EXPECT_EQ(hadOptions, c.before != nullptr);
        const int roundTo8 = Access::RoundTo8();
        const int chosen = Access::OwnCodecChosen(*_codec);
        const COMPVARS stored = Access::StoredSelection();
        COMPVARS selection;
        const bool hadSelection = Access::Selection(&selection);
        const std::u16string name = Access::CompressorName();

        player.SetAnswer(Cancel);
        EXPECT_EQ(_codec->SetOptionsDialog(nullptr), 0);
        EXPECT_EQ(Access::ErrorNumber(*_codec), 0);
        EXPECT_EQ(Access::FccHandler(), static_cast<int>(Code(c.fccHandler)));
        AVICOMPRESSOPTIONS optionsAfter;
        EXPECT_EQ(Access::OptionsRecord(&optionsAfter), hadOptions);
        if (hadOptions) {
            EXPECT_TRUE(OnlyTypeAndCode(optionsAfter, optionsBefore.fccHandler));
        }
        EXPECT_EQ(Access::RoundTo8(), roundTo8);
        EXPECT_EQ(Access::OwnCodecChosen(*_codec), chosen);
        const COMPVARS storedAfter = Access::StoredSelection();
        EXPECT_EQ(storedAfter.cbSize, stored.cbSize);
        EXPECT_EQ(storedAfter.fccType, stored.fccType);
        EXPECT_EQ(storedAfter.fccHandler, stored.fccHandler);
        COMPVARS selectionAfter;
        EXPECT_EQ(Access::Selection(&selectionAfter), hadSelection);
        EXPECT_EQ(Access::CompressorName(), name);
        EXPECT_EQ(Access::OwnCode(*_codec),
                  c.before ? static_cast<int>(Code(c.before)) : c.ownCode);
    }
}

// A codec's destruction drops the choice but not the description: the next
// dialog starts afresh and still pre-selects the last compressor chosen.
TEST_F(OptionsTest, AfterACodecIsGoneTheDescriptionIsStillPreselected) {
    CompressorDialogPlayer player(ChooseCode("XVID"));
    ASSERT_EQ(_codec->SetOptionsDialog(nullptr), 0);
    _codec.reset(new VELMMediaMovieCoreLib());
    _codec->SetMovieFormatIdx(1);
    EXPECT_EQ(Access::Options(), nullptr);
    EXPECT_EQ(Access::FccHandler(), 0);
    COMPVARS selection;
    EXPECT_FALSE(Access::Selection(&selection));
    player.SetAnswer(Cancel);
    EXPECT_EQ(_codec->SetOptionsDialog(nullptr), 0);
    EXPECT_EQ(player.Last().record.fccHandler, VEL_FOURCC_DIB);
    EXPECT_EQ(player.Last().searches, std::vector<std::string>{EncoderDescription("mpeg4")});
    // The line of that description (XVID's compressor lists under its own
    // code).
    const std::vector<std::string>& lines = player.Last().lines;
    const auto line = std::find(lines.begin(), lines.end(), EncoderDescription("mpeg4"));
    ASSERT_NE(line, lines.end());
    EXPECT_EQ(player.Last().selectedAfter, line - lines.begin());
}

// The helper's child callback takes the first child whose style has either
// of the two lowest bits for the compressor list.
TEST_F(OptionsTest, TheChildCallbackAdjustsTheFirstChildWithAListStyle) {
    Access::SetName(u"Motion");
    struct Case {
        VELWindowSystem::Kind kind;
        uint32_t style;
        int textWidth;  // characters; 0: no combo box state
        int result;
        int widthAfter;
        int selected;
    };
    const Case cases[] = {
        {VELWindowSystem::kStatic, SS_LEFT, 0, 1, 0, -1},          // skipped
        {VELWindowSystem::kComboBox, 0x50010000u, 10, 1, 80, -1},  // no list bits: skipped
        {VELWindowSystem::kComboBox, CBS_SIMPLE, 10, 0, 120, 1},
        {VELWindowSystem::kComboBox, CBS_DROPDOWN, 21, 0, 252, 1},  // 168 x 1.5
        {VELWindowSystem::kComboBox, CBS_DROPDOWNLIST | 0x40000000u, 20, 0, 240, 1},
        // A button with the bit is taken too, and answers nothing.
        {VELWindowSystem::kButton, BS_DEFPUSHBUTTON, 0, 0, 0, -1},
    };
    HWND dialog = VELWindowSystem::Create(VELWindowSystem::kTopLevel, "Callback", 0, nullptr);
    for (const Case& c : cases) {
        HWND child = VELWindowSystem::Create(c.kind, "", c.style, dialog);
        if (c.textWidth) {
            VELWindowSystem::ComboSetVisibleTextWidth(child, c.textWidth);
            VELWindowSystem::ComboInsertLine(child, -1, "Full Frames (Uncompressed)");
            VELWindowSystem::ComboInsertLine(child, -1, "Motion JPEG");
        }
        EXPECT_EQ(Access::DialogChildCallback(child), c.result) << c.style;
        EXPECT_EQ(VELWindowSystem::ComboGetDroppedWidth(child), c.widthAfter) << c.style;
        EXPECT_EQ(VELWindowSystem::ComboGetSelection(child), c.selected) << c.style;
    }
    EXPECT_EQ(Access::DialogChildCallback(nullptr), 0);
    VELWindowSystem::Destroy(dialog);
}

// The helper gives up after ten looks when the dialog's window never
// shows; the choice is made without it. (The looks are shortened to a
// millisecond apart here; on their own they are a second apart.)
TEST_F(OptionsTest, TheHelperGivesUpAfterTenLooks) {
    Access::SetDialogWait(1);
    Access::ForgetDialogAttempts();
    VELPlatformFaults::Set("ICCompressorChoose", 0);
    EXPECT_EQ(_codec->SetOptionsDialog(nullptr), 0);
    EXPECT_EQ(Access::DialogAttempts(), 10);
    EXPECT_EQ(Access::OwnCodecChosen(*_codec), 0);
    EXPECT_EQ(Access::Options(), nullptr);
    EXPECT_EQ(Access::FccHandler(), static_cast<int>(VEL_FOURCC_DIB));
}

TEST_F(OptionsTest, BuiltInFormatsHaveNoOptions) {
    int asked = 0;
    VELCompressorDialog::SetChooser([&asked](VELCompressorDialog& dialog) {
        ++asked;
        return dialog.Choose(Code("MJPG"));
    });
    const int live = VELDialog::GetLiveCount();
    const int formats = _codec->GetAvailableFormats()->Size();
    ASSERT_GE(formats, 3);
    for (int index : {formats - 1, formats}) {
        _codec->SetMovieFormatIdx(index);
        EXPECT_EQ(_codec->SetOptionsDialog(nullptr), 1999) << index;
    }
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(VELDialog::GetLiveCount(), live);
    EXPECT_EQ(Access::FccHandler(), 0);
    VELCompressorDialog::SetChooser(nullptr);
}

// The DirectShow format offers the engine's compressor list of the moment
// in the options dialog, which the codec leaves to itself.
TEST_F(OptionsTest, DirectShowOffersTheEnginesListOfTheMoment) {
    ASSERT_EQ(Access::DirectShowAvailable(*_codec), 1);
    _codec->SetMovieFormatIdx(2);
    VELMMediaMovieDX engine;
    VELListValVELUnicodeString expected;
    engine.GetVideoCompressorList(expected);
    ASSERT_GE(expected.Size(), 2);

    struct Case {
        const char* name;
        bool narrowed;  // the category lists only two compressors
        int start;
        int choose;  // -1: cancel
        int result;
    };
    const Case cases[] = {
        {"choose the second line", false, 0, 1, 1},
        {"cancel keeps the index", false, 1, -1, 1},
        {"a narrower category", true, 1, 0, 0},
    };
    auto* parent = new VELDlgDialog(nullptr, "Application", 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> offered;
        for (int i = 1; i <= expected.Size(); ++i)
            offered.push_back(expected[i].str());
        if (c.narrowed) {
            VELDSCategoryEntry mjpeg;
            mjpeg.friendlyName = "Narrow MJPEG";
            mjpeg.fourcc = Code("MJPG");
            VELDSCategoryEntry raw;
            raw.friendlyName = "Narrow Raw";
            raw.fourcc = VEL_FOURCC_DIB;
            VELDSInstallVideoCompressorCategory({mjpeg, raw});
            VELListValVELUnicodeString now;
            engine.GetVideoCompressorList(now);
            offered.clear();
            for (int i = 1; i <= now.Size(); ++i)
                offered.push_back(now[i].str());
            ASSERT_NE(std::find(offered.begin(), offered.end(), "Narrow Raw"), offered.end());
        }
        VELMMediaMovieCoreLib::SetCodecDirectShow(c.start);
        const int live = VELDialog::GetLiveCount();
        EXPECT_EQ(_codec->SetOptionsDialog(parent), 0);
        auto* dialog = dynamic_cast<VELDlgDialog*>(VELDialog::FindDialog("MediaOptions"));
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->GetFather(), parent);
        EXPECT_EQ(dialog->GetVisibility(), 2);
        auto* combo = dynamic_cast<VELDlgCombo*>(dialog->FindChild("CodecCombo"));
        ASSERT_NE(combo, nullptr);
        std::vector<std::string> lines;
        for (int i = 0; i < combo->GetLineCount(); ++i) {
            VELUnicodeString line;
            combo->GetLine(i, line);
            lines.push_back(line.str());
        }
        EXPECT_EQ(lines, offered);
        EXPECT_EQ(combo->GetSelect(), c.start);
        if (c.choose >= 0) {
            combo->Select(c.choose);
            dialog->PressOK();
        } else {
            dialog->PressCancel();
        }
        EXPECT_EQ(VELMMediaMovieCoreLib::GetCodecDirectShow(), c.result);
        EXPECT_EQ(VELDialog::ProcessDelayedDestructions(), 1);
        EXPECT_EQ(VELDialog::GetLiveCount(), live);
        VELDSRestoreVideoCompressorCategory();
    }
    parent->Release();
}

}  // namespace
