#pragma once
// Frame preparation: read as 8-bit gray, resize to the working size,
// equalise with CLAHE.

#include <opencv2/core.hpp>

#include "mosaic/correlation.h"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

namespace cylmosaic {

// The prepared frame, or an empty image when the file is missing, is not a
// regular PNG file, or cannot be decoded. Prints nothing; safe to call from
// any thread.
cv::Mat readFrame(const std::string& imagePath, const cv::Size& frameSize);

// The width and height a PNG file declares in its header, without decoding
// it; false when the file is not a readable regular PNG file.
bool pngDeclaredSize(const std::string& path, std::uint32_t& width, std::uint32_t& height);

// An image of width x height is too large for frames of `frame` pixels.
bool imageTooLarge(double width, double height, const cv::Size& frame);

// The image path of a snapshot: its sidecar path without the ending "json",
// with "png" instead.
std::string imagePathOf(const std::string& sidecarPath);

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
  const FrameSpectrum* spectrumOf(const cv::Mat& frame) const;

 private:
  struct Prepared {
    cv::Mat frame;
    cv::Mat edges;
    const FrameSpectrum* spectrum = nullptr;
  };
  bool isTaken(const cv::Mat& frame) const;
  std::string pendingPath_;
  cv::Size pendingSize_;
  std::future<Prepared> pending_;
  Prepared taken_;
  std::unique_ptr<FrameSpectra> spectra_;  // used by the worker only
};

namespace mosaic {

struct StepContext;

// Frame preparation of the members in walk order: the trace of each, and,
// when the run overlaps its stages, the next member's frame prepared ahead
// (with its edge map, and its spectrum for the window windowOfNext gives).
class FrameSource {
 public:
  // The search window the next member will be registered in, for its
  // spectrum ahead; an empty size: no spectrum.
  using WindowOfNext = std::function<cv::Size(const cv::Point2d& next)>;
  // A step that reads its frames ahead its own way: the member's frame, as
  // readFrame makes it, in place of the one-ahead reader.
  using Reader = std::function<cv::Mat(const std::vector<cv::Point2d>& group, int memberIndex,
                                       const std::string& imagePath)>;
  FrameSource(StepContext& run, WindowOfNext windowOfNext, Reader reader = {});
  ~FrameSource();
  FrameSource(const FrameSource&) = delete;
  FrameSource& operator=(const FrameSource&) = delete;

  // The member's prepared frame; an empty image, with a warning, when its
  // image cannot be read.
  cv::Mat prepare(const std::vector<cv::Point2d>& group, int memberIndex);
  // The edge map and spectrum of `frame` when they were prepared ahead.
  cv::Mat edgesOf(const cv::Mat& frame) const;
  const FrameSpectrum* spectrumOf(const cv::Mat& frame) const;
  // Waits for the frame being read ahead and drops the reader.
  void stop();

 private:
  StepContext& run_;
  WindowOfNext windowOfNext_;
  Reader reader_;
  std::unique_ptr<FramePrefetcher> prefetcher_;
};

}  // namespace mosaic

}  // namespace cylmosaic
