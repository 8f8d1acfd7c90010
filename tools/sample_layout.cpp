// Laying out a sample set.
//
// True places: the grid position (start + i x step) is the true sidecar
// position; the true canvas pixel of its top-left corner is
// round(position x scale) per axis, halves away from zero. The sidecar holds
// the true position plus a uniform error in [-perturb, perturb) per axis,
// drawn from the seed and the snapshot's index.

#include "sample_layout.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <tuple>

#include "sample_random.h"

namespace sample {

namespace {

// Separate salts give position jitter and sidecar error independent streams for the same index, so
// turning on subpixel does not change the errors drawn.
constexpr std::int64_t kSaltPerturb = 0x50455254;
constexpr std::int64_t kSaltSubpixel = 0x53554250;
// Largest move of a true position off its grid place with --subpixel, units.
constexpr double kSubpixelJitter = 0.5;

std::string number(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

void require(bool ok, const std::string& message) {
  if (!ok) throw UsageError(message);
}

void checkSize(const cv::Size& size, const char* option) {
  require(size.width > 0 && size.height > 0,
          std::string(option) + ": width and height must be positive");
  require(size.width <= kMaxImageSide && size.height <= kMaxImageSide,
          std::string(option) + ": width and height must be at most " +
              std::to_string(kMaxImageSide));
}

bool finite(const cv::Point2d& p) { return std::isfinite(p.x) && std::isfinite(p.y); }

void checkFaults(const std::vector<int>& indices, int count, const char* option) {
  for (int k : indices) {
    require(k >= 0 && k < count, std::string(option) + ": snapshot " + std::to_string(k) +
                                     " is not in the set (0 to " + std::to_string(count - 1) +
                                     ")");
  }
}

bool contains(const std::vector<int>& indices, int k) {
  return std::find(indices.begin(), indices.end(), k) != indices.end();
}

}  // namespace

// Fills in and checks a copy of the request, then places the snapshots, sizes the canvas from
// their sidecars, and last checks each true rectangle against that canvas. The order matters: the
// scales divide by a footprint already known to be positive, and the loops rely on the bounded
// grid.
SetPlan planSet(const SetConfig& request) {
  SetPlan plan;
  SetConfig& c = plan.config;
  c = request;

  require(c.cols >= 1 && c.rows >= 1, "--cols and --rows must be at least 1");
  // Multiplied as long long because two large int options could overflow before the limit is
  // tested. After this check the int count further down fits.
  require(static_cast<long long>(c.cols) * c.rows <= kMaxSnapshots,
          "--cols x --rows must be at most " + std::to_string(kMaxSnapshots));
  checkSize(c.frame, "--frame");
  // Only a size with both sides zero means "same as the frame"; a single zero side is left for
  // checkSize to reject.
  if (c.camera.width == 0 && c.camera.height == 0) c.camera = c.frame;
  checkSize(c.camera, "--camera");

  const double w = c.footprint.width;
  const double h = c.footprint.height;
  require(std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0,
          "--footprint: width and height must be positive");
  // Scales are cut to whole pixels per unit: 770 / 30 gives 25 and 605 / 20 gives 30. A footprint
  // with more units than the frame has pixels would give 0, which is refused next.
  plan.colScale = static_cast<int>(std::trunc(c.frame.width / w));
  plan.rowScale = static_cast<int>(std::trunc(c.frame.height / h));
  require(plan.colScale >= 1 && plan.rowScale >= 1,
          "--footprint: " + number(w) + "x" + number(h) + " on a " +
              std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height) +
              " frame gives a pixel scale of 0");

  if (!c.stepGiven) c.step = {0.3 * w, 0.5 * h};
  require(finite(c.start), "--start must be finite");
  require(finite(c.step) && c.step.x > 0 && c.step.y > 0, "--step must be positive");
  require(finite(c.perturb) && c.perturb.x >= 0 && c.perturb.y >= 0,
          "--perturb must not be negative");
  // Grid neighbours must pass the neighbour test by their sidecar positions,
  // which may each be off by up to the perturbation.
  require(c.anyError || c.step.x + 2 * c.perturb.x < kAngleAdjacency * w,
          "--step: angle step " + number(c.step.x) + " plus twice the error " +
              number(c.perturb.x) + " must stay under " + number(kAngleAdjacency) +
              " x footprint width = " + number(kAngleAdjacency * w));
  // The error counts twice because two neighbours may be off in opposite directions. The defaults
  // pass: 10 + 2 * 1 = 12 is under 0.9 * 20 = 18.
  require(c.anyError || c.step.y + 2 * c.perturb.y < kDepthAdjacency * h,
          "--step: depth step " + number(c.step.y) + " plus twice the error " +
              number(c.perturb.y) + " must stay under " + number(kDepthAdjacency) +
              " x footprint height = " + number(kDepthAdjacency * h));

  const double lastX = c.start.x + (c.cols - 1) * c.step.x;
  const double lastY = c.start.y + (c.rows - 1) * c.step.y;
  const double jitter = c.subpixel ? kSubpixelJitter : 0.0;
  // With wrap only the span counts, one step past the last column included, so that the last
  // column does not run into the first: 40 columns 9 degrees apart just fit. Without wrap the last
  // angle must stay below 360 even with its error and jitter.
  require(c.start.x - c.perturb.x - jitter >= 0 &&
              (c.wrap ? lastX - c.start.x + c.step.x <= kFullTurn
                      : lastX + c.perturb.x + jitter < kFullTurn),
          "--start/--step/--cols: angles " + number(c.start.x) + " to " + number(lastX) +
              " with error " + number(c.perturb.x) + " leave the turn [0, 360)");
  require(c.start.y - c.perturb.y - jitter >= 0,
          "--start: depth " + number(c.start.y) + " with error " + number(c.perturb.y) +
              " goes below 0");
  require(std::isfinite(c.drift) && std::fabs(c.drift) < 0.1, "--drift must lie in (-0.1, 0.1)");
  require(std::isfinite(c.contrast) && c.contrast > 0 && c.contrast <= 1,
          "--contrast must lie in (0, 1]");
  plan.turnPixels = static_cast<int>(kFullTurn) * plan.colScale;
  require((c.frame.height / h) * (lastY + c.perturb.y) + 2.0 * c.frame.height < kMaxCanvasSide,
          "--start/--step/--rows: the set is too deep for one canvas");

  const int count = c.cols * c.rows;
  checkFaults(c.missingImages, count, "--missing-image");
  checkFaults(c.brokenSidecars, count, "--broken-sidecar");

  double maxY = 0;
  for (int j = 0; j < c.rows; ++j) {
    for (int i = 0; i < c.cols; ++i) {
      // Row-major index, used alike for the name, the fault lists and the random keys. Changing
      // this order would change every name and draw in sets with several rows and columns.
      const int index = j * c.cols + i;
      SnapshotPlan s;
      char name[16];
      std::snprintf(name, sizeof name, "snap_%04d", index);
      s.name = name;
      s.grid = {i, j};
      s.truth = {c.start.x + i * c.step.x, c.start.y + j * c.step.y};
      if (c.subpixel) {
        Rng jitterRng(hashKeys(c.seed, kSaltSubpixel, index));
        s.truth.x += jitterRng.uniform(-kSubpixelJitter, kSubpixelJitter);
        s.truth.y += jitterRng.uniform(-kSubpixelJitter, kSubpixelJitter);
      }
      // Wrapped after the jitter, which may itself push an angle past the full turn, and before
      // the pixel place is worked out.
      if (c.wrap) s.truth.x = std::fmod(s.truth.x, kFullTurn);
      s.truthPixel = {s.truth.x * plan.colScale, s.truth.y * plan.rowScale};
      s.pixel = {static_cast<int>(std::lround(s.truthPixel.x)),
                 static_cast<int>(std::lround(s.truthPixel.y))};
      // Without subpixel the exact place is the rounded pixel, so the stated truth matches a frame
      // cut at whole pixels.
      if (!c.subpixel) s.truthPixel = {static_cast<double>(s.pixel.x), static_cast<double>(s.pixel.y)};
      Rng rng(hashKeys(c.seed, kSaltPerturb, index));
      const double ex = rng.uniform(-c.perturb.x, c.perturb.x);
      const double ey = rng.uniform(-c.perturb.y, c.perturb.y);
      // Drift scales the true depth but not the random error: at drift 0.01 a depth of 200 becomes
      // 202 plus ey.
      s.sidecar = {s.truth.x + ex, s.truth.y * (1 + c.drift) + ey};
      if (c.wrap) s.sidecar.x = std::fmod(s.sidecar.x, kFullTurn);
      // Rounds to whole units before scaling, so nominal places fall on multiples of the scale. At
      // 25 columns per degree, 10.6 degrees gives 275, not 265.
      s.nominal = {static_cast<int>(std::round(s.sidecar.x)) * plan.colScale,
                   static_cast<int>(std::round(s.sidecar.y)) * plan.rowScale};
      s.missingImage = contains(c.missingImages, index);
      s.brokenSidecar = contains(c.brokenSidecars, index);
      // A broken sidecar has no readable depth, so it must not deepen the canvas.
      if (!s.brokenSidecar) maxY = std::max(maxY, s.sidecar.y);
      plan.snapshots.push_back(s);
    }
  }

  // Uses the unrounded ratio, unlike turnPixels: a 770 px frame over 30 degrees gives 9240 + 770 =
  // 10010 columns, while the turn is 9000.
  plan.canvas = {static_cast<int>(std::trunc(c.frame.width * (kFullTurn / w))) + c.frame.width,
                 static_cast<int>(std::trunc((c.frame.height / h) * maxY)) + 2 * c.frame.height};

  const cv::Rect canvasRect({0, 0}, plan.canvas);
  for (const SnapshotPlan& s : plan.snapshots) {
    // A bilinear cut reads one pixel more on each side.
    const cv::Rect truth = c.subpixel ? cv::Rect(s.pixel - cv::Point(1, 1), c.frame + cv::Size(2, 2))
                                      : cv::Rect(s.pixel, c.frame);
    // The intersection equals the rectangle only when it lies wholly inside. This can fail because
    // the canvas height comes from readable sidecars, not true depths, for example when the
    // deepest sidecars are broken.
    require((truth & canvasRect) == truth,
            s.name + " at canvas pixel (" + std::to_string(s.pixel.x) + ", " +
                std::to_string(s.pixel.y) + ") falls outside the " +
                std::to_string(plan.canvas.width) + "x" + std::to_string(plan.canvas.height) +
                " canvas");
    plan.surfaceRect = plan.surfaceRect.area() == 0 ? truth : (plan.surfaceRect | truth);
  }
  if (c.wrap) {
    // The whole turn and one frame past it, so that frames over the seam
    // are cut from the repeated start of the turn.
    plan.surfaceRect.x = 0;
    plan.surfaceRect.width = std::max(plan.surfaceRect.width, plan.turnPixels + c.frame.width + 2);
  }

  // The tool orders positions by rounded angle, then rounded depth.
  auto key = [](const SnapshotPlan& s) {
    // The angle is wrapped before rounding, so 359.7 sorts as 360, at the end, and not as 0.
    return std::make_tuple(std::lrint(std::fmod(s.sidecar.x, kFullTurn)), std::lrint(s.sidecar.y));
  };
  for (int k = 0; k < count; ++k) {
    const SnapshotPlan& s = plan.snapshots[static_cast<size_t>(k)];
    if (s.brokenSidecar) continue;
    // The strict comparison lets the lowest index win a tie. If every sidecar is broken, `first`
    // stays -1.
    if (plan.first < 0 || key(s) < key(plan.snapshots[static_cast<size_t>(plan.first)])) {
      plan.first = k;
    }
  }
  return plan;
}

}  // namespace sample
