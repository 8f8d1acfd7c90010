// The whole registration of a set: frames read on all cores, every link
// measured on all cores, rejection, the solve and the ring closures.

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>

#include "global/constants.h"
#include "global/global.h"

namespace cylmosaic::global {

cv::Point2d unroundedPlace(const cv::Point2d& position, const cv::Point2d& scale) {
  const double x = position.x < 0 ? position.x + 360.0 : position.x;
  return {x * scale.x, position.y * scale.y};
}

bool Registration::largestResidual(std::size_t snapshot, double& residual) const {
  bool any = false;
  residual = 0;
  for (const Link& l : links) {
    if (l.status != LinkStatus::Kept) continue;
    if (static_cast<std::size_t>(l.first) != snapshot && static_cast<std::size_t>(l.second) != snapshot) {
      continue;
    }
    residual = std::max(residual, l.residual);
    any = true;
  }
  return any;
}

double Registration::bestConfidence(std::size_t snapshot) const {
  double best = 0;
  for (const Link& l : links) {
    if (l.status != LinkStatus::Kept) continue;
    if (static_cast<std::size_t>(l.first) == snapshot || static_cast<std::size_t>(l.second) == snapshot) {
      best = std::max(best, l.confidence);
    }
  }
  return best;
}

namespace {

// Measures one link and decides whether it is kept before the solve.
void measureLink(Link& link, const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& fine,
                 const cv::Point2d& radius) {
  const cv::Mat& a = frames[static_cast<std::size_t>(link.first)];
  const cv::Mat& b = frames[static_cast<std::size_t>(link.second)];
  if (a.empty() || b.empty()) {
    link.status = LinkStatus::NoImage;
    return;
  }
  Measurement m = measureOffset(fine[static_cast<std::size_t>(link.first)],
                                fine[static_cast<std::size_t>(link.second)], link.nominalOffset, radius);
  if (m.found && m.confidence < kMinConfidence) {
    // Weak: once more on coarser features.
    const Measurement coarse = measureOffset(features(a, kCoarseFeatureSigma),
                                             features(b, kCoarseFeatureSigma), link.nominalOffset, radius);
    if (coarse.found && coarse.confidence > m.confidence) m = coarse;
  }
  link.offset = m.found ? m.offset : link.nominalOffset;
  link.confidence = m.confidence;
  link.weight = m.weight;
  link.texture = m.texture;
  const cv::Point2d departure = link.offset - link.nominalOffset;
  if (!m.found || m.texture < kMinTexture) {
    link.status = LinkStatus::NoTexture;
  } else if (m.confidence < kMinConfidence) {
    link.status = LinkStatus::LowConfidence;
  } else if (std::fabs(departure.x) > radius.x || std::fabs(departure.y) > radius.y) {
    link.status = LinkStatus::FarFromNominal;
  } else {
    link.status = LinkStatus::Kept;
  }
}

}  // namespace

Registration registerSnapshots(std::vector<Snapshot> snapshots, const RegisterOptions& options,
                               const FrameReader& read) {
  Registration r;
  r.snapshots = std::move(snapshots);
  const std::size_t n = r.snapshots.size();
  std::vector<cv::Point2d> nominal(n);
  for (std::size_t i = 0; i < n; ++i) {
    nominal[i] = r.snapshots[i].nominal;
    r.bySidecar[r.snapshots[i].sidecar] = i;
  }
  r.links = candidateLinks(nominal, options.frameSize, options.turnPixels, kMinLinkOverlap);

  // Only frames that take part in a link are read.
  std::vector<char> linked(n, 0);
  for (const Link& l : r.links) {
    linked[static_cast<std::size_t>(l.first)] = 1;
    linked[static_cast<std::size_t>(l.second)] = 1;
  }
  std::vector<cv::Mat> frames(n), fine(n);
  cv::parallel_for_(cv::Range(0, static_cast<int>(n)), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) {
      const std::size_t i = static_cast<std::size_t>(k);
      if (!linked[i]) continue;
      frames[i] = read(r.snapshots[i].imagePath);
      if (frames[i].size() != options.frameSize) frames[i].release();
      if (!frames[i].empty()) fine[i] = features(frames[i], kFeatureSigma);
    }
  });

  // Twice the largest sensor error: both sidecars of a pair may be off.
  const cv::Point2d radius(2 * options.sensorError * options.scale.x,
                           2 * options.sensorError * options.scale.y);
  cv::parallel_for_(cv::Range(0, static_cast<int>(r.links.size())), [&](const cv::Range& range) {
    for (int k = range.start; k < range.end; ++k) {
      measureLink(r.links[static_cast<std::size_t>(k)], frames, fine, radius);
    }
  });
  frames.clear();
  fine.clear();

  r.solved = solvePositions(nominal, r.links, defaultSolveOptions(options.turnPixels));
  r.closures = closureErrors(r.links, n, options.turnPixels);
  for (const Link& l : r.links) {
    if (l.status == LinkStatus::Kept) {
      ++r.kept;
    } else {
      ++r.dropped;
    }
  }
  return r;
}

}  // namespace cylmosaic::global
