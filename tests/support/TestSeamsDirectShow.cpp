#include "host/VELTestSeams.h"

// The next IsDirectShowInstalled asks the operating system again.
void velseams::ForgetDirectShowOperatingSystemAnswer() {
    g_directShowOperatingSystemAnswer = 0;
}
