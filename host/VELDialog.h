// The dialog framework's base object: a named piece of a dialog (a dialog
// window, a frame, a combo box) with its window, its father and the children
// it owns. There is no display: the windows live in VELWindowSystem, where a
// program or a test finds and drives them, and the dialogs themselves are
// found by their identifiers (FindDialog, FindChild).
//
// Ownership: a dialog made with a father belongs to it and goes with it; the
// creation reference is the father's (or, without a father, the framework's:
// whoever made it calls Release or RequestDelayedDestruction). A dialog that
// asks for its destruction from one of its own callbacks is destroyed later,
// when the framework's loop (ProcessDelayedDestructions) comes round, so that
// the callback returns into a live object.
//
// The framework runs on the application's user-interface thread; only the
// window system underneath is safe from other threads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/VELCommand.h"
#include "host/VELMMediaExport.h"
#include "host/VELString.h"
#include "host/VELWindowSystem.h"

class VELM_EXPORT VELDialog : public VELCommand {
  public:
    // SetVisibility values.
    enum { kHide = 0, kShowInactive = 1, kShow = 2 };

    VELDialog(VELDialog* father, const char* identifier, uint32_t style);
    // A new dialog with the same identifier, style and father, and copies of
    // the other's children; hidden, with a window of its own and no
    // registrations.
    VELDialog(const VELDialog& other);
    // Takes the other's identifier and style and copies of its children in
    // place of its own; keeps its own father, window and registrations.
    VELDialog& operator=(const VELDialog& other);
    // Destroys the children, then the window.
    ~VELDialog() override;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    const char* GetIdentifier() const { return _identifier.c_str(); }
    uint32_t GetStyle() const { return _style; }
    VELDialog* GetFather() const { return _father; }
    // The native window.
    HWND GetWindowHandle() const { return _window; }

    int GetChildCount() const { return static_cast<int>(_children.size()); }
    // From 0; null outside.
    VELDialog* GetChild(int index) const;
    // The first dialog below this one (children first, then their children)
    // with the identifier; null when none.
    VELDialog* FindChild(const char* identifier) const;

    void SetVisibility(int visibility) { _visibility = visibility; }
    int GetVisibility() const { return _visibility; }

    // Base name of the resource file at the level (0: this class; n: the n-th
    // base class); null past the last level. Texts are looked up from level
    // 0 upwards.
    virtual char* GetResourceFilename(int level) const;
    // The resource text of the key from the first level's file that has it;
    // 1 when found (value set), else 0 (value unchanged).
    int GetResourceValueFromKey(const char* key, VELUnicodeString& value) const;

    // The dialog is destroyed by the next ProcessDelayedDestructions.
    // A dialog handed to a caller who owns it: its father, going first,
    // lets it go instead of releasing it.
    void SetOwnedByCaller() { _ownedByCaller = true; }
    int IsOwnedByCaller() const { return _ownedByCaller ? 1 : 0; }

    void RequestDelayedDestruction();
    int IsDestructionRequested() const { return _destructionRequested ? 1 : 0; }
    // Gives up the framework's reference on every dialog that asked for its
    // destruction (each leaves its father first), which destroys it unless
    // someone took a reference of their own; returns how many were given
    // up.
    static int ProcessDelayedDestructions();

    // The first live dialog, in creation order, with the identifier.
    static VELDialog* FindDialog(const char* identifier);
    // Dialogs alive now.
    static int GetLiveCount();

  protected:
    VELDialog(VELDialog* father, const char* identifier, uint32_t style,
              VELWindowSystem::Kind kind);
    // A copy of this dialog (and of its children) under the father.
    virtual VELDialog* Clone(VELDialog* father) const;
    // Adds copies of the other's children to this dialog's.
    void CopyChildrenOf(const VELDialog& other);

  private:
    void Register(VELWindowSystem::Kind kind);
    void ReleaseChildren();
    void RemoveChild(VELDialog* child);

    VELDialog* _father;
    std::string _identifier;
    uint32_t _style;
    int _visibility;
    bool _destructionRequested;
    bool _ownedByCaller = false;
    HWND _window;
    std::vector<VELDialog*> _children;
};
