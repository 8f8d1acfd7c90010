// Placing a frame at a sub-pixel place: a whole pixel and a resampled frame.

#include <cmath>

#include "global/global.h"

namespace cylmosaic::global {

SplitPlace splitPlace(const cv::Point2d& place) {
  SplitPlace s;
  const double x = std::floor(place.x), y = std::floor(place.y);
  s.whole = {static_cast<int>(x), static_cast<int>(y)};
  s.fraction = {place.x - x, place.y - y};
  return s;
}

double wrapIntoCanvas(double x, int frameWidth, int canvasWidth, double turnPixels) {
  auto fits = [&](double v) { return v >= 0 && v + frameWidth <= canvasWidth; };
  auto shows = [&](double v) { return v + frameWidth > 0 && v < canvasWidth; };
  if (fits(x) || turnPixels <= 0) return x;
  // Just before 0 degrees a frame stays, cropped at the left edge: one turn
  // on, it would leave the canvas's first columns, where the turn starts,
  // empty. Past the right edge the turn starts again at 0.
  if (x < 0 && shows(x)) return x;
  if (fits(x - turnPixels)) return x - turnPixels;
  if (!shows(x) && shows(x + turnPixels)) return x + turnPixels;
  return x;
}

cv::Mat frameAtFraction(const cv::Mat& frame, const cv::Point2d& fraction) {
  // Canvas pixel whole + q shows the frame at q - fraction.
  cv::Mat out;
  shifted(frame, -fraction).convertTo(out, CV_8U);
  return out;
}

}  // namespace cylmosaic::global
