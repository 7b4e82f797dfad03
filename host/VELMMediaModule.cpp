#include "host/VELMMediaExport.h"

// The module marker that the host's loader looks up.
extern "C" VELM_EXPORT int ORVANE_LABS_QEX2_INTERNAL_VELMMediaBase() {
    return 1;
}
