// The extent of the positions still in the catalogue.

#include "catalogue/PointBase.h"

std::vector<double> PointBase::getEdgeValues() {
  double minX = 999, maxX = 0, minY = 900000, maxY = 0;
  for (const cv::Point2d& p : points) {
    if (p.x < minX) minX = p.x;
    if (p.x > maxX) maxX = p.x;
    if (p.y < minY) minY = p.y;
    if (p.y > maxY) maxY = p.y;
  }
  return {minX, maxX, minY, maxY};
}
