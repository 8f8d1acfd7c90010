// The neighbour test and the scan of the catalogue for neighbours.

#include "grouping/neighbours.h"

#include <cmath>

#include "catalogue/PointBase.h"

namespace cylmosaic::grouping {

bool isAdjacent(const cv::Point2d& q, const cv::Point2d& p, double rectWidth, double rectHeight) {
  return std::abs(q.y - p.y) < kDepthAdjacency * rectHeight &&
         std::abs(q.x - p.x) < kAngleAdjacency * rectWidth;
}

}  // namespace cylmosaic::grouping

std::vector<cv::Point2d> PointBase::getAdjacents(cv::Point2d position) {
  // Every entry is examined once: after an erase the next entry has moved
  // into place i, so i stays.
  std::vector<cv::Point2d> taken;
  std::size_t i = 0;
  while (i < points.size()) {
    if (cylmosaic::grouping::isAdjacent(position, points[i], rectWidth, rectHeight)) {
      taken.push_back(points[i]);
      adjacents.push_back(points[i]);
      points.erase(points.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  return taken;
}
