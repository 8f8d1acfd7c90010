// The default mode's member step: direct placement of a group's first
// member, edge registration of every later one in its search window, and
// its compositing.

#include "mosaic/default_step.h"

#include <opencv2/imgproc.hpp>

#include <optional>
#include <sstream>
#include <system_error>

#include "catalogue/constants.h"
#include "mosaic/blend.h"
#include "mosaic/edges.h"
#include "mosaic/geometry.h"
#include "mosaic/stage_times.h"

namespace cylmosaic::mosaic {

DefaultStep::DefaultStep(StepContext& run)
    : run_(run),
      canvas_(run),
      frames_(run, [this](const cv::Point2d& next) {
        // The next member's search window, should it be registered by FFT.
        if (!run_.settings.fastCorrelation) return cv::Size();
        return geometry::searchWindow(canvas_.nominalOf(next), run_.geometry.frameSize,
                                      run_.canvas.size())
            .size();
      }) {}

DefaultStep::~DefaultStep() = default;

MemberOutcome DefaultStep::processMember(const std::vector<cv::Point2d>& group, int memberIndex,
                                         bool placeDirectly) {
  const cv::Point2d& member = group[static_cast<std::size_t>(memberIndex)];
  // A frame placed directly changes the canvas where the edge map begun
  // ahead may lie.
  if (placeDirectly && edgesAhead_) edgesAhead_->drop();
  const cv::Mat frame = memberFrame(canvas_, frames_, group, memberIndex);
  if (frame.empty()) return MemberOutcome::Skipped;
  const std::size_t nextIndex = static_cast<std::size_t>(memberIndex) + 1;
  const cv::Point2d* next = nextIndex < group.size() ? &group[nextIndex] : nullptr;
  if (placeDirectly ? placeDirect(member, frame) : registerAndComposite(member, frame, next)) {
    return placeDirectly ? MemberOutcome::Placed : MemberOutcome::Registered;
  }
  // Only a registered member that lies on the canvas can fail for its
  // search window; every other failure is the canvas edge.
  const bool outside =
      placeDirectly ||
      geometry::placement(canvas_.nominalOf(member), frame.size(), run_.canvas.size()).empty();
  canvas_.skip(member, outside ? "outside the canvas" : "search window smaller than the frame");
  return MemberOutcome::Skipped;
}

bool DefaultStep::placeDirect(const cv::Point2d& member, const cv::Mat& frame) {
  const cv::Point nominal = canvas_.nominalOf(member);
  const cv::Rect rect = geometry::placement(nominal, frame.size(), run_.canvas.size());
  if (!canvas_.onCanvas(member, nominal, frame.size())) return false;
  frame(rect - nominal).copyTo(run_.canvas(rect));
  const std::string sidecar = run_.sidecarOf(member);
  if (rect.size() != frame.size()) {
    std::ostringstream s;
    s << sidecar << ": frame at canvas place (" << nominal.x << ", " << nominal.y
      << ") reaches past the canvas; "
      << frame.total() - static_cast<std::size_t>(rect.area()) << " pixels dropped";
    run_.warn(s.str());
  }
  run_.trace << kPlacedMessage;
  ++run_.summary.placed;
  run_.summary.placedMembers.push_back({sidecar, nominal, {}});
  return true;
}

AheadWorker* DefaultStep::aheadWorker() {
  if (!workerTried_ && run_.settings.overlap) {
    workerTried_ = true;
    try {
      worker_ = std::make_unique<AheadWorker>();
    } catch (const std::system_error&) {
      // No thread to be had: the distance map gets one of its own when it
      // can, and the edge maps are made in turn.
    }
  }
  return worker_.get();
}

bool DefaultStep::registerAndComposite(const cv::Point2d& member, const cv::Mat& frame,
                                       const cv::Point2d* next) {
  const cv::Point nominal = canvas_.nominalOf(member);
  // Wholly outside the canvas: the clamped window would still find it a
  // place, over content that is not its own.
  if (!canvas_.onCanvas(member, nominal, frame.size())) return false;
  const cv::Rect window = geometry::searchWindow(nominal, frame.size(), run_.canvas.size());
  if (window.width < frame.cols || window.height < frame.rows) {
    std::ostringstream s;
    s << run_.sidecarOf(member) << ": search window at canvas place (" << nominal.x << ", "
      << nominal.y << ") is " << window.width << " x " << window.height
      << " inside the canvas, smaller than the " << frame.cols << " x " << frame.rows
      << " frame; member skipped";
    run_.warn(s.str());
    return false;
  }
  const cv::Mat windowView = run_.canvas(window);
  if (run_.settings.fastBlend && run_.settings.overlap) {
    // The window's distance map does not depend on the frame: it is made
    // while the frame registers. The window does not change until its blend.
    if (!blendAhead_) blendAhead_ = std::make_unique<blend::WindowDistanceAhead>(aheadWorker());
    blendAhead_->start(windowView);
  }
  // A failure of the correlation's threads is handed over to this one and
  // reported by the run as an output failure naming this member.
  const MatchResult match = registerFrame(windowView, frame, window, nominal, next);
  canvas_.composite(member, frame, window, match, nominal, blendAhead_.get());
  ++run_.summary.registered;
  return true;
}

MatchResult DefaultStep::registerFrame(const cv::Mat& windowView, const cv::Mat& frame,
                                       const cv::Rect& window, const cv::Point& nominal,
                                       const cv::Point2d* next) {
  cv::Mat windowEdges;
  {
    const stages::Timer timer(stages::Stage::WindowEdges);
    // Begun ahead while the member before registered and blended, when the
    // window is the one it was begun for.
    int rowsAhead = 0;
    if (edgesAhead_) windowEdges = edgesAhead_->take(run_.canvas, window, &rowsAhead);
    if (windowEdges.empty()) windowEdges = edges::windowEdges(windowView);
    stages::countWindowRows(window.height, rowsAhead);
  }
  if (next != nullptr && aheadWorker() != nullptr) {
    // Only this window's blend changes the canvas before the next member
    // registers: the rows of its window away from this one's are final.
    if (!edgesAhead_) edgesAhead_ = std::make_unique<edges::WindowEdgesAhead>(*worker_);
    const cv::Rect nextWindow = geometry::searchWindow(
        canvas_.nominalOf(*next), run_.geometry.frameSize, run_.canvas.size());
    edgesAhead_->start(run_.canvas, nextWindow, window);
  }
  cv::Mat frameEdges = frames_.edgesOf(frame);
  if (frameEdges.empty()) {
    const stages::Timer timer(stages::Stage::FrameEdges);
    frameEdges = edges::frameEdges(frame);
  }

  run_.trace << "ROTATE SUCC" << std::endl;
  run_.trace << "ROTATE SIZE " << frameEdges.size() << " NORMAL SIZE: " << frame.size()
             << std::endl;
  run_.trace << "ROI SIZE " << windowEdges.size() << " NORMAL SIZE: " << windowView.size()
             << std::endl;

  // The same correlation with previews or without: the correlator hands
  // its score map to the preview.
  const bool previewing = run_.previewing();
  cv::Mat scoreMap;
  MatchResult match;
  std::optional<stages::Timer> timer(std::in_place, stages::Stage::Correlation);
  if (run_.settings.fastCorrelation) {
    if (!correlator_) correlator_ = std::make_unique<EdgeCorrelator>(run_.settings.threads);
    match = correlator_->match(windowEdges, frameEdges, frames_.spectrumOf(frame),
                               previewing ? &scoreMap : nullptr);
  } else {
    match = matchReference(windowEdges, frameEdges, previewing ? &scoreMap : nullptr);
  }

  timer.reset();
  if (!match.informative) {
    // Every score is equal (no edges in the frame or the window): the
    // maximum says nothing, so keep the nominal place.
    const cv::Size scores(windowEdges.cols - frameEdges.cols + 1,
                          windowEdges.rows - frameEdges.rows + 1);
    match.location = geometry::clampInto(nominal - window.tl(), scores);
  }

  if (previewing) {
    run_.show(kScoreWindow, scoreMap);
    cv::Mat windowOverlay = windowEdges.clone();
    cv::Mat frameOverlay = frameEdges.clone();
    cv::rectangle(windowOverlay, match.location,
                  cv::Point(match.location.x + frame.cols, match.location.y + frame.rows),
                  kMarkerColour, kMarkerThickness, kMarkerLineType, kMarkerShift);
    cv::rectangle(frameOverlay, match.location, cv::Point(frame.cols, frame.rows), kMarkerColour,
                  kMarkerThickness, kMarkerLineType, kMarkerShift);
    run_.show(kWindowOverlayWindow, windowOverlay);
    run_.show(kFrameOverlayWindow, frameOverlay);
  }

  run_.trace << "Location in roi X:" << match.location.x << " Y " << match.location.y << "\n";
  return match;
}

std::string DefaultStep::finishWalk() {
  frames_.stop();
  blendAhead_.reset();
  edgesAhead_.reset();
  worker_.reset();
  correlator_.reset();
  return canvas_.finish();
}

void DefaultStep::writeReport() {
  writeReports(run_, {{run_.outputPath(kReportFile), registrationTable(run_.registrations, false)}});
}

}  // namespace cylmosaic::mosaic
