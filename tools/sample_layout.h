#pragma once
// Where the snapshots of a sample set go: the grid of true positions, the
// pixel places on the mosaic canvas, and the sidecar positions with their
// error. Pure computation; writing is done by the caller.

#include <opencv2/core.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace sample {

// A request that cannot be made; the message names the option.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct SetConfig {
  int cols = 3;                       // grid positions along the angle
  int rows = 3;                       // grid positions along the depth
  cv::Point2d start{10.0, 10.0};      // first grid position, sidecar units
  bool stepGiven = false;             // otherwise 0.3 x w, 0.5 x h
  cv::Point2d step{0.0, 0.0};
  cv::Point2d perturb{1.0, 1.0};      // bound of the uniform sidecar error
  cv::Size2d footprint{30.0, 20.0};   // degrees x depth units
  cv::Size frame{770, 605};           // the tool's working frame
  cv::Size camera{0, 0};              // saved image size; empty: the frame
  std::uint64_t seed = 1;
  bool smooth = false;
  std::vector<int> missingImages;
  std::vector<int> brokenSidecars;
  // Sub-pixel truth: each true position is moved by up to half a unit per
  // axis, and its frame is cut from the surface with bilinear weights.
  bool subpixel = false;
  // Angles past a full turn wrap around: the set may cross the 0/360 seam,
  // and the surface repeats after one turn.
  bool wrap = false;
  // Contrast of the surface around mid gray (1: as rendered).
  double contrast = 1.0;
  // Encoder drift: the sidecar depths are the true ones times (1 + drift).
  double drift = 0.0;
  // Sidecar errors of any size: the neighbour test of the default mode is
  // not asked to hold.
  bool anyError = false;
};

struct SnapshotPlan {
  std::string name;        // snap_%04d
  cv::Point grid;          // (angle index, depth index)
  cv::Point2d truth;       // grid position, sidecar units
  cv::Point pixel;         // true top-left canvas pixel
  cv::Point2d truthPixel;  // the same, exact (sub-pixel when asked)
  cv::Point2d sidecar;     // truth plus the bounded error
  cv::Point nominal;       // where the tool puts it before registering
  bool missingImage = false;
  bool brokenSidecar = false;
};

struct SetPlan {
  SetConfig config;        // with step and camera filled in
  int colScale = 0;        // canvas columns per degree
  int rowScale = 0;        // canvas rows per depth unit
  cv::Size canvas;         // the canvas the tool makes for these sidecars
  cv::Rect surfaceRect;    // union of all true snapshot rectangles
  std::vector<SnapshotPlan> snapshots;
  int first = -1;          // first readable sidecar in the tool's order
  int turnPixels = 0;      // canvas columns of one full turn (360 x colScale)
};

// Largest grid the generator makes (the names have four digits).
inline constexpr int kMaxSnapshots = 10000;
// Largest canvas side the tool can write.
inline constexpr double kMaxCanvasSide = 1000000.0;
// Largest frame or camera side accepted.
inline constexpr int kMaxImageSide = 20000;
// Neighbour test of the tool: fractions of the footprint.
inline constexpr double kAngleAdjacency = 0.45;
inline constexpr double kDepthAdjacency = 0.9;
inline constexpr double kFullTurn = 360.0;

// Checks the request and lays the set out; throws UsageError.
SetPlan planSet(const SetConfig& config);

}  // namespace sample
