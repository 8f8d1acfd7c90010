#pragma once
// A region of a libvips image as an 8-bit OpenCV image, for comparing.

#include <vips/vips8>

#include <opencv2/core.hpp>

namespace fixtures {

inline cv::Mat vipsRegion(const vips::VImage& image, const cv::Rect& rect) {
  vips::VImage part = image.extract_area(rect.x, rect.y, rect.width, rect.height);
  std::size_t size = 0;
  void* data = part.write_to_memory(&size);
  cv::Mat copy = cv::Mat(rect.height, rect.width, CV_8UC1, data).clone();
  g_free(data);
  return copy;
}

}  // namespace fixtures
