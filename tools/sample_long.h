#pragma once
// Long, sparse surveys: one planned set repeated down the pipe, a fixed
// number of depth units apart. Pure computation.

#include "sample_layout.h"

namespace sample {

// Largest number of snapshots of a repeated set.
inline constexpr long long kMaxRepeatedSnapshots = 1000000;

// The snapshots of `plan` repeated `clusters` times, cluster k moved `gap`
// depth units down (truth, sidecar, pixel, exact pixel and nominal place;
// the exact pixel is the whole one, where the frame is rendered), named
// snap_NNNNNNN in order; the canvas grown to the deepest sidecar. Throws
// UsageError for a bad count or gap.
SetPlan repeatDownThePipe(const SetPlan& plan, int clusters, double gap);

}  // namespace sample
