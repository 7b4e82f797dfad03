// The concrete codec: the one codec the movie services create and drive.
//
// It puts two platform formats ahead of the codec base's built-in ones and
// sends every codec operation to one of three engines by the engine code of
// the current format (GetMovieFromIndex):
//   98, 99  the base's built-in engines (generic AVI, numbered JPEG stills);
//   2       the embedded DirectShow engine, while DirectShow is available;
//   other   the Video for Windows path (the AVI file library and the
//           installable compressors of backends/vfw).
//
// Format table after construction (1-based):
//   1     "VFW Codec"           ".avi"  engine 1   (always)
//   2     "DirectShow Filter"   ".mpg"  engine 2   (DirectShow available)
//   next  "Generic AVI"         ".avi"  engine 98  (the base adds it)
//   last  "Still Image Capture" ".jpg"  engine 99  (always)
// While the host recorder captures or replays, rows 1 and 2 read "Microsoft
// AVI" and "Microsoft MPEG".
//
// Results: 0 for success; the Video for Windows and built-in paths answer
// 1999 for failure, the DirectShow engine 1 (passed through as it is).
// Errors are sticky: once one is recorded, AddImageTrack, AddImageFrame,
// OpenMovie and CloseMovie answer 1999, GetImageFrame and the text getters
// null, the size and frame-count getters 0 and GetImageRate 0.0, until
// CreateMovieFile clears it. GetLastErrorMsg reads "VFW :<number>
// (RC:<return code>)", or " " while the return code is 0; the reason in
// words, when one is known, comes from GetLastErrorDetail (the facade's
// message adds it after ": ").
//
// Error numbers of the platform paths:
//   1001  no DirectShow and Video for Windows older than 1.10 (return code:
//         the version word); no format table is built
//   1003  the movie file cannot be created
//   1004  the movie file cannot be opened for reading, or holds no stream
//   1005  no movie file when the track is added (return code 0), or the
//         video stream cannot be created
//   1006  the compressing stream cannot be made
//   1007  the stream format cannot be set
//   1008  a frame comes without a video stream (return code -9999), the
//         frame cannot be written, or it is not 4 bytes a pixel
//   1009  the movie has reached its size limit (return code 1)
//   1010  the DirectShow movie cannot be rendered when it is closed (return
//         code: the platform result of the failing step, or 1); the
//         detail says why in words. The engine keeps the recording, and
//         the close is tried again by the next CloseMovie (which this error
//         does not refuse), the next CreateMovieFile or the codec's end; a
//         close that then succeeds clears the error
//   1011  a DirectShow movie that gave way to a newer movie of this codec
//         (rendered then, or trackless) is given a track or a frame
//         (return code 1); its CloseMovie is still taken
//   1012  a "VFW Codec" movie whose file was completed when the next movie
//         was made (or a "Generic AVI" one that cannot go on) is given a
//         track or a frame (return code 1); its CloseMovie is still taken. Neither 1011 nor 1012
//         stays for the next operation
// DirectShow also records 1005 for a track it refuses (no 8 x 8 block,
// beyond the pixel limit, a rate outside 1 to 10^7) and 1008 for a frame it
// cannot stage or place (return code: the errno or platform result), each
// with the engine's reason as detail. A frame that fails so is reported by
// its own call only: the next frames are taken, and the close renders them
// and then fails with 1008 naming the frames missing.
// Every one of them except 1008 without a stream and 1004 without a stream
// first closes the current movie, so what was recorded stays complete and
// readable on disk.
//
// A track without pixels (width or height below 1; for DirectShow below 8,
// which it cuts to multiples of 8) is refused by every engine: 1005 for Video
// for Windows, 1999 recorded for the built-in engines, 1 (with 1005
// recorded) for DirectShow.
// Frames of 3 bytes a pixel are refused by the two platform engines, which
// read every frame as RGBA; the built-in engines take them.
//
// The Video for Windows path writes 24-bit frames (RGBA in, BGR rows padded
// to 4 bytes to the platform) through the compressor the track parameters
// name ("DIB " stores them uncompressed; compression scheme 7 always does),
// and stops at 0.9995 x 4 GiB: the frame that leaves no room for another of
// its size is still written, then the movie is closed and 1009 recorded.
// Reading reports one frame more than the stream's length (length - start +
// 1); the last index passes the range check but yields no frame.
//
// Pixel buffers returned by GetImageFrame are RGBA, 4 bytes a pixel, rows in
// stored order (bottom row first), allocated with malloc: the caller frees
// them with free(). They always have the size GetImageWidth and
// GetImageHeight answer for the movie.
//
// A movie keeps the engine it was made with: while a movie that this codec
// created or opened is current, its operations (tracks, frames, getters,
// closing) go to that movie's engine even when the format index has been
// changed since; the new index counts from the next CreateMovieFile or
// OpenMovie.
//
// Several movies may be open at once. CreateMovieFile and OpenMovie first
// complete the movie this codec was recording, through the path its close
// takes: frames in flight are written, the file gets its index, counts and
// headers and is released ("Generic AVI", "VFW Codec"), a DirectShow movie
// is rendered, stills in flight reach the disk. Its record stays valid
// until its own CloseMovie, which answers what completing it gave (and
// frees the record). Switched back to, a still-image movie goes on taking
// frames (each is a file of its own), and a "Generic AVI" movie goes on in
// its file: its next frame reopens it, cuts the index off and appends, and
// its close writes the index again. A "VFW Codec" movie refuses tracks and
// frames with 1012 and a DirectShow one with 1011, as those files cannot be
// continued once finished (the platform AVI files are written by FFmpeg's
// muxer; a DirectShow movie is rendered whole). A generic AVI movie that
// held no frame, or whose file could not be completed, refuses them with
// 1012 too. Movies being read stay open side by side.
//
// SetOptionsDialog lets the user choose the compressor of the current
// format before recording; it answers 0 for the two platform formats,
// whatever the user does, and 1999 for the built-in ones, which have no
// options.
//   DirectShow: the codec options dialog (services/) over the engine's
//     compressor list, shown and left to itself; its OK writes the chosen
//     index into _codecDirectShow, which the next DirectShow movie records
//     with.
//   Video for Windows: the platform's compressor dialog, titled "Choose
//     Compressor", opened on the last choice of the process (or on the code
//     of _ownParameters, "DIB " for none). A choice is kept for the next
//     tracks: _fccHandler and the code in _ownParameters (_ownCodecChosen
//     set), an options record naming only the compressor (_pOpts), the
//     dialog's record (_compVars, _pCompVars), the compressor's description
//     (_compressorName; "Full Frames (Uncompressed)" when it has none or
//     refuses 24-bit frames), and _roundTo8 for "mpg4", "mp42" and "iv50"
//     (exactly these letters), whose frames are cut to multiples of 8. A
//     cancel changes nothing but the cleared error and _fccHandler, which
//     then holds the code of _ownParameters (or "DIB ").
//   While the platform dialog is open, a helper thread looks for its window
//     by title, up to 10 times a second apart (the first at once), widens
//     its compressor list by half and selects the remembered description in
//     it; SetOptionsDialog returns once the helper has ended, so a dialog
//     whose window never shows keeps it about nine seconds.
//
// Threads: a codec belongs to one thread at a time, but codecs on different
// threads share the process-wide settings, so those are safe to read and
// write from any thread. The scalars (_lastFormatIdx, _fccHandler,
// _roundTo8, _aviFileInit) are atomics; _codecDirectShow stays a plain int,
// because the codec options dialog is handed its address, and is read and
// written only with atomic loads and stores (GetCodecDirectShow,
// SetCodecDirectShow, or VELLoadShared / VELStoreShared on the address). The
// compressor records (_pOpts, _compVars, _pCompVars, _compressorName) are
// guarded by one lock: hold a CompressorLock while touching them, or use the
// copying helpers, which take it themselves. Each codec keeps its own error
// message.
//
// Copying is not offered: the codec holds platform handles and an engine
// whose objects are released exactly once, by the codec that made them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "backends/VELMMediaMovieDX.h"
#include "host/VELMMediaExport.h"
#include "host/VELString.h"
#include "movie/VELMMediaMovieCodec.h"
#include "movie/VELMMediaVideoParameters.h"

#include <cstdint>
#include <memory>
#include <vector>

template <class R>
class VELMMediaJobQueue;

struct AVICOMPRESSOPTIONS;
struct COMPVARS;
struct VELWindowHandle;
struct VELAVIFrame;
struct VELAVIStream;

class VELM_EXPORT VELMMediaMovieCoreLib : public VELMMediaMovieCodec {
  public:
    enum {
        // Error numbers (see the file comment).
        kErrorVideoForWindowsVersion = 1001,
        kErrorCreateFile = 1003,
        kErrorOpenFile = 1004,
        kErrorCreateStream = 1005,
        kErrorCompressedStream = 1006,
        kErrorStreamFormat = 1007,
        kErrorWriteFrame = 1008,
        kErrorSizeLimit = 1009,
        kErrorDirectShowRender = 1010,
        kErrorDirectShowBusy = 1011,
        kErrorMovieCompleted = 1012,
        // Return code of 1008 for a frame without a video stream.
        kReturnCodeNoStream = -9999,
        // Oldest Video for Windows version taken, as 0xMMmm.
        kMinimumVideoForWindowsVersion = 0x010A,
    };

    // Bytes a Video for Windows movie may hold: 0.9995 x (2^32 - 1).
    static constexpr double kMovieSizeLimit = 0.9995 * 4294967295.0;

    VELMMediaMovieCoreLib();
    VELMMediaMovieCoreLib(const VELMMediaMovieCoreLib&) = delete;
    VELMMediaMovieCoreLib& operator=(const VELMMediaMovieCoreLib&) = delete;
    ~VELMMediaMovieCoreLib() override;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    const char* GetLastErrorMsg() override;
    VELMMediaMovie* CreateMovieFile(const VELString& fileName, int formatIndex) override;
    int OpenMovie(const VELString& fileName) override;
    int CloseMovie(VELMMediaMovie* movie) override;
    int IsFastInternalCompressionSupported(int formatIndex) override;
    const char* GetMovieTitle() override;
    void SetMovieTitle(const char* title) override;
    const char* GetMovieComment() override;
    void SetMovieComment(const char* comment) override;
    const char* GetMovieFormat() override;
    int GetMovieNBFrames(VELMMediaMovie* movie) const override;
    int AddImageTrack(VELMMediaVideoParameters* parameters) override;
    int RemoveTrack(void* track, VELMMediaMovie* movie) override;
    int SetOptionsDialog(VELDialog* parent) override;
    void SetImageRate(double rate) override;
    double GetImageRate(VELMMediaMovie* movie) override;
    int GetImageWidth(VELMMediaMovie* movie) override;
    int GetImageHeight(VELMMediaMovie* movie) override;
    VELMovieImageOrientation GetImageOrientation(VELMMediaMovie* movie) override;
    int AddImageFrame(const unsigned char* pixels, int width, int height, int bytesPerPixel,
                      int frameNumber, int flag, VELMMediaMovie* movie) override;
    unsigned char* GetImageFrame(VELMMediaMovie* movie, int frameNumber, int passOn,
                                 int formatChoice) override;

    // Index (from 0) of the DirectShow compressor to record with; kept for
    // the process. Other threads read and write it: only atomic loads and
    // stores touch it (the two functions below, or VELLoadShared and
    // VELStoreShared on its address).
    // The number the next frame of `movie` takes: one past the last one
    // handed to it; -1 for a movie that this codec does not hold open.
    int GetNextFrameNumber(const VELMMediaMovie* movie) const;

    static int _codecDirectShow;
    static int GetCodecDirectShow();
    static void SetCodecDirectShow(int index);

    // How the movie's frames are shown, as the display matrix of its video
    // stream says (phones store their pictures sideways): turned by the
    // degrees returned, counter-clockwise (-90, 0, 90 or 180, as ffprobe
    // prints the rotation), after a mirror left to right when *mirrored is
    // 1. The two platform engines deliver the frames, and report the size,
    // turned so while the auto-rotate setting is on; with it off they are as
    // stored, and this tells the caller what to apply. 0 and 0 for the
    // built-in engines, which have no display matrix, and without a movie.
    int GetImageRotation(VELMMediaMovie* movie, int* mirrored = nullptr);
    // The process-wide auto-rotate setting for movies opened from now on: 1
    // (the default, unless the environment variable VELM_AUTOROTATE is "0")
    // or 0; -1 goes back to the default.
    static void SetAutoRotate(int on);
    static int GetAutoRotate();

  protected:
    void CreateListOfAvailableMovieFormats() override;
    // Stores the error number and its return code (number 0: no error).
    void SetError(int errorNumber, int returnCode) override;

  private:
    friend class VELMMediaMovieCoreLibTestAccess;
    class OpenMovieScope;
    // For the length of one answer, no movie is current: a handle the codec
    // does not hold is answered as a null handle without a current movie.
    class NoMovieScope;

    // Closes the current movie, drops the compressor options and clears the
    // error number: the clean-up before a Video for Windows failure is
    // recorded.
    void CleanMovieLib();

    // Holds the one lock of the shared compressor records (_pOpts,
    // _compVars, _pCompVars, _compressorName) for its lifetime. Not
    // recursive: the helpers below take it themselves, so call them without
    // holding one.
    class CompressorLock {
      public:
        CompressorLock();
        ~CompressorLock();
        CompressorLock(const CompressorLock&) = delete;
        CompressorLock& operator=(const CompressorLock&) = delete;
    };
    // Frees the compressor options record and its blocks.
    static void FreeCompressorOptions();
    // Fills `copy` with the options record, its format and parameter blocks
    // copied into blocks of its own (malloc'ed; the caller frees them, with
    // AVISaveOptionsFree or free). False, and `copy` untouched, when there is
    // no record or a block cannot be copied.
    static bool CopyCompressorOptions(AVICOMPRESSOPTIONS* copy);
    // Replaces the options record by a copy of `options`, blocks included
    // (allocating the record when there is none). False when memory runs out;
    // the record is then as it was.
    static bool StoreCompressorOptions(const AVICOMPRESSOPTIONS& options);
    // The selection record of the last choice; false when there is none.
    static bool GetCompressorSelection(COMPVARS* selection);
    // Keeps a copy of the selection record as the last choice.
    static void StoreCompressorSelection(const COMPVARS& selection);
    // Drops the last choice (the record itself stays for the next dialog).
    static void ForgetCompressorSelection();
    // A copy of the description of the last chosen compressor.
    static std::u16string GetCompressorName();
    // Stores the description, cut to what the record holds.
    static void SetCompressorName(const std::u16string& name);

    // The two paths of SetOptionsDialog.
    int DirectShowOptionsDialog(VELDialog* parent);
    int VfwOptionsDialog(VELDialog* parent);
    // The helper thread of the compressor dialog and its child-window
    // callback; the thread's result is its exit code (1 when it ran).
    static int DialogThread(std::string title);
    static int DialogChildCallback(VELWindowHandle* child, intptr_t data);

    // Whether the host recorder captures or replays.
    static bool RecorderActive();
    // The engine of the current format, with DirectShow only while available.
    int CurrentEngine() const;
    // The image stream record of the movie (null: the current one).
    VELMMediaMovieStreamImage* ImageRecord(VELMMediaMovie* movie) const;
    // The name with the first suffix appended when it has no extension.
    VELUnicodeString CompletedName(const VELString& fileName) const;
    // Several movies may be open at once: the members hold the engine state
    // of one (the active movie), the others keep theirs aside until an
    // operation names them.
    struct KeptMovie;
    // Closes the active movie under the engine that made it, and a DirectShow
    // record that its close leaves.
    void CloseLeftoverMovie(VELMMediaMovie* leftover);
    // Before a new movie: the active one is kept, DirectShow records already
    // closed are ended, and no movie is current.
    void SetOpenMovieAside();
    void KeepActiveMovie();
    void ActivateMovie(VELMMediaMovie* movie);
    void SwapActiveMovie(KeptMovie& kept);
    void SupersedeDirectShowMovies();
    // Completes the file of the active movie, when it is a recording that
    // another movie now follows, through the path its close takes (frames
    // in flight written, index and counts, file released; DirectShow
    // renders). Its record stays; the result waits for its CloseMovie.
    void CompleteActiveMovie();
    // True, with the refusal recorded, when the current movie's file was
    // completed and it takes no more work.
    bool CompletedMovie();
    // True, with the error recorded, when the current movie gave way.
    bool SupersededMovie();
    // Clears an error that holds for one call only: the refusal of a movie
    // that takes no more work (1011, 1012), a DirectShow frame that failed.
    void ForgetRefusal();
    // Whether an error stands that the getters answer with their failure
    // values (not one of those).
    bool ErrorStands() const;
    // A close's result when `offered` frames were given and `recorded` of
    // them taken: a failure, with the reason, when none was.
    int NoFrameRecorded(int result, int offered, int recorded, int engine);
    int DispatchImageFrame(const unsigned char* pixels, int width, int height, int bytesPerPixel,
                           int frameNumber, int flag, VELMMediaMovie* movie);
    // Remembers the current movie as made under the format index (a
    // recording when created).
    void NoteMovieMade(int formatIndex, bool recording);
    // The close's result for a movie whose file was completed before.
    struct Completion;
    int CompletionResult(const Completion& completion, int engine);
    // The DirectShow path: a failed result records the error number with
    // the engine's reason; the close (see DirectShowCloseMovie in the .cpp).
    int DirectShowFailed(int result, int errorNumber);
    int DirectShowCloseMovie();

    // The Video for Windows path.
    VELMMediaMovie* VfwCreateMovie(const VELUnicodeString& name);
    int VfwAddImageTrack(VELMMediaVideoParameters* parameters);
    int VfwAddImageFrame(const unsigned char* pixels, int width, int height, int bytesPerPixel,
                         int frameNumber, VELMMediaMovie* movie);
    int VfwCloseMovie(VELMMediaMovie* movie);
    int VfwOpenMovie(const VELString& fileName);
    unsigned char* VfwGetImageFrame(VELMMediaMovie* movie, int frameNumber);
    // Records a platform failure after the clean-up; returns 1999.
    int VfwFail(int errorNumber, int returnCode);

    // Frames compressed on the pool (a compressor that writes side by
    // side), taken back in order and written then on the caller's thread:
    // what each write gave.
    struct VfwWrite {
        void* stream = nullptr;  // the compressing stream
        int32_t position = 0;
        int32_t result = 0;  // of the compression, then of the write
        int32_t bytes = 0;   // what it wrote
        int32_t size = 0;    // the frame's 24-bit bytes
    };
    // Writes the compressed frame of a write taken back; its result and
    // bytes then say what the write did.
    static void VfwWriteCompressed(VfwWrite* write);
    // What one write means for the movie, as AddImageFrame judged it on one
    // thread: 0, or the error number with its return code in *code.
    int VfwJudgeWrite(const VfwWrite& write, int* code);
    // Judges the writes that are done (all of them with wait), in order. At
    // the first failure the frames still in flight are waited for and
    // dropped, and the failure is recorded as on one thread (the movie is
    // closed); 1999 then, else 0.
    int VfwTakeWrites(bool wait);
    // Waits for the oldest write, then judges those done as VfwTakeWrites.
    int VfwTakeOldestWrite();
    // A frame handed over to a stream that compresses it on threads of its
    // own: a failure of an earlier frame shows here (with that frame's
    // number in the error detail), and the size limit counts the frames in
    // flight.
    int VfwHandOverFrame(VELAVIStream* stream, const unsigned char* pixels, int frameNumber);
    // The error number and detail of a frame that failed after its call.
    static std::string VfwLateFailure(int32_t frame, int32_t failure, int* error);

    VELMMediaVideoParameters _ownParameters;
    int _ownCodecChosen;
    VELMMediaMovieDX _directShow;
    int _directShowAvailable;
    double _bytesWritten;
    // The movie record this codec made last and the format index it was
    // made under; the record is not owned here.
    // The movie whose engine state the members hold, the format it was
    // made under, whether its close was asked for (a DirectShow record
    // outlives its close) and the number of its next frame.
    VELMMediaMovie* _openMovie;
    int _openFormatIdx;
    bool _openMovieClosed = false;
    int _nextFrameNumber = 0;
    // DirectShow: the engine took the movie's track; the movie gave way,
    // trackless, to a newer DirectShow movie (it takes no more work).
    bool _openMovieTrack = false;
    bool _openMovieSuperseded = false;
    // Frames given to it, and those that were recorded.
    int _framesOffered = 0;
    int _framesRecorded = 0;
    // The movie was created (not opened) by this codec; its file was
    // completed when the next movie came, with that result (an error number
    // of 0 and failed set: a still that could not be written).
    struct Completion {
        int error = 0;
        int code = 0;
        std::string detail;
        bool failed = false;
        // DirectShow: the track's size and rate, which the engine then
        // answers for the next movie.
        int width = -1;
        int height = -1;
        double rate = 5.0;
    };
    bool _openMovieRecording = false;
    bool _openMovieCompleted = false;
    Completion _openCompletion;
    // DirectShow: the numbers of the frames the engine could not take, and
    // whether the error standing is the last one's (the next operation goes
    // on past it).
    std::vector<int> _missingFrames;
    bool _directShowFrameFault = false;
    // The other movies still open, each with the state it left.
    std::vector<std::unique_ptr<KeptMovie>> _keptMovies;
    // The pixels of the writes in flight, one frame for each place in the
    // queue, taken in turn and reused from frame to frame (fresh memory would
    // cost its page faults on every frame). Declared before the queue, so
    // that they outlive the jobs that read them.
    struct VfwFrameFree {
        void operator()(VELAVIFrame* frame) const;
    };
    std::vector<std::unique_ptr<VELAVIFrame, VfwFrameFree>> _vfwFrames;
    size_t _vfwNextFrame = 0;
    int _vfwLastPosition = -1;  // of the last frame queued
    // The writes in flight of the movie being recorded; null when its frames
    // are written by AddImageFrame itself.
    std::unique_ptr<VELMMediaJobQueue<VfwWrite>> _vfwWrites;
    // A failure among the writes that closing the movie waited for: recorded
    // when the close is done.
    int _vfwLateError;
    int _vfwLateCode;
    std::string _vfwLateDetail;
    // The DIB of the frame being written one frame after the other, reused.
    std::vector<unsigned char> _vfwDib;
    // The text GetLastErrorMsg hands out; this codec's next call replaces it.
    std::string _errorMessage;

    // Process-wide settings, shared by all codec objects (see the file
    // comment for how threads reach them).
    static std::atomic<int> _lastFormatIdx;
    static std::atomic<int> _fccHandler;
    static std::atomic<int> _roundTo8;
    static std::atomic<int> _aviFileInit;
    // Guarded by the CompressorLock.
    static COMPVARS _compVars;
    static COMPVARS* _pCompVars;
    static char16_t _compressorName[128];
    // The helper thread's pause between looks for the dialog window (tests
    // shorten it), a function it calls before it starts looking (tests make
    // it wait until the window is there), and the number of looks the last
    // helper took.
    VELM_PRIVATE static std::atomic<int> _dialogWaitMilliseconds;
    VELM_PRIVATE static std::atomic<void (*)()> _dialogThreadGate;
    VELM_PRIVATE static std::atomic<int> _dialogAttempts;
    // The size limit in force; tests lower it.
    VELM_PRIVATE static std::atomic<double> _sizeLimit;
};
