#pragma once
// The edge maps registration matches: a small Gaussian blur, then Canny.

#include <opencv2/core.hpp>

namespace cylmosaic::edges {

// The edge map of a frame (an image of its own, not a view).
cv::Mat frameEdges(const cv::Mat& frame);

// The edge map of a search window. The window may be a view into the
// canvas: the blur then reads the canvas rows and columns around it, as the
// library does for views. The blur runs in row bands on the library's
// threads; each band reads the same neighbours the whole-image blur reads,
// so the result is the same. A window that is a whole image of its own is
// blurred in one piece: the library blurs such an image with other
// roundings than a view into it.
cv::Mat windowEdges(const cv::Mat& window);

// The rows [first, end) of `rows` split into `count` bands, band b.
cv::Range band(int rows, int count, int b);

}  // namespace cylmosaic::edges
