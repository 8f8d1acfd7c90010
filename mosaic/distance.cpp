#include "mosaic/distance.h"

#include <opencv2/imgproc.hpp>

namespace cylmosaic::blend {

cv::Rect zeroBorderedBox(const cv::Mat& mask) {
  CV_Assert(mask.type() == CV_8UC1);
  const cv::Rect content = cv::boundingRect(mask);
  if (content.empty()) return {};
  const cv::Rect grown(content.x - 1, content.y - 1, content.width + 2, content.height + 2);
  return grown & cv::Rect(0, 0, mask.cols, mask.rows);
}

void boundedDistanceTransform(const cv::Mat& mask, cv::Mat& dist) {
  CV_Assert(mask.type() == CV_8UC1 && dist.type() == CV_32FC1 && dist.size() == mask.size());
  const cv::Rect box = zeroBorderedBox(mask);
  if (box.empty()) {
    dist.setTo(0);
    return;
  }
  // Zero the four strips around the box, then transform inside it.
  const cv::Rect strips[] = {
      cv::Rect(0, 0, mask.cols, box.y),
      cv::Rect(0, box.y + box.height, mask.cols, mask.rows - box.y - box.height),
      cv::Rect(0, box.y, box.x, box.height),
      cv::Rect(box.x + box.width, box.y, mask.cols - box.x - box.width, box.height),
  };
  for (const cv::Rect& strip : strips)
    if (!strip.empty()) dist(strip).setTo(0);
  cv::Mat inside = dist(box);
  cv::distanceTransform(mask(box), inside, cv::DIST_L2, 3, CV_32F);
  CV_Assert(inside.data == dist(box).data);  // written in place, not reallocated
}

}  // namespace cylmosaic::blend
