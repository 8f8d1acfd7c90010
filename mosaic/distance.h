#pragma once
// The blend's distance transform, computed only where it can be non-zero.

#include <opencv2/core.hpp>

namespace cylmosaic::blend {

// Where a transform runs: on the image library's threads (zeroing in bands,
// the strips' wavefront), or wholly on the calling thread, for a thread that
// works beside the library's (the frame's registration keeps every core
// busy meanwhile, and the library runs one parallel region at a time).
enum class DistanceThreads { Library, Calling };

// The bounding box of a mask's non-zero pixels grown by one pixel on every
// side, clipped to the mask; empty when the mask is all zero.
cv::Rect zeroBorderedBox(const cv::Mat& mask);

// cv::distanceTransform(mask, dist, DIST_L2, 3, CV_32F) with the same values,
// computed inside zeroBorderedBox(mask) only and 0 outside it. Every pixel
// outside the box is a zero of the mask, and the box's one-pixel rim is
// zero wherever it lies inside the image, so the shortest path from a pixel
// in the box to a zero never leaves the box. `dist` must be a CV_32FC1 image
// of the mask's size; it is written in place. Returns the box. The same
// bits on either kind of threads.
cv::Rect boundedDistanceTransform(const cv::Mat& mask, cv::Mat& dist,
                                  DistanceThreads threads = DistanceThreads::Library);

// The same for a mask known to be zero outside `within`: only the mask
// inside it is read, the box is the same and so is every value.
cv::Rect boundedDistanceTransform(const cv::Mat& mask, cv::Mat& dist, const cv::Rect& within,
                                  DistanceThreads threads = DistanceThreads::Library);

// cv::distanceTransform(mask, dist, DIST_L2, 3, CV_32F) with the same bits,
// on several threads: its two passes are min-plus recurrences over exact
// 16.16 fixed-point integers, so any order that reads every pixel's
// neighbours after they are final gives the same values. The rows are cut
// into `strips` strips, each swept by one thread in steps of `stepWidth`
// columns, skewed a column a row; a strip follows the one above (below, on
// the way back) as soon as that one's last row is done far enough. `dist`
// must be a CV_32FC1 image of the mask's size; it is written in place.
// strips 0: as many as the image library's threads, stepWidth 0: a default.
void stripDistanceTransform(const cv::Mat& mask, cv::Mat& dist, int strips = 0, int stepWidth = 0);

}  // namespace cylmosaic::blend
