// Recording parameters of a movie's image track, and the small records and
// enumerations that describe frame layout.
//
// A caller fills a VELMMediaVideoParameters and hands it to AddImageTrack; the
// codec keeps its own copy and links that copy to the movie's image stream
// record, so that later SetRate / SetSize / SetCodec calls on the copy reach
// the record as well.
#pragma once

#include <cstdint>

#include "host/VELBaseUnknown.h"
#include "host/VELMMediaExport.h"
#include "host/VELString.h"

class VELMMediaMovieCodec;

// Orientation of the frames of a track.
enum VELMovieImageOrientation : int32_t {
    VELMovieOrientationNormal = 0,  // default of new parameters
    VELMovieOrientationFlipped = 1,
};

// Pixel packing of the frames of a track.
enum VELMovieImagePacking : int32_t {
    VELMoviePackingDefault = 0,  // default of new parameters
    VELMoviePackingRGBA = 4,     // frames read back by the built-in reader: 4 bytes RGBA
};

// Compression scheme of a track.
enum VELMovieImageCompScheme : int32_t {
    VELMovieCompSchemeDefault = 4,       // default of new parameters
    VELMovieCompSchemeDecoded = 6,       // frames read back by the built-in reader
    VELMovieCompSchemeUncompressed = 7,  // the platform engine stores frames as they are
};

static_assert(sizeof(VELMovieImageOrientation) == 4, "enumerations are 32 bits wide");
static_assert(sizeof(VELMovieImagePacking) == 4, "enumerations are 32 bits wide");
static_assert(sizeof(VELMovieImageCompScheme) == 4, "enumerations are 32 bits wide");

// Image track description that the movie services fill for their callers.
// Nothing in this library reads it.
struct VELM_EXPORT VELM_PARAMS {
    int32_t width = 0;
    int32_t height = 0;
    double rate = 0.0;
    VELMovieImagePacking packing = VELMoviePackingDefault;
    VELMovieImageCompScheme compScheme = VELMovieCompSchemeDefault;
    VELMovieImageOrientation orientation = VELMovieOrientationNormal;
    // Room kept for two more values; left unset by the movie services.
    int32_t reserved1 = 0;
    int32_t reserved2 = 0;

    VELM_PARAMS() = default;
    VELM_PARAMS(const VELM_PARAMS&) = default;
    VELM_PARAMS(VELM_PARAMS&&) = default;
    VELM_PARAMS& operator=(const VELM_PARAMS&) = default;
    VELM_PARAMS& operator=(VELM_PARAMS&&) = default;
};

// A display mode. Nothing in this library reads or fills it.
struct VELM_EXPORT VELMMediaDisplayResolution {
    int32_t width = 0;
    int32_t height = 0;
    int32_t bitsPerPixel = 0;
    int32_t refreshRate = 0;

    VELMMediaDisplayResolution() = default;
    VELMMediaDisplayResolution(const VELMMediaDisplayResolution&) = default;
    VELMMediaDisplayResolution(VELMMediaDisplayResolution&&) = default;
    VELMMediaDisplayResolution& operator=(const VELMMediaDisplayResolution&) = default;
    VELMMediaDisplayResolution& operator=(VELMMediaDisplayResolution&&) = default;
};

class VELM_EXPORT VELMMediaVideoParameters : public VELBaseUnknown {
  public:
    // Defaults: 15 fps, 100 x 50, "Generic AVI" / ".avi", movie000.avi in the
    // temporary directory (or in ADL_ODT_TMP while the host recorder captures
    // or replays).
    VELMMediaVideoParameters();
    // Copies every property, the link to the image stream record included.
    VELMMediaVideoParameters(const VELMMediaVideoParameters& other);
    VELMMediaVideoParameters& operator=(const VELMMediaVideoParameters& other);
    // Forgets the link; the linked record is not deleted.
    ~VELMMediaVideoParameters() override;

    static const VELMetaObject _metaObject;
    const VELMetaObject* GetMetaObject() const override { return &_metaObject; }

    // Frames per second. Also written (as double) into the linked record.
    float GetRate() const { return _rate; }
    void SetRate(float rate);

    // Width first. Also written into the linked record.
    void GetSize(int& width, int& height) const {
        width = _width;
        height = _height;
    }
    void SetSize(int width, int height);

    // What the codecs read of a track is its size, its rate, its compressor
    // code and compression scheme ("VFW Codec": scheme 7 records the frames
    // uncompressed) and, reading back built-in movies, its orientation. The
    // other properties below are kept for the application and read by
    // nothing in the library; each getter returns what its setter stored
    // (the defaults above), and the strings are the parameters' own.
    int GetFastCompression() const { return _fastCompression; }
    void SetFastCompression(int value) { _fastCompression = value; }
    int GetRunningMode() const { return _runningMode; }
    void SetRunningMode(int value) { _runningMode = value; }

    const VELUnicodeString& GetMovieFormat() const { return _movieFormat; }
    void SetMovieFormat(const VELUnicodeString& value) { _movieFormat = value; }
    const VELUnicodeString& GetMovieSuffix() const { return _movieSuffix; }
    void SetMovieSuffix(const VELUnicodeString& value) { _movieSuffix = value; }
    int GetMovieIndexFormat() const { return _movieIndexFormat; }
    void SetMovieIndexFormat(int value) { _movieIndexFormat = value; }
    const VELUnicodeString& GetMovieIdent() const { return _movieIdent; }
    void SetMovieIdent(const VELUnicodeString& value) { _movieIdent = value; }
    const VELUnicodeString& GetMovieName() const { return _movieName; }
    void SetMovieName(const VELUnicodeString& value) { _movieName = value; }
    const VELUnicodeString& GetMoviePath() const { return _moviePath; }
    void SetMoviePath(const VELUnicodeString& value) { _moviePath = value; }

    int GetAutomaticNaming() const { return _automaticNaming; }
    void SetAutomaticNaming(int value) { _automaticNaming = value; }
    int GetCurrentCountFileName() const { return _currentCountFileName; }
    void SetCurrentCountFileName(int value) { _currentCountFileName = value; }

    VELMovieImageOrientation GetImageOrientation() const { return _imageOrientation; }
    void SetImageOrientation(VELMovieImageOrientation value) { _imageOrientation = value; }
    VELMovieImageCompScheme GetImageCompScheme() const { return _imageCompScheme; }
    void SetImageCompScheme(VELMovieImageCompScheme value) { _imageCompScheme = value; }
    VELMovieImagePacking GetImagePacking() const { return _imagePacking; }
    void SetImagePacking(VELMovieImagePacking value) { _imagePacking = value; }

    // Compressor code. Also written into the linked record.
    int GetCodec() const { return _codec; }
    void SetCodec(int code);

    int GetGrabMode() const { return _grabMode; }
    void SetGrabMode(int value) { _grabMode = value; }
    int GetVideoSizeWidth() const { return _videoSizeWidth; }
    void SetVideoSizeWidth(int value) { _videoSizeWidth = value; }
    int GetVideoSizeHeight() const { return _videoSizeHeight; }
    void SetVideoSizeHeight(int value) { _videoSizeHeight = value; }
    const VELUnicodeString& GetVideoStandard() const { return _videoStandard; }
    void SetVideoStandard(const VELUnicodeString& value) { _videoStandard = value; }
    int GetTimerRecording() const { return _timerRecording; }
    void SetTimerRecording(int value) { _timerRecording = value; }
    int GetEventCaptureMode() const { return _eventCaptureMode; }
    void SetEventCaptureMode(int value) { _eventCaptureMode = value; }
    int GetPostCompressionMode() const { return _postCompressionMode; }
    void SetPostCompressionMode(int value) { _postCompressionMode = value; }

  protected:
    friend class VELMMediaMovieCodec;

    // The linked image stream record (a VELMMediaMovieStreamImage), not owned.
    // Linking copies nothing into the record.
    void* GetTrackImage() const { return _trackImage; }
    void SetTrackImage(void* record) { _trackImage = record; }

  private:
    float _rate;
    int _width;
    int _height;
    int _fastCompression;
    int _runningMode;
    VELUnicodeString _movieFormat;
    VELUnicodeString _movieSuffix;
    int _movieIndexFormat;
    VELUnicodeString _movieIdent;
    VELUnicodeString _movieName;
    VELUnicodeString _moviePath;
    int _automaticNaming;
    int _currentCountFileName;
    VELMovieImageOrientation _imageOrientation;
    VELMovieImageCompScheme _imageCompScheme;
    VELMovieImagePacking _imagePacking;
    int _codec;
    void* _trackImage;
    int _grabMode;
    int _videoSizeWidth;
    int _videoSizeHeight;
    VELUnicodeString _videoStandard;
    int _timerRecording;
    int _eventCaptureMode;
    int _postCompressionMode;
};
