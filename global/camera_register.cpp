// The camera path: patch-grid links, the coarse whole-overlap search, the
// second pass around the first solve, and the centre-and-roll solve.

#include "global/camera_register.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <vector>

#include "global/camera.h"
#include "global/camera_constants.h"
#include "global/constants.h"

namespace cylmosaic::global {

namespace {

// The frame without its slow shading (vignetting, uneven light): a linear
// high-pass, so that unlike blurs of two frames move nothing.
cv::Mat1f detail(const cv::Mat& frame) {
  cv::Mat1f f, slow;
  frame.convertTo(f, CV_32F);
  cv::GaussianBlur(f, slow, cv::Size(0, 0), kDetailSigma, kDetailSigma, cv::BORDER_REFLECT);
  return f - slow;
}

constexpr double kDegree = 3.14159265358979323846 / 180.0;

// The best of the coarse candidates (and of the plain search) refined to a
// fraction of a pixel.
Measurement bestMeasurement(const cv::Mat& fa, const cv::Mat& fb, const cv::Point2d& around,
                            const cv::Point2d& radius, bool wide) {
  Measurement best = measureOffset(fa, fb, around, radius);
  if (!wide) return best;
  const std::vector<Candidate> candidates = coarseCandidates(fa, fb, around, radius);
  const cv::Point2d near(1.0 / kCoarseShrink + 2, 1.0 / kCoarseShrink + 2);
  for (std::size_t k = 0; k < candidates.size() && k < 3; ++k) {
    const Measurement m = measureOffset(fa, fb, cv::Point2d(candidates[k].offset), near);
    if (m.found && (!best.found || m.confidence > best.confidence)) best = m;
  }
  return best;
}

void measurePatches(Link& link, const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& fine,
                    const cv::Point2d& around, const cv::Point2d& radius, const cv::Point2d& allowed,
                    bool wide) {
  const std::size_t i = static_cast<std::size_t>(link.first), j = static_cast<std::size_t>(link.second);
  link.patches.clear();
  if (frames[i].empty() || frames[j].empty()) {
    link.status = LinkStatus::NoImage;
    return;
  }
  const Measurement m = bestMeasurement(fine[i], fine[j], around, radius, wide);
  keepOrReject(link, m, allowed);
  if (link.status != LinkStatus::Kept) return;
  link.patches = patchGrid(fine[i], fine[j], detail(frames[i]), detail(frames[j]), link.offset);
  if (link.patches.empty()) {
    link.status = LinkStatus::LowConfidence;
    return;
  }
  // The link's offset as its patches tell it (finer than one search over
  // the whole overlap): their weighted mean.
  cv::Point2d sum;
  double weights = 0;
  for (const PatchMatch& p : link.patches) {
    sum += (p.a - p.b) * p.weight;
    weights += p.weight;
  }
  if (weights > 0) link.offset = sum * (1.0 / weights);
}

// k1 fitted together with the places: the patches' points moved by the
// lens of the k1 so far, the places solved again, and k1 estimated once more
// from what is left; a few rounds.
bool estimateLensJointly(const std::vector<Link>& links, const std::vector<cv::Point2d>& nominal,
                         const RigidOptions& o, const cv::Size& frame, double focal, double& k1, double& error) {
  std::vector<Link> work;
  for (const Link& l : links) {
    if (l.status == LinkStatus::Kept) work.push_back(l);
  }
  const cv::Point2d c((frame.width - 1) / 2.0, (frame.height - 1) / 2.0);
  auto ideal = [&](const cv::Point2d& q, double k) {
    const cv::Point2d d = q - c;
    return q - d * (k * (d.x * d.x + d.y * d.y) / (focal * focal));
  };
  k1 = 0;
  RigidSolution s = solveRigid(nominal, work, o);
  for (int round = 0; round < kLensRounds; ++round) {
    double step = 0;
    if (!estimateK1(work, s, frame, focal, step, error)) return false;
    k1 += step;
    for (std::size_t k = 0; k < work.size(); ++k) {
      for (std::size_t m = 0; m < work[k].patches.size(); ++m) {
        work[k].patches[m].a = ideal(work[k].patches[m].a, step);
        work[k].patches[m].b = ideal(work[k].patches[m].b, step);
      }
      work[k].status = LinkStatus::Kept;
    }
    s = solveRigid(nominal, work, o);
    if (std::fabs(step) < 1e-3 * std::max(error, 1e-9)) break;
  }
  return true;
}

}  // namespace

void registerCameraLinks(Registration& r, const std::vector<cv::Point2d>& nominal,
                         const RegisterOptions& options, const cv::Point2d& radius, const LinkPass& pass) {
  const CameraSettings& cam = options.camera;
  r.patchLinks = true;
  r.rigid = cam.model == FrameModel::Rigid;
  pass([&](Link& link, const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& fine) {
    measurePatches(link, frames, fine, link.nominalOffset, radius, radius, true);
  });

  RigidOptions o;
  o.rigid = r.rigid;
  o.meanRollRad = cam.hasCameraRoll ? cam.cameraRollDeg * kDegree : 0.0;
  // Each sidecar's error is uniform within the stated bound: its variance
  // is a third of the bound squared.
  const cv::Point2d bound = cam.hasSensorError ? cv::Point2d(cam.sensorErrorX, cam.sensorErrorY)
                                               : cv::Point2d(options.sensorError, options.sensorError);
  const double sx = std::max(bound.x * options.scale.x, 1e-3), sy = std::max(bound.y * options.scale.y, 1e-3);
  o.priorWeights = {kLinkSigma * kLinkSigma * 3 / (sx * sx), kLinkSigma * kLinkSigma * 3 / (sy * sy)};
  o.fitDepthScale = cam.fitEncoderScale;
  o.huberDelta = kRigidHuberDelta;
  o.maxResidual = kRigidMaxResidual;
  o.turnPixels = options.turnPixels;
  o.half = {(options.frameSize.width - 1) / 2.0, (options.frameSize.height - 1) / 2.0};
  o.iterations = kRigidIterations;
  o.maxRounds = kRigidRounds;
  RigidSolution s = solveRigid(nominal, r.links, o);

  bool anyDropped = false;
  for (const Link& l : r.links) {
    if (l.status != LinkStatus::Kept && l.status != LinkStatus::NoImage) anyDropped = true;
  }
  if (cam.hasSensorError || anyDropped) {
    // Every link once more, around the offset the first solve gives it.
    const RigidSolution first = s;
    const cv::Point2d near(kSecondPassRadius, kSecondPassRadius);
    pass([&](Link& link, const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& fine) {
      const std::size_t i = static_cast<std::size_t>(link.first), j = static_cast<std::size_t>(link.second);
      const cv::Point2d predicted = first.places[j] + cv::Point2d(link.turns * options.turnPixels, 0) -
                                    first.places[i];
      const cv::Point2d nominalOffset = link.nominalOffset;
      measurePatches(link, frames, fine, predicted, near, radius, false);
      link.nominalOffset = nominalOffset;
    });
    for (Link& l : r.links) {
      l.hasResidual = false;
      l.patchRms = 0;
    }
    s = solveRigid(nominal, r.links, o);
  }
  r.solved = s.places;
  r.rolls = s.rolls;
  if (cam.fitEncoderScale) {
    r.hasDepthScale = true;
    r.depthScale = s.depthScale;
    r.depthScaleError = s.depthScaleError;
  }
  if (cam.estimateLens) {
    double k1 = 0, error = 0;
    std::ostringstream text;
    if (estimateLensJointly(r.links, nominal, o, options.frameSize, options.frameSize.width, k1, error)) {
      text << "lens estimate from the links: k1 " << std::setprecision(4) << k1 << " +- " << error
           << " (focal length taken as the frame width; a diagnostic, not applied)";
    } else {
      text << "lens estimate from the links: not enough kept patches";
    }
    r.lensReport = text.str();
  }
  r.closures = closureErrors(r.links, nominal.size(), options.turnPixels);
  for (const Link& l : r.links) {
    if (l.status == LinkStatus::Kept) {
      ++r.kept;
    } else {
      ++r.dropped;
    }
  }
}

}  // namespace cylmosaic::global
