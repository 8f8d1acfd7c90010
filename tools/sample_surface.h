#pragma once
// The synthetic inside of a pipe, unrolled: angle along the columns, depth
// down the rows, in the pixels of the mosaic canvas.

#include <opencv2/core.hpp>

#include <cstdint>

namespace sample {

class Surface {
 public:
  // `smooth` leaves only gentle low-frequency shading: no edges anywhere.
  Surface(std::uint64_t seed, bool smooth) : seed_(seed), smooth_(smooth) {}

  // The 8-bit gray surface inside `region` (canvas pixel coordinates, x and y
  // not negative). Every mark is generated from the seed and its place on the
  // canvas, never from the region, so the region only decides what is drawn.
  cv::Mat render(const cv::Rect& region) const;

 private:
  cv::Mat1f shading(const cv::Rect& region) const;
  void drawRingsAndWelds(cv::Mat& image, const cv::Rect& region) const;
  void drawCellMarks(cv::Mat& image, const cv::Rect& region) const;

  std::uint64_t seed_;
  bool smooth_;
};

}  // namespace sample
