// The compressor dialog of the installable compressors (ICCompressorChoose)
// without a display. While it runs it is a window of the window system
// (host/VELWindowSystem.h), titled with the title it was given:
//
//   "Choose Compressor"                       top-level, a modal dialog
//     "Compressor:"   static text             SS_LEFT
//     ""              drop-down list          CBS_DROPDOWNLIST, 20 characters
//                     one line per offered compressor, its description
//     "OK"            default push button     BS_DEFPUSHBUTTON
//     "Cancel"        push button             BS_PUSHBUTTON
//
// The compressors offered are those of the engine's list
// (velplatform::OfferedCompressors: the preference list that the DirectShow
// compressor category follows, then the codecs of MOV, MP4, MKV and WebM),
// in its order, and after them "Full Frames
// (Uncompressed)" ("DIB "); without ICMF_CHOOSE_ALLCOMPRESSORS only those
// that take the input format. The line of the selection record's compressor
// is selected when the dialog opens (the first line when none matches).
//
// The user is played by the chooser a program or a test installs: it is
// called while the window is open, may look at and drive the window (or wait
// for another thread to adjust it), and answers with the dialog's Choose or
// ChooseSelected (the record then names the compressor, result non-zero) or
// Cancel (0). Without a chooser the dialog is cancelled at once.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backends/vfw/VELVfw.h"
#include "host/VELWindowSystem.h"

class VELCompressorDialog {
  public:
    typedef std::function<int(VELCompressorDialog& dialog)> Chooser;

    // Installs the chooser for every later dialog, from any thread; an empty
    // one removes it.
    static void SetChooser(Chooser chooser);

    // Width of the compressor list, in characters.
    static constexpr int kListWidth = 20;

    // What the dialog was opened with.
    HWND GetParent() const { return _parent; }
    uint32_t GetFlags() const { return _flags; }
    const BITMAPINFOHEADER* GetInputFormat() const { return _input; }
    const COMPVARS* GetSelectionRecord() const { return _record; }
    const std::string& GetTitle() const { return _title; }

    // The dialog's window and its compressor list.
    HWND GetWindow() const { return _window; }
    HWND GetCompressorList() const { return _list; }
    // The codes of the list's lines, in line order.
    const std::vector<uint32_t>& GetCodes() const { return _codes; }
    // The descriptions shown, in line order.
    std::vector<std::string> GetDescriptions() const;

    // The user's answers: the compressor of that code (offered or not, as a
    // user may type a code into the real dialog's configuration), the one
    // whose line is selected (a cancel when none is), or cancel.
    int Choose(uint32_t fourcc);
    int ChooseSelected();
    int Cancel() { return 0; }

    // Runs the dialog: ICCompressorChoose.
    static int Run(HWND parent, uint32_t flags, const BITMAPINFOHEADER* input, COMPVARS* record,
                   const char* title);

  private:
    VELCompressorDialog() = default;

    HWND _parent = nullptr;
    uint32_t _flags = 0;
    const BITMAPINFOHEADER* _input = nullptr;
    COMPVARS* _record = nullptr;
    std::string _title;
    HWND _window = nullptr;
    HWND _list = nullptr;
    std::vector<uint32_t> _codes;
};
