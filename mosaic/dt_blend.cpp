// The run object's blend member: the distance-transform feathering blend,
// fused (blend.h) unless its steps are to be shown.

#include <opencv2/highgui.hpp>

#include <functional>

#include "catalogue/PointBase.h"
#include "mosaic/blend.h"

cv::Mat PointBase::dtBlend(cv::Mat imageA, cv::Mat imageB, bool showSteps) {
  if (!showSteps && settings.fastBlend) return cylmosaic::blend::fastBlend(imageA, imageB);
  std::function<void(const cv::Mat&)> showSum;
  if (showSteps) {
    showSum = [this](const cv::Mat& sum) {
      show(cylmosaic::kBlendWindow, sum);
      if (display) cv::waitKey(0);
    };
  }
  return cylmosaic::blend::referenceBlend(imageA, imageB, showSum);
}
