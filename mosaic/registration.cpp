// Edge registration of a frame inside its search window.

#include <opencv2/imgproc.hpp>

#include "catalogue/PointBase.h"
#include "mosaic/edges.h"
#include "mosaic/frame.h"
#include "mosaic/geometry.h"
#include "mosaic/stage_times.h"

#include <optional>

using namespace cylmosaic;

// Finds where a frame fits best in its search window by correlating the edge maps of both, and
// returns that place relative to the window, not the canvas. Both edge maps are made first, then
// one of three matchers fills match. A match that tells nothing falls back to the nominal place.
// With a display set, the score map and overlays are shown before the result is returned.
MatchResult PointBase::registerFrame(const cv::Mat& windowView, const cv::Mat& frame,
                                     const cv::Rect& window, const cv::Point& nominal) {
  cv::Mat windowEdges;
  {
    const stages::Timer timer(stages::Stage::WindowEdges);
    windowEdges = edges::windowEdges(windowView);
  }
  // An empty map means that nothing was prefetched for this frame; its edges are then computed
  // here.
  cv::Mat frameEdges = prefetcher_ ? prefetcher_->edgesOf(frame) : cv::Mat();
  if (frameEdges.empty()) {
    const stages::Timer timer(stages::Stage::FrameEdges);
    frameEdges = edges::frameEdges(frame);
  }

  trace_ << "ROTATE SUCC" << std::endl;
  trace_ << "ROTATE SIZE " << frameEdges.size() << " NORMAL SIZE: " << frame.size() << std::endl;
  trace_ << "ROI SIZE " << windowEdges.size() << " NORMAL SIZE: " << windowView.size()
         << std::endl;

  MatchResult match;
  cv::Mat scoreMap;
  std::optional<stages::Timer> timer(std::in_place, stages::Stage::Correlation);
  if (display) {
    // Previews show the library's own score map.
    cv::matchTemplate(windowEdges, frameEdges, scoreMap, cv::TM_CCOEFF, cv::noArray());
    double minValue = 0, maxValue = 0;
    cv::Point minLocation;
    cv::minMaxLoc(scoreMap, &minValue, &maxValue, &minLocation, &match.location, cv::noArray());
    match.score = maxValue;
    match.informative = minValue != maxValue;
  } else if (settings.fastCorrelation) {
    // Built on the first match that needs it and kept for later frames, so settings.threads is
    // read only once.
    if (!correlator_) correlator_ = std::make_unique<EdgeCorrelator>(settings.threads);
    match = correlator_->match(windowEdges, frameEdges, prefetcher_ ? prefetcher_->spectrumOf(frame) : nullptr);
  } else {
    match = matchReference(windowEdges, frameEdges);
  }

  // Ends the correlation time here, before the previews can add to it.
  timer.reset();
  if (!match.informative) {
    // Every score is equal (no edges in the frame or the window): the
    // maximum says nothing, so keep the nominal place.
    const cv::Size scores(windowEdges.cols - frameEdges.cols + 1,
                          windowEdges.rows - frameEdges.rows + 1);
    // Subtracting the window's corner gives window coordinates, as the matchers do. The limit is
    // the score map's size: a window 200 wide and a frame 150 wide leave 51 columns, offsets 0 to
    // 50.
    match.location = geometry::clampInto(nominal - window.tl(), scores);
  }

  // Nothing since the matching has changed display, so scoreMap is filled. A show that loses the
  // display clears it, and the later calls then do nothing.
  if (display) {
    show(kScoreWindow, scoreMap);
    cv::Mat windowOverlay = windowEdges.clone();
    cv::Mat frameOverlay = frameEdges.clone();
    cv::rectangle(windowOverlay, match.location,
                  cv::Point(match.location.x + frame.cols, match.location.y + frame.rows),
                  kMarkerColour, kMarkerThickness, kMarkerLineType, kMarkerShift);
    cv::rectangle(frameOverlay, match.location, cv::Point(frame.cols, frame.rows), kMarkerColour,
                  kMarkerThickness, kMarkerLineType, kMarkerShift);
    show(kWindowOverlayWindow, windowOverlay);
    show(kFrameOverlayWindow, frameOverlay);
  }

  trace_ << "Location in roi X:" << match.location.x << " Y " << match.location.y << "\n";
  return match;
}
