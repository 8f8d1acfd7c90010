#pragma once
// The member step: what the group walk hands every member to. A run builds
// one step for all its members, the default mode's (default_step.h) or the
// global mode's (global_step.h), in one place (the run); both lay frames on
// the canvas through MemberCanvas, which holds what every step shares.

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "mosaic/correlation.h"
#include "run/report.h"

namespace cylmosaic::output {
class ImageWriter;
}
namespace cylmosaic::platform {
class RunOutputs;
}
namespace cylmosaic::storage {
class CanvasStorage;
}
namespace cylmosaic::blend {
struct WindowDistance;
class WindowDistanceAhead;
}

namespace cylmosaic::mosaic {

class FrameSource;

// The fixed geometry of one run's frames on its canvas.
struct FrameGeometry {
  cv::Size frameSize;
  int colScale = 1;            // canvas pixels per footprint unit, truncated
  int rowScale = 1;
  double turnPixels = 0;       // one full turn at the unrounded column scale
  cv::Point2d scale;           // the unrounded scales
  std::vector<double> extent;  // minX, maxX, minY, maxY of every loaded position
};

// What the run hands its step. The settings are read-only; the rest is the
// run's state, which the step adds to.
struct StepContext {
  const RunSettings& settings;
  std::ostream& trace;
  std::ostream& diagnostics;
  std::function<void(const std::string& message)> warn;
  // Every preview goes through here; a lost display turns previews off.
  std::function<void(const std::string& window, const cv::Mat& image)> show;
  std::function<bool()> previewing;
  // The catalogue's path lookup: the sidecar path of a position.
  std::function<std::string(const cv::Point2d& position)> sidecarOf;
  std::function<std::string(const std::string& name)> outputPath;
  platform::RunOutputs& outputs;
  FrameGeometry geometry;
  cv::Mat& canvas;
  storage::CanvasStorage& storage;
  RunSummary& summary;
  std::vector<RegistrationRecord>& registrations;
  int& registrationCount;
};

// The canvas as every step uses it: places, the canvas edge, the blend of a
// frame into its window with the evaluation images, the records.
class MemberCanvas {
 public:
  explicit MemberCanvas(StepContext& run);
  ~MemberCanvas();
  MemberCanvas(const MemberCanvas&) = delete;
  MemberCanvas& operator=(const MemberCanvas&) = delete;

  // Canvas place of a member at its position.
  cv::Point nominalOf(const cv::Point2d& member) const;
  // False, with a warning, when a frame at a place lies wholly outside the canvas.
  bool onCanvas(const cv::Point2d& member, const cv::Point& nominal, const cv::Size& frame);
  // A canvas on disk keeps the rows a member can reach in memory.
  void useRowsOf(const cv::Point2d& member);

  // Lays the frame on a zero layer at match.location in the window, blends
  // the layer into the window (with the window's distance map `ahead` made,
  // when given), writes the evaluation images and records the frame.
  void composite(const cv::Point2d& member, const cv::Mat& frame, const cv::Rect& window,
                 const MatchResult& match, const cv::Point& nominal,
                 blend::WindowDistanceAhead* ahead);
  void writeEvaluationImage(const std::string& name, const cv::Mat& image);
  // Evaluation images encoded by this many workers at once (before the first write; 1 by default).
  void setEvaluationWriters(int workers) { evaluationWriters_ = workers; }

  // A member left out, with its cause.
  void skip(const cv::Point2d& member, const std::string& cause);

  // Every queued evaluation image written; "" or the first failure.
  std::string finish();

 private:
  // The blend preview is rewritten by every frame and only the last one
  // stays: it is kept here and written once, when no frame follows (at the
  // finish, or when the run stops on a failure).
  void writePendingPreview();

  StepContext& run_;
  std::unique_ptr<output::ImageWriter> writer_;  // evaluation images, written behind
  bool writeBehind_;  // false once no thread could be had for the writer
  int evaluationWriters_ = 1;
  cv::Mat pendingPreview_;
};

// The start of every member's step: the rows it can reach made ready and
// its frame prepared; an empty image, the member then skipped as one whose
// image cannot be read.
cv::Mat memberFrame(MemberCanvas& canvas, FrameSource& frames, const std::vector<cv::Point2d>& group,
                    int memberIndex);

// Blends the frame's layer into the window as the run's settings say: the
// fused passes (with the window's map made ahead, when given) or step by step.
// `frameRect`, when not empty: the layer is zero outside it.
cv::Mat blendLayer(const RunSettings& settings, const cv::Mat& window, const cv::Mat& layer,
                   const blend::WindowDistance* ahead, const cv::Rect& frameRect = {});

// src converted into dst (same size, dst's type kept), in row bands on the
// image library's threads; the same pixels as src.copyTo(dst). With `copy`,
// the converted pixels are copied into it too (allocated to dst's size and
// type), each band while it is in the cache.
void convertInto(const cv::Mat& src, cv::Mat dst, cv::Mat* copy = nullptr);

// The table of registration.csv: one row per composed frame. The global
// mode's has each frame's solved place, its largest residual, its block of
// the link graph and its status there.
std::string registrationTable(const std::vector<RegistrationRecord>& records, bool withResiduals);

// Writes report files whole; a failure is reported and counted.
void writeReports(StepContext& run, const std::vector<std::pair<std::string, std::string>>& files);

// The step of a run as the run drives it: each member in turn, then the end
// of the walk, then the report beside the result.
struct RunStep {
  MemberStep member;
  std::function<std::string()> finishWalk;  // helpers stopped; "" or a failure of the images
  std::function<void()> writeReport;
  std::shared_ptr<void> owner;  // the step object itself
};

// A RunStep driving `step`, which has processMember, finishWalk and writeReport.
template <class Step>
RunStep runStepOf(std::shared_ptr<Step> step) {
  RunStep r;
  Step* s = step.get();
  r.member = [s](const std::vector<cv::Point2d>& group, int memberIndex, bool placeDirectly) {
    return s->processMember(group, memberIndex, placeDirectly);
  };
  r.finishWalk = [s] { return s->finishWalk(); };
  r.writeReport = [s] { s->writeReport(); };
  r.owner = std::move(step);
  return r;
}

}  // namespace cylmosaic::mosaic
