// The mosaic run: checks, canvas, the walk over the groups, result files.

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <fstream>
#include <iomanip>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "catalogue/PointBase.h"
#include "catalogue/errors.h"
#include "mosaic/frame.h"
#include "mosaic/geometry.h"
#include "mosaic/output.h"
#include "mosaic/preview.h"
#include "storage/canvas.h"

using namespace cylmosaic;

PointBase::PointBase(std::ostream& trace, std::ostream& diagnostics)
    : trace_(trace), diagnostics_(diagnostics) {}

PointBase::~PointBase() = default;

std::string PointBase::outputPath(const std::string& name) const {
  if (settings.outputDirectory.empty()) return name;
  return (settings.outputDirectory / name).string();
}

void PointBase::warn(const std::string& message) {
  diagnostics_ << "cylmosaic: warning: " << message << std::endl;
}

int PointBase::exitStatus() const {
  int status = kExitOk;
  if (!summary.composed) status = kExitNothingComposed;
  if (summary.skipped > 0) status = std::max(status, kExitMembersSkipped);
  if (summary.writeFailed) status = std::max(status, kExitWriteFailed);
  return status;
}

namespace {

double physicalMemoryBytes() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<double>(pages) * static_cast<double>(pageSize);
}

bool fitsInt(double v) { return v >= INT_MIN && v <= INT_MAX; }

}  // namespace

void PointBase::checkGeometry() {
  const std::string source = lastSidecar_.empty() ? settings.inputDirectory : lastSidecar_;
  std::ostringstream s;
  if (!(std::isfinite(rectWidth) && std::isfinite(rectHeight) && rectWidth > 0 &&
        rectHeight > 0)) {
    s << "footprint " << rectWidth << " x " << rectHeight
      << " is not a positive finite size (read last from this sidecar)";
    throw fileError(source, s.str());
  }
  const double colScale = geometry::pixelScale(frameWidth, rectWidth);
  const double rowScale = geometry::pixelScale(frameHeight, rectHeight);
  if (!(colScale >= 1 && rowScale >= 1)) {
    s << "footprint " << rectWidth << " x " << rectHeight << " gives a pixel scale of " << colScale
      << " x " << rowScale << " for " << frameWidth << " x " << frameHeight
      << " frames (read last from this sidecar)";
    throw fileError(source, s.str());
  }
  const double rows = geometry::canvasRows(frameHeight, rectHeight, extent[3]);
  const double cols = geometry::canvasCols(frameWidth, rectWidth);
  const double memory = physicalMemoryBytes();
  // A canvas on disk is bounded by its file system and the address space
  // instead (checkCanvasRoom below).
  const bool inMemory = !canvasGoesToDisk(rows * cols);
  if (!(rowScale <= INT_MAX && colScale <= INT_MAX && rows <= INT_MAX && cols <= INT_MAX &&
        (!inMemory || memory == 0 || rows * cols <= memory))) {
    s << "canvas of " << cols << " x " << rows << " pixels is too large (at most "
      << INT_MAX << " rows or columns, and " << static_cast<long long>(memory)
      << " bytes in memory); footprint " << rectWidth << " x "
      << rectHeight << ", largest depth " << extent[3];
    throw fileError(source, s.str());
  }
  if (!inMemory) checkCanvasRoom(rows, cols, source);
  for (const cv::Point2d& p : points) {
    const cv::Point2d place =
        geometry::nominalPlace(p, static_cast<int>(colScale), static_cast<int>(rowScale));
    if (!fitsInt(place.x) || !fitsInt(place.y)) {
      s << "position (" << p.x << ", " << p.y << ") has canvas place (" << place.x << ", "
        << place.y << "), outside the integer range";
      throw fileError(paths[p], s.str());
    }
  }
}

void PointBase::patternMatchTry(int width, int height) {
  const cv::Size frameSize = geometry::workingFrameSize(width, height);
  frameWidth = frameSize.width;
  frameHeight = frameSize.height;
  extent = getEdgeValues();
  if (points.empty()) {
    warn("no snapshots to compose; no mosaic written");
    return;
  }
  checkGeometry();
  if (settings.preview && !display) {
    if (preview::displayAvailable()) {
      display = preview::windowDisplay();
    } else {
      diagnostics_ << "cylmosaic: note: no display; previews off" << std::endl;
    }
  }

  const int rows = static_cast<int>(geometry::canvasRows(frameHeight, rectHeight, extent[3]));
  const int cols = static_cast<int>(geometry::canvasCols(frameWidth, rectWidth));
  makeCanvas(cv::Size(cols, rows));
  cv::rectangle(canvas, kMarkerFrom, kMarkerTo, kMarkerColour, kMarkerThickness, kMarkerLineType,
                kMarkerShift);
  summary.composed = true;
  summary.canvasSize = canvas.size();
  registrationCount = 0;

  walkGroups([this](const std::vector<cv::Point2d>& group, int memberIndex, bool placeDirectly) {
    useCanvasRows(group[static_cast<std::size_t>(memberIndex)]);
    return processMember(group, memberIndex, placeDirectly);
  });
  prefetcher_.reset();
  writer_.reset();  // every evaluation image is on disk before the result

  writeResultFiles();
  if (settings.writeReport) writeReport();
}

void PointBase::writeResult() {
  const std::string path = outputPath(kResultFile);
  summary.resultPath = path;
  const std::string failure = summary.canvasOnDisk ? storage::writePng(*canvasStorage_, path)
                                                    : output::writePngAtomically(path, canvas);
  if (failure.empty()) {
    summary.resultWritten = true;
  } else {
    summary.writeFailed = true;
    diagnostics_ << "cylmosaic: error: " << path << ": " << failure << std::endl;
  }
}

namespace {

std::string csvField(const std::string& text) {
  if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

void PointBase::writeReport() {
  std::ostringstream csv;
  csv << "number,sidecar,nominal_x,nominal_y,matched_x,matched_y,offset_x,offset_y,score\n";
  csv << std::setprecision(12);
  for (const RegistrationRecord& r : registrations) {
    csv << r.number << ',' << csvField(r.sidecarPath) << ',' << r.nominal.x << ',' << r.nominal.y
        << ',' << r.matched.x << ',' << r.matched.y << ',' << r.matched.x - r.nominal.x << ','
        << r.matched.y - r.nominal.y << ',' << r.score << '\n';
  }
  const std::string path = outputPath(kReportFile);
  const std::string failure = output::writeAtomically(path, csv.str());
  if (!failure.empty()) {
    summary.writeFailed = true;
    diagnostics_ << "cylmosaic: error: " << path << ": " << failure << std::endl;
  }
}
