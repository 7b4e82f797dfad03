/*
 * Builds and owns the header objects of one movie, exactly one of the two formats among them, and
 * keeps the numbers they were made from.
 */
#include "avi/VELMMediaAVIMovieLayout.h"

#include "avi/VELMMediaAVIHeaders.h"

VELMMediaAVIMovieLayout::VELMMediaAVIMovieLayout(int width, int height, int bitCount, int rate,
                                                 int compression, int scale)
    : _mainHeader(nullptr),
      _streamHeader(nullptr),
      _dibFormat(nullptr),
      _mjpegFormat(nullptr),
      _width(width),
      _height(height),
      _rate(rate),
      _scale(scale),
      _bitCount(bitCount),
      _compression(compression) {
    // Order matters: the stream header is given the main header, and the format both, so each must
    // exist before it is passed on; the destructor deletes in reverse.
    _mainHeader = new VELMMediaAVIMainHeader(this);
    _streamHeader = new VELMMediaAVIStreamHeader(this, _mainHeader);
    if (compression == 1)
        _mjpegFormat = new VELMMediaAVIMJPEGFormat(this, _mainHeader, _streamHeader);
    else
        _dibFormat = new VELMMediaAVIDIBFormat(this, _mainHeader, _streamHeader);
}

VELMMediaAVIMovieLayout::~VELMMediaAVIMovieLayout() {
    delete _mjpegFormat;
    delete _dibFormat;
    delete _streamHeader;
    delete _mainHeader;
}

VELMMediaAVIStreamFormat* VELMMediaAVIMovieLayout::GetFormat() const {
    if (_mjpegFormat != nullptr)
        return _mjpegFormat;
    return _dibFormat;
}
