// Global registration on small synthetic frames and positions: which pairs
// are linked, the sub-pixel offset of a pair, the robust solve and the ring
// closure, and the placement of a frame at a fractional place.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <opencv2/imgproc.hpp>

#include "global/constants.h"
#include "global/global.h"
#include "support/fixtures.h"
#include "support/names.h"

namespace global = cylmosaic::global;

namespace {

struct PairCase {
  cv::Point2d second;
  bool linked;
  int turns;
  cv::Point2d offset;
};

class CandidateLinks : public testing::TestWithParam<PairCase> {};

// Frames of 100 x 80 with 60 px of overlap needed: at most 40 px apart
// across and 20 px down; the turn is 1000 px.
TEST_P(CandidateLinks, OverlapAlongBothAxesAcrossTheSeam) {
  const PairCase c = GetParam();
  const std::vector<global::Link> links =
      global::candidateLinks({{980, 100}, c.second}, {100, 80}, 1000, 60);
  ASSERT_EQ(links.size(), c.linked ? 1u : 0u);
  if (!c.linked) return;
  EXPECT_EQ(links[0].first, 0);
  EXPECT_EQ(links[0].second, 1);
  EXPECT_EQ(links[0].turns, c.turns);
  EXPECT_NEAR(links[0].nominalOffset.x, c.offset.x, 1e-9);
  EXPECT_NEAR(links[0].nominalOffset.y, c.offset.y, 1e-9);
}

INSTANTIATE_TEST_SUITE_P(
    Pairs, CandidateLinks,
    testing::Values(PairCase{{1020, 100}, true, 0, {40, 0}},      // exactly 60 px across
                    PairCase{{1020.5, 100}, false, 0, {}},        // just under
                    PairCase{{980, 120}, true, 0, {0, 20}},       // exactly 60 px down
                    PairCase{{980, 120.5}, false, 0, {}},
                    PairCase{{10, 110}, true, 1, {30, 10}},       // past the seam
                    PairCase{{25.5, 100}, false, 0, {}},          // 45.5 past: too far
                    PairCase{{940, 80}, true, 0, {-40, -20}}),
    fixtures::nameFrom([](const PairCase& c) {
      return "at_" + fixtures::numberName(c.second.x) + "_" + fixtures::numberName(c.second.y);
    }));

// Sidecars at every whole angle and depth 0-27 (770 x 605 frames, 25 x 30
// px a unit): each frame overlaps some 2,000 others, and linking every pair
// gave 7.1 million links. Now each frame keeps its nearest few per direction.
TEST(CandidateLinksOnADenseSet, AFewPerFrameInEveryDirection) {
  std::vector<cv::Point2d> places;
  for (int y = 0; y <= 27; ++y) {
    for (int x = 0; x < 360; ++x) places.emplace_back(25.0 * x, 30.0 * y);
  }
  const std::vector<global::Link> links = global::candidateLinks(places, {770, 605}, 9000, 60);
  const std::size_t cap = static_cast<std::size_t>(global::kLinkDirections) * global::kLinksPerDirection;
  EXPECT_LE(links.size(), cap * places.size());
  EXPECT_GE(links.size(), cap / 2 * places.size());
  std::vector<std::size_t> degree(places.size(), 0);
  for (std::size_t k = 0; k < links.size(); ++k) {
    ++degree[static_cast<std::size_t>(links[k].first)];
    ++degree[static_cast<std::size_t>(links[k].second)];
    if (k > 0) {
      ASSERT_TRUE(links[k - 1].first < links[k].first ||
                  (links[k - 1].first == links[k].first && links[k - 1].second < links[k].second));
    }
    // The nearest ones: within four steps along each axis.
    ASSERT_LE(std::fabs(links[k].nominalOffset.x), 4 * 25.0 + 1e-9);
    ASSERT_LE(std::fabs(links[k].nominalOffset.y), 4 * 30.0 + 1e-9);
  }
  for (std::size_t i = 0; i < places.size(); ++i) {
    ASSERT_GE(degree[i], cap / 2) << i;   // a corner frame has half the directions
    ASSERT_LE(degree[i], 2 * cap) << i;
  }
}

struct OrdinaryGrid {
  const char* name;
  int cols, rows;
  double stepX, stepY, error;  // in units; frames 770 x 605 at 25 x 30 px a unit
  double startX;
};

class CandidateLinksOnAnOrdinaryGrid : public testing::TestWithParam<OrdinaryGrid> {};

// The sample sets' overlaps (a step of 0.3 and 0.5 of the footprint, with
// sidecar errors): every overlapping pair stays linked, so their results
// do not change.
TEST_P(CandidateLinksOnAnOrdinaryGrid, EveryOverlappingPairStaysLinked) {
  const OrdinaryGrid g = GetParam();
  cv::RNG rng(9);
  std::vector<cv::Point2d> places;
  for (int j = 0; j < g.rows; ++j) {
    for (int i = 0; i < g.cols; ++i) {
      const double x = std::fmod(g.startX + g.stepX * i + rng.uniform(-g.error, g.error) + 360, 360);
      places.emplace_back(25 * x, 30 * (10 + g.stepY * j + rng.uniform(-g.error, g.error)));
    }
  }
  const std::vector<global::Link> bounded = global::candidateLinks(places, {770, 605}, 9000, 60);
  const std::vector<global::Link> every = global::candidateLinks(places, {770, 605}, 9000, 60, 0);
  ASSERT_EQ(bounded.size(), every.size());
  for (std::size_t k = 0; k < every.size(); ++k) {
    EXPECT_EQ(bounded[k].first, every[k].first);
    EXPECT_EQ(bounded[k].second, every[k].second);
    EXPECT_EQ(bounded[k].turns, every[k].turns);
    EXPECT_EQ(bounded[k].nominalOffset, every[k].nominalOffset);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Grids, CandidateLinksOnAnOrdinaryGrid,
    testing::Values(OrdinaryGrid{"sample", 10, 6, 9, 10, 1, 10}, OrdinaryGrid{"exact", 12, 5, 9, 10, 0, 10},
                    OrdinaryGrid{"halfUnit", 8, 8, 9, 10, 0.5, 10},
                    OrdinaryGrid{"aroundTheTurn", 40, 3, 9, 10, 1, 5}),
    [](const testing::TestParamInfo<OrdinaryGrid>& p) { return std::string(p.param.name); });

TEST(GlobalGeometry, ParabolaPeakFindsTheVertex) {
  auto sample = [](double x) { return 1.0 - (x - 0.2) * (x - 0.2); };
  EXPECT_NEAR(global::parabolaPeak(sample(-1), sample(0), sample(1)), 0.2, 1e-12);
  EXPECT_EQ(global::parabolaPeak(0.5, 0.5, 0.5), 0.0);  // flat: no vertex
  EXPECT_EQ(global::parabolaPeak(0.0, 1.0, 1.0), 0.5);
  EXPECT_EQ(global::parabolaPeak(0.0, 1.0, 1.5), 0.5);  // not a maximum: clamped
}

TEST(GlobalGeometry, SplitPlaceFloorsNegativesToo) {
  const global::SplitPlace a = global::splitPlace({-0.25, 3.75});
  EXPECT_EQ(a.whole, cv::Point(-1, 3));
  EXPECT_DOUBLE_EQ(a.fraction.x, 0.75);
  EXPECT_DOUBLE_EQ(a.fraction.y, 0.75);
  const global::SplitPlace b = global::splitPlace({12.0, -7.0});
  EXPECT_EQ(b.whole, cv::Point(12, -7));
  EXPECT_EQ(b.fraction, cv::Point2d(0, 0));
}

TEST(GlobalGeometry, WrapIntoCanvasMovesByAWholeTurnOnlyWhenThatHelps) {
  // Canvas 7800 columns, turn 7200, frames 600 wide.
  // Just before 0 degrees a frame once went a whole turn on, leaving the
  // canvas's first columns black: it stays, to be cropped.
  EXPECT_EQ(global::wrapIntoCanvas(-3.5, 600, 7800, 7200), -3.5);
  EXPECT_EQ(global::wrapIntoCanvas(-599, 600, 7800, 7200), -599);
  EXPECT_EQ(global::wrapIntoCanvas(-700, 600, 7800, 7200), 6500);  // not shown at all: one turn on
  EXPECT_EQ(global::wrapIntoCanvas(7203.25, 600, 7800, 7200), 3.25);
  EXPECT_EQ(global::wrapIntoCanvas(0, 600, 7800, 7200), 0);
  EXPECT_EQ(global::wrapIntoCanvas(7200, 600, 7800, 7200), 7200);
  EXPECT_EQ(global::wrapIntoCanvas(2000.5, 600, 7800, 7200), 2000.5);
  EXPECT_EQ(global::wrapIntoCanvas(-700, 600, 7800, 0), -700);  // no turn: left alone
}

TEST(GlobalGeometry, UnroundedPlacePutsNegativeAnglesOneTurnOn) {
  EXPECT_EQ(global::unroundedPlace({10.4, 2.5}, {25, 30}), cv::Point2d(260, 75));
  EXPECT_EQ(global::unroundedPlace({-0.4, 1}, {25, 30}), cv::Point2d(359.6 * 25, 30));
}

// Bilinear resampling is exact on a linear ramp (the library's warps
// round their weights to 1/32 px and would miss by up to 0.08 here).
TEST(GlobalGeometry, ShiftedIsExactBilinear) {
  cv::Mat1f ramp(20, 30);
  for (int y = 0; y < ramp.rows; ++y) {
    for (int x = 0; x < ramp.cols; ++x) ramp(y, x) = static_cast<float>(5 * x + 3 * y);
  }
  const cv::Mat1f out = global::shifted(ramp, {0.3, -1.6});
  for (int y = 2; y < ramp.rows - 1; ++y) {
    for (int x = 0; x < ramp.cols - 1; ++x) {
      ASSERT_NEAR(out(y, x), 5 * (x + 0.3) + 3 * (y - 1.6), 1e-4) << x << "," << y;
    }
  }
}

TEST(GlobalGeometry, FrameAtFractionShowsTheFrameMovedOn) {
  // A bright column at x = 10: laid half a pixel on, it spreads over 10 and 11.
  cv::Mat frame = cv::Mat::zeros(8, 20, CV_8UC1);
  frame.col(10).setTo(200);
  const cv::Mat out = global::frameAtFraction(frame, {0.5, 0});
  EXPECT_EQ(out.type(), CV_8UC1);
  EXPECT_EQ(out.at<uchar>(4, 9), 0);
  EXPECT_EQ(out.at<uchar>(4, 10), 100);
  EXPECT_EQ(out.at<uchar>(4, 11), 100);
  EXPECT_EQ(out.at<uchar>(4, 12), 0);
}

// Frames 0..5 down the depth (given out of order); links between
// neighbours in depth and one long one. Two frames per batch.
TEST(GlobalSchedule, BatchesDownTheDepthReleaseFramesWhenDone) {
  const std::vector<cv::Point2d> places{{0, 50}, {0, 0}, {0, 30}, {0, 10}, {0, 40}, {0, 20}};
  // Depth order: 1 (0), 3 (10), 5 (20), 2 (30), 4 (40), 0 (50).
  std::vector<global::Link> links;
  for (auto [a, b] : {std::pair{1, 3}, {3, 5}, {2, 5}, {2, 4}, {0, 4}, {1, 0}}) {
    global::Link l;
    l.first = std::min(a, b);
    l.second = std::max(a, b);
    links.push_back(l);
  }
  const global::LinkSchedule s = global::scheduleLinks(links, places, 2);
  ASSERT_EQ(s.batches.size(), 3u);
  EXPECT_EQ(s.batches[0], (std::vector<std::size_t>{0, 1, 5}));  // from frames 1 and 3
  EXPECT_EQ(s.batches[1], (std::vector<std::size_t>{2, 3}));     // from frames 5 and 2
  EXPECT_EQ(s.batches[2], (std::vector<std::size_t>{4}));        // from frame 4
  EXPECT_EQ(s.lastBatch, (std::vector<int>{2, 0, 1, 0, 2, 1}));
  // Each batch lists the frames it is the last for, so releasing them never
  // rescans the whole survey.
  ASSERT_EQ(s.releasedAfter.size(), 3u);
  EXPECT_EQ(s.releasedAfter[0], (std::vector<std::size_t>{1, 3}));
  EXPECT_EQ(s.releasedAfter[1], (std::vector<std::size_t>{2, 5}));
  EXPECT_EQ(s.releasedAfter[2], (std::vector<std::size_t>{0, 4}));
  // Every link is in exactly one batch.
  std::size_t total = 0;
  for (const auto& b : s.batches) total += b.size();
  EXPECT_EQ(total, links.size());
  // Held at once at most: frames 0, 1, 3, 5 in the first batch; 0, 2, 4, 5
  // in the second (1 and 3 gone); 0 and 4 in the last.
  EXPECT_EQ(global::peakHeldFrames(s, links), 4u);
}

// What the up-front estimate counts for a registration, from its plan.
TEST(GlobalMemoryEstimate, HeldFramesLinksAndTheSolve) {
  std::vector<global::Snapshot> snapshots;
  const double xs[] = {0, 30, 200};
  for (int i = 0; i < 3; ++i) {
    snapshots.push_back({"/s/" + std::to_string(i) + ".json", "/s/" + std::to_string(i) + ".png", {xs[i], 0}});
  }
  global::RegisterOptions options;
  options.frameSize = {100, 100};
  options.scale = {1, 1};
  const global::RegistrationPlan plan = global::planRegistration(snapshots, options);
  ASSERT_EQ(plan.links.size(), 1u);  // 1-2 overlap by less than 60 px
  ASSERT_EQ(plan.heldFrames, 2u);
  const global::RegistrationMemory m = global::registrationMemory(plan, options.frameSize, 4);
  EXPECT_DOUBLE_EQ(m.frames, 2 * 1e4 * global::kHeldFrameBytesPerPixel + 4 * 1e4 * global::kLinkWorkBytesPerPixel);
  EXPECT_GT(m.tables, 3 * global::kFrameTableBytes);
  EXPECT_GT(m.solve, 0);
  EXPECT_DOUBLE_EQ(m.total(), m.tables + m.frames + m.solve);
}

// ---- one link ---------------------------------------------------------------

class MeasureOffset : public testing::TestWithParam<cv::Point2d> {};

// Two frames cut from one textured surface at a known sub-pixel offset; the
// nominal offset is off by several pixels, as a sidecar would be.
TEST_P(MeasureOffset, FindsASubPixelOffset) {
  const cv::Point2d truth = GetParam();
  const cv::Mat surface = fixtures::texture({700, 600}, 7);
  const cv::Size frame(300, 240);
  const cv::Point originA(200, 180);
  cv::Mat a = surface(cv::Rect(originA, frame)).clone();
  // B(q) = surface(originA + truth + q)
  cv::Mat moved;
  global::shifted(surface, truth).convertTo(moved, CV_8U);
  cv::Mat b = moved(cv::Rect(originA, frame)).clone();
  const global::Measurement m =
      global::measureOffset(global::features(a, global::kFeatureSigma),
                            global::features(b, global::kFeatureSigma),
                            truth + cv::Point2d(7.4, -9.1), {20, 20});
  ASSERT_TRUE(m.found);
  EXPECT_NEAR(m.offset.x, truth.x, 0.05);
  EXPECT_NEAR(m.offset.y, truth.y, 0.05);
  EXPECT_GT(m.confidence, 0.9);
  EXPECT_GT(m.texture, global::kMinTexture);
  EXPECT_GT(m.weight, 0);
}

INSTANTIATE_TEST_SUITE_P(Offsets, MeasureOffset,
                         testing::Values(cv::Point2d(150.0, 0.0), cv::Point2d(150.3, 20.7),
                                         cv::Point2d(-80.55, 130.25), cv::Point2d(10.9, -100.4),
                                         cv::Point2d(-200.5, -150.5)),
                         fixtures::nameFrom([](const cv::Point2d& p) {
                           return "by_" + fixtures::numberName(p.x) + "_" + fixtures::numberName(p.y);
                         }));

TEST(MeasureOffsetOnShading, HasNoTextureToMeasure) {
  // Gentle shading only: the kind of overlap whose link must be dropped.
  cv::Mat shade(240, 300, CV_8UC1);
  for (int y = 0; y < shade.rows; ++y) {
    for (int x = 0; x < shade.cols; ++x) shade.at<uchar>(y, x) = static_cast<uchar>(100 + x / 6 + y / 9);
  }
  const cv::Mat f = global::features(shade, global::kFeatureSigma);
  const global::Measurement m = global::measureOffset(f, f, {100, 10}, {20, 20});
  EXPECT_LT(m.texture, global::kMinTexture);
}

// ---- the solve ----------------------------------------------------------------

struct GridScene {
  std::vector<cv::Point2d> truth, nominal;
  std::vector<global::Link> links;
};

// A grid of frames 225 x 300 px apart with sub-pixel true places, sidecar
// places up to 12 px off, and links to the right, below and diagonal with
// measurement noise of about 0.03 px.
GridScene gridScene(int cols, int rows) {
  GridScene s;
  cv::RNG rng(42);
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      const cv::Point2d t(300 + 225 * i + rng.uniform(-0.5, 0.5), 200 + 300 * j + rng.uniform(-0.5, 0.5));
      s.truth.push_back(t);
      s.nominal.push_back(t + cv::Point2d(rng.uniform(-12.0, 12.0), rng.uniform(-12.0, 12.0)));
    }
  }
  auto link = [&](int a, int b) {
    global::Link l;
    l.first = a;
    l.second = b;
    l.offset = s.truth[static_cast<std::size_t>(b)] - s.truth[static_cast<std::size_t>(a)] +
               cv::Point2d(rng.gaussian(0.03), rng.gaussian(0.03));
    l.nominalOffset = s.nominal[static_cast<std::size_t>(b)] - s.nominal[static_cast<std::size_t>(a)];
    l.weight = 0.5;
    s.links.push_back(l);
  };
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      const int k = j * cols + i;
      if (i + 1 < cols) link(k, k + 1);
      if (j + 1 < rows) link(k, k + cols);
      if (i + 1 < cols && j + 1 < rows) link(k, k + cols + 1);
    }
  }
  return s;
}

cv::Point2d meanOf(const std::vector<cv::Point2d>& v) {
  cv::Point2d m;
  for (const cv::Point2d& p : v) m += p * (1.0 / static_cast<double>(v.size()));
  return m;
}

double largestRelativeError(const std::vector<cv::Point2d>& solved, const std::vector<cv::Point2d>& truth) {
  const cv::Point2d offset = meanOf(solved) - meanOf(truth);
  double largest = 0;
  for (std::size_t i = 0; i < solved.size(); ++i) {
    largest = std::max(largest, cv::norm(solved[i] - truth[i] - offset));
  }
  return largest;
}

TEST(GlobalSolve, RelativePlacesFromLinksAbsoluteFromTheSidecarsMean) {
  GridScene s = gridScene(10, 6);
  const std::vector<cv::Point2d> solved =
      global::solvePositions(s.nominal, s.links, global::defaultSolveOptions(0));
  // The links' noise alone moves frames by up to 0.061 px here.
  EXPECT_LT(largestRelativeError(solved, s.truth), 0.08);
  // The whole sits at the mean of the sidecar places, not at any one's error.
  EXPECT_LT(cv::norm(meanOf(solved) - meanOf(s.nominal)), 1e-6);
  for (const global::Link& l : s.links) {
    EXPECT_EQ(l.status, global::LinkStatus::Kept);
    EXPECT_TRUE(l.hasResidual);
    EXPECT_LT(l.residual, 0.2);
  }
}

// A tenth of the links replaced by wrong offsets (5 to 40 px off): the
// robust loss and the residual test drop them and the result stays.
TEST(GlobalSolve, ATenthOfTheLinksCorruptedLeavesTheResult) {
  GridScene clean = gridScene(10, 6);
  GridScene corrupted = clean;
  cv::RNG rng(7);
  std::vector<std::size_t> bad;
  // About every eighth link, moved on where a frame would lose more than
  // one or has only two: with one of two links wrong, nothing tells which.
  std::vector<bool> touched(corrupted.nominal.size(), false);
  std::vector<int> degree(corrupted.nominal.size(), 0);
  for (const global::Link& l : corrupted.links) {
    ++degree[static_cast<std::size_t>(l.first)];
    ++degree[static_cast<std::size_t>(l.second)];
  }
  auto spare = [&](int frame) {
    return !touched[static_cast<std::size_t>(frame)] && degree[static_cast<std::size_t>(frame)] > 2;
  };
  for (std::size_t k = 3; k < corrupted.links.size(); k += 8) {
    while (k < corrupted.links.size() &&
           !(spare(corrupted.links[k].first) && spare(corrupted.links[k].second))) {
      ++k;
    }
    if (k >= corrupted.links.size()) break;
    touched[static_cast<std::size_t>(corrupted.links[k].first)] = true;
    touched[static_cast<std::size_t>(corrupted.links[k].second)] = true;
    const double size = rng.uniform(5.0, 40.0), angle = rng.uniform(0.0, 2 * M_PI);
    corrupted.links[k].offset += cv::Point2d(size * std::cos(angle), size * std::sin(angle));
    bad.push_back(k);
  }
  const auto options = global::defaultSolveOptions(0);
  const std::vector<cv::Point2d> a = global::solvePositions(clean.nominal, clean.links, options);
  const std::vector<cv::Point2d> b = global::solvePositions(corrupted.nominal, corrupted.links, options);
  for (std::size_t i = 0; i < a.size(); ++i) EXPECT_LT(cv::norm(a[i] - b[i]), 0.05) << i;
  ASSERT_GE(bad.size() * 10, corrupted.links.size());
  EXPECT_LT(largestRelativeError(b, corrupted.truth), 0.1);
  for (std::size_t k : bad) EXPECT_EQ(corrupted.links[k].status, global::LinkStatus::LargeResidual) << k;
  std::size_t kept = 0;
  for (const global::Link& l : corrupted.links) kept += l.status == global::LinkStatus::Kept;
  EXPECT_EQ(kept, corrupted.links.size() - bad.size());
}

TEST(GlobalSolve, FramesWithoutAKeptLinkStayAtTheirNominalPlace) {
  GridScene s = gridScene(3, 2);
  for (global::Link& l : s.links) {
    if (l.first == 0 || l.second == 0) l.status = global::LinkStatus::NoTexture;
  }
  const std::vector<cv::Point2d> solved =
      global::solvePositions(s.nominal, s.links, global::defaultSolveOptions(0));
  EXPECT_LT(cv::norm(solved[0] - s.nominal[0]), 1e-9);
  EXPECT_GT(cv::norm(solved[4] - s.nominal[4]), 0.1);
}

// A ring of 12 frames around a turn of 1200 px, each link measured 0.01 px
// too long: the ring closes 0.12 px off, and the seam link has it.
TEST(GlobalSolve, RingClosureAroundTheTurn) {
  const double turn = 1200;
  std::vector<cv::Point2d> nominal;
  for (int i = 0; i < 12; ++i) nominal.emplace_back(100 * i, 50);
  std::vector<global::Link> links;
  for (int i = 0; i < 12; ++i) {
    global::Link l;
    l.first = i == 11 ? 0 : i;
    l.second = i == 11 ? 11 : i + 1;
    l.turns = i == 11 ? -1 : 0;
    l.offset = i == 11 ? cv::Point2d(-100.01, 0) : cv::Point2d(100.01, 0);
    l.weight = 1;
    links.push_back(l);
  }
  const std::vector<double> closures = global::closureErrors(links, nominal.size(), turn);
  ASSERT_EQ(closures.size(), 1u);
  EXPECT_NEAR(closures[0], 0.12, 1e-9);
  EXPECT_TRUE(links[11].hasClosure);
  EXPECT_FALSE(links[0].hasClosure);
  // Without the rest of the ring, there is nothing to close.
  links[5].status = global::LinkStatus::LowConfidence;
  links[11].hasClosure = false;
  EXPECT_TRUE(global::closureErrors(links, nominal.size(), turn).empty());
}

// A default-made options struct once had zeros everywhere, so its solve
// never ran a round and left every frame at its sidecar place.
TEST(GlobalSolve, DefaultMadeOptionsSolveAsTheRunDoes) {
  GridScene a = gridScene(4, 3);
  GridScene b = a;
  const global::SolveOptions made;
  EXPECT_EQ(made.problem(), "");
  const std::vector<cv::Point2d> solved = global::solvePositions(a.nominal, a.links, made);
  const std::vector<cv::Point2d> expected =
      global::solvePositions(b.nominal, b.links, global::defaultSolveOptions(0));
  ASSERT_EQ(solved.size(), expected.size());
  for (std::size_t i = 0; i < solved.size(); ++i) EXPECT_EQ(solved[i], expected[i]) << i;
  EXPECT_LT(largestRelativeError(solved, a.truth), 0.08);
}

struct BadOptionsCase {
  const char* name;
  std::function<void(global::SolveOptions&)> spoil;
};

class SolveOptionsProblem : public testing::TestWithParam<BadOptionsCase> {};

// Settings that cannot solve are refused, never run as a silent no-op.
TEST_P(SolveOptionsProblem, IsRefused) {
  global::SolveOptions o;
  GetParam().spoil(o);
  EXPECT_NE(o.problem(), "");
  GridScene s = gridScene(2, 2);
  EXPECT_THROW(global::solvePositions(s.nominal, s.links, o), global::SolveError);
}

INSTANTIATE_TEST_SUITE_P(
    Options, SolveOptionsProblem,
    testing::Values(BadOptionsCase{"noPrior", [](global::SolveOptions& o) { o.priorWeight = 0; }},
                    BadOptionsCase{"nanPrior", [](global::SolveOptions& o) { o.priorWeight = NAN; }},
                    BadOptionsCase{"noHuber", [](global::SolveOptions& o) { o.huberDelta = 0; }},
                    BadOptionsCase{"noResidual", [](global::SolveOptions& o) { o.maxResidual = 0; }},
                    BadOptionsCase{"negativeTurn", [](global::SolveOptions& o) { o.turnPixels = -1; }},
                    BadOptionsCase{"noRound", [](global::SolveOptions& o) { o.maxRounds = 0; }},
                    BadOptionsCase{"negativeReweightings", [](global::SolveOptions& o) { o.reweightings = -1; }}),
    [](const testing::TestParamInfo<BadOptionsCase>& p) { return std::string(p.param.name); });

// The solver's state was never read: a weight or offset that is not finite
// gave places that are not finite, composed as if they were.
TEST(GlobalSolve, ASystemThatCannotBeSolvedIsAnError) {
  for (const double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    GridScene weight = gridScene(3, 2);
    weight.links[2].weight = bad;
    EXPECT_THROW(global::solvePositions(weight.nominal, weight.links, global::SolveOptions{}),
                 global::SolveError);
    GridScene offset = gridScene(3, 2);
    offset.links[1].offset.x = bad;
    EXPECT_THROW(global::solvePositions(offset.nominal, offset.links, global::SolveOptions{}),
                 global::SolveError);
  }
}

}  // namespace

// The per-frame figures come from one pass over the links: only kept links
// count, for both of their frames; a frame without a kept link has none.
TEST(GlobalFrameLinks, LargestResidualAndBestConfidenceOfKeptLinks) {
  global::Registration r;
  r.snapshots.resize(4);
  auto link = [](int a, int b, double residual, double confidence, global::LinkStatus status) {
    global::Link l;
    l.first = a;
    l.second = b;
    l.residual = residual;
    l.confidence = confidence;
    l.status = status;
    return l;
  };
  r.links = {link(0, 1, 0.3, 0.9, global::LinkStatus::Kept), link(1, 2, 0.7, 0.6, global::LinkStatus::Kept),
             link(0, 2, 5.0, 0.99, global::LinkStatus::LargeResidual),
             link(2, 3, 0.1, 0.95, global::LinkStatus::LowConfidence)};
  r.indexLinks();
  struct Expected {
    bool any;
    double residual, confidence;
  };
  const Expected expected[] = {{true, 0.3, 0.9}, {true, 0.7, 0.9}, {true, 0.7, 0.6}, {false, 0, 0}};
  for (std::size_t i = 0; i < 4; ++i) {
    double residual = -1;
    EXPECT_EQ(r.largestResidual(i, residual), expected[i].any) << i;
    EXPECT_DOUBLE_EQ(residual, expected[i].residual) << i;
    EXPECT_DOUBLE_EQ(r.bestConfidence(i), expected[i].confidence) << i;
  }
}
