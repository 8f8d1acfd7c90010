#pragma once
// The global mode's member step: every overlapping pair of the catalogue
// linked and solved together before the walk (global/), then each member
// composed at its solved place, and the two reports. It owns the solved
// registration.

#include <memory>
#include <vector>

#include "mosaic/frame.h"
#include "mosaic/step.h"

namespace cylmosaic::global {
struct Registration;
}

namespace cylmosaic::mosaic {

class GlobalStep {
 public:
  // Registers every position of the catalogue; positions in walk order do not matter.
  GlobalStep(StepContext& run, const std::vector<cv::Point2d>& positions);
  ~GlobalStep();
  GlobalStep(const GlobalStep&) = delete;
  GlobalStep& operator=(const GlobalStep&) = delete;

  MemberOutcome processMember(const std::vector<cv::Point2d>& group, int memberIndex,
                              bool placeDirectly);
  std::string finishWalk();
  // registration.csv and links.csv.
  void writeReport();

 private:
  bool composeSolved(const cv::Point2d& member, const cv::Mat& frame, bool first);

  StepContext& run_;
  MemberCanvas canvas_;
  FrameSource frames_;
  std::unique_ptr<global::Registration> registration_;
  cv::Rect lastWindow_;  // the search window of the last registered frame
};

}  // namespace cylmosaic::mosaic
