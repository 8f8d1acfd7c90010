// The whole registration of a set: frames read on all cores, every link
// measured on all cores, rejection, the solve and the ring closures; or
// the camera path's links and solve.

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "global/camera_register.h"
#include "global/constants.h"
#include "global/global.h"

namespace cylmosaic::global {

// Carries a set of snapshots from nominal places to registered positions. planRegistration
// proposes links and sorts them into batches; registerSnapshots measures those batches while
// holding only the frames still needed, then either solves through solveRegistration or leaves
// links and solve to registerCameraLinks. Links, schedule and per-frame tables refer to snapshots
// by index, so their order must not change after planning. The per-frame figures come from
// indexLinks and have to be rebuilt once link statuses and residuals are final. unroundedPlace
// scales a position to pixels after lifting a negative angle by one turn, -10 becoming 350.
cv::Point2d unroundedPlace(const cv::Point2d& position, const cv::Point2d& scale) {
  const double x = position.x < 0 ? position.x + 360.0 : position.x;
  return {x * scale.x, position.y * scale.y};
}

// Starts from a fresh table, so it can be called again after links change. Each kept link counts
// for both of its frames, and a frame keeps the largest residual and the best confidence among
// them.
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

// False means that the frame has no kept link, and the residual is then just the default. Before
// indexLinks has filled the table, at() throws.
bool Registration::largestResidual(std::size_t snapshot, double& residual) const {
  const FrameLinks& p = perFrame.at(snapshot);
  residual = p.residual;
  return p.any;
}

double Registration::bestConfidence(std::size_t snapshot) const { return perFrame.at(snapshot).confidence; }

void keepOrReject(Link& link, const Measurement& m, const cv::Point2d& radius) {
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

namespace {

// Measures one link and decides whether it is kept before the solve.
void measureLink(Link& link, const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& fine,
                 const cv::Point2d& radius) {
  const cv::Mat& a = frames[static_cast<std::size_t>(link.first)];
  const cv::Mat& b = frames[static_cast<std::size_t>(link.second)];
  // An image that could not be read, or had the wrong size, arrives here as an empty matrix.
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
    // The coarse result replaces the fine one only if it is more confident; it may still be too
    // weak, which keepOrReject decides.
    if (coarse.found && coarse.confidence > m.confidence) m = coarse;
  }
  keepOrReject(link, m, radius);
}

}  // namespace

// A link belongs to the batch of its shallower frame, the lower of the two depth ranks divided by
// the batch size. With 2 frames per batch, a link between ranks 1 and 5 goes to batch 0, so a
// batch can also read frames ranked beyond its own.
LinkSchedule scheduleLinks(const std::vector<Link>& links, const std::vector<cv::Point2d>& places,
                           std::size_t framesPerBatch) {
  std::vector<std::size_t> order(places.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Stable, so frames at equal depth keep their input order and the schedule is repeatable.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return places[a].y < places[b].y; });
  std::vector<std::size_t> rank(places.size());
  // The inverse of order: order {2, 0, 1} gives frame 2 rank 0, frame 0 rank 1 and frame 1 rank 2.
  for (std::size_t k = 0; k < order.size(); ++k) rank[order[k]] = k;
  LinkSchedule s;
  s.lastBatch.assign(places.size(), -1);
  // A batch size of 0 is taken as 1, which avoids a division by zero.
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
    // Frames without links keep -1: they are in no batch, so they are neither read nor released.
    if (s.lastBatch[i] >= 0) s.releasedAfter[static_cast<std::size_t>(s.lastBatch[i])].push_back(i);
  }
  return s;
}

// Needs the same links, in the same order, that the schedule was built from, because batches hold
// link indices.
std::size_t peakHeldFrames(const LinkSchedule& schedule, const std::vector<Link>& links) {
  // Frames come in with the first batch that reads them and go after
  // their last: count the changes batch by batch.
  std::vector<long long> change(schedule.batches.size() + 1, 0);
  std::vector<int> first(schedule.lastBatch.size(), -1);
  for (std::size_t b = 0; b < schedule.batches.size(); ++b) {
    for (std::size_t k : schedule.batches[b]) {
      for (const int f : {links[k].first, links[k].second}) {
        const std::size_t i = static_cast<std::size_t>(f);
        if (first[i] < 0) first[i] = static_cast<int>(b);
      }
    }
  }
  for (std::size_t i = 0; i < first.size(); ++i) {
    if (first[i] < 0) continue;
    ++change[static_cast<std::size_t>(first[i])];
    // A frame still counts in its last batch and leaves in the one after, hence the extra slot in
    // change. Frames used in batches 0 to 0, 0 to 1 and 1 to 1 give changes 2, 0, -2 and a peak of
    // 2.
    --change[static_cast<std::size_t>(schedule.lastBatch[i]) + 1];
  }
  long long held = 0, peak = 0;
  for (std::size_t b = 0; b < schedule.batches.size(); ++b) {
    held += change[b];
    peak = std::max(peak, held);
  }
  return static_cast<std::size_t>(peak);
}

// Uses only places and options and reads no image, so registrationMemory can estimate the cost
// before any frame is loaded.
RegistrationPlan planRegistration(std::vector<Snapshot> snapshots, const RegisterOptions& options) {
  RegistrationPlan plan;
  plan.snapshots = std::move(snapshots);
  plan.nominal.reserve(plan.snapshots.size());
  for (const Snapshot& s : plan.snapshots) plan.nominal.push_back(s.nominal);
  plan.links = candidateLinks(plan.nominal, options.frameSize, options.turnPixels, kMinLinkOverlap);
  plan.schedule = scheduleLinks(plan.links, plan.nominal, kFramesPerBatch);
  plan.heldFrames = peakHeldFrames(plan.schedule, plan.links);
  return plan;
}

// An estimate in bytes, summed in doubles so that large sets cannot overflow an integer. It has to
// follow the way measureInBatches holds frames: a change there needs a change here.
RegistrationMemory registrationMemory(const RegistrationPlan& plan, const cv::Size& frameSize, int threads) {
  const double frames = static_cast<double>(plan.snapshots.size());
  const double links = static_cast<double>(plan.links.size());
  double names = 0;  // the sidecar and image paths
  for (const Snapshot& s : plan.snapshots) names += static_cast<double>(s.sidecar.size() + s.imagePath.size());
  // The average length of one name, as names adds up two per frame: a sidecar path of 40 and an
  // image path of 60 characters give 50.
  const double sidecarName = frames > 0 ? names / frames / 2 : 0;
  const double pixels = static_cast<double>(frameSize.width) * frameSize.height;
  RegistrationMemory m;
  // Each frame: its snapshot with its names, its lookup by sidecar, its
  // places and graph figures, its registration.csv row. Each link: itself
  // and its links.csv row, which names both sidecars.
  m.tables = frames * (kFrameTableBytes + 2 * names / std::max(frames, 1.0)) +
             links * (static_cast<double>(sizeof(Link)) + kLinkRowBytes + 2 * sidecarName);
  // Frames held with their features, and the work of each thread on one
  // link (coarse features of two frames, the shifted overlaps, the maps).
  m.frames = static_cast<double>(plan.heldFrames) * pixels * kHeldFrameBytesPerPixel +
             std::max(threads, 1) * pixels * kLinkWorkBytesPerPixel;
  // The normal matrix from its triplets, its factor, the right-hand sides.
  m.solve = (frames + 4 * links) * kTripletBytes + (frames + 2 * links) * kSolveBytesPerEntry + frames * kSolveBytesPerFrame;
  return m;
}

namespace {

// Twice the largest sensor error: both sidecars of a pair may be off.
cv::Point2d searchRadius(const RegisterOptions& options) {
  const cv::Point2d sensorError = options.camera.hasSensorError
                                      ? cv::Point2d(options.camera.sensorErrorX, options.camera.sensorErrorY)
                                      : cv::Point2d(options.sensorError, options.sensorError);
  // An error of 0.5 at a scale of 20 pixels per unit gives a radius of 20 pixels.
  return {2 * sensorError.x * options.scale.x, 2 * sensorError.y * options.scale.y};
}

using LinkMeasure = std::function<void(Link&, const std::vector<cv::Mat>&, const std::vector<cv::Mat>&)>;

// Batch by batch down the depth, so that only a band of frames is held:
// the frames a batch needs read (with their features) on all cores, its
// links measured on all cores, the frames no later batch needs let go.
void measureInBatches(std::vector<Link>& links, const std::vector<Snapshot>& snapshots, const LinkSchedule& schedule,
                      const RegisterOptions& options, const FrameReader& readFrame, const LinkMeasure& measure) {
  const std::size_t n = snapshots.size();
  std::vector<cv::Mat> frames(n), fine(n);
  // Set when a frame is first listed and never cleared, so a frame shared by several links is read
  // once and a failed read is not tried again.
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
    // Each task writes only the slots of its own frame, so no lock is needed. The reader is called
    // from several threads at once and must allow that.
    cv::parallel_for_(cv::Range(0, static_cast<int>(toRead.size())), [&](const cv::Range& range) {
      for (int k = range.start; k < range.end; ++k) {
        const std::size_t i = toRead[static_cast<std::size_t>(k)];
        frames[i] = readFrame(snapshots[i].imagePath);
        // A frame of another size would not fit the planned overlaps, so it is treated like one
        // that could not be read.
        if (frames[i].size() != options.frameSize) frames[i].release();
        if (!frames[i].empty()) fine[i] = features(frames[i], kFeatureSigma);
      }
    });
    // Starts only after the reading loop has returned, so the frames are complete and merely read
    // here. Each task changes its own link alone; measure must not write to shared state without a
    // lock.
    cv::parallel_for_(cv::Range(0, static_cast<int>(batch.size())), [&](const cv::Range& range) {
      for (int k = range.start; k < range.end; ++k) {
        measure(links[batch[static_cast<std::size_t>(k)]], frames, fine);
      }
    });
    // No later batch reads these frames, provided the schedule was made from this very list of
    // links.
    for (std::size_t i : schedule.releasedAfter[b]) {
      frames[i].release();
      fine[i].release();
    }
  }
}

}  // namespace

// Builds its own schedule from the links passed in and only measures: nothing is solved, and the
// results are left in the links.
void measureLinks(std::vector<Link>& links, const std::vector<Snapshot>& snapshots,
                  const RegisterOptions& options, const FrameReader& readFrame) {
  std::vector<cv::Point2d> nominal(snapshots.size());
  for (std::size_t i = 0; i < snapshots.size(); ++i) nominal[i] = snapshots[i].nominal;
  const cv::Point2d radius = searchRadius(options);
  measureInBatches(links, snapshots, scheduleLinks(links, nominal, kFramesPerBatch), options, readFrame,
                   [&](Link& link, const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& fine) {
                     measureLink(link, frames, fine, radius);
                   });
}

// Expects links that are already measured. The kept and dropped counts are added to what r holds,
// so they should start at zero, and every status other than Kept counts as dropped.
void solveRegistration(Registration& r, const RegisterOptions& options) {
  const std::size_t n = r.snapshots.size();
  std::vector<cv::Point2d> nominal(n);
  for (std::size_t i = 0; i < n; ++i) {
    nominal[i] = r.snapshots[i].nominal;
    // If two snapshots share a sidecar name, the later one wins the lookup.
    r.bySidecar[r.snapshots[i].sidecar] = i;
  }
  r.solved = solvePositions(nominal, r.links, defaultSolveOptions(options.turnPixels));
  r.closures = closureErrors(r.links, n, options.turnPixels);
  r.indexLinks();
  r.graph = linkGraph(r.links, nominal, options.frameSize.width, options.turnPixels);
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
  return registerSnapshots(planRegistration(std::move(snapshots), options), options, readFrame);
}

// Takes the plan apart by moving its members out, so the caller's copy is spent if it was moved
// in. The schedule points into r.links by index, so the links must not be reordered before
// measuring ends.
Registration registerSnapshots(RegistrationPlan plan, const RegisterOptions& options, const FrameReader& readFrame) {
  Registration r;
  r.snapshots = std::move(plan.snapshots);
  r.links = std::move(plan.links);
  const cv::Point2d radius = searchRadius(options);
  const LinkSchedule schedule = std::move(plan.schedule);
  if (options.camera.any()) {
    const std::vector<cv::Point2d> nominal = std::move(plan.nominal);
    // solveRegistration fills this lookup on the other path; it is not called here, so it is done
    // by hand.
    for (std::size_t i = 0; i < r.snapshots.size(); ++i) r.bySidecar[r.snapshots[i].sidecar] = i;
    // The batches are passed as a callback, so the camera path supplies its own measure for each
    // link. Every call runs the whole schedule and reads the frames anew, as nothing is held
    // between calls.
    registerCameraLinks(r, nominal, options, radius, [&](const LinkMeasure& measure) {
      measureInBatches(r.links, r.snapshots, schedule, options, readFrame, measure);
    });
    r.indexLinks();
    r.graph = linkGraph(r.links, nominal, options.frameSize.width, options.turnPixels);
    return r;
  }
  measureInBatches(r.links, r.snapshots, schedule, options, readFrame,
                   [&](Link& link, const std::vector<cv::Mat>& frames, const std::vector<cv::Mat>& fine) {
                     measureLink(link, frames, fine, radius);
                   });
  solveRegistration(r, options);
  return r;
}

}  // namespace cylmosaic::global
