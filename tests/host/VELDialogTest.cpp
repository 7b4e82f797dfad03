/*
 * Drives the dialog classes through one small dialog that holds a frame with a combo inside and
 * writes its registered callbacks, and its own destruction, into a log the test supplies. The
 * tests compare that log with the object tree and with what the window handles report, so both
 * views have to agree. A dialog ends in one of two ways: Release destroys it at once, while a
 * request made in the OK callback waits for ProcessDelayedDestructions. The log must outlive the
 * dialog, because the destructor still writes to it. After each test the fixture carries out
 * pending requests and resets the resource directory.
 */
#include "host/VELDialog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/VELDialogResources.h"
#include "host/VELDlgCombo.h"
#include "host/VELDlgDialog.h"
#include "host/VELDlgFrame.h"
#include "host/VELNotification.h"
#include "support/TestSupport.h"

namespace {

// A dialog that notes every callback it receives and asks for its
// destruction on OK.
class NotingDialog : public VELDlgDialog {
  public:
    // The frame and combo are attached by passing their father and are not deleted here; releasing
    // the dialog takes both along.
    NotingDialog(VELDialog* father, std::vector<std::string>* log)
        : VELDlgDialog(father, "Noting", 0xC0E00), _log(log) {
        auto* frame = new VELDlgFrame(this, "Box", 0);
        _combo = new VELDlgCombo(frame, "List", 0x40000);
        // The last argument comes back as cb_Note's data, where it is read as a C string. String
        // literals live as long as the program, so the pointer is still good whenever the callback
        // runs.
        AddAnalyseNotificationCB(this, GetOKNotification(),
                                 static_cast<Callback>(&NotingDialog::cb_Note), (void*)"ok");
        AddAnalyseNotificationCB(this, GetCancelNotification(),
                                 static_cast<Callback>(&NotingDialog::cb_Note), (void*)"cancel");
        AddAnalyseNotificationCB(_combo, _combo->GetSelectNotification(),
                                 static_cast<Callback>(&NotingDialog::cb_Note), (void*)"select");
    }
    ~NotingDialog() override { _log->push_back("destroyed"); }
    // Each class answers for level 0 and passes level - 1 to its base, so here 0 gives
    // "NotingDialog", 1 "VELDlgDialog", 2 "VELDialog" and 3 null. The static array is needed
    // because the return type is a pointer to non-const char that must stay valid after the call.
    char* GetResourceFilename(int level) const override {
        static char name[] = "NotingDialog";
        return level <= 0 ? name : VELDlgDialog::GetResourceFilename(level - 1);
    }
    // A shortcut to a child of the frame; it dangles once the dialog is destroyed.
    VELDlgCombo* _combo;

  private:
    void cb_Note(VELCommand* sender, VELNotification* notification, void* data) {
        // An entry reads data, notification name, sender identifier, for example "ok:OK:Noting".
        // The cast of the sender holds because callbacks are registered only on the dialog itself
        // and on the combo.
        _log->push_back(std::string(static_cast<const char*>(data)) + ":" +
                        notification->GetName() + ":" +
                        static_cast<VELDialog*>(sender)->GetIdentifier());
        // Matched by pointer, so GetOKNotification has to return the same object each time. The
        // dialog may only ask here: destroying it now would pull the object away from under its
        // own running member function.
        if (notification == GetOKNotification())
            RequestDelayedDestruction();
    }
    std::vector<std::string>* _log;
};

class DialogFixture : public ::testing::Test {
  protected:
    // Also runs when an ASSERT leaves a test early, so a pending request or a resource directory
    // does not carry over into the next test.
    void TearDown() override {
        VELDialog::ProcessDelayedDestructions();
        VELDialogResources::ResetDirectory();
    }
    velmtest::TempDir _dir;
};

TEST_F(DialogFixture, PiecesAreWindowsInsideTheDialogWindow) {
    std::vector<std::string> log;
    auto* dialog = new NotingDialog(nullptr, &log);
    // Taken after construction, so it already counts the dialog, the frame and the combo; the
    // release below must lower it by exactly three.
    const int live = VELDialog::GetLiveCount();
    EXPECT_EQ(VELDialog::FindDialog("Noting"), dialog);
    VELDialog* frame = dialog->FindChild("Box");
    ASSERT_NE(frame, nullptr);
    // The combo is the frame's child and not the dialog's, so this only succeeds if FindChild
    // searches below the first level.
    EXPECT_EQ(dialog->FindChild("List"), dialog->_combo);
    EXPECT_EQ(dialog->_combo->GetFather(), frame);
    EXPECT_EQ(dialog->GetVisibility(), VELDialog::kHide);
    dialog->SetVisibility(VELDialog::kShow);
    EXPECT_EQ(dialog->GetVisibility(), 2);

    HWND window = dialog->GetWindowHandle();
    EXPECT_EQ(FindWindowA(nullptr, "Noting"), window);
    EXPECT_EQ(VELWindowSystem::GetStyle(window), 0xC0E00u);
    // The frame is the only direct child window; the combo's window sits inside the frame's, just
    // as the objects are nested.
    ASSERT_EQ(VELWindowSystem::GetChildren(window).size(), 1u);
    EXPECT_EQ(VELWindowSystem::GetChildren(window)[0], frame->GetWindowHandle());
    EXPECT_EQ(VELWindowSystem::GetParent(dialog->_combo->GetWindowHandle()),
              frame->GetWindowHandle());
    EXPECT_EQ(GetWindowLongW(dialog->_combo->GetWindowHandle(), GWL_STYLE), 0x40000);

    dialog->Release();
    EXPECT_EQ(log, std::vector<std::string>{"destroyed"});
    EXPECT_EQ(VELDialog::GetLiveCount(), live - 3);
    EXPECT_EQ(FindWindowA(nullptr, "Noting"), nullptr);
    EXPECT_EQ(VELDialog::FindDialog("Noting"), nullptr);
}

TEST_F(DialogFixture, ComboLinesAndSelectionAreTheWindowsState) {
    std::vector<std::string> log;
    auto* dialog = new NotingDialog(nullptr, &log);
    VELDlgCombo* combo = dialog->_combo;
    HWND window = combo->GetWindowHandle();
    // A width of 20 characters shows up as a dropped width of 160, which is 8 units per character.
    combo->SetVisibleTextWidth(20);
    EXPECT_EQ(combo->GetVisibleTextWidth(), 20);
    EXPECT_EQ(SendMessageW(window, CB_GETDROPPEDWIDTH, 0, 0), 160);

    // SetLine returns the index the line ended up at. Position -1 appends, and adding "B" at 1
    // moves "C" from 1 to 2.
    EXPECT_EQ(combo->SetLine("A", -1, VELDlgCombo::kAddLine), 0);
    EXPECT_EQ(combo->SetLine("C", -1, VELDlgCombo::kAddLine), 1);
    EXPECT_EQ(combo->SetLine("B", 1, VELDlgCombo::kAddLine), 1);
    EXPECT_EQ(VELWindowSystem::ComboLines(window), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(combo->GetSelect(), -1);

    struct Case {
        int line;
        int quiet;
        int selected;
        size_t logged;
    };
    const Case cases[] = {
        {1, 1, 1, 0},    // quietly
        {2, 0, 2, 1},    // as the user does: the notification goes out
        {3, 0, 2, 1},    // past the end: nothing changes
        {-2, 1, 2, 1},   // before the start: nothing changes
        {-1, 1, -1, 1},  // none
    };
    for (const Case& c : cases) {
        combo->SetSelect(c.line, c.quiet);
        EXPECT_EQ(combo->GetSelect(), c.selected) << c.line;
        EXPECT_EQ(log.size(), c.logged) << c.line;
    }
    EXPECT_EQ(log[0], "select:ComboSelect:List");

    // The window system's messages reach the same state.
    SendMessageW(window, CB_SELECTSTRING, static_cast<uintptr_t>(-1),
                 reinterpret_cast<intptr_t>(u"c"));
    // The message searched for a lower-case "c" and found the line "C", so case does not matter;
    // index 2 replaces the -1 left by the last row of the table.
    EXPECT_EQ(combo->GetSelect(), 2);
    EXPECT_EQ(combo->SetLine("Z", -1, VELDlgCombo::kReplaceLine), 2);
    EXPECT_EQ(combo->SetLine("Y", 7, VELDlgCombo::kReplaceLine), -1);
    VELUnicodeString text;
    EXPECT_EQ(combo->GetLine(2, text), 1);
    EXPECT_EQ(text, "Z");
    EXPECT_EQ(combo->GetLine(3, text), 0);
    EXPECT_EQ(combo->GetLineCount(), 3);
    dialog->Release();
}

TEST_F(DialogFixture, CallbacksRunWithSenderAndDataAndDestructionWaitsForTheLoop) {
    std::vector<std::string> log;
    auto* dialog = new NotingDialog(nullptr, &log);
    HWND window = dialog->GetWindowHandle();
    dialog->PressCancel();
    dialog->CloseWindow();  // nobody registered for it
    EXPECT_EQ(log, std::vector<std::string>{"cancel:Cancel:Noting"});
    dialog->PressOK();
    // The callback asked; the dialog is still there until the loop comes.
    EXPECT_EQ(dialog->IsDestructionRequested(), 1);
    EXPECT_TRUE(VELWindowSystem::Exists(window));
    EXPECT_EQ(log.back(), "ok:OK:Noting");
    // The result is the number of dialogs destroyed by this pass, so a second pass with nothing
    // pending returns 0.
    EXPECT_EQ(VELDialog::ProcessDelayedDestructions(), 1);
    EXPECT_EQ(log.back(), "destroyed");
    EXPECT_FALSE(VELWindowSystem::Exists(window));
    EXPECT_EQ(VELDialog::ProcessDelayedDestructions(), 0);
}

TEST_F(DialogFixture, ADialogGoesWithItsFather) {
    std::vector<std::string> log;
    auto* father = new VELDlgDialog(nullptr, "Father", 0);
    auto* dialog = new NotingDialog(father, &log);
    EXPECT_EQ(father->GetChildCount(), 1);
    // A dialog window has a window of its own, not one inside the father's.
    EXPECT_EQ(VELWindowSystem::GetParent(dialog->GetWindowHandle()), nullptr);
    // The child dialog is never released by the test; its log entry shows that the father did it.
    father->Release();
    EXPECT_EQ(log, std::vector<std::string>{"destroyed"});

    // One that left by delayed destruction is no longer the father's.
    father = new VELDlgDialog(nullptr, "Father", 0);
    dialog = new NotingDialog(father, &log);
    dialog->PressOK();
    EXPECT_EQ(VELDialog::ProcessDelayedDestructions(), 1);
    EXPECT_EQ(father->GetChildCount(), 0);
    father->Release();
    // The three entries are "destroyed" from the first half, then "ok:OK:Noting" and "destroyed"
    // from the second. A fourth would mean the father had destroyed the child again.
    EXPECT_EQ(log.size(), 3u);
}

TEST_F(DialogFixture, ACopyHasItsOwnWindowWithCopiesOfThePieces) {
    std::vector<std::string> log;
    auto* dialog = new NotingDialog(nullptr, &log);
    dialog->_combo->SetLine("A", -1, VELDlgCombo::kAddLine);
    dialog->_combo->SetLine("B", -1, VELDlgCombo::kAddLine);
    dialog->_combo->SetSelect(1, 1);
    // Copied as a plain VELDlgDialog, so the copy has neither the log nor NotingDialog's
    // destructor and writes no entries.
    auto* copy = new VELDlgDialog(*dialog);
    EXPECT_NE(copy->GetWindowHandle(), dialog->GetWindowHandle());
    EXPECT_STREQ(copy->GetIdentifier(), "Noting");
    EXPECT_EQ(copy->GetStyle(), 0xC0E00u);
    auto* combo = dynamic_cast<VELDlgCombo*>(copy->FindChild("List"));
    ASSERT_NE(combo, nullptr);
    EXPECT_NE(combo, dialog->_combo);
    EXPECT_EQ(combo->GetLineCount(), 2);
    EXPECT_EQ(combo->GetSelect(), 1);
    dialog->Release();
    // The copy outlives its source.
    EXPECT_EQ(combo->GetSelect(), 1);
    copy->PressOK();  // a copy has no registrations
    EXPECT_EQ(copy->IsDestructionRequested(), 0);
    copy->Release();
}

TEST_F(DialogFixture, ResourceTextsComeFromTheFirstLevelThatHasTheKey) {
    std::vector<std::string> log;
    auto* dialog = new NotingDialog(nullptr, &log);
    EXPECT_STREQ(dialog->GetResourceFilename(0), "NotingDialog");
    EXPECT_STREQ(dialog->GetResourceFilename(1), "VELDlgDialog");
    EXPECT_STREQ(dialog->GetResourceFilename(2), "VELDialog");
    EXPECT_EQ(dialog->GetResourceFilename(3), nullptr);

    // The file holds the lines "# c", "Title = Notes ", "Blank="Un "" and "junk".
    ASSERT_TRUE(
        velmtest::WriteFile(_dir.File("NotingDialog.txt"),
                            {'#', ' ', 'c', '\n', 'T', 'i', 't',  'l', 'e', ' ', '=', ' ',
                             'N', 'o', 't', 'e',  's', ' ', '\n', 'B', 'l', 'a', 'n', 'k',
                             '=', '"', 'U', 'n',  ' ', '"', '\n', 'j', 'u', 'n', 'k', '\n'}));
    // Title stands in both files to show which level wins; OK stands only in this one.
    const std::string base = "OK = Fine\nTitle = Base title\n";
    ASSERT_TRUE(velmtest::WriteFile(_dir.File("VELDlgDialog.txt"),
                                    std::vector<uint8_t>(base.begin(), base.end())));
    struct Case {
        const char* key;
        int found;
        const char* text;
    };
    const Case cases[] = {
        {"Title", 1, "Notes"},  // the class's own file wins, blanks dropped
        {"Blank", 1, "Un "},    // quotes keep them
        {"OK", 1, "Fine"},      // a base class's file
        {"title", 0, "-"},      // keys are exact
        {"junk", 0, "-"},       // a line without '=' is no key
        {"", 0, "-"},
    };
    VELDialogResources::SetDirectory(_dir.path());
    for (const Case& c : cases) {
        // Starts as "-" so that a failed lookup can be seen to leave the caller's text untouched.
        VELUnicodeString value("-");
        EXPECT_EQ(dialog->GetResourceValueFromKey(c.key, value), c.found) << c.key;
        EXPECT_EQ(value, c.text) << c.key;
    }
    // The environment names the directory until a program sets one.
    VELDialogResources::ResetDirectory();
    setenv("VELM_RESOURCE_DIR", (_dir.path() + "/").c_str(), 1);
    VELUnicodeString value;
    EXPECT_EQ(dialog->GetResourceValueFromKey("OK", value), 1);
    // The environment variable is still set, yet the lookup now misses: a directory set by the
    // program takes precedence.
    VELDialogResources::SetDirectory("");
    EXPECT_EQ(dialog->GetResourceValueFromKey("OK", value), 0);
    unsetenv("VELM_RESOURCE_DIR");
    // A base name never reaches outside the directory.
    VELDialogResources::SetDirectory(_dir.path() + "/sub");
    std::string text;
    EXPECT_FALSE(VELDialogResources::Lookup("../NotingDialog", "Title", &text));
    EXPECT_FALSE(VELDialogResources::Lookup("..", "Title", &text));
    VELDialogResources::SetDirectory(_dir.path());
    EXPECT_TRUE(VELDialogResources::Lookup("NotingDialog", "Title", &text));
    EXPECT_FALSE(VELDialogResources::Lookup("Missing", "Title", &text));
    dialog->Release();
}

}  // namespace
