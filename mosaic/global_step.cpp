// The global mode's member step: the catalogue handed to global
// registration, each member composed at its solved place, and the two
// reports.

#include "mosaic/global_step.h"

#include <sstream>

#include "bands/bands.h"
#include "catalogue/constants.h"
#include "global/constants.h"
#include "global/global.h"
#include "mosaic/geometry.h"
#include "storage/canvas.h"

namespace cylmosaic::mosaic {

GlobalStep::GlobalStep(StepContext& run, const std::vector<cv::Point2d>& positions)
    : run_(run), canvas_(run), frames_(run, {}) {
  // The global mode's stages (bands/): here, all of them in turn; or, for
  // the finish of stages run elsewhere, their solve and composed parts.
  const cv::Size frameSize = run.geometry.frameSize;
  const int count = run.settings.stage.stage == bands::Stage::Finish ? run.settings.stage.bands
                                                                      : bands::oneProcessBands(run.canvas.size(), frameSize);
  const bands::SnapshotNames names{run.sidecarOf, [&run](const cv::Point2d& p) { return imagePathOf(run.sidecarOf(p)); }};
  const bands::Plan plan = bands::planOf(positions, names, frameSize, run.canvas.size(), run.geometry.scale, count);
  registration_ = std::make_unique<global::Registration>(bands::registerAndCompose(
      run.settings.stage, plan, [frameSize](const std::string& path) { return readFrame(path, frameSize); },
      run.canvas, [&run](int top, int bottom) {
        if (run.summary.canvasOnDisk) run.storage.use(top, bottom);
      }));
  run.summary.globalRegistration = true;
  run.summary.linksKept = registration_->kept;
  run.summary.linksDropped = registration_->dropped;
  run.summary.closureErrors = registration_->closures;
}

GlobalStep::~GlobalStep() = default;

MemberOutcome GlobalStep::processMember(const std::vector<cv::Point2d>& group, int memberIndex,
                                        bool placeDirectly) {
  const cv::Point2d& member = group[static_cast<std::size_t>(memberIndex)];
  canvas_.useRowsOf(member);
  const cv::Mat frame = frames_.prepare(group, memberIndex);
  if (frame.empty()) {
    canvas_.skip(member, "image cannot be read");
    return MemberOutcome::Skipped;
  }
  if (!composeSolved(member, frame, placeDirectly)) {
    canvas_.skip(member, "outside the canvas");
    return MemberOutcome::Skipped;
  }
  return placeDirectly ? MemberOutcome::Placed : MemberOutcome::Registered;
}

bool GlobalStep::composeSolved(const cv::Point2d& member, const cv::Mat& frame, bool first) {
  // The canvas holds the mosaic already; each member's evaluation images
  // and report row are made from it.
  const std::string sidecar = run_.sidecarOf(member);
  const cv::Mat& canvas = run_.canvas;
  const std::size_t index = registration_->bySidecar.at(sidecar);
  cv::Point2d solved;
  global::SplitPlace place;
  if (!bands::canvasPlace(registration_->solved[index], frame.size(), canvas.size(), run_.geometry.turnPixels, solved,
                          place)) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y
      << ") does not lie wholly inside the " << canvas.cols << " x " << canvas.rows
      << " canvas; member skipped";
    run_.warn(s.str());
    return false;
  }
  double residual = 0;
  const bool hasResidual = registration_->largestResidual(index, residual);
  RegistrationRecord record;
  record.sidecarPath = sidecar;
  record.nominal = canvas_.nominalOf(member);
  record.matched = place.whole;
  if (first) {
    // No evaluation images for a group's first frame, as in the default mode.
    run_.trace << kPlacedMessage;
    ++run_.summary.placed;
    record.evaluated = false;
  } else {
    const std::string evaluation = std::string(kEvaluationDir) + std::to_string(run_.registrationCount);
    const cv::Mat laid = global::frameAtFraction(frame, place.fraction);
    // Only the last frame's window survives as the blend preview: written
    // once, when the walk is done.
    lastWindow_ = geometry::searchWindow(place.whole, frame.size(), canvas.size());
    canvas_.writeEvaluationImage(evaluation + kSourceEnding, laid);
    run_.show(kWindowBeforeWindow, canvas(lastWindow_));
    run_.show(kFrameWindow, laid);
    canvas_.writeEvaluationImage(evaluation + kBlendedEnding, canvas(cv::Rect(place.whole, frame.size())));
    record.number = run_.registrationCount;
    ++run_.registrationCount;
    ++run_.summary.registered;
  }
  record.score = registration_->bestConfidence(index);
  record.solved = solved;
  record.hasResidual = hasResidual;
  record.largestResidual = residual;
  record.keptNominal = !hasResidual;
  run_.registrations.push_back(record);
  return true;
}

std::string GlobalStep::finishWalk() {
  frames_.stop();
  if (!lastWindow_.empty()) canvas_.writeEvaluationImage(kBlendPreviewFile, run_.canvas(lastWindow_));
  return canvas_.finish();
}

void GlobalStep::writeReport() {
  writeReports(run_, {{run_.outputPath(kReportFile), registrationTable(run_.registrations, true)},
                      {run_.outputPath(global::kLinksFile), global::linksTable(*registration_)}});
}

}  // namespace cylmosaic::mosaic
