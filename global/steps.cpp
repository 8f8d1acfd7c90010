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

namespace {

// The plan of the survey as loaded: every position's snapshot at its
// unrounded nominal place, the canvas, and bands of whole tile rows.
bands::Plan planOf(const std::vector<cv::Point2d>& points,
                   std::map<cv::Point2d, std::string, ComparePoints>& paths,
                   const std::function<std::string(const cv::Point2d&)>& imagePathOf, const cv::Size& frame,
                   const cv::Size& canvas, const cv::Point2d& scale, int bandCount) {
  bands::Plan plan;
  plan.frame = frame;
  plan.canvas = canvas;
  plan.options.frameSize = frame;
  plan.options.scale = scale;
  plan.options.turnPixels = kFullTurn * scale.x;
  plan.options.sensorError = global::kLargestSensorError;
  plan.snapshots.reserve(points.size());
  for (const cv::Point2d& p : points) {
    plan.snapshots.push_back({paths[p], imagePathOf(p), global::unroundedPlace(p, plan.options.scale)});
  }
  plan.bands = bands::cutBands(canvas.height, bandCount, bands::kBandTileRows);
  return plan;
}

}  // namespace

bands::Plan PointBase::globalPlan(int bandCount) {
  const double colScale = geometry::pixelScale(frameWidth, rectWidth);
  const double rowScale = geometry::pixelScale(frameHeight, rectHeight);
  const cv::Size canvasSize(static_cast<int>(geometry::canvasCols(frameWidth, rectWidth)),
                            static_cast<int>(geometry::canvasRows(frameHeight, rectHeight, extent[3])));
  return planOf(points, paths, [this](const cv::Point2d& p) { return imagePathOf(p); },
                {frameWidth, frameHeight}, canvasSize, {colScale, rowScale}, bandCount);
}

void PointBase::writeGlobalPlan() { bands::writePlan(settings.stage.work, globalPlan(settings.stage.bands), diagnostics_); }

void PointBase::registerGlobally() {
  const cv::Size frameSize(frameWidth, frameHeight);
  const global::FrameReader read = [frameSize](const std::string& path) { return readFrame(path, frameSize); };
  if (settings.stage.stage == bands::Stage::Finish) {
    // The stages ran before, elsewhere: their plan must be this run's.
    const bands::Plan own = globalPlan(settings.stage.bands);
    std::string planned;
    const bands::Plan plan = bands::readPlan(settings.stage.work / bands::kPlanFile, &planned);
    bands::Plan same = own;
    same.bands = plan.bands;
    if (bands::planBytes(same) != planned) {
      throw fileError((settings.stage.work / bands::kPlanFile).string(),
                      "was planned for other snapshots or another frame size than this run's");
    }
    global_ = std::make_unique<global::Registration>(bands::readSolve(settings.stage.work, plan));
    bands::readParts(settings.stage.work, plan, canvas, [this](int top, int bottom) {
      if (summary.canvasOnDisk) canvasStorage_->use(top, bottom);
    });
  } else {
    // Every stage in turn in this process, each band on all cores.
    const int count = std::min(bands::kOneProcessBands,
                               bands::bandsForOneProcess(canvas.rows, bands::kOneProcessBandFrames * frameHeight,
                                                         bands::kBandTileRows));
    const bands::Plan plan = globalPlan(count);
    std::vector<global::Link> links;
    for (std::size_t b = 0; b < plan.bands.size(); ++b) {
      std::vector<global::Link> band = bands::measureBand(plan, b, read);
      links.insert(links.end(), band.begin(), band.end());
    }
    global_ = std::make_unique<global::Registration>(bands::solveBands(plan, std::move(links)));
    const bands::Placements placements = bands::placeFrames(plan, global_->solved);
    bands::LaidCache cache;
    for (const bands::Band& band : plan.bands) {
      for (int top = band.top; top < band.bottom; top += bands::kComposeRows) {
        const bands::Band rows{top, std::min(band.bottom, top + bands::kComposeRows)};
        if (summary.canvasOnDisk) canvasStorage_->use(rows.top, rows.bottom);
        composeRows(plan, placements, rows, read, &cache).copyTo(canvas.rowRange(rows.top, rows.bottom));
      }
    }
  }
  summary.globalRegistration = true;
  summary.linksKept = global_->kept;
  summary.linksDropped = global_->dropped;
  summary.closureErrors = global_->closures;
}

bool PointBase::composeSolved(const cv::Point2d& member, const cv::Mat& frame, bool first) {
  // The canvas holds the mosaic already; each member's evaluation images
  // and report rows are made from it.
  const std::string& sidecar = paths[member];
  const std::size_t index = global_->bySidecar.at(sidecar);
  cv::Point2d solved;
  global::SplitPlace place;
  const double turn = kFullTurn * geometry::pixelScale(frameWidth, rectWidth);
  if (!bands::canvasPlace(global_->solved[index], frame.size(), canvas.size(), turn, solved, place)) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y
      << ") does not lie wholly inside the " << canvas.cols << " x " << canvas.rows
      << " canvas; member skipped";
    warn(s.str());
    return false;
  }
  const cv::Point nominal = nominalOf(member);
  const cv::Rect rect(place.whole, frame.size());
  double residual = 0;
  const bool hasResidual = global_->largestResidual(index, residual);

  RegistrationRecord record;
  record.sidecarPath = sidecar;
  record.nominal = nominal;
  record.matched = place.whole;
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
    record.number = registrationCount;
    ++registrationCount;
    ++summary.registered;
  }
  record.score = global_->bestConfidence(index);
  record.solved = solved;
  record.hasResidual = hasResidual;
  record.largestResidual = residual;
  record.keptNominal = !hasResidual;
  registrations.push_back(record);
  return true;
}

void PointBase::writeGlobalReports() {
  std::ostringstream csv;
  csv << "number,sidecar,nominal_x,nominal_y,matched_x,matched_y,offset_x,offset_y,score,"
         "largest_residual\n";
  csv << std::setprecision(12);
  for (const RegistrationRecord& r : registrations) {
    if (r.evaluated) csv << r.number;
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
    const std::string failure = output::writeAtomically(path, text);
    if (!failure.empty()) {
      summary.writeFailed = true;
      diagnostics_ << "cylmosaic: error: " << path << ": " << failure << std::endl;
    }
  }
}
