// overview.png: the whole mosaic downscaled, with the frames' outlines.

#include <algorithm>
#include <cmath>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <stdexcept>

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

cv::Mat overviewImage(const vips::VImage& mosaic, const ViewerInput& input) {
  platform::ensureVips();
  const cv::Size full(mosaic.width(), mosaic.height());
  const cv::Size size = overviewSize(full, kOverviewLongSide);
  vips::VImage small = mosaic;
  if (size != full) {
    small = mosaic.resize(static_cast<double>(size.width) / full.width,
                          vips::VImage::option()->set("vscale", static_cast<double>(size.height) / full.height));
  }
  small = small.cast(VIPS_FORMAT_UCHAR);
  std::size_t bytes = 0;
  std::unique_ptr<void, decltype(&g_free)> pixels(small.write_to_memory(&bytes), &g_free);
  const cv::Mat gray(small.height(), small.width(), CV_8UC1, pixels.get());
  CV_Assert(bytes == gray.total());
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

void writeOverview(const vips::VImage& mosaic, const ViewerInput& input,
                   const std::filesystem::path& path) {
  cv::Mat picture;
  try {
    picture = overviewImage(mosaic, input);
  } catch (const vips::VError& e) {
    throw ViewerError(path.string(),
                      "cannot downscale the mosaic (" + platform::vipsErrorText(e) + ")");
  }
  const std::string failure = platform::writePngAtomically(path.string(), picture);
  if (!failure.empty()) throw ViewerError(path.string(), failure);
}

}  // namespace cylmosaic::viewer
