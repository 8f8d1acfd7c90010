// How many threads the machine lets this process start.

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "bounds/bounds.h"
#include "bounds/constants.h"
#include "mosaic/correlation.h"
#include "platform/vips.h"

#include <functional>
#include <stdexcept>
#include <vips/vips8>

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

int threadsNeeded(const ThreadPlan& plan) {
  const int correlation = plan.correlationThreads - 1;
  // Overlap: the frame reader with the transform threads of the frame's
  // spectrum it computes ahead, the image writer, and the worker that makes
  // the window's distance map and the next window's edge rows ahead.
  const int overlap = plan.overlap ? 3 + correlation : 0;
  return (plan.libraryThreads - 1) + 2 * correlation + overlap;
}

ThreadPlan fitThreads(ThreadPlan wanted, int startable) {
  ThreadPlan plan = wanted;
  plan.libraryThreads = std::max(plan.libraryThreads, 1);
  plan.correlationThreads = std::max(plan.correlationThreads, 1);
  while (threadsNeeded(plan) > startable) {
    if (plan.libraryThreads > 1 && plan.libraryThreads >= plan.correlationThreads) {
      plan.libraryThreads = (plan.libraryThreads + 1) / 2;
    } else if (plan.correlationThreads > 1) {
      plan.correlationThreads /= 2;
    } else if (plan.overlap) {
      plan.overlap = false;
    } else {
      break;  // one thread for everything: nothing further is started
    }
  }
  return plan;
}

std::string limitThreadsToStartable(int& correlationThreads, bool& overlap, int keptForWrites) {
  ThreadPlan wanted;
  wanted.libraryThreads = std::max(cv::getNumThreads(), 1);
  wanted.correlationThreads =
      correlationThreads > 0 ? correlationThreads : cylmosaic::correlationThreads(0, cv::getNumberOfCPUs());
  wanted.overlap = overlap;
  const int needed = threadsNeeded(wanted) + keptForWrites;
  const int startable = startableThreads(needed);
  if (startable >= needed) return {};
  // The run's threads stay (the library's pool sleeps, it does not end):
  // the image library's writes at the end want room of their own.
  const ThreadPlan plan = fitThreads(wanted, std::max(startable - keptForWrites, 0));
  // 0: the library runs everything on the calling thread.
  cv::setNumThreads(plan.libraryThreads > 1 ? plan.libraryThreads : 0);
  // The large-image writers (TIFF, tile pyramid, overview) come last, with
  // the same room.
  platform::limitVipsThreads(plan.libraryThreads);
  correlationThreads = plan.correlationThreads;
  overlap = plan.overlap;
  return "only " + std::to_string(startable) + " of the " + std::to_string(needed) +
         " further threads the run wants can be started; running with " +
         std::to_string(plan.libraryThreads) + " image-library and " +
         std::to_string(plan.correlationThreads) + " correlation threads" +
         (plan.overlap ? "" : ", frames read and written in turn") +
         (keptForWrites > 0 ? ", " + std::to_string(keptForWrites) + " kept for the image library's writes"
                            : std::string());
}

int libraryWriteThreads(const LibraryWrite& write, int workers) {
  return write.perWorker * workers + write.fixed;
}

int libraryWorkersFor(const LibraryWrite& write, int wanted, int startable) {
  int workers = std::max(wanted, 1);
  while (workers > 1 && libraryWriteThreads(write, workers) > startable) --workers;
  return workers;
}

int threadsForWrites(bool viewer, bool overview, bool tiff) {
  int most = 0;
  if (viewer) most = std::max(most, libraryWriteThreads({kPyramidThreadsPerWorker, kPyramidThreadsFixed}, 1));
  if (viewer || overview) {
    most = std::max(most, libraryWriteThreads({kDownscaleThreadsPerWorker, kDownscaleThreadsFixed}, 1));
  }
  if (tiff) most = std::max(most, libraryWriteThreads({kTiffThreadsPerWorker, kTiffThreadsFixed}, 1));
  return most > 0 ? most + 1 : 0;  // the writer's process counts as one
}

std::string fitImageLibraryThreads(const LibraryWrite& write) {
  platform::ensureVips();
  const int wanted = std::max(vips_concurrency_get(), 1);
  const int needed = libraryWriteThreads(write, wanted);
  const int startable = startableThreads(needed);
  if (startable >= needed) return {};
  const int workers = libraryWorkersFor(write, wanted, startable);
  platform::limitVipsThreads(workers);
  if (libraryWriteThreads(write, workers) > startable) {
    throw std::runtime_error("the image library needs " + std::to_string(libraryWriteThreads(write, 1)) +
                             " further threads for this write and only " + std::to_string(startable) +
                             " can be started (a process limit)");
  }
  return "only " + std::to_string(startable) + " further threads can be started; the image library runs with " +
         std::to_string(workers) + " of its " + std::to_string(wanted) + " workers";
}

std::string writeWithImageLibraryThreads(const LibraryWrite& kind, const std::function<void()>& write,
                                         std::vector<std::string>& notes) {
  try {
    const std::string fitted = fitImageLibraryThreads(kind);
    if (!fitted.empty()) notes.push_back(fitted);
    write();
  } catch (const vips::VError& e) {
    return platform::vipsErrorText(e);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return {};
}

}  // namespace cylmosaic::bounds
