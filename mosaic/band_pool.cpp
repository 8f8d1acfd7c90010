#include "mosaic/band_pool.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace cylmosaic {

namespace {
// The pool whose worker this thread is, and its band.
thread_local const BandPool* poolOfThread = nullptr;
thread_local int bandOfThread = 0;
}  // namespace

int BandPool::currentBand() const { return poolOfThread == this ? bandOfThread : 0; }

BandPool::BandPool(int threads, const ThreadStarter& start) : bands_(std::max(1, threads)) {
  const int wanted = bands_;
  // Room first, so that a started thread is never dropped unjoined.
  workers_.reserve(static_cast<std::size_t>(wanted - 1));
  for (int i = 1; i < wanted; ++i) {
    std::function<void()> body = [this, i] { work(i); };
    try {
      workers_.push_back(start ? start(std::move(body)) : std::thread(std::move(body)));
    } catch (const std::system_error&) {
      break;  // the process may start no more: go on with those that started
    }
  }
  // The workers read the band count only once woken by a run.
  std::lock_guard<std::mutex> lock(m_);
  bands_ = static_cast<int>(workers_.size()) + 1;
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
    items_ = nullptr;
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

// The items of one each(): taken one at a time; `left` counts those not yet
// done. A worker holds it by a shared pointer, so one that comes late finds
// no item left and touches nothing of the caller's.
struct BandPool::Items {
  Items(int count, const std::function<void(int)>* job) : n(count), left(count), item(job) {}
  const int n;
  std::atomic<int> next{0};
  std::atomic<int> left;
  const std::function<void(int)>* item;
  std::mutex m;
  std::condition_variable done;
  std::exception_ptr failure;
};

void BandPool::drain(Items& items) {
  for (int i = items.next.fetch_add(1); i < items.n; i = items.next.fetch_add(1)) {
    try {
      (*items.item)(i);
    } catch (...) {
      std::lock_guard<std::mutex> lock(items.m);
      if (!items.failure) items.failure = std::current_exception();
    }
    if (items.left.fetch_sub(1) == 1) {
      std::lock_guard<std::mutex> lock(items.m);
      items.done.notify_all();
    }
  }
}

void BandPool::each(int n, const std::function<void(int)>& item) {
  if (bands_ == 1 || n < 2) {
    for (int i = 0; i < n; ++i) item(i);
    return;
  }
  auto items = std::make_shared<Items>(n, &item);
  {
    std::lock_guard<std::mutex> lock(m_);
    items_ = items;
    job_ = nullptr;
    ++generation_;
  }
  // Only as many workers as there are items besides the caller's first: a
  // few items do not wake the whole pool. Whoever is woken takes any item.
  if (n - 1 >= bands_ - 1) {
    wake_.notify_all();
  } else {
    for (int i = 0; i < n - 1; ++i) wake_.notify_one();
  }
  drain(*items);
  {
    std::unique_lock<std::mutex> lock(items->m);
    items->done.wait(lock, [&] { return items->left.load() == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(m_);
    if (items_ == items) items_ = nullptr;
  }
  if (items->failure) std::rethrow_exception(items->failure);
}

void BandPool::work(int band) {
  poolOfThread = this;
  bandOfThread = band;
  uint64_t seen = 0;
  for (;;) {
    const Job* job = nullptr;
    int n = 0;
    std::shared_ptr<Items> items;
    {
      std::unique_lock<std::mutex> lock(m_);
      wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
      if (stop_) return;
      seen = generation_;
      job = job_;
      n = n_;
      items = items_;
    }
    if (items) {
      drain(*items);
      continue;
    }
    if (job == nullptr) continue;  // woke after an each() that was over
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
