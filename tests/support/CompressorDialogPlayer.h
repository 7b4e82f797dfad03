// Plays the user of the platform's compressor dialog for tests of the
// compressor choice: it notes what the dialog shows when it opens, lets the
// codec's helper thread start looking only then (so the window is there at
// its first look and no test waits a second), waits until the helper has
// adjusted the compressor list, notes the list again and answers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "backends/vfw/VELCompressorDialog.h"
#include "host/VELWindowSystem.h"
#include "support/CoreLibTestAccess.h"

namespace velmtest {

struct CompressorDialogView {
    int opened = 0;
    HWND parent = nullptr;
    uint32_t flags = 0;
    BITMAPINFOHEADER input = {};
    COMPVARS record = {};
    std::string title;
    std::vector<uint32_t> codes;
    std::vector<std::string> lines;
    int selectedAtOpen = -1;
    int widthAtOpen = 0;
    // After the helper thread's adjustment.
    bool adjusted = false;
    int widthAfter = 0;
    int selectedAfter = -1;
    std::vector<std::string> searches;
};

class CompressorDialogPlayer {
  public:
    typedef std::function<int(VELCompressorDialog&)> Answer;

    // Installs itself as the dialog's chooser and as the helper's gate.
    explicit CompressorDialogPlayer(Answer answer) : _answer(std::move(answer)) {
        Current() = this;
        VELMMediaMovieCoreLibTestAccess::SetDialogGate(&CompressorDialogPlayer::Gate);
        VELCompressorDialog::SetChooser([this](VELCompressorDialog& d) { return Play(d); });
    }
    ~CompressorDialogPlayer() {
        VELCompressorDialog::SetChooser(nullptr);
        VELMMediaMovieCoreLibTestAccess::SetDialogGate(nullptr);
        Current() = nullptr;
    }
    CompressorDialogPlayer(const CompressorDialogPlayer&) = delete;
    CompressorDialogPlayer& operator=(const CompressorDialogPlayer&) = delete;

    void SetAnswer(Answer answer) { _answer = std::move(answer); }
    // What the last dialog showed.
    const CompressorDialogView& Last() const { return _view; }
    int Opened() const { return _opened; }

    static int LineOf(const std::vector<uint32_t>& codes, uint32_t code) {
        for (size_t i = 0; i < codes.size(); ++i) {
            if (codes[i] == code)
                return static_cast<int>(i);
        }
        return -1;
    }

  private:
    static CompressorDialogPlayer*& Current() {
        static CompressorDialogPlayer* current = nullptr;
        return current;
    }

    // Runs on the helper thread before its first look.
    static void Gate() {
        CompressorDialogPlayer* self = Current();
        if (!self)
            return;
        std::unique_lock<std::mutex> hold(self->_lock);
        // A safety net for a dialog that never opens, not a pace.
        self->_changed.wait_for(hold, std::chrono::seconds(60), [self] { return self->_open; });
        self->_open = false;
    }

    int Play(VELCompressorDialog& dialog) {
        CompressorDialogView view;
        view.opened = ++_opened;
        view.parent = dialog.GetParent();
        view.flags = dialog.GetFlags();
        if (dialog.GetInputFormat())
            view.input = *dialog.GetInputFormat();
        view.record = *dialog.GetSelectionRecord();
        view.title = dialog.GetTitle();
        view.codes = dialog.GetCodes();
        view.lines = dialog.GetDescriptions();
        HWND list = dialog.GetCompressorList();
        view.selectedAtOpen = VELWindowSystem::ComboGetSelection(list);
        view.widthAtOpen = VELWindowSystem::ComboGetDroppedWidth(list);
        {
            std::lock_guard<std::mutex> hold(_lock);
            _open = true;
        }
        _changed.notify_all();
        // The helper's last step is the selection of the remembered text.
        view.adjusted = VELWindowSystem::WaitUntil(
            [list] { return !VELWindowSystem::ComboSearches(list).empty(); }, 60000);
        view.widthAfter = VELWindowSystem::ComboGetDroppedWidth(list);
        view.selectedAfter = VELWindowSystem::ComboGetSelection(list);
        view.searches = VELWindowSystem::ComboSearches(list);
        _view = view;
        return _answer ? _answer(dialog) : dialog.Cancel();
    }

    Answer _answer;
    CompressorDialogView _view;
    int _opened = 0;
    std::mutex _lock;
    std::condition_variable _changed;
    bool _open = false;
};

}  // namespace velmtest
