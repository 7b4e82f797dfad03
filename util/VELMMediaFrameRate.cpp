#include "util/VELMMediaFrameRate.h"

#include <cmath>

namespace {

// A float holds a rate to about 6e-8 of itself: a rate that close to a whole
// number is that number.
constexpr double kWholeTolerance = 1e-7;
// The NTSC rates are written n * 0.999 as often as n / 1.001 (29.97 for
// 29.97002997...): both are within n * 1e-6 of n when multiplied by 1.001.
constexpr double kNtscTolerance = 2e-6;
constexpr double kMaxRate = 4294967295.0;
// The family's members are film and television rates; above this the
// tolerance would take in rates such as 2500.5 that only look like one.
constexpr double kMaxNtscWhole = 1000.0;

// The fraction nearest to x whose scale is at most maxScale (the last
// continued-fraction convergent within the bound, or the best semiconvergent
// past it).
void NearestFraction(double x, int64_t maxScale, int64_t* num, int64_t* den) {
    int64_t p0 = 0, q0 = 1, p1 = 1, q1 = 0;
    double rest = x;
    for (;;) {
        const double a = std::floor(rest);
        if (static_cast<double>(q0) + a * static_cast<double>(q1) > static_cast<double>(maxScale))
            break;
        const auto whole = static_cast<int64_t>(a);
        const int64_t p2 = p0 + whole * p1;
        const int64_t q2 = q0 + whole * q1;
        p0 = p1;
        q0 = q1;
        p1 = p2;
        q1 = q2;
        const double fraction = rest - a;
        if (fraction < 1e-12)
            break;
        rest = 1.0 / fraction;
    }
    if (q1 == 0) {  // x itself is beyond the bound's first step
        *num = static_cast<int64_t>(std::llround(x));
        *den = 1;
        return;
    }
    // The semiconvergent with the largest scale the bound allows.
    const int64_t k = (maxScale - q0) / q1;
    const int64_t ps = p0 + k * p1, qs = q0 + k * q1;
    const double convergentError = std::fabs(x - static_cast<double>(p1) / static_cast<double>(q1));
    const double semiError = std::fabs(x - static_cast<double>(ps) / static_cast<double>(qs));
    if (k > 0 && semiError < convergentError) {
        *num = ps;
        *den = qs;
    } else {
        *num = p1;
        *den = q1;
    }
}

}  // namespace

bool VELFrameRateFromFramesPerSecond(double framesPerSecond, VELMMediaFrameRate* rate) {
    if (!rate)
        return false;
    rate->rate = 0;
    rate->scale = 1;
    if (!std::isfinite(framesPerSecond) || framesPerSecond <= 0.0 || framesPerSecond > kMaxRate)
        return false;

    const double whole = std::round(framesPerSecond);
    if (whole >= 1.0 && std::fabs(framesPerSecond - whole) <= kWholeTolerance * framesPerSecond) {
        rate->rate = static_cast<uint32_t>(whole);
        return true;
    }

    const double ntsc = std::round(framesPerSecond * 1.001);
    if (ntsc >= 1.0 && ntsc <= kMaxNtscWhole &&
        std::fabs(framesPerSecond * 1.001 - ntsc) <= kNtscTolerance * ntsc) {
        rate->rate = static_cast<uint32_t>(ntsc) * 1000u;
        rate->scale = 1001;
        return true;
    }

    int64_t num = 0, den = 1;
    NearestFraction(framesPerSecond, kVELMaxFrameRateScale, &num, &den);
    if (num < 1 || static_cast<double>(num) > kMaxRate || den < 1) {
        // Too slow for a thousandth of a frame a second, or too fast for 32
        // bits: no rate / scale says it.
        return false;
    }
    rate->rate = static_cast<uint32_t>(num);
    rate->scale = static_cast<uint32_t>(den);
    return true;
}
