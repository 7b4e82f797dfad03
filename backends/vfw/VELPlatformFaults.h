// Fault injection and version answers for the platform layers.
//
// Every operation of backends/vfw and backends/dshow asks this registry, by
// its platform name, whether the call must fail; a test makes any of them
// fail with the result the real platform would give, so that every error path
// of an engine can be driven without broken files or machines:
//
//     VELPlatformFaults::Set("AVIStreamWrite", AVIERR_FILEWRITE);   // every call
//     VELPlatformFaults::SetOnce("AVIFileOpenW", AVIERR_FILEOPEN);  // next call only
//     VELPlatformFaults::SetOnce("AVIStreamWrite", 1, 4);           // 5th call only
//     ...
//     VELPlatformFaults::Reset();  // faults, counters and answers to defaults
//
// Names are those of the platform calls ("AVIFileOpenW", "ICLocate",
// "GetVersionExW", "CoCreateInstance") and, for the DirectShow interfaces,
// "Interface::Method" ("IMediaControl::Run", "IRenderEngine::ConnectFrontEnd").
// CoCreateInstance is also asked under "CoCreateInstance(CLSID_Name)" so that
// one class can be made to fail alone. A failing call does nothing else: it
// returns the chosen result (or null / 0 / FALSE for calls that return a
// pointer, a handle or a count; see each header). Calls() counts every call
// of an operation since the last Reset, failed or not.
//
// The version answers are the platform's replies to its version queries;
// tests set them to older or server editions.
//
// Only the test programs carry this registry (VELPlatformFaults.cpp, in the
// test-only library velm_test_seams). The shared library and every other
// program get VELPlatformFaultsNone.cpp instead: nothing fails, the versions
// are the defaults, and the setters do not exist.
#pragma once

#include <cstdint>

class VELPlatformFaults {
  public:
    // The default version answers.
    static constexpr uint32_t kDefaultVideoForWindowsVersion = 0x010A0000u;  // 1.10
    static constexpr uint32_t kDefaultOsMajor = 10;
    static constexpr uint32_t kDefaultOsMinor = 0;
    static constexpr uint32_t kDefaultOsBuild = 19045;
    static constexpr uint8_t kWorkstation = 1;

    // Every later call of the operation fails with the result until Clear or
    // Reset.
    static void Set(const char* operation, int32_t result);
    // After `skip` further calls pass, the next one fails with the result;
    // the calls after it pass again.
    static void SetOnce(const char* operation, int32_t result, int skip = 0);
    // Removes the operation's fault (its call count stays).
    static void Clear(const char* operation);
    // Removes every fault, zeroes the call counts and restores the default
    // version answers.
    static void Reset();
    // Calls of the operation since the last Reset.
    static int Calls(const char* operation);

    // Asked by the layers at the start of each operation: counts the call and
    // returns true with *result set when it must fail.
    static bool Fails(const char* operation, int32_t* result);

    // VideoForWindowsVersion's answer: the version 0xMMmm in the high 16 bits
    // (default 0x010A0000, version 1.10).
    static void SetVideoForWindowsVersion(uint32_t answer);
    static uint32_t VideoForWindowsVersion();

    // GetVersionExW's answer (default 10.0, build 19045, workstation = 1;
    // server editions are 2 and 3).
    static void SetOperatingSystemVersion(uint32_t major, uint32_t minor, uint8_t productType);
    static void OperatingSystemVersion(uint32_t* major, uint32_t* minor, uint32_t* build,
                                       uint8_t* productType);
};
