#include "mosaic/edges.h"

#include <opencv2/core/hal/intrin.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "catalogue/constants.h"
#include "mosaic/ahead.h"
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

// Marks the weak candidates around `p` strong, and hands each to `reached`.
template <typename Reached>
inline void spread(cv::Mat& map, EdgeClasses::Pixel p, int firstRow, int endRow,
                   const Reached& reached) {
  const int x0 = std::max(p.x - 1, 0), x1 = std::min(p.x + 1, map.cols - 1);
  const int y0 = std::max(p.y - 1, firstRow), y1 = std::min(p.y + 1, endRow - 1);
  for (int y = y0; y <= y1; ++y) {
    std::uint8_t* row = map.ptr<std::uint8_t>(y);
    for (int x = x0; x <= x1; ++x) {
      if (row[x] == kWeak) {
        row[x] = kStrong;
        reached(EdgeClasses::Pixel{x, y});
      }
    }
  }
}

// The L1 gradient magnitudes of one row; 0 on a column beyond the window
// on either side. `m` points at column 0 of a row of cols + 2.
void magnitudeRow(const short* gx, const short* gy, int cols, int* m) {
  m[-1] = m[cols] = 0;
  int x = 0;
#if CV_SIMD128
  for (; x + 8 <= cols; x += 8) {
    cv::v_uint32x4 xLow, xHigh, yLow, yHigh;
    cv::v_expand(cv::v_abs(cv::v_load(gx + x)), xLow, xHigh);
    cv::v_expand(cv::v_abs(cv::v_load(gy + x)), yLow, yHigh);
    cv::v_store(m + x, cv::v_reinterpret_as_s32(xLow + yLow));
    cv::v_store(m + x + 4, cv::v_reinterpret_as_s32(xHigh + yHigh));
  }
#endif
  for (; x < cols; ++x) m[x] = std::abs(int{gx[x]}) + std::abs(int{gy[x]});
}

// Whether any of 16 magnitudes is above the low threshold.
inline bool anyAboveLow(const int* m) {
#if CV_SIMD128
  const cv::v_int32x4 low = cv::v_setall_s32(kLowMagnitude);
  const cv::v_int32x4 above = (cv::v_load(m) > low) | (cv::v_load(m + 4) > low) |
                              (cv::v_load(m + 8) > low) | (cv::v_load(m + 12) > low);
  return cv::v_check_any(above);
#else
  int any = 0;
  for (int k = 0; k < 16; ++k) any |= m[k] > kLowMagnitude;
  return any != 0;
#endif
}

// One pixel's class from its magnitude, its derivatives and the magnitudes
// of the rows above and below.
inline std::uint8_t classOf(const int* up, const int* mid, const int* down, int x, int xs, int ys) {
  const int m = mid[x];
  if (m <= kLowMagnitude) return kNoEdge;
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
  if (!peak) return kNoEdge;
  return m > kHighMagnitude ? kStrong : kWeak;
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

// The classes of the pixels of the window's rows `rows`, as the library's
// Canny finds them: the blurred window's Sobel derivatives (replicated at
// the window's edges), their L1 magnitude (0 beyond the window), and a
// pixel above the low threshold kept when its magnitude is a maximum along
// the gradient's direction, in one of four sectors. Then the edges traced
// from its strong pixels as far as the strip's inner rows go.
void EdgeClasses::classifyStrip(const cv::Mat& window, const cv::Range& rows) {
  if (rows.empty()) return;
  const int cols = window.cols;
  // The derivatives' neighbours: two rows more on either side, whole rows.
  const cv::Range blurred(std::max(rows.start - 2, 0), std::min(rows.end + 2, window.rows));
  const cv::Range derived(std::max(rows.start - 1, 0), std::min(rows.end + 1, window.rows));
  cv::Mat smooth, dx, dy;
  blur(window.rowRange(blurred), smooth);  // a view: the blur reads the canvas around it
  cv::Sobel(smooth, dx, CV_16S, 1, 0, kCannyAperture, 1, 0, cv::BORDER_REPLICATE);
  cv::Sobel(smooth, dy, CV_16S, 0, 1, kCannyAperture, 1, 0, cv::BORDER_REPLICATE);
  const auto gx = [&](int y) { return dx.ptr<short>(y - blurred.start); };
  const auto gy = [&](int y) { return dy.ptr<short>(y - blurred.start); };

  // Three rows of magnitudes in turn: above, this one, below.
  std::vector<int> ring(static_cast<std::size_t>(cols + 2) * 3, 0);
  int* mags[3] = {ring.data() + 1, ring.data() + 1 + (cols + 2), ring.data() + 1 + 2 * (cols + 2)};
  const auto fill = [&](int* m, int y) {
    if (y >= derived.start && y < derived.end) {
      magnitudeRow(gx(y), gy(y), cols, m);
    } else {
      std::fill(m - 1, m + cols + 1, 0);
    }
  };
  fill(mags[0], rows.start - 1);
  fill(mags[1], rows.start);

  std::vector<Pixel> strong;
  for (int y = rows.start; y < rows.end; ++y) {
    fill(mags[2], y + 1);
    const int* up = mags[0];
    const int* mid = mags[1];
    const int* down = mags[2];
    const short* sx = gx(y);
    const short* sy = gy(y);
    std::uint8_t* out = map_.ptr<std::uint8_t>(y);
    int x = 0;
    for (; x + 16 <= cols; x += 16) {
      if (!anyAboveLow(mid + x)) {
        std::fill(out + x, out + x + 16, kNoEdge);
        continue;
      }
      for (int k = x; k < x + 16; ++k) {
        out[k] = classOf(up, mid, down, k, sx[k], sy[k]);
        if (out[k] == kStrong) strong.push_back({k, y});
      }
    }
    for (; x < cols; ++x) {
      out[x] = classOf(up, mid, down, x, sx[x], sy[x]);
      if (out[x] == kStrong) strong.push_back({x, y});
    }
    std::rotate(mags, mags + 1, mags + 3);
  }

  // Tracing inside the strip: a pixel on its first or last row would reach
  // into rows another thread may be classing; it is traced on at the end.
  std::vector<Pixel> crossing, stack;
  const auto inner = [&](Pixel p) { return p.y > rows.start && p.y < rows.end - 1; };
  for (const Pixel& seed : strong) {
    if (!inner(seed)) {
      crossing.push_back(seed);
      continue;
    }
    stack.push_back(seed);
    while (!stack.empty()) {
      const Pixel p = stack.back();
      stack.pop_back();
      spread(map_, p, rows.start, rows.end, [&](Pixel q) {
        if (inner(q)) {
          stack.push_back(q);
        } else {
          crossing.push_back(q);
        }
      });
    }
  }
  if (crossing.empty()) return;
  const std::lock_guard<std::mutex> lock(crossingMutex_);
  crossing_.insert(crossing_.end(), crossing.begin(), crossing.end());
}

void EdgeClasses::classify(const cv::Mat& window, const cv::Range& rows) {
  CV_Assert(window.size() == map_.size() && window.type() == CV_8UC1);
  CV_Assert(rows.start >= 0 && rows.end <= window.rows);
  // In strips: the temporary derivatives stay small.
  for (int s = 0; s < strips(rows); ++s) classifyStrip(window, strip(rows, s));
}

void EdgeClasses::classifyInParallel(const cv::Mat& window, const cv::Range& rows) {
  CV_Assert(window.size() == map_.size() && window.type() == CV_8UC1);
  CV_Assert(rows.start >= 0 && rows.end <= window.rows);
  if (rows.empty()) return;
  cv::parallel_for_(cv::Range(0, strips(rows)), [&](const cv::Range& range) {
    for (int s = range.start; s < range.end; ++s) classifyStrip(window, strip(rows, s));
  });
}

cv::Mat EdgeClasses::trace() {
  // Every weak candidate 8-connected to a strong one through weak ones
  // becomes an edge: in whatever order they are reached, the same set.
  std::vector<Pixel> stack;
  for (const Pixel& seed : crossing_) {
    stack.push_back(seed);
    while (!stack.empty()) {
      const Pixel p = stack.back();
      stack.pop_back();
      spread(map_, p, 0, map_.rows, [&](Pixel q) { stack.push_back(q); });
    }
  }
  crossing_.clear();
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

WindowEdgesAhead::~WindowEdgesAhead() {
  if (pending_.valid()) pending_.wait();
}

void WindowEdgesAhead::start(const cv::Mat& canvas, const cv::Rect& next, const cv::Rect& touched) {
  drop();
  const cv::Rect inside = next & cv::Rect(0, 0, canvas.cols, canvas.rows);
  if (inside.empty() || inside != next || inside.size() == canvas.size()) return;
  std::vector<cv::Range> bands = untouchedRows(next, touched);
  int rows = 0;
  for (const cv::Range& b : bands) rows += b.size();
  if (rows == 0) return;
  // The map is allocated here: fresh pages taken in a worker thread's
  // allocator cost as much again as the work.
  classes_ = std::make_unique<EdgeClasses>(next.size());
  window_ = next;
  touched_ = touched;
  rowsBegun_ = rows;
  EdgeClasses* classes = classes_.get();
  const cv::Mat view = canvas(next);
  pending_ = worker_.post([classes, view, bands = std::move(bands)] {
    for (const cv::Range& b : bands) classes->classify(view, b);
  });
}

cv::Mat WindowEdgesAhead::take(const cv::Mat& canvas, const cv::Rect& window, int* rowsAhead) {
  if (rowsAhead != nullptr) *rowsAhead = 0;
  if (!pending_.valid() || window != window_) {
    drop();
    return {};
  }
  try {
    pending_.get();
  } catch (const std::exception&) {
    drop();
    return {};
  }
  const cv::Mat view = canvas(window);
  classes_->classifyInParallel(view, touchedRows(window_, touched_));
  cv::Mat edges = classes_->trace();
  classes_.reset();
  if (rowsAhead != nullptr) *rowsAhead = rowsBegun_;
  return edges;
}

void WindowEdgesAhead::drop() {
  if (pending_.valid()) {
    pending_.wait();
    pending_ = {};
  }
  classes_.reset();
  window_ = touched_ = cv::Rect();
}

}  // namespace cylmosaic::edges
