#include "mosaic/distance.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <climits>
#include <thread>
#include <vector>

#include <immintrin.h>

namespace cylmosaic::blend {

namespace {
// Below this many of the library's threads, or this many pixels in the box
// (a frame's 770 x 605 is under a quarter of it), the strips' two sweeps with
// their waits cost more than they share out: whole rows run in turn on the
// calling thread, eight pixels at a time, about three times as fast as the
// library's transform.
constexpr int kMinStripThreads = 4;
constexpr int kMinStripPixels = 1 << 21;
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
  if (threads == DistanceThreads::Library && cv::getNumThreads() >= kMinStripThreads &&
      box.area() >= kMinStripPixels) {
    stripDistanceTransform(mask(box), inside);
  } else {
    stripDistanceTransform(mask(box), inside, 1);  // whole rows in turn, on this thread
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

// Each row in two steps, the same integers as one step a pixel: the steps
// from the neighbouring row (independent pixels, eight at a time where the
// processor has AVX2), then the steps along the row (a running minimum).
// Every value is an exact integer, so the order of the minima changes no
// bit. `t`, `up` and `down` point at column 0 of rows with a far column on
// each side.
#define CYLMOSAIC_DT_AVX2 __attribute__((target("avx2")))

bool haveAvx2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

CYLMOSAIC_DT_AVX2 inline __m256i loadInts(const int* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Forward, from the row above: 0 where the mask is 0; never beyond "far" (a
// pixel no zero can reach stays there).
void fromAboveScalar(const uint8_t* m, int* t, const int* up, int begin, int end) {
  for (int j = begin; j < end; ++j) {
    int best = std::min(kFar, up[j - 1] + kDiagonal);
    best = std::min(best, up[j] + kStraight);
    best = std::min(best, up[j + 1] + kDiagonal);
    t[j] = m[j] == 0 ? 0 : best;
  }
}

CYLMOSAIC_DT_AVX2 void fromAboveAvx2(const uint8_t* m, int* t, const int* up, int begin, int end) {
  const __m256i far = _mm256_set1_epi32(kFar), straight = _mm256_set1_epi32(kStraight),
                diagonal = _mm256_set1_epi32(kDiagonal), zero = _mm256_setzero_si256();
  int j = begin;
  for (; j + 8 <= end; j += 8) {
    __m256i best = _mm256_min_epi32(far, _mm256_add_epi32(loadInts(up + j - 1), diagonal));
    best = _mm256_min_epi32(best, _mm256_add_epi32(loadInts(up + j), straight));
    best = _mm256_min_epi32(best, _mm256_add_epi32(loadInts(up + j + 1), diagonal));
    const __m256i mask = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(m + j)));
    best = _mm256_andnot_si256(_mm256_cmpeq_epi32(mask, zero), best);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + j), best);
  }
  fromAboveScalar(m, t, up, j, end);
}

// Backward, from the row below, onto the forward pass's values.
void fromBelowScalar(int* t, const int* down, int begin, int end) {
  for (int j = begin; j < end; ++j) {
    int best = std::min(t[j], down[j - 1] + kDiagonal);
    best = std::min(best, down[j] + kStraight);
    t[j] = std::min(best, down[j + 1] + kDiagonal);
  }
}

CYLMOSAIC_DT_AVX2 void fromBelowAvx2(int* t, const int* down, int begin, int end) {
  const __m256i straight = _mm256_set1_epi32(kStraight), diagonal = _mm256_set1_epi32(kDiagonal);
  int j = begin;
  for (; j + 8 <= end; j += 8) {
    __m256i best = _mm256_min_epi32(loadInts(t + j), _mm256_add_epi32(loadInts(down + j - 1), diagonal));
    best = _mm256_min_epi32(best, _mm256_add_epi32(loadInts(down + j), straight));
    best = _mm256_min_epi32(best, _mm256_add_epi32(loadInts(down + j + 1), diagonal));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + j), best);
  }
  fromBelowScalar(t, down, j, end);
}

// The map's floats: the fixed-point distance times 2^-16, exact.
void toFloatScalar(const int* t, float* d, int begin, int end) {
  const float scale = 1.0f / (1 << kShift);
  for (int j = begin; j < end; ++j) d[j] = static_cast<float>(t[j]) * scale;
}

CYLMOSAIC_DT_AVX2 void toFloatAvx2(const int* t, float* d, int begin, int end) {
  const __m256 scale = _mm256_set1_ps(1.0f / (1 << kShift));
  int j = begin;
  for (; j + 8 <= end; j += 8) {
    _mm256_storeu_ps(d + j, _mm256_mul_ps(_mm256_cvtepi32_ps(loadInts(t + j)), scale));
  }
  toFloatScalar(t, d, j, end);
}

// The steps along a row, eight pixels at a time: within the eight a
// running minimum in three doubling steps (each pixel against the one 1, 2
// and 4 columns before it, one, two and four steps on), then the column
// before them plus 1 to 8 steps. Returns where the scalar rest starts.
CYLMOSAIC_DT_AVX2 int alongRowAvx2(int* t, int begin, int end) {
  const __m256i far = _mm256_set1_epi32(kFar);
  const __m256i one = _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6);
  const __m256i two = _mm256_setr_epi32(0, 0, 0, 1, 2, 3, 4, 5);
  const __m256i four = _mm256_setr_epi32(0, 0, 0, 0, 0, 1, 2, 3);
  const __m256i last = _mm256_set1_epi32(7);
  const __m256i steps = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 8);
  const __m256i step1 = _mm256_set1_epi32(kStraight), step2 = _mm256_set1_epi32(2 * kStraight),
                step4 = _mm256_set1_epi32(4 * kStraight);
  const __m256i fromLeft = _mm256_mullo_epi32(steps, step1);
  __m256i carry = _mm256_set1_epi32(t[begin - 1]);
  int j = begin;
  for (; j + 8 <= end; j += 8) {
    __m256i x = loadInts(t + j);
    x = _mm256_min_epi32(x, _mm256_add_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(x, one), far, 0x01), step1));
    x = _mm256_min_epi32(x, _mm256_add_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(x, two), far, 0x03), step2));
    x = _mm256_min_epi32(x, _mm256_add_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(x, four), far, 0x0f), step4));
    x = _mm256_min_epi32(x, _mm256_add_epi32(carry, fromLeft));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + j), x);
    carry = _mm256_permutevar8x32_epi32(x, last);
  }
  return j;
}

// The same from the right, for the backward pass: returns where the scalar
// rest ends (it runs from there down to `begin`).
CYLMOSAIC_DT_AVX2 int alongRowBackAvx2(int* t, int begin, int end) {
  const __m256i far = _mm256_set1_epi32(kFar);
  const __m256i one = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 7);
  const __m256i two = _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 7, 7);
  const __m256i four = _mm256_setr_epi32(4, 5, 6, 7, 7, 7, 7, 7);
  const __m256i first = _mm256_setzero_si256();
  const __m256i steps = _mm256_setr_epi32(8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i step1 = _mm256_set1_epi32(kStraight), step2 = _mm256_set1_epi32(2 * kStraight),
                step4 = _mm256_set1_epi32(4 * kStraight);
  const __m256i fromRight = _mm256_mullo_epi32(steps, step1);
  __m256i carry = _mm256_set1_epi32(t[end]);
  int j = end;
  for (; j - 8 >= begin; j -= 8) {
    __m256i x = loadInts(t + j - 8);
    x = _mm256_min_epi32(x, _mm256_add_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(x, one), far, 0x80), step1));
    x = _mm256_min_epi32(x, _mm256_add_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(x, two), far, 0xc0), step2));
    x = _mm256_min_epi32(x, _mm256_add_epi32(_mm256_blend_epi32(_mm256_permutevar8x32_epi32(x, four), far, 0xf0), step4));
    x = _mm256_min_epi32(x, _mm256_add_epi32(carry, fromRight));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + j - 8), x);
    carry = _mm256_permutevar8x32_epi32(x, first);
  }
  return j;
}

// Forward: each pixel from the row above and its left neighbour, left to
// right. A pixel of the mask's zeros stays 0: its left neighbour plus a
// step is never below it.
void forwardRow(const uint8_t* m, int* t, const int* up, int begin, int end) {
  int j = begin;  // where the scalar rest of the steps along the row starts
  if (haveAvx2()) {
    fromAboveAvx2(m, t, up, begin, end);
    j = alongRowAvx2(t, begin, end);
  } else {
    fromAboveScalar(m, t, up, begin, end);
  }
  int left = t[j - 1];
  for (; j < end; ++j) left = t[j] = std::min(t[j], left + kStraight);
}

// Backward: from the row below and the right neighbour, right to left,
// then to float. Columns [begin, end) of the original image.
void backwardRow(int* t, const int* down, float* d, int begin, int end) {
  const bool vector = haveAvx2();
  int j = end;  // where the scalar rest of the steps along the row ends
  if (vector) {
    fromBelowAvx2(t, down, begin, end);
    j = alongRowBackAvx2(t, begin, end);
  } else {
    fromBelowScalar(t, down, begin, end);
  }
  int right = t[j];
  for (--j; j >= begin; --j) right = t[j] = std::min(t[j], right + kStraight);
  if (vector) {
    toFloatAvx2(t, d, begin, end);
  } else {
    toFloatScalar(t, d, begin, end);
  }
}

// One pass over the image as strips in a wavefront. Rows and columns are
// counted in the pass's own direction (from the bottom right on the way
// back); rowJob(i, begin, end) does columns [begin, end) of row i.
template <typename RowJob>
void wavefront(int rows, int cols, int strips, int stepWidth, const RowJob& rowJob) {
  if (strips == 1) {
    // Nothing to wait for: whole rows in turn.
    for (int i = 0; i < rows; ++i) rowJob(i, 0, cols);
    return;
  }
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
  const auto takeStrips = [&] {
    for (int s = nextStrip.fetch_add(1); s < strips; s = nextStrip.fetch_add(1)) sweep(s);
  };
  const int workers = std::min(strips, std::max(1, cv::getNumThreads()));
  if (workers == 1) {
    takeStrips();  // no parallel region taken from the library's other callers
    return;
  }
  cv::parallel_for_(cv::Range(0, workers), [&](const cv::Range&) { takeStrips(); }, workers);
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
