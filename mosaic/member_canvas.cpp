// The canvas as every member step uses it: places, the canvas edge, the
// blend of a frame into its window with its evaluation images, the reports.

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <system_error>

#include "catalogue/constants.h"
#include "mosaic/blend.h"
#include "mosaic/csv.h"
#include "mosaic/frame.h"
#include "mosaic/geometry.h"
#include "mosaic/output.h"
#include "mosaic/performance.h"
#include "mosaic/stage_times.h"
#include "mosaic/step.h"
#include "platform/output_files.h"
#include "platform/temporaries.h"
#include "storage/canvas.h"

namespace cylmosaic::mosaic {

MemberCanvas::MemberCanvas(StepContext& run) : run_(run), writeBehind_(run.settings.overlap) {}

MemberCanvas::~MemberCanvas() {
  // A run that stops on a failure still leaves the last frame's preview;
  // the failure being reported matters more than this image.
  try {
    writePendingPreview();
  } catch (...) {
  }
}

void MemberCanvas::writePendingPreview() {
  if (pendingPreview_.empty()) return;
  const cv::Mat preview = std::move(pendingPreview_);
  pendingPreview_ = cv::Mat();
  writeEvaluationImage(kBlendPreviewFile, preview);
}

cv::Point MemberCanvas::nominalOf(const cv::Point2d& member) const {
  const cv::Point2d place =
      geometry::nominalPlace(member, run_.geometry.colScale, run_.geometry.rowScale);
  // Every position was checked to have a place in the int range.
  return {static_cast<int>(place.x), static_cast<int>(place.y)};
}

bool MemberCanvas::onCanvas(const cv::Point2d& member, const cv::Point& nominal,
                            const cv::Size& frame) {
  if (!geometry::placement(nominal, frame, run_.canvas.size()).empty()) return true;
  std::ostringstream s;
  s << run_.sidecarOf(member) << ": frame at canvas place (" << nominal.x << ", " << nominal.y
    << ") lies outside the " << run_.canvas.cols << " x " << run_.canvas.rows
    << " canvas; member skipped";
  run_.warn(s.str());
  return false;
}

void MemberCanvas::useRowsOf(const cv::Point2d& member) {
  // Every row a member's search window or placement can reach: written
  // from here on (a heap canvas only keeps the record).
  const int top = nominalOf(member).y;
  const int frameHeight = run_.geometry.frameSize.height;
  run_.storage.use(top - frameHeight - kWindowAlign, top + 2 * frameHeight + kWindowAlign);
}

cv::Mat blendLayer(const RunSettings& settings, const cv::Mat& window, const cv::Mat& layer,
                   const blend::WindowDistance* ahead, const cv::Rect& frameRect) {
  if (settings.fastBlend) return blend::fastBlend(window, layer, ahead, frameRect);
  return blend::referenceBlend(window, layer);
}

void convertInto(const cv::Mat& src, cv::Mat dst, cv::Mat* copy) {
  CV_Assert(src.size() == dst.size() && src.channels() == dst.channels());
  if (copy != nullptr) copy->create(dst.size(), dst.type());
  const int bands = std::max(1, (src.rows + kConvertRows - 1) / kConvertRows);
  cv::parallel_for_(cv::Range(0, bands), [&](const cv::Range& range) {
    const int first = range.start * kConvertRows;
    const int end = std::min(range.end * kConvertRows, src.rows);
    if (first >= end) return;
    cv::Mat out = dst.rowRange(first, end);
    // Element by element, as copyTo into a fixed type converts.
    src.rowRange(first, end).convertTo(out, dst.type());
    CV_Assert(out.data == dst.ptr(first));  // written in place, not reallocated
    if (copy != nullptr) out.copyTo(copy->rowRange(first, end));
  });
}

void MemberCanvas::composite(const cv::Point2d& member, const cv::Mat& frame,
                             const cv::Rect& window, const MatchResult& match,
                             const cv::Point& nominal, blend::WindowDistanceAhead* ahead) {
  cv::Mat& canvas = run_.canvas;
  const cv::Mat windowView = canvas(window);
  const std::string n = std::to_string(run_.registrationCount);
  const std::string evaluation = std::string(kEvaluationDir) + n;

  cv::Mat frameLayer;
  const cv::Rect frameRect(match.location.x, match.location.y, frame.cols, frame.rows);
  {
    const stages::Timer timer(stages::Stage::WriteBack);
    frameLayer = cv::Mat::zeros(windowView.rows, windowView.cols, CV_8UC1);
    frame.copyTo(frameLayer(frameRect));
  }
  writeEvaluationImage(evaluation + kSourceEnding, frameLayer(frameRect));
  run_.show(kWindowBeforeWindow, windowView);
  run_.show(kFrameWindow, frame);

  cv::Mat blended;
  {
    const stages::Timer timer(stages::Stage::Blend);
    // A failure of the worker that made the window's distance map comes
    // out here; the run reports it as an output failure naming the member.
    const blend::WindowDistance* distance =
        run_.settings.fastBlend && ahead != nullptr ? ahead->take(windowView) : nullptr;
    blended = blendLayer(run_.settings, windowView, frameLayer, distance, frameRect);
  }
  {
    // Into the canvas's own pixels: the float blend converted to them; and
    // a copy of them for the blend preview, as the canvas changes with the
    // next frame.
    const stages::Timer timer(stages::Stage::WriteBack);
    convertInto(blended, canvas(window), &pendingPreview_);
  }
  // The evaluation images are written from the canvas: an image file holds
  // 8-bit pixels, and the library converts the float blend to them exactly
  // as the write-back just did.
  const cv::Mat written = canvas(window);
  blended.release();
  writeEvaluationImage(evaluation + kBlendedEnding, written(frameRect));

  RegistrationRecord record;
  record.number = run_.registrationCount;
  record.sidecarPath = run_.sidecarOf(member);
  record.nominal = nominal;
  record.matched = window.tl() + match.location;
  record.score = match.score;
  record.keptNominal = !match.informative;
  record.solved = cv::Point2d(record.matched);
  run_.registrations.push_back(record);

  ++run_.registrationCount;
}

void MemberCanvas::writeEvaluationImage(const std::string& name, const cv::Mat& image) {
  const std::string path = run_.outputPath(name);
  if (!run_.outputs.admit(path)) return;  // a link or a FIFO stands there
  // The canvas changes with the next frame: the writer gets a copy.
  const stages::Timer timer(stages::Stage::ImageQueue);
  if (writeBehind_ && !writer_) {
    try {
      writer_ = std::make_unique<output::ImageWriter>(output::writeImage, evaluationWriters_);
    } catch (const std::system_error&) {
      writeBehind_ = false;  // no thread to be had: write in turn
    }
  }
  if (writer_) {
    writer_->write(path, image.clone());
  } else {
    output::writeImage(path, image);
  }
}

void MemberCanvas::skip(const cv::Point2d& member, const std::string& cause) {
  ++run_.summary.skipped;
  run_.summary.skippedMembers.push_back({run_.sidecarOf(member), nominalOf(member), cause});
}

cv::Mat memberFrame(MemberCanvas& canvas, FrameSource& frames, const std::vector<cv::Point2d>& group,
                    int memberIndex) {
  const cv::Point2d& member = group[static_cast<std::size_t>(memberIndex)];
  canvas.useRowsOf(member);
  cv::Mat frame = frames.prepare(group, memberIndex);
  if (frame.empty()) canvas.skip(member, "image cannot be read");
  return frame;
}

std::string MemberCanvas::finish() {
  writePendingPreview();
  if (!writer_) return {};
  // Every evaluation image is on disk before the result.
  const std::string failure = writer_->finish();
  writer_.reset();
  return failure;
}

std::string registrationTable(const std::vector<RegistrationRecord>& records, bool withResiduals) {
  std::ostringstream csv;
  csv << "number,sidecar,nominal_x,nominal_y,matched_x,matched_y,offset_x,offset_y,score"
      << (withResiduals ? ",largest_residual,block,status" : "") << '\n';
  csv << std::setprecision(12);
  for (const RegistrationRecord& r : records) {
    // Frames without evaluation images (a global group's first) have no number.
    if (r.evaluated) csv << r.number;
    csv << ',' << csvField(r.sidecarPath) << ',' << r.nominal.x << ',' << r.nominal.y << ',';
    if (withResiduals) {
      csv << r.solved.x << ',' << r.solved.y << ',' << r.solved.x - r.nominal.x << ','
          << r.solved.y - r.nominal.y;
    } else {
      csv << r.matched.x << ',' << r.matched.y << ',' << r.matched.x - r.nominal.x << ','
          << r.matched.y - r.nominal.y;
    }
    csv << ',' << r.score;
    if (withResiduals) {
      csv << ',';
      if (r.hasResidual) csv << r.largestResidual;
      csv << ',';
      if (r.block >= 0) csv << r.block + 1;
      csv << ',' << r.linkStatus;
    }
    csv << '\n';
  }
  return csv.str();
}

void writeReports(StepContext& run, const std::vector<std::pair<std::string, std::string>>& files) {
  for (const auto& [path, text] : files) {
    const std::string failure = platform::writeFileAtomically(path, text);
    if (!failure.empty()) {
      run.summary.writeFailed = true;
      run.diagnostics << "cylmosaic: error: " << path << ": " << failure << std::endl;
    }
  }
}

}  // namespace cylmosaic::mosaic
