// Stand-in for the sibling audio library's player. Play reads the named WAV
// file completely before it returns (callers delete the file right after the
// call) and hands the bytes to the player that a program or a test has
// installed; by default nothing is played.
#pragma once

#include <cstdint>
#include <vector>

#include "host/VELMMediaExport.h"
#include "host/VELString.h"

class VELM_EXPORT VELMMediaAudioStream {
  public:
    // Receives the file name and its whole contents.
    using Player = void (*)(const char* file, const std::vector<uint8_t>& wav, void* context);

    // 0 when the file was read (and handed to the player when one is
    // installed), -1 when it could not be read.
    static long Play(const VELString& wavFile);
    // Installs the player (null removes it).
    static void SetPlayer(Player player, void* context);

    // Files larger than this are not read.
    static constexpr long kMaxFileBytes = 512L * 1024 * 1024;
};
