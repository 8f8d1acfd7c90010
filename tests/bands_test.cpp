// The band stages' pure parts: tile-aligned cuts, owners of frames, the
// feathering weight and mean, composition independent of the cut and of the
// order of frames, a band's links the survey's own, the work files.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <sstream>

#include "bands/bands.h"
#include "bands/constants.h"
#include "catalogue/errors.h"
#include "global/constants.h"
#include "support/fixtures.h"

namespace bands = cylmosaic::bands;
namespace global = cylmosaic::global;

namespace {

struct CutCase {
  int rows, count, tile;
  std::vector<std::pair<int, int>> expected;
};

class BandCuts : public testing::TestWithParam<CutCase> {};

TEST_P(BandCuts, WholeTilesCoverEveryRowOnce) {
  const CutCase c = GetParam();
  const std::vector<bands::Band> got = bands::cutBands(c.rows, c.count, c.tile);
  std::vector<std::pair<int, int>> pairs;
  for (const bands::Band& b : got) pairs.emplace_back(b.top, b.bottom);
  EXPECT_EQ(pairs, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, BandCuts,
    testing::Values(CutCase{1000, 1, 256, {{0, 1000}}},
                    CutCase{1000, 2, 256, {{0, 512}, {512, 1000}}},
                    CutCase{1000, 3, 256, {{0, 256}, {256, 512}, {512, 1000}}},
                    // More bands than tile rows: one band per tile row, the rest empty.
                    CutCase{1000, 6, 256, {{0, 256}, {256, 512}, {512, 768}, {768, 1000}, {1000, 1000}, {1000, 1000}}},
                    CutCase{100, 3, 256, {{0, 100}, {100, 100}, {100, 100}}},
                    CutCase{2560, 5, 256, {{0, 512}, {512, 1024}, {1024, 1536}, {1536, 2048}, {2048, 2560}}},
                    CutCase{0, 2, 256, {{0, 0}, {0, 0}}}),
    [](const testing::TestParamInfo<CutCase>& p) {
      return "rows" + std::to_string(p.param.rows) + "_bands" + std::to_string(p.param.count) + "_tile" +
             std::to_string(p.param.tile);
    });

TEST(BandOwners, RowOfTheTopDecidesClampedAtBothEnds) {
  // The fourth band has no rows: nothing falls to it.
  const std::vector<bands::Band> b = bands::cutBands(600, 4, 256);
  struct Case {
    double y;
    std::size_t band;
  };
  for (const Case c : {Case{-5.5, 0}, Case{0, 0}, Case{255.99, 0}, Case{256, 1}, Case{511.5, 1}, Case{512, 2},
                       Case{599, 2}, Case{5000, 2}}) {
    EXPECT_EQ(bands::bandOf(b, c.y), c.band) << c.y;
  }
}

TEST(BandWeights, DistanceToTheFrameBorder) {
  // A 6 x 4 frame: 1 on the border, growing inwards, the same from each side.
  const std::uint32_t expected[4][6] = {{1, 1, 1, 1, 1, 1}, {1, 2, 2, 2, 2, 1}, {1, 2, 2, 2, 2, 1}, {1, 1, 1, 1, 1, 1}};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 6; ++x) EXPECT_EQ(bands::borderWeight(x, y, 6, 4), expected[y][x]) << x << "," << y;
  }
  EXPECT_EQ(bands::borderWeight(50, 40, 101, 81), 41u);
}

TEST(BandWeights, MeanRoundsHalfUpAndFallsBackWhereNothingLies) {
  struct Case {
    std::uint64_t weighted, weights;
    int fallback, expected;
  };
  for (const Case c : {Case{0, 0, 7, 7}, Case{10, 1, 0, 10}, Case{3 * 10 + 1 * 11, 4, 0, 10},  // 10.25
                       Case{1 * 10 + 1 * 11, 2, 0, 11},                                        // 10.5 up
                       Case{255 * 300, 300, 0, 255}}) {
    EXPECT_EQ(bands::weightedMean(c.weighted, c.weights, static_cast<std::uint8_t>(c.fallback)), c.expected);
  }
}

// A plan of frames on a canvas, their images made up and kept in memory.
struct MadeUp {
  bands::Plan plan;
  std::vector<cv::Point2d> solved;
  std::map<std::string, cv::Mat> images;
  global::FrameReader reader() const {
    return [this](const std::string& p) { return images.count(p) ? images.at(p) : cv::Mat(); };
  }
};

MadeUp madeUp(unsigned seed) {
  MadeUp m;
  m.plan.frame = {40, 30};
  m.plan.canvas = {200, 150};
  m.plan.options.frameSize = m.plan.frame;
  m.plan.options.turnPixels = 200;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> x(0, 160), y(0, 120);
  for (int i = 0; i < 25; ++i) {
    const std::string name = "f" + std::to_string(i) + ".png";
    m.plan.snapshots.push_back({name + ".json", name, {x(random), y(random)}});
    m.solved.push_back(m.plan.snapshots.back().nominal);
    if (i != 7) m.images[name] = fixtures::texture(m.plan.frame, seed + static_cast<unsigned>(i));
  }
  // One frame reaching past the canvas's right edge (composed cropped) and
  // one wholly below it (not composed).
  m.solved[3] = {190, 10};
  m.solved[4] = {50, 160};
  return m;
}

cv::Mat composeAll(const MadeUp& m, int step, bool cached) {
  const bands::Placements p = bands::placeFrames(m.plan, m.solved);
  cv::Mat out(m.plan.canvas, CV_8UC1);
  bands::LaidCache cache;
  for (int top = 0; top < m.plan.canvas.height; top += step) {
    const bands::Band rows{top, std::min(top + step, m.plan.canvas.height)};
    bands::composeRows(m.plan, p, rows, m.reader(), cached ? &cache : nullptr).copyTo(out.rowRange(rows.top, rows.bottom));
  }
  return out;
}

TEST(BandComposition, TheSameBytesWhereverTheRowsAreCut) {
  const MadeUp m = madeUp(3);
  const cv::Mat whole = composeAll(m, 150, false);
  for (int step : {1, 7, 29, 30, 31, 64}) {
    for (bool cached : {false, true}) {
      EXPECT_EQ(cv::norm(composeAll(m, step, cached), whole, cv::NORM_INF), 0) << step << " " << cached;
    }
  }
}

TEST(BandComposition, TheSameBytesInAnyOrderOfFrames) {
  MadeUp m = madeUp(5);
  const cv::Mat first = composeAll(m, 40, true);
  std::vector<std::size_t> order(m.plan.snapshots.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::reverse(order.begin(), order.end());
  MadeUp shuffled = m;
  for (std::size_t k = 0; k < order.size(); ++k) {
    shuffled.plan.snapshots[k] = m.plan.snapshots[order[k]];
    shuffled.solved[k] = m.solved[order[k]];
  }
  EXPECT_EQ(cv::norm(composeAll(shuffled, 40, true), first, cv::NORM_INF), 0);
}

// 5 x 3 frames of one gray level each, by name.
std::map<std::string, cv::Mat> uniformFrames(const std::vector<std::pair<std::string, int>>& levels) {
  std::map<std::string, cv::Mat> images;
  for (const auto& [name, level] : levels) images[name] = cv::Mat(3, 5, CV_8UC1, cv::Scalar(level));
  return images;
}

// A plan of those frames on a canvas without a turn (places come from the
// solve handed to the composition).
bands::Plan uniformPlan(const cv::Size& canvas, const std::map<std::string, cv::Mat>& images) {
  bands::Plan plan;
  plan.frame = {5, 3};
  plan.canvas = canvas;
  plan.options.frameSize = plan.frame;
  plan.options.turnPixels = 0;
  for (const auto& entry : images) plan.snapshots.push_back({entry.first + ".json", entry.first, {0, 0}});
  return plan;
}

// A frame partly off the canvas used to be left out of the global mosaic;
// it is cropped to the canvas (its columns and rows on it composed, none
// written past an edge), and only a frame wholly off it is left out.
TEST(BandComposition, AFramePartlyOffTheCanvasIsCroppedAndOneWhollyOffIsLeftOut) {
  const std::map<std::string, cv::Mat> images = uniformFrames({{"a", 100}, {"b", 200}, {"c", 50}, {"d", 250}});
  const bands::Plan plan = uniformPlan({60, 40}, images);
  const auto read = [&](const std::string& p) { return images.at(p); };
  // a past the left edge, b past the right, c above the top, d below the
  // bottom (all clear of the corner marker).
  const std::vector<cv::Point2d> solved{{-2, 25}, {57, 20}, {30, -1}, {10, 40}};
  const std::vector<cv::Rect> visible{{0, 25, 3, 3}, {57, 20, 3, 3}, {30, 0, 5, 2}, {}};
  for (std::size_t i = 0; i < solved.size(); ++i) {
    cv::Point2d wrapped;
    cylmosaic::global::SplitPlace place;
    cv::Rect got;
    EXPECT_EQ(bands::canvasPlace(solved[i], plan.frame, plan.canvas, 0, wrapped, place, got), !visible[i].empty()) << i;
    EXPECT_EQ(got, visible[i]) << i;
  }
  const bands::Placements placements = bands::placeFrames(plan, solved);
  EXPECT_EQ(placements.byTop, (std::vector<std::size_t>{2, 1, 0}));
  const cv::Mat out = bands::composeRows(plan, placements, {0, 40}, read, nullptr);
  for (int r = 25; r < 28; ++r) {
    for (int c = 0; c < 3; ++c) EXPECT_EQ(out.at<std::uint8_t>(r, c), 100) << r << " " << c;
  }
  EXPECT_EQ(out.at<std::uint8_t>(26, 3), 0);
  for (int c = 57; c < 60; ++c) EXPECT_EQ(out.at<std::uint8_t>(21, c), 200) << c;
  EXPECT_EQ(out.at<std::uint8_t>(21, 56), 0);
  for (int r = 0; r < 2; ++r) {
    for (int c = 30; c < 35; ++c) EXPECT_EQ(out.at<std::uint8_t>(r, c), 50) << r << " " << c;
  }
  EXPECT_EQ(out.at<std::uint8_t>(2, 32), 0);
  EXPECT_EQ(cv::countNonZero(out == 250), 0);
}

// Just before 0 degrees a solved frame stays there, cropped at the left
// edge, rather than a whole turn on where the canvas's first columns would
// be left empty; one just past the last whole turn comes round to the start.
TEST(BandComposition, AFrameJustBeforeAngleZeroStaysAndIsCropped) {
  const cv::Size frame{40, 30}, canvas{240, 150};
  struct Case {
    cv::Point2d solved;
    double wrappedX;
    cv::Rect visible;
  };
  for (const Case& c : std::vector<Case>{{{-3, 5}, -3, {0, 5, 37, 30}},
                                         {{205, 5}, 5, {5, 5, 40, 30}},
                                         {{100, 5}, 100, {100, 5, 40, 30}}}) {
    cv::Point2d wrapped;
    cylmosaic::global::SplitPlace place;
    cv::Rect visible;
    EXPECT_TRUE(bands::canvasPlace(c.solved, frame, canvas, 200, wrapped, place, visible)) << c.solved;
    EXPECT_EQ(wrapped.x, c.wrappedX) << c.solved;
    EXPECT_EQ(visible, c.visible) << c.solved;
  }
}

TEST(BandComposition, WeightedMeanOfOverlapsAndEmptyCanvasElsewhere) {
  const std::map<std::string, cv::Mat> images = uniformFrames({{"a", 100}, {"b", 200}});
  const bands::Plan plan = uniformPlan({40, 30}, images);
  const auto read = [&](const std::string& p) { return images.at(p); };
  const std::vector<cv::Point2d> solved{{20, 10}, {22, 10}};
  const cv::Mat out =
      bands::composeRows(plan, bands::placeFrames(plan, solved), {0, 30}, read, nullptr);
  // Row 11 (the frames' middle row): a's weights 1 2 2 2 1 from column 20,
  // b's from column 22.
  const int expected[] = {100, 100, 133, 150, 167, 200, 200};  // (2*100+1*200)/3, even, (1*100+2*200)/3
  for (int c = 0; c < 7; ++c) EXPECT_EQ(out.at<std::uint8_t>(11, 20 + c), expected[c]) << c;
  EXPECT_EQ(out.at<std::uint8_t>(10, 22), 150);  // both weigh 1 on their top row
  EXPECT_EQ(out.at<std::uint8_t>(20, 30), 0);
  // The empty canvas's corner marker is kept where no frame lies.
  EXPECT_EQ(cv::norm(out.rowRange(0, 10), bands::emptyRows({0, 10}, 40), cv::NORM_INF), 0);
  EXPECT_GT(cv::countNonZero(bands::emptyRows({0, 20}, 40)), 0);
}

TEST(BandLinks, EveryBandCutGivesTheSurveysOwnLinks) {
  // A grid of frames 3 across, 8 down, overlapping; without images every
  // link is measured as "no image", which keeps the comparison to the pairs.
  bands::Plan plan;
  plan.frame = {100, 80};
  plan.canvas = {260, 200};
  plan.options.frameSize = plan.frame;
  plan.options.turnPixels = 0;
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 3; ++c) {
      plan.snapshots.push_back({"s", "none", {c * 30.0 + (r % 2), r * 15.0 + 0.25 * c}});
    }
  }
  std::vector<cv::Point2d> places;
  for (const auto& s : plan.snapshots) places.push_back(s.nominal);
  ASSERT_GT(global::candidateLinks(places, plan.frame, plan.options.turnPixels, global::kMinLinkOverlap).size(), 20u);
  const global::FrameReader none = [](const std::string&) { return cv::Mat(); };
  // Bands of 1 to 5, each measured in runs of 1 to 4096 frames; some frames
  // share a depth (a run never cuts through one).
  plan.snapshots[4].nominal.y = plan.snapshots[3].nominal.y;
  plan.snapshots[5].nominal.y = plan.snapshots[3].nominal.y;
  places[4].y = places[5].y = places[3].y;
  const std::vector<global::Link> all =
      global::candidateLinks(places, plan.frame, plan.options.turnPixels, global::kMinLinkOverlap);
  for (const auto& [count, run] : std::vector<std::pair<int, std::size_t>>{
           {1, 4096}, {2, 4096}, {3, 4096}, {5, 4096}, {1, 1}, {1, 2}, {2, 5}, {3, 7}}) {
    plan.bands = bands::cutBands(plan.canvas.height, count, 16);
    std::vector<global::Link> got;
    for (std::size_t b = 0; b < plan.bands.size(); ++b) {
      bands::measureBand(
          plan, b, none, [&](std::vector<global::Link>&& links) { got.insert(got.end(), links.begin(), links.end()); },
          run);
    }
    const global::Registration r = bands::solveBands(plan, got);
    ASSERT_EQ(r.links.size(), all.size()) << count;
    for (std::size_t k = 0; k < all.size(); ++k) {
      EXPECT_EQ(r.links[k].first, all[k].first) << count;
      EXPECT_EQ(r.links[k].second, all[k].second) << count;
      EXPECT_EQ(r.links[k].nominalOffset, all[k].nominalOffset) << count;
      EXPECT_EQ(r.links[k].status, global::LinkStatus::NoImage);
    }
  }
}

TEST(BandFiles, PlanRoundTripsAndAStageFileCutShortIsRefused) {
  fixtures::TempDir dir("cylmosaic-bands");
  bands::Plan plan;
  plan.frame = {40, 30};
  plan.canvas = {200, 150};
  plan.options.frameSize = plan.frame;
  plan.options.scale = {1.5, 2.25};
  plan.options.turnPixels = 540.125;
  plan.options.sensorError = 1;
  plan.snapshots = {{"a b.json", "a b.png", {0.1, 1e-9}}, {"line\nbreak.json", "x.png", {-3, 12345.678}}};
  plan.bands = bands::cutBands(150, 2, 64);
  std::ostringstream notes;
  bands::writePlan(dir.path(), plan, notes);
  std::string bytes;
  const bands::Plan back = bands::readPlan(dir / bands::kPlanFile, &bytes);
  EXPECT_EQ(bands::planBytes(back), bands::planBytes(plan));
  EXPECT_EQ(bytes, bands::planBytes(plan));
  ASSERT_EQ(back.snapshots.size(), 2u);
  EXPECT_EQ(back.snapshots[1].sidecar, "line\nbreak.json");
  // Written again with the same bytes: left alone.
  bands::writePlan(dir.path(), plan, notes);
  EXPECT_NE(notes.str().find("up to date"), std::string::npos) << notes.str();
  // The links stage refuses a band the plan does not have, and the solve
  // refuses to start before every band's links are there.
  std::ostringstream err;
  EXPECT_THROW(bands::runLinksStage(dir.path(), 2, err), cylmosaic::RunError);
  EXPECT_THROW(bands::runSolveStage(dir.path(), err), cylmosaic::RunError);
  // A plan cut short (a copy that stopped half way) is not read.
  const std::string whole = fixtures::readText(dir / bands::kPlanFile);
  fixtures::writeText(dir / bands::kPlanFile, whole.substr(0, whole.size() / 2));
  EXPECT_THROW(bands::readPlan(dir / bands::kPlanFile), cylmosaic::RunError);
}

}  // namespace
