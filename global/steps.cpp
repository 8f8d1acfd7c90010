// The run's side of global registration: the catalogue handed over, each
// member composed at its solved place, and the two reports.

#include <iomanip>
#include <sstream>

#include "bands/bands.h"
#include "bands/constants.h"
#include "catalogue/PointBase.h"
#include "catalogue/errors.h"
#include "global/constants.h"
#include "global/global.h"
#include "mosaic/csv.h"
#include "mosaic/frame.h"
#include "mosaic/geometry.h"
#include "mosaic/output.h"
#include "storage/canvas.h"

using namespace cylmosaic;

// Links the catalogue to the banded global registration and reports what came of it. A plan built
// from the points, frame size and canvas size is either written to the work location or used at
// once to register and compose. Registering stores its result in global_, which composing a member
// and writing the reports both dereference, so it has to run first. Each composed member appends a
// record, and the reports print the records gathered by then.
bands::Plan PointBase::globalPlan(int bandCount) {
  const double colScale = geometry::pixelScale(frameWidth, rectWidth);
  const double rowScale = geometry::pixelScale(frameHeight, rectHeight);
  const cv::Size canvasSize(static_cast<int>(geometry::canvasCols(frameWidth, rectWidth)),
                            static_cast<int>(geometry::canvasRows(frameHeight, rectHeight, extent[3])));
  // Points are known by position only; these lookups give the plan their sidecar and image paths.
  // They capture this, so they must not outlive the object.
  const bands::SnapshotNames names{[this](const cv::Point2d& p) { return paths[p]; },
                                   [this](const cv::Point2d& p) { return imagePathOf(p); }};
  return bands::planOf(points, names, {frameWidth, frameHeight}, canvasSize, {colScale, rowScale}, bandCount);
}

void PointBase::writeGlobalPlan() { bands::writePlan(settings.stage.work, globalPlan(settings.stage.bands), diagnostics_); }

// Registers and composes the whole catalogue, keeps the result in global_ and copies its counts
// into the summary.
void PointBase::registerGlobally() {
  const cv::Size frameSize(frameWidth, frameHeight);
  // Finish takes the band count from the settings, as writeGlobalPlan does, so both build the plan
  // with the same split. Other stages derive it from the canvas and frame sizes.
  const int count = settings.stage.stage == bands::Stage::Finish ? settings.stage.bands
                                                                  : bands::oneProcessBands(canvas.size(), frameSize);
  global_ = std::make_unique<global::Registration>(bands::registerAndCompose(
      settings.stage, globalPlan(count), [frameSize](const std::string& path) { return readFrame(path, frameSize); },
      canvas, [this](int top, int bottom) {
        // Called with a range of canvas rows; the storage is told of it only when the canvas is on
        // disk.
        if (summary.canvasOnDisk) canvasStorage_->use(top, bottom);
      }));
  summary.globalRegistration = true;
  summary.linksKept = global_->kept;
  summary.linksDropped = global_->dropped;
  summary.closureErrors = global_->closures;
}

// Returns false, after a warning, if the solved frame doesn't fit in the canvas; no record is
// added then and the numbering doesn't advance.
bool PointBase::composeSolved(const cv::Point2d& member, const cv::Mat& frame, bool first) {
  // The canvas holds the mosaic already; each member's evaluation images
  // and report rows are made from it.
  const std::string& sidecar = paths[member];
  const std::size_t index = global_->bySidecar.at(sidecar);
  cv::Point2d solved;
  global::SplitPlace place;
  const double turn = kFullTurn * geometry::pixelScale(frameWidth, rectWidth);
  // Fills both solved and place; solved is also needed for the message when the answer is no.
  if (!bands::canvasPlace(global_->solved[index], frame.size(), canvas.size(), turn, solved, place)) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y
      << ") does not lie wholly inside the " << canvas.cols << " x " << canvas.rows
      << " canvas; member skipped";
    warn(s.str());
    return false;
  }
  const cv::Point nominal = nominalOf(member);
  // The rectangle sits on whole pixels; the rest of the solved place goes into the frame image
  // through frameAtFraction.
  const cv::Rect rect(place.whole, frame.size());
  double residual = 0;
  const bool hasResidual = global_->largestResidual(index, residual);

  RegistrationRecord record;
  record.sidecarPath = sidecar;
  record.nominal = nominal;
  record.matched = place.whole;
  // The first frame counts as placed, not registered, and takes no number: a group of three that
  // all fit adds one placed and two registered.
  if (first) {
    // No evaluation images for a group's first frame, as in the default mode.
    trace_ << kPlacedMessage;
    ++summary.placed;
    record.evaluated = false;
  } else {
    const std::string evaluation = std::string(kEvaluationDir) + std::to_string(registrationCount);
    const cv::Mat laid = global::frameAtFraction(frame, place.fraction);
    writeEvaluationImage(evaluation + kSourceEnding, laid);
    show(kFrameWindow, laid);
    writeEvaluationImage(evaluation + kBlendedEnding, canvas(rect));
    writeEvaluationImage(kBlendPreviewFile, canvas(geometry::searchWindow(place.whole, frame.size(), canvas.size())));
    // Stored before the increment, so the record carries the number in its image names: at 7,
    // images and record say 7 and the next member gets 8.
    record.number = registrationCount;
    ++registrationCount;
    ++summary.registered;
  }
  record.score = global_->bestConfidence(index);
  record.solved = solved;
  record.hasResidual = hasResidual;
  record.largestResidual = residual;
  // Without a residual from any link, the frame is reported as having kept its nominal place.
  record.keptNominal = !hasResidual;
  registrations.push_back(record);
  return true;
}

// Writes the registration report and the links table. It has to follow the last composeSolved
// call, as later records would be left out.
void PointBase::writeGlobalReports() {
  std::ostringstream csv;
  csv << "number,sidecar,nominal_x,nominal_y,matched_x,matched_y,offset_x,offset_y,score,"
         "largest_residual\n";
  csv << std::setprecision(12);
  for (const RegistrationRecord& r : registrations) {
    // A member without evaluation images leaves the number empty, but its comma still follows.
    if (r.evaluated) csv << r.number;
    // The matched columns hold the solved place with its fraction, not the record's whole-pixel
    // one; the offset is solved minus nominal, so 103.5 against 100 gives 3.5.
    csv << ',' << csvField(r.sidecarPath) << ',' << r.nominal.x << ',' << r.nominal.y << ','
        << r.solved.x << ',' << r.solved.y << ',' << r.solved.x - r.nominal.x << ','
        << r.solved.y - r.nominal.y << ',' << r.score << ',';
    if (r.hasResidual) csv << r.largestResidual;
    csv << '\n';
  }
  const std::pair<std::string, std::string> files[] = {
      {outputPath(kReportFile), csv.str()},
      {outputPath(global::kLinksFile), global::linksTable(*global_)}};
  for (const auto& [path, text] : files) {
    // An empty text means success. A failure is noted and the loop goes on, so one file failing
    // doesn't keep the other from being tried.
    const std::string failure = output::writeAtomically(path, text);
    if (!failure.empty()) {
      summary.writeFailed = true;
      diagnostics_ << "cylmosaic: error: " << path << ": " << failure << std::endl;
    }
  }
}
