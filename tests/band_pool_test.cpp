// The correlation's band pool: every band (or item) runs once, and one that
// throws reaches the caller instead of ending the process.

#include "mosaic/band_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

namespace cylmosaic {
namespace {

TEST(BandPool, CoversTheRangeOnceInConsecutiveBands) {
  for (int threads : {1, 3, 4}) {
    BandPool pool(threads);
    for (int n : {0, 1, 5, 6, 7, 1000}) {
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
      pool.run(n, [&](int, int begin, int end) {
        for (int i = begin; i < end; ++i) ++seen[static_cast<std::size_t>(i)];
      });
      for (int i = 0; i < n; ++i) EXPECT_EQ(seen[static_cast<std::size_t>(i)], 1) << threads << " " << n << " " << i;
    }
  }
}

// Before, a worker band's exception reached std::terminate, and one thrown
// on the calling thread left the workers running on a job that was gone.
TEST(BandPool, AThrowingBandReachesTheCallerAndThePoolStaysUsable) {
  const struct {
    const char* name;
    std::vector<int> throwing;  // bands that throw
  } cases[] = {{"the calling thread's band", {0}},
               {"a worker's band", {2}},
               {"every band", {0, 1, 2, 3}}};
  BandPool pool(4);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> finished{0};
    EXPECT_THROW(pool.run(400,
                          [&](int band, int, int) {
                            for (int t : c.throwing)
                              if (t == band) throw std::runtime_error("band failed");
                            ++finished;
                          }),
                 std::runtime_error);
    // The other bands still ran to their end before run() returned.
    EXPECT_EQ(finished, 4 - static_cast<int>(c.throwing.size()));
    std::atomic<int> sum{0};
    pool.run(400, [&](int, int begin, int end) { sum += end - begin; });
    EXPECT_EQ(sum, 400);
  }
}

// each() hands out every item once; a worker that wakes after the items are
// all taken must neither run a job that is over nor touch the finished
// call's state (it once followed a null job and crashed), also when each()
// and run() follow each other quickly.
TEST(BandPool, EachRunsEveryItemOnceAndLateWorkersFindNothing) {
  for (int threads : {1, 2, 5}) {
    BandPool pool(threads);
    for (int round = 0; round < 300; ++round) {
      for (int n : {0, 1, 2, 3, 17}) {
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
        pool.each(n, [&](int i) { ++seen[static_cast<std::size_t>(i)]; });
        for (int i = 0; i < n; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << threads << " " << n << " " << i;
      }
      std::atomic<int> sum{0};
      pool.run(50, [&](int, int begin, int end) { sum += end - begin; });
      ASSERT_EQ(sum, 50);
    }
  }
}

TEST(BandPool, AThrowingItemReachesTheCallerAfterTheOthers) {
  BandPool pool(4);
  std::atomic<int> finished{0};
  EXPECT_THROW(pool.each(40,
                         [&](int i) {
                           if (i == 7) throw std::runtime_error("item failed");
                           ++finished;
                         }),
               std::runtime_error);
  EXPECT_EQ(finished, 39);
  std::atomic<int> again{0};
  pool.each(40, [&](int) { ++again; });
  EXPECT_EQ(again, 40);
}

// A few items on a large pool wake only a few workers; the items still all
// run, also when each() calls with few and many items alternate, and every
// item learns the band of the worker (or 0 on the caller) it runs on.
TEST(BandPool, FewItemsOnALargePoolAllRunAndKnowTheirBand) {
  BandPool pool(8);
  BandPool other(3);
  for (int round = 0; round < 200; ++round) {
    for (int n : {2, 3, 40}) {
      std::vector<std::atomic<int>> seen(static_cast<std::size_t>(n));
      std::atomic<int> badBand{0};
      pool.each(n, [&](int i) {
        const int band = pool.currentBand();
        if (band < 0 || band >= pool.bands() || other.currentBand() != 0) ++badBand;
        ++seen[static_cast<std::size_t>(i)];
      });
      ASSERT_EQ(badBand, 0);
      for (int i = 0; i < n; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << n << " " << i;
    }
  }
  EXPECT_EQ(pool.currentBand(), 0);  // the calling thread
}

}  // namespace
// A worker that could not start (a process limit) used to leave the
// started ones waiting while the pool's members were destroyed: the
// constructor never returned. Now the pool has the bands that started.
TEST(BandPool, ThreadsThatCannotStartLeaveFewerBands) {
  for (const int startable : {0, 1, 2, 5}) {
    SCOPED_TRACE(startable);
    int started = 0;
    const BandPool::ThreadStarter limited = [&](std::function<void()> body) {
      if (started == startable) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      ++started;
      return std::thread(std::move(body));
    };
    BandPool pool(8, limited);
    EXPECT_EQ(pool.bands(), startable + 1);
    std::vector<std::atomic<int>> seen(1000);
    std::atomic<int> bandsSeen{0};
    pool.run(1000, [&](int band, int begin, int end) {
      EXPECT_LT(band, startable + 1);
      ++bandsSeen;
      for (int i = begin; i < end; ++i) ++seen[static_cast<std::size_t>(i)];
    });
    EXPECT_EQ(bandsSeen, startable + 1);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(seen[static_cast<std::size_t>(i)], 1) << i;
  }
}

}  // namespace cylmosaic
