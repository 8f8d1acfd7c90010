// The mosaic run: checks, canvas, the walk over the groups, result files.

#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "bounds/bounds.h"
#include "catalogue/PointBase.h"
#include "catalogue/errors.h"
#include "global/global.h"
#include "mosaic/default_step.h"
#include "mosaic/geometry.h"
#include "mosaic/global_step.h"
#include "platform/output_files.h"
#include "platform/run_lock.h"
#include "platform/temporaries.h"
#include "platform/resources.h"
#include "platform/temporaries.h"
#include "platform/windows.h"
#include "storage/canvas.h"
#include "storage/constants.h"
#include "global/constants.h"
#include "viewer/constants.h"
#include "storage/errors.h"
#include "storage/layout.h"
#include "viewer/viewer.h"

using namespace cylmosaic;

PointBase::PointBase(std::ostream& trace, std::ostream& diagnostics)
    : trace_(trace),
      diagnostics_(diagnostics),
      outputs_(std::make_unique<platform::RunOutputs>([this](const std::string& m) { warn(m); })) {}

PointBase::~PointBase() = default;

std::string PointBase::outputPath(const std::string& name) const {
  if (settings.outputDirectory.empty()) return name;
  return (settings.outputDirectory / name).string();
}

void PointBase::warn(const std::string& message) {
  diagnostics_ << "cylmosaic: warning: " << message << std::endl;
}

namespace {

bool fitsInt(double v) { return v >= INT_MIN && v <= INT_MAX; }

// "<digits><ending>" for one of the endings: a group log's or an evaluation image's name.
bool numberedName(const std::string& name, std::initializer_list<const char*> endings) {
  for (const char* ending : endings) {
    const std::string e = ending;
    if (name.size() <= e.size() || name.compare(name.size() - e.size(), e.size(), e) != 0) continue;
    const std::string number = name.substr(0, name.size() - e.size());
    if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

}  // namespace

std::string PointBase::deepestSidecar(const std::string& fallback) {
  // The rows of the canvas follow the largest depth; the first position
  // holding it names it (none holds it when every depth is below 0).
  for (const cv::Point2d& p : points) {
    if (p.y == extent[3]) return paths[p];
  }
  return fallback;
}

cv::Size PointBase::canvasWindow(const cv::Size& canvasSize) const {
  return {static_cast<int>(std::min<std::int64_t>(geometry::windowSide(frameWidth), canvasSize.width)),
          static_cast<int>(std::min<std::int64_t>(geometry::windowSide(frameHeight), canvasSize.height))};
}

void PointBase::checkRoom(double rows, double cols, const std::string& blamed,
                          const std::string& sizes) {
  // A canvas on disk is bounded by its file system and the address space
  // instead (checkCanvasRoom below): it adds nothing to the memory peak.
  const bool inMemory = !canvasGoesToDisk(rows * cols);
  const cv::Size canvasSize(static_cast<int>(cols), static_cast<int>(rows));
  const platform::MemoryBound memory = platform::usableMemory();
  std::ostringstream s;
  bounds::PeakParts peak = bounds::estimatePeak(inMemory ? rows * cols : 0, cv::Size(frameWidth, frameHeight),
                                                canvasWindow(canvasSize), settings.overlap);
  if (settings.globalRegistration) {
    // Its links and batches are planned now, from the sidecars alone.
    globalPlan_ = mosaic::planGlobalRegistration(
        cv::Size(frameWidth, frameHeight),
        {geometry::pixelScale(frameWidth, rectWidth), geometry::pixelScale(frameHeight, rectHeight)}, points,
        [this](const cv::Point2d& p) { return paths[p]; });
    peak.registration = mosaic::registrationBytes(*globalPlan_, cv::Size(frameWidth, frameHeight));
  }
  // The TIFF writer works once the walk has let its work go.
  if (storage::chooseFormats(settings.format, canvasSize.height, canvasSize.width).tiff) {
    peak.resultWriter = bounds::tiffWriterBytes(cols);
  }
  const std::string shortfall = bounds::memoryShortfall(peak, memory.bytes, memory.source);
  if (!shortfall.empty()) {
    s << "canvas of " << numberText(cols) << " x " << numberText(rows) << " pixels with " << frameWidth << " x "
      << frameHeight << " frames " << shortfall;
    s << sizes;
    throw fileError(blamed, s.str());
  }
  if (!inMemory) checkCanvasRoom(rows, cols, blamed);
}

void PointBase::checkGeometry() {
  const std::string source = lastSidecar_.empty() ? settings.inputDirectory : lastSidecar_;
  std::ostringstream s;
  if (!(std::isfinite(rectWidth) && std::isfinite(rectHeight) && rectWidth > 0 &&
        rectHeight > 0)) {
    s << "footprint " << numberText(rectWidth) << " x " << numberText(rectHeight)
      << " is not a positive finite size (read last from this sidecar)";
    throw fileError(source, s.str());
  }
  const double colScale = geometry::pixelScale(frameWidth, rectWidth);
  const double rowScale = geometry::pixelScale(frameHeight, rectHeight);
  if (!(colScale >= 1 && rowScale >= 1)) {
    s << "footprint " << numberText(rectWidth) << " x " << numberText(rectHeight) << " gives a pixel scale of " << numberText(colScale)
      << " x " << numberText(rowScale) << " for " << frameWidth << " x " << frameHeight
      << " frames (read last from this sidecar)";
    throw fileError(source, s.str());
  }
  const double rows = geometry::canvasRows(frameHeight, rectHeight, extent[3]);
  const double cols = geometry::canvasCols(frameWidth, rectWidth);
  // The footprint alone sets the columns and the scales; the rows also
  // follow the largest depth, so that sidecar is named, with the footprint's.
  const bool footprintCause = !(rowScale <= INT_MAX && colScale <= INT_MAX && cols <= INT_MAX);
  const std::string blamed = footprintCause ? source : deepestSidecar(source);
  auto sizes = [&](std::ostream& out) {
    out << "; footprint " << numberText(rectWidth) << " x " << numberText(rectHeight);
    if (blamed != source) out << " (read last from " << source << ")";
    out << ", largest depth " << numberText(extent[3]);
  };
  if (footprintCause || !(rows <= INT_MAX)) {
    s << "canvas of " << numberText(cols) << " x " << numberText(rows) << " pixels is too large (at most " << INT_MAX
      << " rows or columns)";
    sizes(s);
    throw fileError(blamed, s.str());
  }
  std::ostringstream sizesText;
  sizes(sizesText);
  checkRoom(rows, cols, blamed, sizesText.str());
  for (const cv::Point2d& p : points) {
    const cv::Point2d place =
        geometry::nominalPlace(p, static_cast<int>(colScale), static_cast<int>(rowScale));
    if (!fitsInt(place.x) || !fitsInt(place.y)) {
      s << "position (" << numberText(p.x) << ", " << numberText(p.y) << ") has canvas place (" << numberText(place.x) << ", "
        << numberText(place.y) << "), outside the integer range";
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
  // The default budget is taken once, so that every decision of the run
  // agrees however the free memory moves.
  memoryBudget_ = settings.memoryBudget < 0
                      ? storage::defaultBudget(platform::usableMemory().bytes)
                      : settings.memoryBudget;
  checkGeometry();
  if (settings.stage.stage == bands::Stage::Plan) return writeGlobalPlan();
  if (settings.preview && !display) {
    if (platform::displayAvailable()) {
      display = platform::windowDisplay();
    } else {
      diagnostics_ << "cylmosaic: note: no display; previews off" << std::endl;
    }
  }

  const int rows = static_cast<int>(geometry::canvasRows(frameHeight, rectHeight, extent[3]));
  const int cols = static_cast<int>(geometry::canvasCols(frameWidth, rectWidth));
  // The input is read and the canvas checked: only now does the run touch
  // its output directory, where a canvas on disk goes by default. What a
  // run killed there left is removed first.
  std::error_code exists;
  const bool outputExisted =
      settings.outputDirectory.empty() || std::filesystem::exists(settings.outputDirectory, exists);
  if (!settings.outputDirectory.empty()) {
    const std::string failure =
        platform::createOutputDirectory(settings.outputDirectory.string(), kEvaluationDir);
    if (!failure.empty()) throw fileError(settings.outputDirectory.string(), failure);
  }
  holdOutputDirectory();
  platform::sweepStaleTemporaries(settings.outputDirectory.string(),
                                  {kResultFile, kReportFile, storage::kTiffResultFile, global::kLinksFile,
                                   viewer::kOverviewFile, kBlendPreviewFile});
  // Group logs and evaluation images are written whole as well.
  platform::sweepStaleTemporaries(settings.outputDirectory.string(),
                                  [](const std::string& name) { return numberedName(name, {kGroupLogEnding}); });
  platform::sweepStaleTemporaries(outputPath(kEvaluationDir), [](const std::string& name) {
    return numberedName(name, {kSourceEnding, kBlendedEnding});
  });
  // Nothing is written yet when the canvas cannot be made: a directory made
  // for this run goes again.
  auto forgetOutputDirectory = [&] {
    if (outputExisted) return;
    std::error_code ignored;
    std::filesystem::remove(settings.outputDirectory / kEvaluationDir, ignored);
    std::filesystem::remove(settings.outputDirectory, ignored);
  };
  std::unique_ptr<storage::CanvasStorage> canvasStorage;
  try {
    canvasStorage = makeCanvas(cv::Size(cols, rows));
  } catch (const RunError&) {
    forgetOutputDirectory();
    throw;
  } catch (const storage::StorageError&) {
    forgetOutputDirectory();
    throw;
  } catch (const std::exception& e) {
    forgetOutputDirectory();
    // cv::Exception, std::bad_alloc, or the canvas file's system error.
    const bool memory = stoppedBy(e) == Failure::OutOfMemory;
    throw fileError(deepestSidecar(settings.inputDirectory),
                    "cannot allocate the canvas of " + std::to_string(cols) + " x " +
                        std::to_string(rows) + " pixels (" +
                        bounds::megabytes(static_cast<double>(rows) * cols) +
                        "): " + (memory ? std::string("out of memory") : oneLine(e.what())));
  }
  cv::rectangle(canvas, kMarkerFrom, kMarkerTo, kMarkerColour, kMarkerThickness, kMarkerLineType,
                kMarkerShift);
  summary.composed = true;
  summary.canvasSize = canvas.size();
  registrationCount = 0;

  // What the member step sees of the run.
  mosaic::FrameGeometry frames;
  frames.frameSize = frameSize;
  frames.scale = {geometry::pixelScale(frameWidth, rectWidth),
                  geometry::pixelScale(frameHeight, rectHeight)};
  frames.colScale = static_cast<int>(frames.scale.x);
  frames.rowScale = static_cast<int>(frames.scale.y);
  frames.turnPixels = kFullTurn * frames.scale.x;
  frames.extent = extent;
  mosaic::StepContext context{settings,
                              trace_,
                              diagnostics_,
                              [this](const std::string& m) { warn(m); },
                              [this](const std::string& w, const cv::Mat& image) { show(w, image); },
                              [this] { return static_cast<bool>(display); },
                              [this](const cv::Point2d& p) { return paths[p]; },
                              [this](const std::string& name) { return outputPath(name); },
                              *outputs_,
                              frames,
                              canvas,
                              *canvasStorage,
                              summary,
                              registrations,
                              registrationCount};
  // The one place where the modes meet: the run's step. The global step's
  // registration also feeds the viewer's triage.
  const std::shared_ptr<mosaic::GlobalStep> globalStep =
      settings.globalRegistration
          ? std::make_shared<mosaic::GlobalStep>(context, points, std::move(globalPlan_))
          : nullptr;
  const mosaic::RunStep step = globalStep ? mosaic::runStepOf(globalStep)
                                          : mosaic::runStepOf(std::make_shared<mosaic::DefaultStep>(context));

  // From here on, logs and evaluation images are being written: a failure
  // is an output failure, named by its stage, not bad input.
  const std::string window = bounds::sizeText(canvasWindow(canvas.size()));
  const std::string frameText = bounds::sizeText(frameSize);
  try {
    walkGroups([&](const std::vector<cv::Point2d>& group, int memberIndex, bool placeDirectly) {
      try {
        return step.member(group, memberIndex, placeDirectly);
      } catch (const RunError&) {
        throw;  // says already what failed, and where
      } catch (const storage::StorageError&) {
        throw;
      } catch (const std::exception& e) {
        throw RunError(stoppedBy(e),
                       paths[group[static_cast<std::size_t>(memberIndex)]] + ": " +
                           bounds::failureCause(e, "composing its " + frameText +
                                                       " frame in a search window of up to " + window) +
                           "; the run stopped after writing logs and evaluation images, no mosaic written");
      }
    });
    const std::string failure = step.finishWalk();
    // The heap kept the frames' working set for reuse; the result's encoding
    // comes next and needs room of its own.
    ::malloc_trim(0);
    if (!failure.empty()) {
      summary.writeFailed = true;
      diagnostics_ << "cylmosaic: error: evaluation images: " << failure << std::endl;
    }
  } catch (const RunError&) {
    throw;
  } catch (const storage::StorageError&) {
    throw;
  } catch (const std::exception& e) {
    throw RunError(stoppedBy(e),
                   settings.inputDirectory + ": " + bounds::failureCause(e, "grouping the snapshots") +
                       "; the run stopped after writing logs, no mosaic written");
  }

  try {
    writeResultFiles(*canvasStorage, globalStep ? globalStep->resultPng() : PngWriter());
    // The report describes the result beside it: when the result could not
    // be written, the earlier report stays as it was.
    if (settings.writeReport && summary.resultWritten) step.writeReport();
  } catch (const std::exception& e) {
    throw RunError(stoppedBy(e), outputPath(kResultFile) + ": " +
                                     bounds::failureCause(e, "writing the mosaic and its report"));
  }
  const viewer::RunContext viewerContext{geometry::pixelScale(frameWidth, rectWidth),
                                         geometry::pixelScale(frameHeight, rectHeight),
                                         globalStep ? globalStep->registration() : nullptr,
                                         [&canvasStorage](int first, int last) {
                                           return canvasStorage->knownZero(first, last);
                                         }};
  if (summary.resultWritten && !viewer::writeMap(registrations, summary, settings, {frameWidth, frameHeight},
                                                 viewerContext, diagnostics_)) {
    summary.writeFailed = true;
  }
  if ((settings.viewer || settings.overview) &&
      !viewer::writeRunOutputs([&canvasStorage] { return storage::canvasImage(*canvasStorage); }, registrations,
                               summary, settings, {frameWidth, frameHeight}, diagnostics_, viewerContext)) {
    summary.writeFailed = true;
  }
}
