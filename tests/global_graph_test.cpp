// The link graph's report on small made-up sets of links: blocks, frames
// without a kept link, rings around the turn that dropped links broke (and
// where), and the share of the measured links dropped.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "global/constants.h"
#include "global/global.h"

namespace global = cylmosaic::global;
using global::FrameLinks;
using global::LinkStatus;

namespace {

global::Link link(int a, int b, const cv::Point2d& nominal, int turns = 0) {
  global::Link l;
  l.first = a;
  l.second = b;
  l.turns = turns;
  l.nominalOffset = nominal;
  l.offset = nominal;
  l.weight = 1;
  return l;
}

// A row of `n` frames 150 px wide, 100 px apart, around a turn of n * 100
// px: each linked to the next, the last to the first across the seam.
struct Ring {
  std::vector<cv::Point2d> places;
  std::vector<global::Link> links;
  double turn = 0;
};

Ring ring(int n) {
  Ring r;
  r.turn = 100.0 * n;
  for (int i = 0; i < n; ++i) r.places.emplace_back(100.0 * i, 50);
  for (int i = 0; i + 1 < n; ++i) r.links.push_back(link(i, i + 1, {100, 0}));
  r.links.push_back(link(0, n - 1, {-100, 0}, -1));
  return r;
}

// A grid of cols x rows frames 100 px apart, linked right and down; no turn.
struct Grid {
  std::vector<cv::Point2d> places;
  std::vector<global::Link> links;
};

Grid grid(int cols, int rows) {
  Grid g;
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) g.places.emplace_back(100.0 * i, 100.0 * j);
  }
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      const int k = j * cols + i;
      if (i + 1 < cols) g.links.push_back(link(k, k + 1, {100, 0}));
      if (j + 1 < rows) g.links.push_back(link(k, k + cols, {0, 100}));
    }
  }
  return g;
}

void setStatus(std::vector<global::Link>& links, const std::function<bool(const global::Link&)>& which,
               LinkStatus status) {
  for (global::Link& l : links) {
    if (which(l)) l.status = status;
  }
}

auto touches(int frame) {
  return [frame](const global::Link& l) { return l.first == frame || l.second == frame; };
}

struct GridCase {
  const char* name;
  std::function<void(std::vector<global::Link>&)> spoil;
  std::size_t blocks, measuredBlocks, withoutKeptLink, unlinked;
  double droppedShare;
  bool troubled;
  std::vector<FrameLinks> states;  // of frames 0 and 4 (the middle of 3 x 3)
};

class LinkGraphOfAGrid : public testing::TestWithParam<GridCase> {};

TEST_P(LinkGraphOfAGrid, BlocksFramesAndShare) {
  const GridCase c = GetParam();
  Grid g = grid(3, 3);  // 12 links
  c.spoil(g.links);
  const global::LinkGraph r = global::linkGraph(g.links, g.places, 150, 0);
  EXPECT_EQ(r.blocks, c.blocks);
  EXPECT_EQ(r.measuredBlocks, c.measuredBlocks);
  EXPECT_EQ(r.withoutKeptLink, c.withoutKeptLink);
  EXPECT_EQ(r.unlinked, c.unlinked);
  EXPECT_NEAR(r.droppedShare, c.droppedShare, 1e-12);
  EXPECT_EQ(r.troubled(), c.troubled);
  EXPECT_TRUE(r.brokenRings.empty());
  EXPECT_EQ(r.state[0], c.states[0]);
  EXPECT_EQ(r.state[4], c.states[1]);
  ASSERT_EQ(r.block.size(), 9u);
  for (std::size_t i = 0; i < 9; ++i) EXPECT_EQ(r.block[i] < 0, r.state[i] != FrameLinks::Linked) << i;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkGraphOfAGrid,
    testing::Values(
        GridCase{"allKept", [](std::vector<global::Link>&) {}, 1, 1, 0, 0, 0.0, false,
                 {FrameLinks::Linked, FrameLinks::Linked}},
        // The middle frame's sidecar far off: its four links dropped.
        GridCase{"middleUnlinked",
                 [](std::vector<global::Link>& l) { setStatus(l, touches(4), LinkStatus::FarFromNominal); }, 1, 1,
                 1, 1, 4.0 / 12, true, {FrameLinks::Linked, FrameLinks::Unlinked}},
        // Without texture the middle frame has nothing to match: no fault.
        GridCase{"middleWithoutTexture",
                 [](std::vector<global::Link>& l) { setStatus(l, touches(4), LinkStatus::NoTexture); }, 1, 1, 1, 0,
                 0.0, false, {FrameLinks::Linked, FrameLinks::NothingToMatch}},
        // The links between the first column and the rest dropped: two blocks
        // where the measured links made one.
        GridCase{"splitByDroppedLinks",
                 [](std::vector<global::Link>& l) {
                   setStatus(l, [](const global::Link& k) { return k.first % 3 == 0 && k.second == k.first + 1; },
                             LinkStatus::LargeResidual);
                 },
                 2, 1, 0, 0, 3.0 / 12, true, {FrameLinks::Linked, FrameLinks::Linked}},
        // The same links without texture: two blocks either way, no fault.
        GridCase{"apartWithoutTexture",
                 [](std::vector<global::Link>& l) {
                   setStatus(l, [](const global::Link& k) { return k.first % 3 == 0 && k.second == k.first + 1; },
                             LinkStatus::NoTexture);
                 },
                 2, 2, 0, 0, 0.0, false, {FrameLinks::Linked, FrameLinks::Linked}},
        // Exactly a quarter dropped is still within bounds, a third is not.
        GridCase{"aQuarterDropped",
                 [](std::vector<global::Link>& l) {
                   for (std::size_t k : {0u, 4u, 8u}) l[k].status = LinkStatus::LowConfidence;
                 },
                 1, 1, 0, 0, 0.25, false, {FrameLinks::Linked, FrameLinks::Linked}},
        GridCase{"aThirdDropped",
                 [](std::vector<global::Link>& l) {
                   for (std::size_t k : {0u, 4u, 8u, 11u}) l[k].status = LinkStatus::LowConfidence;
                 },
                 1, 1, 0, 0, 4.0 / 12, true, {FrameLinks::Linked, FrameLinks::Linked}},
        GridCase{"noneMeasured",
                 [](std::vector<global::Link>& l) { setStatus(l, [](const global::Link&) { return true; },
                                                              LinkStatus::NoTexture); },
                 0, 0, 9, 0, 0.0, false, {FrameLinks::NothingToMatch, FrameLinks::NothingToMatch}}),
    [](const testing::TestParamInfo<GridCase>& p) { return std::string(p.param.name); });

TEST(LinkGraph, AFrameWithoutAnyLinkHasNoNeighbour) {
  const global::LinkGraph r = global::linkGraph({link(0, 1, {100, 0})}, {{0, 0}, {100, 0}, {5000, 0}}, 150, 0);
  EXPECT_EQ(r.state[2], FrameLinks::NoNeighbour);
  EXPECT_EQ(r.block, (std::vector<int>{0, 0, -1}));
  EXPECT_EQ(r.withoutKeptLink, 1u);
  EXPECT_FALSE(r.troubled());
}

struct RingCase {
  const char* name;
  std::vector<int> dropped;  // links (k: from frame k to k + 1; the last closes across the seam)
  std::vector<std::pair<long long, long long>> tears;
  bool broken;
};

class LinkGraphOfARing : public testing::TestWithParam<RingCase> {};

// A ring of 12 frames around a turn of 1200 px; the middle of frame k is
// at column 100 k + 75.
TEST_P(LinkGraphOfARing, BrokenWhereNoKeptLinkCrosses) {
  const RingCase c = GetParam();
  Ring r = ring(12);
  for (int k : c.dropped) r.links[static_cast<std::size_t>(k)].status = LinkStatus::LargeResidual;
  const global::LinkGraph g = global::linkGraph(r.links, r.places, 150, r.turn);
  EXPECT_EQ(g.blocks, 1u);
  ASSERT_EQ(g.brokenRings.size(), c.broken ? 1u : 0u);
  EXPECT_EQ(g.troubled(), c.broken);
  if (c.broken) {
    EXPECT_EQ(g.brokenRings[0].tears, c.tears);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LinkGraphOfARing,
    testing::Values(RingCase{"closed", {}, {}, false},
                    RingCase{"tornBetweenFiveAndSix", {5}, {{575, 675}}, true},
                    RingCase{"tornAtTheSeam", {11}, {{1175, 1275}}, true},
                    RingCase{"tornBetweenZeroAndOne", {0}, {{75, 175}}, true}),
    [](const testing::TestParamInfo<RingCase>& p) { return std::string(p.param.name); });

TEST(LinkGraph, TwoRowsStayARingWhileOneRowCloses) {
  // Two rings one above the other, joined frame by frame; one row torn:
  // the other row still closes the ring, so nothing is broken.
  Ring top = ring(12);
  std::vector<cv::Point2d> places = top.places;
  std::vector<global::Link> links = top.links;
  for (int i = 0; i < 12; ++i) places.emplace_back(100.0 * i, 150);
  for (const global::Link& l : ring(12).links) links.push_back(link(l.first + 12, l.second + 12, l.nominalOffset, l.turns));
  for (int i = 0; i < 12; ++i) links.push_back(link(i, i + 12, {0, 100}));
  links[5].status = LinkStatus::LargeResidual;
  global::LinkGraph g = global::linkGraph(links, places, 150, 1200);
  EXPECT_TRUE(g.brokenRings.empty());
  // Torn in the other row elsewhere: a way around still goes from one row
  // to the other between the tears.
  links[12 + 8].status = LinkStatus::LargeResidual;
  g = global::linkGraph(links, places, 150, 1200);
  EXPECT_TRUE(g.brokenRings.empty());
  // Torn in both rows at the same place: broken there.
  links[12 + 8].status = LinkStatus::Kept;
  links[12 + 5].status = LinkStatus::LargeResidual;
  g = global::linkGraph(links, places, 150, 1200);
  ASSERT_EQ(g.brokenRings.size(), 1u);
  EXPECT_EQ(g.brokenRings[0].tears, (std::vector<std::pair<long long, long long>>{{575, 675}}));
}

TEST(LinkGraph, WarningsNameTheSidecarTheColumnsAndTheShare) {
  global::Registration reg;
  Ring r = ring(12);
  for (int i = 0; i < 12; ++i) reg.snapshots.push_back({"/s/snap_" + std::to_string(i) + ".json", "", r.places[i]});
  // Frame 6's two links dropped: it is unlinked and the ring is torn there.
  r.links[5].status = LinkStatus::FarFromNominal;
  r.links[6].status = LinkStatus::LowConfidence;
  reg.links = r.links;
  reg.graph = global::linkGraph(reg.links, r.places, 150, r.turn);
  const std::vector<std::string> w = global::linkGraphWarnings(reg);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0],
            "/s/snap_6.json: every one of its 2 measured links was dropped (1 far from nominal, 1 low confidence); "
            "the frame is unlinked, left at its sidecar place, which may be off");
  EXPECT_EQ(w[1], "a ring of frames around the turn is broken at canvas columns 575-774: no kept link crosses there");
  for (std::size_t k : {0u, 1u, 2u}) reg.links[k].status = LinkStatus::LowConfidence;
  reg.graph = global::linkGraph(reg.links, r.places, 150, r.turn);
  const std::vector<std::string> more = global::linkGraphWarnings(reg);
  ASSERT_GE(more.size(), 1u);
  EXPECT_NE(more.back().find("41.7 % of the 12 measured links were dropped (more than 25 %)"), std::string::npos)
      << more.back();
}

}  // namespace
