// Merging a registered frame into the canvas, with its evaluation images.

#include <sstream>
#include <system_error>

#include "catalogue/PointBase.h"
#include "mosaic/blend.h"
#include "mosaic/geometry.h"
#include "mosaic/output.h"
#include "platform/output_files.h"
#include "mosaic/stage_times.h"

using namespace cylmosaic;

bool PointBase::registerAndComposite(const cv::Point2d& member, const cv::Mat& frame) {
  const cv::Point nominal = nominalOf(member);
  // Wholly outside the canvas: the clamped window would still find it a
  // place, over content that is not its own.
  if (!onCanvas(member, nominal, frame.size())) return false;
  const cv::Rect window = geometry::searchWindow(nominal, frame.size(), canvas.size());
  if (window.width < frame.cols || window.height < frame.rows) {
    std::ostringstream s;
    s << paths[member] << ": search window at canvas place (" << nominal.x << ", " << nominal.y
      << ") is " << window.width << " x " << window.height << " inside the canvas, smaller than the "
      << frame.cols << " x " << frame.rows << " frame; member skipped";
    warn(s.str());
    return false;
  }
  const cv::Mat windowView = canvas(window);
  if (settings.fastBlend && settings.overlap) {
    // The window's distance map does not depend on the frame: it is made
    // while the frame registers. The window does not change until its blend.
    if (!blendAhead_) blendAhead_ = std::make_unique<blend::WindowDistanceAhead>();
    blendAhead_->start(windowView);
  }
  // A failure of the correlation's threads is handed over to this one and
  // reported by the run as an output failure naming this member.
  const MatchResult match = registerFrame(windowView, frame, window, nominal);
  composite(member, frame, window, match, nominal);
  ++summary.registered;
  return true;
}

void PointBase::composite(const cv::Point2d& member, const cv::Mat& frame, const cv::Rect& window,
                          const MatchResult& match, const cv::Point& nominal) {
  const cv::Mat windowView = canvas(window);
  const std::string n = std::to_string(registrationCount);
  const std::string evaluation = std::string(kEvaluationDir) + n;

  cv::Mat frameLayer;
  const cv::Rect frameRect(match.location.x, match.location.y, frame.cols, frame.rows);
  {
    const stages::Timer timer(stages::Stage::WriteBack);
    frameLayer = cv::Mat::zeros(windowView.rows, windowView.cols, CV_8UC1);
    frame.copyTo(frameLayer(frameRect));
  }
  writeEvaluationImage(evaluation + kSourceEnding, frameLayer(frameRect));
  show(kWindowBeforeWindow, windowView);
  show(kFrameWindow, frame);

  cv::Mat blended;
  {
    const stages::Timer timer(stages::Stage::Blend);
    blended = dtBlend(windowView, frameLayer, false);
  }
  {
    // Into the canvas's own pixels: the temporary region has a fixed 8-bit
    // type and size, so the float blend is converted, not re-allocated.
    const stages::Timer timer(stages::Stage::WriteBack);
    blended.copyTo(canvas(window));
  }
  // The evaluation images are written from the canvas: an image file holds
  // 8-bit pixels, and the library converts the float blend to them exactly
  // as the write-back just did.
  const cv::Mat written = canvas(window);
  blended.release();
  writeEvaluationImage(evaluation + kBlendedEnding, written(frameRect));

  RegistrationRecord record;
  record.number = registrationCount;
  record.sidecarPath = paths[member];
  record.nominal = nominal;
  record.matched = window.tl() + match.location;
  record.score = match.score;
  record.keptNominal = !match.informative;
  record.solved = cv::Point2d(record.matched);
  registrations.push_back(record);

  ++registrationCount;
  // A copy: the canvas changes with the next frame.
  written.copyTo(pendingPreview_);
}

void PointBase::writePendingPreview() {
  if (pendingPreview_.empty()) return;
  const cv::Mat preview = std::move(pendingPreview_);
  pendingPreview_ = cv::Mat();
  writeEvaluationImage(kBlendPreviewFile, preview);
}

void PointBase::writePreviewOnFailure() noexcept {
  // The failure being reported matters more than this image.
  try {
    writePendingPreview();
  } catch (...) {
  }
}

void PointBase::writeEvaluationImage(const std::string& name, const cv::Mat& image) {
  if (!outputs_->admit(outputPath(name))) return;  // a link or a FIFO stands there
  // The canvas changes with the next frame: the writer gets a copy.
  const stages::Timer timer(stages::Stage::ImageQueue);
  if (settings.overlap && !writer_) {
    try {
      writer_ = std::make_unique<output::ImageWriter>();
    } catch (const std::system_error&) {
      settings.overlap = false;  // no thread to be had: write in turn
    }
  }
  if (writer_) {
    writer_->write(outputPath(name), image.clone());
  } else {
    output::writeImage(outputPath(name), image);
  }
}
