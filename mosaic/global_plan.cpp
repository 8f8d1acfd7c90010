// The plan stage of the global mode: the checked catalogue cut into bands
// and written to the work directory; nothing else of the run is done.

#include "bands/bands.h"
#include "catalogue/PointBase.h"
#include "mosaic/frame.h"
#include "mosaic/geometry.h"

using namespace cylmosaic;

void PointBase::writeGlobalPlan() {
  const cv::Point2d scale(geometry::pixelScale(frameWidth, rectWidth), geometry::pixelScale(frameHeight, rectHeight));
  const cv::Size canvasSize(static_cast<int>(geometry::canvasCols(frameWidth, rectWidth)),
                            static_cast<int>(geometry::canvasRows(frameHeight, rectHeight, extent[3])));
  const bands::SnapshotNames names{[this](const cv::Point2d& p) { return paths[p]; },
                                   [this](const cv::Point2d& p) { return imagePathOf(paths[p]); }};
  bands::writePlan(settings.stage.work,
                   bands::planOf(points, names, {frameWidth, frameHeight}, canvasSize, scale, settings.stage.bands),
                   diagnostics_);
}
