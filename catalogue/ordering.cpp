// Position keys, their order and the path lookup.

#include "catalogue/PointBase.h"

bool ComparePoints::operator()(const cv::Point& a, const cv::Point& b) const {
  return a.x < b.x || (a.x == b.x && a.y < b.y);
}

std::string PointBase::getPath(double x, double y) {
  // Lookup-or-insert: an absent key leaves an entry with an empty path.
  return paths[cv::Point2d(x, y)];
}
