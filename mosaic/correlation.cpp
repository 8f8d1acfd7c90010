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
#include <sys/mman.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <new>
#include <string>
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

// Runs the jobs of a plan made for several threads one after another on the
// calling thread. The arithmetic is the plan's whatever runs its jobs, and
// FFTW then starts no thread of its own (where a process may start few, one
// that never starts would stall the transform).
void runJobsInTurn(void* (*work)(char*), char* jobs, size_t size, int count, void*) {
  for (int i = 0; i < count; ++i) work(jobs + static_cast<size_t>(i) * size);
}

void initFftwThreads() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (fftwf_init_threads() == 0) throw std::runtime_error("fftwf_init_threads failed");
    fftwf_threads_set_callback(runJobsInTurn, nullptr);
  });
}

// The transforms' buffers are mapped on their own, 2 MiB aligned, and asked
// for huge pages: the columns passes and the spectrum product walk each
// column down some 1,900 rows a row's length apart, every step on another
// 4 KiB page, which on small pages costs more in address translation than
// the product itself (one thread, 2400 x 1872: 46 against 29 ms for the
// columns, the product and the rows back). The values are the same either
// way: only the pages differ.
constexpr size_t kHugePageBytes = size_t{2} << 20;
// Rows ahead at which the spectrum product asks for the frame spectrum's
// cache lines.
constexpr int kSpectrumPrefetchRows = 8;
constexpr size_t kFloatsPerLine = 64 / sizeof(float);

struct FloatBuffer {
  float* data = nullptr;
  size_t size = 0;

  FloatBuffer() = default;
  FloatBuffer(const FloatBuffer&) = delete;
  FloatBuffer& operator=(const FloatBuffer&) = delete;
  ~FloatBuffer() { release(); }

  // Grows to at least n floats, losing the contents. Returns whether it grew.
  bool reserve(size_t n) {
    if (n <= size) return false;
    release();
    const size_t bytes = (n * sizeof(float) + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    // Mapped with a huge page's worth to spare, then trimmed to an aligned
    // range; untouched until the first pass writes it.
    void* raw = ::mmap(nullptr, bytes + kHugePageBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
    if (aligned > start) ::munmap(raw, aligned - start);
    if (aligned + bytes < start + bytes + kHugePageBytes)
      ::munmap(reinterpret_cast<void*>(aligned + bytes), start + bytes + kHugePageBytes - aligned - bytes);
    data = reinterpret_cast<float*>(aligned);
    mapped_ = bytes;
    ::madvise(data, mapped_, MADV_HUGEPAGE);  // a hint: small pages where the system has none
    size = mapped_ / sizeof(float);
    return true;
  }

 private:
  size_t mapped_ = 0;
  void release() {
    if (data != nullptr) ::munmap(data, mapped_);
    data = nullptr;
    size = 0;
    mapped_ = 0;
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
// Batches of 1-D transforms split into fixed pieces.
//
// A pass is one batch of 1-D transforms (rows or columns). It runs as pieces
// of one-thread plans over the correlator's bands; which pieces, and so which
// arithmetic, depends only on the batch, never on the thread count, so every
// score is the same on any number of cores.
//
// The pieces reproduce what FFTW's estimated plan for the batch on
// kSplitThreads threads computes. That plan cuts the batch into
// kSplitThreads blocks of ceil(count / kSplitThreads) transforms and plans
// each block on one thread; a block's plan usually copies its transforms
// through a buffer of B at a time and plans the rest (count mod B) as a
// batch of its own. A piece of exactly B transforms, or that rest, planned
// alone gets the same plan, so a block splits further into such pieces.
// Where FFTW gives a shorter batch the same arithmetic still (a block it
// plans without a buffer, a buffered batch), the pieces are cut shorter, so
// that every core has one.
// Every split is checked once, on random values, against FFTW's own plan on
// kSplitThreads threads: where a piece differs its block stays whole, and
// where a block differs (FFTW split that batch some other way) the batch
// runs whole, on one thread if that gives the same values, else as FFTW's
// own plan on kSplitThreads threads (whose jobs then run in turn on the
// calling thread).

// The thread count whose FFTW plans the pieces reproduce: the correlator ran
// on FFTW's own threads, at most this many, and its scores are kept.
constexpr int kSplitThreads = 4;

// A block that FFTW's plan runs without a buffer is tried as this many
// shorter batches (four blocks of four give every core of a 15-core machine
// a piece of a rows pass), a buffered batch as two halves; no piece is cut
// shorter than kMinPieceTransforms.
constexpr int kPiecesPerBlock = 4;
constexpr int kMinPieceTransforms = 16;

// Threads of the frame reader's spectra at most.
constexpr int kSpectraThreads = 4;

// Grid geometry shared by the passes.
struct Grid {
  int rows = 0, cols = 0;  // the periodic grid, H x W
  int halfCols = 0;        // W / 2 + 1
  int stride = 0;          // 2 * halfCols
  size_t floats() const { return static_cast<size_t>(rows) * static_cast<size_t>(stride); }
};

enum class PassKind { RowsForward, RowsInverse, ColumnsForward, ColumnsInverse };

struct Piece {
  fftwf_plan plan = nullptr;  // owned by the pass
  size_t offset = 0;          // of its first transform, in floats
  int first = 0, count = 0;   // its transforms: rows or columns
};

class Pass {
 public:
  Pass() = default;
  Pass(const Pass&) = delete;
  Pass& operator=(const Pass&) = delete;
  ~Pass();

  // Plans `count` transforms of one kind on `scratch` (the grid's buffer
  // shape; its contents are lost).
  void plan(PassKind kind, int count, const Grid& grid, float* scratch);

  // Runs the pass in place on `data`, a buffer with the alignment of the
  // scratch it was planned on, over `pool` (or on this thread when null);
  // executePiece runs one piece.
  void execute(float* data, BandPool* pool) const;
  void executePiece(float* data, size_t i) const;

  size_t pieces() const { return pieces_.size(); }
  const Piece& piece(size_t i) const { return pieces_[i]; }
  PassKind kind() const { return kind_; }

 private:
  fftwf_plan planBatch(int first, int count, float* scratch);
  std::vector<Piece> split(int first, int count, float* scratch, fftwf_plan whole);
  std::vector<Piece> cut(int first, int count, int parts, float* scratch);

  PassKind kind_ = PassKind::RowsForward;
  int length_ = 0;       // of one transform
  int itemStride_ = 0;   // floats between neighbouring transforms
  int elemStride_ = 0;   // complex values between neighbouring elements (columns)
  int realStride_ = 0, complexStride_ = 0;  // rows: floats and complex values per row
  std::vector<Piece> pieces_;
  std::vector<fftwf_plan> owned_;
};

Pass::~Pass() {
  if (owned_.empty()) return;
  std::lock_guard<std::mutex> lock(plannerMutex());
  for (fftwf_plan p : owned_) fftwf_destroy_plan(p);
}

fftwf_plan Pass::planBatch(int first, int count, float* scratch) {
  float* at = scratch + static_cast<size_t>(first) * static_cast<size_t>(itemStride_);
  fftwf_complex* c = asComplex(at);
  int n = length_;
  fftwf_plan p = nullptr;
  switch (kind_) {
    case PassKind::RowsForward:
      p = fftwf_plan_many_dft_r2c(1, &n, count, at, nullptr, 1, realStride_, c, nullptr, 1, complexStride_,
                                  kPlannerFlags);
      break;
    case PassKind::RowsInverse:
      p = fftwf_plan_many_dft_c2r(1, &n, count, c, nullptr, 1, complexStride_, at, nullptr, 1, realStride_,
                                  kPlannerFlags);
      break;
    case PassKind::ColumnsForward:
    case PassKind::ColumnsInverse:
      p = fftwf_plan_many_dft(1, &n, count, c, nullptr, elemStride_, 1, c, nullptr, elemStride_, 1,
                              kind_ == PassKind::ColumnsForward ? FFTW_FORWARD : FFTW_BACKWARD, kPlannerFlags);
      break;
  }
  if (p == nullptr) throw std::runtime_error("FFTW could not plan the correlation transforms");
  owned_.push_back(p);
  return p;
}

// The buffer batch B of an estimated plan that copies its transforms through
// a buffer ("...-buffered-N-xB/COUNT..." at the top of FFTW's description),
// or 0.
int bufferBatch(fftwf_plan p, int count) {
  char* text = fftwf_sprint_plan(p);
  if (text == nullptr) return 0;
  const std::string description(text);
  free(text);  // NOLINT: FFTW allocates it with malloc
  const size_t open = description.find('(');
  const size_t at = description.find("-buffered-", open);
  const size_t nested = description.find('(', open + 1);
  if (open != 0 || at == std::string::npos || (nested != std::string::npos && nested < at)) return 0;
  const size_t x = description.find("-x", at + 10);
  const size_t slash = description.find('/', x == std::string::npos ? at : x);
  if (x == std::string::npos || slash == std::string::npos) return 0;
  const int batch = std::atoi(description.c_str() + x + 2);
  const int whole = std::atoi(description.c_str() + slash + 1);
  return whole == count && batch >= 2 && batch < count ? batch : 0;
}

std::vector<Piece> Pass::split(int first, int count, float* scratch, fftwf_plan whole) {
  const size_t item = static_cast<size_t>(itemStride_);
  std::vector<Piece> pieces;
  const int batch = bufferBatch(whole, count);
  if (batch == 0) return {{whole, static_cast<size_t>(first) * item, first, count}};
  fftwf_plan full = nullptr;
  int at = first;
  for (; at + batch <= first + count; at += batch) {
    // One plan serves every piece of the same size and alignment.
    const bool aligned = full != nullptr && fftwf_alignment_of(scratch + static_cast<size_t>(at) * item) ==
                                                fftwf_alignment_of(scratch + pieces.front().offset);
    fftwf_plan p = aligned ? full : planBatch(at, batch, scratch);
    if (full == nullptr) full = p;
    pieces.push_back({p, static_cast<size_t>(at) * item, at, batch});
  }
  if (at < first + count)
    pieces.push_back({planBatch(at, first + count - at, scratch), static_cast<size_t>(at) * item, at, first + count - at});
  return pieces;
}

// Transforms [first, first + count) as up to `parts` batches of an even
// number of transforms (the last takes the rest), so that every piece but
// the last starts on the first's alignment: one plan per size and
// alignment. Empty where the pieces would be too short.
std::vector<Piece> Pass::cut(int first, int count, int parts, float* scratch) {
  const size_t item = static_cast<size_t>(itemStride_);
  const int size = ((count + parts - 1) / parts + 1) & ~1;
  if (size < kMinPieceTransforms || size >= count) return {};
  std::vector<Piece> pieces;
  std::map<std::pair<int, int>, fftwf_plan> plans;  // by size and alignment
  for (int at = first; at < first + count; at += size) {
    const int n = std::min(size, first + count - at);
    const std::pair<int, int> key{n, fftwf_alignment_of(scratch + static_cast<size_t>(at) * item)};
    auto known = plans.find(key);
    const fftwf_plan p = known != plans.end() ? known->second : (plans[key] = planBatch(at, n, scratch));
    pieces.push_back({p, static_cast<size_t>(at) * item, at, n});
  }
  return pieces;
}

void Pass::executePiece(float* data, size_t i) const {
  const Piece& piece = pieces_[i];
  float* at = data + piece.offset;
  switch (kind_) {
    case PassKind::RowsForward: fftwf_execute_dft_r2c(piece.plan, at, asComplex(at)); break;
    case PassKind::RowsInverse: fftwf_execute_dft_c2r(piece.plan, asComplex(at), at); break;
    case PassKind::ColumnsForward:
    case PassKind::ColumnsInverse: fftwf_execute_dft(piece.plan, asComplex(at), asComplex(at)); break;
  }
}

void Pass::execute(float* data, BandPool* pool) const {
  if (pool == nullptr) {
    for (size_t i = 0; i < pieces_.size(); ++i) executePiece(data, i);
    return;
  }
  pool->each(static_cast<int>(pieces_.size()), [&](int i) { executePiece(data, static_cast<size_t>(i)); });
}

// Random values in a buffer, the same on every call: a hash of each index.
void fillRandom(float* data, size_t begin, size_t end) {
  for (size_t i = begin; i < end; ++i) {
    uint32_t h = static_cast<uint32_t>(i) * 0x9e3779b1u;
    h ^= h >> 15;
    h *= 0x85ebca77u;
    h ^= h >> 13;
    data[i] = static_cast<float>(h >> 8) * (1.0f / (1 << 24)) - 0.5f;
  }
}

// The same values on transforms [first, first + n) only: all that their
// pieces read (each transform is in place on its own row or column).
void fillRandomItems(PassKind kind, const Grid& grid, float* data, int first, int n) {
  const size_t stride = static_cast<size_t>(grid.stride);
  if (kind == PassKind::RowsForward || kind == PassKind::RowsInverse) {
    fillRandom(data, static_cast<size_t>(first) * stride, static_cast<size_t>(first + n) * stride);
    return;
  }
  for (size_t y = 0; y < static_cast<size_t>(grid.rows); ++y)
    fillRandom(data, y * stride + 2 * static_cast<size_t>(first), y * stride + 2 * static_cast<size_t>(first + n));
}

// Whether transforms [first, first + n) came out the same in two buffers:
// their whole half spectra, or the real values of a row transformed back.
bool sameItems(PassKind kind, const Grid& grid, const float* a, const float* b, int first, int n) {
  const size_t stride = static_cast<size_t>(grid.stride);
  switch (kind) {
    case PassKind::RowsForward:
    case PassKind::RowsInverse: {
      const size_t used = kind == PassKind::RowsForward ? stride : static_cast<size_t>(grid.cols);
      for (int y = first; y < first + n; ++y)
        if (std::memcmp(a + y * stride, b + y * stride, used * sizeof(float)) != 0) return false;
      return true;
    }
    case PassKind::ColumnsForward:
    case PassKind::ColumnsInverse:
      for (int y = 0; y < grid.rows; ++y)
        if (std::memcmp(a + y * stride + 2 * static_cast<size_t>(first),
                        b + y * stride + 2 * static_cast<size_t>(first), 2 * sizeof(float) * n) != 0)
          return false;
      return true;
  }
  return false;
}

void Pass::plan(PassKind kind, int count, const Grid& grid, float* scratch) {
  kind_ = kind;
  const bool rows = kind == PassKind::RowsForward || kind == PassKind::RowsInverse;
  length_ = rows ? grid.cols : grid.rows;
  itemStride_ = rows ? grid.stride : 2;
  elemStride_ = grid.halfCols;
  realStride_ = grid.stride;
  complexStride_ = grid.halfCols;
  const size_t item = static_cast<size_t>(itemStride_);
  std::lock_guard<std::mutex> lock(plannerMutex());

  // The arithmetic to keep: FFTW's estimated plan for the whole batch on
  // kSplitThreads threads, run once on random values.
  fftwf_plan_with_nthreads(kSplitThreads);
  const fftwf_plan reference = planBatch(0, count, scratch);
  fftwf_plan_with_nthreads(1);
  const size_t total = grid.floats();
  fillRandom(scratch, 0, total);
  const Piece whole{reference, 0, 0, count};
  pieces_ = {whole};
  executePiece(scratch, 0);
  const std::vector<float> expected(scratch, scratch + total);

  // Tries pieces of transforms [first, first + n) on the same random
  // values; true if they give the reference's values there.
  const auto reproduces = [&](const std::vector<Piece>& pieces, int first, int n) {
    fillRandomItems(kind, grid, scratch, first, n);
    pieces_ = pieces;
    for (size_t i = 0; i < pieces.size(); ++i) executePiece(scratch, i);
    return sameItems(kind, grid, expected.data(), scratch, first, n);
  };

  // FFTW's blocks for kSplitThreads threads, each split into its buffer's
  // batches where that gives the same values, else whole.
  std::vector<Piece> pieces;
  const int block = (count + kSplitThreads - 1) / kSplitThreads;
  bool kept = true;
  for (int first = 0; first < count && kept; first += block) {
    const int n = std::min(block, count - first);
    const fftwf_plan blockPlan = planBatch(first, n, scratch);
    std::vector<Piece> split = this->split(first, n, scratch, blockPlan);
    if (split.size() > 1 && !reproduces(split, first, n)) split = {{blockPlan, first * item, first, n}};
    if (split.size() == 1 && !reproduces(split, first, n)) kept = false;
    if (kept) {
      // A block FFTW plans without a buffer loops over its transforms deep
      // inside the plan, and a buffered batch over the buffer's; a shorter
      // batch often gets the same arithmetic. Where it does, the block runs
      // as shorter pieces, on more cores.
      std::vector<Piece> finer;
      for (const Piece& piece : split) {
        std::vector<Piece> cutPiece = cut(piece.first, piece.count, split.size() == 1 ? kPiecesPerBlock : 2, scratch);
        if (cutPiece.empty()) cutPiece = {piece};
        finer.insert(finer.end(), cutPiece.begin(), cutPiece.end());
      }
      if (finer.size() > split.size() && reproduces(finer, first, n)) split = std::move(finer);
    }
    pieces.insert(pieces.end(), split.begin(), split.end());
  }
  if (kept) {
    pieces_ = pieces;
    return;
  }
  // FFTW's threads split this batch some other way: the whole batch on one
  // thread where that gives the same values, else on the reference's own
  // threads.
  const std::vector<Piece> single{{planBatch(0, count, scratch), 0, 0, count}};
  pieces_ = reproduces(single, 0, count) ? single : std::vector<Piece>{whole};
}

// ---------------------------------------------------------------------------
// Transforms for one combination of window and frame sizes, all in place on
// buffers of `rows` rows of `stride` floats (a row's r2c half spectrum is
// `halfCols` complex values, i.e. `stride` floats).

struct Transforms {
  Grid grid;
  int rows = 0, cols = 0;  // the periodic grid, H x W
  int halfCols = 0;        // W / 2 + 1
  int stride = 0;          // 2 * halfCols
  int windowRows = 0, frameRows = 0, validRows = 0;
  Pass windowRowsForward;  // r2c along the window's rows
  Pass frameRowsForward;   // r2c along the frame's rows
  Pass columnsForward;     // c2c down every half-spectrum column
  Pass columnsInverse;
  Pass validRowsInverse;   // c2r along the rows of the valid region

  size_t floats() const { return grid.floats(); }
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

// Plans the transforms for a window and frame size. The plans are made on a
// scratch buffer and run on others through FFTW's new-array interface: every
// buffer comes from fftwf_malloc, so they share its alignment, and a buffer
// that grows later keeps it too. Estimated plans are a function of the
// problem alone: two threads planning the same size get the same arithmetic.
std::unique_ptr<Transforms> planTransforms(const cv::Size& windowSize, const cv::Size& frameSize) {
  auto t = std::make_unique<Transforms>();
  t->rows = columnLength(windowSize.height);
  t->cols = rowLength(windowSize.width);
  t->halfCols = t->cols / 2 + 1;
  t->stride = 2 * t->halfCols;
  t->grid = Grid{t->rows, t->cols, t->halfCols, t->stride};
  t->windowRows = windowSize.height;
  t->frameRows = frameSize.height;
  t->validRows = windowSize.height - frameSize.height + 1;

  FloatBuffer scratch;
  scratch.reserve(t->floats());
  t->windowRowsForward.plan(PassKind::RowsForward, t->windowRows, t->grid, scratch.data);
  t->frameRowsForward.plan(PassKind::RowsForward, t->frameRows, t->grid, scratch.data);
  t->columnsForward.plan(PassKind::ColumnsForward, t->halfCols, t->grid, scratch.data);
  t->columnsInverse.plan(PassKind::ColumnsInverse, t->halfCols, t->grid, scratch.data);
  t->validRowsInverse.plan(PassKind::RowsInverse, t->validRows, t->grid, scratch.data);
  return t;
}

// Plans by size, made once for the process: the correlator and the frame
// reader's spectra plan the same sizes, and planning takes a while and
// scratch memory. Each user holds on to the plans it uses.
std::shared_ptr<const Transforms> sharedTransforms(const cv::Size& windowSize, const cv::Size& frameSize) {
  static std::mutex m;
  static std::map<SizeKey, std::weak_ptr<const Transforms>> planned;
  const SizeKey key{windowSize.height, windowSize.width, frameSize.height, frameSize.width};
  std::lock_guard<std::mutex> lock(m);
  for (auto it = planned.begin(); it != planned.end();) it = it->second.expired() ? planned.erase(it) : ++it;
  std::weak_ptr<const Transforms>& known = planned[key];
  if (std::shared_ptr<const Transforms> t = known.lock()) return t;
  std::shared_ptr<const Transforms> t = planTransforms(windowSize, frameSize);
  known = t;
  return t;
}

// The plans one user holds, by size.
class TransformCache {
 public:
  const Transforms& get(const cv::Size& windowSize, const cv::Size& frameSize) {
    const SizeKey key{windowSize.height, windowSize.width, frameSize.height, frameSize.width};
    auto it = transforms_.find(key);
    if (it != transforms_.end()) return *it->second;
    // Plans are small and a run uses a handful of window sizes; should sizes
    // keep changing, start over rather than grow without end.
    if (transforms_.size() >= 32) transforms_.clear();
    return *transforms_.emplace(key, sharedTransforms(windowSize, frameSize)).first->second;
  }

 private:
  std::map<SizeKey, std::shared_ptr<const Transforms>> transforms_;
};

// Extremes and sums of an 8-bit map. The sums are exact integers (below
// 2^53 for any map this correlator sees), as cv::sum and cv::norm give them.
struct MapStats {
  int lo = 255, hi = 0;
  uint64_t sum = 0, sumSq = 0;

  void add(const MapStats& o) {
    lo = std::min(lo, o.lo);
    hi = std::max(hi, o.hi);
    sum += o.sum;
    sumSq += o.sumSq;
  }
};

MapStats statsOf(const cv::Mat& m) {
  double lo = 0, hi = 0;
  cv::minMaxIdx(m, &lo, &hi);
  MapStats s;
  s.lo = static_cast<int>(lo);
  s.hi = static_cast<int>(hi);
  s.sum = static_cast<uint64_t>(cv::sum(m)[0]);
  s.sumSq = static_cast<uint64_t>(cv::norm(m, cv::NORM_L2SQR));
  return s;
}

double meanOf(const cv::Mat& frameEdges, const MapStats& s) {
  return static_cast<double>(s.sum) / (static_cast<double>(frameEdges.rows) * frameEdges.cols);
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

// T - mean(T), zero-padded to the grid, into `f`, and its spectrum: each
// piece of the rows pass fills and transforms its own rows, the rows past
// the frame are zeroed in bands alongside, then the columns pass.
void frameSpectrumInto(const Transforms& t, const cv::Mat& frameEdges, double frameMean, float* f,
                       BandPool& pool) {
  const std::array<float, 256> zeroMean = zeroMeanTable(frameMean);
  const Pass& rows = t.frameRowsForward;
  const int pieces = static_cast<int>(rows.pieces());
  const int zeroRows = t.rows - t.frameRows;
  const int zeroBands = std::min(zeroRows, pool.bands());
  pool.each(pieces + zeroBands, [&](int i) {
    if (i < pieces) {
      const Piece& piece = rows.piece(static_cast<size_t>(i));
      fillZeroMean(t, frameEdges, zeroMean, f, piece.first, piece.first + piece.count);
      rows.executePiece(f, static_cast<size_t>(i));
    } else {
      const int band = i - pieces;
      fillZeroMean(t, frameEdges, zeroMean, f, t.frameRows + zeroRows * band / zeroBands,
                   t.frameRows + zeroRows * (band + 1) / zeroBands);
    }
  });
  t.columnsForward.execute(f, &pool);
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

int correlationThreads(int requested, int cores) {
  const int available = std::max(1, cores);
  if (requested <= 0) return available;
  return std::min(requested, available);
}

// ---------------------------------------------------------------------------
// Frame spectra computed ahead.

struct FrameSpectrum {
  SizeKey key{};
  cv::Mat frame;  // the edge map it is the spectrum of
  FloatBuffer buffer;
  bool ready = false;
};

struct FrameSpectra::Impl {
  BandPool pool;
  TransformCache cache;
  FrameSpectrum slots[2];
  int next = 0;
  explicit Impl(int n) : pool(n) {}
};

FrameSpectra::FrameSpectra(int threads) {
  initFftwThreads();
  // The frame reader's spectra run beside the correlation and the blend,
  // which have every core: a few threads of its own are enough, and each
  // thread more keeps its own heap (some 7 MB a thread were measured).
  impl_ = std::make_unique<Impl>(std::min(kSpectraThreads, correlationThreads(threads, cv::getNumberOfCPUs())));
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
  frameSpectrumInto(t, frameEdges, meanOf(frameEdges, statsOf(frameEdges)), s.buffer.data, im.pool);
  s.key = SizeKey{windowSize.height, windowSize.width, frameEdges.rows, frameEdges.cols};
  s.frame = frameEdges;
  s.ready = true;
  return &s;
}

// ---------------------------------------------------------------------------
// The correlator.

struct EdgeCorrelator::Impl {
  BandPool pool;
  FloatBuffer window;  // window, its spectrum, the product, then the scores
  FloatBuffer frame;   // zero-mean frame, then its spectrum
  TransformCache transforms;
  std::vector<float> rowMaxima;
  std::vector<MapStats> pieceStats;

  // The frame whose spectrum `frame` holds, and for which sizes, so that the
  // same frame against another window of the same size skips its pass.
  cv::Mat spectrumFrame;
  SizeKey spectrumKey{};
  bool spectrumValid = false;

  explicit Impl(int n) : pool(n) {}

  const Transforms& transformsFor(const cv::Size& windowSize, const cv::Size& frameSize);
  void frameSpectrum(const Transforms& t, const cv::Mat& frameEdges, double frameMean);
  MapStats loadWindow(const Transforms& t, const cv::Mat& windowEdges);
  void correlate(const Transforms& t, const float* f, int validCols);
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
  // Reserved only here: with spectra computed ahead this buffer is unused.
  frame.reserve(t.floats());
  frameSpectrumInto(t, frameEdges, frameMean, frame.data, pool);
}

// Fills `window` with the window, zero-padded to the grid, takes its
// extremes and sum of squares on the way, and transforms its rows: each
// piece of the rows pass loads and transforms its own rows, the rows past
// the window are zeroed in bands alongside.
MapStats EdgeCorrelator::Impl::loadWindow(const Transforms& t, const cv::Mat& windowEdges) {
  const Pass& rows = t.windowRowsForward;
  const int pieces = static_cast<int>(rows.pieces());
  const int zeroRows = t.rows - t.windowRows;
  const int zeroBands = std::min(zeroRows, pool.bands());
  pieceStats.assign(static_cast<size_t>(pieces), MapStats{});
  float* w = window.data;
  const int cols = windowEdges.cols;
  const auto zero = [&](int begin, int end) {
    for (int y = begin; y < end; ++y) {
      float* row = w + static_cast<size_t>(y) * t.stride;
      std::fill(row, row + t.stride, 0.0f);
    }
  };
  pool.each(pieces + zeroBands, [&](int i) {
    if (i >= pieces) {
      const int band = i - pieces;
      zero(t.windowRows + zeroRows * band / zeroBands, t.windowRows + zeroRows * (band + 1) / zeroBands);
      return;
    }
    const Piece& piece = rows.piece(static_cast<size_t>(i));
    const cv::Mat src = windowEdges.rowRange(piece.first, piece.first + piece.count);
    cv::Mat dst(piece.count, cols, CV_32F, w + static_cast<size_t>(piece.first) * t.stride,
                static_cast<size_t>(t.stride) * sizeof(float));
    src.convertTo(dst, CV_32F);
    pieceStats[static_cast<size_t>(i)] = statsOf(src);
    for (int y = piece.first; y < piece.first + piece.count; ++y) {
      float* row = w + static_cast<size_t>(y) * t.stride;
      std::fill(row + cols, row + t.stride, 0.0f);
    }
    rows.executePiece(w, static_cast<size_t>(i));
  });
  MapStats all;
  for (const MapStats& s : pieceStats) all.add(s);
  return all;
}

// Turns `window`, its rows transformed, into the scores: each piece of the
// columns pass transforms its columns, multiplies them by the frame
// spectrum's conjugate and transforms them back; then each piece of the
// valid rows goes back along its rows and takes their maxima.
void EdgeCorrelator::Impl::correlate(const Transforms& t, const float* f, int validCols) {
  float* w = window.data;
  const size_t stride = static_cast<size_t>(t.stride);
  const Pass& forward = t.columnsForward;
  const Pass& inverse = t.columnsInverse;
  const bool paired = forward.pieces() == inverse.pieces() && [&] {
    for (size_t i = 0; i < forward.pieces(); ++i)
      if (forward.piece(i).first != inverse.piece(i).first || forward.piece(i).count != inverse.piece(i).count)
        return false;
    return true;
  }();
  const auto multiply = [&](int first, int count) {
    const size_t span = 2 * static_cast<size_t>(count);
    for (int y = 0; y < t.rows; ++y) {
      const size_t b = y * stride + 2 * static_cast<size_t>(first), e = b + span;
      if (y + kSpectrumPrefetchRows < t.rows) {
        // A piece's columns are a short run of every row, a row apart: too
        // far apart for the hardware to see a stream. The frame's spectrum
        // comes from memory (the transform just wrote the window's part).
        const float* ahead = f + b + kSpectrumPrefetchRows * stride;
        for (size_t k = 0; k < span; k += kFloatsPerLine) __builtin_prefetch(ahead + k);
        __builtin_prefetch(ahead + span - 1);
      }
      for (size_t i = b; i < e; i += 2) {
        // w * conj(f)
        const float wr = w[i], wi = w[i + 1], fr = f[i], fi = f[i + 1];
        w[i] = wr * fr + wi * fi;
        w[i + 1] = wi * fr - wr * fi;
      }
    }
  };
  if (paired) {
    pool.each(static_cast<int>(forward.pieces()), [&](int i) {
      const Piece& piece = forward.piece(static_cast<size_t>(i));
      forward.executePiece(w, static_cast<size_t>(i));
      multiply(piece.first, piece.count);
      inverse.executePiece(w, static_cast<size_t>(i));
    });
  } else {
    forward.execute(w, &pool);
    pool.run(t.halfCols, [&](int, int begin, int end) { multiply(begin, end - begin); });
    inverse.execute(w, &pool);
  }

  const Pass& back = t.validRowsInverse;
  rowMaxima.resize(static_cast<size_t>(t.validRows));
  pool.each(static_cast<int>(back.pieces()), [&](int i) {
    const Piece& piece = back.piece(static_cast<size_t>(i));
    back.executePiece(w, static_cast<size_t>(i));
    for (int y = piece.first; y < piece.first + piece.count; ++y)
      rowMaxima[static_cast<size_t>(y)] = rowMax(w + y * stride, validCols);
  });
}

// The peak of the scores from their row maxima.
Peak EdgeCorrelator::Impl::findPeak(const Transforms& t, int validRows, int validCols) {
  const float* scores = window.data;
  const size_t stride = static_cast<size_t>(t.stride);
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
  impl_ = std::make_unique<Impl>(correlationThreads(threads, cv::getNumberOfCPUs()));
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
  const auto flat = [&] {
    if (scores != nullptr) *scores = cv::Mat::zeros(validRows, validCols, CV_32FC1);
    return flatMatch();
  };
  const MapStats frameStats = statsOf(frameEdges);
  if (frameStats.hi == 0) return flat();

  Impl& im = *impl_;
  const Transforms& t = im.transformsFor(windowEdges.size(), frameEdges.size());
  const MapStats windowStats = im.loadWindow(t, windowEdges);
  if (windowStats.hi == 0) return flat();

  // A constant frame has T' = 0, and a constant window c makes every score
  // sum T' * c = 0: the exact map is flat, and only the reference's own
  // rounding tells its places apart.
  if (frameStats.lo == frameStats.hi || windowStats.lo == windowStats.hi)
    return matchReference(windowEdges, frameEdges, scores);

  const double frameSumSq = static_cast<double>(frameStats.sumSq);
  const double windowSumSq = static_cast<double>(windowStats.sumSq);
  const SizeKey key{windowEdges.rows, windowEdges.cols, frameEdges.rows, frameEdges.cols};
  const float* spectrum = nullptr;
  if (ahead != nullptr && ahead->ready && ahead->key == key && sameContents(ahead->frame, frameEdges)) {
    spectrum = ahead->buffer.data;  // the same plans on the same values: the same spectrum
  } else {
    if (!im.spectrumValid || im.spectrumKey != key || im.frame.size < t.floats() ||
        !sameContents(im.spectrumFrame, frameEdges)) {
      im.spectrumValid = false;
      im.frameSpectrum(t, frameEdges, meanOf(frameEdges, frameStats));
      frameEdges.copyTo(im.spectrumFrame);
      im.spectrumKey = key;
      im.spectrumValid = true;
    }
    spectrum = im.frame.data;
  }
  im.correlate(t, spectrum, validCols);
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

cv::Mat correlationScores(const cv::Mat& windowEdges, const cv::Mat& frameEdges, int threads) {
  if (!plainCase(windowEdges.size(), windowEdges.type(), frameEdges)) return cv::Mat();
  initFftwThreads();
  EdgeCorrelator::Impl im(correlationThreads(threads, cv::getNumberOfCPUs()));
  const Transforms& t = im.transformsFor(windowEdges.size(), frameEdges.size());
  im.loadWindow(t, windowEdges);
  im.frameSpectrum(t, frameEdges, meanOf(frameEdges, statsOf(frameEdges)));
  im.correlate(t, im.frame.data, windowEdges.cols - frameEdges.cols + 1);
  const cv::Mat grid(t.rows, t.stride, CV_32F, im.window.data);
  return grid(cv::Rect(0, 0, windowEdges.cols - frameEdges.cols + 1, t.validRows)).clone();
}

double EdgeCorrelator::scoreTolerance(const cv::Mat& windowEdges, const cv::Mat& frameEdges) {
  if (windowEdges.empty() || frameEdges.empty()) return 0;
  const double gridArea = static_cast<double>(columnLength(windowEdges.rows)) * rowLength(windowEdges.cols);
  return toleranceFor(cv::norm(frameEdges, cv::NORM_L2SQR), cv::norm(windowEdges, cv::NORM_L2SQR), gridArea);
}

}  // namespace cylmosaic
