#pragma once
// Frame preparation: read as 8-bit gray, resize to the working size,
// equalise with CLAHE.

#include <opencv2/core.hpp>

#include "mosaic/correlation.h"

#include <future>
#include <memory>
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
  // Starts preparing a frame. With a window size, the frame's spectrum for
  // a match in a window of that size is computed too, with the FFT threads
  // the correlator uses (its count as requested).
  void request(const std::string& imagePath, const cv::Size& frameSize,
               const cv::Size& windowSize = {}, int fftThreads = 0);
  // The frame for imagePath: the prefetched one if it matches, else read now.
  cv::Mat take(const std::string& imagePath, const cv::Size& frameSize);
  // The edge map of the frame take() returned last, when it was prefetched
  // and `frame` is that frame; else an empty image.
  cv::Mat edgesOf(const cv::Mat& frame) const;
  // Likewise its spectrum, or null.
  const cylmosaic::FrameSpectrum* spectrumOf(const cv::Mat& frame) const;

 private:
  struct Prepared {
    cv::Mat frame;
    cv::Mat edges;
    const cylmosaic::FrameSpectrum* spectrum = nullptr;
  };
  bool isTaken(const cv::Mat& frame) const;
  std::string pendingPath_;
  cv::Size pendingSize_;
  std::future<Prepared> pending_;
  Prepared taken_;
  std::unique_ptr<cylmosaic::FrameSpectra> spectra_;  // used by the worker only
};
