#pragma once
// Fixed values of a run that only change its speed, never its output.

#include <cstddef>

namespace cylmosaic {

// Allocations up to this size come from the heap rather than their own
// mapping (glibc's upper bound for the mmap threshold on 64-bit systems):
// every per-frame image of the run's sizes, but not the canvas.
inline constexpr int kHeapImageBytes = 32 * 1024 * 1024;

// Free memory at the top of the heap is kept up to this size rather than
// given back to the system (glibc's default is 128 KiB): several frame-sized
// images, so that the next frame finds them without a page fault. On a
// 20 x 20 set 512 MiB measured the same within a shared machine's noise.
inline constexpr int kHeapKeptBytes = 64 * 1024 * 1024;

// The blended window is converted back into the canvas in bands of this
// many rows at once.
inline constexpr int kConvertRows = 64;

// The window's edge map is classed in strips of this many rows; each
// blurs and differentiates a few rows more than it classes.
inline constexpr int kEdgeStripRows = 64;

}  // namespace cylmosaic
