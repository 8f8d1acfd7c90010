// The image library's parallel loops on the run's own pool: every stripe
// runs once, the thread count is the library's own, loops begun inside or
// beside a loop run on their caller, and the library's results are the
// same bits as on its own scheduler.

#include "platform/library_pool.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <thread>
#include <vector>

namespace cylmosaic::platform {
namespace {

cv::Mat noiseImage(cv::Size size) {
  cv::Mat m(size, CV_8UC1);
  cv::RNG rng(11);
  rng.fill(m, cv::RNG::UNIFORM, 0, 256);
  return m;
}

// Filters whose loops the library cuts into stripes.
std::vector<cv::Mat> filtered(const cv::Mat& image) {
  cv::Mat blurred, edges, dist, resized;
  cv::GaussianBlur(image, blurred, cv::Size(0, 0), 2.5);
  cv::Canny(blurred, edges, 40, 100);
  cv::distanceTransform(edges, dist, cv::DIST_L2, 3, CV_32F);
  cv::resize(blurred, resized, cv::Size(), 0.37, 0.41, cv::INTER_AREA);
  return {blurred, edges, dist, resized};
}

TEST(LibraryPool, KeepsTheThreadCountAndTheResults) {
  const cv::Mat image = noiseImage({1500, 1100});
  const int threads = cv::getNumThreads();
  const std::vector<cv::Mat> before = filtered(image);
  useOwnLibraryPool();
  EXPECT_EQ(cv::getNumThreads(), threads);
  const std::vector<cv::Mat> after = filtered(image);
  ASSERT_EQ(before.size(), after.size());
  for (std::size_t i = 0; i < before.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(before[i].size(), after[i].size());
    EXPECT_EQ(cv::norm(before[i], after[i], cv::NORM_INF), 0.0);
  }
}

TEST(LibraryPool, RunsEveryStripeOnceAtAnyThreadCount) {
  useOwnLibraryPool();
  for (int threads : {0, 1, 2, 5, 16}) {
    SCOPED_TRACE(threads);
    cv::setNumThreads(threads);
    EXPECT_EQ(cv::getNumThreads(), std::max(threads, 1));
    for (int n : {1, 2, 7, 100, 5000}) {
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
      std::atomic<int> badThread{0};
      cv::parallel_for_(cv::Range(0, n), [&](const cv::Range& r) {
        const int t = cv::getThreadNum();
        if (t < 0 || t >= std::max(threads, 1)) ++badThread;
        for (int i = r.start; i < r.end; ++i) ++seen[static_cast<std::size_t>(i)];
      });
      EXPECT_EQ(badThread, 0);
      for (int i = 0; i < n; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << n << " " << i;
    }
  }
}

// A loop inside a loop, and loops of two threads at once, must neither
// deadlock nor lose a stripe.
TEST(LibraryPool, NestedAndSideBySideLoopsFinish) {
  useOwnLibraryPool();
  cv::setNumThreads(4);
  std::atomic<long> total{0};
  const auto nested = [&] {
    for (int round = 0; round < 50; ++round) {
      cv::parallel_for_(cv::Range(0, 8), [&](const cv::Range& outer) {
        for (int o = outer.start; o < outer.end; ++o) {
          cv::parallel_for_(cv::Range(0, 10), [&](const cv::Range& inner) { total += inner.end - inner.start; });
        }
      });
    }
  };
  std::thread beside(nested);
  nested();
  beside.join();
  EXPECT_EQ(total, 2L * 50 * 8 * 10);
}

// A thread count set inside a loop takes effect with the next loop; it must
// not wait for the loop it is called from.
TEST(LibraryPool, ThreadCountSetInsideALoopTakesEffectAfterIt) {
  useOwnLibraryPool();
  cv::setNumThreads(4);
  std::atomic<int> stripes{0};
  cv::parallel_for_(cv::Range(0, 4), [&](const cv::Range& r) {
    if (r.start == 0) cv::setNumThreads(2);
    stripes += r.end - r.start;
  });
  EXPECT_EQ(stripes, 4);
  EXPECT_EQ(cv::getNumThreads(), 2);
  std::vector<std::atomic<int>> seen(300);
  cv::parallel_for_(cv::Range(0, 300), [&](const cv::Range& r) {
    for (int i = r.start; i < r.end; ++i) ++seen[static_cast<std::size_t>(i)];
  });
  for (std::size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], 1) << i;
}

}  // namespace
}  // namespace cylmosaic::platform
