#include "host/VELWindowSystem.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

namespace {

// A dialog window with a label, a drop-down list and two buttons, taken down
// with the test.
class WindowFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        _dialog = VELWindowSystem::Create(VELWindowSystem::kTopLevel, "Fixture Dialog", 0x80C80000u,
                                          nullptr);
        _label = VELWindowSystem::Create(VELWindowSystem::kStatic, "Compressor:", SS_LEFT, _dialog);
        _combo = VELWindowSystem::Create(VELWindowSystem::kComboBox, "",
                                         CBS_DROPDOWNLIST | 0x00200000u, _dialog);
        _ok = VELWindowSystem::Create(VELWindowSystem::kButton, "OK", BS_DEFPUSHBUTTON, _dialog);
        _cancel =
            VELWindowSystem::Create(VELWindowSystem::kButton, "Cancel", BS_PUSHBUTTON, _dialog);
        VELWindowSystem::ComboSetVisibleTextWidth(_combo, 20);
        for (const char* line : {"Full Frames (Uncompressed)", "Motion JPEG", "MPEG-4 part 2",
                                 "mpeg-4 part 2 Microsoft variant version 2", "H.264"})
            VELWindowSystem::ComboInsertLine(_combo, -1, line);
    }
    void TearDown() override { VELWindowSystem::Destroy(_dialog); }

    static intptr_t Select(HWND combo, intptr_t start, const char16_t* text) {
        return SendMessageW(combo, CB_SELECTSTRING, static_cast<uintptr_t>(start),
                            reinterpret_cast<intptr_t>(text));
    }

    HWND _dialog = nullptr, _label = nullptr, _combo = nullptr, _ok = nullptr, _cancel = nullptr;
};

std::vector<HWND> g_visited;
int Visit(HWND window, intptr_t stopAt) {
    g_visited.push_back(window);
    return reinterpret_cast<HWND>(stopAt) == window ? 0 : 1;
}

TEST_F(WindowFixture, TopLevelWindowIsFoundByItsTitleOnlyWhileItExists) {
    EXPECT_EQ(FindWindowA(nullptr, "Fixture Dialog"), _dialog);
    EXPECT_EQ(FindWindowA("#32770", "Fixture Dialog"), _dialog);
    // Child windows and other titles are not top-level windows.
    EXPECT_EQ(FindWindowA(nullptr, "OK"), nullptr);
    EXPECT_EQ(FindWindowA(nullptr, "Fixture"), nullptr);
    EXPECT_EQ(FindWindowA(nullptr, nullptr), nullptr);
    VELWindowSystem::Destroy(_dialog);
    EXPECT_EQ(FindWindowA(nullptr, "Fixture Dialog"), nullptr);
    // Every call on the gone handles fails as on a destroyed window.
    EXPECT_FALSE(VELWindowSystem::Exists(_combo));
    EXPECT_EQ(GetWindowLongW(_combo, GWL_STYLE), 0);
    EXPECT_EQ(SendMessageW(_combo, CB_GETCOUNT, 0, 0), 0);
    EXPECT_EQ(EnumChildWindows(_dialog, Visit, 0), 0);
}

TEST_F(WindowFixture, ChildrenAreEnumeratedInOrderUntilTheCallbackStops) {
    g_visited.clear();
    EXPECT_EQ(EnumChildWindows(_dialog, Visit, 0), 1);
    EXPECT_EQ(g_visited, (std::vector<HWND>{_label, _combo, _ok, _cancel}));
    g_visited.clear();
    EXPECT_EQ(EnumChildWindows(_dialog, Visit, reinterpret_cast<intptr_t>(_combo)), 1);
    EXPECT_EQ(g_visited, (std::vector<HWND>{_label, _combo}));
    EXPECT_EQ(VELWindowSystem::GetParent(_combo), _dialog);
}

TEST_F(WindowFixture, StyleBitsAreTheOnesTheWindowWasMadeWith) {
    EXPECT_EQ(GetWindowLongW(_label, GWL_STYLE), 0);
    EXPECT_EQ(GetWindowLongW(_combo, GWL_STYLE), 0x00200003);
    EXPECT_EQ(GetWindowLongW(_ok, GWL_STYLE), 1);
    EXPECT_EQ(GetWindowLongW(_combo, -20), 0);  // only the style is kept
}

TEST_F(WindowFixture, SelectStringTakesTheFirstLineBeginningWithTheText) {
    struct Case {
        const char16_t* text;
        intptr_t start;
        intptr_t expected;
    };
    const Case cases[] = {
        {u"Motion JPEG", -1, 1},                // the whole line
        {u"motion", -1, 1},                     // a prefix, without case
        {u"MPEG-4", -1, 2},                     // the first of two
        {u"MPEG-4", 2, 3},                      // after the start line
        {u"MPEG-4", 3, 2},                      // wrapping round
        {u"Full Frames (Uncompressed)", 4, 0},  // wrapping from the last
        {u"JPEG", -1, CB_ERR},                  // not a prefix
        {u"", -1, CB_ERR},                      // an empty text matches nothing
        {u"H.264 and more", -1, CB_ERR},        // longer than every line
    };
    for (const Case& c : cases) {
        SendMessageW(_combo, CB_SETCURSEL, 4, 0);
        EXPECT_EQ(Select(_combo, c.start, c.text), c.expected) << "start " << c.start;
        EXPECT_EQ(SendMessageW(_combo, CB_GETCURSEL, 0, 0), c.expected == CB_ERR ? 4 : c.expected);
    }
    const std::vector<std::string> searches = VELWindowSystem::ComboSearches(_combo);
    ASSERT_EQ(searches.size(), sizeof cases / sizeof cases[0]);
    EXPECT_EQ(searches[1], "motion");
    EXPECT_EQ(searches[7], "");
    // Only a combo box takes combo messages; the others answer 0.
    EXPECT_EQ(Select(_label, -1, u"Motion"), 0);
    EXPECT_EQ(VELWindowSystem::ComboSearches(_label).size(), 0u);
}

TEST_F(WindowFixture, DroppedWidthStartsAtTheTextWidthAndNeverGoesBelowIt) {
    EXPECT_EQ(SendMessageW(_combo, CB_GETDROPPEDWIDTH, 0, 0), 20 * VEL_AVERAGE_CHAR_WIDTH);
    EXPECT_EQ(SendMessageW(_combo, CB_SETDROPPEDWIDTH, 240, 0), 240);
    EXPECT_EQ(SendMessageW(_combo, CB_GETDROPPEDWIDTH, 0, 0), 240);
    EXPECT_EQ(SendMessageW(_combo, CB_SETDROPPEDWIDTH, 10, 0), 160);
    EXPECT_EQ(SendMessageW(_combo, CB_SETDROPPEDWIDTH, static_cast<uintptr_t>(-5), 0), CB_ERR);
    EXPECT_EQ(VELWindowSystem::ComboGetDroppedWidth(_combo), 160);
}

TEST_F(WindowFixture, LinesAreReadAndAddedInUtf16) {
    EXPECT_EQ(SendMessageW(_combo, CB_GETCOUNT, 0, 0), 5);
    EXPECT_EQ(SendMessageW(_combo, CB_ADDSTRING, 0, reinterpret_cast<intptr_t>(u"Caf\u00e9")), 5);
    EXPECT_EQ(SendMessageW(_combo, CB_GETLBTEXTLEN, 5, 0), 4);
    char16_t buffer[8] = {};
    EXPECT_EQ(SendMessageW(_combo, CB_GETLBTEXT, 5, reinterpret_cast<intptr_t>(buffer)), 4);
    EXPECT_EQ(std::u16string(buffer), u"Caf\u00e9");
    EXPECT_EQ(VELWindowSystem::ComboLines(_combo).back(), "Caf\xc3\xa9");
    EXPECT_EQ(SendMessageW(_combo, CB_GETLBTEXTLEN, 6, 0), CB_ERR);
    EXPECT_EQ(SendMessageW(_combo, CB_SETCURSEL, 6, 0), CB_ERR);
}

// Another thread finds the window by its title and adjusts its combo box
// while this one waits for the change.
TEST_F(WindowFixture, AnotherThreadAdjustsTheComboWhileThisOneWaits) {
    std::thread helper([] {
        HWND dialog = FindWindowA(nullptr, "Fixture Dialog");
        for (HWND child : VELWindowSystem::GetChildren(dialog)) {
            if ((GetWindowLongW(child, GWL_STYLE) & 3) != 0) {
                SendMessageW(child, CB_SELECTSTRING, static_cast<uintptr_t>(-1),
                             reinterpret_cast<intptr_t>(u"H.264"));
                break;
            }
        }
    });
    EXPECT_TRUE(VELWindowSystem::WaitUntil(
        [this] { return VELWindowSystem::ComboGetSelection(_combo) == 4; }, 60000));
    helper.join();
    // A condition that never holds gives up after its timeout.
    EXPECT_FALSE(VELWindowSystem::WaitUntil([] { return false; }, 1));
}

TEST_F(WindowFixture, AConditionThatReadsWindowsGivesUpAfterItsTimeout) {
    // The last look after the timeout reads the windows like every other
    // look; a wait that still held the window lock then never returned
    // (the alarm ends the program instead of hanging the suite).
    alarm(30);
    EXPECT_FALSE(VELWindowSystem::WaitUntil(
        [this] { return VELWindowSystem::ComboGetSelection(_combo) == 3; }, 50));
    alarm(0);
}

}  // namespace
