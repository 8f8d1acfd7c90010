// What the link graph says of a registration: its blocks, the frames left
// without a kept link, rings around the turn that the dropped links broke,
// and the share of the measured links that were dropped.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "global/constants.h"
#include "global/global.h"

namespace cylmosaic::global {

const char* frameLinkText(FrameLinks state) {
  switch (state) {
    case FrameLinks::Linked: return "linked";
    case FrameLinks::Unlinked: return "unlinked";
    case FrameLinks::NothingToMatch: return "nothing to match";
    case FrameLinks::NoNeighbour: return "no neighbour";
  }
  return "";
}

bool measured(const Link& link) {
  return link.status != LinkStatus::NoImage && link.status != LinkStatus::NoTexture;
}

namespace {

// Union-find that also keeps, per frame, how many whole turns its own place
// lies from its root's along the links: a link whose two ends are already
// joined with another count of turns closes a ring around the turn.
class TurnSets {
 public:
  explicit TurnSets(std::size_t n) : parent_(n), turns_(n, 0) {
    std::iota(parent_.begin(), parent_.end(), std::size_t{0});
  }
  std::size_t root(std::size_t i) {
    // Two passes (no recursion: a long chain of frames is deep).
    std::size_t r = i;
    long long total = 0;
    while (parent_[r] != r) {
      total += turns_[r];
      r = parent_[r];
    }
    while (parent_[i] != r) {
      const std::size_t next = parent_[i];
      const long long step = turns_[i];
      parent_[i] = r;
      turns_[i] = total;
      total -= step;
      i = next;
    }
    return r;
  }
  // Turns from i's root to i.
  long long turnsOf(std::size_t i) {
    root(i);
    return parent_[i] == i ? 0 : turns_[i];
  }
  // Joins a and b, b lying `turns` whole turns from a; true when they were
  // joined already with another count (a ring).
  bool join(std::size_t a, std::size_t b, long long turns) {
    const std::size_t ra = root(a), rb = root(b);
    const long long ta = turnsOf(a), tb = turnsOf(b);
    if (ra == rb) return tb - ta != turns;
    parent_[rb] = ra;
    turns_[rb] = ta + turns - tb;
    return false;
  }

 private:
  std::vector<std::size_t> parent_;
  std::vector<long long> turns_;
};

// The rings of a set of links: per component root, whether it closes one.
std::vector<char> ringsOf(const std::vector<Link>& links, std::size_t frames, bool (*use)(const Link&),
                          TurnSets& sets) {
  std::vector<char> closes(frames, 0);
  std::vector<std::size_t> ringFrames;
  for (const Link& l : links) {
    if (!use(l)) continue;
    // Along the link the second frame lies `turns` whole turns on from
    // the first (its own place moved by them).
    if (sets.join(static_cast<std::size_t>(l.first), static_cast<std::size_t>(l.second), l.turns)) {
      ringFrames.push_back(static_cast<std::size_t>(l.first));
    }
  }
  for (std::size_t f : ringFrames) closes[sets.root(f)] = 1;
  return closes;
}

bool isKept(const Link& l) { return l.status == LinkStatus::Kept; }
bool isMeasured(const Link& l) { return measured(l); }

// Columns of the turn, [0, turnColumns), that `links` of one component
// cross: from the middle of the first frame to the middle of the second.
void crossings(const std::vector<Link>& links, const std::vector<cv::Point2d>& places, int frameWidth,
               long long turnColumns, bool (*use)(const Link&), const std::vector<char>& inComponent,
               std::vector<int>& count) {
  std::vector<int> change(static_cast<std::size_t>(turnColumns) + 1, 0);
  auto add = [&](long long from, long long to) {  // [from, to) inside [0, turnColumns)
    if (to <= from) return;
    ++change[static_cast<std::size_t>(from)];
    --change[static_cast<std::size_t>(to)];
  };
  for (const Link& l : links) {
    if (!use(l) || !inComponent[static_cast<std::size_t>(l.first)]) continue;
    const double start = places[static_cast<std::size_t>(l.first)].x + frameWidth / 2.0;
    const double a = std::min(start, start + l.nominalOffset.x);
    const double b = std::max(start, start + l.nominalOffset.x);
    const long long length = static_cast<long long>(std::ceil(b)) - static_cast<long long>(std::floor(a));
    if (length >= turnColumns) {
      add(0, turnColumns);
      continue;
    }
    long long from = static_cast<long long>(std::floor(a)) % turnColumns;
    if (from < 0) from += turnColumns;
    const long long to = from + length;
    if (to <= turnColumns) {
      add(from, to);
    } else {
      add(from, turnColumns);
      add(0, to - turnColumns);
    }
  }
  count.assign(static_cast<std::size_t>(turnColumns), 0);
  int running = 0;
  for (long long c = 0; c < turnColumns; ++c) {
    running += change[static_cast<std::size_t>(c)];
    count[static_cast<std::size_t>(c)] = running;
  }
}

}  // namespace

LinkGraph linkGraph(const std::vector<Link>& links, const std::vector<cv::Point2d>& places, int frameWidth,
                    double turnPixels) {
  const std::size_t n = places.size();
  LinkGraph g;
  g.block.assign(n, -1);
  g.state.assign(n, FrameLinks::NoNeighbour);
  std::vector<std::size_t> keptLinks(n, 0), measuredLinks(n, 0), anyLinks(n, 0);
  for (const Link& l : links) {
    for (const int f : {l.first, l.second}) {
      const std::size_t i = static_cast<std::size_t>(f);
      ++anyLinks[i];
      if (measured(l)) ++measuredLinks[i];
      if (isKept(l)) ++keptLinks[i];
    }
    if (measured(l)) {
      ++g.measuredLinks;
      if (!isKept(l)) ++g.droppedLinks;
    }
  }
  g.droppedShare = g.measuredLinks > 0 ? static_cast<double>(g.droppedLinks) / static_cast<double>(g.measuredLinks) : 0;
  for (std::size_t i = 0; i < n; ++i) {
    g.state[i] = keptLinks[i] > 0      ? FrameLinks::Linked
                 : measuredLinks[i] > 0 ? FrameLinks::Unlinked
                 : anyLinks[i] > 0      ? FrameLinks::NothingToMatch
                                        : FrameLinks::NoNeighbour;
    if (g.state[i] != FrameLinks::Linked) ++g.withoutKeptLink;
    if (g.state[i] == FrameLinks::Unlinked) ++g.unlinked;
  }

  TurnSets kept(n), measuredSets(n);
  const std::vector<char> keptRings = ringsOf(links, n, isKept, kept);
  const std::vector<char> measuredRings = ringsOf(links, n, isMeasured, measuredSets);
  // Blocks: frames joined by kept links, numbered by their first frame.
  std::vector<int> blockOfRoot(n, -1);
  for (std::size_t i = 0; i < n; ++i) {
    if (g.state[i] != FrameLinks::Linked) continue;
    const std::size_t r = kept.root(i);
    if (blockOfRoot[r] < 0) blockOfRoot[r] = static_cast<int>(g.blocks++);
    g.block[i] = blockOfRoot[r];
  }
  // The blocks the measured links alone would give the same frames: fewer
  // means that dropped links split them (frames far apart, a long sparse
  // survey, are blocks of their own either way).
  std::vector<char> counted(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (g.state[i] != FrameLinks::Linked) continue;
    const std::size_t r = measuredSets.root(i);
    if (!counted[r]) ++g.measuredBlocks;
    counted[r] = 1;
  }
  // A ring of measured links that no ring of kept links closes any more.
  std::vector<char> keptRingInComponent(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (keptRings[kept.root(i)]) keptRingInComponent[measuredSets.root(i)] = 1;
  }
  const long long turnColumns = static_cast<long long>(std::llround(turnPixels));
  for (std::size_t r = 0; r < n; ++r) {
    if (measuredSets.root(r) != r || !measuredRings[r] || keptRingInComponent[r]) continue;
    BrokenRing ring;
    std::vector<char> inComponent(n, 0);
    for (std::size_t i = 0; i < n; ++i) inComponent[i] = measuredSets.root(i) == r;
    if (turnColumns > 0) {
      std::vector<int> all, keptCount;
      crossings(links, places, frameWidth, turnColumns, isMeasured, inComponent, all);
      crossings(links, places, frameWidth, turnColumns, isKept, inComponent, keptCount);
      // Runs of columns that measured links cross and no kept one does.
      for (long long c = 0; c < turnColumns; ++c) {
        const bool torn = all[static_cast<std::size_t>(c)] > 0 && keptCount[static_cast<std::size_t>(c)] == 0;
        if (!torn) continue;
        if (!ring.tears.empty() && ring.tears.back().second == c) {
          ring.tears.back().second = c + 1;
        } else {
          ring.tears.emplace_back(c, c + 1);
        }
      }
      // A run through the last column goes on at column 0.
      if (ring.tears.size() > 1 && ring.tears.front().first == 0 && ring.tears.back().second == turnColumns) {
        ring.tears.back().second = turnColumns + ring.tears.front().second;
        ring.tears.erase(ring.tears.begin());
      }
    }
    g.brokenRings.push_back(ring);
  }
  return g;
}

bool LinkGraph::troubled() const {
  return unlinked > 0 || blocks > measuredBlocks || !brokenRings.empty() || droppedShare > kMaxDroppedShare;
}

}  // namespace cylmosaic::global
