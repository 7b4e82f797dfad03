// The codec base: the virtual codec interface that the movie services call,
// the format table with its engine codes, the current movie record, the
// codec's copy of the image track parameters, the sticky error, and the two
// built-in engines (generic AVI through the library's own writer and reader,
// and numbered JPEG stills).
//
// Engine codes: 1 Video for Windows, 2 DirectShow, 98 generic AVI, 99 still
// images (GetMovieFromIndex). A derived codec puts its own rows ahead of the
// built-in ones, overrides most operations and calls the base's whenever the
// current format's engine code is 98 or 99.
//
// Results: 0 for success, 1999 for failure; pointer results are null for
// failure. Once an error is recorded, AddImageTrack, AddImageFrame and
// CloseMovie answer 1999 and GetImageFrame null until the next
// CreateMovieFile clears it.
//
// Pixel buffers returned by GetImageFrame are RGBA (4 bytes a pixel, rows in
// the image's stored order, bottom row first), allocated with malloc; the
// caller frees them with free(). Every codec path of the library hands out
// buffers of this one kind.
//
// Copying: a copy gets its own copies of the format lists and of the track
// parameters (not linked to any stream record) and the same table counts,
// format index and error; it has no movie open (no current movie, no writer,
// no reader, no pending audio). Assignment copies the same things and leaves
// the target's own open movie, writer, reader and audio file as they were.
// Nothing is ever shared between two codecs, so nothing is freed twice.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "host/VELBaseUnknown.h"
#include "host/VELMMediaExport.h"
#include "host/VELString.h"
#include "movie/VELMMediaMovie.h"
#include "movie/VELMMediaVideoParameters.h"

class VELDialog;
class VELMMediaAVIGenerator;
class VELMMediaAVIInterpreter;
class VELMMediaStillImageWriter;
class VELMMediaStillImageReader;

// The extension of the file-name part of a path, dot included; "." when the
// file name has no dot or only a leading one. Dots in directories do not count.
VELM_EXPORT VELString GetExtensionFromFile(const VELString& path);
// The path cut before the last occurrence of the character (directories
// included); the whole path when the character is missing or comes first.
VELM_EXPORT VELUnicodeString GetFileWithoutExtension(const VELString& path, char mark);

class VELM_EXPORT VELMMediaMovieCodec : public VELBaseUnknown {
  public:
    enum {
        kFailure = 1999,
        kEngineVideoForWindows = 1,
        kEngineDirectShow = 2,
        kEngineGenericAVI = 98,
        kEngineStillImages = 99,
        // This index counts as index 1.
        kFirstRowAlias = 100,
        // JPEG quality of still images.
        kStillImageQuality = 75,
    };

    // No format list is built here; a derived codec builds it.
    VELMMediaMovieCodec();
    VELMMediaMovieCodec(const VELMMediaMovieCodec& other);
    VELMMediaMovieCodec& operator=(const VELMMediaMovieCodec& other);
    // Frees the lists and the track parameters. A derived codec closes its
    // movie first; whatever a movie left open still holds (writer, reader,
    // movie and stream records) is freed here so that nothing is lost.
    ~VELMMediaMovieCodec() override;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    // The codec interface, in its fixed order after the 17 base operations.
    virtual int GetLastErrorNumber();       // 1
    virtual const char* GetLastErrorMsg();  // 2
    // Why the built-in AVI engine's file could not be created or written
    // ("cannot create NAME: reason"), while the error it recorded stands;
    // null otherwise.
    const char* GetLastErrorDetail() const;
    virtual VELMMediaMovie* CreateMovieFile(const VELString& fileName,  // 3
                                            int formatIndex);
    virtual int OpenMovie(const VELString& fileName);                    // 4
    virtual int CloseMovie(VELMMediaMovie* movie);                       // 5
    virtual int IsFastInternalCompressionSupported(int formatIndex);     // 6
    virtual void SetCurrentMovie(VELMMediaMovie* movie);                 // 7
    virtual VELMMediaMovie* GetCurrentMovie();                           // 8
    virtual int GetCurrentVideoCodec(VELMMediaMovie* movie);             // 9
    virtual void SetCurrentVideoCodec(int code, VELMMediaMovie* movie);  // 10
    virtual void SetTrackToMovie(const VELMMediaMovieStream* stream,     // 11
                                 VELMMediaMovie* movie);
    virtual VELMMediaMovieStream* GetTrackFromMovie(VELMMediaMovie* movie);       // 12
    virtual const char* GetMovieTitle();                                          // 13
    virtual void SetMovieTitle(const char* title);                                // 14
    virtual const char* GetMovieComment();                                        // 15
    virtual void SetMovieComment(const char* comment);                            // 16
    virtual const char* GetMovieFormat();                                         // 17
    virtual int GetMovieNBFrames(VELMMediaMovie* movie) const;                    // 18
    virtual void SetMovieID(void* movieID, VELMMediaMovie* movie);                // 19
    virtual void* GetMovieID(VELMMediaMovie* movie);                              // 20
    virtual void SetTrackID(void* trackID, VELMMediaMovie* movie);                // 21
    virtual void* GetTrackID(VELMMediaMovie* movie);                              // 22
    virtual void SetCompressedTrackID(void* trackID, VELMMediaMovie* movie);      // 23
    virtual void* GetCompressedTrackID(VELMMediaMovie* movie);                    // 24
    virtual int AddImageTrack(VELMMediaVideoParameters* parameters);              // 25
    virtual int RemoveTrack(void* track, VELMMediaMovie* movie);                  // 26
    virtual int SetOptionsDialog(VELDialog* parent);                              // 27
    virtual void SetImageRate(double rate);                                       // 28
    virtual double GetImageRate(VELMMediaMovie* movie);                           // 29
    virtual int GetImageWidth(VELMMediaMovie* movie);                             // 30
    virtual int GetImageHeight(VELMMediaMovie* movie);                            // 31
    virtual VELMovieImageOrientation GetImageOrientation(VELMMediaMovie* movie);  // 32
    // Pixels, width, height, bytes per pixel, frame number, flag (not read),
    // movie (null: the current one).
    virtual int AddImageFrame(const unsigned char* pixels, int width, int height,  // 33
                              int bytesPerPixel, int frameNumber, int flag, VELMMediaMovie* movie);
    // Movie, frame number, pass-on value (not read), format choice. A new
    // malloc'ed RGBA buffer that the caller frees, or null.
    virtual unsigned char* GetImageFrame(VELMMediaMovie* movie, int frameNumber,  // 34
                                         int passOn, int formatChoice);

    const VELListValVELUnicodeString* GetAvailableFormats() const { return _formats; }
    const VELListValVELUnicodeString* GetAvailableSuffixes() const { return _suffixes; }
    void GetAvailableVideoFormats(VELListValVELUnicodeString*& formats,
                                  VELListValVELUnicodeString*& suffixes);
    VELString GetFastInternalCompressionExtension() const { return _fastExtension; }
    int GetMovieFormatIdx() const { return _movieFormatIdx; }
    void SetMovieFormatIdx(int formatIndex) { _movieFormatIdx = formatIndex; }

    // Whether a movie handle names a record of this codec that is still
    // there: null (the current movie) does; a handle of a closed movie, or
    // one the codec never made, does not, and every operation refuses it as
    // it refuses a null handle without a current movie.
    bool HoldsMovie(const VELMMediaMovie* movie) const;

  protected:
    // Builds the table, or appends the built-in rows to the lists a derived
    // codec has made and filled.
    virtual void CreateListOfAvailableMovieFormats();  // 35
    // Records an error number; the base ignores the return code. Clears the
    // words on the error (SetErrorDetail).
    virtual void SetError(int errorNumber, int returnCode);  // 36
    // Words on the error just recorded, for the codec's message.
    void SetErrorDetail(const std::string& detail) { _errorDetail = detail; }

    // The engine code of a format index.
    int GetMovieFromIndex(int formatIndex) const;

    // Every record the codec makes is held from its making until just
    // before it is deleted.
    void HoldMovie(VELMMediaMovie* movie);
    void LetGoOfMovie(VELMMediaMovie* movie);

    // Completes the file of the built-in movie being recorded, as its close
    // does, and ends the engine's part in it: the stills handed over are on
    // disk, the generic AVI file gets its index and counts and is closed
    // (one given no frame is removed again when the writer created it; with
    // a track, that is recorded as a failure). The movie record, its name and the
    // track parameters stay. 0, or 1999 when something failed (recorded as
    // an error, except a still that could not be written). With goesOn, a
    // generic AVI movie that holds frames is suspended instead: complete on
    // disk and closed, its writer kept, so that its next frame reopens the
    // file and appends (the index rewritten at its close); the writer is
    // ended when that cannot be done.
    int CompleteRecording(VELMMediaMovie* movie, bool goesOn = false);
    // A generic AVI recording that can take no frame (its track was
    // refused) gives up the file it created, which holds nothing.
    void DiscardEmptyRecording();

    // What the built-in engines hold for one movie. A codec that keeps
    // several movies open sets one movie's aside while another works.
    struct EngineState {
        VELMMediaVideoParameters* trackParameters = nullptr;
        VELMMediaAVIGenerator* aviGenerator = nullptr;
        VELMMediaAVIInterpreter* aviInterpreter = nullptr;
        VELMMediaStillImageWriter* stillWriter = nullptr;
    };
    // Exchanges the engines' present state with `state`.
    void SwapEngineState(EngineState& state);
    // Ends what `state` holds: the writer completes its file, stills reach
    // theirs; nothing is left in it.
    static void EndEngineState(EngineState& state);

    VELListValVELUnicodeString* _formats;
    VELListValVELUnicodeString* _suffixes;
    VELMMediaMovie* _currentMovie;
    int _errorNumber;
    int _errorReturnCode;
    int _formatCount;
    int _movieFormatIdx;
    int _builtInCount;
    int _platformCount;
    VELString _fastExtension;
    VELMMediaVideoParameters* _trackParameters;
    VELMMediaAVIGenerator* _aviGenerator;
    VELMMediaAVIInterpreter* _aviInterpreter;
    VELString _audioFile;
    int _audioPending;
    // Why the recorded error happened, in words (the system's reason, the
    // engine's own); empty when nothing more is known than its number. It
    // belongs to the error number in force: SetError clears it.
    std::string _errorDetail;

    // Compressor options of the platform compressor dialog; the derived codec
    // owns it, the base never touches it. Shared by the codecs of every
    // thread: the derived codec reads and writes it only under its one
    // compressor lock.
    static void* _pOpts;

  private:
    void AppendMovieFormats(VELListValVELUnicodeString*& formats,
                            VELListValVELUnicodeString*& suffixes);
    void CleanMovieCodec();

    // Copies what a copy of the codec takes over (see the file comment).
    void CopySettingsFrom(const VELMMediaMovieCodec& other);
    // The suffix CreateMovieFile appends for a format index.
    VELUnicodeString SuffixForIndex(int formatIndex) const;
    // The suffix of the still-image row.
    VELUnicodeString StillImageSuffix() const;
    // The file name a built-in movie's handle holds, or null.
    const VELUnicodeString* BuiltInMovieName(VELMMediaMovie* movie);
    // The movie's image stream record (the current movie's for null), or
    // null.
    VELMMediaMovieStreamImage* ImageStream(VELMMediaMovie* movie);
    // Releases the track parameters after unlinking them.
    void ReleaseTrackParameters();
    // Deletes the extracted audio track, when there is one, and forgets its
    // name and its pending playback.
    void ForgetAudioFile();
    // Records a failure of the AVI writer (SetError 1999, 1) with the
    // system's reason for it.
    void RecordWriterError(const char* action, const VELUnicodeString* movieName);
    // Track parameters describing the movie being read (size, rate), made
    // when there are none.
    void DescribeReadTrack(VELMMediaMovie* movie, int width, int height, double rate);

    // The stills of the movie being recorded as still images; stills still
    // in flight on the pool are finished by CloseMovie.
    VELMMediaStillImageWriter* _stillWriter;
    // The stills of the movie being read as still images, read ahead while
    // they are read in order.
    VELMMediaStillImageReader* _stillReader;
    // The records made and not yet deleted (HoldMovie, LetGoOfMovie).
    std::vector<const VELMMediaMovie*> _heldMovies;

    // Compressor code of the built-in engines; atomic, as codecs on any
    // thread read it.
    static std::atomic<int> _codec;
};
