// A frame of the dialog framework: a named box inside a dialog that holds
// other pieces (a child window of the dialog's window).
#pragma once

#include "host/VELDialog.h"
#include "host/VELMMediaExport.h"

class VELM_EXPORT VELDlgFrame : public VELDialog {
  public:
    VELDlgFrame(VELDialog* father, const char* identifier, uint32_t style);
    VELDlgFrame(const VELDlgFrame& other);
    VELDlgFrame& operator=(const VELDlgFrame& other);
    ~VELDlgFrame() override;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

  protected:
    VELDialog* Clone(VELDialog* father) const override;
};
