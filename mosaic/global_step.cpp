// The global mode's member step: the catalogue handed to global
// registration, each member composed at its solved place, and the two
// reports.

#include "mosaic/global_step.h"

#include <sstream>

#include "catalogue/constants.h"
#include "global/constants.h"
#include "global/global.h"
#include "mosaic/geometry.h"

namespace cylmosaic::mosaic {

GlobalStep::GlobalStep(StepContext& run, const std::vector<cv::Point2d>& positions)
    : run_(run), canvas_(run), frames_(run, {}) {
  global::RegisterOptions options;
  options.frameSize = run.geometry.frameSize;
  options.scale = run.geometry.scale;
  options.turnPixels = run.geometry.turnPixels;
  options.sensorError = global::kLargestSensorError;
  std::vector<global::Snapshot> snapshots;
  snapshots.reserve(positions.size());
  for (const cv::Point2d& p : positions) {
    const std::string sidecar = run.sidecarOf(p);
    snapshots.push_back({sidecar, imagePathOf(sidecar), global::unroundedPlace(p, options.scale)});
  }
  const cv::Size frameSize = options.frameSize;
  registration_ = std::make_unique<global::Registration>(global::registerSnapshots(
      std::move(snapshots), options,
      [frameSize](const std::string& path) { return readFrame(path, frameSize); }));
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
  const std::string sidecar = run_.sidecarOf(member);
  cv::Mat& canvas = run_.canvas;
  const std::size_t index = registration_->bySidecar.at(sidecar);
  cv::Point2d solved = registration_->solved[index];
  solved.x = global::wrapIntoCanvas(solved.x, frame.cols, canvas.cols, run_.geometry.turnPixels);
  const global::SplitPlace place = global::splitPlace(solved);
  const cv::Point nominal = canvas_.nominalOf(member);
  const cv::Rect window = geometry::searchWindow(place.whole, frame.size(), canvas.size());
  const cv::Rect inWindow = cv::Rect(place.whole, frame.size()) - window.tl();
  if ((inWindow & cv::Rect(cv::Point(), window.size())) != inWindow) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y
      << ") does not lie wholly inside the " << canvas.cols << " x " << canvas.rows
      << " canvas; member skipped";
    run_.warn(s.str());
    return false;
  }
  const cv::Mat laid = global::frameAtFraction(frame, place.fraction);
  double residual = 0;
  const bool hasResidual = registration_->largestResidual(index, residual);

  if (first) {
    // No evaluation images for a group's first frame, as in the default mode.
    cv::Mat layer = cv::Mat::zeros(window.size(), CV_8UC1);
    laid.copyTo(layer(inWindow));
    const cv::Mat blended = blendLayer(run_.settings, canvas(window), layer, nullptr);
    blended.copyTo(canvas(window));
    run_.trace << kPlacedMessage;
    ++run_.summary.placed;
    RegistrationRecord record;
    record.evaluated = false;
    record.sidecarPath = sidecar;
    record.nominal = nominal;
    record.matched = place.whole;
    run_.registrations.push_back(record);
  } else {
    MatchResult match;
    match.location = inWindow.tl();
    canvas_.composite(member, laid, window, match, nominal, nullptr);
    ++run_.summary.registered;
  }
  RegistrationRecord& record = run_.registrations.back();
  record.score = registration_->bestConfidence(index);
  record.solved = solved;
  record.hasResidual = hasResidual;
  record.largestResidual = residual;
  record.keptNominal = !hasResidual;
  return true;
}

std::string GlobalStep::finishWalk() {
  frames_.stop();
  return canvas_.finish();
}

void GlobalStep::writeReport() {
  writeReports(run_, {{run_.outputPath(kReportFile), registrationTable(run_.registrations, true)},
                      {run_.outputPath(global::kLinksFile), global::linksTable(*registration_)}});
}

}  // namespace cylmosaic::mosaic
