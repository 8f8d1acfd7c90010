// Edge-map registration scores by FFT cross-correlation.
//
// TM_CCOEFF scores place (x, y) of the frame T inside the window I as
//
//     R(x, y) = sum T'(x', y') * I'(x + x', y + y'),
//     T' = T - mean(T),   I' = I - (mean of I under the frame at (x, y)).
//
// T' sums to zero, so the window's local mean drops out:
//     sum T' * (I - m) = sum T' * I - m * sum T' = sum T' * I,
// and R is the plain cross-correlation of the zero-mean frame with the raw
// window. On a periodic grid of H x W points with H, W at least the window's
// size, the circular correlation equals R on the whole valid region (x + x'
// never passes the window's last column, so nothing wraps), and
//     R = IFFT(FFT(I) * conj(FFT(T'))) / (H * W)   there.
//
// The 2-D transforms run one axis at a time so that all-zero rows cost
// nothing: the frame's rows pass covers only the frame's rows, the window's
// only the window's, and the inverse rows pass only the rows of the valid
// region. Only the columns pass covers the whole half spectrum.

#include "mosaic/correlation.h"

#include "mosaic/band_pool.h"

#include <fftw3.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <tuple>
#include <utility>
#include <vector>

namespace cylmosaic {

MatchResult matchReference(const cv::Mat& windowEdges, const cv::Mat& frameEdges, cv::Mat* scores) {
  cv::Mat scoreMap;
  cv::matchTemplate(windowEdges, frameEdges, scoreMap, cv::TM_CCOEFF);
  double minV = 0, maxV = 0;
  cv::Point minLoc, maxLoc;
  cv::minMaxLoc(scoreMap, &minV, &maxV, &minLoc, &maxLoc);
  MatchResult r;
  r.location = maxLoc;
  r.score = maxV;
  r.informative = minV != maxV;
  r.usedReference = true;
  if (scores != nullptr) *scores = scoreMap;
  return r;
}

namespace {

// The result of a map whose scores are all 0.
MatchResult flatMatch() {
  MatchResult r;
  r.location = cv::Point(0, 0);
  r.score = 0;
  r.informative = false;
  r.usedReference = false;
  return r;
}

// ---------------------------------------------------------------------------
// Planning.

// FFTW_MEASURE finds plans a sixth to a fifth faster on one thread (the five
// passes at 1872 x 2400: 39 to 45 ms against 46 to 55 ms) but takes 3 to 5 s
// to plan one size on one thread and 10 to 13 s on four, where measured plans
// save only 2 to 4 ms a match. Over a run of about a hundred frames and a few
// window sizes, estimated plans, which take 30 to 100 ms a size, come out
// well ahead.
constexpr unsigned kPlannerFlags = FFTW_ESTIMATE;

// Lengths of the strided columns pass at which FFTW's estimated plans were
// measured fast: none of them took more than 6 % longer than the best length
// at or above it, timed over 1201 columns on 1, 2 and 4 threads (x86-64,
// AVX2), counting the element-wise passes too. Neighbouring lengths differ by
// up to 2x (on one thread 1872 took 9.3 ms, 1875 16 ms, 1859 13 ms), which no
// simple rule on the prime factors follows.
constexpr int kColumnLengths[] = {
    8,    9,    10,   11,   12,   13,   15,   20,   25,   28,   32,   36,   64,   66,   80,
    128,  130,  144,  160,  192,  200,  216,  240,  252,  256,  264,  300,  320,  400,  512,
    640,  648,  672,  728,  756,  768,  784,  792,  800,  972,  1008, 1024, 1152, 1280, 1372,
    1440, 1456, 1512, 1540, 1568, 1584, 1600, 1620, 1728, 1764, 1872, 2016, 2048, 2560, 2592,
    2880, 2916, 2940, 3168, 3276, 3528, 3564, 3780, 4116, 4158, 4160, 4200};

bool sevenSmooth(int n) {
  for (int p : {2, 3, 5, 7})
    while (n % p == 0) n /= p;
  return n == 1;
}

// Smallest multiple of `step` at or above n with no prime factor above 7.
int smoothMultiple(int n, int step) {
  int m = (n + step - 1) / step * step;
  while (!sevenSmooth(m)) m += step;
  return m;
}

// Grid height for a window of n rows.
int columnLength(int n) {
  for (int len : kColumnLengths)
    if (len >= n) return len;
  return smoothMultiple(n, 16);
}

// Grid width for a window of n columns. The contiguous r2c rows pass is far
// less sensitive to the length: 7-smooth multiples of 8 came within 2 % of
// the best length at or above them on average (6 % on four threads), e.g.
// 2368 -> 2400.
int rowLength(int n) { return smoothMultiple(n, 8); }

// ---------------------------------------------------------------------------
// Rounding error.
//
// Both maps are float FFT correlations of the same two images: the reference
// transforms T, then subtracts mean(T) * (sum of I under T) in double; this
// correlator transforms T - mean(T). A float FFT's computed spectrum is off
// by at most about (1 + 4 sqrt 2) u log2(N) times its 2-norm (u = 2^-24, N
// points, accurate twiddles), and by Cauchy-Schwarz the two forward
// transforms, the product and the inverse put at most
//     c * u * log2(N) * ||T|| * ||I||,   c ~= 2 * 6.7 + 6.7 + 1 ~= 21,
// on any one output (2-norms over the whole frame and window); the float
// roundings of the frame values and of the reference's stored correlation
// and scores each add at most u * ||T|| * ||I|| more. So the two maps differ
// by at most about 42 * u * log2(N) * ||T|| * ||I|| anywhere.
//
// Measured over some 9,000 maps (random binary maps of densities 0.001 to
// 0.99, Canny maps of blurred noise, grids, gray noise, nearly constant
// frames; windows 8 to 2368 wide), the largest difference was 0.54 of
// u * log2(N) * ||T|| * ||I||, from the reference on dense frames in windows
// little larger than the frame; this correlator's own error stayed below
// 0.2. The worst-case constant is thus some 80 times what was ever seen, and
// still small in practice: at 2368 x 1856 / 770 x 605 with 8 % edges the
// tolerance is about 6 coincident edge pixels (6 * 255^2), so the fast path
// needs the best to lead by some 13, where true matches lead their runners-up
// by thousands.
constexpr double kErrorFactor = 42.0;

double toleranceFor(double frameSumSq, double windowSumSq, double gridArea) {
  constexpr double u = 1.0 / (1 << 24);
  return kErrorFactor * u * std::log2(gridArea) * std::sqrt(frameSumSq * windowSumSq);
}

// ---------------------------------------------------------------------------
// FFTW housekeeping. The planner is not reentrant and fftwf_plan_with_nthreads
// is global, so every planner call takes this lock.

std::mutex& plannerMutex() {
  static std::mutex m;
  return m;
}

void initFftwThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (fftwf_init_threads() == 0) throw std::runtime_error("fftwf_init_threads failed");
  });
}

struct FloatBuffer {
  float* data = nullptr;
  size_t size = 0;

  FloatBuffer() = default;
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  ~FloatBuffer() { fftwf_free(data); }

  // Grows to at least n floats, losing the contents. Returns whether it grew.
  bool reserve(size_t n) {
    if (n <= size) return false;
    fftwf_free(data);
    size = 0;
    data = fftwf_alloc_real(n);
    if (data == nullptr) throw std::bad_alloc();
    size = n;
    return true;
  }
};

struct Plan {
  fftwf_plan p = nullptr;
  Plan() = default;
  Plan(const Plan&) = delete;
  Plan& operator=(const Plan&) = delete;
  ~Plan() {
    if (p != nullptr) {
      std::lock_guard<std::mutex> lock(plannerMutex());
      fftwf_destroy_plan(p);
    }
  }
};

fftwf_complex* asComplex(float* p) { return reinterpret_cast<fftwf_complex*>(p); }

bool sameContents(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  const size_t rowBytes = static_cast<size_t>(a.cols) * a.elemSize();
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), rowBytes) != 0) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Transforms for one combination of window and frame sizes, all in place on
// buffers of `rows` rows of `stride` floats (a row's r2c half spectrum is
// `halfCols` complex values, i.e. `stride` floats).

struct Transforms {
  int rows = 0, cols = 0;  // the periodic grid, H x W
  int halfCols = 0;        // W / 2 + 1
  int stride = 0;          // 2 * halfCols
  int windowRows = 0, frameRows = 0, validRows = 0;
  Plan windowRowsForward;  // r2c along the window's rows
  Plan frameRowsForward;   // r2c along the frame's rows
  Plan columnsForward;     // c2c down every half-spectrum column
  Plan columnsInverse;
  Plan validRowsInverse;   // c2r along the rows of the valid region

  size_t floats() const { return static_cast<size_t>(rows) * static_cast<size_t>(stride); }
  double area() const { return static_cast<double>(rows) * cols; }
};

using SizeKey = std::tuple<int, int, int, int>;  // window rows, cols; frame rows, cols

// The highest score, its first place in row-major order, and the highest
// score at any other place.
struct Peak {
  float best = -std::numeric_limits<float>::infinity();
  float second = -std::numeric_limits<float>::infinity();
  int x = 0, y = 0;
};

float rowMax(const float* row, int n) {
  // Eight running maxima keep the comparisons independent of each other.
  std::array<float, 8> m;
  m.fill(-std::numeric_limits<float>::infinity());
  int x = 0;
  for (; x + 8 <= n; x += 8)
    for (int k = 0; k < 8; ++k) m[k] = std::max(m[k], row[x + k]);
  for (; x < n; ++x) m[0] = std::max(m[0], row[x]);
  return *std::max_element(m.begin(), m.end());
}

// Plans the transforms for a window and frame size with `threads` FFT
// threads. The plans are made on a scratch buffer and run on others through
// FFTW's new-array interface: every buffer comes from fftwf_malloc, so they
// share its alignment, and a buffer that grows later keeps it too. Estimated
// plans are a function of the problem alone: two threads planning the same
// size get the same arithmetic.
std::unique_ptr<Transforms> planTransforms(const cv::Size& windowSize, const cv::Size& frameSize,
                                           int threads) {
  auto t = std::make_unique<Transforms>();
  t->rows = columnLength(windowSize.height);
  t->cols = rowLength(windowSize.width);
  t->halfCols = t->cols / 2 + 1;
  t->stride = 2 * t->halfCols;
  t->windowRows = windowSize.height;
  t->frameRows = frameSize.height;
  t->validRows = windowSize.height - frameSize.height + 1;

  FloatBuffer scratch;
  scratch.reserve(t->floats());
  float* w = scratch.data;
  fftwf_complex* wc = asComplex(w);
  int n = t->cols;
  int m = t->rows;
  {
    std::lock_guard<std::mutex> lock(plannerMutex());
    fftwf_plan_with_nthreads(threads);
    t->windowRowsForward.p = fftwf_plan_many_dft_r2c(1, &n, t->windowRows, w, nullptr, 1, t->stride,
                                                      wc, nullptr, 1, t->halfCols, kPlannerFlags);
    t->frameRowsForward.p = fftwf_plan_many_dft_r2c(1, &n, t->frameRows, w, nullptr, 1, t->stride, wc,
                                                     nullptr, 1, t->halfCols, kPlannerFlags);
    t->columnsForward.p = fftwf_plan_many_dft(1, &m, t->halfCols, wc, nullptr, t->halfCols, 1, wc,
                                              nullptr, t->halfCols, 1, FFTW_FORWARD, kPlannerFlags);
    t->columnsInverse.p = fftwf_plan_many_dft(1, &m, t->halfCols, wc, nullptr, t->halfCols, 1, wc,
                                              nullptr, t->halfCols, 1, FFTW_BACKWARD, kPlannerFlags);
    t->validRowsInverse.p = fftwf_plan_many_dft_c2r(1, &n, t->validRows, wc, nullptr, 1, t->halfCols,
                                                     w, nullptr, 1, t->stride, kPlannerFlags);
  }
  if (!t->windowRowsForward.p || !t->frameRowsForward.p || !t->columnsForward.p ||
      !t->columnsInverse.p || !t->validRowsInverse.p)
    throw std::runtime_error("FFTW could not plan the correlation transforms");
  return t;
}

// Plans by size, made once and kept.
class TransformCache {
 public:
  explicit TransformCache(int threads) : threads_(threads) {}

  const Transforms& get(const cv::Size& windowSize, const cv::Size& frameSize) {
    const SizeKey key{windowSize.height, windowSize.width, frameSize.height, frameSize.width};
    auto it = transforms_.find(key);
    if (it != transforms_.end()) return *it->second;
    // Plans are small and a run uses a handful of window sizes; should sizes
    // keep changing, start over rather than grow without end.
    if (transforms_.size() >= 32) transforms_.clear();
    return *transforms_.emplace(key, planTransforms(windowSize, frameSize, threads_)).first->second;
  }

 private:
  int threads_;
  std::map<SizeKey, std::unique_ptr<Transforms>> transforms_;
};

double meanOf(const cv::Mat& frameEdges) {
  return cv::sum(frameEdges)[0] / (static_cast<double>(frameEdges.rows) * frameEdges.cols);
}

// Rows [begin, end) of T - mean(T), zero-padded to the grid, into `f`. Each
// value is rounded once from its exact difference.
void fillZeroMean(const Transforms& t, const cv::Mat& frameEdges, const std::array<float, 256>& zeroMean,
                  float* f, int begin, int end) {
  const int cols = frameEdges.cols;
  for (int y = begin; y < end; ++y) {
    float* row = f + static_cast<size_t>(y) * t.stride;
    int x = 0;
    if (y < t.frameRows) {
      const uint8_t* src = frameEdges.ptr<uint8_t>(y);
      for (; x < cols; ++x) row[x] = zeroMean[src[x]];
    }
    std::fill(row + x, row + t.stride, 0.0f);
  }
}

std::array<float, 256> zeroMeanTable(double frameMean) {
  std::array<float, 256> zeroMean;
  for (int v = 0; v < 256; ++v) zeroMean[static_cast<size_t>(v)] = static_cast<float>(v - frameMean);
  return zeroMean;
}

void transformFrame(const Transforms& t, float* f) {
  fftwf_execute_dft_r2c(t.frameRowsForward.p, f, asComplex(f));
  fftwf_execute_dft(t.columnsForward.p, asComplex(f), asComplex(f));
}

// Whether match() can take its FFT path for these sizes and types at all.
bool plainCase(const cv::Size& window, int windowType, const cv::Mat& frameEdges) {
  if (window.empty() || frameEdges.empty() || windowType != CV_8UC1 ||
      frameEdges.type() != CV_8UC1 || frameEdges.cols > window.width ||
      frameEdges.rows > window.height)
    return false;
  const int validRows = window.height - frameEdges.rows + 1;
  const int validCols = window.width - frameEdges.cols + 1;
  return static_cast<int64_t>(validRows) * validCols >= 2;
}

}  // namespace

int fftThreads(int requested, int cores) {
  const int available = std::max(1, cores);
  if (requested <= 0) return std::clamp(available, 1, kDefaultFftThreads);
  return std::min(requested, available);
}

// ---------------------------------------------------------------------------
// Frame spectra computed ahead.

struct FrameSpectrum {
  SizeKey key{};
  int threads = 0;
  cv::Mat frame;  // the edge map it is the spectrum of
  FloatBuffer buffer;
  bool ready = false;
};

struct FrameSpectra::Impl {
  int threads;
  TransformCache cache;
  FrameSpectrum slots[2];
  int next = 0;
  explicit Impl(int n) : threads(n), cache(n) {}
};

FrameSpectra::FrameSpectra(int threads) {
  initFftwThreads();
  impl_ = std::make_unique<Impl>(fftThreads(threads, cv::getNumberOfCPUs()));
}

FrameSpectra::~FrameSpectra() = default;

const FrameSpectrum* FrameSpectra::compute(const cv::Size& windowSize, const cv::Mat& frameEdges) {
  Impl& im = *impl_;
  FrameSpectrum& s = im.slots[im.next];
  im.next = 1 - im.next;
  s.ready = false;
  if (!plainCase(windowSize, CV_8UC1, frameEdges)) return nullptr;
  const Transforms& t = im.cache.get(windowSize, frameEdges.size());
  s.buffer.reserve(t.floats());
  fillZeroMean(t, frameEdges, zeroMeanTable(meanOf(frameEdges)), s.buffer.data, 0, t.rows);
  transformFrame(t, s.buffer.data);
  s.key = SizeKey{windowSize.height, windowSize.width, frameEdges.rows, frameEdges.cols};
  s.threads = im.threads;
  s.frame = frameEdges;
  s.ready = true;
  return &s;
}

// ---------------------------------------------------------------------------
// The correlator.

struct EdgeCorrelator::Impl {
  int threads = 1;
  BandPool pool;
  FloatBuffer window;  // window, its spectrum, the product, then the scores
  FloatBuffer frame;   // zero-mean frame, then its spectrum
  TransformCache transforms;
  std::vector<float> rowMaxima;

  // The frame whose spectrum `frame` holds, and for which sizes, so that the
  // same frame against another window of the same size skips its pass.
  cv::Mat spectrumFrame;
  SizeKey spectrumKey{};
  bool spectrumValid = false;

  explicit Impl(int n) : threads(n), pool(n), transforms(n) {}

  const Transforms& transformsFor(const cv::Size& windowSize, const cv::Size& frameSize);
  void frameSpectrum(const Transforms& t, const cv::Mat& frameEdges, double frameMean);
  bool loadWindow(const Transforms& t, const cv::Mat& windowEdges, double& windowSumSq);
  void correlate(const Transforms& t, const float* f);
  Peak findPeak(const Transforms& t, int validRows, int validCols);
};

const Transforms& EdgeCorrelator::Impl::transformsFor(const cv::Size& windowSize,
                                                       const cv::Size& frameSize) {
  const Transforms& t = transforms.get(windowSize, frameSize);
  window.reserve(t.floats());
  return t;
}

// Fills `frame` with T - mean(T), zero-padded to the grid, and transforms it.
void EdgeCorrelator::Impl::frameSpectrum(const Transforms& t, const cv::Mat& frameEdges,
                                         double frameMean) {
  const std::array<float, 256> zeroMean = zeroMeanTable(frameMean);
  // Reserved only here: with spectra computed ahead this buffer is unused.
  frame.reserve(t.floats());
  float* f = frame.data;
  pool.run(t.rows, [&](int, int begin, int end) { fillZeroMean(t, frameEdges, zeroMean, f, begin, end); });
  transformFrame(t, f);
}

// Fills `window` with the window, zero-padded to the grid, and sums its
// squares. Returns false when the window is constant.
bool EdgeCorrelator::Impl::loadWindow(const Transforms& t, const cv::Mat& windowEdges,
                                      double& windowSumSq) {
  struct Stats {
    bool any = false;
    double lo = 0, hi = 0, sumSq = 0;
  };
  std::vector<Stats> stats(static_cast<size_t>(pool.bands()));
  float* w = window.data;
  const int cols = windowEdges.cols;
  pool.run(t.rows, [&](int band, int begin, int end) {
    const int last = std::min(end, t.windowRows);
    if (begin < last) {
      Stats& s = stats[static_cast<size_t>(band)];
      const cv::Mat src = windowEdges.rowRange(begin, last);
      cv::Mat dst(last - begin, cols, CV_32F, w + static_cast<size_t>(begin) * t.stride,
                  static_cast<size_t>(t.stride) * sizeof(float));
      src.convertTo(dst, CV_32F);
      cv::minMaxIdx(src, &s.lo, &s.hi);
      s.sumSq = cv::norm(src, cv::NORM_L2SQR);
      s.any = true;
    }
    for (int y = begin; y < end; ++y) {
      float* row = w + static_cast<size_t>(y) * t.stride;
      std::fill(row + (y < t.windowRows ? cols : 0), row + t.stride, 0.0f);
    }
  });
  double lo = std::numeric_limits<double>::infinity(), hi = -lo;
  windowSumSq = 0;
  for (const Stats& s : stats) {
    if (!s.any) continue;
    lo = std::min(lo, s.lo);
    hi = std::max(hi, s.hi);
    windowSumSq += s.sumSq;
  }
  return lo != hi;
}

// Turns `window` into the scores, from the window and the frame spectrum.
void EdgeCorrelator::Impl::correlate(const Transforms& t, const float* f) {
  float* w = window.data;
  fftwf_execute_dft_r2c(t.windowRowsForward.p, w, asComplex(w));
  fftwf_execute_dft(t.columnsForward.p, asComplex(w), asComplex(w));

  const size_t rowFloats = static_cast<size_t>(t.stride);
  pool.run(t.rows, [&](int, int begin, int end) {
    const size_t b = static_cast<size_t>(begin) * rowFloats, e = static_cast<size_t>(end) * rowFloats;
    for (size_t i = b; i < e; i += 2) {
      // w * conj(f)
      const float wr = w[i], wi = w[i + 1], fr = f[i], fi = f[i + 1];
      w[i] = wr * fr + wi * fi;
      w[i + 1] = wi * fr - wr * fi;
    }
  });

  fftwf_execute_dft(t.columnsInverse.p, asComplex(w), asComplex(w));
  fftwf_execute_dft_c2r(t.validRowsInverse.p, asComplex(w), w);
}

Peak EdgeCorrelator::Impl::findPeak(const Transforms& t, int validRows, int validCols) {
  const float* scores = window.data;
  const size_t stride = static_cast<size_t>(t.stride);
  rowMaxima.resize(static_cast<size_t>(validRows));
  pool.run(validRows, [&](int, int begin, int end) {
    for (int y = begin; y < end; ++y)
      rowMaxima[static_cast<size_t>(y)] = rowMax(scores + static_cast<size_t>(y) * stride, validCols);
  });
  // The first row holding the maximum holds its first place; the runner-up
  // is the best of every other row or the second of that row.
  Peak p;
  for (int y = 0; y < validRows; ++y) {
    const float v = rowMaxima[static_cast<size_t>(y)];
    if (v > p.best) {
      p.second = std::max(p.second, p.best);
      p.best = v;
      p.y = y;
    } else {
      p.second = std::max(p.second, v);
    }
  }
  const float* row = scores + static_cast<size_t>(p.y) * stride;
  bool found = false;
  for (int x = 0; x < validCols; ++x) {
    if (!found && row[x] == p.best) {
      p.x = x;
      found = true;
    } else {
      p.second = std::max(p.second, row[x]);
    }
  }
  return p;
}

EdgeCorrelator::EdgeCorrelator(int threads) {
  // The cores this process may use (affinity and container limits), as the
  // image library counts them.
  initFftwThreads();
  impl_ = std::make_unique<Impl>(fftThreads(threads, cv::getNumberOfCPUs()));
}

EdgeCorrelator::~EdgeCorrelator() = default;

MatchResult EdgeCorrelator::match(const cv::Mat& windowEdges, const cv::Mat& frameEdges,
                                  const FrameSpectrum* ahead, cv::Mat* scores) {
  // Anything but the plain case goes to the reference, which also reports
  // bad input the way cv::matchTemplate does.
  if (!plainCase(windowEdges.size(), windowEdges.type(), frameEdges))
    return matchReference(windowEdges, frameEdges, scores);
  const int validRows = windowEdges.rows - frameEdges.rows + 1;
  const int validCols = windowEdges.cols - frameEdges.cols + 1;

  // An edge map without an edge makes every product of the correlation 0,
  // in the reference too: the map is flat, with its first place and a score
  // of 0, and nothing needs computing.
  double lo = 0, hi = 0;
  cv::minMaxIdx(frameEdges, &lo, &hi);
  if (hi == 0 || cv::countNonZero(windowEdges) == 0) {
    if (scores != nullptr) *scores = cv::Mat::zeros(validRows, validCols, CV_32FC1);
    return flatMatch();
  }

  // A constant frame has T' = 0, and a constant window c makes every score
  // sum T' * c = 0: the exact map is flat, and only the reference's own
  // rounding tells its places apart.
  if (lo == hi) return matchReference(windowEdges, frameEdges, scores);

  Impl& im = *impl_;
  const Transforms& t = im.transformsFor(windowEdges.size(), frameEdges.size());
  double windowSumSq = 0;
  if (!im.loadWindow(t, windowEdges, windowSumSq)) return matchReference(windowEdges, frameEdges, scores);

  const double frameSumSq = cv::norm(frameEdges, cv::NORM_L2SQR);
  const SizeKey key{windowEdges.rows, windowEdges.cols, frameEdges.rows, frameEdges.cols};
  const float* spectrum = nullptr;
  if (ahead != nullptr && ahead->ready && ahead->key == key && ahead->threads == im.threads &&
      sameContents(ahead->frame, frameEdges)) {
    spectrum = ahead->buffer.data;  // the same plans on the same values: the same spectrum
  } else {
    if (!im.spectrumValid || im.spectrumKey != key || im.frame.size < t.floats() ||
        !sameContents(im.spectrumFrame, frameEdges)) {
      im.spectrumValid = false;
      im.frameSpectrum(t, frameEdges, meanOf(frameEdges));
      frameEdges.copyTo(im.spectrumFrame);
      im.spectrumKey = key;
      im.spectrumValid = true;
    }
    spectrum = im.frame.data;
  }
  im.correlate(t, spectrum);
  const Peak peak = im.findPeak(t, validRows, validCols);

  // Every score comes out of the inverse transform multiplied by H * W. The
  // reference's map lies within the tolerance of this one everywhere, so a
  // best more than twice the tolerance above every other score is the
  // reference's unique best too.
  const double gridArea = t.area();
  const double gap = (static_cast<double>(peak.best) - peak.second) / gridArea;
  if (!(gap > 2 * toleranceFor(frameSumSq, windowSumSq, gridArea)))
    return matchReference(windowEdges, frameEdges, scores);

  if (scores != nullptr) {
    // The map as the reference scales it, within its tolerance.
    const cv::Mat map(validRows, validCols, CV_32FC1, im.window.data,
                      static_cast<std::size_t>(t.stride) * sizeof(float));
    map.convertTo(*scores, CV_32FC1, 1.0 / gridArea);
  }
  MatchResult r;
  r.location = cv::Point(peak.x, peak.y);
  r.score = peak.best / gridArea;
  r.informative = true;  // the reference's map has two different scores
  r.usedReference = false;
  return r;
}

double EdgeCorrelator::scoreTolerance(const cv::Mat& windowEdges, const cv::Mat& frameEdges) {
  if (windowEdges.empty() || frameEdges.empty()) return 0;
  const double gridArea = static_cast<double>(columnLength(windowEdges.rows)) * rowLength(windowEdges.cols);
  return toleranceFor(cv::norm(frameEdges, cv::NORM_L2SQR), cv::norm(windowEdges, cv::NORM_L2SQR), gridArea);
}

}  // namespace cylmosaic
