// Writing the viewer and the overview of a long mosaic: a lazily made
// 10010-column surface of CYLMOSAIC_VIEWER_ROWS rows (default 20,000), with
// one outline per frame of a 40-column grid every 300 rows, as a long pipe
// would give. scripts/bench-viewer runs it at 1,500,000 rows.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <opencv2/imgproc.hpp>

#include "platform/vips.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;
namespace viewer = cylmosaic::viewer;
namespace platform = cylmosaic::platform;

namespace {

const cv::Size kFrame(770, 605);
constexpr int kColumns = 10010;

int surveyRows() {
  const char* rows = std::getenv("CYLMOSAIC_VIEWER_ROWS");
  return rows ? std::atoi(rows) : 20000;
}

// A textured surface: one band of 1024 rows in memory, repeated down the
// mosaic, so that making the pixels costs what reading a canvas would.
vips::VImage longSurface(int rows) {
  platform::ensureVips();
  static cv::Mat band;
  if (band.empty()) {
    cv::Mat coarse(1024 / 8, kColumns / 8, CV_8UC1);
    cv::randu(coarse, 0, 256);
    cv::resize(coarse, band, cv::Size(kColumns, 1024), 0, 0, cv::INTER_LINEAR);
  }
  const vips::VImage tile = platform::vipsView(band);
  return tile.replicate(1, rows / band.rows + 1).crop(0, 0, kColumns, rows);
}

viewer::ViewerInput gridInput(int rows) {
  viewer::ViewerInput input;
  input.canvas = {kColumns, rows};
  input.frame = kFrame;
  for (int y = 0; y + kFrame.height <= rows; y += 300) {
    for (int c = 0; c < 40; ++c) {
      viewer::FrameMark m;
      m.number = static_cast<int>(input.frames.size());
      m.evaluated = true;
      m.sidecarPath = "/data/pipe/snapshots/snap_" + std::to_string(m.number) + ".json";
      m.nominal = {c * 225, y};
      m.place = {c * 225 + (c % 3) - 1, y + (c % 5) - 2};
      m.score = 1e9;
      m.colour = c % 17 == 0 ? viewer::FrameClass::Poor : viewer::FrameClass::Good;
      input.frames.push_back(m);
    }
  }
  return input;
}

void BM_ViewerOfLongMosaic(benchmark::State& state) {
  const int rows = surveyRows();
  const vips::VImage surface = longSurface(rows);
  const viewer::ViewerInput input = gridInput(rows);
  const fs::path out = fs::temp_directory_path() / "cylmosaic-bench-viewer";
  const fs::path osd = out / "osd";
  fs::create_directories(osd / "images");
  { std::ofstream(osd / "openseadragon.min.js") << "/* stand-in */"; }
  for (auto _ : state) viewer::writeViewer(surface, input, out, osd);
  state.counters["rows"] = rows;
  state.counters["frames"] = static_cast<double>(input.frames.size());
  fs::remove_all(out);
}
BENCHMARK(BM_ViewerOfLongMosaic)->Iterations(1)->Unit(benchmark::kSecond);

void BM_OverviewOfLongMosaic(benchmark::State& state) {
  const int rows = surveyRows();
  const vips::VImage surface = longSurface(rows);
  const viewer::ViewerInput input = gridInput(rows);
  for (auto _ : state) benchmark::DoNotOptimize(viewer::overviewImage(surface, input));
  state.counters["rows"] = rows;
}
BENCHMARK(BM_OverviewOfLongMosaic)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
