#pragma once
// A PNG written row by row, with the image library's own encoder settings
// (the same bytes as cv::imencode(".png", image) of an 8-bit gray image
// without parameters), for canvases that are not all in memory at once.

#include <opencv2/core.hpp>

#include <functional>
#include <string>

namespace cylmosaic::storage {

// Called before rows [first, last) are read.
using RowsAhead = std::function<void(int first, int last)>;

// Encodes `image` (8-bit, one channel) and hands the bytes to `sink` in
// pieces; `ahead` hears of each band of rows before it is read. "" or the
// cause (the sink's own failure text included).
std::string encodePngRows(const cv::Mat& image, const RowsAhead& ahead,
                          const std::function<std::string(const std::string& bytes)>& sink);

}  // namespace cylmosaic::storage
