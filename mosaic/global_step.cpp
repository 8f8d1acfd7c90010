// The global mode's member step: the catalogue handed to global
// registration, each member composed at its solved place, and the two
// reports.

#include "mosaic/global_step.h"

#include <opencv2/core/utility.hpp>

#include <new>
#include <sstream>

#include "bounds/bounds.h"
#include "catalogue/constants.h"
#include "catalogue/errors.h"
#include "global/camera.h"
#include "global/camera_steps.h"
#include "global/constants.h"
#include "global/global.h"
#include "mosaic/geometry.h"

namespace cylmosaic::mosaic {

namespace {

global::RegisterOptions registerOptions(const cv::Size& frameSize, const cv::Point2d& scale) {
  global::RegisterOptions options;
  options.frameSize = frameSize;
  options.scale = scale;
  options.turnPixels = kFullTurn * scale.x;
  options.sensorError = global::kLargestSensorError;
  return options;
}

}  // namespace

std::unique_ptr<global::RegistrationPlan> planGlobalRegistration(
    const cv::Size& frameSize, const cv::Point2d& scale, const std::vector<cv::Point2d>& positions,
    const std::function<std::string(const cv::Point2d&)>& sidecarOf) {
  const global::RegisterOptions options = registerOptions(frameSize, scale);
  std::vector<global::Snapshot> snapshots;
  snapshots.reserve(positions.size());
  for (const cv::Point2d& p : positions) {
    const std::string sidecar = sidecarOf(p);
    snapshots.push_back({sidecar, imagePathOf(sidecar), global::unroundedPlace(p, options.scale)});
  }
  return std::make_unique<global::RegistrationPlan>(global::planRegistration(std::move(snapshots), options));
}

double registrationBytes(const global::RegistrationPlan& plan, const cv::Size& frameSize) {
  return global::registrationMemory(plan, frameSize, cv::getNumThreads()).total();
}

GlobalStep::GlobalStep(StepContext& run, const std::vector<cv::Point2d>& positions,
                       std::unique_ptr<global::RegistrationPlan> plan)
    : run_(run), canvas_(run), frames_(run, {}) {
  global::RegisterOptions options = registerOptions(run.geometry.frameSize, run.geometry.scale);
  options.camera = run.settings.camera;
  if (!plan) plan = planGlobalRegistration(options.frameSize, options.scale, positions, run.sidecarOf);
  const std::size_t frames = plan->snapshots.size(), links = plan->links.size();
  const double bytes = registrationBytes(*plan, options.frameSize);
  // Out of memory all the same: say with what.
  auto outOfMemory = [&](const std::exception& e) {
    return fileError(run.settings.inputDirectory,
                     bounds::failureCause(e, "registering " + std::to_string(frames) + " snapshots by " +
                                                 std::to_string(links) + " links (estimated " +
                                                 bounds::megabytes(bytes) + ")"));
  };
  const cv::Size frameSize = options.frameSize;
  lens_ = global::cameraLens(run.settings.camera, frameSize, plan->snapshots);
  const global::Lens* lens = lens_.get();
  try {
    registration_ = std::make_unique<global::Registration>(global::registerSnapshots(
        std::move(*plan), options, [frameSize, lens](const std::string& path) {
          const cv::Mat frame = readFrame(path, frameSize);
          return lens != nullptr && !frame.empty() ? global::undistortFrame(frame, *lens) : frame;
        }));
  } catch (const global::SolveError& e) {
    throw fileError(run.settings.inputDirectory, std::string("global registration: ") + e.what());
  } catch (const std::bad_alloc& e) {
    throw outOfMemory(e);
  } catch (const cv::Exception& e) {
    if (e.code != cv::Error::StsNoMem) throw;
    throw outOfMemory(e);
  }
  if (!registration_->lensReport.empty()) {
    run.diagnostics << "cylmosaic: note: " << registration_->lensReport << std::endl;
  }
  if (registration_->hasDepthScale) {
    run.diagnostics << "cylmosaic: note: " << global::depthScaleText(*registration_) << std::endl;
  }
  run.summary.globalRegistration = true;
  run.summary.linksKept = registration_->kept;
  run.summary.linksDropped = registration_->dropped;
  run.summary.closureErrors = registration_->closures;
  reportLinkGraph();
}

void GlobalStep::reportLinkGraph() {
  const global::LinkGraph& g = registration_->graph;
  RunSummary& summary = run_.summary;
  summary.linkBlocks = g.blocks;
  summary.framesWithoutKeptLink = g.withoutKeptLink;
  summary.unlinkedFrames = g.unlinked;
  summary.brokenRings = g.brokenRings.size();
  summary.droppedLinkShare = g.droppedShare;
  summary.registrationTrouble = g.troubled();
  for (const std::string& w : global::linkGraphWarnings(*registration_)) run_.warn(w);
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
  // As in the default mode, a frame partly outside the canvas is cropped to
  // it, with a warning, and one wholly outside is skipped.
  const cv::Rect visible = geometry::placement(place.whole, frame.size(), canvas.size());
  if (visible.empty()) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y << ") lies outside the "
      << canvas.cols << " x " << canvas.rows << " canvas; member skipped";
    run_.warn(s.str());
    return false;
  }
  const bool cropped = visible.size() != frame.size();
  if (cropped) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y
      << ") reaches past the canvas; " << frame.total() - static_cast<std::size_t>(visible.area())
      << " pixels dropped";
    run_.warn(s.str());
  }
  const cv::Rect window = geometry::searchWindow(cropped ? visible.tl() : place.whole, visible.size(), canvas.size());
  const cv::Rect inWindow = visible - window.tl();
  if ((inWindow & cv::Rect(cv::Point(), window.size())) != inWindow) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y
      << ") does not fit its " << window.width << " x " << window.height << " blend window on the "
      << canvas.cols << " x " << canvas.rows << " canvas; member skipped";
    run_.warn(s.str());
    return false;
  }
  const cv::Mat laid = global::laidFrame(*registration_, index, lens_.get(), frame, place.fraction)(visible - place.whole);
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
  record.matched = place.whole;  // the frame's own top-left, also when cropped
  record.score = registration_->bestConfidence(index);
  record.solved = solved;
  record.hasResidual = hasResidual;
  record.largestResidual = residual;
  const global::FrameLinks state = registration_->graph.state[index];
  record.block = registration_->graph.block[index];
  record.linkStatus = global::frameLinkText(state);
  record.unlinked = state == global::FrameLinks::Unlinked;
  // An unlinked frame did have something to match: it is a fault, not a
  // frame kept at its place for want of texture.
  record.keptNominal = !hasResidual && !record.unlinked;
  return true;
}

std::string GlobalStep::finishWalk() {
  frames_.stop();
  return canvas_.finish();
}

void GlobalStep::writeReport() {
  std::string table = registrationTable(run_.registrations, true);
  if (registration_->patchLinks) {
    std::vector<double> rolls;
    for (const RegistrationRecord& r : run_.registrations) {
      rolls.push_back(global::rollDegrees(*registration_, registration_->bySidecar.at(r.sidecarPath)));
    }
    table = global::withColumn(table, "rotation_deg", rolls);
  }
  writeReports(run_, {{run_.outputPath(kReportFile), table},
                      {run_.outputPath(global::kLinksFile), global::linksTable(*registration_)}});
}

}  // namespace cylmosaic::mosaic
