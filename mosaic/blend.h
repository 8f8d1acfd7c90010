#pragma once
// The distance-transform feathering blend of two 8-bit images.

#include <opencv2/core.hpp>

#include <functional>

namespace cylmosaic::blend {

// Stretches an image to lo..hi by its minimum and maximum, in place
// (cv::normalize with NORM_MINMAX). A map whose number values are all equal
// goes to hi if that value is above 0, else to lo; NaN stays NaN.
void stretch(cv::Mat& image, double lo, double hi);

// The blend as its step-by-step sequence of library calls. showSum, when
// set, receives the weighted sum stretched to 0..1 before the final stretch.
cv::Mat referenceBlend(cv::Mat imageA, cv::Mat imageB,
                       const std::function<void(const cv::Mat&)>& showSum = {});

// Bit-identical result to referenceBlend without showSum, in fewer passes.
cv::Mat fastBlend(const cv::Mat& imageA, const cv::Mat& imageB);

// Which way fastBlend goes on this machine. Its fused passes repeat the
// library's float arithmetic; where a probe finds the library rounding
// otherwise, fastBlend takes the step-by-step blend instead.
enum class FastPath { FusedAvx2, FusedScalar, StepByStep };
FastPath fastPath();
const char* fastPathName(FastPath path);

}  // namespace cylmosaic::blend
