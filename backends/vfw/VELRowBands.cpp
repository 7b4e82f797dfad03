/*
 * Splits a picture into bands of whole row pairs, runs the callback on them through the shared
 * pool and merges their answers into one flag.
 */
#include "backends/vfw/VELRowBands.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "util/VELMMediaThreadPool.h"

namespace velplatform {

namespace {

// The fewest pixels worth a band of their own.
constexpr int64_t kPixelsABand = 16384;

}  // namespace

bool InRowBands(int width, int height, int threads, const std::function<bool(int, int)>& band) {
    const int64_t pixels = static_cast<int64_t>(width) * height;
    const int bands = static_cast<int>(std::clamp<int64_t>(
        std::min<int64_t>(pixels / kPixelsABand, (height + 1) / 2), 1, 2 * std::max(threads, 1)));
    if (bands <= 1 || threads <= 1)
        return band(0, height);
    const int pairs = (height + 1) / 2;
    std::atomic<bool> failed{false};
    VELMMediaThreadPool::Get().RunParts(bands, threads - 1, [&](int part) {
        // One band's end is the next one's start by the same formula: 1080 rows in 8 bands begin
        // at 0, 134, 270.
        const int first = 2 * (pairs * part / bands);
        // An odd height makes the last pair overshoot by one row, hence the min.
        const int end = std::min(height, 2 * (pairs * (part + 1) / bands));
        if (!band(first, end))
            failed = true;
    });
    return !failed;
}

}  // namespace velplatform
