#pragma once
// The default mode's member step: a group's first member placed at its
// nominal place, every later one registered by its edges inside its search
// window and blended in. It owns the helpers that overlap the stages: the
// frame read ahead, the correlator, the window's distance map made ahead and
// the evaluation-image writer.

#include <memory>
#include <vector>

#include "mosaic/frame.h"
#include "mosaic/step.h"

namespace cylmosaic::blend {
class WindowDistanceAhead;
}

namespace cylmosaic::mosaic {

class DefaultStep {
 public:
  explicit DefaultStep(StepContext& run);
  ~DefaultStep();
  DefaultStep(const DefaultStep&) = delete;
  DefaultStep& operator=(const DefaultStep&) = delete;

  MemberOutcome processMember(const std::vector<cv::Point2d>& group, int memberIndex,
                              bool placeDirectly);
  // Stops the helpers; every evaluation image written. "" or the failure.
  std::string finishWalk();
  // registration.csv.
  void writeReport();

  // Edge registration of a frame inside its window view: the place of its
  // top-left corner in the window, and the previews.
  MatchResult registerFrame(const cv::Mat& windowView, const cv::Mat& frame,
                            const cv::Rect& window, const cv::Point& nominal);

 private:
  bool placeDirect(const cv::Point2d& member, const cv::Mat& frame);
  bool registerAndComposite(const cv::Point2d& member, const cv::Mat& frame);

  StepContext& run_;
  MemberCanvas canvas_;
  FrameSource frames_;
  std::unique_ptr<EdgeCorrelator> correlator_;
  std::unique_ptr<blend::WindowDistanceAhead> blendAhead_;
};

}  // namespace cylmosaic::mosaic
