#pragma once
// Fixed values of a run that only change its speed, never its output.

#include <cstddef>

namespace cylmosaic {

// Allocations up to this size come from the heap rather than their own
// mapping (glibc's upper bound for the mmap threshold on 64-bit systems):
// every per-frame image of the run's sizes, but not the canvas.
inline constexpr int kHeapImageBytes = 32 * 1024 * 1024;

// Free heap memory kept rather than given back to the system: a frame's
// working set of large images, with room to spare.
inline constexpr int kHeapKeptBytes = 64 * 1024 * 1024;

// Row bands of the window's blur are at least this high.
inline constexpr int kMinBlurBandRows = 64;

}  // namespace cylmosaic
