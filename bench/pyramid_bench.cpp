// The viewer's DeepZoom pyramid, written by the image library's folder
// writer (/0), by the viewer's own writer (/1), and by the own writer told
// which rows were never written (/2, as a canvas that tracks its writes
// can tell), on two canvases:
// - a sparse long survey as the tool leaves it, on disk: 10010 columns,
//   CYLMOSAIC_PYRAMID_ROWS rows (default 1,514,320, the 1.5M-row survey of
//   scripts/bench), 2 x 2 frames of 770 x 605 every 30250 rows, the rest
//   untouched (zero); about 0.6 % content;
// - a dense canvas the size of a 20 x 20 set's (10010 x 7280, in memory).
// With CYLMOSAIC_PYRAMID_KEEP=DIR the pyramids stay in DIR/library and
// DIR/own (scripts/bench-viewer --pyramid compares them).

#include <benchmark/benchmark.h>

#include <opencv2/imgproc.hpp>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/vips.h"
#include "storage/canvas.h"
#include "viewer/pyramid.h"

namespace fs = std::filesystem;
namespace pyramid = cylmosaic::viewer::pyramid;
namespace platform = cylmosaic::platform;
namespace storage = cylmosaic::storage;

namespace {

constexpr int kColumns = 10010;
constexpr int kSurveyRows = 1514320;
constexpr int kClusterSpacing = 30250;
const cv::Size kFrame(770, 605);
const cv::Size kDenseCanvas(kColumns, 7280);

int surveyRows() {
  const char* rows = std::getenv("CYLMOSAIC_PYRAMID_ROWS");
  return rows ? std::atoi(rows) : kSurveyRows;
}

// A smooth texture, as a snapshot's content looks to the JPEG encoder.
cv::Mat texture(const cv::Size& size, int seed) {
  cv::Mat coarse(std::max(1, size.height / 6), std::max(1, size.width / 6), CV_8UC1);
  cv::RNG rng(static_cast<std::uint64_t>(seed));
  rng.fill(coarse, cv::RNG::UNIFORM, 1, 256);
  cv::Mat fine;
  cv::resize(coarse, fine, size, 0, 0, cv::INTER_LINEAR);
  return fine;
}

fs::path outputFolder(const char* name) {
  if (const char* keep = std::getenv("CYLMOSAIC_PYRAMID_KEEP"); keep && *keep) return fs::path(keep) / name;
  return fs::temp_directory_path() / (std::string("cylmosaic-bench-pyramid-") + name);
}

void writeOnce(benchmark::State& state, const vips::VImage& source, const pyramid::KnownZeroRows& knownZero = {}) {
  const bool own = state.range(0) >= 1;
  const fs::path folder = outputFolder(state.range(0) == 0 ? "library" : state.range(0) == 1 ? "own" : "own-known");
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(folder);
    fs::create_directories(folder);
    state.ResumeTiming();
    if (own) {
      pyramid::write(source, folder / "mosaic", pyramid::viewerSettings(std::max(vips_concurrency_get(), 1)),
                     state.range(0) == 2 ? knownZero : pyramid::KnownZeroRows{});
    } else {
      pyramid::writeWithLibrary(source, folder / "mosaic", pyramid::viewerSettings(1));
    }
  }
  std::size_t tiles = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) tiles += entry.path().extension() == ".jpg";
  state.counters["tiles"] = static_cast<double>(tiles);
  state.counters["rows"] = source.height();
  if (!std::getenv("CYLMOSAIC_PYRAMID_KEEP")) fs::remove_all(folder);
}

void BM_PyramidOfSparseSurvey(benchmark::State& state) {
  platform::ensureVips();
  const int rows = surveyRows();
  const fs::path dir = outputFolder("canvas");
  fs::create_directories(dir);
  std::unique_ptr<storage::CanvasStorage> canvas = storage::CanvasStorage::onDisk({kColumns, rows}, dir.string());
  // The rows written, in blocks of 64 rows.
  constexpr int kBlock = 64;
  std::vector<bool> written(static_cast<std::size_t>(rows / kBlock + 1), false);
  for (int top = 0, n = 0; top + 2 * kFrame.height <= rows; top += kClusterSpacing, ++n) {
    for (int b = top / kBlock; b <= (top + 2 * kFrame.height) / kBlock; ++b) written[static_cast<std::size_t>(b)] = true;
    for (int r = 0; r < 2; ++r) {
      for (int c = 0; c < 2; ++c) {
        const cv::Rect place(c * kColumns / 2 + 37 * n % 200, top + r * (kFrame.height - 60), kFrame.width,
                             kFrame.height);
        canvas->use(place.y, place.y + place.height);
        texture(kFrame, 4 * n + 2 * r + c).copyTo(canvas->mat()(place));
      }
    }
  }
  const pyramid::KnownZeroRows knownZero = [&written](int first, int last) {
    for (int b = first / kBlock; b <= (last - 1) / kBlock; ++b) {
      if (written[static_cast<std::size_t>(b)]) return false;
    }
    return true;
  };
  writeOnce(state, storage::canvasImage(*canvas), knownZero);
  canvas.reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_PyramidOfSparseSurvey)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);

void BM_PyramidOfDenseCanvas(benchmark::State& state) {
  platform::ensureVips();
  static const cv::Mat canvas = texture(kDenseCanvas, 9);
  writeOnce(state, platform::vipsView(canvas));
}
BENCHMARK(BM_PyramidOfDenseCanvas)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
