// The platform layers' settings, answers and faults as a fresh process finds
// them, for the test programs that link the test seams.
#pragma once

#include <cstdlib>

#include "backends/vfw/VELPlatformFaults.h"
#include "host/VELSystem.h"
#include "host/VELTestSeams.h"

namespace velmtest {

// No ADL_ODT_IN, no faults, the operating system asked again and the
// default operating system family.
inline void ResetPlatform() {
    unsetenv("ADL_ODT_IN");
    VELPlatformFaults::Reset();
    velseams::ForgetDirectShowOperatingSystemAnswer();
    VELSetOperatingSystemFamily(0);
}

}  // namespace velmtest
