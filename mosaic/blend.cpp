// The distance-transform feathering blend. Each image is weighted by how far
// its pixels lie from the edge of its content, so that where a frame overlaps
// earlier canvas content the two fade into each other instead of meeting at
// a seam.
//
// referenceBlend is the blend as a plain sequence of library calls.
// fastBlend gives the same floats bit for bit: it runs the two distance
// transforms side by side and folds the dozen element-wise steps into three
// parallel passes, repeating each float operation of the library calls in
// the same order and with the same rounding.

#include "mosaic/blend.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define CYLMOSAIC_BLEND_AVX2 1
#endif

#include "catalogue/constants.h"
#include "mosaic/ahead.h"
#include "mosaic/distance.h"

namespace cylmosaic::blend {

namespace {

// The smallest and largest number of a float map; NaN is left out. Without
// numbers, min stays +inf and max -inf, as in cv::minMaxIdx.
struct Range {
  float min = std::numeric_limits<float>::infinity();
  float max = -std::numeric_limits<float>::infinity();

  void add(float v) {
    if (v < min) min = v;
    if (v > max) max = v;
  }
  void add(const Range& other) {
    if (other.min < min) min = other.min;
    if (other.max > max) max = other.max;
  }
  bool hasNumbers() const { return min <= max; }
};

Range numberRange(const cv::Mat& image) {
  Range range;
  for (int y = 0; y < image.rows; ++y) {
    const float* row = image.ptr<float>(y);
    for (int x = 0; x < image.cols; ++x) {
      if (!std::isnan(row[x])) range.add(row[x]);
    }
  }
  return range;
}

// The value every number of an all-equal map is set to.
double flatValue(double common, double lo, double hi) { return common > 0 ? hi : lo; }

}  // namespace

void stretch(cv::Mat& image, double lo, double hi) {
  CV_Assert(image.type() == CV_32FC1);
  const Range range = numberRange(image);
  if (!range.hasNumbers()) return;
  if (range.min != range.max) {
    cv::normalize(image, image, lo, hi, cv::NORM_MINMAX, -1, cv::noArray());
    return;
  }
  // Plain normalize would send a flat map to lo: a window fully covered by
  // content would be written back black, a lone frame would vanish.
  const float value = static_cast<float>(flatValue(range.min, lo, hi));
  for (int y = 0; y < image.rows; ++y) {
    float* row = image.ptr<float>(y);
    for (int x = 0; x < image.cols; ++x) {
      if (!std::isnan(row[x])) row[x] = value;
    }
  }
}

cv::Mat referenceBlend(cv::Mat imageA, cv::Mat imageB,
                       const std::function<void(const cv::Mat&)>& showSum) {
  CV_Assert(imageA.type() == CV_8UC1 && imageB.type() == CV_8UC1);
  CV_Assert(imageA.size() == imageB.size() && !imageA.empty());

  // Pixels above the threshold are content; 0 and 1 are empty.
  cv::Mat maskA, maskB;
  cv::threshold(imageA, maskA, kContentThreshold, 255, cv::THRESH_BINARY);
  cv::threshold(imageB, maskB, kContentThreshold, 255, cv::THRESH_BINARY);

  cv::Mat distA, distB;
  cv::distanceTransform(maskA, distA, cv::DIST_L2, 3, CV_32F);
  cv::distanceTransform(maskB, distB, cv::DIST_L2, 3, CV_32F);
  stretch(distA, 0, 1);
  stretch(distB, 0, 1);

  // Where neither image has content both distances are 0 and the weights
  // are NaN (0/0). The stretches leave NaN out of their range and keep it,
  // and the 8-bit conversion of the result makes it 0.
  cv::Mat weightA, weightB;
  cv::divide(distA, distA + distB, weightA, 1, -1);
  cv::divide(distB, distA + distB, weightB, 1, -1);
  stretch(weightA, 0, 255);
  stretch(weightB, 0, 255);

  // convertTo changes the type, so the float images are new buffers and the
  // caller's pixels stay as they are.
  imageA.convertTo(imageA, CV_32F, 1, 0);
  imageB.convertTo(imageB, CV_32F, 1, 0);
  cv::multiply(weightA, imageA, imageA, 1, -1);
  cv::multiply(weightB, imageB, imageB, 1, -1);
  cv::add(imageA, imageB, imageA, cv::noArray(), -1);

  if (showSum) {
    cv::normalize(imageA, imageA, 0, 1, cv::NORM_MINMAX, -1, cv::noArray());
    showSum(imageA);
  }
  cv::normalize(imageA, imageA, 0, 255, cv::NORM_MINMAX, -1, cv::noArray());
  return imageA;
}

// ---------------------------------------------------------------------------
// The fast blend.

namespace {

// A min-max stretch of a float map as the library carries it out.
// cv::normalize(NORM_MINMAX) into float computes
//   scale = (hi - lo) * (max - min > DBL_EPSILON ? 1 / (max - min) : 0)
// in double, rounds it to float, takes shift = float(lo) - float(min * scale),
// and hands both to convertTo, which copies when scale is 1 and shift 0 and
// otherwise rounds them to float and computes src * scale + shift in float
// (with a single rounding; see fusedConvert).
struct Affine {
  enum class Kind { Identity, Linear, Constant };
  Kind kind = Kind::Identity;
  float scale = 1;
  float shift = 0;
  float value = 0;  // Constant: what every number becomes; NaN stays NaN
};

Affine normalizeOf(const Range& range, double lo, double hi) {
  const double smin = range.min;
  const double smax = range.max;
  const double dmin = std::min(lo, hi);
  const double dmax = std::max(lo, hi);
  double scale = (dmax - dmin) * (smax - smin > DBL_EPSILON ? 1. / (smax - smin) : 0);
  scale = static_cast<float>(scale);
  const double shift = static_cast<float>(dmin) - static_cast<float>(smin * scale);
  Affine map;
  if (std::fabs(scale - 1) < DBL_EPSILON && std::fabs(shift) < DBL_EPSILON) return map;
  map.kind = Affine::Kind::Linear;
  map.scale = static_cast<float>(scale);
  map.shift = static_cast<float>(shift);
  return map;
}

// The map blend::stretch applies to a map of this range.
Affine stretchOf(const Range& range, double lo, double hi) {
  if (!range.hasNumbers()) return Affine{};
  if (range.min != range.max) return normalizeOf(range, lo, hi);
  Affine map;
  map.kind = Affine::Kind::Constant;
  map.value = static_cast<float>(flatValue(range.min, lo, hi));
  return map;
}

// Keeps the compiler from fusing a product into the addition that follows:
// the library rounds the two separately.
inline float rounded(float v) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  __asm__("" : "+x"(v));
#elif defined(__GNUC__) && defined(__aarch64__)
  __asm__("" : "+w"(v));
#else
  volatile float kept = v;
  v = kept;
#endif
  return v;
}

// Whether convertTo computes src * scale + shift with a single rounding, as
// a fused multiply-add. Its vector code does where the CPU has one, and its
// scalar remainder follows the compiler's contraction; the fast passes
// repeat the fused form, so where the library rounds otherwise, or the two
// parts differ, the blend takes the step-by-step way. Found once by trying.
bool probeFusedConvert() {
  constexpr int n = 37;  // a vector body and a scalar remainder for any width up to 32
  const float scale = 0.318309873f;
  const float shift = -0.123456791f;
  cv::Mat values(1, n, CV_32F);
  for (int i = 0; i < n; ++i) {
    // A value whose product is not exact, so the two roundings tell apart.
    float x = 1.0f + static_cast<float>(i) / 64.0f;
    for (int tries = 0; tries < 64 && std::fma(x, scale, shift) == rounded(x * scale) + shift;
         ++tries) {
      x = std::nextafter(x, 2.0f);
    }
    values.at<float>(i) = x;
  }
  cv::Mat out = values.clone();
  out.convertTo(out, CV_32F, scale, shift);  // in place, as in cv::normalize(X, X)
  int telling = 0;
  for (int i = 0; i < n; ++i) {
    const float x = values.at<float>(i);
    const float fused = std::fma(x, scale, shift);
    if (out.at<float>(i) != fused) return false;
    telling += fused != rounded(x * scale) + shift;
  }
  return telling > 0;
}

bool fusedConvert() {
  static const bool fused = probeFusedConvert();
  return fused;
}

// One pixel of a stretch; a linear one rounds once, as convertTo does.
inline float apply(const Affine& map, float v) {
  switch (map.kind) {
    case Affine::Kind::Identity:
      return v;
    case Affine::Kind::Constant:
      return std::isnan(v) ? v : map.value;
    case Affine::Kind::Linear:
      break;
  }
  return std::fma(v, map.scale, map.shift);
}

// The inputs and stage maps the passes share. The float maps are continuous
// and of the images' size; the 8-bit images may be views.
struct Passes {
  cv::Mat imageA, imageB;
  cv::Mat distA, distB;
  Affine stretchA, stretchB;    // distances to 0..1
  Affine weightMapA, weightMapB;  // weights to 0..255
};

// The weights of one pixel: the stretched distances over their sum.
inline void weightsAt(const Passes& p, float dA, float dB, float& wA, float& wB) {
  const float a = apply(p.stretchA, dA);
  const float b = apply(p.stretchB, dB);
  const float sum = a + b;
  wA = a / sum;  // 0/0 where neither image has content: NaN, as cv::divide gives
  wB = b / sum;
}

inline float sumAt(const Passes& p, float dA, float dB, std::uint8_t iA, std::uint8_t iB) {
  float wA, wB;
  weightsAt(p, dA, dB, wA, wB);
  const float pA = rounded(apply(p.weightMapA, wA) * static_cast<float>(iA));
  const float pB = rounded(apply(p.weightMapB, wB) * static_cast<float>(iB));
  return pA + pB;
}

// Row kernels, from column `from` on; each returns what its pass reduces.
void weightRow(const Passes& p, int y, int from, Range& rangeA, Range& rangeB) {
  const float* dA = p.distA.ptr<float>(y);
  const float* dB = p.distB.ptr<float>(y);
  for (int x = from; x < p.distA.cols; ++x) {
    float wA, wB;
    weightsAt(p, dA[x], dB[x], wA, wB);
    rangeA.add(wA);
    rangeB.add(wB);
  }
}

void sumRow(const Passes& p, int y, int from, float* out, Range& range) {
  const float* dA = p.distA.ptr<float>(y);
  const float* dB = p.distB.ptr<float>(y);
  const std::uint8_t* iA = p.imageA.ptr<std::uint8_t>(y);
  const std::uint8_t* iB = p.imageB.ptr<std::uint8_t>(y);
  for (int x = from; x < p.distA.cols; ++x) {
    out[x] = sumAt(p, dA[x], dB[x], iA[x], iB[x]);
    range.add(out[x]);
  }
}

void mapRow(const Affine& map, float* row, int from, int cols) {
  for (int x = from; x < cols; ++x) row[x] = apply(map, row[x]);
}

void rangeRow(const float* row, int cols, Range& range) {
  for (int x = 0; x < cols; ++x) range.add(row[x]);
}

#if CYLMOSAIC_BLEND_AVX2
// Eight pixels at a time. The vector code repeats the scalar code above
// operation for operation; _mm256_min_ps(v, m) is v < m ? v : m, which,
// like the scalar comparison, passes NaN over.
#define CYLMOSAIC_AVX2 __attribute__((target("avx2,fma")))

CYLMOSAIC_AVX2 inline __m256 roundedV(__m256 v) {
  __asm__("" : "+x"(v));
  return v;
}

CYLMOSAIC_AVX2 inline __m256 applyV(const Affine& map, __m256 v) {
  switch (map.kind) {
    case Affine::Kind::Identity:
      return v;
    case Affine::Kind::Constant:
      return _mm256_blendv_ps(_mm256_set1_ps(map.value), v, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
    case Affine::Kind::Linear:
      break;
  }
  return _mm256_fmadd_ps(v, _mm256_set1_ps(map.scale), _mm256_set1_ps(map.shift));
}

CYLMOSAIC_AVX2 inline void weightsV(const Passes& p, __m256 dA, __m256 dB, __m256& wA,
                                    __m256& wB) {
  const __m256 a = applyV(p.stretchA, dA);
  const __m256 b = applyV(p.stretchB, dB);
  const __m256 sum = _mm256_add_ps(a, b);
  wA = _mm256_div_ps(a, sum);
  wB = _mm256_div_ps(b, sum);
}

CYLMOSAIC_AVX2 inline __m256 bytesToFloat(const std::uint8_t* bytes) {
  const __m128i eight = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes));
  return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(eight));
}

CYLMOSAIC_AVX2 inline void addRange(Range& range, __m256 vmin, __m256 vmax) {
  alignas(32) float mins[8];
  alignas(32) float maxs[8];
  _mm256_store_ps(mins, vmin);
  _mm256_store_ps(maxs, vmax);
  for (int i = 0; i < 8; ++i) range.add(Range{mins[i], maxs[i]});
}

CYLMOSAIC_AVX2 void weightRowAvx2(const Passes& p, int y, Range& rangeA, Range& rangeB) {
  const float* dA = p.distA.ptr<float>(y);
  const float* dB = p.distB.ptr<float>(y);
  const int cols = p.distA.cols;
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 minA = inf, maxA = _mm256_sub_ps(_mm256_setzero_ps(), inf), minB = minA, maxB = maxA;
  int x = 0;
  for (; x + 8 <= cols; x += 8) {
    __m256 wA, wB;
    weightsV(p, _mm256_loadu_ps(dA + x), _mm256_loadu_ps(dB + x), wA, wB);
    minA = _mm256_min_ps(wA, minA);
    maxA = _mm256_max_ps(wA, maxA);
    minB = _mm256_min_ps(wB, minB);
    maxB = _mm256_max_ps(wB, maxB);
  }
  addRange(rangeA, minA, maxA);
  addRange(rangeB, minB, maxB);
  weightRow(p, y, x, rangeA, rangeB);
}

CYLMOSAIC_AVX2 void sumRowAvx2(const Passes& p, int y, float* out, Range& range) {
  const float* dA = p.distA.ptr<float>(y);
  const float* dB = p.distB.ptr<float>(y);
  const std::uint8_t* iA = p.imageA.ptr<std::uint8_t>(y);
  const std::uint8_t* iB = p.imageB.ptr<std::uint8_t>(y);
  const int cols = p.distA.cols;
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 vmin = inf, vmax = _mm256_sub_ps(_mm256_setzero_ps(), inf);
  int x = 0;
  for (; x + 8 <= cols; x += 8) {
    __m256 wA, wB;
    weightsV(p, _mm256_loadu_ps(dA + x), _mm256_loadu_ps(dB + x), wA, wB);
    const __m256 pA = roundedV(_mm256_mul_ps(applyV(p.weightMapA, wA), bytesToFloat(iA + x)));
    const __m256 pB = roundedV(_mm256_mul_ps(applyV(p.weightMapB, wB), bytesToFloat(iB + x)));
    const __m256 sum = _mm256_add_ps(pA, pB);
    _mm256_storeu_ps(out + x, sum);
    vmin = _mm256_min_ps(sum, vmin);
    vmax = _mm256_max_ps(sum, vmax);
  }
  addRange(range, vmin, vmax);
  sumRow(p, y, x, out, range);
}

CYLMOSAIC_AVX2 void mapRowAvx2(const Affine& map, float* row, int cols) {
  int x = 0;
  for (; x + 8 <= cols; x += 8) _mm256_storeu_ps(row + x, applyV(map, _mm256_loadu_ps(row + x)));
  mapRow(map, row, x, cols);
}

CYLMOSAIC_AVX2 void rangeRowAvx2(const float* row, int cols, Range& range) {
  const __m256 inf = _mm256_set1_ps(std::numeric_limits<float>::infinity());
  __m256 vmin = inf, vmax = _mm256_sub_ps(_mm256_setzero_ps(), inf);
  int x = 0;
  for (; x + 8 <= cols; x += 8) {
    const __m256 v = _mm256_loadu_ps(row + x);
    vmin = _mm256_min_ps(v, vmin);
    vmax = _mm256_max_ps(v, vmax);
  }
  addRange(range, vmin, vmax);
  for (; x < cols; ++x) range.add(row[x]);
}

#undef CYLMOSAIC_AVX2
#endif

bool haveAvx2() {
#if CYLMOSAIC_BLEND_AVX2
  static const bool have = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return have;
#else
  return false;
#endif
}

// Which row kernels a blend runs.
struct Kernels {
  void (*weightRow)(const Passes&, int, Range&, Range&);
  void (*sumRow)(const Passes&, int, float*, Range&);
  void (*mapRow)(const Affine&, float*, int);
  void (*rangeRow)(const float*, int, Range&);
};

Kernels kernels() {
#if CYLMOSAIC_BLEND_AVX2
  if (haveAvx2()) return Kernels{weightRowAvx2, sumRowAvx2, mapRowAvx2, rangeRowAvx2};
#endif
  return Kernels{
      [](const Passes& p, int y, Range& a, Range& b) { weightRow(p, y, 0, a, b); },
      [](const Passes& p, int y, float* out, Range& r) { sumRow(p, y, 0, out, r); },
      [](const Affine& map, float* row, int cols) { mapRow(map, row, 0, cols); },
      rangeRow,
  };
}

// Row stripes of an image, run in parallel.
class Stripes {
 public:
  explicit Stripes(int rows) : rows_(rows), count_(std::clamp(rows / kRowsPerStripe, 1, 256)) {}

  int count() const { return count_; }

  // body(firstRow, endRow, stripe) for every stripe.
  template <typename Body>
  void run(const Body& body) const {
    cv::parallel_for_(cv::Range(0, count_), [&](const cv::Range& range) {
      for (int s = range.start; s < range.end; ++s) {
        body(rowOf(s), rowOf(s + 1), static_cast<std::size_t>(s));
      }
    });
  }

 private:
  static constexpr int kRowsPerStripe = 32;
  int rowOf(int stripe) const {
    return static_cast<int>(static_cast<long long>(rows_) * stripe / count_);
  }
  int rows_;
  int count_;
};

Range merged(const std::vector<Range>& ranges) {
  Range all;
  for (const Range& r : ranges) all.add(r);
  return all;
}

}  // namespace

FastPath fastPath() {
  if (!fusedConvert()) return FastPath::StepByStep;
  return haveAvx2() ? FastPath::FusedAvx2 : FastPath::FusedScalar;
}

const char* fastPathName(FastPath path) {
  switch (path) {
    case FastPath::FusedAvx2:
      return "fused passes, AVX2 and FMA";
    case FastPath::FusedScalar:
      return "fused passes, scalar";
    case FastPath::StepByStep:
      break;
  }
  return "step by step (fused arithmetic probe failed)";
}

namespace {

// The content mask of an image and its distance map, over the box of its
// content only; returns the map's range. `mask` and `dist` must have the
// image's size. With `content` not empty the image is zero outside it, and
// only the mask around it is made. The map is zero outside the box: its
// range is the box's and 0.
Range distanceOf(const Kernels& run, const cv::Mat& image, cv::Mat& mask, cv::Mat& dist,
                 const cv::Rect& content = {}, DistanceThreads threads = DistanceThreads::Library) {
  cv::Rect box;
  if (content.empty()) {
    cv::threshold(image, mask, kContentThreshold, 255, cv::THRESH_BINARY);
    box = boundedDistanceTransform(mask, dist, threads);
  } else {
    // The box's rim of one pixel may lie beyond the content.
    const cv::Rect near = cv::Rect(content.x - 1, content.y - 1, content.width + 2,
                                   content.height + 2) &
                          cv::Rect(0, 0, image.cols, image.rows);
    cv::Mat nearMask = mask(near);
    cv::threshold(image(near), nearMask, kContentThreshold, 255, cv::THRESH_BINARY);
    CV_Assert(nearMask.data == mask(near).data);  // written in place
    box = boundedDistanceTransform(mask, dist, near, threads);
  }
  Range r;
  if (box.area() < dist.rows * dist.cols) r.add(0.0f);
  for (int y = box.y; y < box.y + box.height; ++y) {
    run.rangeRow(dist.ptr<float>(y) + box.x, box.width, r);
  }
  return r;
}

}  // namespace

void WindowDistance::compute(DistanceThreads threads) {
  CV_Assert(image.type() == CV_8UC1 && !image.empty());
  CV_Assert(mask.size() == image.size() && dist.size() == image.size());
  const Range r = distanceOf(kernels(), image, mask, dist, {}, threads);
  min = r.min;
  max = r.max;
  ready = true;
}

WindowDistance windowDistanceBuffers(const cv::Mat& imageA) {
  WindowDistance w;
  w.image = imageA;
  w.mask.create(imageA.size(), CV_8UC1);
  w.dist.create(imageA.size(), CV_32FC1);
  return w;
}

cv::Mat fastBlend(const cv::Mat& imageA, const cv::Mat& imageB, const WindowDistance* ahead,
                  const cv::Rect& contentB) {
  CV_Assert(imageA.type() == CV_8UC1 && imageB.type() == CV_8UC1);
  CV_Assert(imageA.size() == imageB.size() && !imageA.empty());
  if (!fusedConvert()) return referenceBlend(imageA, imageB);
  const Kernels run = kernels();
  const Stripes stripes(imageA.rows);

  Passes p;
  p.imageA = imageA;
  p.imageB = imageB;

  // The two distance transforms side by side, each serial inside and each
  // only over the box where its mask has content; the window's may be done
  // already. Their buffers come from this thread: fresh pages taken in a
  // worker thread's allocator cost as much again as the transform.
  Range distRange[2];
  cv::Mat maskB(imageA.size(), CV_8UC1);
  p.distB.create(imageA.size(), CV_32FC1);
  if (ahead != nullptr && ahead->ready && ahead->image.data == imageA.data &&
      ahead->image.size() == imageA.size() && ahead->image.step == imageA.step) {
    p.distA = ahead->dist;
    distRange[0] = Range{ahead->min, ahead->max};
    distRange[1] = distanceOf(run, imageB, maskB, p.distB, contentB);
  } else {
    cv::Mat maskA(imageA.size(), CV_8UC1);
    p.distA.create(imageA.size(), CV_32FC1);
    cv::parallel_for_(cv::Range(0, 2), [&](const cv::Range& range) {
      for (int i = range.start; i < range.end; ++i) {
        distRange[i] = i == 0 ? distanceOf(run, imageA, maskA, p.distA)
                              : distanceOf(run, imageB, maskB, p.distB, contentB);
      }
    });
  }
  p.stretchA = stretchOf(distRange[0], 0, 1);
  p.stretchB = stretchOf(distRange[1], 0, 1);

  // Pass 1: the ranges of the two weight maps.
  const auto count = static_cast<std::size_t>(stripes.count());
  std::vector<Range> rangesA(count), rangesB(count);
  stripes.run([&](int first, int end, std::size_t s) {
    Range a, b;
    for (int y = first; y < end; ++y) run.weightRow(p, y, a, b);
    rangesA[s] = a;
    rangesB[s] = b;
  });
  p.weightMapA = stretchOf(merged(rangesA), 0, 255);
  p.weightMapB = stretchOf(merged(rangesB), 0, 255);

  // Pass 2: the weighted sum and its range. The weights are computed again
  // rather than kept: two divisions cost less than writing two float maps
  // and reading them back.
  cv::Mat sum(imageA.size(), CV_32FC1);
  std::vector<Range> sumRanges(count);
  stripes.run([&](int first, int end, std::size_t s) {
    Range r;
    for (int y = first; y < end; ++y) run.sumRow(p, y, sum.ptr<float>(y), r);
    sumRanges[s] = r;
  });

  // Pass 3: the final stretch to 0..255, plain normalize's.
  const Affine finalMap = normalizeOf(merged(sumRanges), 0, 255);
  if (finalMap.kind != Affine::Kind::Identity) {
    stripes.run([&](int first, int end, std::size_t) {
      for (int y = first; y < end; ++y) run.mapRow(finalMap, sum.ptr<float>(y), sum.cols);
    });
  }
  return sum;
}

}  // namespace cylmosaic::blend

namespace cylmosaic::blend {

WindowDistanceAhead::~WindowDistanceAhead() {
  if (pending_.valid()) pending_.wait();
}

void WindowDistanceAhead::start(const cv::Mat& window) {
  if (pending_.valid()) pending_.wait();
  // The buffers of the last window are reused when the size is the same;
  // new ones are allocated on this thread.
  if (current_.dist.size() == window.size() && current_.mask.size() == window.size()) {
    current_.image = window;
    current_.ready = false;
  } else {
    current_ = windowDistanceBuffers(window);
  }
  // Made on one thread: the frame registers meanwhile on every core, and
  // the library's threads are left to the main thread (the library runs one
  // parallel region at a time, the rest serially). One thread makes it
  // well within the registration's time.
  const auto compute = [this] { current_.compute(DistanceThreads::Calling); };
  if (worker_ != nullptr) {
    pending_ = worker_->post(compute);
    return;
  }
  try {
    pending_ = std::async(std::launch::async, compute);
  } catch (const std::system_error&) {
    // No thread to be had now: take() finds nothing, and the blend makes
    // the map itself.
    pending_ = {};
  }
}

const WindowDistance* WindowDistanceAhead::take(const cv::Mat& window) {
  if (!pending_.valid()) return nullptr;
  pending_.get();  // rethrows what the worker met
  if (current_.image.data != window.data || current_.image.size() != window.size()) return nullptr;
  return &current_;
}

}  // namespace cylmosaic::blend
