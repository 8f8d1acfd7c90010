#pragma once
// Pixel geometry of the mosaic: pure arithmetic, no images.

#include <opencv2/core.hpp>

#include <cstdint>

namespace cylmosaic::geometry {

// The maths library's round (halves away from zero), as an int. The value
// must be finite and within the int range.
int roundHalfAway(double value);

// Working frame size from the requested one: widths above 1000 scale both
// sides by 0.4, truncated.
cv::Size workingFrameSize(int width, int height);

// Pixels per footprint unit, trunc(pixels / footprint), as a double (may be
// out of the int range or not finite for a bad footprint).
double pixelScale(int pixels, double footprint);

// Canvas rows: trunc((frameHeight / rectHeight) * maxY) + 2 * frameHeight.
double canvasRows(int frameHeight, double rectHeight, double maxY);
// Canvas columns: trunc(frameWidth * (360 / rectWidth)) + frameWidth.
double canvasCols(int frameWidth, double rectWidth);

// Nominal top-left pixel of a position, in double so that a caller can check
// the range before converting: round(x) * colScale, round(y) * rowScale. A
// negative angle is placed one turn on, at x + 360.
cv::Point2d nominalPlace(const cv::Point2d& position, int colScale, int rowScale);

// 3 * side + 64, rounded down to a multiple of 64; in 64 bits, as a side
// of any int makes it pass the int range.
std::int64_t windowSide(int frameSide);

// The search window around a nominal place: one frame before it on each
// axis, windowSide() long; a window passing the right or bottom canvas edge
// is made to end there and moved back by 64. An origin below 0 becomes 0,
// and the result is cut to the canvas (it may be empty).
cv::Rect searchWindow(const cv::Point& nominal, const cv::Size& frame, const cv::Size& canvas);

// The placement rectangle of a frame at a place, cut to the canvas.
cv::Rect placement(const cv::Point& place, const cv::Size& frame, const cv::Size& canvas);

// A point moved into [0, size.width - 1] x [0, size.height - 1].
cv::Point clampInto(const cv::Point& p, const cv::Size& size);

}  // namespace cylmosaic::geometry
