#pragma once
// The global mode's member step: every overlapping pair of the catalogue
// linked and solved together before the walk (global/), then each member
// composed at its solved place, and the two reports. It owns the solved
// registration.

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "mosaic/frame.h"
#include "mosaic/step.h"

namespace cylmosaic::global {
struct Registration;
struct SplitPlace;
struct RegistrationPlan;
struct Lens;
}

namespace cylmosaic::mosaic {

// The links and batches of the global registration of `positions`, from
// their sidecars alone (before the canvas is made), and the bytes the
// registration will hold at its peak (for the up-front memory check).
std::unique_ptr<global::RegistrationPlan> planGlobalRegistration(
    const cv::Size& frameSize, const cv::Point2d& scale, const std::vector<cv::Point2d>& positions,
    const std::function<std::string(const cv::Point2d&)>& sidecarOf);
double registrationBytes(const global::RegistrationPlan& plan, const cv::Size& frameSize);

class GlobalStep {
 public:
  // Registers every position of the catalogue (by `plan` when it was
  // planned already); positions in walk order do not matter. Throws a
  // RunError naming the sizes when it runs out of memory.
  GlobalStep(StepContext& run, const std::vector<cv::Point2d>& positions,
             std::unique_ptr<global::RegistrationPlan> plan = nullptr);
  ~GlobalStep();
  GlobalStep(const GlobalStep&) = delete;
  GlobalStep& operator=(const GlobalStep&) = delete;

  MemberOutcome processMember(const std::vector<cv::Point2d>& group, int memberIndex,
                              bool placeDirectly);
  std::string finishWalk();
  // registration.csv and links.csv.
  void writeReport();
  // Writes the PNG result, encoded while the walk ran (the canvas is whole
  // before it), to the path given: "" or the cause. Empty when it is not
  // encoded ahead (a canvas on disk, no PNG result, frames in turn).
  std::function<std::string(const std::string& path)> resultPng();
  // The solved registration: every frame's links, for the viewer.
  const global::Registration* registration() const { return registration_.get(); }

 private:
  // Measures and solves in this process (the camera path when asked for).
  void registerInProcess(const std::vector<cv::Point2d>& positions,
                         std::unique_ptr<global::RegistrationPlan> plan);
  bool composeSolved(const cv::Point2d& member, const cv::Mat& frame, bool first);

  // A member's frame as read, and laid at its solved place cropped to the
  // canvas (empty when the frame is unreadable or wholly outside).
  struct LaidMember {
    cv::Mat frame;
    cv::Mat laid;
  };
  LaidMember layMember(const std::string& imagePath, const std::string& sidecar, const cv::Size& canvasSize) const;
  // Frame `index` laid for its whole-pixel place, the part on the canvas.
  cv::Mat laidPart(std::size_t index, const cv::Mat& frame, const global::SplitPlace& place,
                   const cv::Rect& visible) const;
  // The walk's frames: the member's and the next ones of its group read
  // and laid on worker threads, kept in walk order.
  cv::Mat readAhead(const std::vector<cv::Point2d>& group, int memberIndex, const std::string& imagePath);
  void reportLinkGraph();  // the link graph's figures into the summary, its warnings

  StepContext& run_;
  MemberCanvas canvas_;
  FrameSource frames_;
  std::unique_ptr<global::Registration> registration_;
  cv::Rect lastWindow_;  // the search window of the last registered frame
  std::shared_ptr<const global::Lens> lens_;   // the calibration, when given
  // Last: the frames being read ahead use the registration and the lens.
  struct Ahead {
    std::string imagePath;
    std::future<LaidMember> laid;
  };
  std::deque<Ahead> ahead_;
  struct EncodedPng {
    std::string failure;  // "" when encoded
    std::string bytes;
  };
  std::future<EncodedPng> resultPng_;
  LaidMember current_;  // the member being composed, when it was read ahead
};

}  // namespace cylmosaic::mosaic
