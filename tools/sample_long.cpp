/*
 * Turns one finished plan into a deep survey by copying its snapshots along the depth axis. The
 * request is checked first, then each copy gets shifted depths and pixel rows worked out anew from
 * them, and last the canvas height follows from the deepest readable sidecar.
 */
#include "sample_long.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace sample {

SetPlan repeatDownThePipe(const SetPlan& plan, int clusters, double gap) {
  if (clusters < 1) throw UsageError("--clusters must be at least 1");
  // A whole gap shifts every copy by whole pixel rows: 100 units at 30 rows per unit is 3000 rows
  // per cluster. The negated test also rejects NaN.
  if (!(std::isfinite(gap) && gap > 0 && gap == std::trunc(gap))) {
    throw UsageError("--cluster-gap must be a positive whole number of depth units");
  }
  if (static_cast<long long>(clusters) * static_cast<long long>(plan.snapshots.size()) >
      kMaxRepeatedSnapshots) {
    throw UsageError("--clusters: at most " + std::to_string(kMaxRepeatedSnapshots) + " snapshots");
  }
  // `first` may be carried over: cluster 0 keeps its indices, and later copies are only deeper.
  SetPlan repeated = plan;
  repeated.snapshots.clear();
  double maxY = 0;
  for (int k = 0; k < clusters; ++k) {
    const double shift = k * gap;
    for (const SnapshotPlan& s : plan.snapshots) {
      SnapshotPlan moved = s;
      char name[24];
      std::snprintf(name, sizeof name, "snap_%07zu", repeated.snapshots.size());
      moved.name = name;
      moved.truth.y += shift;
      moved.sidecar.y += shift;
      moved.pixel.y = static_cast<int>(std::lround(moved.truth.y * plan.rowScale));
      // A repeated set's frames are rendered at their whole pixel: that is
      // their exact place too.
      moved.truthPixel = {static_cast<double>(moved.pixel.x), static_cast<double>(moved.pixel.y)};
      moved.nominal.y = static_cast<int>(std::round(moved.sidecar.y)) * plan.rowScale;
      if (!moved.brokenSidecar) maxY = std::max(maxY, moved.sidecar.y);
      repeated.snapshots.push_back(moved);
    }
  }
  const cv::Size frame = plan.config.frame;
  repeated.canvas.height =
      static_cast<int>(std::trunc((frame.height / plan.config.footprint.height) * maxY)) +
      2 * frame.height;
  return repeated;
}

}  // namespace sample
