// The viewer's marks from the run's records: pure functions.

#include <algorithm>
#include <cmath>

#include "viewer/constants.h"
#include "viewer/viewer.h"

namespace cylmosaic::viewer {

double medianScore(const std::vector<RegistrationRecord>& records) {
  std::vector<double> scores;
  for (const RegistrationRecord& r : records) {
    if (!r.keptNominal) scores.push_back(r.score);
  }
  if (scores.empty()) return 0;
  const std::size_t middle = scores.size() / 2;
  std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(middle), scores.end());
  const double upper = scores[middle];
  if (scores.size() % 2 == 1) return upper;
  const double lower = *std::max_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2;
}

FrameClass classify(const RegistrationRecord& record, double median, const cv::Size& frame) {
  if (record.unlinked) return FrameClass::Poor;
  if (record.hasResidual) {
    if (!(record.largestResidual <= kPoorResidual)) return FrameClass::Poor;
    return record.largestResidual <= kFairResidual ? FrameClass::Good : FrameClass::Fair;
  }
  if (record.keptNominal) return FrameClass::Nominal;
  // How far it moved, in frame widths and heights; the larger of the two.
  const cv::Point offset = record.matched - record.nominal;
  const double moved = std::max(std::abs(static_cast<double>(offset.x)) / std::max(frame.width, 1),
                                std::abs(static_cast<double>(offset.y)) / std::max(frame.height, 1));
  // Without a positive median every score counts as usual.
  const double relative = median > 0 ? record.score / median : 1.0;
  if (relative < kPoorScore || moved > kPoorOffset) return FrameClass::Poor;
  if (relative < kFairScore || moved > kFairOffset) return FrameClass::Fair;
  return FrameClass::Good;
}

const char* className(FrameClass colour) {
  switch (colour) {
    case FrameClass::Good: return "good";
    case FrameClass::Fair: return "fair";
    case FrameClass::Poor: return "poor";
    case FrameClass::Nominal: return "nominal";
    case FrameClass::Placed: return "placed";
    case FrameClass::Skipped: return "skipped";
  }
  return "good";
}

ViewerInput buildInput(const std::vector<RegistrationRecord>& records, const RunSummary& summary,
                       const cv::Size& frame) {
  ViewerInput input;
  input.canvas = summary.canvasSize;
  input.frame = frame;
  input.medianScore = medianScore(records);
  input.summary = {summary.loaded, summary.groups, summary.singletons,
                   summary.placed, summary.registered, summary.skipped};
  if (summary.globalRegistration) {
    input.summary.global = true;
    input.summary.linksKept = summary.linksKept;
    input.summary.linksDropped = summary.linksDropped;
    input.summary.blocks = summary.linkBlocks;
    input.summary.unlinked = summary.unlinkedFrames;
    input.summary.brokenRings = summary.brokenRings;
    input.summary.droppedShare = summary.droppedLinkShare;
    input.closureErrors = summary.closureErrors;
  }
  input.frames.reserve(summary.placedMembers.size() + records.size() + summary.skippedMembers.size());
  auto mark = [](FrameKind kind, FrameClass colour, const std::string& path, const cv::Point& nominal,
                 const cv::Point& place) {
    FrameMark m;
    m.kind = kind;
    m.colour = colour;
    m.sidecarPath = path;
    m.nominal = nominal;
    m.place = place;
    return m;
  };
  auto unregistered = [&](const MemberPlace& m, FrameKind kind, FrameClass colour) {
    input.frames.push_back(mark(kind, colour, m.sidecarPath, m.nominal, m.nominal));
    input.frames.back().cause = m.cause;
  };
  for (const MemberPlace& m : summary.placedMembers) unregistered(m, FrameKind::Placed, FrameClass::Placed);
  for (const RegistrationRecord& r : records) {
    FrameMark m = mark(FrameKind::Registered, classify(r, input.medianScore, frame), r.sidecarPath,
                       r.nominal, r.matched);
    m.number = r.number;
    m.evaluated = r.evaluated;
    m.score = r.score;
    m.keptNominal = r.keptNominal;
    m.unlinked = r.unlinked;
    m.hasResidual = r.hasResidual;
    m.largestResidual = r.largestResidual;
    input.frames.push_back(m);
  }
  for (const MemberPlace& m : summary.skippedMembers) unregistered(m, FrameKind::Skipped, FrameClass::Skipped);
  return input;
}

}  // namespace cylmosaic::viewer
