#include "mosaic/output.h"

#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/output_files.h"
#include "platform/temporaries.h"

namespace cylmosaic::output {

namespace {

// The encoder is chosen by the name's ending, as cv::imwrite chooses it.
std::string extensionOf(const std::string& path) {
  const std::string::size_type dot = path.rfind('.');
  const std::string::size_type slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return path.substr(dot);
}

}  // namespace

bool writeImage(const std::string& path, const cv::Mat& image) {
  // Never through a link or a FIFO; whole or not at all: a kill or a full
  // disk leaves the image that was there before (roiafter.jpg is rewritten
  // after every frame).
  if (!platform::foreignKind(path).empty()) return false;
  std::string error;
  const std::unique_ptr<platform::TemporaryFile> file = platform::TemporaryFile::create(path, error);
  if (!file) return false;
  try {
    std::vector<unsigned char> encoded;
    if (!cv::imencode(extensionOf(path), image, encoded)) return false;
    if (!file->write(std::string(encoded.begin(), encoded.end())).empty()) return false;
  } catch (const cv::Exception&) {
    return false;
  }
  return file->commit(false).empty();
}

}  // namespace cylmosaic::output

namespace cylmosaic::output {

namespace {
constexpr std::size_t kMaxQueued = 2;

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::bad_alloc&) {
    return "out of memory";
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}
}  // namespace

struct ImageWriter::State {
  WriteFunction writeFunction;
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, cv::Mat>> jobs;
  std::vector<std::string> writing;  // the files being written now, one per busy worker
  std::size_t maxQueued = kMaxQueued;
  bool stopping = false;
  std::string failure;  // the first write that threw, "<path>: <cause>"
  std::vector<std::thread> workers;

  bool isWriting(const std::string& path) const {
    return std::find(writing.begin(), writing.end(), path) != writing.end();
  }
  // The first queued job whose file no other worker is writing.
  std::deque<std::pair<std::string, cv::Mat>>::iterator nextJob() {
    return std::find_if(jobs.begin(), jobs.end(), [this](const auto& job) { return !isWriting(job.first); });
  }

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return (stopping && jobs.empty()) || nextJob() != jobs.end(); });
      const auto next = nextJob();
      if (next == jobs.end()) return;
      auto job = std::move(*next);
      jobs.erase(next);
      writing.push_back(job.first);
      changed.notify_all();
      lock.unlock();
      std::string thrown;
      try {
        writeFunction(job.first, job.second);
        job.second.release();
      } catch (...) {
        // Nothing may leave this thread: the main thread reports it.
        thrown = job.first + ": " + describe(std::current_exception());
      }
      lock.lock();
      writing.erase(std::find(writing.begin(), writing.end(), job.first));
      // A later write of the same file may wait for this one.
      changed.notify_all();
      if (!thrown.empty() && failure.empty()) failure = thrown;
    }
  }
};

ImageWriter::ImageWriter(WriteFunction writeFunction, int workers) : state_(std::make_unique<State>()) {
  state_->writeFunction = std::move(writeFunction);
  const std::size_t wanted = static_cast<std::size_t>(std::max(workers, 1));
  for (std::size_t k = 0; k < wanted; ++k) {
    try {
      state_->workers.emplace_back([s = state_.get()] { s->run(); });
    } catch (const std::system_error&) {
      if (state_->workers.empty()) throw;  // no worker at all: the caller writes in turn
      break;
    }
  }
  state_->maxQueued = kMaxQueued * state_->workers.size();
}

ImageWriter::~ImageWriter() { finish(); }

std::string ImageWriter::finish() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  for (std::thread& worker : state_->workers) {
    if (worker.joinable()) worker.join();
  }
  return state_->failure;
}

void ImageWriter::write(const std::string& path, const cv::Mat& image) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  // A write still waiting for the same file is superseded: it takes the
  // newer image in its place in the queue, and the file ends the same.
  for (auto& job : state_->jobs) {
    if (job.first == path) {
      job.second = image;
      return;
    }
  }
  state_->changed.wait(lock, [this] { return state_->jobs.size() < state_->maxQueued; });
  state_->jobs.emplace_back(path, image);
  state_->changed.notify_all();
}

}  // namespace cylmosaic::output
