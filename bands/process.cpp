// The global mode of one run: its plan from the catalogue, then every stage
// in this process, or the finish of stages that ran elsewhere.

#include <algorithm>

#include "bands/bands.h"
#include "bands/constants.h"
#include "catalogue/constants.h"
#include "catalogue/errors.h"
#include "global/constants.h"

namespace fs = std::filesystem;

namespace cylmosaic::bands {

Plan planOf(const std::vector<cv::Point2d>& positions, const SnapshotNames& names, const cv::Size& frame,
            const cv::Size& canvas, const cv::Point2d& scale, int bandCount) {
  Plan plan;
  plan.frame = frame;
  plan.canvas = canvas;
  plan.options.frameSize = frame;
  plan.options.scale = scale;
  plan.options.turnPixels = kFullTurn * scale.x;
  plan.options.sensorError = global::kLargestSensorError;
  plan.snapshots.reserve(positions.size());
  for (const cv::Point2d& p : positions) {
    const std::string sidecar = names.sidecarOf(p);
    plan.snapshots.push_back({sidecar, names.imageOf(p), global::unroundedPlace(p, scale)});
  }
  plan.bands = cutBands(canvas.height, bandCount, kBandTileRows);
  return plan;
}

int oneProcessBands(const cv::Size& canvas, const cv::Size& frame) {
  return std::min(kOneProcessBands, bandsForOneProcess(canvas.height, kOneProcessBandFrames * frame.height, kBandTileRows));
}

global::Registration finishStages(const StageRequest& request, const Plan& own, cv::Mat& canvas,
                                  const std::function<void(int, int)>& use) {
  // The stages ran before, elsewhere: their plan must be this run's.
  std::string planned;
  const fs::path file = request.work / kPlanFile;
  const Plan plan = readPlan(file, &planned);
  Plan same = own;
  same.bands = plan.bands;
  if (planBytes(same) != planned) {
    throw fileError(file.string(), "was planned for other snapshots or another frame size than this run's");
  }
  global::Registration r = readSolve(request.work, plan);
  readParts(request.work, plan, canvas, use);
  return r;
}

}  // namespace cylmosaic::bands
