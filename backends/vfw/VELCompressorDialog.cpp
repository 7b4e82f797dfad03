/*
 * Runs the compressor choice as a dialog whose answer comes from an installed callback.
 * ICCompressorChoose checks the record and hands over to Run, which lists the compressors that
 * suit the input, builds the windows, preselects a line and calls the chooser. A chooser that
 * takes the dialog answers through its methods, which write the chosen code into the caller's
 * record; a plain chooser gets the record itself. The installed chooser is shared by all threads
 * under one lock, and the rest of the state lives in the dialog object for one run.
 */
#include "backends/vfw/VELCompressorDialog.h"

#include <cstring>
#include <mutex>

#include "backends/vfw/VELVfwCompressors.h"

namespace {

// Styles of the dialog's windows, as the platform's resource gives them.
constexpr uint32_t kDialogStyle = 0x80C80080u;  // popup, caption, system menu, modal frame
constexpr uint32_t kChildStyle = 0x40000000u;   // child
constexpr uint32_t kListStyle = kChildStyle | 0x00210000u | CBS_DROPDOWNLIST;  // vscroll, tabstop

// Guards both choosers below. Each setter clears the other one, so at most one is installed and
// the latest call wins.
std::mutex g_chooserLock;
VELCompressorDialog::Chooser g_chooser;
VELCompressorChooser g_plainChooser = nullptr;

// Letters of a FOURCC compared without case, as the compressors match them.
uint32_t Upper(uint32_t fourcc) {
    // Works byte by byte and changes only a to z, so digits and spaces stay: 0x78766964 ("divx")
    // becomes 0x58564944 ("DIVX").
    uint32_t result = 0;
    for (int i = 0; i < 4; ++i) {
        uint32_t c = (fourcc >> (8 * i)) & 0xFF;
        if (c >= 'a' && c <= 'z')
            c -= 'a' - 'A';
        result |= c << (8 * i);
    }
    return result;
}

// Without an input format every compressor passes. Otherwise the input must be single-plane,
// uncompressed 24-bit frames before the compressor is asked about the size.
bool TakesFormat(const velplatform::Compressor& compressor, const BITMAPINFOHEADER* in) {
    if (!in)
        return true;
    if (in->biSize < sizeof(BITMAPINFOHEADER) || in->biPlanes != 1 || in->biBitCount != 24 ||
        in->biCompression != BI_RGB)
        return false;
    // A negative height marks rows stored top-down, so -480 is checked as 480.
    const int height = in->biHeight < 0 ? -in->biHeight : in->biHeight;
    return velplatform::CompressorAccepts(compressor, in->biWidth, height);
}

}  // namespace

void VELCompressorDialog::SetChooser(Chooser chooser) {
    std::lock_guard<std::mutex> hold(g_chooserLock);
    g_chooser = std::move(chooser);
    g_plainChooser = nullptr;
}

std::vector<std::string> VELCompressorDialog::GetDescriptions() const {
    return VELWindowSystem::ComboLines(_list);
}

// Returns 1 only after the record has been filled in; a missing record or code 0 gives 0 and
// changes nothing. The code is not looked up in the list, so a chooser may pass one that was not
// offered.
int VELCompressorDialog::Choose(uint32_t fourcc) {
    if (!_record || fourcc == 0)
        return 0;
    _record->fccType = ICTYPE_VIDEO;
    _record->fccHandler = fourcc;
    return 1;
}

int VELCompressorDialog::ChooseSelected() {
    const int line = VELWindowSystem::ComboGetSelection(_list);
    // The selection is -1 when nothing is selected, which ends as a cancel.
    if (line < 0 || line >= static_cast<int>(_codes.size()))
        return Cancel();
    return Choose(_codes[line]);
}

// Requires a non-null record, since its handler is read to preselect a line. Returns the chooser's
// result, or 0 when none is installed.
int VELCompressorDialog::Run(HWND parent, uint32_t flags, const BITMAPINFOHEADER* input,
                             COMPVARS* record, const char* title) {
    Chooser chooser;
    VELCompressorChooser plain;
    {
        // Copied so that the lock is free while the chooser runs; a chooser that installs another
        // one would otherwise deadlock on this non-recursive mutex.
        std::lock_guard<std::mutex> hold(g_chooserLock);
        chooser = g_chooser;
        plain = g_plainChooser;
    }

    VELCompressorDialog dialog;
    dialog._parent = parent;
    dialog._flags = flags;
    dialog._input = input;
    dialog._record = record;
    dialog._title = title ? title : "Video Compression";

    // The compressors the engine offers, in their order, and then the
    // frames stored as they are.
    std::vector<velplatform::Compressor> offered = velplatform::OfferedCompressors();
    velplatform::Compressor uncompressed;
    if (velplatform::FindCompressor(VEL_FOURCC_DIB, &uncompressed))
        offered.push_back(uncompressed);
    std::vector<std::string> descriptions;
    for (const velplatform::Compressor& c : offered) {
        // The flag lifts the format filter. Without it, the uncompressed entry has to pass the
        // filter as well.
        if (!(flags & ICMF_CHOOSE_ALLCOMPRESSORS) && !TakesFormat(c, input))
            continue;
        // Codes and descriptions grow together, so line n of the list stands for _codes[n];
        // ChooseSelected relies on this.
        dialog._codes.push_back(c.fourcc);
        descriptions.push_back(c.description);
    }

    dialog._window =
        VELWindowSystem::Create(VELWindowSystem::kTopLevel, dialog._title, kDialogStyle, nullptr);
    VELWindowSystem::Create(VELWindowSystem::kStatic, "Compressor:", kChildStyle | SS_LEFT,
                            dialog._window);
    dialog._list =
        VELWindowSystem::Create(VELWindowSystem::kComboBox, "", kListStyle, dialog._window);
    VELWindowSystem::Create(VELWindowSystem::kButton, "OK", kChildStyle | BS_DEFPUSHBUTTON,
                            dialog._window);
    VELWindowSystem::Create(VELWindowSystem::kButton, "Cancel", kChildStyle | BS_PUSHBUTTON,
                            dialog._window);
    VELWindowSystem::ComboSetVisibleTextWidth(dialog._list, kListWidth);
    for (const std::string& description : descriptions)
        VELWindowSystem::ComboInsertLine(dialog._list, -1, description);
    // Code 0 names the uncompressed frames, as everywhere in this layer.
    const uint32_t wanted = record->fccHandler == 0 ? VEL_FOURCC_DIB : record->fccHandler;
    // Falls back to the first line when the recorded code is not offered, and to no selection when
    // the list is empty.
    int selected = descriptions.empty() ? -1 : 0;
    for (size_t i = 0; i < dialog._codes.size(); ++i) {
        if (Upper(dialog._codes[i]) == Upper(wanted)) {
            selected = static_cast<int>(i);
            break;
        }
    }
    VELWindowSystem::ComboSetSelection(dialog._list, selected);

    int result = 0;
    if (chooser)
        result = chooser(dialog);
    else if (plain)
        result = plain(parent, flags, input, nullptr, record, title);
    // Must come after the chooser, which can still read the list and its selection through the
    // dialog.
    VELWindowSystem::Destroy(dialog._window);
    return result;
}

// ---------------------------------------------------------------------------
// The platform calls

void VELSetCompressorChooser(VELCompressorChooser chooser) {
    std::lock_guard<std::mutex> hold(g_chooserLock);
    g_chooser = nullptr;
    g_plainChooser = chooser;
}

int ICCompressorChoose(void* hwnd, uint32_t uiFlags, const void* pvIn, void*, COMPVARS* pc,
                       const char* lpszTitle) {
    int32_t ignored = 0;
    // An injected failure and a missing record both look to the caller like a cancelled dialog.
    if (VELPlatformFaults::Fails("ICCompressorChoose", &ignored) || !pc)
        return 0;
    return VELCompressorDialog::Run(static_cast<HWND>(hwnd), uiFlags,
                                    static_cast<const BITMAPINFOHEADER*>(pvIn), pc, lpszTitle);
}
