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

    // File name and format index (1-based row of GetAvailableFormats).
    long CreateMovieFile(const VELString& fileName, int formatIndex);
    // Null parameters record with default ones.
    long AddImageTrack(VELMMediaVideoParameters* parameters);
    // The caller's image is not modified.
    long AddImageFrame(const VELPixelImage* image);
    long CloseMovieFile(const void* movie);
    long OpenMovieFile(const VELString& fileName);
    // Stores a new image through *image (the caller releases it); a negative
    // frame number reads frame 0. passOn goes to the codec unread; a
    // non-zero formatChoice gives an RGB image (format 2), 0 an RGBA one.
    long GetImageFrame(VELPixelImage** image, const void* movie, int frameNumber, int passOn,
                       int formatChoice);

    int GetMovieWidth(const void* movie);
    int GetMovieHeight(const void* movie);
    double GetMovieRate(const void* movie);
    // The codec's GetImageRotation for the movie: how its display matrix
    // says it is shown (degrees counter-clockwise, *mirrored); 0 without a
    // codec.
    int GetMovieRotation(const void* movie, int* mirrored = nullptr);
    int GetCurrentMovieNBFrames(const void* movie);
    void* GetCurrentMovie();
    void SetCurrentMovie(void* movie);
    int GetCurrentMovieCodec();
    void SetCurrentMovieCodec(int code);

    int GetMovieFormat();
    void SetMovieFormat(int formatIndex);
    const VELListValVELUnicodeString& GetAvailableFormats();
    const VELListValVELUnicodeString& GetAvailableSuffixes();
    void GetAvailableVideoFormats(VELListValVELUnicodeString*& formats,
                                  VELListValVELUnicodeString*& suffixes);
    int IsFastInternalCompressionSupported(int formatIndex);
    VELString GetFastInternalCompressionExtension();

    long SetOptionsDialog(VELDialog* parent);

    // A new record holding the six values; the caller deletes it. Null when
    // it cannot be allocated.
    VELM_PARAMS* SetImageTrackParams(int width, int height, double rate,
                                     VELMovieImagePacking packing,
                                     VELMovieImageCompScheme compScheme,
                                     VELMovieImageOrientation orientation);

    // "Video Library : Initialization Failed " without a codec, "Video
    // Library failure" before any failure, else the codec's message.
    const VELUnicodeString GetLastErrorMsg() const;

  private:
    VELMMediaMovieServices(const VELMMediaMovieServices& other);

    // Stores the codec's error number and returns 1999.
    long CaptureFailure();

    VELMMediaMovieCoreLib* _coreLib;
    int _lastErrorNumber;
    int _frameIndex;
};
