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
#include <mutex>
#include <thread>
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
}  // namespace

struct ImageWriter::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<std::string, cv::Mat>> jobs;
  bool stopping = false;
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
      writeImage(job.first, job.second);
      job.second.release();
      lock.lock();
    }
  }
};

ImageWriter::ImageWriter() : state_(std::make_unique<State>()) {
  state_->worker = std::thread([s = state_.get()] { s->run(); });
}

ImageWriter::~ImageWriter() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  state_->worker.join();
}

void ImageWriter::write(const std::string& path, const cv::Mat& image) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock, [this] { return state_->jobs.size() < kMaxQueued; });
  state_->jobs.emplace_back(path, image);
  state_->changed.notify_all();
}

}  // namespace cylmosaic::output
