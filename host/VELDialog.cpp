#include "host/VELDialog.h"

#include <algorithm>

#include "host/VELDialogResources.h"

namespace {

// Every live dialog, in creation order, and those waiting for destruction.
// User-interface thread only, like the framework itself.
std::vector<VELDialog*>& LiveDialogs() {
    static std::vector<VELDialog*> live;
    return live;
}

std::vector<VELDialog*>& PendingDestructions() {
    static std::vector<VELDialog*> pending;
    return pending;
}

void Erase(std::vector<VELDialog*>& list, VELDialog* dialog) {
    list.erase(std::remove(list.begin(), list.end(), dialog), list.end());
}

char g_resourceName[] = "VELDialog";

}  // namespace

const VELMetaObject VELDialog::_metaObject = {"VELDialog", &VELCommand::_metaObject};

VELDialog::VELDialog(VELDialog* father, const char* identifier, uint32_t style)
    : VELDialog(father, identifier, style, VELWindowSystem::kFrame) {}

VELDialog::VELDialog(VELDialog* father, const char* identifier, uint32_t style,
                     VELWindowSystem::Kind kind)
    : _father(father),
      _identifier(identifier ? identifier : ""),
      _style(style),
      _visibility(kHide),
      _destructionRequested(false),
      _window(nullptr) {
    Register(kind);
}

VELDialog::VELDialog(const VELDialog& other)
    : VELCommand(other),
      _father(other._father),
      _identifier(other._identifier),
      _style(other._style),
      _visibility(kHide),
      _destructionRequested(false),
      _window(nullptr) {
    Register(VELWindowSystem::GetKind(other._window));
    CopyChildrenOf(other);
}

VELDialog& VELDialog::operator=(const VELDialog& other) {
    if (this == &other)
        return *this;
    VELCommand::operator=(other);
    _identifier = other._identifier;
    _style = other._style;
    VELWindowSystem::SetTitle(_window, _identifier);
    ReleaseChildren();
    CopyChildrenOf(other);
    return *this;
}

VELDialog::~VELDialog() {
    ReleaseChildren();
    if (_father)
        _father->RemoveChild(this);
    Erase(PendingDestructions(), this);
    Erase(LiveDialogs(), this);
    VELWindowSystem::Destroy(_window);
}

void VELDialog::Register(VELWindowSystem::Kind kind) {
    // A dialog window is a top-level window of its own (owned, not
    // contained); the pieces inside it are child windows.
    HWND parentWindow = kind == VELWindowSystem::kTopLevel || !_father ? nullptr : _father->_window;
    _window = VELWindowSystem::Create(kind, _identifier, _style, parentWindow);
    if (_father)
        _father->_children.push_back(this);
    LiveDialogs().push_back(this);
}

void VELDialog::CopyChildrenOf(const VELDialog& other) {
    const std::vector<VELDialog*> children = other._children;
    for (VELDialog* child : children)
        child->Clone(this);
}

void VELDialog::ReleaseChildren() {
    // Each child leaves the list as it goes (its destructor), so the list
    // is walked from a copy.
    const std::vector<VELDialog*> children = _children;
    for (VELDialog* child : children) {
        child->_father = nullptr;
        if (!child->_ownedByCaller)
            child->Release();
    }
    _children.clear();
}

void VELDialog::RemoveChild(VELDialog* child) {
    Erase(_children, child);
}

VELDialog* VELDialog::Clone(VELDialog* father) const {
    auto* copy =
        new VELDialog(father, _identifier.c_str(), _style, VELWindowSystem::GetKind(_window));
    if (copy)
        copy->CopyChildrenOf(*this);
    return copy;
}

VELDialog* VELDialog::GetChild(int index) const {
    if (index < 0 || index >= static_cast<int>(_children.size()))
        return nullptr;
    return _children[index];
}

VELDialog* VELDialog::FindChild(const char* identifier) const {
    if (!identifier)
        return nullptr;
    for (VELDialog* child : _children) {
        if (child->_identifier == identifier)
            return child;
    }
    for (VELDialog* child : _children) {
        if (VELDialog* found = child->FindChild(identifier))
            return found;
    }
    return nullptr;
}

char* VELDialog::GetResourceFilename(int level) const {
    return level <= 0 ? g_resourceName : nullptr;
}

int VELDialog::GetResourceValueFromKey(const char* key, VELUnicodeString& value) const {
    if (!key)
        return 0;
    // A level count well past any class depth stops a class whose chain
    // never ends.
    for (int level = 0; level < 64; ++level) {
        const char* base = GetResourceFilename(level);
        if (!base)
            break;
        std::string text;
        if (VELDialogResources::Lookup(base, key, &text)) {
            value = text.c_str();
            return 1;
        }
    }
    return 0;
}

void VELDialog::RequestDelayedDestruction() {
    if (_destructionRequested)
        return;
    _destructionRequested = true;
    PendingDestructions().push_back(this);
}

int VELDialog::ProcessDelayedDestructions() {
    int destroyed = 0;
    // A destructor may ask for more (a child of the one going is taken with
    // it and leaves the list itself), so the list is taken one at a time.
    while (!PendingDestructions().empty()) {
        VELDialog* dialog = PendingDestructions().front();
        PendingDestructions().erase(PendingDestructions().begin());
        if (dialog->_father) {
            dialog->_father->RemoveChild(dialog);
            dialog->_father = nullptr;
        }
        dialog->Release();
        ++destroyed;
    }
    return destroyed;
}

VELDialog* VELDialog::FindDialog(const char* identifier) {
    if (!identifier)
        return nullptr;
    for (VELDialog* dialog : LiveDialogs()) {
        if (dialog->_identifier == identifier)
            return dialog;
    }
    return nullptr;
}

int VELDialog::GetLiveCount() {
    return static_cast<int>(LiveDialogs().size());
}
