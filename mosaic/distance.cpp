#include "mosaic/distance.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

namespace cylmosaic::blend {

namespace {
// Below this many of the library's threads the strips' two sweeps with their
// waits cost more than they share out: the library's own transform runs.
constexpr int kMinStripThreads = 4;
}  // namespace

cv::Rect zeroBorderedBox(const cv::Mat& mask) {
  CV_Assert(mask.type() == CV_8UC1);
  const cv::Rect content = cv::boundingRect(mask);
  if (content.empty()) return {};
  const cv::Rect grown(content.x - 1, content.y - 1, content.width + 2, content.height + 2);
  return grown & cv::Rect(0, 0, mask.cols, mask.rows);
}

namespace {

// Rows of the map zeroed at once around the box.
constexpr int kZeroRows = 64;

// dist zero outside `box` (all of it when the box is empty), in row bands
// on the library's threads or on this one; then the transform inside the box.
void transformInBox(const cv::Mat& mask, cv::Mat& dist, const cv::Rect& box, DistanceThreads threads) {
  const int cols = dist.cols;
  const auto zeroBands = [&](const cv::Range& bands) {
    for (int y = bands.start * kZeroRows; y < std::min(bands.end * kZeroRows, dist.rows); ++y) {
      float* row = dist.ptr<float>(y);
      if (box.empty() || y < box.y || y >= box.y + box.height) {
        std::fill(row, row + cols, 0.0f);
      } else {
        std::fill(row, row + box.x, 0.0f);
        std::fill(row + box.x + box.width, row + cols, 0.0f);
      }
    }
  };
  const cv::Range allBands(0, (dist.rows + kZeroRows - 1) / kZeroRows);
  if (threads == DistanceThreads::Library) {
    cv::parallel_for_(allBands, zeroBands);
  } else {
    zeroBands(allBands);
  }
  if (box.empty()) return;
  cv::Mat inside = dist(box);
  if (threads == DistanceThreads::Library && cv::getNumThreads() >= kMinStripThreads) {
    stripDistanceTransform(mask(box), inside);
  } else {
    // The library's own transform is serial.
    cv::distanceTransform(mask(box), inside, cv::DIST_L2, 3, CV_32F);
    CV_Assert(inside.data == dist(box).data);  // written in place, not reallocated
  }
}

}  // namespace

cv::Rect boundedDistanceTransform(const cv::Mat& mask, cv::Mat& dist, DistanceThreads threads) {
  CV_Assert(mask.type() == CV_8UC1 && dist.type() == CV_32FC1 && dist.size() == mask.size());
  const cv::Rect box = zeroBorderedBox(mask);
  transformInBox(mask, dist, box, threads);
  return box;
}

cv::Rect boundedDistanceTransform(const cv::Mat& mask, cv::Mat& dist, const cv::Rect& within,
                                  DistanceThreads threads) {
  CV_Assert(mask.type() == CV_8UC1 && dist.type() == CV_32FC1 && dist.size() == mask.size());
  const cv::Rect whole(0, 0, mask.cols, mask.rows);
  const cv::Rect region = within & whole;
  cv::Rect box;
  if (!region.empty()) {
    const cv::Rect content = cv::boundingRect(mask(region));
    if (!content.empty()) {
      box = cv::Rect(content.x + region.x - 1, content.y + region.y - 1, content.width + 2,
                     content.height + 2) &
            whole;
    }
  }
  transformInBox(mask, dist, box, threads);
  return box;
}

namespace {

// The library's 3 x 3 L2 metric: 0.955 for a step along a row or column,
// 1.3693 for a diagonal one, in 16.16 fixed point (rounded from the float
// products, as the library rounds them); beyond the image lies "far".
constexpr int kShift = 16;
constexpr int kFar = INT_MAX >> 2;
const int kStraight = cvRound(0.955f * (1 << kShift));
const int kDiagonal = cvRound(1.3693f * (1 << kShift));
constexpr int kMinStripRows = 48;
constexpr int kDefaultStepWidth = 256;

// Forward: each pixel from the row above and its left neighbour, left to
// right. `t` and `up` point at column 0 of rows with a far column on each
// side.
void forwardRow(const uint8_t* m, int* t, const int* up, int begin, int end) {
  for (int j = begin; j < end; ++j) {
    if (m[j] == 0) {
      t[j] = 0;
      continue;
    }
    // Never beyond "far": a pixel no zero can reach stays there.
    int best = std::min(kFar, up[j - 1] + kDiagonal);
    best = std::min(best, up[j] + kStraight);
    best = std::min(best, up[j + 1] + kDiagonal);
    best = std::min(best, t[j - 1] + kStraight);
    t[j] = best;
  }
}

// Backward: from the row below and the right neighbour, right to left,
// then to float. Columns [begin, end) of the original image.
void backwardRow(int* t, const int* down, float* d, int begin, int end) {
  const float scale = 1.0f / (1 << kShift);
  for (int j = end - 1; j >= begin; --j) {
    int best = t[j];
    if (best > kStraight) {  // a step to any neighbour costs at least this much
      best = std::min(best, down[j + 1] + kDiagonal);
      best = std::min(best, down[j] + kStraight);
      best = std::min(best, down[j - 1] + kDiagonal);
      best = std::min(best, t[j + 1] + kStraight);
      t[j] = best;
    }
    d[j] = static_cast<float>(best) * scale;
  }
}

// One pass over the image as strips in a wavefront. Rows and columns are
// counted in the pass's own direction (from the bottom right on the way
// back); rowJob(i, begin, end) does columns [begin, end) of row i.
template <typename RowJob>
void wavefront(int rows, int cols, int strips, int stepWidth, const RowJob& rowJob) {
  std::vector<std::atomic<int>> reached(static_cast<size_t>(strips));  // columns done in a strip's last row
  for (auto& r : reached) r.store(0);
  std::atomic<int> nextStrip{0};
  const auto stripRows = [&](int s) { return static_cast<int>(static_cast<int64_t>(rows) * s / strips); };
  const auto sweep = [&](int s) {
    const int first = stripRows(s), height = stripRows(s + 1) - first;
    const int steps = (cols + height - 1 + stepWidth - 1) / stepWidth;
    for (int k = 0; k < steps; ++k) {
      if (s > 0) {
        // The row above must be final up to one column past this step's.
        const int needed = std::min(cols, (k + 1) * stepWidth + 1);
        while (reached[static_cast<size_t>(s - 1)].load(std::memory_order_acquire) < needed)
          std::this_thread::yield();
      }
      for (int o = 0; o < height; ++o) {
        const int begin = std::max(0, k * stepWidth - o), end = std::min(cols, (k + 1) * stepWidth - o);
        if (begin < end) rowJob(first + o, begin, end);
      }
      const int lastRow = k + 1 == steps ? cols : std::clamp((k + 1) * stepWidth - (height - 1), 0, cols);
      reached[static_cast<size_t>(s)].store(lastRow, std::memory_order_release);
    }
  };
  // Strips are taken in order, each by a thread already running: a strip
  // only ever waits for one taken before it, on any schedule.
  const int workers = std::min(strips, std::max(1, cv::getNumThreads()));
  cv::parallel_for_(cv::Range(0, workers), [&](const cv::Range&) {
    for (int s = nextStrip.fetch_add(1); s < strips; s = nextStrip.fetch_add(1)) sweep(s);
  }, workers);
}

}  // namespace

void stripDistanceTransform(const cv::Mat& mask, cv::Mat& dist, int strips, int stepWidth) {
  CV_Assert(mask.type() == CV_8UC1 && dist.type() == CV_32FC1 && dist.size() == mask.size());
  const int rows = mask.rows, cols = mask.cols;
  if (mask.empty()) return;
  if (strips <= 0) strips = std::max(1, std::min(cv::getNumThreads(), rows / kMinStripRows));
  strips = std::clamp(strips, 1, rows);
  if (stepWidth <= 0) stepWidth = kDefaultStepWidth;
  // Rows of the image with a far row above and below and a far column on
  // each side.
  cv::Mat temp(rows + 2, cols + 2, CV_32SC1);
  const auto row = [&](int i) { return temp.ptr<int>(i + 1) + 1; };
  std::fill(row(-1) - 1, row(-1) + cols + 1, kFar);
  std::fill(row(rows) - 1, row(rows) + cols + 1, kFar);
  for (int i = 0; i < rows; ++i) row(i)[-1] = row(i)[cols] = kFar;

  wavefront(rows, cols, strips, stepWidth, [&](int i, int begin, int end) {
    forwardRow(mask.ptr<uint8_t>(i), row(i), row(i - 1), begin, end);
  });
  wavefront(rows, cols, strips, stepWidth, [&](int i, int begin, int end) {
    const int y = rows - 1 - i;  // counted from the bottom right
    backwardRow(row(y), row(y + 1), dist.ptr<float>(y), cols - end, cols - begin);
  });
}

}  // namespace cylmosaic::blend
