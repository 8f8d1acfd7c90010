// How many threads the machine lets this process start.

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "bounds/bounds.h"

namespace cylmosaic::bounds {

namespace {

struct Gate {
  std::mutex mutex;
  std::condition_variable opened;
  bool open = false;
};

void* waitAtGate(void* arg) {
  Gate* gate = static_cast<Gate*>(arg);
  std::unique_lock<std::mutex> lock(gate->mutex);
  gate->opened.wait(lock, [gate] { return gate->open; });
  return nullptr;
}

}  // namespace

int startableThreads(int wanted) {
  // pthread_create reports a refusal as a status; std::thread would throw,
  // and a library's pool may abort instead.
  Gate gate;
  std::vector<pthread_t> started;
  for (int i = 0; i < wanted; ++i) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, waitAtGate, &gate) != 0) break;
    started.push_back(thread);
  }
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.open = true;
  }
  gate.opened.notify_all();
  for (pthread_t thread : started) ::pthread_join(thread, nullptr);
  return static_cast<int>(started.size());
}

}  // namespace cylmosaic::bounds
