// Direct placement of a group's first member, and the member dispatch.

#include <sstream>

#include "catalogue/PointBase.h"
#include "mosaic/geometry.h"

namespace geometry = cylmosaic::geometry;

// Brings one group member onto the canvas and records in summary how it went. processMember
// prepares the frame, hands it to composeSolved, placeDirect or registerAndComposite, and turns a
// false result into a skipped entry with its reason. placeDirect copies the part of the frame that
// overlaps the canvas at the place nominalOf gives. The canvas must exist and checkGeometry must
// have passed before the first member.
cv::Point PointBase::nominalOf(const cv::Point2d& member) const {
  // Scales are cut to whole pixels, so 3.7 counts as 3; checkGeometry cuts them the same way, and
  // its range check covers the casts below only while both agree.
  const int colScale = static_cast<int>(geometry::pixelScale(frameWidth, rectWidth));
  const int rowScale = static_cast<int>(geometry::pixelScale(frameHeight, rectHeight));
  const cv::Point2d place = geometry::nominalPlace(member, colScale, rowScale);
  // Every position was checked to have a place in the int range.
  return {static_cast<int>(place.x), static_cast<int>(place.y)};
}

// A frame that overlaps the canvas only in part still passes. A false result has already warned,
// so ask once per member.
bool PointBase::onCanvas(const cv::Point2d& member, const cv::Point& nominal, const cv::Size& frame) {
  if (!geometry::placement(nominal, frame, canvas.size()).empty()) return true;
  std::ostringstream s;
  s << paths[member] << ": frame at canvas place (" << nominal.x << ", " << nominal.y
    << ") lies outside the " << canvas.cols << " x " << canvas.rows << " canvas; member skipped";
  warn(s.str());
  return false;
}

MemberOutcome PointBase::processMember(const std::vector<cv::Point2d>& group, int memberIndex,
                                       bool placeDirectly) {
  const cv::Point2d& member = group[static_cast<std::size_t>(memberIndex)];
  const cv::Mat frame = prepareFrame(group, memberIndex);
  if (frame.empty()) {
    ++summary.skipped;
    summary.skippedMembers.push_back({paths[member], nominalOf(member), "image cannot be read"});
    return MemberOutcome::Skipped;
  }
  const bool done = global_                ? composeSolved(member, frame, placeDirectly)
                    : placeDirectly ? placeDirect(member, frame)
                                    : registerAndComposite(member, frame);
  if (!done) {
    ++summary.skipped;
    // Only a registered member of the default mode that lies on the canvas
    // can fail for its search window; every other failure is the canvas edge.
    const cv::Point nominal = nominalOf(member);
    // Tests the placement directly, since onCanvas would warn a second time.
    const bool outside = global_ || placeDirectly ||
                         geometry::placement(nominal, frame.size(), canvas.size()).empty();
    summary.skippedMembers.push_back(
        {paths[member], nominal, outside ? "outside the canvas" : "search window smaller than the frame"});
    return MemberOutcome::Skipped;
  }
  return placeDirectly ? MemberOutcome::Placed : MemberOutcome::Registered;
}

bool PointBase::placeDirect(const cv::Point2d& member, const cv::Mat& frame) {
  const cv::Point nominal = nominalOf(member);
  const cv::Rect rect = geometry::placement(nominal, frame.size(), canvas.size());
  if (!onCanvas(member, nominal, frame.size())) return false;
  // Subtracting nominal turns canvas coordinates into frame coordinates: with nominal (-3, 10) and
  // a 100 x 50 frame, a rect of 97 x 50 at (0, 10) reads the frame from (3, 0), and 150 pixels are
  // dropped. The copy reaches the canvas only while both have the same type; otherwise copyTo
  // would reallocate the temporary view.
  frame(rect - nominal).copyTo(canvas(rect));
  if (rect.size() != frame.size()) {
    std::ostringstream s;
    s << paths[member] << ": frame at canvas place (" << nominal.x << ", " << nominal.y
      << ") reaches past the canvas; "
      << frame.total() - static_cast<std::size_t>(rect.area()) << " pixels dropped";
    warn(s.str());
  }
  trace_ << cylmosaic::kPlacedMessage;
  ++summary.placed;
  summary.placedMembers.push_back({paths[member], nominal, {}});
  return true;
}
