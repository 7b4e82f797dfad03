// A picture's rows converted in bands at once, on the caller's thread and the
// pool's free workers. Private to the platform layers.
#pragma once

#include <functional>

namespace velplatform {

// Calls band(first, end) for bands of rows first .. end - 1 that cover rows
// 0 .. height - 1: bands of an even number of rows (but the last), not so
// thin that handing them over costs more than converting them, at most two
// for each of `threads`. They run at once on the caller's thread and on up
// to threads - 1 pool workers that are free (the caller never waits for a
// busy one); with one band or one thread, band(0, height) on the caller's.
// True when every band answered true.
bool InRowBands(int width, int height, int threads, const std::function<bool(int, int)>& band);

}  // namespace velplatform
