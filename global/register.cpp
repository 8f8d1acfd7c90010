// The whole registration of a set: frames read on all cores, every link
// measured on all cores, rejection, the solve and the ring closures.

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "global/constants.h"
#include "global/global.h"

namespace cylmosaic::global {

cv::Point2d unroundedPlace(const cv::Point2d& position, const cv::Point2d& scale) {
  const double x = position.x < 0 ? position.x + 360.0 : position.x;
  return {x * scale.x, position.y * scale.y};
}

void Registration::indexLinks() {
  perFrame.assign(snapshots.size(), FrameLinks{});
  for (const Link& l : links) {
    if (l.status != LinkStatus::Kept) continue;
    for (int f : {l.first, l.second}) {
      FrameLinks& p = perFrame[static_cast<std::size_t>(f)];
      p.residual = std::max(p.residual, l.residual);
      p.confidence = std::max(p.confidence, l.confidence);
      p.any = true;
    }
  }
}

bool Registration::largestResidual(std::size_t snapshot, double& residual) const {
  const FrameLinks& p = perFrame.at(snapshot);
  residual = p.residual;
  return p.any;
}

double Registration::bestConfidence(std::size_t snapshot) const { return perFrame.at(snapshot).confidence; }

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

LinkSchedule scheduleLinks(const std::vector<Link>& links, const std::vector<cv::Point2d>& places,
                           std::size_t framesPerBatch) {
  std::vector<std::size_t> order(places.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return places[a].y < places[b].y; });
  std::vector<std::size_t> rank(places.size());
  for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
  LinkSchedule s;
  s.lastBatch.assign(places.size(), -1);
  const std::size_t per = std::max<std::size_t>(framesPerBatch, 1);
  for (std::size_t k = 0; k < links.size(); ++k) {
    const std::size_t a = static_cast<std::size_t>(links[k].first);
    const std::size_t b = static_cast<std::size_t>(links[k].second);
    const std::size_t batch = std::min(rank[a], rank[b]) / per;
    if (s.batches.size() <= batch) s.batches.resize(batch + 1);
    s.batches[batch].push_back(k);
    s.lastBatch[a] = std::max(s.lastBatch[a], static_cast<int>(batch));
    s.lastBatch[b] = std::max(s.lastBatch[b], static_cast<int>(batch));
  }
  s.releasedAfter.resize(s.batches.size());
  for (std::size_t i = 0; i < s.lastBatch.size(); ++i) {
    if (s.lastBatch[i] >= 0) s.releasedAfter[static_cast<std::size_t>(s.lastBatch[i])].push_back(i);
  }
  return s;
}

void measureLinks(std::vector<Link>& links, const std::vector<Snapshot>& snapshots,
                  const RegisterOptions& options, const FrameReader& readFrame) {
  const std::size_t n = snapshots.size();
  std::vector<cv::Point2d> nominal(n);
  for (std::size_t i = 0; i < n; ++i) nominal[i] = snapshots[i].nominal;
  // Twice the largest sensor error: both sidecars of a pair may be off.
  const cv::Point2d radius(2 * options.sensorError * options.scale.x,
                           2 * options.sensorError * options.scale.y);
  // Batch by batch down the depth, so that only a band of frames is held.
  const LinkSchedule schedule = scheduleLinks(links, nominal, kFramesPerBatch);
  std::vector<cv::Mat> frames(n), fine(n);
  std::vector<char> read(n, 0);
  for (std::size_t b = 0; b < schedule.batches.size(); ++b) {
    const std::vector<std::size_t>& batch = schedule.batches[b];
    std::vector<std::size_t> toRead;
    for (std::size_t k : batch) {
      for (int f : {links[k].first, links[k].second}) {
        const std::size_t i = static_cast<std::size_t>(f);
        if (!read[i]) toRead.push_back(i);
        read[i] = 1;
      }
    }
    cv::parallel_for_(cv::Range(0, static_cast<int>(toRead.size())), [&](const cv::Range& range) {
      for (int k = range.start; k < range.end; ++k) {
        const std::size_t i = toRead[static_cast<std::size_t>(k)];
        frames[i] = readFrame(snapshots[i].imagePath);
        if (frames[i].size() != options.frameSize) frames[i].release();
        if (!frames[i].empty()) fine[i] = features(frames[i], kFeatureSigma);
      }
    });
    cv::parallel_for_(cv::Range(0, static_cast<int>(batch.size())), [&](const cv::Range& range) {
      for (int k = range.start; k < range.end; ++k) {
        measureLink(links[batch[static_cast<std::size_t>(k)]], frames, fine, radius);
      }
    });
    for (std::size_t i : schedule.releasedAfter[b]) {
      frames[i].release();
      fine[i].release();
    }
  }
}

void solveRegistration(Registration& r, const RegisterOptions& options) {
  const std::size_t n = r.snapshots.size();
  std::vector<cv::Point2d> nominal(n);
  for (std::size_t i = 0; i < n; ++i) {
    nominal[i] = r.snapshots[i].nominal;
    r.bySidecar[r.snapshots[i].sidecar] = i;
  }
  r.solved = solvePositions(nominal, r.links, defaultSolveOptions(options.turnPixels));
  r.closures = closureErrors(r.links, n, options.turnPixels);
  r.indexLinks();
  for (const Link& l : r.links) {
    if (l.status == LinkStatus::Kept) {
      ++r.kept;
    } else {
      ++r.dropped;
    }
  }
}

Registration registerSnapshots(std::vector<Snapshot> snapshots, const RegisterOptions& options,
                               const FrameReader& readFrame) {
  Registration r;
  r.snapshots = std::move(snapshots);
  std::vector<cv::Point2d> nominal(r.snapshots.size());
  for (std::size_t i = 0; i < nominal.size(); ++i) nominal[i] = r.snapshots[i].nominal;
  r.links = candidateLinks(nominal, options.frameSize, options.turnPixels, kMinLinkOverlap);
  measureLinks(r.links, r.snapshots, options, readFrame);
  solveRegistration(r, options);
  return r;
}

}  // namespace cylmosaic::global
