// The run's side of global registration: the catalogue handed over, each
// member composed at its solved place, and the two reports.

#include <iomanip>
#include <sstream>

#include "catalogue/PointBase.h"
#include "global/camera.h"
#include "global/camera_steps.h"
#include "global/constants.h"
#include "global/global.h"
#include "mosaic/csv.h"
#include "mosaic/frame.h"
#include "mosaic/geometry.h"
#include "mosaic/output.h"

using namespace cylmosaic;

void PointBase::registerGlobally() {
  const double colScale = geometry::pixelScale(frameWidth, rectWidth);
  const double rowScale = geometry::pixelScale(frameHeight, rectHeight);
  global::RegisterOptions options;
  options.frameSize = {frameWidth, frameHeight};
  options.scale = {colScale, rowScale};
  options.turnPixels = kFullTurn * colScale;
  options.sensorError = global::kLargestSensorError;
  options.camera = settings.camera;
  std::vector<global::Snapshot> snapshots;
  snapshots.reserve(points.size());
  for (const cv::Point2d& p : points) {
    snapshots.push_back({paths[p], imagePathOf(p), global::unroundedPlace(p, options.scale)});
  }
  const cv::Size frameSize(frameWidth, frameHeight);
  lens_ = global::cameraLens(settings.camera, frameSize, snapshots);
  const global::Lens* lens = lens_.get();
  global_ = std::make_unique<global::Registration>(global::registerSnapshots(
      std::move(snapshots), options, [frameSize, lens](const std::string& path) {
        const cv::Mat frame = readFrame(path, frameSize);
        return lens != nullptr && !frame.empty() ? global::undistortFrame(frame, *lens) : frame;
      }));
  if (!global_->lensReport.empty()) diagnostics_ << "cylmosaic: note: " << global_->lensReport << std::endl;
  if (global_->hasDepthScale) diagnostics_ << "cylmosaic: note: " << global::depthScaleText(*global_) << std::endl;
  summary.globalRegistration = true;
  summary.linksKept = global_->kept;
  summary.linksDropped = global_->dropped;
  summary.closureErrors = global_->closures;
}

bool PointBase::composeSolved(const cv::Point2d& member, const cv::Mat& frame, bool first) {
  const std::string& sidecar = paths[member];
  const std::size_t index = global_->bySidecar.at(sidecar);
  cv::Point2d solved = global_->solved[index];
  const double turn = kFullTurn * geometry::pixelScale(frameWidth, rectWidth);
  solved.x = global::wrapIntoCanvas(solved.x, frame.cols, canvas.cols, turn);
  const global::SplitPlace place = global::splitPlace(solved);
  const cv::Point nominal = nominalOf(member);
  const cv::Rect window = geometry::searchWindow(place.whole, frame.size(), canvas.size());
  const cv::Rect inWindow = cv::Rect(place.whole, frame.size()) - window.tl();
  if ((inWindow & cv::Rect(cv::Point(), window.size())) != inWindow) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y
      << ") does not lie wholly inside the " << canvas.cols << " x " << canvas.rows
      << " canvas; member skipped";
    warn(s.str());
    return false;
  }
  const cv::Mat laid = global::laidFrame(*global_, index, lens_.get(), frame, place.fraction);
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
  record.score = global_->bestConfidence(index);
  record.solved = solved;
  record.hasResidual = hasResidual;
  record.largestResidual = residual;
  record.keptNominal = !hasResidual;
  return true;
}

void PointBase::writeGlobalReports() {
  std::ostringstream csv;
  csv << "number,sidecar,nominal_x,nominal_y,matched_x,matched_y,offset_x,offset_y,score,"
         "largest_residual" << (global_->patchLinks ? ",rotation_deg" : "") << "\n";
  csv << std::setprecision(12);
  for (const RegistrationRecord& r : registrations) {
    if (r.evaluated) csv << r.number;
    csv << ',' << csvField(r.sidecarPath) << ',' << r.nominal.x << ',' << r.nominal.y << ','
        << r.solved.x << ',' << r.solved.y << ',' << r.solved.x - r.nominal.x << ','
        << r.solved.y - r.nominal.y << ',' << r.score << ',';
    if (r.hasResidual) csv << r.largestResidual;
    if (global_->patchLinks) csv << ',' << global::rollDegrees(*global_, global_->bySidecar.at(r.sidecarPath));
    csv << '\n';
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
