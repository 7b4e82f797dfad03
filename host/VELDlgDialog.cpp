/*
 * Adds to the base dialog a top-level window and three notifications, which the user-action
 * methods send synchronously to the registered callbacks. Each instance creates its own
 * notifications and releases them in its destructor, so callbacks registered for one dialog do not
 * fire for its copy.
 */
#include "host/VELDlgDialog.h"

#include "host/VELNotification.h"

namespace {
char g_resourceName[] = "VELDlgDialog";
}

const VELMetaObject VELDlgDialog::_metaObject = {"VELDlgDialog", &VELDialog::_metaObject};

VELDlgDialog::VELDlgDialog(VELDialog* father, const char* identifier, uint32_t style)
    : VELDialog(father, identifier, style, VELWindowSystem::kTopLevel),
      _ok(nullptr),
      _cancel(nullptr),
      _windowClose(nullptr) {
    MakeNotifications();
}

VELDlgDialog::VELDlgDialog(const VELDlgDialog& other)
    : VELDialog(other), _ok(nullptr), _cancel(nullptr), _windowClose(nullptr) {
    MakeNotifications();
}

VELDlgDialog& VELDlgDialog::operator=(const VELDlgDialog& other) {
    // The three notifications stay as they are, so existing registrations, which match by address,
    // keep working.
    VELDialog::operator=(other);
    return *this;
}

VELDlgDialog::~VELDlgDialog() {
    if (_ok)
        _ok->Release();
    if (_cancel)
        _cancel->Release();
    if (_windowClose)
        _windowClose->Release();
}

void VELDlgDialog::MakeNotifications() {
    _ok = new VELNotification("OK");
    _cancel = new VELNotification("Cancel");
    _windowClose = new VELNotification("WindowClose");
}

char* VELDlgDialog::GetResourceFilename(int level) const {
    // Level 1 becomes the base's level 0, "VELDialog"; level 2 becomes its level 1, which is null
    // and ends the lookup.
    return level <= 0 ? g_resourceName : VELDialog::GetResourceFilename(level - 1);
}

void VELDlgDialog::PressOK() {
    SendNotification(_ok);
}

void VELDlgDialog::PressCancel() {
    SendNotification(_cancel);
}

void VELDlgDialog::CloseWindow() {
    SendNotification(_windowClose);
}

VELDialog* VELDlgDialog::Clone(VELDialog* father) const {
    auto* copy = new VELDlgDialog(father, GetIdentifier(), GetStyle());
    // Allocation through the class can yield null, which is passed on to the caller.
    if (copy)
        copy->CopyChildrenOf(*this);
    return copy;
}
