// The camera's lens: its calibration file, the exact undistortion of a
// frame, and a diagnostic estimate of k1 from the links.

#include <opencv2/core/persistence.hpp>

#include <cmath>
#include <sstream>

#include <Eigen/Dense>

#include "global/camera.h"
#include "global/camera_constants.h"

namespace cylmosaic::global {

namespace {

[[noreturn]] void fail(const std::string& path, const std::string& why) {
  throw CameraFileError(path + ": " + why);
}

}  // namespace

// Each check relies on the earlier ones, so their order matters: shape before conversion,
// conversion before the values are read. Distortion and image size are optional, and when absent
// their members of Lens stay as constructed.
Lens readLens(const std::string& path) {
  Lens lens;
  cv::FileStorage fs;
  try {
    if (!fs.open(path, cv::FileStorage::READ)) fail(path, "cannot read it as a calibration file");
  } catch (const cv::Exception&) {
    fail(path, "not a calibration file (YAML or XML as cv::FileStorage writes it)");
  }
  cv::Mat matrix, coefficients;
  try {
    // A key missing from the file leaves its matrix empty instead of throwing, so absence is dealt
    // with by the empty() tests below.
    fs["camera_matrix"] >> matrix;
    fs["distortion_coefficients"] >> coefficients;
  } catch (const cv::Exception&) {
    fail(path, "camera_matrix or distortion_coefficients is not a matrix");
  }
  if (matrix.empty()) fail(path, "no camera_matrix");
  if (matrix.rows != 3 || matrix.cols != 3) fail(path, "camera_matrix is not 3 x 3");
  matrix.convertTo(matrix, CV_64F);
  lens.matrix = cv::Matx33d(matrix);
  const cv::Matx33d& k = lens.matrix;
  // The focal lengths are tested as !(> 0) so that NaN is refused too. Skew, k(0, 1), may be
  // nonzero; distortPixel and lensForFrame both carry it.
  if (!(k(0, 0) > 0 && k(1, 1) > 0) || k(2, 0) != 0 || k(2, 1) != 0 || k(2, 2) != 1 || k(1, 0) != 0) {
    fail(path, "camera_matrix is not a camera matrix (positive focal lengths, last row 0 0 1)");
  }
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      if (!std::isfinite(k(i, j))) fail(path, "camera_matrix has a value that is not finite");
    }
  }
  if (!coefficients.empty()) {
    if (coefficients.rows != 1 && coefficients.cols != 1) fail(path, "distortion_coefficients is not a vector");
    // at<double> below reads the raw elements, so a vector stored as float or integer must become
    // double first.
    coefficients.convertTo(coefficients, CV_64F);
    const int n = static_cast<int>(coefficients.total());
    if (n != 4 && n != 5 && n != 8) {
      fail(path, "distortion_coefficients has " + std::to_string(n) +
                     " values; the radial-tangential model takes 4, 5 or 8");
    }
    for (int i = 0; i < n; ++i) {
      lens.k[i] = coefficients.at<double>(i);
      if (!std::isfinite(lens.k[i])) fail(path, "distortion_coefficients has a value that is not finite");
    }
  }
  const cv::FileNode w = fs["image_width"], h = fs["image_height"];
  // The size is given whole or not at all: one of the two keys alone is an error.
  if (!w.empty() || !h.empty()) {
    if (w.empty() || h.empty() || !w.isInt() || !h.isInt() || static_cast<int>(w) <= 0 ||
        static_cast<int>(h) <= 0) {
      fail(path, "image_width and image_height must both be positive whole numbers");
    }
    lens.imageSize = {static_cast<int>(w), static_cast<int>(h)};
  }
  return lens;
}

// Goes from an ideal pixel to where the lens shows it; y is normalised first because the skew term
// of x needs it. With focal lengths 1000, centre (500, 500) and only k[0] = 0.1, ideal (1000, 500)
// gives x = 0.5, r2 = 0.25, radial = 1.025, and so (1012.5, 500).
cv::Point2d distortPixel(const Lens& lens, const cv::Point2d& ideal) {
  const cv::Matx33d& m = lens.matrix;
  const double y = (ideal.y - m(1, 2)) / m(1, 1);
  const double x = (ideal.x - m(0, 2) - m(0, 1) * y) / m(0, 0);
  const double* k = lens.k;
  const double r2 = x * x + y * y;
  const double radial = (1 + r2 * (k[0] + r2 * (k[1] + r2 * k[4]))) / (1 + r2 * (k[5] + r2 * (k[6] + r2 * k[7])));
  const double xd = x * radial + 2 * k[2] * x * y + k[3] * (r2 + 2 * x * x);
  const double yd = y * radial + k[2] * (r2 + 2 * y * y) + 2 * k[3] * x * y;
  return {m(0, 0) * xd + m(0, 1) * yd + m(0, 2), m(1, 1) * yd + m(1, 2)};
}

// Only the matrix is scaled: the distortion coefficients act on normalised coordinates, which do
// not depend on the pixel size. A lens without an image size is returned unchanged.
Lens lensForFrame(const Lens& lens, const cv::Size& frame) {
  if (lens.imageSize.empty() || lens.imageSize == frame) return lens;
  Lens scaled = lens;
  const double sx = static_cast<double>(frame.width) / lens.imageSize.width;
  const double sy = static_cast<double>(frame.height) / lens.imageSize.height;
  // Pixel centres: x' + 0.5 = (x + 0.5) * s.
  scaled.matrix(0, 0) *= sx;
  scaled.matrix(0, 1) *= sx;
  // Halving a width of 1000 takes the centre 499.5 to 500 * 0.5 - 0.5 = 249.5, again the middle of
  // the frame.
  scaled.matrix(0, 2) = (lens.matrix(0, 2) + 0.5) * sx - 0.5;
  scaled.matrix(1, 1) *= sy;
  scaled.matrix(1, 2) = (lens.matrix(1, 2) + 0.5) * sy - 0.5;
  scaled.imageSize = frame;
  return scaled;
}

// Walks the output pixels and looks each one up in the seen frame, so distortPixel needs no
// inverse and the output has no holes. The lens is used as given, so it must already fit this
// frame size (see lensForFrame).
cv::Mat undistortFrame(const cv::Mat& frame, const Lens& lens) {
  CV_Assert(frame.type() == CV_8UC1);
  cv::Mat out(frame.size(), CV_8UC1);
  cv::parallel_for_(cv::Range(0, frame.rows), [&](const cv::Range& rows) {
    for (int v = rows.start; v < rows.end; ++v) {
      uchar* o = out.ptr<uchar>(v);
      for (int u = 0; u < frame.cols; ++u) {
        const cv::Point2d d = distortPixel(lens, {static_cast<double>(u), static_cast<double>(v)});
        // Written as a negated range test so that a NaN position also ends up black instead of
        // being sampled.
        if (!(d.x >= 0 && d.y >= 0 && d.x <= frame.cols - 1 && d.y <= frame.rows - 1)) {
          o[u] = 0;
          continue;
        }
        o[u] = cv::saturate_cast<uchar>(bilinearAt(frame, d.x, d.y));
      }
    }
  });
  return out;
}

// On false, k1 and error are left untouched.
bool estimateK1(const std::vector<Link>& links, const RigidSolution& s, const cv::Size& frame,
                double focal, double& k1, double& error) {
  // A frame's pixel q seen through k1 lies at q + k1 * r2 * (q - c) (r2 in
  // the focal length's units): the residual of a correspondence is, to first
  // order, linear in k1. One unknown, least squares over all kept patches.
  const cv::Point2d c((frame.width - 1) / 2.0, (frame.height - 1) / 2.0);
  double hh = 0, hb = 0, rr = 0;
  std::size_t count = 0;
  // Pixels of displacement per unit of k1: with focal 1000, a point 500 px from the centre gives
  // 500 * 0.25 = 125, so k1 = 0.1 moves it 12.5 px.
  auto bend = [&](const cv::Point2d& q) {
    const cv::Point2d d = q - c;
    return d * ((d.x * d.x + d.y * d.y) / (focal * focal));
  };
  auto turned = [](double roll, const cv::Point2d& v) {
    return cv::Point2d(std::cos(roll) * v.x - std::sin(roll) * v.y, std::sin(roll) * v.x + std::cos(roll) * v.y);
  };
  for (const Link& l : links) {
    // Links across the seam would need the turn; the others are plenty.
    if (l.status != LinkStatus::Kept || l.turns != 0) continue;
    const std::size_t i = static_cast<std::size_t>(l.first), j = static_cast<std::size_t>(l.second);
    const double ri = s.rolls.empty() ? 0 : s.rolls[i], rj = s.rolls.empty() ? 0 : s.rolls[j];
    for (const PatchMatch& p : l.patches) {
      // Residual after the solve, and how it moves with k1: the ideal
      // pixel of a seen one q is q - k1 * bend(q).
      const cv::Point2d r = canvasPoint(s.places[i], ri, c, p.a) - canvasPoint(s.places[j], rj, c, p.b);
      // Putting q - k1 * bend(q) into both ends turns the residual into r + k1 * g, hence b minus
      // a here, opposite to r.
      const cv::Point2d g = turned(rj, bend(p.b)) - turned(ri, bend(p.a));
      hh += p.weight * g.dot(g);
      hb += p.weight * g.dot(r);
      rr += p.weight * r.dot(r);
      ++count;
    }
  }
  // hh is zero when no patch pair's residual responds to k1, and the division below would then be
  // meaningless.
  if (count < 3 || !(hh > 0)) return false;
  // Minimum of the weighted sum of |r + k1 * g|^2, which is rr + 2 * k1 * hb + k1^2 * hh.
  k1 = -hb / hh;
  // What remains of rr at that minimum, clamped because rounding can push it below zero. With hh =
  // 4, hb = -2, rr = 5 and 5 patches, k1 = 0.5, sigma2 = (5 - 1) / 4 = 1 and error = 0.5.
  const double sigma2 = std::max(0.0, rr - hb * hb / hh) / static_cast<double>(count - 1);
  // Weights sum to about one per link: the residual variance per unit weight.
  error = std::sqrt(sigma2 / hh);
  return true;
}

}  // namespace cylmosaic::global
