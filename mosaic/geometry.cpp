/*
 * Sizes the working frame and the canvas, and turns positions into pixel rectangles on it. A
 * position is scaled to a nominal place, a search window of about three frames a side is laid
 * round that, and a placed frame is clipped to the canvas. Nothing is stored between calls, and a
 * rectangle with nothing left on the canvas comes back empty.
 */
#include "mosaic/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "catalogue/constants.h"

namespace cylmosaic::geometry {

int roundHalfAway(double value) { return static_cast<int>(std::round(value)); }

cv::Size workingFrameSize(int width, int height) {
  if (width > kFrameScaleThreshold) {
    return {static_cast<int>(static_cast<double>(width) * kFrameScale),
            static_cast<int>(static_cast<double>(height) * kFrameScale)};
  }
  return {width, height};
}

double pixelScale(int pixels, double footprint) {
  return std::trunc(static_cast<double>(pixels) / footprint);
}

double canvasRows(int frameHeight, double rectHeight, double maxY) {
  return std::trunc((static_cast<double>(frameHeight) / rectHeight) * maxY) + 2.0 * frameHeight;
}

double canvasCols(int frameWidth, double rectWidth) {
  return std::trunc(static_cast<double>(frameWidth) * (kFullTurn / rectWidth)) + frameWidth;
}

cv::Point2d nominalPlace(const cv::Point2d& position, int colScale, int rowScale) {
  // Adds one turn at most. Rounding precedes scaling, so 2.6 at scale 10 gives 30, not 26.
  const double x = position.x < 0 ? position.x + kFullTurn : position.x;
  return {std::round(x) * colScale, std::round(position.y) * rowScale};
}

std::int64_t windowSide(int frameSide) {
  // Adding a whole step first makes the side a multiple of kWindowAlign strictly above three frame
  // sides, even when those already were a multiple.
  const std::int64_t sum = 3 * std::int64_t{frameSide} + kWindowAlign;
  return sum - sum % kWindowAlign;
}

cv::Rect searchWindow(const cv::Point& nominal, const cv::Size& frame, const cv::Size& canvas) {
  // 64-bit throughout: the places are ints, their sums may not be.
  std::int64_t x0 = std::int64_t{nominal.x} - frame.width;
  std::int64_t y0 = std::int64_t{nominal.y} - frame.height;
  std::int64_t width = windowSide(frame.width);
  std::int64_t height = windowSide(frame.height);
  if (x0 < 0) x0 = 0;
  if (y0 < 0) y0 = 0;
  if (x0 + width > canvas.width) {
    // The added and subtracted kWindowAlign cancel in x0 + width, so the window ends exactly at
    // the canvas edge.
    width = canvas.width - x0 + kWindowAlign;
    x0 -= kWindowAlign;
  }
  if (y0 + height > canvas.height) {
    height = canvas.height - y0 + kWindowAlign;
    y0 -= kWindowAlign;
  }
  // Stepping back may have passed zero; the width still counts those columns, and the min below
  // cuts them.
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  const std::int64_t x1 = std::min<std::int64_t>(x0 + width, canvas.width);
  const std::int64_t y1 = std::min<std::int64_t>(y0 + height, canvas.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
          static_cast<int>(y1 - y0)};
}

// A frame 100 wide at x = -10 keeps columns 0 to 89.
cv::Rect placement(const cv::Point& place, const cv::Size& frame, const cv::Size& canvas) {
  const std::int64_t x0 = std::max<std::int64_t>(place.x, 0);
  const std::int64_t y0 = std::max<std::int64_t>(place.y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(std::int64_t{place.x} + frame.width, canvas.width);
  const std::int64_t y1 = std::min<std::int64_t>(std::int64_t{place.y} + frame.height, canvas.height);
  if (x1 <= x0 || y1 <= y0) return {};
  return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0),
          static_cast<int>(y1 - y0)};
}

cv::Point clampInto(const cv::Point& p, const cv::Size& size) {
  // std::clamp needs ordered bounds, so an empty size gets 0 as its upper one.
  return {std::clamp(p.x, 0, std::max(size.width - 1, 0)),
          std::clamp(p.y, 0, std::max(size.height - 1, 0))};
}

}  // namespace cylmosaic::geometry
