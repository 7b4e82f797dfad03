// A dialog window of the dialog framework: a top-level window (its title is
// its identifier) with the three notifications a user sends it: OK, Cancel
// and closing the window. Without a display, a program or a test plays the
// user with PressOK, PressCancel and CloseWindow.
#pragma once

#include "host/VELDialog.h"
#include "host/VELMMediaExport.h"

class VELNotification;

class VELM_EXPORT VELDlgDialog : public VELDialog {
  public:
    VELDlgDialog(VELDialog* father, const char* identifier, uint32_t style);
    // Copies the dialog (see VELDialog) with notifications of its own.
    VELDlgDialog(const VELDlgDialog& other);
    VELDlgDialog& operator=(const VELDlgDialog& other);
    ~VELDlgDialog() override;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    // "VELDlgDialog" at level 0, then VELDialog's levels.
    char* GetResourceFilename(int level) const override;

    VELNotification* GetOKNotification() const { return _ok; }
    VELNotification* GetCancelNotification() const { return _cancel; }
    VELNotification* GetWindowCloseNotification() const { return _windowClose; }

    // The user's actions: each sends its notification from this dialog.
    void PressOK();
    void PressCancel();
    void CloseWindow();

  protected:
    VELDialog* Clone(VELDialog* father) const override;

  private:
    void MakeNotifications();

    VELNotification* _ok;
    VELNotification* _cancel;
    VELNotification* _windowClose;
};
