// Setter of the AVI writer's seam (host/VELTestSeams.h).
#include "host/VELTestSeams.h"

void velseams::SetAviFrameWriteFails(int frame) {
    g_aviFrameWriteFails = frame;
}
