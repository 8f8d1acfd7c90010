#pragma once
// The run's side of the camera path: the calibration checked against the
// images, frames laid through their model, and the report's figures.

#include <memory>
#include <string>
#include <vector>

#include "global/camera.h"

namespace cylmosaic::global {

// The lens for frames of `frameSize`, from the calibration file of the
// settings (checked against the first readable image's size); null when
// none is given. Throws CameraFileError.
std::shared_ptr<const Lens> cameraLens(const CameraSettings& settings, const cv::Size& frameSize,
                                       const std::vector<Snapshot>& snapshots);

// Snapshot `index` laid for its whole-pixel place: undistorted (when a lens
// is given), rolled (rigid model) and moved by the fraction, exact weights.
cv::Mat laidFrame(const Registration& r, std::size_t index, const Lens* lens, const cv::Mat& frame,
                  const cv::Point2d& fraction);

// The roll of a snapshot in degrees (0 without a roll).
double rollDegrees(const Registration& r, std::size_t index);

// A CSV table (a header line, then one line per value) with one more
// column at the end of every line.
std::string withColumn(const std::string& table, const std::string& name, const std::vector<double>& values);

// "depth scale of the sidecars S +- E (sidecar depth per true depth)".
std::string depthScaleText(const Registration& r);

}  // namespace cylmosaic::global
