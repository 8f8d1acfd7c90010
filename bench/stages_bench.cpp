// The per-frame stages of a registration at the run's sizes: frame
// preparation, the edge maps of window and frame, and the write-back.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "catalogue/constants.h"
#include "mosaic/frame.h"

namespace {

const cv::Size kFrame(770, 605);
const cv::Size kWindow(2368, 1856);

// Random grey cells of about 16 pixels, 48 x 37 of them for a 770 x 605 frame, enlarged with hard
// borders that the blur then softens. A side under 16 would leave no cells to enlarge.
cv::Mat surface(const cv::Size& size) {
  cv::Mat small(size.height / 16, size.width / 16, CV_8UC1);
  cv::randu(small, 0, 256);
  cv::Mat big;
  cv::resize(small, big, size, 0, 0, cv::INTER_NEAREST);
  cv::GaussianBlur(big, big, cv::Size(5, 5), 0);
  return big;
}

void BM_FramePreparation(benchmark::State& state) {
  const cv::Size camera(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::string path =
      (std::filesystem::temp_directory_path() / ("cylmosaic-bench-" + std::to_string(camera.width) + ".png"))
          .string();
  // Written before the loop, so that encoding the PNG is not timed; the file has to stay until the
  // last iteration has read it.
  cv::imwrite(path, surface(camera));
  for (auto _ : state) benchmark::DoNotOptimize(cylmosaic::readFrame(path, kFrame));
  std::filesystem::remove(path);
}
BENCHMARK(BM_FramePreparation)->Args({770, 605})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_EdgeMaps(benchmark::State& state) {
  const cv::Mat window = surface(kWindow), frame = surface(kFrame);
  cv::Mat windowEdges, frameEdges;
  const cv::Size kernel(cylmosaic::kBlurKernel, cylmosaic::kBlurKernel);
  for (auto _ : state) {
    // The blurs write into separate maps, so window and frame keep their pixels and each iteration
    // does the same work; Canny then overwrites the maps in place.
    cv::GaussianBlur(window, windowEdges, kernel, 0, 0, cv::BORDER_DEFAULT);
    cv::GaussianBlur(frame, frameEdges, kernel, 0, 0, cv::BORDER_DEFAULT);
    cv::Canny(windowEdges, windowEdges, cylmosaic::kCannyLow, cylmosaic::kCannyHigh, 3, false);
    cv::Canny(frameEdges, frameEdges, cylmosaic::kCannyLow, cylmosaic::kCannyHigh, 3, false);
    benchmark::DoNotOptimize(windowEdges.data);
  }
}
BENCHMARK(BM_EdgeMaps)->Unit(benchmark::kMillisecond);

void BM_WriteBack(benchmark::State& state) {
  cv::Mat canvas = cv::Mat::zeros(4000, 10010, CV_8UC1);
  cv::Mat blended(kWindow, CV_32FC1);
  cv::randu(blended, 0, 255);
  const cv::Rect window(cv::Point(4405, 1000), kWindow);
  for (auto _ : state) {
    // The temporary canvas(window) has a fixed type for OpenCV, so copyTo converts the floats to 8
    // bits, rounded and saturated, inside the canvas. A named Mat for the window would be
    // reallocated as float instead, leaving the canvas untouched.
    blended.copyTo(canvas(window));
    benchmark::DoNotOptimize(canvas.data);
  }
}
BENCHMARK(BM_WriteBack)->Unit(benchmark::kMillisecond);

void BM_BlendPreviewJpeg(benchmark::State& state) {
  cv::Mat blended(kWindow, CV_32FC1);
  cv::randu(blended, 0, 255);
  std::vector<unsigned char> bytes;
  // JPEG takes 8-bit pixels, so imencode converts the float image first, and that conversion is
  // timed too.
  for (auto _ : state) cv::imencode(".jpg", blended, bytes);
}
BENCHMARK(BM_BlendPreviewJpeg)->Unit(benchmark::kMillisecond);

}  // namespace
