// Stand-in for the sibling audio library's player of WAV files.
//
// Play reads the named file completely before it returns, because callers
// delete the file right after the call. Then:
//   - when a program or a test has installed a player, the player gets the
//     file name and its bytes, on the caller's thread;
//   - otherwise, in a build with ALSA, the sound is played on the ALSA device
//     (the "default" one unless a program chose another) by a thread of
//     its own, and Play returns at once; a new sound stops the one playing.
//     A file that is no PCM WAV, or a device that does not open, plays
//     nothing;
//   - otherwise nothing is played.
// Every operation may be called from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include "host/VELMMediaExport.h"
#include "host/VELString.h"

class VELM_EXPORT VELMMediaAudioStream {
  public:
    // Receives the file name and its whole contents.
    using Player = void (*)(const char* file, const std::vector<uint8_t>& wav, void* context);

    // 0 when the file was read (and handed on), -1 when it could not be read.
    static long Play(const VELString& wavFile);
    // Installs the player (null removes it).
    static void SetPlayer(Player player, void* context);

    // The ALSA device that sounds are played on, named as ALSA names
    // devices; null gives "default" back.
    static void SetDevice(const char* device);
    // Waits until the sound that the last Play started on the device has
    // ended. The number of sample frames the device took, or -1 when that
    // Play started none (a player is installed, no ALSA, not PCM WAV, the
    // device did not open).
    static long WaitForPlayback();
    // 1 when the library was built with ALSA.
    static int CanPlayOnDevice();

    // Files larger than this are not read.
    static constexpr long kMaxFileBytes = 512L * 1024 * 1024;
};
