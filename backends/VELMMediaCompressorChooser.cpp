#include "backends/VELMMediaCompressorChooser.h"

#include <atomic>
#include <string>
#include <vector>

#include "backends/vfw/VELCompressorDialog.h"
#include "backends/vfw/VELVfw.h"
#include "backends/vfw/VELVfwCompressors.h"
#include "host/VELWindowSystem.h"

namespace {

// The codec's helper thread widens the list and selects the previous choice
// once it finds the window, at its first look or a second later, up to ten
// looks. Answering before that would close the window under it, and the
// codec would wait out all its looks; so the user is shown the dialog as
// the helper leaves it. The bound only matters for a dialog opened without
// the helper.
constexpr int kHelperWaitMilliseconds = 12000;

int Answer(VELMMediaCompressorChooser chooser, void* context, VELCompressorDialog& dialog) {
    HWND list = dialog.GetCompressorList();
    VELWindowSystem::WaitUntil([list] { return !VELWindowSystem::ComboSearches(list).empty(); },
                               kHelperWaitMilliseconds);
    const std::vector<uint32_t>& codes = dialog.GetCodes();
    const std::vector<std::string> descriptions = dialog.GetDescriptions();
    std::vector<VELMMediaCompressorLine> lines(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        lines[i].code = codes[i];
        lines[i].description = i < descriptions.size() ? descriptions[i].c_str() : "";
    }
    int selected = VELWindowSystem::ComboGetSelection(list);
    if (selected < 0 || selected >= static_cast<int>(lines.size()))
        selected = -1;
    const uint32_t code = chooser(lines.data(), static_cast<int>(lines.size()), selected, context);
    return code == 0 ? dialog.Cancel() : dialog.Choose(code);
}

// Read by every codec's track, on any thread.
std::atomic<int> g_quality{-1};

}  // namespace

void VELMMediaSetCompressorQuality(int quality) {
    g_quality.store(quality >= 0 && quality <= 10000 ? quality : -1);
}

int VELMMediaGetCompressorQuality(void) {
    return g_quality.load();
}

void VELMMediaSetCompressorChooser(VELMMediaCompressorChooser chooser, void* context) {
    if (!chooser) {
        VELCompressorDialog::SetChooser(nullptr);
        return;
    }
    VELCompressorDialog::SetChooser([chooser, context](VELCompressorDialog& dialog) {
        return Answer(chooser, context, dialog);
    });
}

int VELMMediaGetCompressors(VELMMediaCompressorLine* lines, int capacity) {
    // The table behind the compressors is built once and never changes, so
    // its descriptions outlive every caller.
    std::vector<const velplatform::Compressor*> offered;
    for (const velplatform::Compressor& c : velplatform::OfferedCompressors())
        offered.push_back(&c);
    for (const velplatform::Compressor& c : velplatform::AllCompressors()) {
        if (c.fourcc == VEL_FOURCC_DIB) {
            offered.push_back(&c);
            break;
        }
    }
    const int count = static_cast<int>(offered.size());
    for (int i = 0; lines && i < count && i < capacity; ++i) {
        lines[i].code = offered[i]->fourcc;
        lines[i].description = offered[i]->description.c_str();
    }
    return count;
}
