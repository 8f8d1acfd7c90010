// The run's side of the camera path.

#include "global/camera_steps.h"

#include <opencv2/imgcodecs.hpp>

#include <iomanip>
#include <sstream>

namespace cylmosaic::global {

namespace {

constexpr double kDegreesPerRadian = 180.0 / 3.14159265358979323846;

std::string sizeText(const cv::Size& s) { return std::to_string(s.width) + " x " + std::to_string(s.height); }

}  // namespace

std::shared_ptr<const Lens> cameraLens(const CameraSettings& settings, const cv::Size& frameSize,
                                       const std::vector<Snapshot>& snapshots) {
  if (settings.cameraFile.empty()) return nullptr;
  // Throws before any image is read when the calibration file cannot be used, as far as readLens
  // reports it.
  Lens lens = readLens(settings.cameraFile);
  cv::Size imageSize;
  // The first image that decodes stands for the whole set: imread gives an empty matrix for an
  // unreadable file, so the loop moves on, and later images are not compared.
  for (const Snapshot& s : snapshots) {
    const cv::Mat image = cv::imread(s.imagePath, cv::IMREAD_GRAYSCALE);
    if (!image.empty()) {
      imageSize = image.size();
      break;
    }
  }
  // With either size unknown there is nothing to compare, so the check is passed over.
  if (!lens.imageSize.empty() && !imageSize.empty() && lens.imageSize != imageSize) {
    throw CameraFileError(settings.cameraFile + ": calibrated for images of " + sizeText(lens.imageSize) +
                          ", the snapshots are " + sizeText(imageSize));
  }
  if (lens.imageSize.empty()) lens.imageSize = imageSize.empty() ? frameSize : imageSize;
  return std::make_shared<const Lens>(lensForFrame(lens, frameSize));
}

cv::Mat laidFrame(const Registration& r, std::size_t index, const Lens* lens, const cv::Mat& frame,
                  const cv::Point2d& fraction) {
  // The lens model holds for the camera's own pixels, so undistortion has to come before the roll
  // and the shift.
  const cv::Mat seen = lens != nullptr ? undistortFrame(frame, *lens) : frame;
  if (!r.patchLinks) return frameAtFraction(seen, fraction);
  // An index past the rolls counts as no roll.
  const double roll = index < r.rolls.size() ? r.rolls[index] : 0.0;
  return rolledFrameAt(seen, fraction, roll);
}

double rollDegrees(const Registration& r, std::size_t index) {
  return index < r.rolls.size() ? r.rolls[index] * kDegreesPerRadian : 0.0;
}

// Copies the table character by character and slips the new field in before each record's line
// break, so a record needs that break to get one. "a,b\n1,2\n" with name c and the value 5 becomes
// "a,b,c\n1,2,5\n".
std::string withColumn(const std::string& table, const std::string& name, const std::vector<double>& values) {
  // A record ends at a line break outside quotes (a quoted field may hold
  // one).
  std::ostringstream out;
  out << std::setprecision(12);
  std::size_t row = 0;
  bool quoted = false;
  for (const char c : table) {
    // A doubled quote inside a quoted field flips this twice and leaves the state as it was.
    if (c == '"') quoted = !quoted;
    if (c == '\n' && !quoted) {
      out << ',';
      if (row == 0) {
        // The name is written as it stands, without quoting, so it must hold no comma, quote or
        // line break.
        out << name;
      } else if (row - 1 < values.size()) {
        // Row 0 is the header, hence the shift by one; records beyond the values keep an empty
        // field.
        out << values[row - 1];
      }
      ++row;
    }
    out << c;
  }
  return out.str();
}

std::string depthScaleText(const Registration& r) {
  std::ostringstream s;
  s << std::fixed << std::setprecision(6) << "depth scale of the sidecars " << r.depthScale << " +- "
    << r.depthScaleError << " (sidecar depth per true depth)";
  return s.str();
}

}  // namespace cylmosaic::global
