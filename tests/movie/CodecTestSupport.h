// Helpers of the codec tests: a codec that exposes the protected table
// operations and members, and scoped settings of the host.
#pragma once

#include <cstdlib>
#include <string>

#include "host/VELSystem.h"
#include "movie/VELMMediaMovieCodec.h"

namespace velmtest {

// The codec base with the table built, optionally behind rows of a derived
// codec the way the concrete codec places them.
class TestCodec : public VELMMediaMovieCodec {
  public:
    using VELMMediaMovieCodec::CreateListOfAvailableMovieFormats;
    using VELMMediaMovieCodec::GetMovieFromIndex;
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

// Sets (or with null clears) an environment variable and restores it.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : _name(name) {
        if (const char* old = std::getenv(name)) {
            _had = true;
            _old = old;
        }
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (_had)
            setenv(_name.c_str(), _old.c_str(), 1);
        else
            unsetenv(_name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string _name;
    bool _had = false;
    std::string _old;
};

}  // namespace velmtest
