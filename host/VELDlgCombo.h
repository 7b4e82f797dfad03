// A combo box of the dialog framework: a list of lines, numbered from 0 in
// list order, of which at most one is selected, shown VisibleTextWidth
// characters wide. Its state lives in its window (VELWindowSystem), so the
// combo box messages of the window system see and change the same lines and
// selection.
#pragma once

#include "host/VELDialog.h"
#include "host/VELMMediaExport.h"
#include "host/VELString.h"

class VELNotification;

class VELM_EXPORT VELDlgCombo : public VELDialog {
  public:
    // SetLine modes.
    enum {
        // Replace the line at the position (-1: the selected line).
        kReplaceLine = 0,
        // Insert a new line at the position (-1: after the last one).
        kAddLine = 64,
    };

    VELDlgCombo(VELDialog* father, const char* identifier, uint32_t style);
    // Copies the combo box (see VELDialog) with its lines, selection and
    // text width.
    VELDlgCombo(const VELDlgCombo& other);
    VELDlgCombo& operator=(const VELDlgCombo& other);
    ~VELDlgCombo() override;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    void SetVisibleTextWidth(int characters);
    int GetVisibleTextWidth() const;

    // Returns the number of the line written, or -1 when there is no such
    // line to replace.
    int SetLine(const VELUnicodeString& text, int position, int mode);
    int GetLineCount() const;
    // The text of the line; 0 (and the text unchanged) outside the list.
    int GetLine(int line, VELUnicodeString& text) const;
    void ClearLine();

    // Selects the line (-1: none). With quiet 0 the selection notification is
    // sent, as when the user selects; with 1 it is not. A number outside the
    // list changes nothing.
    void SetSelect(int line, int quiet);
    // The selected line, or -1.
    int GetSelect() const;
    VELNotification* GetSelectNotification() const { return _select; }

    // The user's action: selects the line and sends the notification.
    void Select(int line) { SetSelect(line, 0); }

  protected:
    VELDialog* Clone(VELDialog* father) const override;

  private:
    void CopyStateOf(const VELDlgCombo& other);

    VELNotification* _select;
};
