/*
 * Gives a movie's recording parameters their starting values and carries later changes of rate,
 * size and compressor code into the linked image stream record. Those setters store the value in
 * the object first, then write it through the link if there is one. A value set before linking
 * therefore reaches the record only through a further setter call.
 */
#include "movie/VELMMediaVideoParameters.h"

#include "host/VELRecord.h"
#include "host/VELSystem.h"
#include "movie/VELMMediaMovie.h"

const VELMetaObject VELMMediaVideoParameters::_metaObject = {"VELMMediaVideoParameters",
                                                             &VELBaseUnknown::_metaObject};

namespace {

// Where new movies go: ADL_ODT_TMP while the host recorder captures or
// replays a command sequence (so recorded sessions find their files there),
// else the temporary directory. Both are taken as they are: the file name is
// appended without a separator.
VELUnicodeString DefaultMoviePath() {
    const VELRecord* record = VELRecord::GetMain();
    if (record && (record->IsReplay() || record->IsCapture())) {
        // A recorder session without this variable falls through to the temporary directory below.
        if (const char* dir = VELGetEnv("ADL_ODT_TMP"))
            return VELUnicodeString(dir);
    }
    return VELUnicodeString(VELGetTempDirectory());
}

}  // namespace

VELMMediaVideoParameters::VELMMediaVideoParameters()
    : _rate(15.0f),
      _width(100),
      _height(50),
      _fastCompression(0),
      _runningMode(0),
      _movieFormat("Generic AVI"),
      _movieSuffix(".avi"),
      _movieIndexFormat(1),
      _automaticNaming(1),
      _currentCountFileName(0),
      _imageOrientation(VELMovieOrientationNormal),
      _imageCompScheme(VELMovieCompSchemeDefault),
      _imagePacking(VELMoviePackingDefault),
      _codec(0),
      _trackImage(nullptr),
      _grabMode(0),
      _videoSizeWidth(352),
      _videoSizeHeight(288),
      _videoStandard("VDC - PAL (352x288)"),
      _timerRecording(1000),
      _eventCaptureMode(0),
      _postCompressionMode(0) {
    _movieName = "movie";
    // The count is padded to three digits: "movie" + "000" + ".avi".
    _movieName += VELUnicodeString().BuildFromNum(0, "%03d");
    _movieName += ".avi";
    _moviePath = DefaultMoviePath();
    // Joined once, here: SetMoviePath and SetMovieName leave the identifier alone, so a caller
    // that changes either must also call SetMovieIdent.
    _movieIdent = _moviePath + _movieName;
}

// The raw link is copied too, so setters on either object then write to the same record.
VELMMediaVideoParameters::VELMMediaVideoParameters(const VELMMediaVideoParameters& other) = default;

VELMMediaVideoParameters& VELMMediaVideoParameters::operator=(
    const VELMMediaVideoParameters& other) = default;

VELMMediaVideoParameters::~VELMMediaVideoParameters() {
    _trackImage = nullptr;
}

void VELMMediaVideoParameters::SetRate(float rate) {
    _rate = rate;
    // The link is untyped: the cast holds only if a VELMMediaMovieStreamImage was linked, and that
    // record must outlive the link.
    if (auto* record = static_cast<VELMMediaMovieStreamImage*>(_trackImage))
        record->_imageRate = static_cast<double>(rate);
}

void VELMMediaVideoParameters::SetSize(int width, int height) {
    _width = width;
    _height = height;
    if (auto* record = static_cast<VELMMediaMovieStreamImage*>(_trackImage)) {
        record->_imageWidth = width;
        record->_imageHeight = height;
    }
}

void VELMMediaVideoParameters::SetCodec(int code) {
    _codec = code;
    if (auto* record = static_cast<VELMMediaMovieStreamImage*>(_trackImage))
        record->_videoCodec = code;
}
