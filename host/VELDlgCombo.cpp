/*
 * Implements a combo box as a thin layer over its native window: lines, selection and text width
 * are read from and written to VELWindowSystem on each call, with no cached copy here. The object
 * itself owns one thing, its selection notification, which SetSelect sends through the VELCommand
 * machinery. Copying therefore means replaying the other window's state into this one.
 */
#include "host/VELDlgCombo.h"

#include "host/VELNotification.h"

const VELMetaObject VELDlgCombo::_metaObject = {"VELDlgCombo", &VELDialog::_metaObject};

VELDlgCombo::VELDlgCombo(VELDialog* father, const char* identifier, uint32_t style)
    : VELDialog(father, identifier, style, VELWindowSystem::kComboBox),
      _select(new VELNotification("ComboSelect")) {}

VELDlgCombo::VELDlgCombo(const VELDlgCombo& other)
    : VELDialog(other), _select(new VELNotification("ComboSelect")) {
    CopyStateOf(other);
}

VELDlgCombo& VELDlgCombo::operator=(const VELDlgCombo& other) {
    // Without this test, self-assignment would clear the very lines that CopyStateOf is about to
    // read.
    if (this != &other) {
        VELDialog::operator=(other);
        CopyStateOf(other);
    }
    return *this;
}

VELDlgCombo::~VELDlgCombo() {
    if (_select)
        _select->Release();
}

void VELDlgCombo::CopyStateOf(const VELDlgCombo& other) {
    HWND mine = GetWindowHandle();
    HWND theirs = other.GetWindowHandle();
    VELWindowSystem::ComboClear(mine);
    for (const std::string& line : VELWindowSystem::ComboLines(theirs))
        VELWindowSystem::ComboInsertLine(mine, -1, line);
    VELWindowSystem::ComboSetVisibleTextWidth(mine,
                                              VELWindowSystem::ComboGetVisibleTextWidth(theirs));
    // Comes after the lines are inserted, because a selection outside the current list is refused.
    VELWindowSystem::ComboSetSelection(mine, VELWindowSystem::ComboGetSelection(theirs));
}

// Builds the copy from identifier and style rather than with the copy constructor, which would
// attach it to the original's father instead of the one given.
VELDialog* VELDlgCombo::Clone(VELDialog* father) const {
    auto* copy = new VELDlgCombo(father, GetIdentifier(), GetStyle());
    if (copy)
        copy->CopyStateOf(*this);
    return copy;
}

void VELDlgCombo::SetVisibleTextWidth(int characters) {
    VELWindowSystem::ComboSetVisibleTextWidth(GetWindowHandle(), characters);
}

int VELDlgCombo::GetVisibleTextWidth() const {
    return VELWindowSystem::ComboGetVisibleTextWidth(GetWindowHandle());
}

int VELDlgCombo::SetLine(const VELUnicodeString& text, int position, int mode) {
    HWND combo = GetWindowHandle();
    if (mode & kAddLine)
        return VELWindowSystem::ComboInsertLine(combo, position, text.str());
    const int line = position < 0 ? VELWindowSystem::ComboGetSelection(combo) : position;
    return VELWindowSystem::ComboReplaceLine(combo, line, text.str()) ? line : -1;
}

int VELDlgCombo::GetLineCount() const {
    return static_cast<int>(VELWindowSystem::ComboLines(GetWindowHandle()).size());
}

int VELDlgCombo::GetLine(int line, VELUnicodeString& text) const {
    // The range check and the read use the same local list, so a change to the window in between
    // cannot invalidate the index.
    const std::vector<std::string> lines = VELWindowSystem::ComboLines(GetWindowHandle());
    if (line < 0 || line >= static_cast<int>(lines.size()))
        return 0;
    text = lines[line].c_str();
    return 1;
}

void VELDlgCombo::ClearLine() {
    VELWindowSystem::ComboClear(GetWindowHandle());
}

void VELDlgCombo::SetSelect(int line, int quiet) {
    if (!VELWindowSystem::ComboSetSelection(GetWindowHandle(), line))
        return;
    // Sent after the selection has changed, so a callback that calls GetSelect sees the new line.
    if (quiet == 0)
        SendNotification(_select);
}

int VELDlgCombo::GetSelect() const {
    return VELWindowSystem::ComboGetSelection(GetWindowHandle());
}
