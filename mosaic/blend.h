#pragma once
// The distance-transform feathering blend of two 8-bit images.

#include <opencv2/core.hpp>

#include "mosaic/distance.h"

#include <functional>
#include <future>

namespace cylmosaic::mosaic {
class AheadWorker;
}

namespace cylmosaic::blend {

// Stretches an image to lo..hi by its minimum and maximum, in place
// (cv::normalize with NORM_MINMAX). A map whose number values are all equal
// goes to hi if that value is above 0, else to lo; NaN stays NaN.
void stretch(cv::Mat& image, double lo, double hi);

// The blend as its step-by-step sequence of library calls. showSum, when
// set, receives the weighted sum stretched to 0..1 before the final stretch.
cv::Mat referenceBlend(cv::Mat imageA, cv::Mat imageB,
                       const std::function<void(const cv::Mat&)>& showSum = {});

// The first image's content mask and distance map with the map's range,
// which depend on that image alone: computed ahead, e.g. while the frame is
// being registered, they spare fastBlend its longest serial step.
struct WindowDistance {
  cv::Mat image;  // the first image of the blend (a view is held, not copied)
  cv::Mat mask, dist;
  float min = 0, max = 0;
  bool ready = false;
  // Fills mask, dist and the range; any thread. The same bits on either
  // kind of threads.
  void compute(DistanceThreads threads = DistanceThreads::Library);
};

// The buffers for the window distance of imageA, allocated on this thread.
WindowDistance windowDistanceBuffers(const cv::Mat& imageA);

// Bit-identical result to referenceBlend without showSum, in fewer passes.
// `ahead`, when given and computed for imageA, stands in for the first
// image's distance transform; the result is the same. `contentB`, when not
// empty, is a rectangle outside which imageB is all zero (a frame's layer):
// only its inside is searched for the second image's content.
cv::Mat fastBlend(const cv::Mat& imageA, const cv::Mat& imageB,
                  const WindowDistance* ahead = nullptr, const cv::Rect& contentB = {});

// Computes one window's distance on a worker thread until it is taken.
// The window's pixels must not change in between. With a worker given, on
// that one (in turn with its other jobs); else on a thread of its own.
class WindowDistanceAhead {
 public:
  explicit WindowDistanceAhead(mosaic::AheadWorker* worker = nullptr) : worker_(worker) {}
  ~WindowDistanceAhead();  // waits for the worker
  WindowDistanceAhead(const WindowDistanceAhead&) = delete;
  WindowDistanceAhead& operator=(const WindowDistanceAhead&) = delete;

  void start(const cv::Mat& window);
  // Waits for it; the distance if it was started for this window, else
  // null. Rethrows an exception of the worker.
  const WindowDistance* take(const cv::Mat& window);

 private:
  mosaic::AheadWorker* worker_;
  WindowDistance current_;
  std::future<void> pending_;
};

// Which way fastBlend goes on this machine. Its fused passes repeat the
// library's float arithmetic; where a probe finds the library rounding
// otherwise, fastBlend takes the step-by-step blend instead.
enum class FastPath { FusedAvx2, FusedScalar, StepByStep };
FastPath fastPath();
const char* fastPathName(FastPath path);

}  // namespace cylmosaic::blend
