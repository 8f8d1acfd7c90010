// The window's edge map in row bands against the whole-image blur and Canny,
// for windows that are views into a canvas, at its edges and inside it.

#include "mosaic/edges.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "catalogue/constants.h"

namespace cylmosaic::edges {
namespace {

cv::Mat wholeImageEdges(const cv::Mat& window) {
  cv::Mat e;
  cv::GaussianBlur(window, e, cv::Size(kBlurKernel, kBlurKernel), 0.0, 0.0, cv::BORDER_DEFAULT);
  cv::Canny(e, e, kCannyLow, kCannyHigh, kCannyAperture, false);
  return e;
}

TEST(WindowEdges, BandsGiveTheWholeImageEdgeMap) {
  cv::Mat canvas(900, 700, CV_8UC1);
  cv::RNG rng(9);
  rng.fill(canvas, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(canvas, canvas, cv::Size(0, 0), 1.2);
  canvas(cv::Rect(0, 600, 700, 300)).setTo(0);  // uncovered canvas below
  const cv::Rect windows[] = {
      {0, 0, 700, 900},    {0, 0, 300, 200},   {400, 700, 300, 200}, {100, 100, 500, 701},
      {37, 550, 411, 333}, {5, 5, 690, 63},    {5, 5, 690, 64},      {5, 5, 690, 129},
      {200, 300, 1, 1},    {3, 598, 200, 3},     {0, 0, 700, 600},     {0, 0, 600, 900},
      {0, 100, 700, 800},  {100, 0, 600, 900},
  };
  for (const cv::Rect& w : windows) {
    SCOPED_TRACE(testing::Message() << w);
    const cv::Mat view = canvas(w);
    const cv::Mat got = windowEdges(view);
    const cv::Mat want = wholeImageEdges(view);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
  }
  // The frame's edge map is the plain one.
  const cv::Mat frame = canvas(cv::Rect(50, 50, 200, 150)).clone();
  EXPECT_EQ(cv::norm(frameEdges(frame), wholeImageEdges(frame), cv::NORM_INF), 0);
}

TEST(WindowEdges, BandsCoverTheRowsInOrder) {
  for (int rows : {1, 7, 64, 1856}) {
    for (int count : {1, 3, 15}) {
      int next = 0;
      for (int b = 0; b < count; ++b) {
        const cv::Range r = band(rows, count, b);
        EXPECT_EQ(r.start, next);
        EXPECT_LE(r.start, r.end);
        next = r.end;
      }
      EXPECT_EQ(next, rows);
    }
  }
}

}  // namespace
}  // namespace cylmosaic::edges
