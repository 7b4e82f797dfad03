// What the fuzz targets set up once. Fuzzing runs quiet and quick: sounds go
// nowhere (no device, no playback thread), and pictures are limited to 1 Mi
// pixels, so that the run spends its time in the parsers rather than
// decoding huge but permitted pictures (the default limit has tests of its
// own).
#pragma once

#include <cstdint>
#include <vector>

#include "host/VELPixelImage.h"
#include "siblings/audio/VELMMediaAudioStream.h"

namespace velmfuzz {

inline void LimitPictures() {
    VELSetMaxImagePixels(int64_t{1} << 20);
}

inline void DiscardSound(const char*, const std::vector<uint8_t>&, void*) {}

// For the targets that reach the audio player.
inline void QuietAndQuick() {
    VELMMediaAudioStream::SetPlayer(DiscardSound, nullptr);
    LimitPictures();
}

}  // namespace velmfuzz
