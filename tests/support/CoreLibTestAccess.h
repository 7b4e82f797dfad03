// Reaches the concrete codec's private state and process-wide settings, for
// the test programs that drive it directly or through the facade.
#pragma once

#include <cstring>
#include <string>

#include "backends/VELMMediaMovieCoreLib.h"
#include "backends/vfw/VELVfw.h"

// Static doors into the codec's private members. Those that take a codec touch that one object.
// The others work on static members shared by every codec in the process, so a value set through
// them outlasts the codec and the test, and whoever changes it has to put it back.
class VELMMediaMovieCoreLibTestAccess {
  public:
    static int Engine(const VELMMediaMovieCoreLib& codec, int index) {
        return codec.GetMovieFromIndex(index);
    }
    static int PlatformCount(const VELMMediaMovieCoreLib& codec) { return codec._platformCount; }
    static int DirectShowAvailable(const VELMMediaMovieCoreLib& codec) {
        return codec._directShowAvailable;
    }
    static int ErrorNumber(const VELMMediaMovieCoreLib& codec) { return codec._errorNumber; }
    static void SetErrorNumber(VELMMediaMovieCoreLib& codec, int number) {
        codec._errorNumber = number;
    }
    static void SetLastFormatIdx(int index) { VELMMediaMovieCoreLib::_lastFormatIdx = index; }
    static int LastFormatIdx() { return VELMMediaMovieCoreLib::_lastFormatIdx; }
    static int FccHandler() { return VELMMediaMovieCoreLib::_fccHandler; }
    static int RoundTo8() { return VELMMediaMovieCoreLib::_roundTo8; }
    static void SetRoundTo8(int value) { VELMMediaMovieCoreLib::_roundTo8 = value; }
    // There is no getter for the limit here, so a test that changes it must know the value to
    // restore.
    static void SetSizeLimit(double bytes) { VELMMediaMovieCoreLib::_sizeLimit = bytes; }
    // The lock covers the reading of the pointer alone, so the result suits a check for null or
    // identity. For the contents use OptionsRecord, which copies them under the lock.
    static void* Options() {
        VELMMediaMovieCoreLib::CompressorLock lock;
        return VELMMediaMovieCoreLib::_pOpts;
    }
    // Swaps the pointer only: the former record is not freed and the new one is not copied.
    static void SetOptions(void* options) {
        VELMMediaMovieCoreLib::CompressorLock lock;
        VELMMediaMovieCoreLib::_pOpts = options;
    }
    // A copy of the options record; false when there is none.
    static bool OptionsRecord(AVICOMPRESSOPTIONS* copy) {
        // The null check and the copy share one lock, so the record cannot be exchanged between
        // them by code that takes the same lock. On false the caller's copy is left untouched.
        VELMMediaMovieCoreLib::CompressorLock lock;
        if (!VELMMediaMovieCoreLib::_pOpts)
            return false;
        std::memcpy(copy, VELMMediaMovieCoreLib::_pOpts, sizeof *copy);
        return true;
    }
    static bool StoreOptions(const AVICOMPRESSOPTIONS& options) {
        return VELMMediaMovieCoreLib::StoreCompressorOptions(options);
    }
    static bool CopyOptions(AVICOMPRESSOPTIONS* copy) {
        return VELMMediaMovieCoreLib::CopyCompressorOptions(copy);
    }
    static void FreeOptions() { VELMMediaMovieCoreLib::FreeCompressorOptions(); }
    static void StoreSelection(const COMPVARS& selection) {
        VELMMediaMovieCoreLib::StoreCompressorSelection(selection);
    }
    static void ForgetSelection() { VELMMediaMovieCoreLib::ForgetCompressorSelection(); }
    static std::u16string Name() { return VELMMediaMovieCoreLib::GetCompressorName(); }
    static void SetName(const std::u16string& name) {
        VELMMediaMovieCoreLib::SetCompressorName(name);
    }
    // The code and the flag are set together, since OwnCode reads the one and OwnCodecChosen the
    // other.
    static void ChooseOwnCodec(VELMMediaMovieCoreLib& codec, int code) {
        codec._ownParameters.SetCodec(code);
        codec._ownCodecChosen = 1;
    }
    static int OwnCodecChosen(const VELMMediaMovieCoreLib& codec) { return codec._ownCodecChosen; }
    static int OwnCode(VELMMediaMovieCoreLib& codec) { return codec._ownParameters.GetCodec(); }

    // The compressor dialog's last selection: the record (false when no
    // choice is remembered), the record's contents whatever the pointer, and
    // the description.
    static bool Selection(COMPVARS* selection) {
        return VELMMediaMovieCoreLib::GetCompressorSelection(selection);
    }
    // The return value is copied before the lock is let go, as locals are destroyed only after it
    // is built.
    static COMPVARS StoredSelection() {
        VELMMediaMovieCoreLib::CompressorLock lock;
        return VELMMediaMovieCoreLib::_compVars;
    }
    static std::u16string CompressorName() { return VELMMediaMovieCoreLib::GetCompressorName(); }
    // Back to a freshly loaded library's compressor choice.
    static void ForgetCompressorChoice() {
        VELMMediaMovieCoreLib::FreeCompressorOptions();
        VELMMediaMovieCoreLib::SetCompressorName(u"");
        // The lock is taken here for the two fields reset directly; the calls above run outside
        // it. The record is zeroed as well as its pointer cleared, because StoredSelection reads
        // the record whatever the pointer says.
        VELMMediaMovieCoreLib::CompressorLock lock;
        std::memset(&VELMMediaMovieCoreLib::_compVars, 0, sizeof VELMMediaMovieCoreLib::_compVars);
        VELMMediaMovieCoreLib::_pCompVars = nullptr;
    }

    // The compressor dialog's helper thread.
    static void SetDialogWait(int milliseconds) {
        VELMMediaMovieCoreLib::_dialogWaitMilliseconds = milliseconds;
    }
    // A null gate takes the hook out again.
    static void SetDialogGate(void (*gate)()) { VELMMediaMovieCoreLib::_dialogThreadGate = gate; }
    // The count is shared by the whole process, so call ForgetDialogAttempts before the part to be
    // counted.
    static int DialogAttempts() { return VELMMediaMovieCoreLib::_dialogAttempts; }
    static void ForgetDialogAttempts() { VELMMediaMovieCoreLib::_dialogAttempts = 0; }
    static int DialogChildCallback(VELWindowHandle* child) {
        return VELMMediaMovieCoreLib::DialogChildCallback(child, 0);
    }
};
