// State through which the test programs drive paths that a healthy machine
// never takes. The library only reads it. The functions that set it are built
// into the test-only library velm_test_seams (tests/support/TestSeams*.cpp),
// never into the shared library, so a program linked against the shared
// library cannot change any of it.
#pragma once

#include <atomic>
#include <cstdint>

namespace velseams {

// While set, the facade behaves as if its codec could not be allocated.
extern std::atomic<bool> g_codecCreationFails;
// The first field of the operating-system description; 0, the family the
// library runs on, unless a test chooses another.
extern std::atomic<uint16_t> g_operatingSystemFamily;
// The DirectShow engine's process-wide answer of its operating-system test
// (0: not asked yet).
extern std::atomic<int> g_directShowOperatingSystemAnswer;

// The frame of this number (from 0) that the AVI writer comes to write as
// an uncompressed frame fails as on a full disk (ENOSPC), wherever it is
// written; -1 (no frame) unless a test chooses one.
extern std::atomic<int> g_aviFrameWriteFails;
// How many more threads the shared thread pool may start before the next
// start fails as it does past the system's limit on processes; -1: no
// limit of the test's.
extern std::atomic<int> g_poolThreadStarts;

// Test programs only.
void SetCodecCreationFails(bool fails);
void SetAviFrameWriteFails(int frame);
void SetPoolThreadStarts(int starts);
void ForgetDirectShowOperatingSystemAnswer();

}  // namespace velseams

// Test programs only: the family that VELGetOperatingSystem reports.
void VELSetOperatingSystemFamily(uint16_t family);
