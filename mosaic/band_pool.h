#pragma once
// A small fixed pool of threads that run one job over consecutive bands of
// a range, the calling thread taking the first band. Idle workers sleep on a
// condition variable. A band that throws does not end the process: the
// other bands still finish, and run() rethrows the first exception on the
// calling thread.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cylmosaic {

class BandPool {
 public:
  using Job = std::function<void(int band, int begin, int end)>;
  // Starts one worker thread; throws std::system_error when it cannot.
  using ThreadStarter = std::function<std::thread(std::function<void()> body)>;

  // Up to `threads` bands: where a worker cannot be started (a process
  // limit), the pool keeps the ones that did and has fewer bands.
  explicit BandPool(int threads, const ThreadStarter& start = {});
  ~BandPool();
  BandPool(const BandPool&) = delete;
  BandPool& operator=(const BandPool&) = delete;

  int bands() const { return bands_; }

  // Calls job(band, begin, end) on `bands()` consecutive slices of [0, n)
  // and returns when all are done. Small ranges run on the calling thread.
  void run(int n, const Job& job);

  // Calls item(i) once for every i in [0, n), the items handed out one at a
  // time to whichever band is free, and returns when all are done. What an
  // item computes must not depend on the band that runs it.
  // A worker that wakes only after every item is taken is not waited for.
  void each(int n, const std::function<void(int item)>& item);

  // The band of this pool's worker this is called on, 0 on any other thread.
  int currentBand() const;

 private:
  int slice(int n, int b) const { return static_cast<int>(static_cast<int64_t>(n) * b / bands_); }
  void work(int band);
  void keepFirst(std::exception_ptr failure);
  struct Items;
  static void drain(Items& items);

  int bands_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  std::condition_variable wake_, done_;
  const Job* job_ = nullptr;
  int n_ = 0;
  int pending_ = 0;
  uint64_t generation_ = 0;
  bool stop_ = false;
  std::exception_ptr failure_;  // the first band's exception of the current run
  std::shared_ptr<Items> items_;  // the current each(), or null
};

}  // namespace cylmosaic
