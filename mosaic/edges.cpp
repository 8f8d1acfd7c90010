#include "mosaic/edges.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstdint>

#include "catalogue/constants.h"
#include "mosaic/performance.h"

namespace cylmosaic::edges {

namespace {

void blur(const cv::Mat& src, cv::Mat& dst) {
  const cv::Size kernel(kBlurKernel, kBlurKernel);
  cv::GaussianBlur(src, dst, kernel, 0.0, 0.0, cv::BORDER_DEFAULT);
}

void canny(cv::Mat& image) { cv::Canny(image, image, kCannyLow, kCannyHigh, kCannyAperture, false); }

}  // namespace

cv::Range band(int rows, int count, int b) {
  const auto at = [&](int i) { return static_cast<int>(static_cast<int64_t>(rows) * i / count); };
  return cv::Range(at(b), at(b + 1));
}

cv::Mat frameEdges(const cv::Mat& frame) {
  cv::Mat edges;
  blur(frame, edges);
  canny(edges);
  return edges;
}

cv::Mat windowEdges(const cv::Mat& window) {
  // The library blurs a whole image (not a view into a larger one) by
  // another way with other roundings than a view, and bands are views.
  if (!window.isSubmatrix()) return frameEdges(window);
  cv::Mat edges(window.size(), window.type());
  const int count = std::clamp(window.rows / kMinBlurBandRows, 1, std::max(1, cv::getNumThreads()));
  cv::parallel_for_(cv::Range(0, count), [&](const cv::Range& bands) {
    for (int b = bands.start; b < bands.end; ++b) {
      const cv::Range rows = band(window.rows, count, b);
      cv::Mat out = edges.rowRange(rows);
      blur(window.rowRange(rows), out);
    }
  });
  canny(edges);
  return edges;
}

}  // namespace cylmosaic::edges
