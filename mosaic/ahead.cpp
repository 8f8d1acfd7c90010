/*
 * Packaged tasks pass from post() to run() through a mutex-guarded deque, and their futures carry
 * the outcome back.
 */
#include "mosaic/ahead.h"

#include <utility>

namespace cylmosaic::mosaic {

// thread_ is declared last, so the mutex, queue and flag exist before run() uses them.
AheadWorker::AheadWorker() : thread_([this] { run(); }) {}

AheadWorker::~AheadWorker() {
  {
    const std::lock_guard<std::mutex> lock(m_);
    stop_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

std::future<void> AheadWorker::post(std::function<void()> job) {
  std::packaged_task<void()> task(std::move(job));
  // Taken before the move below, which leaves task without shared state.
  std::future<void> done = task.get_future();
  {
    const std::lock_guard<std::mutex> lock(m_);
    jobs_.push_back(std::move(task));
  }
  wake_.notify_one();
  return done;
}

void AheadWorker::run() {
  for (;;) {
    std::packaged_task<void()> task;
    {
      std::unique_lock<std::mutex> lock(m_);
      wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopped, every job done
      task = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs unlocked, so post() never waits for a job to end.
    task();  // an exception goes into the job's future
  }
}

}  // namespace cylmosaic::mosaic
