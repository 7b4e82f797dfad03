// The platform layers' fault registry as the shipped library has it: no call
// ever fails, the version queries give the defaults, and nothing can change
// either. The settable registry is VELPlatformFaults.cpp, linked only into the
// test programs; an archive member of the test-only library that defines these
// functions comes first on their link line, so this one is not pulled there.
#include "backends/vfw/VELPlatformFaults.h"

bool VELPlatformFaults::Fails(const char*, int32_t*) {
    return false;
}

uint32_t VELPlatformFaults::VideoForWindowsVersion() {
    return kDefaultVideoForWindowsVersion;
}

void VELPlatformFaults::OperatingSystemVersion(uint32_t* major, uint32_t* minor, uint32_t* build,
                                               uint8_t* productType) {
    if (major)
        *major = kDefaultOsMajor;
    if (minor)
        *minor = kDefaultOsMinor;
    if (build)
        *build = kDefaultOsBuild;
    if (productType)
        *productType = kWorkstation;
}
