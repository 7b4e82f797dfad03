// Stand-in for the sibling video library's player dialog: a headless dialog
// window, titled with the name it was given, that holds the file it is to
// play. Showing it and playing belong to the program that drives it.
#pragma once

#include "host/VELDlgDialog.h"
#include "host/VELMMediaExport.h"
#include "host/VELString.h"

class VELM_EXPORT VELMMediaVideoPlayerDialog : public VELDlgDialog {
  public:
    // The father may be null (a dialog of its own, released by its maker);
    // otherwise the father takes the dialog with it when it goes.
    VELMMediaVideoPlayerDialog(VELDialog* father, const VELString& name, VELUnicodeString file);
    VELMMediaVideoPlayerDialog(const VELMMediaVideoPlayerDialog& other);
    VELMMediaVideoPlayerDialog& operator=(const VELMMediaVideoPlayerDialog& other);
    ~VELMMediaVideoPlayerDialog() override;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    // "VELMMediaVideoPlayerDialog" at level 0, then the base's levels.
    char* GetResourceFilename(int level) const override;

    const VELUnicodeString& GetFile() const { return _file; }

  protected:
    VELDialog* Clone(VELDialog* father) const override;

  private:
    VELUnicodeString _file;
};
