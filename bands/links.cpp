// A band's links: its frames in runs of rows, each run with the frames
// within a link's reach below it, their candidate pairs, the pairs the run
// owns measured. A band holds one run's frames and links at a time.

#include <algorithm>
#include <numeric>

#include "bands/bands.h"
#include "bands/constants.h"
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

void measureBand(const Plan& plan, std::size_t band, const global::FrameReader& read, const LinkSink& sink,
                 std::size_t runFrames) {
  const std::vector<global::Snapshot>& all = plan.snapshots;
  const double reachY = plan.frame.height - global::kMinLinkOverlap;
  // Every frame by depth (then number), as the candidates are found.
  std::vector<std::size_t> byDepth(all.size());
  std::iota(byDepth.begin(), byDepth.end(), std::size_t{0});
  std::stable_sort(byDepth.begin(), byDepth.end(),
                   [&](std::size_t a, std::size_t b) { return all[a].nominal.y < all[b].nominal.y; });
  std::size_t at = 0;
  while (at < byDepth.size() && bandOf(plan.bands, all[byDepth[at]].nominal.y) < band) ++at;
  while (at < byDepth.size() && bandOf(plan.bands, all[byDepth[at]].nominal.y) == band) {
    // One run of the band's frames: runFrames of them, and those at the
    // same depth as the last.
    std::size_t end = std::min(byDepth.size(), at + std::max<std::size_t>(runFrames, 1));
    while (end < byDepth.size() && all[byDepth[end]].nominal.y == all[byDepth[end - 1]].nominal.y) ++end;
    while (end > at && bandOf(plan.bands, all[byDepth[end - 1]].nominal.y) != band) --end;
    const double deepest = all[byDepth[end - 1]].nominal.y;
    std::size_t reach = end;
    while (reach < byDepth.size() && all[byDepth[reach]].nominal.y - deepest <= reachY) ++reach;
    // The run and its reach in the survey's order, so that ties in depth
    // fall as they do for the whole survey.
    std::vector<std::size_t> members(byDepth.begin() + static_cast<std::ptrdiff_t>(at),
                                     byDepth.begin() + static_cast<std::ptrdiff_t>(reach));
    std::sort(members.begin(), members.end());
    std::vector<char> owned(members.size(), 0);
    std::vector<global::Snapshot> local;
    std::vector<cv::Point2d> places;
    local.reserve(members.size());
    for (std::size_t k = 0; k < members.size(); ++k) {
      local.push_back(all[members[k]]);
      places.push_back(all[members[k]].nominal);
    }
    const double shallowest = all[byDepth[at]].nominal.y;
    for (std::size_t k = 0; k < members.size(); ++k) {
      const double y = all[members[k]].nominal.y;
      // In the run: between its first and last frame by depth order.
      owned[k] = y >= shallowest && y <= deepest && bandOf(plan.bands, y) == band;
    }
    // A frame at the run's shallowest or deepest depth may belong to the
    // run before or after only when the run was cut inside a depth, which
    // the cut above never does.
    std::vector<global::Link> links;
    for (const global::Link& l :
         global::candidateLinks(places, plan.frame, plan.options.turnPixels, global::kMinLinkOverlap)) {
      const std::size_t i = static_cast<std::size_t>(l.first), j = static_cast<std::size_t>(l.second);
      const std::size_t s = shallower(all, members[i], members[j]) == members[i] ? i : j;
      if (owned[s]) links.push_back(l);
    }
    global::measureLinks(links, local, plan.options, read);
    for (global::Link& l : links) {
      l.first = static_cast<int>(members[static_cast<std::size_t>(l.first)]);
      l.second = static_cast<int>(members[static_cast<std::size_t>(l.second)]);
    }
    sink(std::move(links));
    at = end;
  }
}

std::vector<global::Link> measureBand(const Plan& plan, std::size_t band, const global::FrameReader& read) {
  std::vector<global::Link> all;
  measureBand(
      plan, band, read, [&](std::vector<global::Link>&& links) { all.insert(all.end(), links.begin(), links.end()); },
      kLinkRunFrames);
  return all;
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
