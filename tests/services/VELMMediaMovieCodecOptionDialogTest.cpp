/*
 * Drives a codec choice dialog the way a user would and checks what reaches the integer it was
 * given by address. The integer is read at construction as the zero-based line to preselect, and
 * pressing OK writes the selected line back; cancelling or closing leaves it alone. An answered
 * dialog is only queued for destruction, so the tests call ProcessDelayedDestructions to finish it
 * and must not use the pointer after that. The helpers build name lists and read the combo box
 * back for comparison.
 */
#include "services/VELMMediaMovieCodecOptionDialog.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/VELDialogResources.h"
#include "host/VELDlgCombo.h"
#include "host/VELDlgFrame.h"
#include "support/TestSupport.h"

namespace {

VELListValVELUnicodeString Names(const std::vector<const char*>& names) {
    VELListValVELUnicodeString list;
    for (const char* name : names)
        list.Append(name);
    return list;
}

// Copies the lines out in order as plain strings, so one comparison covers their number, order and
// text.
std::vector<std::string> Lines(VELDlgCombo* combo) {
    std::vector<std::string> lines;
    for (int i = 0; i < combo->GetLineCount(); ++i) {
        VELUnicodeString text;
        combo->GetLine(i, text);
        lines.push_back(text.str());
    }
    return lines;
}

// The combo box sits inside the frame, so this relies on FindChild searching below the direct
// children. A missing child or one of another type gives null.
VELDlgCombo* ComboOf(VELDialog* dialog) {
    return dynamic_cast<VELDlgCombo*>(dialog->FindChild("CodecCombo"));
}

class CodecOptionDialogTest : public ::testing::Test {
  protected:
    void SetUp() override { _father = new VELDlgDialog(nullptr, "Application", 0); }
    void TearDown() override {
        // Queued dialogs can be children of _father, so they are destroyed while it still exists.
        // The resource directory is shared between dialogs, so it is put back for the next test.
        VELDialog::ProcessDelayedDestructions();
        _father->Release();
        VELDialogResources::ResetDirectory();
    }
    VELDlgDialog* _father = nullptr;
};

TEST_F(CodecOptionDialogTest, PiecesCarryTheirIdentifiersStylesAndWidth) {
    int selection = 0;
    auto* dialog = new VELMMediaMovieCodecOptionDialog(_father, &selection, Names({"A"}));
    EXPECT_STREQ(dialog->GetIdentifier(), "MediaOptions");
    EXPECT_EQ(dialog->GetStyle(), 0xC0E00u);
    EXPECT_EQ(dialog->GetFather(), _father);
    // Made, not shown.
    EXPECT_EQ(dialog->GetVisibility(), VELDialog::kHide);
    ASSERT_EQ(dialog->GetChildCount(), 1);
    auto* frame = dynamic_cast<VELDlgFrame*>(dialog->GetChild(0));
    ASSERT_NE(frame, nullptr);
    EXPECT_STREQ(frame->GetIdentifier(), "Compression");
    EXPECT_EQ(frame->GetStyle(), 0u);
    ASSERT_EQ(frame->GetChildCount(), 1);
    auto* combo = dynamic_cast<VELDlgCombo*>(frame->GetChild(0));
    ASSERT_NE(combo, nullptr);
    EXPECT_STREQ(combo->GetIdentifier(), "CodecCombo");
    EXPECT_EQ(combo->GetStyle(), 0x40000u);
    EXPECT_EQ(combo->GetVisibleTextWidth(), 20);
    // The style is read from the window as well, since the object's own value would not show that
    // it reached the window.
    EXPECT_EQ(VELWindowSystem::GetStyle(combo->GetWindowHandle()), 0x40000u);
    dialog->Release();
}

// The user's answer, from the names A, B, C with the integer at 1.
TEST_F(CodecOptionDialogTest, OnlyOkWritesTheSelectedLineAndEveryAnswerEndsTheDialogLater) {
    enum Action { kOK, kCancel, kClose };
    struct Case {
        const char* name;
        int choose;  // line the user selects first, or -1 for none
        Action action;
        int expected;
    };
    const Case cases[] = {
        {"choose C, OK", 2, kOK, 2},
        {"choose A, OK", 0, kOK, 0},
        {"OK as it is", -1, kOK, 1},
        {"choose C, Cancel", 2, kCancel, 1},
        {"choose C, close the window", 2, kClose, 1},
        {"Cancel as it is", -1, kCancel, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int selection = 1;
        // Counted before the dialog is made, so that the same number at the end means the dialog,
        // frame and combo box are all gone.
        const int live = VELDialog::GetLiveCount();
        auto* dialog =
            new VELMMediaMovieCodecOptionDialog(_father, &selection, Names({"A", "B", "C"}));
        dialog->SetVisibility(VELDialog::kShow);
        VELDlgCombo* combo = ComboOf(dialog);
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(Lines(combo), (std::vector<std::string>{"A", "B", "C"}));
        EXPECT_EQ(combo->GetSelect(), 1);
        HWND window = dialog->GetWindowHandle();
        if (c.choose >= 0)
            combo->Select(c.choose);
        // Choosing alone writes nothing.
        EXPECT_EQ(selection, 1);
        if (c.action == kOK)
            dialog->PressOK();
        else if (c.action == kCancel)
            dialog->PressCancel();
        else
            dialog->CloseWindow();
        EXPECT_EQ(selection, c.expected);
        // Still there until the framework comes round, then gone with its
        // frame and combo box.
        EXPECT_TRUE(VELWindowSystem::Exists(window));
        // One is returned for the whole dialog; its frame and combo box are not counted
        // separately.
        EXPECT_EQ(VELDialog::ProcessDelayedDestructions(), 1);
        EXPECT_FALSE(VELWindowSystem::Exists(window));
        EXPECT_EQ(VELDialog::GetLiveCount(), live);
        EXPECT_EQ(_father->GetChildCount(), 0);
    }
}

TEST_F(CodecOptionDialogTest, AnEmptyListOffersUncompressedAndMotionJpeg) {
    velmtest::TempDir dir;
    const std::string withKey = "# DirectShow options\nUncompressed = \"Full frames \"\n";
    const std::string withoutKey = "Title = Options\n";
    struct Case {
        const char* name;
        const std::string* file;  // null: no resource directory
        const char* first;
    };
    const Case cases[] = {
        {"resource text", &withKey, "Full frames "},
        {"file without the key", &withoutKey, "Uncompressed "},
        {"no resource directory", nullptr, "Uncompressed "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.file) {
            // Both cases with a file write the same name, so the second replaces the first's text
            // and the key is gone.
            ASSERT_TRUE(velmtest::WriteFile(dir.File("VELMMediaMovieCodecOptionDialog.txt"),
                                            std::vector<uint8_t>(c.file->begin(), c.file->end())));
            VELDialogResources::SetDirectory(dir.path());
        } else {
            VELDialogResources::SetDirectory("");
        }
        int selection = 1;
        auto* dialog = new VELMMediaMovieCodecOptionDialog(nullptr, &selection, Names({}));
        VELDlgCombo* combo = ComboOf(dialog);
        ASSERT_NE(combo, nullptr);
        EXPECT_EQ(Lines(combo), (std::vector<std::string>{c.first, "Motion JPEG"}));
        EXPECT_EQ(combo->GetSelect(), 1);
        dialog->PressOK();
        EXPECT_EQ(selection, 1);
        VELDialog::ProcessDelayedDestructions();
    }
}

// The integer names a line that is not there: nothing is preselected, and
// OK then reports that nothing was chosen.
TEST_F(CodecOptionDialogTest, AnIntegerOutsideTheListPreselectsNothing) {
    // With two names the valid lines are 0 and 1, so 3 and 1000 lie past the end and -1 before the
    // start.
    for (int start : {3, -1, 1000}) {
        int selection = start;
        auto* dialog = new VELMMediaMovieCodecOptionDialog(nullptr, &selection, Names({"A", "B"}));
        EXPECT_EQ(ComboOf(dialog)->GetSelect(), -1) << start;
        dialog->PressCancel();
        EXPECT_EQ(selection, start);
        VELDialog::ProcessDelayedDestructions();
        selection = start;
        dialog = new VELMMediaMovieCodecOptionDialog(nullptr, &selection, Names({"A", "B"}));
        dialog->PressOK();
        // For 3 and 1000 this shows that OK really writes -1 when nothing is selected; for -1 the
        // value is the same before and after.
        EXPECT_EQ(selection, -1) << start;
        VELDialog::ProcessDelayedDestructions();
    }
    // Without an integer there is nothing to read or write.
    auto* dialog = new VELMMediaMovieCodecOptionDialog(nullptr, nullptr, Names({"A"}));
    EXPECT_EQ(ComboOf(dialog)->GetSelect(), -1);
    dialog->PressOK();
    EXPECT_EQ(VELDialog::ProcessDelayedDestructions(), 1);
}

TEST_F(CodecOptionDialogTest, ResourceFileNamesGoUpTheClasses) {
    int selection = 0;
    auto* dialog = new VELMMediaMovieCodecOptionDialog(nullptr, &selection, Names({"A"}));
    // The expected names come from a plain base dialog: level 1 of the codec dialog is level 0
    // here, level 2 is level 1, and so on. A level below 0 counts as 0.
    const VELDlgDialog base(nullptr, "Base", 0);
    struct Case {
        int level;
        const char* expected;
    };
    const Case cases[] = {
        {-3, "VELMMediaMovieCodecOptionDialog"}, {0, "VELMMediaMovieCodecOptionDialog"},
        {1, base.GetResourceFilename(0)},        {2, base.GetResourceFilename(1)},
        {3, base.GetResourceFilename(2)},
    };
    for (const Case& c : cases) {
        // The base may answer null for a level, and that needs a pointer comparison instead of a
        // string one.
        if (c.expected)
            EXPECT_STREQ(dialog->GetResourceFilename(c.level), c.expected) << c.level;
        else
            EXPECT_EQ(dialog->GetResourceFilename(c.level), nullptr) << c.level;
    }
    // A fixed name is checked too, because the rows above only show that the two classes agree.
    EXPECT_STREQ(dialog->GetResourceFilename(2), "VELDialog");
    dialog->Release();
}

TEST_F(CodecOptionDialogTest, ACopyHasItsOwnComboAndTheSameInteger) {
    int selection = 2;
    auto* dialog = new VELMMediaMovieCodecOptionDialog(nullptr, &selection, Names({"A", "B", "C"}));
    auto* copy = new VELMMediaMovieCodecOptionDialog(*dialog);
    VELDlgCombo* combo = ComboOf(copy);
    ASSERT_NE(combo, nullptr);
    EXPECT_NE(combo, ComboOf(dialog));
    EXPECT_EQ(Lines(combo), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(combo->GetSelect(), 2);
    // Releasing the original before reading again shows that the copy's combo box does not depend
    // on it.
    dialog->Release();
    EXPECT_EQ(combo->GetSelect(), 2);

    auto* other = new VELMMediaMovieCodecOptionDialog(nullptr, &selection, Names({"X"}));
    *other = *copy;
    EXPECT_EQ(Lines(ComboOf(other)), (std::vector<std::string>{"A", "B", "C"}));
    copy->Release();
    // The assigned dialog keeps its own callbacks, and its combo box is the
    // one it holds now.
    ComboOf(other)->Select(0);
    other->PressOK();
    // The integer was 2, so 0 can only come from line A being selected in the combo box that other
    // holds after the assignment.
    EXPECT_EQ(selection, 0);
    VELDialog::ProcessDelayedDestructions();
}

}  // namespace
