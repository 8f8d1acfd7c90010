#pragma once
// Fixed limits of a run on what its inputs and its machine may cost.

namespace cylmosaic::bounds {

// Peak memory, measured (peak resident size, three to six frames, two to
// five registered; see the README): about 80 MB with tiny frames, and
// beyond the canvas some 27 bytes per search-window pixel for 770 x 605 up
// to 1000 x 8000 frames, the frames' own memory included. The figures below
// are those with a third more.
//
// Peak memory of a run beyond its images: the libraries' own heaps, the
// worker threads' stacks and the allocator's arenas.
inline constexpr double kBaseBytes = 128.0 * (1 << 20);

// Bytes per search-window pixel held at once while a frame registers and
// blends: the window's edge map and frame layer (8-bit), the blend's float
// maps, the distance transforms and their weights, the correlation spectra.
inline constexpr double kWindowBytesPerPixel = 28;

// Bytes per working-frame pixel held at once for frames: the decoded camera
// image (wide requests are scaled by 0.4, so a camera image has some six
// times the frame's pixels), the resized and equalised frame, the one read
// ahead, the edge map. A larger image that fails to decode is skipped.
inline constexpr double kFrameBytesPerPixel = 16;

// Evaluation images waiting for the writer thread, per search-window pixel:
// up to three writes, each holding a window-sized image (the frame layer or
// the float blend) by reference.
inline constexpr double kQueuedBytesPerWindowPixel = 8;

}  // namespace cylmosaic::bounds
