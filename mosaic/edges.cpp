#include "mosaic/edges.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "catalogue/constants.h"
#include "mosaic/performance.h"

namespace cylmosaic::edges {

namespace {

// Canny's thresholds on the L1 gradient magnitude, as whole numbers (the
// library floors them), and its tangent of 22.5 degrees in 17.15 fixed point.
const int kLowMagnitude = static_cast<int>(std::floor(kCannyLow));
const int kHighMagnitude = static_cast<int>(std::floor(kCannyHigh));
constexpr int kTangentShift = 15;
constexpr int kTan22 = static_cast<int>(0.4142135623730950488016887242097 * (1 << kTangentShift) + 0.5);

// A pixel's class. A strong candidate is an edge; tracing turns the weak
// candidates it reaches into strong ones; the rest is no edge.
constexpr std::uint8_t kNoEdge = 0;
constexpr std::uint8_t kWeak = 1;
constexpr std::uint8_t kStrong = 255;

void blur(const cv::Mat& src, cv::Mat& dst) {
  const cv::Size kernel(kBlurKernel, kBlurKernel);
  cv::GaussianBlur(src, dst, kernel, 0.0, 0.0, cv::BORDER_DEFAULT);
}

void canny(cv::Mat& image) { cv::Canny(image, image, kCannyLow, kCannyHigh, kCannyAperture, false); }

// The classes of the pixels of the window's rows `rows`, into `map`.
// The library's Canny: the blurred window's Sobel derivatives (replicated
// at the window's edges), their L1 magnitude (0 beyond the window), and a
// pixel above the low threshold kept when its magnitude is a maximum along
// the gradient's direction, in one of four sectors.
void classifyRows(const cv::Mat& window, const cv::Range& rows, cv::Mat& map) {
  if (rows.empty()) return;
  const int cols = window.cols;
  // The derivatives' neighbours: two rows more on either side, whole rows.
  const cv::Range blurred(std::max(rows.start - 2, 0), std::min(rows.end + 2, window.rows));
  cv::Mat smooth, dx, dy;
  blur(window.rowRange(blurred), smooth);  // a view: the blur reads the canvas around it
  cv::Sobel(smooth, dx, CV_16S, 1, 0, kCannyAperture, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(smooth, dy, CV_16S, 0, 1, kCannyAperture, 1, 0, cv::BORDER_REPLICATE);

  // The magnitudes of the rows and one more on either side, with a column
  // beyond the window on either side; 0 beyond the window.
  const int magCols = cols + 2;
  const int magRows = rows.size() + 2;
  std::vector<int> magnitude(static_cast<std::size_t>(magCols) * magRows, 0);
  for (int r = 0; r < magRows; ++r) {
    const int y = rows.start - 1 + r;
    if (y < 0 || y >= window.rows) continue;
    const short* gx = dx.ptr<short>(y - blurred.start);
    const short* gy = dy.ptr<short>(y - blurred.start);
    int* m = magnitude.data() + static_cast<std::ptrdiff_t>(r) * magCols + 1;
    for (int x = 0; x < cols; ++x) m[x] = std::abs(int{gx[x]}) + std::abs(int{gy[x]});
  }

  for (int r = 0; r < rows.size(); ++r) {
    const int y = rows.start + r;
    const int* up = magnitude.data() + static_cast<std::ptrdiff_t>(r) * magCols + 1;
    const int* mid = up + magCols;
    const int* down = mid + magCols;
    const short* gx = dx.ptr<short>(y - blurred.start);
    const short* gy = dy.ptr<short>(y - blurred.start);
    std::uint8_t* out = map.ptr<std::uint8_t>(y);
    for (int x = 0; x < cols; ++x) {
      const int m = mid[x];
      std::uint8_t cls = kNoEdge;
      if (m > kLowMagnitude) {
        const int xs = gx[x];
        const int ys = gy[x];
        const int ax = std::abs(xs);
        const int ay = std::abs(ys) << kTangentShift;
        const int tan22x = ax * kTan22;
        bool peak;
        if (ay < tan22x) {  // near horizontal
          peak = m > mid[x - 1] && m >= mid[x + 1];
        } else if (ay > tan22x + (ax << (kTangentShift + 1))) {  // near vertical
          peak = m > up[x] && m >= down[x];
        } else {  // diagonal
          const int s = (xs ^ ys) < 0 ? -1 : 1;
          peak = m > up[x - s] && m > down[x + s];
        }
        if (peak) cls = m > kHighMagnitude ? kStrong : kWeak;
      }
      out[x] = cls;
    }
  }
}

// The strip s of `rows`.
cv::Range strip(const cv::Range& rows, int s) {
  const int first = rows.start + s * kEdgeStripRows;
  return cv::Range(first, std::min(first + kEdgeStripRows, rows.end));
}

int strips(const cv::Range& rows) { return (rows.size() + kEdgeStripRows - 1) / kEdgeStripRows; }

}  // namespace

cv::Range band(int rows, int count, int b) {
  const auto at = [&](int i) { return static_cast<int>(static_cast<int64_t>(rows) * i / count); };
  return cv::Range(at(b), at(b + 1));
}

cv::Mat frameEdges(const cv::Mat& frame) {
  cv::Mat edges;
  blur(frame, edges);
  canny(edges);
  return edges;
}

cv::Mat windowEdges(const cv::Mat& window) {
  // The library blurs a whole image (not a view into a larger one) by
  // another way with other roundings than a view, and parts are views.
  if (!window.isSubmatrix()) return frameEdges(window);
  EdgeClasses classes(window.size());
  classes.classifyInParallel(window, cv::Range(0, window.rows));
  return classes.trace();
}

EdgeClasses::EdgeClasses(const cv::Size& window) : map_(window, CV_8UC1) {}

void EdgeClasses::classify(const cv::Mat& window, const cv::Range& rows) {
  CV_Assert(window.size() == map_.size() && window.type() == CV_8UC1);
  CV_Assert(rows.start >= 0 && rows.end <= window.rows);
  // In strips: the temporary derivatives stay small.
  for (int s = 0; s < strips(rows); ++s) classifyRows(window, strip(rows, s), map_);
}

void EdgeClasses::classifyInParallel(const cv::Mat& window, const cv::Range& rows) {
  CV_Assert(window.size() == map_.size() && window.type() == CV_8UC1);
  CV_Assert(rows.start >= 0 && rows.end <= window.rows);
  if (rows.empty()) return;
  cv::parallel_for_(cv::Range(0, strips(rows)), [&](const cv::Range& range) {
    for (int s = range.start; s < range.end; ++s) classifyRows(window, strip(rows, s), map_);
  });
}

cv::Mat EdgeClasses::trace() {
  // Every weak candidate 8-connected to a strong one through weak ones
  // becomes an edge: in whatever order they are reached, the same set.
  struct At {
    int x, y;
  };
  std::vector<At> stack;
  const int rows = map_.rows;
  const int cols = map_.cols;
  const auto spread = [&](At p) {
    const int x0 = std::max(p.x - 1, 0), x1 = std::min(p.x + 1, cols - 1);
    const int y0 = std::max(p.y - 1, 0), y1 = std::min(p.y + 1, rows - 1);
    for (int y = y0; y <= y1; ++y) {
      std::uint8_t* row = map_.ptr<std::uint8_t>(y);
      for (int x = x0; x <= x1; ++x) {
        if (row[x] == kWeak) {
          row[x] = kStrong;
          stack.push_back({x, y});
        }
      }
    }
  };
  for (int y = 0; y < rows; ++y) {
    const std::uint8_t* row = map_.ptr<std::uint8_t>(y);
    for (int x = 0; x < cols; ++x) {
      if (row[x] != kStrong) continue;
      spread({x, y});
      while (!stack.empty()) {
        const At p = stack.back();
        stack.pop_back();
        spread(p);
      }
    }
  }
  // Edges 255, the rest (weak candidates left over) 0.
  cv::threshold(map_, map_, kStrong - 1, 255, cv::THRESH_BINARY);
  cv::Mat edges = map_;
  map_ = cv::Mat();
  return edges;
}

namespace {

// The window's rows within kEdgeReach of the touched ones, in window
// coordinates; empty when none is.
cv::Range nearRows(const cv::Rect& window, const cv::Rect& touched) {
  if (window.empty() || touched.empty()) return cv::Range(0, 0);
  const int first = std::max(touched.y - kEdgeReach, window.y);
  const int end = std::min(touched.y + touched.height + kEdgeReach, window.y + window.height);
  if (first >= end) return cv::Range(0, 0);
  return cv::Range(first - window.y, end - window.y);
}

}  // namespace

std::vector<cv::Range> untouchedRows(const cv::Rect& window, const cv::Rect& touched) {
  std::vector<cv::Range> bands;
  if (window.empty()) return bands;
  const cv::Range near = nearRows(window, touched);
  if (near.empty()) {
    bands.emplace_back(0, window.height);
    return bands;
  }
  if (near.start > 0) bands.emplace_back(0, near.start);
  if (near.end < window.height) bands.emplace_back(near.end, window.height);
  return bands;
}

cv::Range touchedRows(const cv::Rect& window, const cv::Rect& touched) {
  return nearRows(window, touched);
}

}  // namespace cylmosaic::edges
