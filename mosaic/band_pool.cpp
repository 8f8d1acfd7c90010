#include "mosaic/band_pool.h"

#include <algorithm>
#include <atomic>

namespace cylmosaic {

BandPool::BandPool(int threads) : bands_(std::max(1, threads)) {
  for (int i = 1; i < bands_; ++i) workers_.emplace_back([this, i] { work(i); });
}

BandPool::~BandPool() {
  {
    std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void BandPool::keepFirst(std::exception_ptr failure) {
  std::lock_guard<std::mutex> lock(m_);
  if (!failure_) failure_ = std::move(failure);
}

void BandPool::run(int n, const Job& job) {
  if (bands_ == 1 || n < 2 * bands_) {
    for (int b = 0; b < bands_; ++b) job(b, slice(n, b), slice(n, b + 1));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_);
    job_ = &job;
    n_ = n;
    pending_ = bands_ - 1;
    failure_ = nullptr;
    ++generation_;
  }
  wake_.notify_all();
  try {
    job(0, 0, slice(n, 1));
  } catch (...) {
    keepFirst(std::current_exception());
  }
  // The workers hold a reference to job: wait for them before leaving, also
  // when band 0 threw.
  std::exception_ptr failure;
  {
    std::unique_lock<std::mutex> lock(m_);
    done_.wait(lock, [this] { return pending_ == 0; });
    job_ = nullptr;
    failure = std::move(failure_);
    failure_ = nullptr;
  }
  if (failure) std::rethrow_exception(failure);
}

void BandPool::each(int n, const std::function<void(int)>& item) {
  if (bands_ == 1 || n < 2) {
    for (int i = 0; i < n; ++i) item(i);
    return;
  }
  std::atomic<int> next{0};
  // One slice per band at least twice over, so that every band takes part.
  run(2 * bands_, [&](int, int, int) {
    for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) item(i);
  });
}

void BandPool::work(int band) {
  uint64_t seen = 0;
  for (;;) {
    const Job* job = nullptr;
    int n = 0;
    {
      std::unique_lock<std::mutex> lock(m_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
      n = n_;
    }
    try {
      (*job)(band, slice(n, band), slice(n, band + 1));
    } catch (...) {
      keepFirst(std::current_exception());
    }
    {
      std::lock_guard<std::mutex> lock(m_);
      if (--pending_ == 0) done_.notify_one();
    }
  }
}

}  // namespace cylmosaic
