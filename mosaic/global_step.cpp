// The global mode's member step: the catalogue handed to global
// registration, the canvas composed from the solved places through the
// bands' composition (bands/), each member's evaluation images and report
// row, and the two reports.

#include "mosaic/global_step.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <new>
#include <sstream>
#include <system_error>

#include "bands/bands.h"
#include "bounds/bounds.h"
#include "catalogue/constants.h"
#include "catalogue/errors.h"
#include "global/camera.h"
#include "global/camera_steps.h"
#include "global/constants.h"
#include "global/global.h"
#include "mosaic/geometry.h"
#include "platform/temporaries.h"
#include "storage/canvas.h"
#include "storage/layout.h"

namespace cylmosaic::mosaic {

namespace {

global::RegisterOptions registerOptions(const cv::Size& frameSize, const cv::Point2d& scale) {
  global::RegisterOptions options;
  options.frameSize = frameSize;
  options.scale = scale;
  options.turnPixels = kFullTurn * scale.x;
  options.sensorError = global::kLargestSensorError;
  return options;
}

}  // namespace

std::unique_ptr<global::RegistrationPlan> planGlobalRegistration(
    const cv::Size& frameSize, const cv::Point2d& scale, const std::vector<cv::Point2d>& positions,
    const std::function<std::string(const cv::Point2d&)>& sidecarOf) {
  const global::RegisterOptions options = registerOptions(frameSize, scale);
  std::vector<global::Snapshot> snapshots;
  snapshots.reserve(positions.size());
  for (const cv::Point2d& p : positions) {
    const std::string sidecar = sidecarOf(p);
    snapshots.push_back({sidecar, imagePathOf(sidecar), global::unroundedPlace(p, options.scale)});
  }
  return std::make_unique<global::RegistrationPlan>(global::planRegistration(std::move(snapshots), options));
}

double registrationBytes(const global::RegistrationPlan& plan, const cv::Size& frameSize) {
  return global::registrationMemory(plan, frameSize, cv::getNumThreads()).total();
}

GlobalStep::GlobalStep(StepContext& run, const std::vector<cv::Point2d>& positions,
                       std::unique_ptr<global::RegistrationPlan> plan)
    : run_(run),
      canvas_(run),
      frames_(run, {},
              run.settings.overlap ? FrameSource::Reader([this](const std::vector<cv::Point2d>& group, int memberIndex,
                                                                const std::string& imagePath) {
                return readAhead(group, memberIndex, imagePath);
              })
                                   : FrameSource::Reader()) {
  // The canvas is whole before the walk: every member's evaluation images
  // are independent, and encoded on as many workers as the image library has.
  canvas_.setEvaluationWriters(std::max(1, cv::getNumThreads()));
  const cv::Size frameSize = run.geometry.frameSize;
  const auto useRows = [&run](int top, int bottom) {
    run.storage.use(top, bottom);
  };
  const bands::SnapshotNames names{run.sidecarOf, [&run](const cv::Point2d& p) { return imagePathOf(run.sidecarOf(p)); }};
  if (run.settings.stage.stage == bands::Stage::Finish) {
    // The stages ran elsewhere: their solve and composed parts.
    const bands::Plan own =
        bands::planOf(positions, names, frameSize, run.canvas.size(), run.geometry.scale, run.settings.stage.bands);
    registration_ = std::make_unique<global::Registration>(bands::finishStages(run.settings.stage, own, run.canvas, useRows));
  } else {
    registerInProcess(positions, std::move(plan));
    // The whole canvas up front, band by band, each frame laid as it was
    // registered (through the lens and its roll on the camera path).
    const bands::Plan own = bands::planOf(positions, names, frameSize, run.canvas.size(), run.geometry.scale,
                                          bands::oneProcessBands(run.canvas.size(), frameSize));
    bands::FrameLayer lay;
    if (run.settings.camera.any()) {
      lay = [this](std::size_t index, const cv::Mat& frame, const cv::Point2d& fraction) {
        return global::laidFrame(*registration_, index, lens_.get(), frame, fraction);
      };
    }
    bands::composeCanvas(own, registration_->solved,
                         [frameSize](const std::string& path) { return readFrame(path, frameSize); }, lay, run.canvas,
                         useRows);
  }
  // The canvas does not change from here on: its PNG result is encoded
  // beside the walk and written after it, in its turn.
  if (run.settings.overlap && !run.summary.canvasOnDisk &&
      storage::chooseFormats(run.settings.format, run.canvas.rows, run.canvas.cols).png) {
    try {
      resultPng_ = std::async(std::launch::async, [canvas = run.canvas] {
        EncodedPng png;
        png.failure = platform::encodePng(canvas, png.bytes);
        return png;
      });
    } catch (const std::system_error&) {
      // No thread to be had: the result is encoded when it is written.
    }
  }
  run.summary.globalRegistration = true;
  run.summary.linksKept = registration_->kept;
  run.summary.linksDropped = registration_->dropped;
  run.summary.closureErrors = registration_->closures;
  reportLinkGraph();
}

void GlobalStep::registerInProcess(const std::vector<cv::Point2d>& positions,
                                   std::unique_ptr<global::RegistrationPlan> plan) {
  StepContext& run = run_;
  global::RegisterOptions options = registerOptions(run.geometry.frameSize, run.geometry.scale);
  options.camera = run.settings.camera;
  // The plan made before the canvas, for the memory check, when there is one.
  if (!plan) plan = planGlobalRegistration(options.frameSize, options.scale, positions, run.sidecarOf);
  const std::size_t frames = plan->snapshots.size(), links = plan->links.size();
  const double bytes = registrationBytes(*plan, options.frameSize);
  // Out of memory all the same: say with what.
  auto outOfMemory = [&](const std::exception& e) {
    return fileError(run.settings.inputDirectory,
                     bounds::failureCause(e, "registering " + std::to_string(frames) + " snapshots by " +
                                                 std::to_string(links) + " links (estimated " +
                                                 bounds::megabytes(bytes) + ")"));
  };
  const cv::Size frameSize = options.frameSize;
  lens_ = global::cameraLens(run.settings.camera, frameSize, plan->snapshots);
  const global::Lens* lens = lens_.get();
  try {
    registration_ = std::make_unique<global::Registration>(global::registerSnapshots(
        std::move(*plan), options, [frameSize, lens](const std::string& path) {
          const cv::Mat frame = readFrame(path, frameSize);
          return lens != nullptr && !frame.empty() ? global::undistortFrame(frame, *lens) : frame;
        }));
  } catch (const global::SolveError& e) {
    throw fileError(run.settings.inputDirectory, std::string("global registration: ") + e.what());
  } catch (const std::bad_alloc& e) {
    throw outOfMemory(e);
  } catch (const cv::Exception& e) {
    if (e.code != cv::Error::StsNoMem) throw;
    throw outOfMemory(e);
  }
  if (!registration_->lensReport.empty()) {
    run.diagnostics << "cylmosaic: note: " << registration_->lensReport << std::endl;
  }
  if (registration_->hasDepthScale) {
    run.diagnostics << "cylmosaic: note: " << global::depthScaleText(*registration_) << std::endl;
  }
}

void GlobalStep::reportLinkGraph() {
  const global::LinkGraph& g = registration_->graph;
  RunSummary& summary = run_.summary;
  summary.linkBlocks = g.blocks;
  summary.framesWithoutKeptLink = g.withoutKeptLink;
  summary.unlinkedFrames = g.unlinked;
  summary.brokenRings = g.brokenRings.size();
  summary.droppedLinkShare = g.droppedShare;
  summary.registrationTrouble = g.troubled();
  for (const std::string& w : global::linkGraphWarnings(*registration_)) run_.warn(w);
}

GlobalStep::~GlobalStep() = default;

MemberOutcome GlobalStep::processMember(const std::vector<cv::Point2d>& group, int memberIndex,
                                        bool placeDirectly) {
  const cv::Point2d& member = group[static_cast<std::size_t>(memberIndex)];
  const cv::Mat frame = memberFrame(canvas_, frames_, group, memberIndex);
  if (frame.empty()) return MemberOutcome::Skipped;
  if (!composeSolved(member, frame, placeDirectly)) {
    canvas_.skip(member, "outside the canvas");
    return MemberOutcome::Skipped;
  }
  return placeDirectly ? MemberOutcome::Placed : MemberOutcome::Registered;
}

GlobalStep::LaidMember GlobalStep::layMember(const std::string& imagePath, const std::string& sidecar,
                                             const cv::Size& canvasSize) const {
  LaidMember m;
  m.frame = readFrame(imagePath, run_.geometry.frameSize);
  if (m.frame.empty()) return m;
  const auto at = registration_->bySidecar.find(sidecar);
  if (at == registration_->bySidecar.end()) return m;
  cv::Point2d solved;
  global::SplitPlace place;
  cv::Rect visible;
  if (!bands::canvasPlace(registration_->solved[at->second], m.frame.size(), canvasSize,
                          run_.geometry.turnPixels, solved, place, visible)) {
    return m;
  }
  m.laid = laidPart(at->second, m.frame, place, visible);
  return m;
}

cv::Mat GlobalStep::laidPart(std::size_t index, const cv::Mat& frame, const global::SplitPlace& place,
                             const cv::Rect& visible) const {
  return (run_.settings.camera.any() ? global::laidFrame(*registration_, index, lens_.get(), frame, place.fraction)
                                     : global::frameAtFraction(frame, place.fraction))(visible - place.whole);
}

cv::Mat GlobalStep::readAhead(const std::vector<cv::Point2d>& group, int memberIndex, const std::string& imagePath) {
  // As many members ahead as the image library has threads: reading and
  // laying a frame is the walk's work beside the encoders'.
  const std::size_t depth = static_cast<std::size_t>(std::max(1, cv::getNumThreads()));
  const std::size_t from = static_cast<std::size_t>(memberIndex);
  std::vector<std::string> wanted;
  for (std::size_t k = from; k < group.size() && k < from + depth; ++k) wanted.push_back(run_.sidecarOf(group[k]));
  // What the walk will not ask for any more goes (its work finished first).
  ahead_.erase(std::remove_if(ahead_.begin(), ahead_.end(),
                              [&](const Ahead& a) {
                                return std::none_of(wanted.begin(), wanted.end(), [&](const std::string& sidecar) {
                                  return imagePathOf(sidecar) == a.imagePath;
                                });
                              }),
               ahead_.end());
  for (const std::string& sidecar : wanted) {
    const std::string path = imagePathOf(sidecar);
    if (std::any_of(ahead_.begin(), ahead_.end(), [&](const Ahead& a) { return a.imagePath == path; })) continue;
    try {
      // The canvas's size, not the canvas: a canvas on disk maps its rows
      // on this thread.
      ahead_.push_back({path, std::async(std::launch::async, [this, path, sidecar, size = run_.canvas.size()] {
                          return layMember(path, sidecar, size);
                        })});
    } catch (const std::system_error&) {
      break;  // no thread to be had now: the rest is read in turn
    }
  }
  current_ = LaidMember{};
  const auto at = std::find_if(ahead_.begin(), ahead_.end(), [&](const Ahead& a) { return a.imagePath == imagePath; });
  if (at == ahead_.end()) return readFrame(imagePath, run_.geometry.frameSize);
  current_ = at->laid.get();
  ahead_.erase(at);
  return current_.frame;
}

bool GlobalStep::composeSolved(const cv::Point2d& member, const cv::Mat& frame, bool first) {
  // The canvas holds the mosaic already; each member's evaluation images
  // and report row are made from it.
  const std::string sidecar = run_.sidecarOf(member);
  const cv::Mat& canvas = run_.canvas;
  const std::size_t index = registration_->bySidecar.at(sidecar);
  cv::Point2d solved;
  global::SplitPlace place;
  cv::Rect visible;
  // As in the default mode, a frame partly outside the canvas is cropped to
  // it, with a warning, and one wholly outside is skipped.
  if (!bands::canvasPlace(registration_->solved[index], frame.size(), canvas.size(), run_.geometry.turnPixels, solved,
                          place, visible)) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y << ") lies outside the "
      << canvas.cols << " x " << canvas.rows << " canvas; member skipped";
    run_.warn(s.str());
    return false;
  }
  const bool cropped = visible.size() != frame.size();
  if (cropped) {
    std::ostringstream s;
    s << sidecar << ": frame at solved canvas place (" << solved.x << ", " << solved.y
      << ") reaches past the canvas; " << frame.total() - static_cast<std::size_t>(visible.area())
      << " pixels dropped";
    run_.warn(s.str());
  }
  double residual = 0;
  const bool hasResidual = registration_->largestResidual(index, residual);
  RegistrationRecord record;
  record.sidecarPath = sidecar;
  record.nominal = canvas_.nominalOf(member);
  record.matched = place.whole;  // the frame's own top-left, also when cropped
  if (first) {
    // No evaluation images for a group's first frame, as in the default mode.
    run_.trace << kPlacedMessage;
    ++run_.summary.placed;
    record.evaluated = false;
  } else {
    const std::string evaluation = std::string(kEvaluationDir) + std::to_string(run_.registrationCount);
    // Laid ahead on a worker when the frame was read ahead.
    const bool readAhead = !current_.laid.empty() && current_.frame.data == frame.data;
    const cv::Mat laid = readAhead ? current_.laid : laidPart(index, frame, place, visible);
    // Only the last frame's window survives as the blend preview: written
    // once, when the walk is done.
    lastWindow_ = geometry::searchWindow(cropped ? visible.tl() : place.whole, visible.size(), canvas.size());
    canvas_.writeEvaluationImage(evaluation + kSourceEnding, laid);
    run_.show(kWindowBeforeWindow, canvas(lastWindow_));
    run_.show(kFrameWindow, laid);
    canvas_.writeEvaluationImage(evaluation + kBlendedEnding, canvas(visible));
    record.number = run_.registrationCount;
    ++run_.registrationCount;
    ++run_.summary.registered;
  }
  record.score = registration_->bestConfidence(index);
  record.solved = solved;
  record.hasResidual = hasResidual;
  record.largestResidual = residual;
  const global::FrameLinks state = registration_->graph.state[index];
  record.block = registration_->graph.block[index];
  record.linkStatus = global::frameLinkText(state);
  record.unlinked = state == global::FrameLinks::Unlinked;
  // An unlinked frame did have something to match: it is a fault, not a
  // frame kept at its place for want of texture.
  record.keptNominal = !hasResidual && !record.unlinked;
  run_.registrations.push_back(record);
  return true;
}

std::string GlobalStep::finishWalk() {
  frames_.stop();
  ahead_.clear();
  current_ = LaidMember{};
  if (!lastWindow_.empty()) canvas_.writeEvaluationImage(kBlendPreviewFile, run_.canvas(lastWindow_));
  return canvas_.finish();
}

std::function<std::string(const std::string& path)> GlobalStep::resultPng() {
  if (!resultPng_.valid()) return {};
  return [this](const std::string& path) {
    const EncodedPng png = resultPng_.get();
    return png.failure.empty() ? platform::writeFileAtomically(path, png.bytes) : png.failure;
  };
}

void GlobalStep::writeReport() {
  std::string table = registrationTable(run_.registrations, true);
  if (registration_->patchLinks) {
    std::vector<double> rolls;
    for (const RegistrationRecord& r : run_.registrations) {
      rolls.push_back(global::rollDegrees(*registration_, registration_->bySidecar.at(r.sidecarPath)));
    }
    table = global::withColumn(table, "rotation_deg", rolls);
  }
  writeReports(run_, {{run_.outputPath(kReportFile), table},
                      {run_.outputPath(global::kLinksFile), global::linksTable(*registration_)}});
}

}  // namespace cylmosaic::mosaic
