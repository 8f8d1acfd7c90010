// A band's links: the frames it owns and those within a link's reach below
// them, their candidate pairs, the pairs the band owns measured.

#include <algorithm>

#include "bands/bands.h"
#include "global/constants.h"

namespace cylmosaic::bands {

namespace {

// The shallower of two frames in the survey's depth order (depth, then number).
std::size_t shallower(const std::vector<global::Snapshot>& s, std::size_t i, std::size_t j) {
  const double yi = s[i].nominal.y, yj = s[j].nominal.y;
  if (yi != yj) return yi < yj ? i : j;
  return std::min(i, j);
}

}  // namespace

std::vector<global::Link> measureBand(const Plan& plan, std::size_t band, const global::FrameReader& read) {
  const std::vector<global::Snapshot>& all = plan.snapshots;
  const double reachY = plan.frame.height - global::kMinLinkOverlap;
  double deepestOwned = -1e300;
  bool owns = false;
  for (const global::Snapshot& s : all) {
    if (bandOf(plan.bands, s.nominal.y) == band) {
      deepestOwned = std::max(deepestOwned, s.nominal.y);
      owns = true;
    }
  }
  if (!owns) return {};
  // The band's frames and, below them, every frame one of them may link to;
  // in the survey's order, so that ties in depth fall as they do for all.
  std::vector<std::size_t> members;
  std::vector<global::Snapshot> local;
  std::vector<cv::Point2d> places;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::size_t b = bandOf(plan.bands, all[i].nominal.y);
    if (b == band || (b > band && all[i].nominal.y - deepestOwned <= reachY)) {
      members.push_back(i);
      local.push_back(all[i]);
      places.push_back(all[i].nominal);
    }
  }
  std::vector<global::Link> candidates =
      global::candidateLinks(places, plan.frame, plan.options.turnPixels, global::kMinLinkOverlap);
  std::vector<global::Link> owned;
  for (const global::Link& l : candidates) {
    const std::size_t i = members[static_cast<std::size_t>(l.first)];
    const std::size_t j = members[static_cast<std::size_t>(l.second)];
    if (bandOf(plan.bands, all[shallower(all, i, j)].nominal.y) == band) owned.push_back(l);
  }
  global::measureLinks(owned, local, plan.options, read);
  for (global::Link& l : owned) {
    l.first = static_cast<int>(members[static_cast<std::size_t>(l.first)]);
    l.second = static_cast<int>(members[static_cast<std::size_t>(l.second)]);
  }
  return owned;
}

global::Registration solveBands(const Plan& plan, std::vector<global::Link> links) {
  std::sort(links.begin(), links.end(), [](const global::Link& a, const global::Link& b) {
    return a.first != b.first ? a.first < b.first : a.second < b.second;
  });
  global::Registration r;
  r.snapshots = plan.snapshots;
  r.links = std::move(links);
  global::solveRegistration(r, plan.options);
  return r;
}

}  // namespace cylmosaic::bands
