/*
 * Keeps windows and combo boxes in memory and answers both the VELWindowSystem methods and a small
 * set of platform window calls from them. All state sits in one registry behind a non-recursive
 * mutex: public functions take the lock, and helpers that receive the Registry expect it to be
 * held already. Changes end up in Touch, which raises a generation number and wakes threads in
 * WaitUntil. Text is stored as 8-bit strings and converted to or from UTF-16 only where a message
 * carries or measures it.
 */
#include "host/VELWindowSystem.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "host/VELString.h"

namespace {

// Parent and children record the same link from both ends; Create and DestroyLocked must keep them
// in step. A parent of 0 marks a top-level window, whatever its kind.
struct Window {
    VELWindowSystem::Kind kind = VELWindowSystem::kTopLevel;
    std::string title;
    uint32_t style = 0;
    uintptr_t parent = 0;
    std::vector<uintptr_t> children;
    // Combo box state.
    std::vector<std::string> lines;
    // An index into lines, or -1 for no selection. Code that changes lines has to keep it in
    // range.
    int selection = -1;
    int visibleTextWidth = 0;
    // Stays at or above visibleTextWidth times VEL_AVERAGE_CHAR_WIDTH, which both setters enforce.
    int droppedWidth = 0;
    // Each text sent with CB_SELECTSTRING, in order, whether or not it matched. ComboClear leaves
    // it alone.
    std::vector<std::string> searches;
};

struct Registry {
    std::mutex lock;
    std::condition_variable changed;
    // Counts changes, so that a waiter can tell whether something happened since it last looked.
    uint64_t generation = 0;
    // Starts at 1 because 0 is the null handle, and only grows, so the handle of a destroyed
    // window is not given to a new one.
    uintptr_t nextHandle = 1;
    // Ordered by handle, which is creation order.
    std::map<uintptr_t, Window> windows;
};

Registry& TheRegistry() {
    // Created on first use, with initialization that the language makes thread-safe, so it does
    // not depend on the order of static initialization.
    static Registry registry;
    return registry;
}

uintptr_t Id(HWND window) {
    return reinterpret_cast<uintptr_t>(window);
}

HWND Handle(uintptr_t id) {
    return reinterpret_cast<HWND>(id);
}

// The window under the held lock, or null.
Window* Find(Registry& r, HWND window) {
    // The pointer may be used only while the lock is held, since another thread could otherwise
    // erase the window.
    auto it = r.windows.find(Id(window));
    return it == r.windows.end() ? nullptr : &it->second;
}

Window* FindCombo(Registry& r, HWND window) {
    // A window of another kind is treated like a missing one, so the combo box methods need just
    // one check.
    Window* w = Find(r, window);
    return w && w->kind == VELWindowSystem::kComboBox ? w : nullptr;
}

void Touch(Registry& r) {
    // Called with the lock held. The number must change before the notification, because waiters
    // test it when they wake.
    ++r.generation;
    r.changed.notify_all();
}

// Removes a window with all its descendants, children first, then takes it out of its parent's
// list. The lock is held by the caller; an unknown handle does nothing.
void DestroyLocked(Registry& r, uintptr_t id) {
    auto it = r.windows.find(id);
    if (it == r.windows.end())
        return;
    // Iterates over a copy, because each recursive call erases the child from this window's own
    // list.
    const std::vector<uintptr_t> children = it->second.children;
    for (uintptr_t child : children)
        DestroyLocked(r, child);
    it = r.windows.find(id);
    const uintptr_t parent = it->second.parent;
    r.windows.erase(it);
    auto p = r.windows.find(parent);
    if (p != r.windows.end()) {
        auto& siblings = p->second.children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), id), siblings.end());
    }
}

// Folds only the ASCII letters; other bytes, including those of UTF-8 sequences, must match
// exactly. An empty prefix matches any text.
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char a = text[i], b = prefix[i];
        if (a >= 'A' && a <= 'Z')
            a = static_cast<char>(a - 'A' + 'a');
        if (b >= 'A' && b <= 'Z')
            b = static_cast<char>(b - 'A' + 'a');
        if (a != b)
            return false;
    }
    return true;
}

std::string FromWide(intptr_t lParam) {
    const auto* text = reinterpret_cast<const char16_t*>(lParam);
    if (!text)
        return std::string();
    VELUnicodeString converted;
    converted.BuildFromWChar(text);
    return converted.str();
}

// Length in UTF-16 units, the measure the text messages report, not in stored bytes.
int WideLength(const std::string& text) {
    return VELUnicodeString(text.c_str()).GetLengthInChar();
}

}  // namespace

HWND VELWindowSystem::Create(Kind kind, const std::string& title, uint32_t style, HWND parent) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    Window* p = nullptr;
    if (parent) {
        // An unknown parent makes the creation fail before a handle is used up or anything is
        // stored.
        p = Find(r, parent);
        if (!p)
            return nullptr;
    }
    const uintptr_t id = r.nextHandle++;
    Window w;
    w.kind = kind;
    w.title = title;
    w.style = style;
    w.parent = Id(parent);
    r.windows.emplace(id, std::move(w));
    if (p)
        Find(r, parent)->children.push_back(id);
    Touch(r);
    return Handle(id);
}

void VELWindowSystem::Destroy(HWND window) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    DestroyLocked(r, Id(window));
    // Signals a change even when the handle was unknown; waiters then merely test their condition
    // again.
    Touch(r);
}

bool VELWindowSystem::Exists(HWND window) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    return Find(r, window) != nullptr;
}

VELWindowSystem::Kind VELWindowSystem::GetKind(HWND window) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const Window* w = Find(r, window);
    // An unknown handle also reads as kTopLevel, so Exists is needed to tell the two apart.
    return w ? w->kind : kTopLevel;
}

std::string VELWindowSystem::GetTitle(HWND window) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const Window* w = Find(r, window);
    return w ? w->title : std::string();
}

void VELWindowSystem::SetTitle(HWND window, const std::string& title) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    if (Window* w = Find(r, window)) {
        w->title = title;
        Touch(r);
    }
}

uint32_t VELWindowSystem::GetStyle(HWND window) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const Window* w = Find(r, window);
    return w ? w->style : 0;
}

HWND VELWindowSystem::GetParent(HWND window) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const Window* w = Find(r, window);
    // Null stands both for a top-level window and for an unknown handle.
    return w ? Handle(w->parent) : nullptr;
}

std::vector<HWND> VELWindowSystem::GetChildren(HWND window) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    // Returns a snapshot in creation order; the windows may be gone by the time the caller uses
    // the handles.
    std::vector<HWND> children;
    if (const Window* w = Find(r, window)) {
        for (uintptr_t child : w->children)
            children.push_back(Handle(child));
    }
    return children;
}

std::vector<HWND> VELWindowSystem::GetTopLevelWindows() {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    std::vector<HWND> windows;
    for (const auto& entry : r.windows) {
        if (entry.second.parent == 0)
            windows.push_back(Handle(entry.first));
    }
    return windows;
}

int VELWindowSystem::ComboInsertLine(HWND combo, int position, const std::string& text) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    Window* w = FindCombo(r, combo);
    if (!w)
        return -1;
    const int count = static_cast<int>(w->lines.size());
    // Any position outside 0 to count means append, so -1 adds at the end, and the position
    // actually used is returned.
    if (position < 0 || position > count)
        position = count;
    w->lines.insert(w->lines.begin() + position, text);
    // The selected line stays the same line.
    if (w->selection >= position)
        ++w->selection;
    Touch(r);
    return position;
}

bool VELWindowSystem::ComboReplaceLine(HWND combo, int position, const std::string& text) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    Window* w = FindCombo(r, combo);
    if (!w || position < 0 || position >= static_cast<int>(w->lines.size()))
        return false;
    // The selection is an index, so a selected line stays selected with its new text.
    w->lines[position] = text;
    Touch(r);
    return true;
}

bool VELWindowSystem::ComboClear(HWND combo) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    Window* w = FindCombo(r, combo);
    if (!w)
        return false;
    w->lines.clear();
    // Without lines no index is valid, so the selection has to go with them.
    w->selection = -1;
    Touch(r);
    return true;
}

std::vector<std::string> VELWindowSystem::ComboLines(HWND combo) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const Window* w = FindCombo(r, combo);
    return w ? w->lines : std::vector<std::string>();
}

int VELWindowSystem::ComboGetSelection(HWND combo) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const Window* w = FindCombo(r, combo);
    return w ? w->selection : -1;
}

bool VELWindowSystem::ComboSetSelection(HWND combo, int line) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    Window* w = FindCombo(r, combo);
    // A line of -1 is accepted and clears the selection; a failed call leaves it unchanged.
    if (!w || line < -1 || line >= static_cast<int>(w->lines.size()))
        return false;
    w->selection = line;
    Touch(r);
    return true;
}

int VELWindowSystem::ComboGetVisibleTextWidth(HWND combo) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const Window* w = FindCombo(r, combo);
    return w ? w->visibleTextWidth : 0;
}

bool VELWindowSystem::ComboSetVisibleTextWidth(HWND combo, int characters) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    Window* w = FindCombo(r, combo);
    if (!w || characters < 0)
        return false;
    w->visibleTextWidth = characters;
    // Resets the dropped width to the new minimum, discarding a larger one set earlier by
    // CB_SETDROPPEDWIDTH.
    w->droppedWidth = characters * VEL_AVERAGE_CHAR_WIDTH;
    Touch(r);
    return true;
}

int VELWindowSystem::ComboGetDroppedWidth(HWND combo) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const Window* w = FindCombo(r, combo);
    return w ? w->droppedWidth : 0;
}

std::vector<std::string> VELWindowSystem::ComboSearches(HWND combo) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    const Window* w = FindCombo(r, combo);
    return w ? w->searches : std::vector<std::string>();
}

// Tests the condition at least once, even with a zero timeout, then again after each registry
// change until it holds or the deadline passes. A condition that depends on something other than
// the registry is not noticed until the next change or the deadline.
bool VELWindowSystem::WaitUntil(const std::function<bool()>& condition, int timeoutMilliseconds) {
    Registry& r = TheRegistry();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> hold(r.lock);
            // Must be read before the condition is tested. A change made during the test then
            // already differs from this number, and the wait below returns at once instead of
            // missing it.
            seen = r.generation;
        }
        // Looked at without the lock: the condition reads windows itself.
        if (condition())
            return true;
        std::unique_lock<std::mutex> hold(r.lock);
        // The deadline is fixed once outside the loop, so frequent changes do not extend the total
        // wait.
        if (!r.changed.wait_until(hold, deadline, [&] { return r.generation != seen; })) {
            // The last look, like the others, without the lock.
            hold.unlock();
            return condition();
        }
    }
}

// ---------------------------------------------------------------------------
// The platform calls

HWND FindWindowA(const char*, const char* windowName) {
    // The class name is ignored. The title must match exactly, including case, and among equal
    // titles the oldest top-level window wins because the map is ordered by handle.
    if (!windowName)
        return nullptr;
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    for (const auto& entry : r.windows) {
        if (entry.second.parent == 0 && entry.second.title == windowName)
            return Handle(entry.first);
    }
    return nullptr;
}

int EnumChildWindows(HWND parent, WNDENUMPROC callback, intptr_t lParam) {
    // The children are taken first and the callback runs without the lock,
    // so that it can send messages; a child gone meanwhile is still passed
    // and its messages fail.
    if (!VELWindowSystem::Exists(parent))
        return 0;
    // Without a callback the result still tells whether the parent exists.
    if (!callback)
        return 1;
    // Visits direct children only, not their descendants.
    for (HWND child : VELWindowSystem::GetChildren(parent)) {
        // A callback result of 0 stops the enumeration, but the call still returns 1.
        if (callback(child, lParam) == 0)
            break;
    }
    return 1;
}

long GetWindowLongW(HWND window, int index) {
    if (index != GWL_STYLE)
        return 0;
    // GetStyle takes the lock itself, so it must not be held here. An unknown window gives 0, like
    // an unsupported index.
    return static_cast<long>(VELWindowSystem::GetStyle(window));
}

// Handles combo box messages only; other windows and unknown messages give 0. The lock is held for
// the whole message, so each one is atomic, and the cases must use the locked helpers rather than
// the public methods, which would lock again.
intptr_t SendMessageW(HWND window, uint32_t message, uintptr_t wParam, intptr_t lParam) {
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> hold(r.lock);
    Window* w = Find(r, window);
    if (!w || w->kind != VELWindowSystem::kComboBox)
        return 0;
    const int count = static_cast<int>(w->lines.size());
    // Read as signed, so that -1 passed through the unsigned parameter is seen as -1 and not as a
    // huge index.
    const auto index = static_cast<intptr_t>(wParam);
    switch (message) {
        case CB_ADDSTRING:
            w->lines.push_back(FromWide(lParam));
            Touch(r);
            // The count was taken before the line was added, so it is the index of the new line.
            return count;
        case CB_GETCOUNT:
            return count;
        case CB_GETCURSEL:
            return w->selection < 0 ? CB_ERR : w->selection;
        case CB_SETCURSEL:
            if (index < -1 || index >= count)
                return CB_ERR;
            w->selection = static_cast<int>(index);
            Touch(r);
            // Clearing with -1 succeeds but still returns CB_ERR, so that result alone does not
            // mean the message was refused.
            return index < 0 ? CB_ERR : index;
        case CB_GETLBTEXTLEN:
            if (index < 0 || index >= count)
                return CB_ERR;
            return WideLength(w->lines[index]);
        case CB_GETLBTEXT: {
            if (index < 0 || index >= count || lParam == 0)
                return CB_ERR;
            VELUnicodeString text(w->lines[index].c_str());
            // The caller's buffer needs room for the length given by CB_GETLBTEXTLEN plus the
            // terminating zero.
            text.ConvertToWChar(reinterpret_cast<char16_t*>(lParam));
            return text.GetLengthInChar();
        }
        case CB_SELECTSTRING: {
            const std::string text = FromWide(lParam);
            // Recorded before the checks, so empty and unsuccessful searches are listed too.
            w->searches.push_back(text);
            // The selection may change after this notification, but the lock is held until the
            // return, so a woken waiter sees the finished state.
            Touch(r);
            if (text.empty() || count == 0)
                return CB_ERR;
            // From the line after the start, wrapping round to the start.
            const int first = index < 0 || index >= count ? 0 : static_cast<int>(index) + 1;
            // With three lines and a start of 1, first is 2 and the lines are tried in the order
            // 2, 0, 1, the start itself last. A start on the last line gives first = 3, which the
            // remainder turns into 0.
            for (int n = 0; n < count; ++n) {
                const int line = (first + n) % count;
                if (StartsWithNoCase(w->lines[line], text)) {
                    w->selection = line;
                    return line;
                }
            }
            return CB_ERR;
        }
        case CB_GETDROPPEDWIDTH:
            return w->droppedWidth;
        case CB_SETDROPPEDWIDTH: {
            const int minimum = w->visibleTextWidth * VEL_AVERAGE_CHAR_WIDTH;
            const auto wanted = static_cast<intptr_t>(wParam);
            // The upper limit also guarantees that the value fits the int it is cast to below.
            if (wanted < 0 || wanted > 1 << 20)
                return CB_ERR;
            // A width below the minimum is raised, not refused, and the reply is the width
            // actually in force.
            w->droppedWidth = std::max(static_cast<int>(wanted), minimum);
            Touch(r);
            return w->droppedWidth;
        }
        default:
            return 0;
    }
}
