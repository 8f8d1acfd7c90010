#pragma once
// The default mode's member step: a group's first member placed at its
// nominal place, every later one registered by its edges inside its search
// window and blended in. It owns the helpers that overlap the stages: the
// frame read ahead, the correlator, the worker that makes the window's
// distance map and the next window's edge map ahead, and the
// evaluation-image writer.

#include <memory>
#include <vector>

#include "mosaic/ahead.h"
#include "mosaic/frame.h"
#include "mosaic/step.h"

namespace cylmosaic::blend {
class WindowDistanceAhead;
}
namespace cylmosaic::edges {
class WindowEdgesAhead;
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
  // top-left corner in the window, and the previews. With `next`, the next
  // member's window's edge map is begun ahead once this window's is made.
  MatchResult registerFrame(const cv::Mat& windowView, const cv::Mat& frame,
                            const cv::Rect& window, const cv::Point& nominal,
                            const cv::Point2d* next = nullptr);

 private:
  bool placeDirect(const cv::Point2d& member, const cv::Mat& frame);
  bool registerAndComposite(const cv::Point2d& member, const cv::Mat& frame,
                            const cv::Point2d* next);
  // The worker for the work made ahead; null without overlap or when no
  // thread could be had.
  AheadWorker* aheadWorker();

  StepContext& run_;
  MemberCanvas canvas_;
  FrameSource frames_;
  std::unique_ptr<EdgeCorrelator> correlator_;
  // Declared before the helpers that post to it: they wait for their jobs
  // before it stops.
  std::unique_ptr<AheadWorker> worker_;
  bool workerTried_ = false;
  std::unique_ptr<blend::WindowDistanceAhead> blendAhead_;
  std::unique_ptr<edges::WindowEdgesAhead> edgesAhead_;
};

}  // namespace cylmosaic::mosaic
