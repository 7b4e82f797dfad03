// Path and time helpers for the application's other modules. Each text result
// lives in a buffer of its own function that the next call of the same
// function on the same thread overwrites (every thread has its own buffers,
// valid until the thread ends); callers copy it and never free it. Both '/' and '\\'
// count as separators; where a separator is appended, it is the native '/'.
#pragma once

#include "host/VELMMediaExport.h"

extern "C" {

// The current directory followed by a separator.
VELM_EXPORT char* VELGetCurrentDirectory();
// The directory name cut to 260 characters with a separator at the end; null
// for null.
VELM_EXPORT char* VELGetValidDirectory(const char* directory);
// Milliseconds since 1970 modulo 2^32, read as a signed 32-bit value.
VELM_EXPORT int GetTimeInMilliSeconds();
// The path shortened to maxLength characters with a run of dots in the
// middle when it is longer; null for a null or empty path. A maxLength of 0
// or less, or over 260, means 40. Input of any length is accepted; when head
// and tail leave no room the result can be longer than maxLength.
VELM_EXPORT char* resizePath(const char* path, int maxLength);
}
