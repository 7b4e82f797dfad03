// Helpers of the codec tests: a codec that exposes the protected table
// operations and members, and scoped settings of the host.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "host/VELSystem.h"
#include "host/VELTestSeams.h"
#include "movie/VELMMediaMovieCodec.h"
#include "support/TestSupport.h"

namespace velmtest {

// The codec base with the table built, optionally behind rows of a derived
// codec the way the concrete codec places them.
class TestCodec : public VELMMediaMovieCodec {
  public:
    using VELMMediaMovieCodec::CreateListOfAvailableMovieFormats;
    using VELMMediaMovieCodec::GetMovieFromIndex;
    using VELMMediaMovieCodec::HoldMovie;
    using VELMMediaMovieCodec::LetGoOfMovie;
    using VELMMediaMovieCodec::SetError;

    TestCodec() = default;
    TestCodec(const TestCodec&) = default;
    TestCodec& operator=(const TestCodec&) = default;

    // Only the built-in rows.
    static TestCodec* WithBuiltInRows() {
        auto* codec = new TestCodec();
        codec->CreateListOfAvailableMovieFormats();
        return codec;
    }

    // Two rows of a derived codec ahead of the built-in ones.
    void BuildWithDerivedRows() {
        _formats = new VELListValVELUnicodeString();
        _suffixes = new VELListValVELUnicodeString();
        _formats->Append("VFW Codec");
        _suffixes->Append(".avi");
        _formats->Append("DirectShow Filter");
        _suffixes->Append(".mpg");
        _platformCount = 2;
        CreateListOfAvailableMovieFormats();
        _formatCount = _formats->Size();
    }

    int BuiltInCount() const { return _builtInCount; }
    int FormatCount() const { return _formatCount; }
    int PlatformCount() const { return _platformCount; }
    VELMMediaVideoParameters* TrackParameters() const { return _trackParameters; }
    void SetTrackParameters(VELMMediaVideoParameters* p) { _trackParameters = p; }
    const VELMMediaAVIGenerator* Generator() const { return _aviGenerator; }
    const VELMMediaAVIInterpreter* Interpreter() const { return _aviInterpreter; }
    const VELString& AudioFile() const { return _audioFile; }
    int AudioPending() const { return _audioPending; }
    int ErrorReturnCode() const { return _errorReturnCode; }
};

// Owns a codec: gives it back instead of deleting it.
struct CodecReleaser {
    void operator()(VELMMediaMovieCodec* codec) const { codec->Release(); }
};
using CodecPtr = std::unique_ptr<TestCodec, CodecReleaser>;

// Parameters whose link to a stream record a test can set.
class LinkableParameters : public VELMMediaVideoParameters {
  public:
    using VELMMediaVideoParameters::GetTrackImage;
    using VELMMediaVideoParameters::SetTrackImage;
};

// Chooses the operating-system family that the host reports.
class ScopedFamily {
  public:
    explicit ScopedFamily(uint16_t family) { VELSetOperatingSystemFamily(family); }
    ~ScopedFamily() { VELSetOperatingSystemFamily(0); }
};

// A moving test picture, RGBA, with red, green, blue and alpha all different
// so that swapped channels or flipped rows show.
inline std::vector<unsigned char> MovingPicture(int width, int height, int frame,
                                                int bytesPerPixel = 4) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * bytesPerPixel);
    unsigned char* p = pixels.data();
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            *p++ = static_cast<unsigned char>(x * 7 + frame * 3);
            *p++ = static_cast<unsigned char>(y * 5 + frame);
            *p++ = static_cast<unsigned char>(x + 2 * y + frame * 11);
            if (bytesPerPixel == 4)
                *p++ = static_cast<unsigned char>(200 + frame);
        }
    }
    return pixels;
}

// A smooth picture that JPEG keeps within a few levels: light red at the top
// fading to dark at the bottom (rows are stored bottom first), blue the other
// way, green across, so that a flip or a channel swap would show.
inline std::vector<unsigned char> SmoothPicture(int width, int height, int bytesPerPixel) {
    std::vector<unsigned char> pixels(static_cast<size_t>(width) * height * bytesPerPixel);
    unsigned char* p = pixels.data();
    const int rows = height > 1 ? height - 1 : 1;
    const int columns = width > 1 ? width - 1 : 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            *p++ = static_cast<unsigned char>(40 + 180 * y / rows);
            *p++ = static_cast<unsigned char>(60 + 100 * x / columns);
            *p++ = static_cast<unsigned char>(200 - 120 * y / rows);
            if (bytesPerPixel == 4)
                *p++ = 255;
        }
    }
    return pixels;
}

// The picture with its rows in the other order.
inline std::vector<unsigned char> Flipped(const std::vector<unsigned char>& pixels, int width,
                                          int height, int bytesPerPixel) {
    std::vector<unsigned char> out(pixels.size());
    const size_t row = static_cast<size_t>(width) * bytesPerPixel;
    for (int y = 0; y < height; ++y)
        std::copy(pixels.begin() + y * row, pixels.begin() + (y + 1) * row,
                  out.begin() + (height - 1 - y) * row);
    return out;
}

}  // namespace velmtest
