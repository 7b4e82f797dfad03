/*
 * Offers compressor names in a combo box and hands the chosen line back through an integer the
 * caller owns. The constructor builds the frame and combo box, fills the lines, preselects the
 * current one and registers the callbacks. OK stores the selection before requesting destruction,
 * while Cancel and closing the window leave the integer as it was. The integer must stay valid for
 * as long as the dialog can still receive OK.
 */
#include "services/VELMMediaMovieCodecOptionDialog.h"

#include "host/VELDlgCombo.h"
#include "host/VELDlgFrame.h"
#include "util/VELMMediaSharedInt.h"

namespace {

// A writable array because GetResourceFilename returns char*; its static storage keeps the
// returned pointer valid.
char g_resourceName[] = "VELMMediaMovieCodecOptionDialog";

constexpr uint32_t kDialogStyle = 0xC0E00;
constexpr uint32_t kFrameStyle = 0;
constexpr uint32_t kComboStyle = 0x40000;
constexpr int kComboTextWidth = 20;

// The combo box of a copy is its own, found where the source has its one.
VELDlgCombo* OwnCombo(VELDialog* dialog) {
    // The name must match the one the constructor gives the combo box. A missing child or one of
    // another type yields null, which cb_OK tolerates.
    return dynamic_cast<VELDlgCombo*>(dialog->FindChild("CodecCombo"));
}

}  // namespace

const VELMetaObject VELMMediaMovieCodecOptionDialog::_metaObject = {
    "VELMMediaMovieCodecOptionDialog", &VELDlgDialog::_metaObject};

VELMMediaMovieCodecOptionDialog::VELMMediaMovieCodecOptionDialog(VELDialog* father, int* selection,
                                                                 VELListValVELUnicodeString names)
    : VELDlgDialog(father, "MediaOptions", kDialogStyle),
      _codecCombo(nullptr),
      _selection(selection) {
    auto* frame = new VELDlgFrame(this, "Compression", kFrameStyle);
    if (frame)
        _codecCombo = new VELDlgCombo(frame, "CodecCombo", kComboStyle);
    if (_codecCombo) {
        _codecCombo->SetVisibleTextWidth(kComboTextWidth);
        if (names.Size() >= 1) {
            for (int i = 1; i <= names.Size(); ++i)
                _codecCombo->SetLine(names[i], -1, VELDlgCombo::kAddLine);
        } else {
            VELUnicodeString uncompressed;
            if (!GetResourceValueFromKey("Uncompressed", uncompressed))
                uncompressed = "Uncompressed ";
            // The order fixes the numbers stored on OK: 0 for uncompressed, 1 for Motion JPEG.
            _codecCombo->SetLine(uncompressed, -1, VELDlgCombo::kAddLine);
            _codecCombo->SetLine("Motion JPEG", -1, VELDlgCombo::kAddLine);
        }
        // The integer may be a process-wide setting that other threads read
        // and write, hence atomic loads and stores.
        if (_selection)
            _codecCombo->SetSelect(VELLoadShared(_selection), 1);
    }
    // Registered even when no combo box exists, so that the dialog can still be closed.
    AddAnalyseNotificationCB(this, GetOKNotification(),
                             static_cast<Callback>(&VELMMediaMovieCodecOptionDialog::cb_OK),
                             nullptr);
    AddAnalyseNotificationCB(this, GetCancelNotification(),
                             static_cast<Callback>(&VELMMediaMovieCodecOptionDialog::cb_CANCEL),
                             nullptr);
    AddAnalyseNotificationCB(this, GetWindowCloseNotification(),
                             static_cast<Callback>(&VELMMediaMovieCodecOptionDialog::cb_CANCEL),
                             nullptr);
}

// The base is copied first because OwnCombo searches this dialog's own children. Taking the
// source's pointer instead would tie the copy to another dialog's combo box.
VELMMediaMovieCodecOptionDialog::VELMMediaMovieCodecOptionDialog(
    const VELMMediaMovieCodecOptionDialog& other)
    : VELDlgDialog(other), _codecCombo(OwnCombo(this)), _selection(other._selection) {}

VELMMediaMovieCodecOptionDialog& VELMMediaMovieCodecOptionDialog::operator=(
    const VELMMediaMovieCodecOptionDialog& other) {
    if (this != &other) {
        VELDlgDialog::operator=(other);
        // Looked up after the base assignment, so that the pointer matches the children the dialog
        // then has.
        _codecCombo = OwnCombo(this);
        _selection = other._selection;
    }
    return *this;
}

// The frame and the combo box go with the base.
VELMMediaMovieCodecOptionDialog::~VELMMediaMovieCodecOptionDialog() = default;

char* VELMMediaMovieCodecOptionDialog::GetResourceFilename(int level) const {
    // Level 1 asks the base for its level 0, level 2 for its level 1.
    return level <= 0 ? g_resourceName : VELDlgDialog::GetResourceFilename(level - 1);
}

void VELMMediaMovieCodecOptionDialog::cb_OK(VELCommand*, VELNotification*, void*) {
    if (_selection && _codecCombo)
        VELStoreShared(_selection, _codecCombo->GetSelect());
    // Delayed, since the dialog is still running its own callback here.
    RequestDelayedDestruction();
}

void VELMMediaMovieCodecOptionDialog::cb_CANCEL(VELCommand*, VELNotification*, void*) {
    RequestDelayedDestruction();
}
