/*
 * Supplies the frame piece of a dialog, leaving all behaviour to VELDialog except the type of
 * object that Clone creates.
 */
#include "host/VELDlgFrame.h"

const VELMetaObject VELDlgFrame::_metaObject = {"VELDlgFrame", &VELDialog::_metaObject};

VELDlgFrame::VELDlgFrame(VELDialog* father, const char* identifier, uint32_t style)
    : VELDialog(father, identifier, style, VELWindowSystem::kFrame) {}

VELDlgFrame::VELDlgFrame(const VELDlgFrame& other) : VELDialog(other) {}

VELDlgFrame& VELDlgFrame::operator=(const VELDlgFrame& other) {
    VELDialog::operator=(other);
    return *this;
}

VELDlgFrame::~VELDlgFrame() = default;

VELDialog* VELDlgFrame::Clone(VELDialog* father) const {
    // Without this override, copying a dialog tree would turn its frames into plain VELDialog
    // objects.
    auto* copy = new VELDlgFrame(father, GetIdentifier(), GetStyle());
    if (copy)
        copy->CopyChildrenOf(*this);
    return copy;
}
