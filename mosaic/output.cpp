#include "mosaic/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <condition_variable>
#include <deque>
#include <exception>
#include <new>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace cylmosaic::output {

namespace {

std::string errnoText() { return std::strerror(errno); }

}  // namespace

std::string writeAtomically(const std::string& path, const std::string& bytes) {
  const std::string temporary = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return "cannot create " + temporary + " (" + errnoText() + ")";
  std::string failure;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      failure = "write failed (" + errnoText() + ")";
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  if (failure.empty() && ::fsync(fd) != 0) failure = "sync failed (" + errnoText() + ")";
  if (::close(fd) != 0 && failure.empty()) failure = "close failed (" + errnoText() + ")";
  if (failure.empty() && std::rename(temporary.c_str(), path.c_str()) != 0) {
    failure = "cannot rename into place (" + errnoText() + ")";
  }
  if (!failure.empty()) ::unlink(temporary.c_str());
  return failure;
}

std::string writePngAtomically(const std::string& path, const cv::Mat& image) {
  std::vector<unsigned char> encoded;
  try {
    if (!cv::imencode(".png", image, encoded)) return "PNG encoding failed";
  } catch (const cv::Exception& e) {
    return "PNG encoding failed (" + e.msg + ")";
  }
  return writeAtomically(path, std::string(encoded.begin(), encoded.end()));
}

bool writeImage(const std::string& path, const cv::Mat& image) {
  try {
    return cv::imwrite(path, image);
  } catch (const cv::Exception&) {
    return false;
  }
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
  bool stopping = false;
  std::string failure;  // the first write that threw, "<path>: <cause>"
  std::thread worker;

  void run() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return stopping || !jobs.empty(); });
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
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
      if (!thrown.empty() && failure.empty()) failure = thrown;
    }
  }
};

ImageWriter::ImageWriter(WriteFunction writeFunction) : state_(std::make_unique<State>()) {
  state_->writeFunction = std::move(writeFunction);
  state_->worker = std::thread([s = state_.get()] { s->run(); });
}

ImageWriter::~ImageWriter() { finish(); }

std::string ImageWriter::finish() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  if (state_->worker.joinable()) state_->worker.join();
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
  state_->changed.wait(lock, [this] { return state_->jobs.size() < kMaxQueued; });
  state_->jobs.emplace_back(path, image);
  state_->changed.notify_all();
}

}  // namespace cylmosaic::output
