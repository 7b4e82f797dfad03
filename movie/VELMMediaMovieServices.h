// The movie services: what the application's other modules use to record
// and read movies.
//
// A caller constructs one facade, drives one movie at a time through it and
// releases it. The facade owns one VELMMediaMovieCoreLib and reaches it only
// through the codec interface of VELMMediaMovieCodec. Of its own it adds:
//   - long results: 0 for success, 1999 for failure (SetOptionsDialog:
//     0x80004005 when the codec refuses);
//   - the error number of the last failure the codec reported, for
//     GetLastErrorMsg;
//   - frame numbers: AddImageFrame hands 0, 1, 2, ... to the codec, counting
//     from each CreateMovieFile and CloseMovieFile, also when the codec
//     refuses a frame;
//   - pixel images in and out: a frame whose size differs from the track's
//     is fitted to it (placed at the first pixel of a zeroed frame of the
//     track size, clipped when larger); frames read back are new images that
//     the caller releases.
//
// Recording: CreateMovieFile, AddImageTrack, AddImageFrame per frame,
// CloseMovieFile. Reading: SetMovieFormat (when the movie's format differs
// from the current one), OpenMovieFile, GetImageFrame and the size, rate and
// frame-count queries, CloseMovieFile. Movie handles are the codec's movie
// records (VELMMediaMovie*); a null handle means the current movie.
//
// Copying: the copy constructor is private. Assignment makes both facades
// share one codec: the target drops its own codec and takes a second
// reference on the other's (AddRef), so each reference is released once.
//
// SetOptionsDialog: the codec's compressor choice for the current format;
// 0 for the two platform formats whatever the user does, 0x80004005
// (VEL_E_FAIL) for the built-in formats, which have no options.
#pragma once

#include "host/VELBaseUnknown.h"
#include "host/VELMMediaExport.h"
#include "host/VELString.h"
#include "movie/VELMMediaVideoParameters.h"

class VELDialog;
class VELMMediaMovieCoreLib;
class VELPixelImage;

class VELM_EXPORT VELMMediaMovieServices : public VELBaseUnknown {
  public:
    static constexpr long kSuccess = 0;
    static constexpr long kFailure = 1999;
    // The platform's status for an unspecified failure, 0x80004005 as a
    // 32-bit status (VEL_E_FAIL), widened with its sign.
    static constexpr long kOptionsRefused = VEL_E_FAIL;

    VELMMediaMovieServices();
    ~VELMMediaMovieServices() override;
    // Shares the other facade's codec (see the file comment).
    VELMMediaMovieServices& operator=(const VELMMediaMovieServices& other);

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    // Recording.
    //
    // Starts a movie of the format (a VELMMediaFormat, the 1-based row of
    // GetAvailableFormats); a name without an extension gets the format's
    // suffix. A movie still being recorded on this facade is completed on
    // disk first, as its close would complete it (a DirectShow movie is
    // rendered); its handle stays valid, and its CloseMovieFile answers
    // what completing it gave. Switched back to (SetCurrentMovie), a still-
    // image movie goes on taking frames, and so does a "Generic AVI" one (its
    // file reopened and appended to, the index rewritten at its close); a
    // "VFW Codec" or DirectShow one refuses them (1012, or 1011 for
    // DirectShow), as its file is finished. Clears the codec's error and numbers frames from 0
    // again. Returns VELMMediaSuccess or VELMMediaFailure (GetLastErrorMsg
    // says why).
    long CreateMovieFile(const VELString& fileName, int formatIndex);
    // Adds the image track: size, rate and compressor come from the
    // parameters, which the codec copies (the caller keeps and releases its
    // own); null records with default parameters. 0 or 1999.
    long AddImageTrack(VELMMediaVideoParameters* parameters);
    // Records the image as the next frame; an image of another size than the
    // track is placed at its first pixel on a zeroed frame of the track's
    // size. The image is copied, not kept nor modified: the caller releases
    // it. 0 or 1999.
    long AddImageFrame(const VELPixelImage* image);
    // Closes the movie (null: the current one), writing what its format
    // writes at the end. 0 or 1999.
    long CloseMovieFile(const void* movie);

    // Reading.
    //
    // Opens a movie in the current format (SetMovieFormat first for
    // another). 0 or 1999.
    long OpenMovieFile(const VELString& fileName);
    // Reads frame frameNumber (a negative number reads frame 0) and stores a
    // new image through *image, RGBA (formatChoice VELMMediaFrameRGBA, 0) or
    // RGB (VELMMediaFrameRGB, or any other value: VELPixelImage::FormatRGBA
    // too gives RGB), rows bottom first; the caller owns it and releases it
    // (VELMMediaOut(pointer) hands it to a VELMMediaPtr). *image is null when
    // no frame could be read. passOn goes to the codec unread (callers pass
    // 1). 0 or 1999.
    long GetImageFrame(VELPixelImage** image, const void* movie, int frameNumber, int passOn,
                       int formatChoice);

    // The open movie's width and height in pixels, its rate in frames per
    // second and its frame count (the README's table says what the count
    // means in each format); movie is null for the current one. 0 when no
    // movie is open or the codec's error is set.
    int GetMovieWidth(const void* movie);
    int GetMovieHeight(const void* movie);
    double GetMovieRate(const void* movie);
    // The codec's GetImageRotation for the movie: how its display matrix
    // says it is shown (degrees counter-clockwise, *mirrored); 0 without a
    // codec.
    int GetMovieRotation(const void* movie, int* mirrored = nullptr);
    int GetCurrentMovieNBFrames(const void* movie);
    // The frames GetImageFrame reads from the movie in the current format:
    // frame numbers 0 to the count - 1 each give a frame and the count gives
    // none, in every format. GetCurrentMovieNBFrames answers another number
    // in most of them: one more in "VFW Codec", the count its headers were
    // written with in "Generic AVI" (more than a cut file holds), half the
    // stream's in "DirectShow Filter" (which reads every second frame; that
    // one is also what this counts), and 0 for "Still Image Capture". This
    // asks the reader: it starts from that count and reads the frame before
    // it and the frame at it; only when the count is wrong does it read
    // more, doubling and then halving the range (about 2 log2 n frames), so
    // frames before a count are taken to read when a later one does. A
    // reader that reads in order may start again from the first frame
    // afterwards. 0 when no movie is open or none can be read; the last
    // error (GetLastErrorMsg) is as it was.
    int GetReadableFrameCount(const void* movie);
    // The codec's current movie record (null when none), which stays the
    // codec's: a caller may hand it back to the calls above or to
    // SetCurrentMovie, and never frees it.
    void* GetCurrentMovie();
    void SetCurrentMovie(void* movie);
    // The compressor code (FOURCC) of the current movie's image stream.
    int GetCurrentMovieCodec();
    void SetCurrentMovieCodec(int code);

    // The format table.
    //
    // The current format index, for the next CreateMovieFile or
    // OpenMovieFile; a new facade starts with the last one created in the
    // process.
    int GetMovieFormat();
    void SetMovieFormat(int formatIndex);
    // The names and the suffixes of the formats, row for row (1-based). The
    // lists belong to the facade and live as long as it.
    const VELListValVELUnicodeString& GetAvailableFormats();
    const VELListValVELUnicodeString& GetAvailableSuffixes();
    // Points the two references at the facade's lists (not copies).
    void GetAvailableVideoFormats(VELListValVELUnicodeString*& formats,
                                  VELListValVELUnicodeString*& suffixes);
    // 0 for the DirectShow and still-image formats, 1 for the others (the
    // AVI formats); a format index of 0 asks about the current format.
    int IsFastInternalCompressionSupported(int formatIndex);
    // ".avi".
    VELString GetFastInternalCompressionExtension();

    // Opens the compressor dialog of the current format under the parent
    // (may be null); see the file comment for the result.
    long SetOptionsDialog(VELDialog* parent);

    // A new record holding the six values; the caller deletes it. Null when
    // it cannot be allocated.
    VELM_PARAMS* SetImageTrackParams(int width, int height, double rate,
                                     VELMovieImagePacking packing,
                                     VELMovieImageCompScheme compScheme,
                                     VELMovieImageOrientation orientation);

    // The text of the last failure, a copy the caller keeps: "Video Library
    // : Initialization Failed " without a codec, "Video Library failure"
    // before any failure, else the codec's message ("VFW :<number> (RC:<return
    // code>)", with the reason after ": " when it is known).
    // VELMMediaErrorString gives the words for the number.
    const VELUnicodeString GetLastErrorMsg() const;

  private:
    VELMMediaMovieServices(const VELMMediaMovieServices& other);

    // Stores the codec's error number and returns 1999.
    long CaptureFailure();
    void FollowCurrentMovie();

    VELMMediaMovieCoreLib* _coreLib;
    int _lastErrorNumber;
    int _frameIndex;
};
