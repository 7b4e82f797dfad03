/*
 * Implements a captioned dialog that carries a video file name and hands it on whenever the dialog
 * is copied, assigned or cloned. Nothing here opens the file.
 */
#include "siblings/video/VELMMediaVideoPlayerDialog.h"

#include "siblings/video/VELMMediaVideoDialogStyle.h"

namespace {
char g_resourceName[] = "VELMMediaVideoPlayerDialog";
}

const VELMetaObject VELMMediaVideoPlayerDialog::_metaObject = {"VELMMediaVideoPlayerDialog",
                                                               &VELDlgDialog::_metaObject};

VELMMediaVideoPlayerDialog::VELMMediaVideoPlayerDialog(VELDialog* father, const VELString& name,
                                                       VELUnicodeString file)
    : VELDlgDialog(father, name.CastToCharPtr(), velmvideo::kDialogStyle), _file(file) {}

VELMMediaVideoPlayerDialog::VELMMediaVideoPlayerDialog(const VELMMediaVideoPlayerDialog& other)
    : VELDlgDialog(other), _file(other._file) {}

VELMMediaVideoPlayerDialog& VELMMediaVideoPlayerDialog::operator=(
    const VELMMediaVideoPlayerDialog& other) {
    if (this != &other) {
        VELDlgDialog::operator=(other);
        _file = other._file;
    }
    return *this;
}

VELMMediaVideoPlayerDialog::~VELMMediaVideoPlayerDialog() = default;

// Level 0 or below gives this class's own name; higher levels go to the base one lower, so level 1
// here is the base's level 0.
char* VELMMediaVideoPlayerDialog::GetResourceFilename(int level) const {
    return level <= 0 ? g_resourceName : VELDlgDialog::GetResourceFilename(level - 1);
}

VELDialog* VELMMediaVideoPlayerDialog::Clone(VELDialog* father) const {
    // The copy constructor takes no father, so the clone is built afresh under the new one and the
    // children are copied afterwards.
    auto* copy = new VELMMediaVideoPlayerDialog(father, GetIdentifier(), _file);
    if (copy)
        copy->CopyChildrenOf(*this);
    return copy;
}
