#pragma once
// Fixed values of global registration, named by what they are for.

#include <cstddef>

namespace cylmosaic::global {

// Two snapshots are linked when their nominal places overlap by at least
// this many pixels along both axes.
inline constexpr double kMinLinkOverlap = 60;

// On dense sets a frame overlaps hundreds of others: each keeps the
// neighbours it overlaps most, this many in each of this many directions
// (sectors of the offset's angle). A grid of the usual overlaps has at
// most three in a direction, so all its pairs stay linked.
inline constexpr int kLinkDirections = 8;
inline constexpr std::size_t kLinksPerDirection = 4;

// Largest error of one sidecar position, in footprint units per axis. A
// link's offset may depart from the nominal one by twice this.
inline constexpr double kLargestSensorError = 1.0;

// Features: gradient magnitude after a Gaussian of this sigma; weak links
// are tried once more with the coarser one.
inline constexpr double kFeatureSigma = 1.0;
inline constexpr double kCoarseFeatureSigma = 3.0;

// Coarse search runs on features shrunk by this factor.
inline constexpr double kCoarseScale = 0.5;
// The coarse template is never cut below this many pixels per axis.
inline constexpr int kMinTemplateSide = 32;
// Fine search: this many pixels around the coarse peak.
inline constexpr int kFineRadius = 3;
// Fine searches after shifting both frames by the fractional part.
inline constexpr int kRefinements = 1;

// A link whose confidence (NCC of the features after the shift) is below
// this is dropped.
inline constexpr double kMinConfidence = 0.4;
// A link whose overlap has a mean gradient magnitude below this (gray
// levels per pixel) has no texture to measure and is dropped.
inline constexpr double kMinTexture = 3.0;
// Mean gradient magnitude at which a link gets its full weight.
inline constexpr double kFullWeightTexture = 20.0;

// Solve: the pull of each frame toward its sidecar place, relative to a
// full-weight link; the Huber loss's threshold; links whose residual stays
// above kMaxResidual pixels are dropped and the solve repeated.
inline constexpr double kPriorWeight = 1e-4;
inline constexpr double kHuberDelta = 0.5;
inline constexpr double kMaxResidual = 2.0;
inline constexpr int kReweightings = 12;
inline constexpr int kMaxSolveRounds = 8;

// A run warns (and ends with status 3) when more than this share of the
// measured links (those with images and texture) was dropped.
inline constexpr double kMaxDroppedShare = 0.25;

// Links are measured in batches of this many frames down the depth, so
// that a long survey holds only a band of frames at a time. The frames held
// (each with its float features, 5 bytes a pixel) are the largest part of
// the global mode's peak memory: 32 holds about a third fewer than 64 on a
// grid of 20 frames a row, and the batches stay long enough to keep every
// core busy.
inline constexpr std::size_t kFramesPerBatch = 32;

// The memory of a registration (registrationMemory), measured with some
// room: bytes per frame of its tables beside its names (snapshot, lookup,
// places, graph, report row), per link of its links.csv row beside the two
// names, per pixel of a held frame (8-bit frame and float features) and of
// each thread's work on a link, and of the solve per triplet, per entry of
// the normal matrix and its factor, and per frame.
inline constexpr double kFrameTableBytes = 600;
inline constexpr double kLinkRowBytes = 260;
inline constexpr double kHeldFrameBytesPerPixel = 5;
inline constexpr double kLinkWorkBytesPerPixel = 40;
inline constexpr double kTripletBytes = 16;
inline constexpr double kSolveBytesPerEntry = 200;
inline constexpr double kSolveBytesPerFrame = 200;

// Output file of the links.
inline constexpr const char* kLinksFile = "links.csv";

}  // namespace cylmosaic::global
