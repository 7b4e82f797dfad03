#include "backends/VELMMediaCompressorChooser.h"

#include <string>
#include <vector>

#include "backends/vfw/VELCompressorDialog.h"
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

}  // namespace

void VELMMediaSetCompressorChooser(VELMMediaCompressorChooser chooser, void* context) {
    if (!chooser) {
        VELCompressorDialog::SetChooser(nullptr);
        return;
    }
    VELCompressorDialog::SetChooser([chooser, context](VELCompressorDialog& dialog) {
        return Answer(chooser, context, dialog);
    });
}
