// The compressor choice (SetOptionsDialog): the codec options dialog for the
// DirectShow format, the platform's compressor dialog for Video for Windows,
// and the short-lived thread that widens that dialog's compressor list and
// selects the previous choice in it while it is open.
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "backends/VELMMediaMovieCoreLib.h"
#include "backends/vfw/VELVfw.h"
#include "host/VELDialog.h"
#include "host/VELWindowSystem.h"
#include "services/VELMMediaMovieCodecOptionDialog.h"

std::atomic<int> VELMMediaMovieCoreLib::_dialogWaitMilliseconds{1000};
std::atomic<void (*)()> VELMMediaMovieCoreLib::_dialogThreadGate{nullptr};
std::atomic<int> VELMMediaMovieCoreLib::_dialogAttempts{0};

namespace {

const char kDialogTitle[] = "Choose Compressor";
const char16_t kUncompressedName[] = u"Full Frames (Uncompressed)";
constexpr int kDialogAttempts = 10;

// An auto-reset event: a wait returns at once while it is signalled (and
// clears it), or after the timeout. The dialog thread's event starts
// signalled and nobody signals it again, so its first wait returns at once
// and each later one paces the next attempt.
class AutoResetEvent {
  public:
    explicit AutoResetEvent(bool signalled) : _signalled(signalled) {}
    void Wait(int milliseconds) {
        std::unique_lock<std::mutex> hold(_lock);
        _changed.wait_for(hold, std::chrono::milliseconds(milliseconds),
                          [this] { return _signalled; });
        _signalled = false;
    }

  private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _signalled;
};

bool IsCode(uint32_t fourcc, const char* text) {
    char bytes[4];
    for (int i = 0; i < 4; ++i)
        bytes[i] = static_cast<char>((fourcc >> (8 * i)) & 0xFF);
    return std::memcmp(bytes, text, 4) == 0;
}

}  // namespace

int VELMMediaMovieCoreLib::SetOptionsDialog(VELDialog* parent) {
    const int engine = GetMovieFromIndex(_movieFormatIdx);
    if (engine == kEngineGenericAVI || engine == kEngineStillImages)
        return VELMMediaMovieCodec::SetOptionsDialog(parent);
    if (engine == kEngineDirectShow && _directShowAvailable)
        return DirectShowOptionsDialog(parent);
    return VfwOptionsDialog(parent);
}

int VELMMediaMovieCoreLib::DirectShowOptionsDialog(VELDialog* parent) {
    VELListValVELUnicodeString names;
    _directShow.GetVideoCompressorList(names);
    // The dialog writes the chosen index itself and ends itself; nothing
    // here keeps it.
    auto* dialog = new VELMMediaMovieCodecOptionDialog(parent, &_codecDirectShow, names);
    if (dialog)
        dialog->SetVisibility(VELDialog::kShow);
    return 0;
}

int VELMMediaMovieCoreLib::VfwOptionsDialog(VELDialog* parent) {
    _errorNumber = 0;

    BITMAPINFOHEADER input;
    std::memset(&input, 0, sizeof input);
    input.biSize = sizeof input;
    input.biWidth = 0;
    input.biHeight = 0;
    input.biPlanes = 1;
    input.biBitCount = 24;
    input.biCompression = BI_RGB;

    const int own = _ownParameters.GetCodec();
    _fccHandler = own != 0 ? own : static_cast<int>(VEL_FOURCC_DIB);

    AVICOMPRESSOPTIONS options;
    std::memset(&options, 0, sizeof options);

    COMPVARS selection;
    if (!GetCompressorSelection(&selection)) {
        std::memset(&selection, 0, sizeof selection);
        selection.cbSize = sizeof selection;
        selection.fccType = ICTYPE_VIDEO;
        selection.fccHandler = static_cast<uint32_t>(_fccHandler.load());
    }

    void* window = parent ? parent->GetWindowHandle() : nullptr;

    // The platform dialog works without its helper: a thread that cannot be
    // started only leaves the list as the dialog made it.
    std::thread helper;
    try {
        helper = std::thread(DialogThread, std::string(kDialogTitle));
    } catch (const std::system_error&) {
    }
    const int chosen = ICCompressorChoose(window, ICMF_CHOOSE_KEYFRAME | ICMF_CHOOSE_DATARATE,
                                          &input, nullptr, &selection, kDialogTitle);
    // The helper reads the remembered description while the dialog is
    // open; it is written below only once the helper has ended.
    if (helper.joinable())
        helper.join();
    if (!chosen)
        return 0;

    // Only the compressor is carried over: the dialog's key-frame and
    // data-rate settings are not.
    options.fccType = selection.fccType;
    options.fccHandler = selection.fccHandler;
    _fccHandler = static_cast<int>(selection.fccHandler);
    StoreCompressorSelection(selection);
    StoreCompressorOptions(options);

    std::u16string description;
    if (HIC compressor = ICOpen(ICTYPE_VIDEO, selection.fccHandler, ICMODE_QUERY)) {
        if (ICSendMessage(compressor, ICM_COMPRESS_QUERY, reinterpret_cast<uintptr_t>(&input), 0) ==
            ICERR_OK) {
            ICINFO info;
            std::memset(&info, 0, sizeof info);
            info.dwSize = sizeof info;
            if (ICGetInfo(compressor, &info, sizeof info) > 0) {
                const size_t units = sizeof info.szDescription / sizeof info.szDescription[0];
                size_t length = 0;
                while (length < units && info.szDescription[length] != 0)
                    ++length;
                description.assign(info.szDescription, length);
            }
        }
        ICClose(compressor);
    }
    SetCompressorName(description.empty() ? std::u16string(kUncompressedName) : description);

    const uint32_t code = selection.fccHandler;
    _roundTo8 = IsCode(code, "mpg4") || IsCode(code, "mp42") || IsCode(code, "iv50") ? 1 : 0;
    _ownCodecChosen = 1;
    // The chosen code itself: another codec may set the shared one meanwhile.
    _ownParameters.SetCodec(static_cast<int>(code));
    return 0;
}

int VELMMediaMovieCoreLib::DialogThread(std::string title) {
    if (title.empty())
        return 1;
    AutoResetEvent event(true);
    if (void (*gate)() = _dialogThreadGate.load())
        gate();
    const int wait = _dialogWaitMilliseconds.load();
    int attempts = 0;
    while (attempts < kDialogAttempts) {
        event.Wait(wait);
        ++attempts;
        HWND dialog = FindWindowA(nullptr, title.c_str());
        if (dialog) {
            EnumChildWindows(dialog, DialogChildCallback, 0);
            break;
        }
    }
    _dialogAttempts = attempts;
    return 1;
}

int VELMMediaMovieCoreLib::DialogChildCallback(HWND child, intptr_t) {
    if (!child)
        return 0;
    // The compressor list is the first child whose style names a kind of
    // combo box (simple, drop-down or drop-down list).
    const long style = GetWindowLongW(child, GWL_STYLE);
    if ((style & 3) == 0)
        return 1;
    const intptr_t width = SendMessageW(child, CB_GETDROPPEDWIDTH, 0, 0);
    // Descriptions are longer than the list is wide.
    const auto wider = static_cast<intptr_t>(static_cast<double>(width) * 1.5);
    SendMessageW(child, CB_SETDROPPEDWIDTH, static_cast<uintptr_t>(wider), 0);
    const std::u16string name = GetCompressorName();
    SendMessageW(child, CB_SELECTSTRING, static_cast<uintptr_t>(-1),
                 reinterpret_cast<intptr_t>(name.c_str()));
    return 0;
}
