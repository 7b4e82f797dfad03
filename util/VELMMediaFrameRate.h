// Frames a second as a container keeps them: a rate over a scale (AVI's
// dwRate / dwScale, a stream's time base turned over), chosen close to the
// frames a second a caller asked for.
//
//   whole numbers         25      ->    25 / 1     (every scale stays 1)
//   the NTSC family       29.97   -> 30000 / 1001, 23.976 -> 24000 / 1001,
//                         59.94   -> 60000 / 1001  (n * 1000 / 1001)
//   anything else         12.5    ->    25 / 2     (the nearest fraction
//                                                   with a small scale)
//
// The callers' rates travel as float, so a rate is whole, or one of the NTSC
// family, when it is within what a float of it can hold.
#pragma once

#include <cstdint>

struct VELMMediaFrameRate {
    uint32_t rate = 0;   // dividend
    uint32_t scale = 1;  // divisor
    double FramesPerSecond() const {
        return scale != 0 ? static_cast<double>(rate) / static_cast<double>(scale) : 0.0;
    }
};

// The largest scale of the "anything else" rates: one thousandth of a frame
// a second can be written, and a fraction with a larger scale is no rate a
// caller means.
constexpr uint32_t kVELMaxFrameRateScale = 1000;

// The fraction for the frames a second; false (and 0 / 1) for a rate that is
// no number, not above 0, or that no 32-bit rate / scale holds.
bool VELFrameRateFromFramesPerSecond(double framesPerSecond, VELMMediaFrameRate* rate);
