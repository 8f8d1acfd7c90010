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

// The TIFF writer's memory per canvas column (libvips 8.14, tiles of 256,
// a pyramid): 750 bytes with one worker, 1000 to 1300 with fifteen,
// measured on canvases 20,000 to 400,000 columns wide; with a third more.
inline constexpr double kTiffWriterBytesPerColumn = 1792;

// Threads a libvips 8.14 write starts beside the calling one, per worker
// of its pool and beyond them (the sink's write-behind thread, the
// pyramid's levels, the tile encoders), measured at 1, 2 and 4 workers:
// the tile pyramid 8, 13 and 22, the TIFF 3, 4 and 6, a downscale 1, 2, 4.
inline constexpr int kPyramidThreadsPerWorker = 5;
inline constexpr int kPyramidThreadsFixed = 3;
inline constexpr int kTiffThreadsPerWorker = 1;
inline constexpr int kTiffThreadsFixed = 2;
inline constexpr int kDownscaleThreadsPerWorker = 1;
inline constexpr int kDownscaleThreadsFixed = 0;

}  // namespace cylmosaic::bounds
