#pragma once
// Frame preparation: read as 8-bit gray, resize to the working size,
// equalise with CLAHE.

#include <opencv2/core.hpp>

#include <future>
#include <string>

namespace cylmosaic {

// The prepared frame, or an empty image when the file is missing, is not a
// regular PNG file, or cannot be decoded. Prints nothing; safe to call from
// any thread.
cv::Mat readFrame(const std::string& imagePath, const cv::Size& frameSize);

}  // namespace cylmosaic

// Prepares the next member's frame on a worker thread while the current
// one registers. One frame ahead at most.
class FramePrefetcher {
 public:
  ~FramePrefetcher();
  // Starts preparing a frame.
  void request(const std::string& imagePath, const cv::Size& frameSize);
  // The frame for imagePath: the prefetched one if it matches, else read now.
  cv::Mat take(const std::string& imagePath, const cv::Size& frameSize);

 private:
  std::string pendingPath_;
  cv::Size pendingSize_;
  std::future<cv::Mat> pending_;
};
