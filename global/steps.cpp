// The run's side of global registration: the catalogue handed over, each
// member composed at its solved place, and the two reports.

#include <iomanip>
#include <sstream>

#include <opencv2/core/utility.hpp>

#include "bounds/bounds.h"
#include "catalogue/PointBase.h"
#include "catalogue/errors.h"
#include "global/constants.h"
#include "global/global.h"
#include "mosaic/csv.h"
#include "mosaic/frame.h"
#include "mosaic/geometry.h"
#include "mosaic/output.h"

using namespace cylmosaic;

namespace {

global::RegisterOptions registerOptions(int frameWidth, int frameHeight, double rectWidth, double rectHeight) {
  const double colScale = geometry::pixelScale(frameWidth, rectWidth);
  const double rowScale = geometry::pixelScale(frameHeight, rectHeight);
  global::RegisterOptions options;
  options.frameSize = {frameWidth, frameHeight};
  options.scale = {colScale, rowScale};
  options.turnPixels = kFullTurn * colScale;
  options.sensorError = global::kLargestSensorError;
  return options;
}

}  // namespace

double PointBase::planGlobally() {
  const global::RegisterOptions options = registerOptions(frameWidth, frameHeight, rectWidth, rectHeight);
  std::vector<global::Snapshot> snapshots;
  snapshots.reserve(points.size());
  for (const cv::Point2d& p : points) {
    snapshots.push_back({paths[p], imagePathOf(p), global::unroundedPlace(p, options.scale)});
  }
  globalPlan_ = std::make_unique<global::RegistrationPlan>(global::planRegistration(std::move(snapshots), options));
  return global::registrationMemory(*globalPlan_, options.frameSize, cv::getNumThreads()).total();
}

void PointBase::registerGlobally() {
  const global::RegisterOptions options = registerOptions(frameWidth, frameHeight, rectWidth, rectHeight);
  if (!globalPlan_) planGlobally();
  const std::size_t frames = globalPlan_->snapshots.size(), links = globalPlan_->links.size();
  const double bytes = global::registrationMemory(*globalPlan_, options.frameSize, cv::getNumThreads()).total();
  const cv::Size frameSize(frameWidth, frameHeight);
  // Out of memory all the same: say with what.
  auto outOfMemory = [&](const std::exception& e) {
    return fileError(settings.inputDirectory,
                     bounds::failureCause(e, "registering " + std::to_string(frames) + " snapshots by " +
                                                 std::to_string(links) + " links (estimated " +
                                                 bounds::megabytes(bytes) + ")"));
  };
  try {
    global_ = std::make_unique<global::Registration>(global::registerSnapshots(
        std::move(*globalPlan_), options,
        [frameSize](const std::string& path) { return readFrame(path, frameSize); }));
    globalPlan_.reset();
  } catch (const global::SolveError& e) {
    throw fileError(settings.inputDirectory, std::string("global registration: ") + e.what());
  } catch (const std::bad_alloc& e) {
    throw outOfMemory(e);
  } catch (const cv::Exception& e) {
    if (e.code != cv::Error::StsNoMem) throw;
    throw outOfMemory(e);
  }
  summary.globalRegistration = true;
  summary.linksKept = global_->kept;
  summary.linksDropped = global_->dropped;
  summary.closureErrors = global_->closures;
  reportLinkGraph();
}

void PointBase::reportLinkGraph() {
  const global::LinkGraph& g = global_->graph;
  summary.linkBlocks = g.blocks;
  summary.framesWithoutKeptLink = g.withoutKeptLink;
  summary.unlinkedFrames = g.unlinked;
  summary.brokenRings = g.brokenRings.size();
  summary.droppedLinkShare = g.droppedShare;
  summary.registrationTrouble = g.troubled();
  for (const std::string& w : global::linkGraphWarnings(*global_)) warn(w);
}

bool PointBase::composeSolved(const cv::Point2d& member, const cv::Mat& frame, bool first) {
  const std::string& sidecar = paths[member];
  const std::size_t index = global_->bySidecar.at(sidecar);
  cv::Point2d solved = global_->solved[index];
  const double turn = kFullTurn * geometry::pixelScale(frameWidth, rectWidth);
  solved.x = global::wrapIntoCanvas(solved.x, frame.cols, canvas.cols, turn);
  const global::SplitPlace place = global::splitPlace(solved);
  const cv::Point nominal = nominalOf(member);
  // As in the default mode, a frame partly outside the canvas is cropped to
  // it, with a warning, and one wholly outside is skipped.
  const cv::Rect visible = geometry::placement(place.whole, frame.size(), canvas.size());
  if (visible.empty()) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y << ") lies outside the "
      << canvas.cols << " x " << canvas.rows << " canvas; member skipped";
    warn(s.str());
    return false;
  }
  const bool cropped = visible.size() != frame.size();
  if (cropped) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y
      << ") reaches past the canvas; " << frame.total() - static_cast<std::size_t>(visible.area())
      << " pixels dropped";
    warn(s.str());
  }
  const cv::Rect window = geometry::searchWindow(cropped ? visible.tl() : place.whole, visible.size(), canvas.size());
  const cv::Rect inWindow = visible - window.tl();
  if ((inWindow & cv::Rect(cv::Point(), window.size())) != inWindow) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y
      << ") does not fit its " << window.width << " x " << window.height << " blend window on the "
      << canvas.cols << " x " << canvas.rows << " canvas; member skipped";
    warn(s.str());
    return false;
  }
  const cv::Mat laid = global::frameAtFraction(frame, place.fraction)(visible - place.whole);
  double residual = 0;
  const bool hasResidual = global_->largestResidual(index, residual);

  if (first) {
    // No evaluation images for a group's first frame, as in the default mode.
    cv::Mat layer = cv::Mat::zeros(window.size(), CV_8UC1);
    laid.copyTo(layer(inWindow));
    const cv::Mat blended = dtBlend(canvas(window), layer, false);
    blended.copyTo(canvas(window));
    trace_ << kPlacedMessage;
    ++summary.placed;
    RegistrationRecord record;
    record.evaluated = false;
    record.sidecarPath = sidecar;
    record.nominal = nominal;
    record.matched = place.whole;
    registrations.push_back(record);
  } else {
    MatchResult match;
    match.location = inWindow.tl();
    composite(member, laid, window, match, nominal);
    ++summary.registered;
  }
  RegistrationRecord& record = registrations.back();
  record.matched = place.whole;  // the frame's own top-left, also when cropped
  record.score = global_->bestConfidence(index);
  record.solved = solved;
  record.hasResidual = hasResidual;
  record.largestResidual = residual;
  const global::FrameLinks state = global_->graph.state[index];
  record.block = global_->graph.block[index];
  record.linkStatus = global::frameLinkText(state);
  record.unlinked = state == global::FrameLinks::Unlinked;
  // An unlinked frame did have something to match: it is a fault, not a
  // frame kept at its place for want of texture.
  record.keptNominal = !hasResidual && !record.unlinked;
  return true;
}

void PointBase::writeGlobalReports() {
  std::ostringstream csv;
  csv << "number,sidecar,nominal_x,nominal_y,matched_x,matched_y,offset_x,offset_y,score,"
         "largest_residual,block,status\n";
  csv << std::setprecision(12);
  for (const RegistrationRecord& r : registrations) {
    if (r.evaluated) csv << r.number;
    csv << ',' << csvField(r.sidecarPath) << ',' << r.nominal.x << ',' << r.nominal.y << ','
        << r.solved.x << ',' << r.solved.y << ',' << r.solved.x - r.nominal.x << ','
        << r.solved.y - r.nominal.y << ',' << r.score << ',';
    if (r.hasResidual) csv << r.largestResidual;
    csv << ',';
    if (r.block >= 0) csv << r.block + 1;
    csv << ',' << r.linkStatus << '\n';
  }
  const std::pair<std::string, std::string> files[] = {
      {outputPath(kReportFile), csv.str()},
      {outputPath(global::kLinksFile), global::linksTable(*global_)}};
  for (const auto& [path, text] : files) {
    const std::string failure = output::writeAtomically(path, text);
    if (!failure.empty()) {
      summary.writeFailed = true;
      diagnostics_ << "cylmosaic: error: " << path << ": " << failure << std::endl;
    }
  }
}
