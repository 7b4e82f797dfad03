#include "host/VELTestSeams.h"

// 0 restores the real family.
void VELSetOperatingSystemFamily(uint16_t family) {
    velseams::g_operatingSystemFamily = family;
}
