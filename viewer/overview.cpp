// overview.png: the whole mosaic downscaled, with the frames' outlines.

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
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
  // A higher rank is drawn later, so where outlines cross, a Poor frame covers the others and a
  // Placed one lies beneath them.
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

// Both sides shrink by one factor and are never enlarged: 30000 x 1000 with a long side of 2000
// gives 2000 x 67. A mosaic that already fits, or an empty one, comes back as it is, which also
// keeps the division from meeting zero.
cv::Size overviewSize(const cv::Size& mosaic, int longSide) {
  const int longest = std::max(mosaic.width, mosaic.height);
  if (longest <= longSide || longest <= 0) return mosaic;
  const double scale = static_cast<double>(longSide) / longest;
  // Rounding could take the thin side of a very long mosaic to 0; the clamp leaves it at least one
  // pixel.
  auto side = [&](int n) { return std::clamp(static_cast<int>(std::lround(n * scale)), 1, longSide); };
  return {side(mosaic.width), side(mosaic.height)};
}

namespace {

// Rounds a step up to 1, 2, 5 or 10 times a power of ten. For 0.03 the power is 0.01, and 0.05 is
// the first multiple that reaches it. `least` must be above zero, since its logarithm is taken.
double niceStep(double least) {
  const double p = std::pow(10.0, std::floor(std::log10(least)));
  for (const double m : {1.0, 2.0, 5.0, 10.0}) {
    if (m * p >= least) return m * p;
  }
  // Reached only if floating-point error leaves ten times the power a hair below `least`.
  return 10 * p;
}

// Shows just the decimals the step needs: a step of 0.05 gives two, a step of 20 none. The 1e-9
// guards exact powers of ten, whose logarithm may come out just under the whole number and would
// add a digit.
std::string label(double value, double step) {
  const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step) + 1e-9)));
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// The matrix first wraps the buffer libvips allocated, which is freed on return, so the result has
// to be a clone. The size check holds only for a one-band image, at one byte a pixel.
cv::Mat grayOf(const vips::VImage& image) {
  const vips::VImage bytes = image.cast(VIPS_FORMAT_UCHAR);
  std::size_t size = 0;
  std::unique_ptr<void, decltype(&g_free)> pixels(bytes.write_to_memory(&size), &g_free);
  const cv::Mat gray(bytes.height(), bytes.width(), CV_8UC1, pixels.get());
  CV_Assert(size == gray.total());
  return gray.clone();
}

}  // namespace

// The result depends on the arguments alone. The isolated writer relies on that: it computes the
// layout once to size the shared memory, and the drawing process computes it again.
OverviewLayout overviewLayout(const cv::Rect& content, int longSide) {
  OverviewLayout layout;
  layout.content = content;
  if (content.empty()) return layout;
  // A survey much taller than wide goes into columns side by side.
  if (content.height > kFoldRatio * content.width) {
    // About as many columns as the box is times taller than wide, rooted:
    // the picture comes out roughly square.
    layout.columns = std::max(1, static_cast<int>(std::ceil(
                                     std::sqrt(static_cast<double>(content.height) / content.width))));
  }
  // Rounded up so that the columns together cover the full height; the last may be shorter. 1000
  // rows in three columns make 334, 334 and 332.
  layout.segment = (content.height + layout.columns - 1) / layout.columns;
  const double wide = static_cast<double>(layout.columns) * content.width;
  const double longest = std::max(wide, static_cast<double>(layout.segment));
  // Labels and gaps have fixed pixel sizes that do not shrink with the mosaic, so their room is
  // taken off before the scale is chosen.
  const double room = longSide - layout.columns * (kOverviewLabelWidth + kOverviewGap) - kOverviewLabelHeight;
  // At most 1, so a small mosaic is not blown up; the floor of one pixel of room keeps the scale
  // above zero, as later divisions by it need.
  layout.scale = std::min(1.0, std::max(room, 1.0) / longest);
  layout.columnWidth = std::max(1, static_cast<int>(std::lround(content.width * layout.scale)));
  layout.segmentHeight = std::max(1, static_cast<int>(std::lround(layout.segment * layout.scale)));
  layout.size = {layout.columns * (layout.columnWidth + kOverviewLabelWidth + kOverviewGap),
                 layout.segmentHeight + kOverviewLabelHeight};
  return layout;
}

namespace {

// The part of a mosaic of `full` pixels that the overview shows.
cv::Rect overviewContent(const cv::Size& full, const ViewerInput& input) {
  // The map's own content comes first, cut to the image because extract_area refuses an area that
  // reaches outside it. If nothing is left, the box around the frames' places serves, and after
  // that the whole mosaic.
  cv::Rect content = input.map.content & cv::Rect(cv::Point(), full);
  if (content.empty()) {
    std::vector<cv::Point> places;
    for (const FrameMark& m : input.frames) places.push_back(m.place);
    content = contentBox(places, input.frame, full);
  }
  if (content.empty()) content = cv::Rect(cv::Point(), full);
  return content;
}

// The PNG writer reports failure as text, with an empty string for success; here that becomes an
// exception naming the file.
void writePicture(const cv::Mat& picture, const std::filesystem::path& path) {
  const std::string failure = platform::writePngAtomically(path.string(), picture);
  if (!failure.empty()) throw ViewerError(path.string(), failure);
}

}  // namespace

// Works column by column: cut a segment, shrink it, draw the outlines over it, then the ticks
// around it. Errors from libvips leave as VError, for the callers to reword.
cv::Mat overviewImage(const vips::VImage& mosaic, const ViewerInput& input) {
  platform::ensureVips();
  const cv::Size full(mosaic.width(), mosaic.height());
  const cv::Rect content = overviewContent(full, input);
  const OverviewLayout layout = overviewLayout(content, kOverviewLongSide);
  cv::Mat picture(layout.size, CV_8UC3, cv::Scalar::all(0));
  // A map without a usable scale falls back to 1, so the divisions below stay defined and the
  // labels count mosaic pixels.
  const double perDegree = input.map.pixelsPerDegree > 0 ? input.map.pixelsPerDegree : 1;
  const double perDepth = input.map.pixelsPerDepthUnit > 0 ? input.map.pixelsPerDepthUnit : 1;

  std::vector<const FrameMark*> order;
  for (const FrameMark& m : input.frames) order.push_back(&m);
  // Stable, so frames of one class keep their input order and the later one lies on top.
  std::stable_sort(order.begin(), order.end(), [](const FrameMark* a, const FrameMark* b) {
    return drawRank(a->colour) < drawRank(b->colour);
  });
  const cv::Scalar ink(200, 200, 200);
  // Tick spacing in overview pixels over overview pixels per degree gives degrees. With 5 pixels
  // to the degree, a spacing of 60 would need 12 degrees, which rounds up to 20, so labels never
  // stand closer than the spacing asked for.
  const double degreeStep = niceStep(kOverviewTickSpacing / (layout.scale * perDegree));
  const double depthStep = niceStep(kOverviewTickSpacing / (layout.scale * perDepth));
  for (int c = 0; c < layout.columns; ++c) {
    const int top = content.y + c * layout.segment;
    const int rows = std::min(layout.segment, content.y + content.height - top);
    if (rows <= 0) break;
    const int left = c * (layout.columnWidth + kOverviewLabelWidth + kOverviewGap) + kOverviewLabelWidth;
    const int height = std::max(1, static_cast<int>(std::lround(rows * layout.scale)));
    vips::VImage part = mosaic.extract_area(content.x, top, content.width, rows);
    // Width and height get separate factors because each was rounded to whole pixels by itself. A
    // segment already at its final size skips the resampling.
    if (layout.columnWidth != content.width || height != rows) {
      part = part.resize(static_cast<double>(layout.columnWidth) / content.width,
                         vips::VImage::option()->set("vscale", static_cast<double>(height) / rows));
    }
    cv::Mat gray = grayOf(part);
    // Only the part that both the shrunk image and the column have is copied, so a size that
    // differs by a pixel cannot reach outside either matrix.
    const cv::Rect into(left, kOverviewLabelHeight, std::min(gray.cols, layout.columnWidth),
                        std::min(gray.rows, layout.segmentHeight));
    cv::Mat bgr;
    cv::cvtColor(gray(cv::Rect(0, 0, into.width, into.height)), bgr, cv::COLOR_GRAY2BGR);
    bgr.copyTo(picture(into));
    // Shares its pixels with the picture, so outlines drawn in it are clipped at the column's edge
    // and cannot run over the labels. A frame that crosses from one column to the next is drawn in
    // both.
    cv::Mat view = picture(into);
    for (const FrameMark* m : order) {
      if (m->place.y + input.frame.height < top || m->place.y >= top + rows) continue;
      const cv::Point from(static_cast<int>(std::lround((m->place.x - content.x) * layout.scale)),
                           static_cast<int>(std::lround((m->place.y - top) * layout.scale)));
      // Both edges are rounded from mosaic coordinates, rather than adding a rounded width to
      // `from`. The 1 comes off because the rectangle's corners are inclusive.
      const cv::Point to(static_cast<int>(std::lround((m->place.x - content.x + input.frame.width) * layout.scale)) - 1,
                         static_cast<int>(std::lround((m->place.y - top + input.frame.height) * layout.scale)) - 1);
      cv::rectangle(view, from, to, outlineColour(m->colour), kOverviewLine, cv::LINE_8);
    }
    // Angles along the top, depths down the left of each column.
    const double firstAngle = content.x / perDegree, lastAngle = (content.x + content.width) / perDegree;
    // Starts at the first multiple of the step inside the content: with a left edge at 37 degrees
    // and a step of 10, the first tick is 40.
    for (double a = std::ceil(firstAngle / degreeStep) * degreeStep; a <= lastAngle; a += degreeStep) {
      const int x = left + static_cast<int>(std::lround((a * perDegree - content.x) * layout.scale));
      cv::line(picture, {x, kOverviewLabelHeight - 4}, {x, kOverviewLabelHeight - 1}, ink);
      // Brings the angle into [0, 360): the first fmod can be negative, so 360 is added and the
      // remainder taken again. -10 shows as 350, 370 as 10.
      const double shown = std::fmod(std::fmod(a, 360.0) + 360.0, 360.0);
      cv::putText(picture, label(shown, degreeStep), {x + 2, kOverviewLabelHeight - 5}, cv::FONT_HERSHEY_SIMPLEX,
                  kOverviewFontScale, ink, 1, cv::LINE_AA);
    }
    // Depth counts from the mosaic's row 0, so each column goes on where the one before it ended.
    const double firstDepth = top / perDepth, lastDepth = (top + rows) / perDepth;
    for (double d = std::ceil(firstDepth / depthStep) * depthStep; d <= lastDepth; d += depthStep) {
      const int y = kOverviewLabelHeight + static_cast<int>(std::lround((d * perDepth - top) * layout.scale));
      cv::line(picture, {left - 4, y}, {left - 1, y}, ink);
      cv::putText(picture, label(d, depthStep), {left - kOverviewLabelWidth + 2, y + 4}, cv::FONT_HERSHEY_SIMPLEX,
                  kOverviewFontScale, ink, 1, cv::LINE_AA);
    }
  }
  return picture;
}

// Draws in the calling process. The file is written outside the try block, so a failed write keeps
// its own message.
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
  // The size must be known before the drawing starts, so it comes from the canvas in the input and
  // not from the opened mosaic.
  const cv::Size size = overviewLayout(overviewContent(input.canvas, input), kOverviewLongSide).size;
  // Three bytes a pixel, and never zero, because mmap rejects an empty mapping.
  const std::size_t bytes = static_cast<std::size_t>(std::max(size.area(), 1)) * 3;
  // Shared with the process that draws it: it leaves the picture here.
  void* shared = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) throw ViewerError(path.string(), "cannot map the overview picture");
  const std::unique_ptr<void, std::function<void(void*)>> unmap(shared, [bytes](void* p) { ::munmap(p, bytes); });
  const platform::IsolatedOutcome done = platform::runIsolated([&](platform::Notes& notes) -> std::string {
    const vips::VImage image = mosaic();
    // The mapping was sized for the canvas; a mosaic of another size would lead to a different
    // layout.
    if (image.width() != input.canvas.width || image.height() != input.canvas.height) {
      return "the mosaic is not of the canvas's size";
    }
    return bounds::writeWithImageLibraryThreads(
        {bounds::kDownscaleThreadsPerWorker, bounds::kDownscaleThreadsFixed},
        [&] {
          const cv::Mat picture = overviewImage(image, input);
          // These checks make the copy below exactly as long as the mapping's picture: same size,
          // three bytes a pixel, no padding between rows.
          CV_Assert(picture.size() == size && picture.type() == CV_8UC3 && picture.isContinuous());
          std::memcpy(shared, picture.data, picture.total() * picture.elemSize());
        },
        notes);
  });
  if (!done.failure.empty()) {
    throw ViewerError(path.string(), "cannot downscale the mosaic (" + done.failure + ")");
  }
  // The matrix only wraps the mapping, which stays in place until this function returns. This
  // point is reached only after the drawing succeeded.
  writePicture(cv::Mat(size, CV_8UC3, shared), path);
}

}  // namespace cylmosaic::viewer
