// overview.png: the whole mosaic downscaled, with the frames' outlines.

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

#include "bounds/bounds.h"
#include "platform/isolated.h"
#include "platform/temporaries.h"
#include "platform/vips.h"
#include "viewer/constants.h"
#include "viewer/errors.h"
#include "viewer/viewer.h"

namespace cylmosaic::viewer {

namespace {

// Drawing order: the outlines that matter most end on top.
int drawRank(FrameClass c) {
  switch (c) {
    case FrameClass::Placed: return 0;
    case FrameClass::Nominal: return 1;
    case FrameClass::Good: return 2;
    case FrameClass::Fair: return 3;
    case FrameClass::Skipped: return 4;
    case FrameClass::Poor: return 5;
  }
  return 0;
}

}  // namespace

cv::Size overviewSize(const cv::Size& mosaic, int longSide) {
  const int longest = std::max(mosaic.width, mosaic.height);
  if (longest <= longSide || longest <= 0) return mosaic;
  const double scale = static_cast<double>(longSide) / longest;
  auto side = [&](int n) { return std::clamp(static_cast<int>(std::lround(n * scale)), 1, longSide); };
  return {side(mosaic.width), side(mosaic.height)};
}

namespace {

// The mosaic downscaled to `size` as 8-bit gray, into `out` (one byte a pixel).
void downscaleInto(const vips::VImage& mosaic, const cv::Size& size, unsigned char* out) {
  const cv::Size full(mosaic.width(), mosaic.height());
  vips::VImage small = mosaic;
  if (size != full) {
    small = mosaic.resize(static_cast<double>(size.width) / full.width,
                          vips::VImage::option()->set("vscale", static_cast<double>(size.height) / full.height));
  }
  small = small.cast(VIPS_FORMAT_UCHAR);
  std::size_t bytes = 0;
  std::unique_ptr<void, decltype(&g_free)> pixels(small.write_to_memory(&bytes), &g_free);
  CV_Assert(small.width() == size.width && small.height() == size.height &&
            bytes == static_cast<std::size_t>(size.area()));
  std::memcpy(out, pixels.get(), bytes);
}

// The downscaled mosaic of `full` pixels in colour, with the outlines.
cv::Mat outlined(const cv::Mat& gray, const cv::Size& full, const ViewerInput& input) {
  cv::Mat picture;
  cv::cvtColor(gray, picture, cv::COLOR_GRAY2BGR);
  const double sx = static_cast<double>(picture.cols) / std::max(full.width, 1);
  const double sy = static_cast<double>(picture.rows) / std::max(full.height, 1);
  std::vector<const FrameMark*> order;
  for (const FrameMark& m : input.frames) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](const FrameMark* a, const FrameMark* b) {
    return drawRank(a->colour) < drawRank(b->colour);
  });
  for (const FrameMark* m : order) {
    const cv::Point from(static_cast<int>(std::lround(m->place.x * sx)),
                         static_cast<int>(std::lround(m->place.y * sy)));
    const cv::Point to(static_cast<int>(std::lround((m->place.x + input.frame.width) * sx)) - 1,
                       static_cast<int>(std::lround((m->place.y + input.frame.height) * sy)) - 1);
    cv::rectangle(picture, from, to, outlineColour(m->colour), kOverviewLine, cv::LINE_8);
  }
  return picture;
}

void writePicture(const cv::Mat& picture, const std::filesystem::path& path) {
  const std::string failure = platform::writePngAtomically(path.string(), picture);
  if (!failure.empty()) throw ViewerError(path.string(), failure);
}

}  // namespace

cv::Mat overviewImage(const vips::VImage& mosaic, const ViewerInput& input) {
  platform::ensureVips();
  const cv::Size full(mosaic.width(), mosaic.height());
  cv::Mat gray(overviewSize(full, kOverviewLongSide), CV_8UC1);
  downscaleInto(mosaic, gray.size(), gray.data);
  return outlined(gray, full, input);
}

void writeOverview(const vips::VImage& mosaic, const ViewerInput& input,
                   const std::filesystem::path& path) {
  cv::Mat picture;
  try {
    picture = overviewImage(mosaic, input);
  } catch (const vips::VError& e) {
    throw ViewerError(path.string(),
                      "cannot downscale the mosaic (" + platform::vipsErrorText(e) + ")");
  }
  writePicture(picture, path);
}

void writeOverview(const MosaicSource& mosaic, const ViewerInput& input, const std::filesystem::path& path) {
  const cv::Size size = overviewSize(input.canvas, kOverviewLongSide);
  const std::size_t bytes = static_cast<std::size_t>(std::max(size.area(), 1));
  // Shared with the process that downscales: it leaves the pixels here.
  void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw ViewerError(path.string(), "cannot map the downscaled mosaic");
  const std::unique_ptr<void, std::function<void(void*)>> unmap(shared, [bytes](void* p) { ::munmap(p, bytes); });
  const platform::IsolatedOutcome done = platform::runIsolated([&](platform::Notes& notes) -> std::string {
    const vips::VImage image = mosaic();
    if (image.width() != input.canvas.width || image.height() != input.canvas.height) {
      return "the mosaic is not of the canvas's size";
    }
    return bounds::writeWithImageLibraryThreads(
        {bounds::kDownscaleThreadsPerWorker, bounds::kDownscaleThreadsFixed},
        [&] { downscaleInto(image, size, static_cast<unsigned char*>(shared)); }, notes);
  });
  if (!done.failure.empty()) {
    throw ViewerError(path.string(), "cannot downscale the mosaic (" + done.failure + ")");
  }
  const cv::Mat gray(size, CV_8UC1, shared);
  writePicture(outlined(gray, input.canvas, input), path);
}

}  // namespace cylmosaic::viewer
