#pragma once
// One worker thread for the work the default mode makes ahead of the main
// thread: the window's distance map while the frame registers, the next
// window's edge map while this one's frame registers and blends. Jobs run
// one at a time in the order they are posted.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

namespace cylmosaic::mosaic {

class AheadWorker {
 public:
  // Throws std::system_error when no thread can be started.
  AheadWorker();
  ~AheadWorker();  // runs the jobs posted to the end, then stops
  AheadWorker(const AheadWorker&) = delete;
  AheadWorker& operator=(const AheadWorker&) = delete;

  // The job's end, or the exception it threw, through the future.
  std::future<void> post(std::function<void()> job);

 private:
  void run();

  std::mutex m_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> jobs_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace cylmosaic::mosaic
