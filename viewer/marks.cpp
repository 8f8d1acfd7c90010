// The viewer's marks from the run's records: pure functions.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "global/global.h"
#include "viewer/constants.h"
#include "viewer/viewer.h"

namespace cylmosaic::viewer {

// Frames kept at their nominal place are left out, so their scores do not shift the scale the
// others are judged by. Without any other frame the median is 0, which classify and describe take
// as no scale at all.
double medianScore(const std::vector<RegistrationRecord>& records) {
  std::vector<double> scores;
  for (const RegistrationRecord& r : records) {
    if (!r.keptNominal) scores.push_back(r.score);
  }
  if (scores.empty()) return 0;
  const std::size_t middle = scores.size() / 2;
  // Only the middle element needs its sorted place. Everything before it is then no larger, so for
  // an even count the largest of that part is the other middle value: 0.2, 0.4, 0.6, 0.9 give
  // upper 0.6, lower 0.4 and a median of 0.5.
  std::nth_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(middle), scores.end());
  const double upper = scores[middle];
  if (scores.size() % 2 == 1) return upper;
  const double lower = *std::max_element(scores.begin(), scores.begin() + static_cast<std::ptrdiff_t>(middle));
  return (lower + upper) / 2;
}

FrameClass classify(const RegistrationRecord& record, double median, const cv::Size& frame) {
  // The order of the tests is the rule: a lost link outweighs everything, a residual outweighs the
  // score and the move, and those two count only for a frame that has neither and was not kept at
  // its nominal place.
  if (record.unlinked) return FrameClass::Poor;
  if (record.hasResidual) {
    // Negated so that a NaN residual is poor. With limits 1 and 3, a residual of 2 pixels is fair
    // and exactly 3 is still fair.
    if (!(record.largestResidual <= kPoorResidual)) return FrameClass::Poor;
    return record.largestResidual <= kFairResidual ? FrameClass::Good : FrameClass::Fair;
  }
  if (record.keptNominal) return FrameClass::Nominal;
  // How far it moved, in frame widths and heights; the larger of the two.
  const cv::Point offset = record.matched - record.nominal;
  // The floor of 1 avoids a division by zero for an empty frame size. A move of 300 columns in a
  // frame 1000 wide is 0.3, which is fair at best.
  const double moved = std::max(std::abs(static_cast<double>(offset.x)) / std::max(frame.width, 1),
                                std::abs(static_cast<double>(offset.y)) / std::max(frame.height, 1));
  // Without a positive median every score counts as usual.
  const double relative = median > 0 ? record.score / median : 1.0;
  // Either measure alone is enough to lower the class. The limits themselves belong to the better
  // class: a relative score of exactly 0.25 is fair, not poor.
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

std::map<std::string, LinkTally> tallyLinks(const global::Registration& registration) {
  std::map<std::string, LinkTally> tallies;
  for (const global::Link& l : registration.links) {
    // Each link counts once at both of its ends, so the tallies of all frames add up to twice the
    // number of links. A frame without links gets no entry.
    for (const int end : {l.first, l.second}) {
      LinkTally& t = tallies[registration.snapshots[static_cast<std::size_t>(end)].sidecar];
      if (l.status == global::LinkStatus::Kept) {
        ++t.kept;
      } else {
        ++t.rejected;
        ++t.reasons[global::statusText(l.status)];
      }
    }
  }
  return tallies;
}

namespace {

// Rejections that say the frame has nothing to match, not that it is misplaced.
bool nothingToMatch(const std::string& reason) {
  return reason == global::statusText(global::LinkStatus::NoTexture) ||
         reason == global::statusText(global::LinkStatus::NoImage);
}

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string noKeptLinkReason(const LinkTally& tally) {
  // Past this line at least one rejection was counted, and tallyLinks files each one under a
  // reason, so there is an element for max_element to find. On equal counts the first reason in
  // the container's order is named.
  if (tally.kept > 0 || tally.rejected == 0) return "";
  const auto most = std::max_element(tally.reasons.begin(), tally.reasons.end(),
                                     [](const auto& a, const auto& b) { return a.second < b.second; });
  return "no link kept: " + std::to_string(tally.rejected) + " rejected, " + most->first;
}

namespace {

// Words for a registered frame's colour and its rank among problems.
void describe(FrameMark& m, const RegistrationRecord& r, double median, const cv::Size& frame) {
  // The branches follow the same order as classify, so that the words explain the colour it chose;
  // change the two together.
  if (r.hasResidual) {
    m.reason = formatted("largest link residual %.2f px", r.largestResidual);
    // A residual at the poor limit ranks 1, one of 6 pixels ranks 2.
    m.badness = r.largestResidual / kPoorResidual;
    return;
  }
  if (r.keptNominal) {
    m.reason = "nothing to match: kept at its nominal place";
    return;
  }
  const cv::Point offset = r.matched - r.nominal;
  const double moved = std::max(std::abs(static_cast<double>(offset.x)) / std::max(frame.width, 1),
                                std::abs(static_cast<double>(offset.y)) / std::max(frame.height, 1));
  const double relative = median > 0 ? r.score / median : 1.0;
  // The text names the measure that is worse against its own poor limit. A move of 0.4 scores 0.4
  // / 0.5 = 0.8 and a relative score of 0.4 scores 0.25 / 0.4 = 0.625, so the move is named; with
  // a move of 0.3 (0.6) the score would be.
  if (m.colour == FrameClass::Good) {
    m.reason = "clear match";
  } else if (moved > kFairOffset && moved / kPoorOffset >= (kPoorScore / std::max(relative, 1e-9))) {
    m.reason = formatted("moved %.2f of a frame from its nominal place", moved);
  } else {
    m.reason = formatted("match score %.2f of the run's median", relative);
  }
  // Far moves and weak scores on one scale: 1 at the poor limits.
  m.badness = std::max(moved / kPoorOffset, kPoorScore / std::max(relative, 1e-9));
}

}  // namespace

std::string pagePath(const std::string& sidecarPath, const std::string& inputDirectory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path file = fs::absolute(sidecarPath, ec);
  const fs::path dir = fs::absolute(inputDirectory.empty() ? "." : inputDirectory, ec);
  // Works on the text of the paths alone: neither file has to exist and symbolic links are not
  // followed.
  const fs::path relative = file.lexically_normal().lexically_relative(dir.lexically_normal());
  // Compares the whole first component, so a folder whose name merely begins with two dots still
  // counts as inside. A sidecar outside the input directory is shown by its file name only.
  if (!relative.empty() && *relative.begin() != "..") return relative.generic_string();
  return fs::path(sidecarPath).filename().string();
}

std::vector<std::size_t> problemOrder(const ViewerInput& input) {
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < input.frames.size(); ++i) {
    const FrameClass c = input.frames[i].colour;
    if (c == FrameClass::Poor || c == FrameClass::Skipped) order.push_back(i);
  }
  // Stable, so frames of equal badness, such as the skipped ones, keep their order in
  // input.frames. The result holds indices into that vector.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return input.frames[a].badness > input.frames[b].badness;
  });
  return order;
}

// The origin fields keep their zeros: column 0 is angle 0 and row 0 is depth 0.
MosaicMap mapOf(const ViewerInput& input, const RunContext& context, const RunSettings& settings) {
  MosaicMap map;
  map.canvas = input.canvas;
  map.frame = input.frame;
  map.pixelsPerDegree = context.pixelsPerDegree;
  map.pixelsPerDepthUnit = context.pixelsPerDepthUnit;
  map.turnPixels = kFullTurn * context.pixelsPerDegree;
  std::vector<cv::Point> places;
  places.reserve(input.frames.size());
  for (const FrameMark& m : input.frames) {
    // A skipped frame is not part of the mosaic, so its place must not widen the content box.
    if (m.kind != FrameKind::Skipped) places.push_back(m.place);
  }
  map.content = contentBox(places, input.frame, input.canvas);
  map.mode = input.summary.global ? "global" : "canvas";
  map.diameter = settings.diameter;
  map.version = CYLMOSAIC_VERSION;
  // Only the options that shape the mosaic: the paths of the same mosaic
  // (fast or reference, in memory or on disk) and the extra outputs leave
  // the map as it is.
  map.options = {{"input", settings.inputDirectory},
                 {"frame-size", std::to_string(settings.requestedWidth) + "x" + std::to_string(settings.requestedHeight)},
                 {"registration", input.summary.global ? "global" : "canvas"}};
  if (settings.diameter > 0) map.options.emplace_back("diameter", formatted("%.15g", settings.diameter));
  return map;
}

ViewerInput buildInput(const std::vector<RegistrationRecord>& records, const RunSummary& summary,
                       const cv::Size& frame, const global::Registration* global) {
  ViewerInput input;
  input.canvas = summary.canvasSize;
  input.frame = frame;
  // Needed before the loop over the records, where both classify and describe measure against it.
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
    // These frames were never moved by registration, so their nominal place also serves as their
    // final one.
    input.frames.push_back(mark(kind, colour, m.sidecarPath, m.nominal, m.nominal));
    input.frames.back().cause = m.cause;
  };
  for (const MemberPlace& m : summary.placedMembers) unregistered(m, FrameKind::Placed, FrameClass::Placed);
  std::map<std::string, LinkTally> tallies;
  // Without global registration the tallies stay empty and the marks keep what classify and
  // describe gave them.
  if (global) tallies = tallyLinks(*global);
  for (const RegistrationRecord& r : records) {
    FrameMark m = mark(FrameKind::Registered, classify(r, input.medianScore, frame), r.sidecarPath,
                       r.nominal, r.matched);
    describe(m, r, input.medianScore, frame);
    if (global) {
      const auto found = tallies.find(r.sidecarPath);
      // A frame with no links at all gets a zero tally, for which noKeptLinkReason is empty, so
      // its colour and words stand.
      const LinkTally tally = found == tallies.end() ? LinkTally{} : found->second;
      m.linksKept = static_cast<int>(tally.kept);
      m.linksRejected = static_cast<int>(tally.rejected);
      const std::string unlinked = noKeptLinkReason(tally);
      // Must follow describe, since it replaces the colour, reason and badness set there. If every
      // rejection says there was nothing to match, the frame is nominal and problemOrder leaves it
      // out. Otherwise it is poor: 4 rejections give 2004, ahead of a skipped frame's 1000.
      if (!unlinked.empty()) {
        const bool blank = std::all_of(tally.reasons.begin(), tally.reasons.end(),
                                       [](const auto& reason) { return nothingToMatch(reason.first); });
        m.colour = blank ? FrameClass::Nominal : FrameClass::Poor;
        m.reason = unlinked;
        // Above every frame that kept a link, more rejections first.
        m.badness = blank ? 0 : kUnlinkedBadness + static_cast<double>(tally.rejected);
      }
    }
    m.number = r.number;
    m.evaluated = r.evaluated;
    m.score = r.score;
    m.keptNominal = r.keptNominal;
    m.unlinked = r.unlinked;
    m.hasResidual = r.hasResidual;
    m.largestResidual = r.largestResidual;
    input.frames.push_back(m);
  }
  for (const MemberPlace& m : summary.skippedMembers) {
    unregistered(m, FrameKind::Skipped, FrameClass::Skipped);
    // The page shows the cause itself: the reason stays empty.
    input.frames.back().badness = kSkippedBadness;
  }
  for (FrameMark& m : input.frames) {
    if (m.kind == FrameKind::Placed) m.reason = "first of its group, at its nominal place";
  }
  if (global) {
    // Links refer to snapshots, the page's links to positions in input.frames. The table is built
    // once all frames are in; adding or reordering frames afterwards would break the links.
    std::map<std::string, int> indexOf;
    for (std::size_t i = 0; i < input.frames.size(); ++i) {
      if (input.frames[i].kind != FrameKind::Skipped) indexOf[input.frames[i].sidecarPath] = static_cast<int>(i);
    }
    for (const global::Link& l : global->links) {
      const auto a = indexOf.find(global->snapshots[static_cast<std::size_t>(l.first)].sidecar);
      const auto b = indexOf.find(global->snapshots[static_cast<std::size_t>(l.second)].sidecar);
      // Skipped frames are not in the table, so a link that touches one is dropped.
      if (a == indexOf.end() || b == indexOf.end()) continue;
      // Rejected links are passed on too, told apart by their status text.
      input.links.push_back({a->second, b->second, l.offset, l.confidence, l.hasResidual, l.residual,
                             global::statusText(l.status)});
    }
  }
  return input;
}

}  // namespace cylmosaic::viewer
