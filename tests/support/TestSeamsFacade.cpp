// Setters of the library's test seams (host/VELTestSeams.h). Each seam is in a
// file of its own, so that a test program pulls only the layers whose seams it
// sets.
#include "host/VELTestSeams.h"

void velseams::SetCodecCreationFails(bool fails) {
    g_codecCreationFails = fails;
}
