// The compressor dialog: a window with the installed compressors while it
// runs, answered by the installed chooser.
#include "backends/vfw/VELCompressorDialog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "backends/dshow/VELDShow.h"
#include "backends/platform/PlatformTestUtil.h"
#include "backends/vfw/VELVfwCompressors.h"

using namespace platformtest;

namespace {

// Drives ICCompressorChoose with a chooser that stands in for the user, and checks what the dialog
// shows, what the call returns and what it leaves in the COMPVARS record. Each test gives
// SetChooser a lambda that runs while the dialog is open, copies out what it sees and returns the
// value that becomes the call's result. Further checks on those copies follow once the call is
// over and the window is gone. An installed chooser and a pending fault outlive the call that set
// them, so the fixture clears both.
uint32_t Code(const char* text) {
    return mmioFOURCC(text[0], text[1], text[2], text[3]);
}

// Zeroed first, so the fields not set here hold no stray values; cbSize carries the structure's
// size, as Video for Windows records do.
COMPVARS Record(uint32_t handler) {
    COMPVARS cv;
    std::memset(&cv, 0, sizeof cv);
    cv.cbSize = sizeof cv;
    cv.fccType = ICTYPE_VIDEO;
    cv.fccHandler = handler;
    return cv;
}

// The index doubles as a combo box line, since the codes are listed in line order. A missing code
// gives -1, which is also the combo box's value for no selection.
int LineOf(const std::vector<uint32_t>& codes, uint32_t code) {
    for (size_t i = 0; i < codes.size(); ++i) {
        if (codes[i] == code)
            return static_cast<int>(i);
    }
    return -1;
}

class CompressorDialog : public ::testing::Test {
  protected:
    void SetUp() override { VELPlatformFaults::Reset(); }
    void TearDown() override {
        // The choosers capture locals of their test by reference, so one left installed would
        // refer to dead variables in the next test.
        VELCompressorDialog::SetChooser(nullptr);
        VELPlatformFaults::Reset();
    }
    const BITMAPINFOHEADER _anySize = Rgb24Header(0, 0);
};

TEST_F(CompressorDialog, IsAWindowWithTheInstalledCompressorsWhileItRuns) {
    std::vector<std::string> descriptions;
    std::vector<uint32_t> codes;
    HWND window = nullptr;
    VELCompressorDialog::SetChooser([&](VELCompressorDialog& dialog) {
        window = FindWindowA(nullptr, "Choose Compressor");
        EXPECT_EQ(window, dialog.GetWindow());
        EXPECT_EQ(dialog.GetFlags(), ICMF_CHOOSE_KEYFRAME | ICMF_CHOOSE_DATARATE);
        const std::vector<HWND> children = VELWindowSystem::GetChildren(window);
        // A fatal assertion cannot stand in a lambda that returns a value, so the count is only
        // expected here and then guards the indexing below.
        EXPECT_EQ(children.size(), 4u);
        if (children.size() == 4u) {
            EXPECT_EQ(VELWindowSystem::GetTitle(children[0]), "Compressor:");
            EXPECT_EQ(GetWindowLongW(children[0], GWL_STYLE) & 3, 0);
            EXPECT_EQ(children[1], dialog.GetCompressorList());
            // The low style bits tell the kind of control: 0 is left-aligned text for the label
            // above, 3 is CBS_DROPDOWNLIST, a list that takes no typed text.
            EXPECT_EQ(GetWindowLongW(children[1], GWL_STYLE) & 3, 3);
            EXPECT_EQ(VELWindowSystem::GetTitle(children[2]), "OK");
        }
        EXPECT_EQ(SendMessageW(dialog.GetCompressorList(), CB_GETDROPPEDWIDTH, 0, 0),
                  VELCompressorDialog::kListWidth * VEL_AVERAGE_CHAR_WIDTH);
        // Copied out now, because the dialog and its list are gone once the call returns.
        descriptions = dialog.GetDescriptions();
        codes = dialog.GetCodes();
        return dialog.Cancel();
    });
    COMPVARS cv = Record(VEL_FOURCC_DIB);
    // 3 is ICMF_CHOOSE_KEYFRAME (1) with ICMF_CHOOSE_DATARATE (2), the two flags the chooser reads
    // back from the dialog.
    EXPECT_EQ(ICCompressorChoose(nullptr, 3, &_anySize, nullptr, &cv, "Choose Compressor"), 0);
    // The compressors of the engine's list, each with its description, in
    // its order: first the preference list, which the DirectShow category
    // also lists; then the frames stored as they are.
    const auto& preferred = velplatform::PreferredCompressors();
    const auto& offered = velplatform::OfferedCompressors();
    ASSERT_GE(preferred.size(), 1u);
    ASSERT_GE(offered.size(), preferred.size());
    // One line more than the engine offers: the uncompressed frames come last. These sizes must
    // hold before the loop indexes the vectors.
    ASSERT_EQ(codes.size(), offered.size() + 1);
    ASSERT_EQ(descriptions.size(), offered.size() + 1);
    const std::vector<VELDSCategoryEntry> category = VELDSVideoCompressorCategory();
    ASSERT_EQ(category.size(), preferred.size());
    for (size_t i = 0; i < offered.size(); ++i) {
        EXPECT_EQ(codes[i], offered[i].fourcc);
        EXPECT_EQ(descriptions[i], offered[i].description);
        if (i < preferred.size()) {
            EXPECT_EQ(codes[i], preferred[i].fourcc);
            EXPECT_EQ(descriptions[i], category[i].friendlyName);
        }
        EXPECT_FALSE(descriptions[i].empty());
    }
    EXPECT_EQ(codes[0], Code("MJPG"));
    EXPECT_EQ(codes.back(), VEL_FOURCC_DIB);
    EXPECT_EQ(descriptions.back(), "Full Frames (Uncompressed)");
    EXPECT_NE(LineOf(codes, Code("MJPG")), -1);
    // Gone with the dialog.
    EXPECT_FALSE(VELWindowSystem::Exists(window));
    EXPECT_EQ(FindWindowA(nullptr, "Choose Compressor"), nullptr);
}

TEST_F(CompressorDialog, OpensOnTheSelectionRecordsCompressor) {
    std::vector<uint32_t> codes;
    // Neither a line nor -1, so a chooser that did not run cannot pass for one that found nothing
    // selected.
    int selected = -2;
    VELCompressorDialog::SetChooser([&](VELCompressorDialog& dialog) {
        codes = dialog.GetCodes();
        selected = VELWindowSystem::ComboGetSelection(dialog.GetCompressorList());
        return dialog.Cancel();
    });
    struct Case {
        const char* handler;
        const char* expected;  // code of the line selected
    };
    const Case cases[] = {
        {"DIB ", "DIB "},
        {"MJPG", "MJPG"},
        {"mjpg", "MJPG"},  // codes match without case
        {"ZZZZ", "MJPG"},  // not installed: the first line
    };
    for (const Case& c : cases) {
        COMPVARS cv = Record(Code(c.handler));
        EXPECT_EQ(ICCompressorChoose(nullptr, 3, &_anySize, nullptr, &cv, "Choose Compressor"), 0);
        EXPECT_EQ(selected, LineOf(codes, Code(c.expected))) << c.handler;
    }
    // Handler 0 opens on the uncompressed line, unlike an unknown code such as ZZZZ, which falls
    // back to the first line.
    COMPVARS cv = Record(0);
    ICCompressorChoose(nullptr, 3, &_anySize, nullptr, &cv, "Choose Compressor");
    EXPECT_EQ(selected, LineOf(codes, VEL_FOURCC_DIB));
}

TEST_F(CompressorDialog, TheAnswerIsTheChoosersAndACancelLeavesTheRecord) {
    struct Case {
        const char* name;
        // -2 stands for the line of MJPG, looked up once the dialog has its list.
        int line;          // line to select first (-1: none)
        const char* code;  // Choose with this code, or null for ChooseSelected / cancel
        bool cancel;
        int result;
        const char* handler;
    };
    const Case cases[] = {
        {"select a line, OK", -2, nullptr, false, 1, "MJPG"},
        {"nothing selected, OK", -1, nullptr, false, 0, "DIB "},
        {"a code", -1, "H264", false, 1, "H264"},
        {"select a line, cancel", -2, nullptr, true, 0, "DIB "},
    };
    for (const Case& c : cases) {
        VELCompressorDialog::SetChooser([&](VELCompressorDialog& dialog) {
            const int line = c.line == -2 ? LineOf(dialog.GetCodes(), Code("MJPG")) : c.line;
            // Choose takes its code whatever line is selected: the H264 case selects none and
            // still gives 1. ChooseSelected with no line gives 0, the same as a cancel.
            VELWindowSystem::ComboSetSelection(dialog.GetCompressorList(), line);
            if (c.cancel)
                return dialog.Cancel();
            return c.code ? dialog.Choose(Code(c.code)) : dialog.ChooseSelected();
        });
        COMPVARS cv = Record(VEL_FOURCC_DIB);
        // Cleared so that the type shows who wrote it: an accepted choice must set ICTYPE_VIDEO,
        // while a cancel must leave the 0.
        cv.fccType = 0;
        EXPECT_EQ(ICCompressorChoose(nullptr, 3, &_anySize, nullptr, &cv, "Choose Compressor"),
                  c.result)
            << c.name;
        EXPECT_EQ(cv.fccHandler, Code(c.handler)) << c.name;
        EXPECT_EQ(cv.fccType, c.result ? ICTYPE_VIDEO : 0u) << c.name;
    }
}

TEST_F(CompressorDialog, WithoutAChooserOrWhenItFailsTheDialogIsCancelled) {
    COMPVARS cv = Record(VEL_FOURCC_DIB);
    EXPECT_EQ(ICCompressorChoose(nullptr, 3, &_anySize, nullptr, &cv, "Choose Compressor"), 0);
    EXPECT_EQ(FindWindowA(nullptr, "Choose Compressor"), nullptr);
    int asked = 0;
    VELCompressorDialog::SetChooser([&](VELCompressorDialog& dialog) {
        ++asked;
        return dialog.Choose(Code("MJPG"));
    });
    // The fault fails one call before the chooser is reached, so asked stays 0. It is spent by the
    // last call below, which succeeds with the same record.
    VELPlatformFaults::SetOnce("ICCompressorChoose", 0);
    EXPECT_EQ(ICCompressorChoose(nullptr, 3, &_anySize, nullptr, &cv, "Choose Compressor"), 0);
    EXPECT_EQ(asked, 0);
    EXPECT_EQ(ICCompressorChoose(nullptr, 3, &_anySize, nullptr, nullptr, "Choose Compressor"), 0);
    EXPECT_EQ(ICCompressorChoose(nullptr, 3, &_anySize, nullptr, &cv, "Choose Compressor"), 1);
    // A count of 1 after the successful call also shows that the call with a null record did not
    // reach the chooser.
    EXPECT_EQ(asked, 1);
}

// Only compressors that take the input format are offered, unless all are
// asked for.
TEST_F(CompressorDialog, OffersWhatTakesTheInputFormat) {
    size_t offered = 0;
    std::string title;
    VELCompressorDialog::SetChooser([&](VELCompressorDialog& dialog) {
        offered = dialog.GetCodes().size();
        title = VELWindowSystem::GetTitle(dialog.GetWindow());
        // A plain 0 ends the dialog like a cancel; these checks need just the list and the title.
        return 0;
    });
    BITMAPINFOHEADER rgb32 = Rgb24Header(0, 0);
    rgb32.biBitCount = 32;
    COMPVARS cv = Record(VEL_FOURCC_DIB);
    ICCompressorChoose(nullptr, 3, &rgb32, nullptr, &cv, "Pick");
    // Not even the uncompressed line is offered for this 32-bit input.
    EXPECT_EQ(offered, 0u);
    EXPECT_EQ(title, "Pick");
    ICCompressorChoose(nullptr, 3 | ICMF_CHOOSE_ALLCOMPRESSORS, &rgb32, nullptr, &cv, nullptr);
    // ICMF_CHOOSE_ALLCOMPRESSORS lifts the format check and brings back the full list,
    // uncompressed line included. The null title in the same call falls back to the default one.
    EXPECT_EQ(offered, velplatform::OfferedCompressors().size() + 1);
    EXPECT_EQ(title, "Video Compression");
}

}  // namespace
