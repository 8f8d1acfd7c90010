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

// Prepares the next member's frame, and its edge map, on a worker thread
// while the current one registers. One frame ahead at most. An exception on
// the worker reaches the caller of take().
class FramePrefetcher {
 public:
  ~FramePrefetcher();
  // Starts preparing a frame.
  void request(const std::string& imagePath, const cv::Size& frameSize);
  // The frame for imagePath: the prefetched one if it matches, else read now.
  cv::Mat take(const std::string& imagePath, const cv::Size& frameSize);
  // The edge map of the frame take() returned last, when it was prefetched
  // and `frame` is that frame; else an empty image.
  cv::Mat edgesOf(const cv::Mat& frame) const;

 private:
  struct Prepared {
    cv::Mat frame;
    cv::Mat edges;
  };
  std::string pendingPath_;
  cv::Size pendingSize_;
  std::future<Prepared> pending_;
  Prepared taken_;
};
