// The feathering blend at the run's window size: a window about two thirds
// covered by textured canvas content, and a 770 x 605 frame laid into a zero
// layer.

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "mosaic/blend.h"

namespace {

struct BlendPair {
  cv::Mat canvas;
  cv::Mat window;  // a view into the canvas, as the tool passes it
  cv::Mat layer;
};

cv::Mat texture(cv::Size size, cv::RNG& rng) {
  cv::Mat noise(size, CV_32F);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  cv::normalize(noise, noise, 2, 255, cv::NORM_MINMAX);
  cv::Mat out;
  noise.convertTo(out, CV_8U);
  return out;
}

const BlendPair& runSizePair() {
  static const BlendPair pair = [] {
    const cv::Size window(2368, 1856);
    const cv::Size frame(770, 605);
    cv::RNG rng(2022);
    BlendPair p;
    p.canvas = texture(cv::Size(window.width + 128, window.height + 128), rng);
    const cv::Rect place(64, 64, window.width, window.height);
    p.window = p.canvas(place);
    // The right third of the window has no content yet.
    p.window(cv::Rect(window.width * 2 / 3, 0, window.width - window.width * 2 / 3, window.height))
        .setTo(0);
    p.layer = cv::Mat::zeros(window, CV_8UC1);
    texture(frame, rng).copyTo(p.layer(cv::Rect(window.width * 2 / 3 - frame.width / 2,
                                                window.height / 3, frame.width, frame.height)));
    return p;
  }();
  return pair;
}

void BM_BlendReference(benchmark::State& state) {
  const BlendPair& pair = runSizePair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cylmosaic::blend::referenceBlend(pair.window, pair.layer).data);
  }
  state.counters["threads"] = cv::getNumThreads();
}
BENCHMARK(BM_BlendReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlendFast(benchmark::State& state) {
  const BlendPair& pair = runSizePair();
  for (auto _ : state) {
    benchmark::DoNotOptimize(cylmosaic::blend::fastBlend(pair.window, pair.layer).data);
  }
  state.counters["threads"] = cv::getNumThreads();
  // Which way the fast blend went: its fused passes, or the step-by-step
  // blend when its arithmetic probe failed on this machine.
  state.SetLabel(cylmosaic::blend::fastPathName(cylmosaic::blend::fastPath()));
}
BENCHMARK(BM_BlendFast)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
