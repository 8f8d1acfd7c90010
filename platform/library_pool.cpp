#include "platform/library_pool.h"

#include <opencv2/core.hpp>
#include <opencv2/core/parallel/parallel_backend.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "mosaic/band_pool.h"

namespace cylmosaic::platform {

namespace {

// A loop's stripes are handed out in this many pieces per thread at most:
// enough to even out stripes of unequal cost, few enough that handing them
// out costs little. A piece is a run of consecutive stripes, which the
// library's loop bodies take as one range, as its own scheduler cuts them.
constexpr int kPiecesPerThread = 4;

class PoolBackend final : public cv::parallel::ParallelForAPI {
 public:
  void parallel_for(int tasks, FN_parallel_for_body_cb_t body, void* data) override {
    // The library enters one loop at a time and runs any loop begun inside
    // it (or beside it, on another thread) on its caller; so does this.
    std::unique_lock<std::mutex> running(running_, std::try_to_lock);
    const int threads = threads_;
    if (!running.owns_lock() || threads <= 1 || tasks <= 1) {
      body(0, tasks, data);
      return;
    }
    if (!pool_ || poolThreads_ != threads) {
      pool_.reset();
      pool_ = std::make_unique<BandPool>(threads);
      poolThreads_ = threads;
    }
    const int pieces = std::min(tasks, kPiecesPerThread * pool_->bands());
    const auto stripeOf = [&](int piece) { return static_cast<int>(static_cast<int64_t>(tasks) * piece / pieces); };
    pool_->each(pieces, [&](int piece) { body(stripeOf(piece), stripeOf(piece + 1), data); });
  }

  int getThreadNum() const override { return pool_ ? pool_->currentBand() : 0; }

  int getNumThreads() const override { return std::max(threads_.load(), 1); }

  // Takes effect with the next loop (also when called inside one): the
  // pool is made again for the new count there.
  int setNumThreads(int threads) override {
    // 0: the library runs every loop on its caller.
    return threads_.exchange(std::max(threads, 0));
  }

  const char* getName() const override { return "cylmosaic band pool"; }

 private:
  std::mutex running_;
  std::atomic<int> threads_{1};
  // Started with the first loop, so that a probe of the threads a run may
  // start finds the room the pool will take still free.
  std::unique_ptr<BandPool> pool_;
  int poolThreads_ = 0;
};

}  // namespace

void useOwnLibraryPool() {
  // The thread count the library would use on its own scheduler, kept.
  const int threads = cv::getNumThreads();
  cv::parallel::setParallelForBackend(std::make_shared<PoolBackend>(), false);
  cv::setNumThreads(threads);
}

}  // namespace cylmosaic::platform
