// Grouping a large catalogue without images: the grid-indexed neighbour
// search against the scan of every remaining position per query.

#include <benchmark/benchmark.h>

#include <random>
#include <sstream>

#include "catalogue/PointBase.h"

namespace {

// Positions along a long bore: 36 angles a turn, depth steps of half a
// footprint, with a little jitter; footprint 30 x 20.
std::vector<cv::Point2d> catalogue(std::size_t n) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> jitter(-1, 1);
  std::vector<cv::Point2d> points;
  for (std::size_t i = 0; i < n; ++i) {
    points.emplace_back(static_cast<double>(i % 36) * 10 + jitter(rng),
                        static_cast<double>(i / 36) * 10 + jitter(rng));
  }
  std::sort(points.begin(), points.end(), ComparePoints());
  return points;
}

void walk(benchmark::State& state, bool indexed) {
  const auto points = catalogue(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::ostringstream trace;
    PointBase base(trace);
    base.points = points;
    base.rectWidth = 30;
    base.rectHeight = 20;
    base.settings.fastNeighbours = indexed;
    base.settings.outputDirectory = "/nonexistent/cylmosaic-bench";  // no log files
    state.ResumeTiming();
    std::size_t members = 0;
    base.walkGroups([&](const std::vector<cv::Point2d>&, int, bool) {
      ++members;
      return cylmosaic::MemberOutcome::Registered;
    });
    benchmark::DoNotOptimize(members);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_GroupingIndexed(benchmark::State& state) { walk(state, true); }
void BM_GroupingFullScan(benchmark::State& state) { walk(state, false); }

BENCHMARK(BM_GroupingIndexed)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GroupingFullScan)->Arg(20000)->Arg(200000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
