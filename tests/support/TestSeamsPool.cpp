/*
 * Stores the given number, unchecked, in a global seam variable.
 */
#include "host/VELTestSeams.h"

void velseams::SetPoolThreadStarts(int starts) {
    g_poolThreadStarts = starts;
}
