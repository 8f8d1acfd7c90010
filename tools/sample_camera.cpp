// A camera's effects on a sample snapshot, and the marks of real pipe walls.

#include "sample_camera.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "sample_random.h"

namespace sample {

namespace {

// Keeps the hashes drawn here apart from those that other code makes from the same seed with its
// own salts.
constexpr std::int64_t kSaltCamera = 0x43414d45;
constexpr double kDegree = CV_PI / 180.0;
// Fixed-point iterations that invert the lens (far below 1e-9 px for the
// distortions made here).
constexpr int kUndistortIterations = 40;

// Grooves: a dark line of this profile every kGroovePeriod rows.
constexpr double kGroovePeriod = 17.0;
constexpr double kGrooveSigma = 1.6;
constexpr double kGrooveDepth = 45.0;
// Weld seams: a bright band every kWeldSpacing rows, kWeldWidth wide, with a
// ripple of beads along the turn.
constexpr int kWeldSpacing = 900;
constexpr int kWeldOffset = 450;
constexpr int kWeldWidth = 90;
constexpr double kWeldGray = 196.0;
constexpr double kWeldRipple = 10.0;
constexpr double kWeldBead = 40.0;
// Cross-hatching: lines at +-45 degrees every kHatchPeriod pixels, laid over
// the surface with this share.
constexpr double kHatchPeriod = 24.0;
constexpr double kHatchSigma = 1.5;
constexpr double kHatchShare = 0.7;
constexpr double kHatchAmplitude = 70.0;
// Patchy texture: the marks survive only in patches of about this size.
constexpr double kPatchX = 750.0;
constexpr double kPatchY = 530.0;
constexpr double kPatchBlur = 6.0;

// Uses floor, not fmod, so that the result lies in [0, period) for negative values too: -5 with
// period 24 gives 19. The cross-hatching needs this, as its gx - gy is often negative.
double wrapped(double v, double period) { return v - period * std::floor(v / period); }

// A Gaussian ridge repeated along v, with its peak of 1 at the middle of each period. With the
// groove values the peaks lie at 8.5, 25.5 and so on, and row 8 gets about 0.95.
double lineProfile(double v, double period, double sigma) {
  const double d = wrapped(v, period) - period / 2;
  return std::exp(-d * d / (2 * sigma * sigma));
}

}  // namespace

Lens lensForCorners(const cv::Size& frame, double cornerPx) {
  Lens lens;
  const double f = frame.width;
  const double cx = (frame.width - 1) / 2.0, cy = (frame.height - 1) / 2.0;
  lens.matrix = cv::Matx33d(f, 0, cx, 0, f, cy, 0, 0, 1);
  const double corner = std::hypot(cx, cy);
  // In pixels, k1 moves a point at radius r by k1 * r^3 / f^2. Solving that for -cornerPx at the
  // corner radius gives this line; a 770x605 frame and 10 px give k1 of about -0.051.
  lens.coefficients[0] = -cornerPx * f * f / (corner * corner * corner);
  return lens;
}

cv::Point2d distortPixel(const Lens& lens, const cv::Point2d& ideal) {
  const cv::Matx33d& k = lens.matrix;
  const double x = (ideal.x - k(0, 2)) / k(0, 0), y = (ideal.y - k(1, 2)) / k(1, 1);
  // The tangential terms sit between k2 and k3 in OpenCV's order, so k3 is the last element, not
  // the third.
  const double k1 = lens.coefficients[0], k2 = lens.coefficients[1], p1 = lens.coefficients[2],
               p2 = lens.coefficients[3], k3 = lens.coefficients[4];
  const double r2 = x * x + y * y;
  const double radial = 1 + r2 * (k1 + r2 * (k2 + r2 * k3));
  const double xd = x * radial + 2 * p1 * x * y + p2 * (r2 + 2 * x * x);
  const double yd = y * radial + p1 * (r2 + 2 * y * y) + 2 * p2 * x * y;
  return {k(0, 0) * xd + k(0, 2), k(1, 1) * yd + k(1, 2)};
}

cv::Point2d undistortPixel(const Lens& lens, const cv::Point2d& seen) {
  cv::Point2d ideal = seen;
  // Each pass adds what distortPixel still misses `seen` by, so an exact answer stays where it is.
  // The number of passes is fixed and there is no convergence test, so a much stronger lens needs
  // the iteration count looked at again.
  for (int i = 0; i < kUndistortIterations; ++i) ideal += seen - distortPixel(lens, ideal);
  return ideal;
}

FrameEffects frameEffects(const CameraEffects& effects, std::uint64_t seed, int index) {
  // The order of the draws is part of the result. Roll and gain each take one value even when
  // their range is zero, so switching one effect off leaves the others as they were; blur may skip
  // its draw because it comes last.
  Rng rng(hashKeys(seed, kSaltCamera, index));
  FrameEffects f;
  f.rollDeg = rng.uniform(-effects.rollDeg, effects.rollDeg);
  f.gain = 1 + rng.uniform(-effects.exposure, effects.exposure);
  f.blurPx = effects.blurPx > 0 ? rng.uniform(effects.blurPx / 3, effects.blurPx) : 0;
  return f;
}

int effectMargin(const CameraEffects& effects, const cv::Size& frame) {
  // A roll moves a corner by at most angle times half the diagonal. For 770x605 with 2 degrees, 10
  // px of distortion and 6 px of blur: 17.1 + 15 + 6 + 4, rounded up to 43.
  const double half = std::hypot(frame.width, frame.height) / 2;
  return static_cast<int>(std::ceil(std::fabs(effects.rollDeg) * kDegree * half +
                                    std::fabs(effects.distortionPx) * 1.5 + effects.blurPx + 4));
}

bool anyEffect(const CameraEffects& e) {
  return e.rollDeg != 0 || e.distortionPx != 0 || e.exposure != 0 || e.vignetting != 0 ||
         e.blurPx != 0;
}

bool anyMark(const WallMarks& m) { return m.grooves || m.weld || m.crossHatch || m.patchy; }

// Works backwards from each output pixel to its place on the surface, so the frame has no holes.
// Blur, then gain and vignetting, act on unrounded doubles.
cv::Mat cameraShot(const cv::Mat& surface, const cv::Point2d& centre, const cv::Size& frame,
                   const CameraEffects& effects, const FrameEffects& drawn, const Lens& lens) {
  const double c = std::cos(drawn.rollDeg * kDegree), s = std::sin(drawn.rollDeg * kDegree);
  const cv::Point2d half((frame.width - 1) / 2.0, (frame.height - 1) / 2.0);
  const bool distorted = effects.distortionPx != 0;
  // Blur along the depth mixes in what lies beyond the frame's top and
  // bottom rows: those rows are rendered too, and cut off after the blur.
  const int extra = drawn.blurPx > 0 ? static_cast<int>(std::ceil(drawn.blurPx / 2)) + 1 : 0;
  cv::Mat1d shot(frame.height + 2 * extra, frame.width);
  cv::parallel_for_(cv::Range(0, shot.rows), [&](const cv::Range& rows) {
    for (int row = rows.start; row < rows.end; ++row) {
      const int v = row - extra;
      for (int u = 0; u < frame.width; ++u) {
        const cv::Point2d seen(u, v);
        // The lens is undone in frame coordinates, before the offset from the centre is taken and
        // rolled. Swapping the two would turn the distortion along with the roll.
        const cv::Point2d q = (distorted ? undistortPixel(lens, seen) : seen) - half;
        const double x = centre.x + c * q.x - s * q.y, y = centre.y + s * q.x + c * q.y;
        const double x0 = std::floor(x), y0 = std::floor(y);
        const double ax = x - x0, ay = y - y0;
        const int ix = static_cast<int>(x0), iy = static_cast<int>(y0);
        // Bilinear sampling reads the next column and row even when the fraction is zero, so the
        // surface must extend one pixel past the last sampled place.
        CV_Assert(ix >= 0 && iy >= 0 && ix + 1 < surface.cols && iy + 1 < surface.rows);
        const uchar* r0 = surface.ptr<uchar>(iy) + ix;
        const uchar* r1 = surface.ptr<uchar>(iy + 1) + ix;
        shot(row, u) = (1 - ay) * ((1 - ax) * r0[0] + ax * r0[1]) + ay * ((1 - ax) * r1[0] + ax * r1[1]);
      }
    }
  });
  if (drawn.blurPx > 0) {
    // A box along the depth, its two end taps weighted by the fraction.
    const int taps = static_cast<int>(std::ceil(drawn.blurPx)) | 1;
    cv::Mat1d kernel(taps, 1, 1.0);
    // The number of taps is odd to keep the box centred. A blur of 5.5 gives 7 taps with ends of
    // 0.25, so the weights add up to 5.5 before they are normalised.
    const double end = (drawn.blurPx - (taps - 2)) / 2;
    kernel(0) = kernel(taps - 1) = std::clamp(end, 0.0, 1.0);
    kernel /= cv::sum(kernel)[0];
    cv::filter2D(shot, shot, CV_64F, kernel, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
  }
  shot = shot.rowRange(extra, extra + frame.height).clone();
  if (drawn.gain != 1 || effects.vignetting != 0) {
    const double corner2 = half.x * half.x + half.y * half.y;
    for (int v = 0; v < frame.height; ++v) {
      for (int u = 0; u < frame.width; ++u) {
        // Runs from 0 at the centre to 1 at the corners, so a vignetting of 0.3 leaves a corner
        // 0.7 of its light.
        const double r2 = ((u - half.x) * (u - half.x) + (v - half.y) * (v - half.y)) / corner2;
        shot(v, u) *= drawn.gain * (1 - effects.vignetting * r2);
      }
    }
  }
  cv::Mat out;
  shot.convertTo(out, CV_8U);
  return out;
}

void drawWallMarks(cv::Mat& image, const cv::Point& origin, const WallMarks& marks,
                   std::uint64_t seed, int turnPixels) {
  cv::Mat1d v;
  image.convertTo(v, CV_64F);
  if (marks.patchy) {
    cv::Mat1d smooth;
    cv::GaussianBlur(v, smooth, cv::Size(0, 0), kPatchBlur, kPatchBlur, cv::BORDER_REFLECT);
    const double phase = unitFromHash(hashKeys(seed, kSaltCamera, 1)) * 2 * CV_PI;
    // Whole periods per turn, so that the seam is seamless.
    const double px = turnPixels > 0 ? turnPixels / std::max(1.0, std::round(turnPixels / kPatchX))
                                     : kPatchX;
    for (int y = 0; y < v.rows; ++y) {
      for (int x = 0; x < v.cols; ++x) {
        const double gx = origin.x + x, gy = origin.y + y;
        const double m = std::sin(2 * CV_PI * gx / px + phase) * std::sin(2 * CV_PI * gy / kPatchY);
        const double keep = std::clamp(0.5 + 2.0 * m, 0.0, 1.0);
        v(y, x) = keep * v(y, x) + (1 - keep) * smooth(y, x);
      }
    }
  }
  for (int y = 0; y < v.rows; ++y) {
    const double gy = origin.y + y;
    const double groove = marks.grooves ? kGrooveDepth * lineProfile(gy, kGroovePeriod, kGrooveSigma) : 0;
    // Canvas row 1355 gives 905, wrapped to 5, which is inside the band. Using canvas rows keeps
    // the seams aligned between images with different origins.
    const int inBand = static_cast<int>(wrapped(gy - kWeldOffset, kWeldSpacing));
    const bool weld = marks.weld && inBand < kWeldWidth;
    for (int x = 0; x < v.cols; ++x) {
      const double gx = origin.x + x;
      double value = v(y, x) - groove;
      if (marks.crossHatch) {
        const double hatch = std::max(lineProfile(gx + gy, kHatchPeriod, kHatchSigma),
                                      lineProfile(gx - gy, kHatchPeriod, kHatchSigma));
        // The hatch target runs from 107 between the lines to 177 on them; the remaining 0.3 comes
        // from the surface with its grooves.
        value = (1 - kHatchShare) * value + kHatchShare * (128.0 + kHatchAmplitude * (hatch - 0.3));
      }
      if (weld) {
        const double edge = (inBand < 3 || inBand >= kWeldWidth - 3) ? -120.0 : 0.0;
        // Replaces the value instead of mixing it, so a weld hides grooves, hatching and texture.
        // Its three outer rows on each side are darkened to about 76.
        value = kWeldGray + edge + kWeldRipple * std::sin(2 * CV_PI * gx / kWeldBead);
      }
      v(y, x) = value;
    }
  }
  v.convertTo(image, CV_8U);
}

}  // namespace sample
