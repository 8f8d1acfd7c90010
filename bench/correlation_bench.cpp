// Registration of one frame edge map in one window edge map at a run's
// sizes: cv::matchTemplate against the FFT correlator.
//
// Each iteration matches a different frame (cut from the same textured
// canvas with a few edge pixels changed), so the correlator never reuses a
// frame's spectrum. Arguments: window width (2368 inside the canvas, 1844 at
// its edge), and the correlator's thread count.

#include "mosaic/correlation.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace cylmosaic {
namespace {

constexpr int kWindowRows = 1856;
const cv::Size kFrameSize(770, 605);

// Canny edges of blurred noise, about 10 % edge pixels, like a pipe wall's.
cv::Mat textureEdges(cv::Size size, uint64_t seed) {
  cv::RNG rng(seed);
  cv::Mat noise(size, CV_32F);
  rng.fill(noise, cv::RNG::NORMAL, 0, 1);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3.5);
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  cv::Mat gray, edges;
  noise.convertTo(gray, CV_8U);
  cv::Canny(gray, edges, 40, 100);
  return edges;
}

struct Scene {
  cv::Mat window;
  std::vector<cv::Mat> frames;
};

const Scene& scene(int windowCols) {
  static std::map<int, Scene> scenes;
  if (auto it = scenes.find(windowCols); it != scenes.end()) return it->second;
  const cv::Mat canvas = textureEdges({windowCols + 200, kWindowRows + 200}, 7);
  Scene s;
  s.window = canvas(cv::Rect(0, 0, windowCols, kWindowRows)).clone();
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> x(0, windowCols - kFrameSize.width), y(0, kWindowRows - kFrameSize.height);
  std::bernoulli_distribution flip(0.002);
  for (int i = 0; i < 8; ++i) {
    cv::Mat frame = canvas(cv::Rect(cv::Point(x(rng), y(rng)), kFrameSize)).clone();
    for (auto it = frame.begin<uint8_t>(); it != frame.end<uint8_t>(); ++it)
      if (flip(rng)) *it ^= 255;
    s.frames.push_back(frame);
  }
  return scenes.emplace(windowCols, std::move(s)).first->second;
}

// cv::matchTemplate on one core.
void BM_MatchTemplateReference(benchmark::State& state) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  const int threadsBefore = cv::getNumThreads();
  cv::setNumThreads(1);
  size_t i = 0;
  for (auto _ : state) {
    const MatchResult r = matchReference(s.window, s.frames[i++ % s.frames.size()]);
    benchmark::DoNotOptimize(r.location);
  }
  cv::setNumThreads(threadsBefore);
}
BENCHMARK(BM_MatchTemplateReference)->ArgName("window")->Arg(2368)->Arg(1844)->Unit(benchmark::kMillisecond);

// The correlator, planned before the timing starts.
void BM_FftCorrelation(benchmark::State& state) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  EdgeCorrelator correlator(static_cast<int>(state.range(1)));
  correlator.match(s.window, s.frames.back());
  size_t i = 0, fallbacks = 0;
  for (auto _ : state) {
    const MatchResult r = correlator.match(s.window, s.frames[i++ % s.frames.size()]);
    fallbacks += r.usedReference;
    benchmark::DoNotOptimize(r.location);
  }
  state.counters["fallbacks"] = static_cast<double>(fallbacks);
}
BENCHMARK(BM_FftCorrelation)
    ->ArgNames({"window", "threads"})
    ->ArgsProduct({{2368, 1844}, {1, 2, 4, 8, 15}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// A correlator's first match: planning, buffers and one correlation, as a
// run pays once per window size.
void BM_FftCorrelationFirstMatch(benchmark::State& state) {
  const Scene& s = scene(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    EdgeCorrelator correlator(static_cast<int>(state.range(1)));
    const MatchResult r = correlator.match(s.window, s.frames[0]);
    benchmark::DoNotOptimize(r.location);
  }
}
BENCHMARK(BM_FftCorrelationFirstMatch)
    ->ArgNames({"window", "threads"})
    ->ArgsProduct({{2368}, {1, 4}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace cylmosaic
