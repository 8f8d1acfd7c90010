// A link as a grid of patch correspondences: each patch searched by NCC of
// the features and aligned by symmetric affine Lucas-Kanade with exact
// bilinear weights; and frames laid rolled with the same weights.

#include <opencv2/imgproc.hpp>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>

#include "global/camera.h"
#include "global/camera_constants.h"
#include "global/constants.h"

namespace cylmosaic::global {

// Turns two overlapping images and a rough offset into a list of matched points. patchGrid lays
// patches over the overlap, correlates each over whole pixels and hands the hit to alignPatch,
// which refines it to sub-pixel on the intensity images; rigidMisfit then serves to drop the
// matches that do not fit one common rigid motion. One convention runs through all of it: a point
// at q in A lies at q - offset in B. rolledFrameAt stands apart from this path and resamples a
// byte frame under a shift and a roll.
float sampleAt(const cv::Mat1f& image, double x, double y) {
  x = std::clamp(x, 0.0, static_cast<double>(image.cols - 1));
  y = std::clamp(y, 0.0, static_cast<double>(image.rows - 1));
  const double x0 = std::floor(x), y0 = std::floor(y);
  const int ix = static_cast<int>(x0), iy = static_cast<int>(y0);
  // At the last column or row the neighbour would lie outside, so the edge pixel is repeated. It
  // carries no weight there: with 5 columns and x = 4, ix = jx = 4 and ax = 0.
  const int jx = std::min(ix + 1, image.cols - 1), jy = std::min(iy + 1, image.rows - 1);
  const double ax = x - x0, ay = y - y0;
  const float* r0 = image[iy];
  const float* r1 = image[jy];
  return static_cast<float>((1 - ay) * ((1 - ax) * r0[ix] + ax * r0[jx]) +
                            ay * ((1 - ax) * r1[ix] + ax * r1[jx]));
}

// Unlike sampleAt this does not clamp the position: the caller must keep x within 0..cols - 1 and
// y within 0..rows - 1, or the row pointers are read out of range. The frame must hold one byte
// per pixel.
double bilinearAt(const cv::Mat& frame, double x, double y) {
  const double x0 = std::floor(x), y0 = std::floor(y);
  const int ix = static_cast<int>(x0), iy = static_cast<int>(y0);
  const int jx = std::min(ix + 1, frame.cols - 1), jy = std::min(iy + 1, frame.rows - 1);
  const double ax = x - x0, ay = y - y0;
  const uchar* r0 = frame.ptr<uchar>(iy);
  const uchar* r1 = frame.ptr<uchar>(jy);
  return (1 - ay) * ((1 - ax) * r0[ix] + ax * r0[jx]) + ay * ((1 - ax) * r1[ix] + ax * r1[jx]);
}

// Works backwards from each output pixel to its source position, so the result has no holes. The
// roll turns about the frame's centre, after the shift is taken off. With no roll and a fraction
// of (0.25, 0), pixel 10 reads x = 9.75, a quarter of pixel 9 and three quarters of pixel 10.
cv::Mat rolledFrameAt(const cv::Mat& frame, const cv::Point2d& fraction, double rollRad) {
  CV_Assert(frame.type() == CV_8UC1);
  const double c = std::cos(rollRad), s = std::sin(rollRad);
  const cv::Point2d half((frame.cols - 1) / 2.0, (frame.rows - 1) / 2.0);
  cv::Mat out(frame.size(), CV_8UC1);
  cv::parallel_for_(cv::Range(0, frame.rows), [&](const cv::Range& rows) {
    for (int v = rows.start; v < rows.end; ++v) {
      uchar* o = out.ptr<uchar>(v);
      for (int u = 0; u < frame.cols; ++u) {
        const cv::Point2d d = cv::Point2d(u, v) - fraction - half;
        // R^-1 d.
        const double x = half.x + c * d.x + s * d.y, y = half.y - s * d.x + c * d.y;
        // Pixel centres sit on whole numbers, so the frame's area reaches half a pixel past the
        // outer centres. Positions in that half pixel take the edge value through the clamp below;
        // those beyond turn black.
        if (!(x > -0.5 && y > -0.5 && x < frame.cols - 0.5 && y < frame.rows - 0.5)) {
          o[u] = 0;
          continue;
        }
        o[u] = cv::saturate_cast<uchar>(
            bilinearAt(frame, std::clamp(x, 0.0, frame.cols - 1.0), std::clamp(y, 0.0, frame.rows - 1.0)));
      }
    }
  });
  return out;
}

namespace {

struct Sample {
  double value;
  double gx;
  double gy;
};

// Value and gradient of the bilinear surface at (x, y); false outside.
bool sampleWithGradient(const cv::Mat1f& image, double x, double y, Sample& s) {
  // The central differences read one pixel to each side. Without this margin the clamp in sampleAt
  // would flatten the gradient at the border. With 10 columns, x may run from 1 to 8.
  if (!(x >= 1 && y >= 1 && x <= image.cols - 2 && y <= image.rows - 2)) return false;
  s.value = sampleAt(image, x, y);
  s.gx = 0.5 * (sampleAt(image, x + 1, y) - sampleAt(image, x - 1, y));
  s.gy = 0.5 * (sampleAt(image, x, y + 1) - sampleAt(image, x, y - 1));
  return true;
}

// Correlation of two equally long lists, between -1 and 1 and unchanged by gain or offset. A flat
// or empty list gives 0 instead of a division by zero.
double ncc(const std::vector<double>& a, const std::vector<double>& b) {
  const double n = static_cast<double>(a.size());
  double ma = 0, mb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    ma += a[k] / n;
    mb += b[k] / n;
  }
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t k = 0; k < a.size(); ++k) {
    ab += (a[k] - ma) * (b[k] - mb);
    aa += (a[k] - ma) * (a[k] - ma);
    bb += (b[k] - mb) * (b[k] - mb);
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

}  // namespace

// Gauss-Newton on six numbers: p(0), p(1) are the shift t and p(2)..p(5) the matrix M row by row,
// all starting at zero. The match is filled in once the steps have converged and the range checks
// pass, so it can also be filled when a low NCC makes the result false.
bool alignPatch(const cv::Mat1f& a, const cv::Mat1f& b, const cv::Point2d& centre,
                const cv::Point2d& offset, int side, PatchMatch& match) {
  // The warp w(x) = t + M x splits evenly: A is read at centre + x + w/2,
  // B at centre - offset + x - w/2.
  Eigen::Matrix<double, 6, 1> p = Eigen::Matrix<double, 6, 1>::Zero();
  const int halfSide = side / 2;
  std::vector<cv::Point2d> grid;
  for (int y = -halfSide; y <= halfSide; y += kPatchStride) {
    for (int x = -halfSide; x <= halfSide; x += kPatchStride) grid.emplace_back(x, y);
  }
  std::vector<double> va, vb;
  bool converged = false;
  for (int it = 0; it < kPatchIterations; ++it) {
    std::vector<Sample> sa, sb;
    std::vector<cv::Point2d> xs;
    sa.reserve(grid.size());
    sb.reserve(grid.size());
    for (const cv::Point2d& x : grid) {
      const cv::Point2d w(p(0) + p(2) * x.x + p(3) * x.y, p(1) + p(4) * x.x + p(5) * x.y);
      Sample qa, qb;
      // A point outside either image is dropped from both, which keeps sa, sb and xs aligned index
      // by index.
      if (!sampleWithGradient(a, centre.x + x.x + w.x / 2, centre.y + x.y + w.y / 2, qa)) continue;
      if (!sampleWithGradient(b, centre.x - offset.x + x.x - w.x / 2, centre.y - offset.y + x.y - w.y / 2, qb)) {
        continue;
      }
      sa.push_back(qa);
      sb.push_back(qb);
      xs.push_back(x);
    }
    if (xs.size() < grid.size() / 2) return false;
    // Each side brought to zero mean and unit spread: gain and offset of
    // the exposure drop out.
    const double count = static_cast<double>(xs.size());
    double ma = 0, mb = 0, qa = 0, qb = 0;
    for (std::size_t k = 0; k < xs.size(); ++k) {
      ma += sa[k].value / count;
      mb += sb[k].value / count;
    }
    for (std::size_t k = 0; k < xs.size(); ++k) {
      qa += (sa[k].value - ma) * (sa[k].value - ma) / count;
      qb += (sb[k].value - mb) * (sb[k].value - mb) / count;
    }
    // A flat patch has no spread to divide by and nothing to align on.
    if (!(qa > 0 && qb > 0)) return false;
    const double ia = 1 / std::sqrt(qa), ib = 1 / std::sqrt(qb);
    Eigen::Matrix<double, 6, 6> h = Eigen::Matrix<double, 6, 6>::Zero();
    Eigen::Matrix<double, 6, 1> g = Eigen::Matrix<double, 6, 1>::Zero();
    va.assign(xs.size(), 0);
    vb.assign(xs.size(), 0);
    for (std::size_t k = 0; k < xs.size(); ++k) {
      va[k] = sa[k].value;
      vb[k] = sb[k].value;
      const double r = (sa[k].value - ma) * ia - (sb[k].value - mb) * ib;
      // The warp enters A with +w/2 and B with -w/2, and B is subtracted in the residual, so the
      // two half gradients add up.
      const double gx = 0.5 * (sa[k].gx * ia + sb[k].gx * ib);
      const double gy = 0.5 * (sa[k].gy * ia + sb[k].gy * ib);
      Eigen::Matrix<double, 6, 1> j;
      j << gx, gy, gx * xs[k].x, gx * xs[k].y, gy * xs[k].x, gy * xs[k].y;
      h += j * j.transpose();
      g += j * r;
    }
    const Eigen::Matrix<double, 6, 1> delta = h.ldlt().solve(-g);
    if (!delta.allFinite()) return false;
    p += delta;
    // Only the shift decides convergence, not the affine part. The step is already in p when the
    // loop ends; running out of iterations counts as failure.
    if (std::hypot(delta(0), delta(1)) < kPatchStep) {
      converged = true;
      break;
    }
  }
  if (!converged) return false;
  const double affine = std::max({std::fabs(p(2)), std::fabs(p(3)), std::fabs(p(4)), std::fabs(p(5))});
  if (affine > kMaxPatchAffine || std::hypot(p(0), p(1)) > 2.0 * kPatchSearchRadius) return false;
  // The shift is shared between both points: centre (100, 50), offset (80, 0) and t = (0.4, 0)
  // give a = (100.2, 50) and b = (19.8, 50), which are 80.4 apart.
  match.a = centre + cv::Point2d(p(0), p(1)) * 0.5;
  match.b = centre - offset - cv::Point2d(p(0), p(1)) * 0.5;
  match.ncc = ncc(va, vb);
  match.weight = std::max(0.0, match.ncc) * std::max(0.0, match.ncc);
  return match.ncc >= kMinPatchNcc;
}

namespace {

// Rigid motion (small roll) taking the A points onto the B points, and the
// distance of each match from it.
std::vector<double> rigidMisfit(const std::vector<PatchMatch>& m) {
  cv::Point2d ca, cb;
  for (const PatchMatch& p : m) {
    ca += p.a * (1.0 / m.size());
    cb += p.b * (1.0 / m.size());
  }
  // Sums of cross and dot products about the two centroids; their atan2 is the least-squares
  // angle. An arm (10, 0) in A seen as (0, 10) in B adds 100 to sn and 0 to cs: 90 degrees.
  double sn = 0, cs = 0;
  for (const PatchMatch& p : m) {
    const cv::Point2d da = p.a - ca, db = p.b - cb;
    sn += da.x * db.y - da.y * db.x;
    cs += da.x * db.x + da.y * db.y;
  }
  const double angle = std::atan2(sn, cs), c = std::cos(angle), s = std::sin(angle);
  std::vector<double> misfit;
  for (const PatchMatch& p : m) {
    const cv::Point2d da = p.a - ca;
    const cv::Point2d predicted = cb + cv::Point2d(c * da.x - s * da.y, s * da.x + c * da.y);
    misfit.push_back(cv::norm(predicted - p.b));
  }
  return misfit;
}

}  // namespace

std::vector<PatchMatch> patchGrid(const cv::Mat1f& a, const cv::Mat1f& b, const cv::Mat1f& intensityA,
                                  const cv::Mat1f& intensityB, const cv::Point2d& offset) {
  const cv::Point whole(static_cast<int>(std::lround(offset.x)), static_cast<int>(std::lround(offset.y)));
  // B's rectangle moved into A's coordinates. Two 100 x 60 images at offset (70, 5) share x
  // 70..100 and y 5..60.
  const cv::Rect overlap = cv::Rect(0, 0, a.cols, a.rows) & (cv::Rect(0, 0, b.cols, b.rows) + whole);
  std::vector<PatchMatch> matches;
  const int side = std::clamp(std::min(overlap.width, overlap.height) / 2, kMinPatchSide, kPatchSide);
  const int nx = overlap.width / side, ny = overlap.height / side;
  if (nx < 1 || ny < 1) return matches;
  const cv::Point2d middle(overlap.x + overlap.width / 2.0, overlap.y + overlap.height / 2.0);
  for (int gy = 0; gy < ny; ++gy) {
    for (int gx = 0; gx < nx; ++gx) {
      const cv::Point centre(overlap.x + static_cast<int>((gx + 0.5) * overlap.width / nx),
                             overlap.y + static_cast<int>((gy + 0.5) * overlap.height / ny));
      const double distance = std::hypot(centre.x - middle.x, centre.y - middle.y);
      // A roll between the frames moves points more the farther they lie from the middle, 0.01 rad
      // at 300 pixels being 3 pixels, so outer patches search wider, up to the cap.
      const int radius = std::min(kMaxPatchSearchRadius,
                                  kPatchSearchRadius + static_cast<int>(std::ceil(kPatchSearchPerPixel * distance)));
      // The template inside A, the search inside B.
      const int t = side - 2 * radius;
      if (t < kMinPatchSide / 2) continue;
      const cv::Rect templ = cv::Rect(centre.x - t / 2, centre.y - t / 2, t, t) & cv::Rect(0, 0, a.cols, a.rows);
      const cv::Rect search = cv::Rect(templ.x - whole.x - radius, templ.y - whole.y - radius,
                                       templ.width + 2 * radius, templ.height + 2 * radius) &
                              cv::Rect(0, 0, b.cols, b.rows);
      // Leaves at least three positions along each axis, so that a peak off the border can exist.
      if (search.width < templ.width + 2 || search.height < templ.height + 2) continue;
      cv::Mat map;
      cv::matchTemplate(b(search), a(templ), map, cv::TM_CCOEFF_NORMED);
      cv::patchNaNs(map, -1);
      cv::Point at;
      double best = 0;
      cv::minMaxLoc(map, nullptr, &best, nullptr, &at);
      // A peak on the border of the map may only be the slope of a higher one outside the window.
      if (at.x == 0 || at.y == 0 || at.x == map.cols - 1 || at.y == map.rows - 1) continue;
      const cv::Point2d guess = cv::Point2d(templ.tl() - (search.tl() + at));
      PatchMatch m;
      if (alignPatch(intensityA, intensityB, cv::Point2d(centre), guess, side, m)) matches.push_back(m);
    }
  }
  // Patches that disagree with the others (a texture's false match) go,
  // the worst first.
  while (matches.size() > static_cast<std::size_t>(kMinPatches)) {
    const std::vector<double> misfit = rigidMisfit(matches);
    const auto worst = std::max_element(misfit.begin(), misfit.end());
    if (*worst <= kPatchAgreement) break;
    matches.erase(matches.begin() + (worst - misfit.begin()));
  }
  if (matches.size() < static_cast<std::size_t>(kMinPatches)) matches.clear();
  return matches;
}

}  // namespace cylmosaic::global
