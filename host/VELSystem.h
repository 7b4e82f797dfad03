// The host framework's system services: environment, temporary directory,
// operating-system description, paths, file deletion, abnormal-end log.
#pragma once

#include <cstdint>
#include <cstdio>

#include "host/VELMMediaExport.h"
#include "host/VELString.h"

// Description of the running operating system. Only the first field is read
// by the library: 0 on Unix-like systems, non-zero on Windows.
struct VELOperatingSystem {
    uint16_t family;
    uint16_t major;
    uint16_t minor;
    char name[32];
};

// Size of each of the two buffers VELSplitPath writes.
constexpr int VEL_SPLIT_PATH_BUFFER = 256;

// The variable's value, or null when it is not set.
VELM_EXPORT const char* VELGetEnv(const char* name);

// TMPDIR when set and non-empty, else /tmp; always ends with a separator.
VELM_EXPORT VELString VELGetTempDirectory();

// Fills the record; family is 0 here unless a test has chosen another value.
VELM_EXPORT void VELGetOperatingSystem(VELOperatingSystem* record);

// Splits a path at its last separator ('/' or '\\') into the directory (with
// its final separator) and the file name, each written into a caller buffer
// of VEL_SPLIT_PATH_BUFFER bytes; a longer part is cut to fit.
VELM_EXPORT void VELSplitPath(const char* path, char* directory, char* file);

// Opens an existing file for reading ("rb") only when it is a regular file;
// null otherwise, with errno set (EINVAL for a FIFO, a device, a directory
// or a socket). Never blocks on the open: a FIFO without a writer would
// hold the caller forever, and a device may never end.
VELM_EXPORT std::FILE* VELOpenRegularFile(const char* path);
// Whether the path names a regular file (symbolic links followed), for
// readers that open files by name through another library.
VELM_EXPORT bool VELIsRegularFile(const char* path);

// Removes the file; 0 on success.
VELM_EXPORT int VELDeleteFile(const char* path);

// Writes the message as one line to the abnormal-end log (standard error).
VELM_EXPORT void VELSysLogAbend(const char* message);

// The native separator that code appends when it builds a path.
constexpr char VEL_PATH_SEPARATOR = '/';
inline bool VELIsPathSeparator(char c) {
    return c == '/' || c == '\\';
}
