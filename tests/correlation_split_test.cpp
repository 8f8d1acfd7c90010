// The correlation's transforms, split into fixed pieces over the bands,
// against whole-batch FFTW plans made the way the correlator made them
// before (estimated, on FFTW's own four threads): the same score bits on
// every grid and at every thread count.

#include "mosaic/correlation.h"

#include <fftw3.h>
#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace cylmosaic {
namespace {

using fixtures::randomEdges;

// A periodic grid of H x W points.
struct Grid {
  int rows, cols;
};

// Whole-batch plans on `threads` FFTW threads, as the correlator ran before
// its transforms were split: rows, then columns, the product with the
// conjugate frame spectrum, columns, then the valid rows.
cv::Mat wholePlanScores(const cv::Mat& window, const cv::Mat& frame, Grid g, int threads) {
  const int half = g.cols / 2 + 1, stride = 2 * half;
  const int validRows = window.rows - frame.rows + 1, validCols = window.cols - frame.cols + 1;
  const size_t n = static_cast<size_t>(g.rows) * stride;
  float* w = fftwf_alloc_real(n);
  float* f = fftwf_alloc_real(n);
  std::fill(w, w + n, 0.0f);
  std::fill(f, f + n, 0.0f);
  const double mean = cv::sum(frame)[0] / (static_cast<double>(frame.rows) * frame.cols);
  for (int y = 0; y < window.rows; ++y)
    for (int x = 0; x < window.cols; ++x) w[static_cast<size_t>(y) * stride + x] = window.at<uint8_t>(y, x);
  for (int y = 0; y < frame.rows; ++y)
    for (int x = 0; x < frame.cols; ++x)
      f[static_cast<size_t>(y) * stride + x] = static_cast<float>(frame.at<uint8_t>(y, x) - mean);
  auto* wc = reinterpret_cast<fftwf_complex*>(w);
  auto* fc = reinterpret_cast<fftwf_complex*>(f);
  int cols = g.cols, rows = g.rows;
  fftwf_init_threads();
  fftwf_plan_with_nthreads(threads);
  fftwf_plan windowRows = fftwf_plan_many_dft_r2c(1, &cols, window.rows, w, nullptr, 1, stride, wc, nullptr, 1,
                                                  half, FFTW_ESTIMATE);
  fftwf_plan frameRows = fftwf_plan_many_dft_r2c(1, &cols, frame.rows, f, nullptr, 1, stride, fc, nullptr, 1,
                                                 half, FFTW_ESTIMATE);
  fftwf_plan forward = fftwf_plan_many_dft(1, &rows, half, wc, nullptr, half, 1, wc, nullptr, half, 1,
                                           FFTW_FORWARD, FFTW_ESTIMATE);
  fftwf_plan inverse = fftwf_plan_many_dft(1, &rows, half, wc, nullptr, half, 1, wc, nullptr, half, 1,
                                           FFTW_BACKWARD, FFTW_ESTIMATE);
  fftwf_plan validInverse = fftwf_plan_many_dft_c2r(1, &cols, validRows, wc, nullptr, 1, half, w, nullptr, 1,
                                                    stride, FFTW_ESTIMATE);
  fftwf_plan_with_nthreads(1);
  fftwf_execute_dft_r2c(frameRows, f, fc);
  fftwf_execute_dft(forward, fc, fc);
  fftwf_execute_dft_r2c(windowRows, w, wc);
  fftwf_execute_dft(forward, wc, wc);
  for (size_t i = 0; i < n; i += 2) {
    const float wr = w[i], wi = w[i + 1], fr = f[i], fi = f[i + 1];
    w[i] = wr * fr + wi * fi;
    w[i + 1] = wi * fr - wr * fi;
  }
  fftwf_execute_dft(inverse, wc, wc);
  fftwf_execute_dft_c2r(validInverse, wc, w);
  cv::Mat scores(validRows, validCols, CV_32F);
  for (int y = 0; y < validRows; ++y)
    std::memcpy(scores.ptr<float>(y), w + static_cast<size_t>(y) * stride, sizeof(float) * validCols);
  for (fftwf_plan p : {windowRows, frameRows, forward, inverse, validInverse}) fftwf_destroy_plan(p);
  fftwf_free(w);
  fftwf_free(f);
  return scores;
}

bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
  return true;
}

struct SplitCase {
  cv::Size window, frame;
  Grid grid;  // the grid the correlator picks for this window
};

// A run's full window; windows whose column batch leaves a single column
// over in FFTW's buffer, or rows in blocks that are not a multiple of the
// buffer; small grids where FFTW takes other plans; odd lengths.
const SplitCase kSplitCases[] = {
    {{2368, 1856}, {770, 605}, {1872, 2400}},
    {{1989, 605}, {1283, 545}, {640, 2000}},
    {{2489, 725}, {200, 235}, {728, 2520}},
    {{1831, 675}, {427, 76}, {728, 1920}},
    {{631, 1914}, {101, 1853}, {2016, 640}},
    {{1531, 187}, {295, 79}, {192, 1536}},
    {{263, 1097}, {98, 148}, {1152, 280}},
    {{70, 55}, {9, 27}, {64, 72}},
    {{443, 391}, {79, 178}, {400, 448}},
    {{30, 40}, {30, 39}, {64, 32}},
    {{7, 9}, {2, 3}, {9, 8}},
    // Rows passes whose blocks run as shorter batches: blocks of an odd
    // start and length, pieces of an uneven rest, and blocks too short to
    // cut beside ones that are cut.
    {{2368, 1799}, {770, 605}, {1872, 2400}},
    {{1500, 400}, {500, 133}, {400, 1512}},
};

TEST(CorrelationSplit, ScoresMatchWholeFourThreadPlansAtEveryThreadCount) {
  std::mt19937 rng(41);
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  for (const SplitCase& c : kSplitCases) {
    const cv::Mat window = randomEdges(c.window, 0.08, rng);
    const cv::Mat frame = randomEdges(c.frame, 0.08, rng);
    const std::string name = std::to_string(c.window.width) + "x" + std::to_string(c.window.height) + " / " +
                             std::to_string(c.frame.width) + "x" + std::to_string(c.frame.height);
    const cv::Mat expected = wholePlanScores(window, frame, c.grid, 4);
    for (int threads : {1, 2, 3, 8, cores}) {
      const cv::Mat scores = correlationScores(window, frame, threads);
      EXPECT_TRUE(sameBits(scores, expected)) << name << " on " << threads << " threads";
    }
  }
}

// The run's own window size: FFTW's one-thread and two-thread plans agree
// with its four-thread plans there, so the scores of runs with --threads 1
// and 2 stay as they were too.
TEST(CorrelationSplit, RunSizedGridMatchesOneAndTwoThreadPlans) {
  std::mt19937 rng(43);
  const SplitCase& c = kSplitCases[0];
  const cv::Mat window = randomEdges(c.window, 0.08, rng);
  const cv::Mat frame = randomEdges(c.frame, 0.08, rng);
  const cv::Mat scores = correlationScores(window, frame, 3);
  for (int threads : {1, 2}) EXPECT_TRUE(sameBits(scores, wholePlanScores(window, frame, c.grid, threads))) << threads;
}

TEST(CorrelationSplit, NoScoresOutsideTheFftPath) {
  const cv::Mat window(20, 20, CV_8UC1, cv::Scalar(0)), big(30, 10, CV_8UC1, cv::Scalar(0));
  EXPECT_TRUE(correlationScores(window, big, 2).empty());
  EXPECT_TRUE(correlationScores(window, cv::Mat(20, 20, CV_8UC1, cv::Scalar(0)), 2).empty());
  EXPECT_TRUE(correlationScores(cv::Mat(20, 20, CV_32F), cv::Mat(5, 5, CV_8UC1), 2).empty());
}

}  // namespace
}  // namespace cylmosaic

namespace cylmosaic {
namespace {

namespace fs = std::filesystem;

// Every output of a run, the trace included, byte for byte the same at any
// thread count: the correlation's scores (registration.csv) and so the
// mosaic and the evaluation images.
TEST(CorrelationSplit, RunOutputsAreTheSameAtEveryThreadCount) {
  fixtures::TempDir root("cylmosaic-threads");
  const fs::path snapshots = root / "155/2022-11-15_07-18-56/snapshots";
  const fixtures::ProcessResult made = fixtures::runProcess(
      {CYLMOSAIC_SAMPLE_EXE, "--out", snapshots.string(), "--cols", "3", "--rows", "3", "--seed", "6"}, root.path());
  ASSERT_EQ(made.status, 0) << made.err;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::map<std::string, std::string> first;
  std::string firstTrace;
  for (const std::string& threads : std::vector<std::string>{"1", "2", "4", "8", std::to_string(cores), "0"}) {
    const fs::path work = root / ("run-" + threads);
    fs::create_directories(work / "hodnotenie");
    const fixtures::ProcessResult r = fixtures::runProcess({CYLMOSAIC_EXE, "--threads", threads}, work);
    ASSERT_EQ(r.status, 0) << threads << ": " << r.err;
    const std::map<std::string, std::string> files = fixtures::snapshotFiles(work);
    ASSERT_TRUE(files.count("registration.csv")) << threads;
    if (first.empty()) {
      first = files;
      firstTrace = r.out;
      continue;
    }
    EXPECT_EQ(r.out, firstTrace) << threads << " threads";
    ASSERT_EQ(files.size(), first.size()) << threads << " threads";
    for (const auto& [name, bytes] : first) {
      const auto it = files.find(name);
      ASSERT_NE(it, files.end()) << name << " missing at " << threads << " threads";
      EXPECT_TRUE(it->second == bytes) << name << " differs at " << threads << " threads";
    }
  }
}

}  // namespace
}  // namespace cylmosaic
