// The window system as the library sees it: top-level windows found by their
// title, their child windows, style bits, and the combo box messages. There is
// no display: every window is an object held here, with the state a real one
// would show (title, style, children; for a combo box its lines, selection,
// visible text width and dropped width), that programs and tests look at and
// drive. The dialog framework (VELDialog and its kin) keeps its windows here,
// and the platform's compressor dialog opens one while it runs.
//
// Handles are numbers, not addresses: a handle whose window has gone is
// simply not found (every call on it fails as on a destroyed window), so a
// second thread that looks a window up can never reach freed memory. All
// calls may come from any thread; one lock guards every window.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/VELMMediaExport.h"

struct VELWindowHandle;
typedef VELWindowHandle* HWND;
// Called once per child window; returns 1 to go on, 0 to stop.
typedef int (*WNDENUMPROC)(HWND window, intptr_t lParam);

constexpr int GWL_STYLE = -16;

// Combo box messages and results.
constexpr uint32_t CB_ADDSTRING = 0x0143;
constexpr uint32_t CB_GETCOUNT = 0x0146;
constexpr uint32_t CB_GETCURSEL = 0x0147;
constexpr uint32_t CB_GETLBTEXT = 0x0148;
constexpr uint32_t CB_GETLBTEXTLEN = 0x0149;
constexpr uint32_t CB_SELECTSTRING = 0x014D;
constexpr uint32_t CB_SETCURSEL = 0x014E;
constexpr uint32_t CB_GETDROPPEDWIDTH = 0x015F;
constexpr uint32_t CB_SETDROPPEDWIDTH = 0x0160;
constexpr intptr_t CB_ERR = -1;

// Combo box styles: the two lowest bits tell the kind of list.
constexpr uint32_t CBS_SIMPLE = 0x0001;
constexpr uint32_t CBS_DROPDOWN = 0x0002;
constexpr uint32_t CBS_DROPDOWNLIST = 0x0003;
// Button styles (a default push button has the lowest bit set).
constexpr uint32_t BS_PUSHBUTTON = 0x0000;
constexpr uint32_t BS_DEFPUSHBUTTON = 0x0001;
// A static text.
constexpr uint32_t SS_LEFT = 0x0000;

// Width in pixels of one average character; a combo box drops its list as
// wide as its visible text.
constexpr int VEL_AVERAGE_CHAR_WIDTH = 8;

class VELM_EXPORT VELWindowSystem {
  public:
    enum Kind { kTopLevel, kFrame, kComboBox, kStatic, kButton };

    // A new window, shown from the start; a child when the parent is given
    // (and still there), else a top-level window. Null for a parent that has
    // gone.
    static HWND Create(Kind kind, const std::string& title, uint32_t style, HWND parent);
    // Destroys the window and all its children. A gone handle is ignored.
    static void Destroy(HWND window);

    static bool Exists(HWND window);
    // Kind, title, style and parent of a window; for a gone one kTopLevel,
    // "", 0 and null.
    static Kind GetKind(HWND window);
    static std::string GetTitle(HWND window);
    static void SetTitle(HWND window, const std::string& title);
    static uint32_t GetStyle(HWND window);
    static HWND GetParent(HWND window);
    // Direct children in creation order.
    static std::vector<HWND> GetChildren(HWND window);
    // Top-level windows in creation order.
    static std::vector<HWND> GetTopLevelWindows();

    // Combo box state (false / -1 / empty for a window that is no combo box).
    // Lines are numbered from 0 in the order they were added.
    static int ComboInsertLine(HWND combo, int position, const std::string& text);
    static bool ComboReplaceLine(HWND combo, int position, const std::string& text);
    static bool ComboClear(HWND combo);
    static std::vector<std::string> ComboLines(HWND combo);
    static int ComboGetSelection(HWND combo);
    // Selects the line, or nothing with -1; false (and no change) for a
    // line that does not exist.
    static bool ComboSetSelection(HWND combo, int line);
    static int ComboGetVisibleTextWidth(HWND combo);
    // Also makes the dropped list as wide as that text.
    static bool ComboSetVisibleTextWidth(HWND combo, int characters);
    static int ComboGetDroppedWidth(HWND combo);
    // Texts of every CB_SELECTSTRING search the combo box received, in order.
    static std::vector<std::string> ComboSearches(HWND combo);

    // Waits until the condition holds, looking again after each change of any
    // window; false when it still does not hold after the timeout (a safety
    // net for a program that waits on another thread, not a pace).
    static bool WaitUntil(const std::function<bool()>& condition, int timeoutMilliseconds);
};

// The platform calls, on the windows above. Like the other platform
// stand-ins they are the library's own (not exported); programs reach the
// windows through VELWindowSystem.

// The first top-level window with the title; the class name is not looked
// at (windows here have none). Null when there is none.
HWND FindWindowA(const char* className, const char* windowName);
// Calls the callback for each direct child in order until it returns 0;
// returns 1 when the parent exists, else 0.
int EnumChildWindows(HWND parent, WNDENUMPROC callback, intptr_t lParam);
// GWL_STYLE gives the style bits; anything else, or a gone window, 0.
long GetWindowLongW(HWND window, int index);
// Combo box messages (texts as zero-terminated UTF-16 in lParam):
//   CB_ADDSTRING        appends; the new line's number
//   CB_GETCOUNT         the number of lines
//   CB_GETCURSEL        the selected line or CB_ERR
//   CB_SETCURSEL        selects wParam (-1: none); wParam, or CB_ERR
//   CB_GETLBTEXTLEN     length of line wParam in UTF-16 units, or CB_ERR
//   CB_GETLBTEXT        copies line wParam into the buffer; its length
//   CB_SELECTSTRING     selects the first line after wParam (-1: from the
//                       start, wrapping round) that begins with the text,
//                       letters compared without case; its number, or
//                       CB_ERR (an empty text matches no line)
//   CB_GETDROPPEDWIDTH  the dropped list's width in pixels
//   CB_SETDROPPEDWIDTH  sets it (never below the visible text's width);
//                       the width now in force, or CB_ERR
// A message the window does not handle answers 0, as the platform's default
// handling does.
intptr_t SendMessageW(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam);
