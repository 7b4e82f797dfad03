// Symbol export of the VELMMediaBase shared library. The library is built with
// hidden default visibility; every class and free function that callers use
// carries VELM_EXPORT.
#pragma once

#define VELM_EXPORT __attribute__((visibility("default")))
// A member of an exported class that stays inside the library.
#define VELM_PRIVATE __attribute__((visibility("hidden")))
