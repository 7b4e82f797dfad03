// The small dialog in which the user picks the compressor of the DirectShow
// movie format: one combo box with the compressor names, the current choice
// preselected. OK writes the selected line number (from 0, in list order)
// into the caller's integer; OK, Cancel and closing the window each end in
// the dialog's delayed destruction. The caller shows it with SetVisibility
// and keeps no reference to it.
//
//   dialog     "MediaOptions"  style 0xC0E00   (the caller's dialog as father)
//   frame      "Compression"   style 0
//   combo box  "CodecCombo"    style 0x40000, 20 characters wide
//
// Without names the combo box offers the resource text of "Uncompressed"
// (or "Uncompressed " when the resource file lacks it) and "Motion JPEG".
// The resource file's base name is "VELMMediaMovieCodecOptionDialog".
#pragma once

#include "host/VELDlgDialog.h"
#include "host/VELMMediaExport.h"
#include "host/VELString.h"

class VELDlgCombo;
class VELNotification;

class VELM_EXPORT VELMMediaMovieCodecOptionDialog : public VELDlgDialog {
  public:
    // The father, the integer holding the selected line number (read now,
    // written on OK; not owned), and the names in the order of their line
    // numbers.
    VELMMediaMovieCodecOptionDialog(VELDialog* father, int* selection,
                                    VELListValVELUnicodeString names);
    // A copy has copies of the frame and combo box and the same integer.
    VELMMediaMovieCodecOptionDialog(const VELMMediaMovieCodecOptionDialog& other);
    VELMMediaMovieCodecOptionDialog& operator=(const VELMMediaMovieCodecOptionDialog& other);
    ~VELMMediaMovieCodecOptionDialog() override;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    // 0 or below: "VELMMediaMovieCodecOptionDialog"; n: the base's n - 1.
    char* GetResourceFilename(int level) const override;

  private:
    void cb_OK(VELCommand* sender, VELNotification* notification, void* data);
    void cb_CANCEL(VELCommand* sender, VELNotification* notification, void* data);

    VELDlgCombo* _codecCombo;
    int* _selection;
};
