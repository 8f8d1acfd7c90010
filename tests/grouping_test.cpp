// Neighbour search, the group walk and its logs, with the mosaic steps
// replaced by a recorder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <sstream>

#include "catalogue/PointBase.h"
#include "grouping/neighbours.h"
#include "support/fixtures.h"
#include "support/names.h"

namespace fs = std::filesystem;
using cylmosaic::grouping::isAdjacent;
using fixtures::readText;
using fixtures::TempDir;

using cylmosaic::MemberPlace;
using cylmosaic::RegistrationRecord;
using cylmosaic::RunSettings;
using cylmosaic::RunSummary;

namespace {

// Checks how positions, angle in x and depth in y, are gathered into groups: first the pairwise
// adjacency test, then getAdjacents, which moves neighbours out of a point list, then walkGroups,
// which does so from seed to seed. The walk tests fill paths and points through addPosition, set a
// footprint and an output folder, and pass a callback that records its calls and returns an
// outcome. They compare member order, log files, trace text and placeDirectly flags. The last
// tests set the grid index against a plain scan, through the whole walk on random data and query
// by query on extreme values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct AdjacencyCase {
  const char* name;
  cv::Point2d q, p;
  double w, h;
  bool adjacent;
};

class Adjacency : public ::testing::TestWithParam<AdjacencyCase> {};

TEST_P(Adjacency, StrictBoundsInBothAxes) {
  const AdjacencyCase& c = GetParam();
  EXPECT_EQ(isAdjacent(c.q, c.p, c.w, c.h), c.adjacent);
  // Swapping the two positions must not change the answer, or membership of a group would depend
  // on which member is queried first.
  EXPECT_EQ(isAdjacent(c.p, c.q, c.w, c.h), c.adjacent);
}

// The bounds are 0.45 * w in angle and 0.9 * h in depth, so 40 by 30 gives 18 and 27. Differences
// of 17 and 26 pass, while exactly 18 or 27 fails. A position is adjacent to itself because 0 <
// 18, but a zero width or a negative height leaves no room even for a difference of 0. Angles are
// not taken modulo 360: 359.5 and 0.5 count as 359 apart. NaN fails because ordered comparisons
// with it are false.
INSTANTIATE_TEST_SUITE_P(
    Cases, Adjacency,
    ::testing::Values(AdjacencyCase{"Inside", {100, 500}, {117, 526}, 40, 30, true},
                      AdjacencyCase{"AngleOnBound", {100, 500}, {118, 500}, 40, 30, false},
                      AdjacencyCase{"DepthOnBound", {100, 500}, {100, 527}, 40, 30, false},
                      AdjacencyCase{"Itself", {100, 500}, {100, 500}, 40, 30, true},
                      AdjacencyCase{"SeamNotWrapped", {359.5, 10}, {0.5, 10}, 40, 30, false},
                      AdjacencyCase{"SignedAngles", {-10, 10}, {350, 10}, 40, 30, false},
                      AdjacencyCase{"ZeroWidth", {1, 1}, {1, 1}, 0, 30, false},
                      AdjacencyCase{"NegativeHeight", {1, 1}, {1, 1}, 40, -30, false},
                      AdjacencyCase{"NaNPosition", {kNaN, 1}, {1, 1}, 40, 30, false},
                      AdjacencyCase{"NaNFootprint", {1, 1}, {1, 1}, kNaN, 30, false}),
    fixtures::ByName());

TEST(GetAdjacents, TakesEveryNeighbourInOrderInOneCall) {
  // Consecutive neighbours are all taken: an erase does not skip the entry
  // that moves into its place (a skipped one split the group and lost it).
  PointBase base;
  base.rectWidth = 40;
  base.rectHeight = 30;
  // Around {100, 500} the bounds are 18 and 27. Only {200, 500} lies outside, and it stands
  // between matches, so the order kept on both sides of it shows.
  base.points = {{90, 500}, {95, 500}, {99, 510}, {200, 500}, {101, 490}};
  const auto taken = base.getAdjacents({100, 500});
  const std::vector<cv::Point2d> expected{{90, 500}, {95, 500}, {99, 510}, {101, 490}};
  EXPECT_EQ(taken, expected);
  EXPECT_EQ(base.adjacents, expected);
  EXPECT_EQ(base.points, std::vector<cv::Point2d>({{200, 500}}));
  // {200, 500} is the one point left and is too far from the origin, so nothing is returned. The
  // member adjacents still holds four: it accumulates over calls, while the return value covers
  // the latest call only.
  EXPECT_TRUE(base.getAdjacents({0, 0}).empty());
  EXPECT_EQ(base.adjacents.size(), 4u);
}

// Runs the walk with a recording step; returns the trace.
struct Walk {
  // The streams come before base because members are initialised in declaration order and base is
  // constructed from them. Destruction runs the other way, so they also outlive it.
  std::ostringstream trace;
  std::ostringstream diagnostics;
  PointBase base{trace, diagnostics};
  std::vector<std::vector<cv::Point2d>> groups;  // as handed to the step
  std::vector<bool> direct;

  // A member to be placed directly counts as Placed, any other as Registered. The step has to
  // raise registrationCount itself, since the walk names its logs by that count. It is called once
  // per member, so the group is stored at index 0 only.
  void run(const fs::path& out) {
    base.settings.outputDirectory = out;
    base.walkGroups([this](const std::vector<cv::Point2d>& group, int memberIndex, bool placeDirectly) {
      if (memberIndex == 0) groups.push_back(group);
      direct.push_back(placeDirectly);
      if (placeDirectly) return cylmosaic::MemberOutcome::Placed;
      ++base.registrationCount;
      return cylmosaic::MemberOutcome::Registered;
    });
  }
};

// Keeps the two containers in step. A repeated position gets a second entry in points but shares
// one key in paths, where the later path replaces the earlier.
void addPosition(PointBase& base, double x, double y, const std::string& path) {
  base.paths[cv::Point2d(x, y)] = path;
  base.points.emplace_back(x, y);
}

TEST(Walk, ThreeOverlappingPositionsMakeOneGroup) {
  TempDir out("cylmosaic-walk");
  Walk walk;
  walk.base.rectWidth = 40;
  walk.base.rectHeight = 30;
  addPosition(walk.base, 100, 500, "/s/a.json");
  addPosition(walk.base, 110, 480, "/s/b.json");
  // b and c are 40 apart in depth, beyond the bound of 27. They join only through a, which is 10
  // in angle and 20 in depth from both.
  addPosition(walk.base, 110, 520, "/s/c.json");
  walk.run(out.path());
  ASSERT_EQ(walk.groups.size(), 1u);
  EXPECT_EQ(walk.groups[0], std::vector<cv::Point2d>({{100, 500}, {110, 480}, {110, 520}}));
  EXPECT_FALSE(fs::exists(out / "singletons.log"));
  EXPECT_EQ(readText(out / "0.log"),
            "x: 100\ny: 500\n/s/a.json\nx: 110\ny: 480\n/s/b.json\nx: 110\ny: 520\n/s/c.json\n");
}

TEST(Walk, GroupsSeedFirstThenBreadthFirstWithLogsNamedByCount) {
  TempDir out("cylmosaic-walk");
  Walk walk;
  walk.base.rectWidth = 10;  // angle bound 4.5
  walk.base.rectHeight = 10; // depth bound 9
  // Group A: a chain along the angle, 3 members; a singleton; group B of 2;
  // group C of 4 (a seed with two neighbours, one of which has another).
  const std::vector<std::pair<double, double>> positions{
      {0, 0},   {4, 0},   {8, 0},                  // A
      {50, 0},                                     // singleton
      {100, 0}, {100, 5},                          // B
      {200, 0}, {203, 0}, {200, 8}, {203.5, 16}};  // C: 200,0 -> 203,0 and 200,8 -> 203.5,16
  for (auto [x, y] : positions) {
    addPosition(walk.base, x, y, "/s/" + std::to_string(int(x)) + "_" + std::to_string(int(y)));
  }
  // The walk takes seeds and neighbours in list order. Sorting compares the angle first and so
  // puts {200, 8} ahead of {203, 0}; unsorted, the two would come in the order they were added.
  std::sort(walk.base.points.begin(), walk.base.points.end(), ComparePoints());
  walk.run(out.path());

  ASSERT_EQ(walk.groups.size(), 3u);
  EXPECT_EQ(walk.groups[0], std::vector<cv::Point2d>({{0, 0}, {4, 0}, {8, 0}}));
  EXPECT_EQ(walk.groups[1], std::vector<cv::Point2d>({{100, 0}, {100, 5}}));
  // {203.5, 16} is reached from {200, 8}, at 3.5 and 8, yet comes after both neighbours of the
  // seed. A depth-first walk would put it third.
  EXPECT_EQ(walk.groups[2], std::vector<cv::Point2d>({{200, 0}, {200, 8}, {203, 0}, {203.5, 16}}));
  // A log is named by registrationCount as its group starts. A starts at 0 and registers two
  // members, the singleton registers none, so B gets 2.log. B registers one, so C gets 3.log.
  for (const char* name : {"0.log", "2.log", "3.log"}) EXPECT_TRUE(fs::exists(out / name)) << name;
  EXPECT_FALSE(fs::exists(out / "1.log"));
  EXPECT_EQ(readText(out / "singletons.log"), "x: 50\ny: 0\n/s/50_0\n");
  EXPECT_TRUE(walk.base.points.empty());
  EXPECT_TRUE(walk.base.adjacents.empty());
  EXPECT_EQ(walk.base.summary.groups, 3u);
  EXPECT_EQ(walk.base.summary.singletons, 1u);
  EXPECT_EQ(walk.base.paths.size(), positions.size());  // the walk adds no entry
}

TEST(Walk, TraceOfTwoGroupsIsExact) {
  TempDir out("cylmosaic-walk");
  Walk walk;
  walk.base.rectWidth = 30;
  walk.base.rectHeight = 20;
  addPosition(walk.base, 12.5, 1051, "/s/a.json");
  addPosition(walk.base, 20, 1060.25, "/s/b.json");
  addPosition(walk.base, 300.5, 7, "/s/c.json");
  addPosition(walk.base, 310, 2.5, "/s/d.json");
  std::sort(walk.base.points.begin(), walk.base.points.end(), ComparePoints());
  // Both groups print the spans of the whole catalogue, although the first group has left the list
  // when the second is walked. The second group alone would give 310 - 301 = 9 and 7 - 3 = 4.
  walk.run(out.path());
  // Spans: round(310) - round(12.5) = 310 - 13; round(1060.25) - round(2.5) = 1060 - 3.
  EXPECT_EQ(walk.trace.str(),
            "297\n1057\nx: 12.5\ny: 1051\nx: 20\ny: 1060.25\n"
            "297\n1057\nx: 300.5\ny: 7\nx: 310\ny: 2.5\n");
  // The flag starts afresh with each group: its first member is placed directly, and the one after
  // a Placed outcome is not.
  EXPECT_EQ(walk.direct, std::vector<bool>({true, false, true, false}));
}

TEST(Walk, SingletonsAreAppendedAcrossRuns) {
  TempDir out("cylmosaic-walk");
  for (int run = 0; run < 2; ++run) {
    // A new Walk per pass carries no state over, so two entries in the file mean that the log was
    // opened for appending.
    Walk walk;
    walk.base.rectWidth = 10;
    walk.base.rectHeight = 10;
    addPosition(walk.base, 5, 5, "/s/lone.json");
    walk.run(out.path());
    // A position without neighbours goes to singletons.log alone; neither the step nor the trace
    // sees it.
    EXPECT_TRUE(walk.groups.empty());
    EXPECT_EQ(walk.trace.str(), "");
  }
  EXPECT_EQ(readText(out / "singletons.log"), "x: 5\ny: 5\n/s/lone.json\nx: 5\ny: 5\n/s/lone.json\n");
}

TEST(Walk, LogsThatCannotBeOpenedAreSkippedSilently) {
  TempDir out("cylmosaic-walk");
  // A folder under a log's name makes opening that log for writing fail. The walk has to go on
  // with the same group and trace as if it had been written.
  fs::create_directory(out / "0.log");
  fs::create_directory(out / "singletons.log");
  Walk walk;
  walk.base.rectWidth = 10;
  walk.base.rectHeight = 10;
  addPosition(walk.base, 0, 0, "/s/a");
  addPosition(walk.base, 1, 0, "/s/b");
  addPosition(walk.base, 100, 0, "/s/lone");
  walk.run(out.path());
  EXPECT_EQ(walk.groups.size(), 1u);
  EXPECT_EQ(walk.trace.str(), "100\n0\nx: 0\ny: 0\nx: 1\ny: 0\n");
  EXPECT_EQ(walk.diagnostics.str(), "");
  EXPECT_TRUE(fs::is_directory(out / "0.log"));
}

// Direct placement is not tied to index 0: the flag stays set until a member is Placed. Here
// member 0 is Skipped, so member 1 is asked to place itself and member 2 is the first to get
// false. The step is written out because the one in Walk never returns Skipped.
TEST(Walk, SkippedFirstMemberHandsPlacementOn) {
  TempDir out("cylmosaic-walk");
  std::ostringstream trace;
  PointBase base(trace);
  base.settings.outputDirectory = out.path();
  base.rectWidth = 10;
  base.rectHeight = 10;
  for (double x : {0.0, 1.0, 2.0}) addPosition(base, x, 0, "/s");
  std::vector<bool> direct;
  base.walkGroups([&](const std::vector<cv::Point2d>&, int memberIndex, bool placeDirectly) {
    direct.push_back(placeDirectly);
    if (memberIndex == 0) return cylmosaic::MemberOutcome::Skipped;
    return placeDirectly ? cylmosaic::MemberOutcome::Placed : cylmosaic::MemberOutcome::Registered;
  });
  EXPECT_EQ(direct, std::vector<bool>({true, true, false}));
}

// The grid index and the full scan give the same walk on random catalogues:
// the same groups in the same order, logs and trace.
TEST(Walk, IndexedNeighboursMatchTheFullScan) {
  // With a fixed seed and the same standard library the catalogues repeat, so the trial number in
  // a failure message is enough to find its data.
  std::mt19937 rng(7);
  for (int trial = 0; trial < 40; ++trial) {
    std::uniform_real_distribution<double> angle(trial % 3 == 0 ? -360 : 0, 360);
    std::uniform_real_distribution<double> depth(-50, 400);
    std::uniform_int_distribution<int> count(1, 300);
    const double w = std::uniform_real_distribution<double>(1, 40)(rng);
    const double h = std::uniform_real_distribution<double>(1, 40)(rng);
    std::vector<cv::Point2d> positions;
    const int n = count(rng);
    for (int i = 0; i < n; ++i) {
      // Quantised values make exact bound hits and shared keys common.
      double x = std::round(angle(rng) * 4) / 4, y = std::round(depth(rng) * 2) / 2;
      // At i = 0 there is no previous position to build on, hence the check for empty.
      // Floating-point rounding can leave the difference on either side of the bound, and both
      // searches must judge it alike.
      if (trial % 5 == 0 && i % 7 == 0 && !positions.empty()) {
        x = positions.back().x + 0.45 * w;  // on the bound
        y = positions.back().y;
      }
      positions.emplace_back(x, y);
    }
    std::string traces[2];
    std::map<std::string, std::string> logs[2];
    std::vector<std::vector<cv::Point2d>> groups[2];
    for (int fast = 0; fast < 2; ++fast) {
      TempDir out("cylmosaic-walk");
      Walk walk;
      walk.base.settings.fastNeighbours = fast == 1;
      walk.base.rectWidth = w;
      walk.base.rectHeight = h;
      for (std::size_t i = 0; i < positions.size(); ++i) {
        addPosition(walk.base, positions[i].x, positions[i].y, "/s/" + std::to_string(i));
      }
      std::sort(walk.base.points.begin(), walk.base.points.end(), ComparePoints());
      walk.run(out.path());
      traces[fast] = walk.trace.str();
      logs[fast] = fixtures::snapshotFiles(out.path());
      groups[fast] = walk.groups;
      // Comparing the two runs would not notice a point that both lose, so group sizes and
      // singletons must also add up to the input, duplicates included.
      std::size_t members = walk.base.summary.singletons;
      for (auto& g : walk.groups) members += g.size();
      EXPECT_EQ(members, positions.size());
    }
    EXPECT_EQ(groups[0], groups[1]) << "trial " << trial;
    EXPECT_EQ(traces[0], traces[1]) << "trial " << trial;
    EXPECT_EQ(logs[0], logs[1]) << "trial " << trial;
  }
}

// Extreme footprints and positions: the index takes exactly what a scan of
// the live entries takes, query by query. A footprint of 2e-12 once made
// cell numbers near 1e14 whose signed hash overflowed (undefined behaviour
// under UBSan).
struct ExtremeCatalogue {
  const char* name;
  double w, h;
  std::vector<cv::Point2d> positions;
};

// GoogleTest finds this through argument-dependent lookup and prints the name instead of the raw
// bytes, so it has to stay in the namespace of the struct.
void PrintTo(const ExtremeCatalogue& c, std::ostream* os) { *os << c.name; }

class IndexAgainstScan : public ::testing::TestWithParam<ExtremeCatalogue> {};

TEST_P(IndexAgainstScan, TakesWhatAScanTakes) {
  const ExtremeCatalogue& c = GetParam();
  std::vector<cv::Point2d> positions = c.positions;
  std::sort(positions.begin(), positions.end(), ComparePoints());
  cylmosaic::grouping::NeighbourIndex index(positions, c.w, c.h);
  // The scan's own record of what is left. It has to change together with the index, at each seed
  // and each take, or the two answers drift apart.
  std::vector<char> live(positions.size(), 1);
  // Seeds in list order; every taken entry is queried in turn, as the walk does.
  for (std::size_t seed = 0; seed < positions.size(); ++seed) {
    if (!live[seed]) continue;
    // Entries before seed are gone by now, so the first one left in the index must be seed itself.
    ASSERT_EQ(index.front(), seed);
    index.remove(seed);
    live[seed] = 0;
    std::vector<std::size_t> queue{seed};
    // The queue grows inside the loop, so it is walked by index; an iterator would be invalidated
    // when the vector reallocates.
    for (std::size_t head = 0; head < queue.size(); ++head) {
      const cv::Point2d q = positions[queue[head]];
      std::vector<std::size_t> scanned;
      for (std::size_t i = 0; i < positions.size(); ++i) {
        if (live[i] && isAdjacent(q, positions[i], c.w, c.h)) scanned.push_back(i);
      }
      for (std::size_t i : scanned) live[i] = 0;
      // The scan collects in ascending order, so take has to match it in order as well as in
      // content.
      EXPECT_EQ(index.take(q), scanned) << "query " << q;
      queue.insert(queue.end(), scanned.begin(), scanned.end());
    }
  }
  EXPECT_TRUE(index.empty());
}

// Returns 2 * n points in pairs, one in a tight lattice five wide and one on a line that runs out
// by 1000 steps in x per pair. With step 1 from (10, 100), i = 7 gives (10.6, 100.7) and (7010,
// 93). At i = 0 both formulas give (x0, y0), so the result starts with a duplicate.
std::vector<cv::Point2d> spread(double step, double x0, double y0, int n) {
  std::vector<cv::Point2d> out;
  for (int i = 0; i < n; ++i) {
    out.emplace_back(x0 + step * (i % 5) * 0.3, y0 + step * (i / 5) * 0.7);
    out.emplace_back(x0 + step * i * 1e3, y0 - step * i);
  }
  return out;
}

// Steps far below the precision at x0 or y0 vanish. With 1e-300 around (300, -7e4) all 60 points
// coincide, and the first query takes the other 59. At a depth of 1e300 a step of 10 is lost too,
// so angle alone decides. In MixedScales 1e12 + 1e-7 rounds to 1e12, which makes that pair equal.
INSTANTIATE_TEST_SUITE_P(
    Extremes, IndexAgainstScan,
    ::testing::Values(
        ExtremeCatalogue{"TinyFootprintNormalPositions", 2e-12, 20, spread(1, 10, 100, 30)},
        ExtremeCatalogue{"TinyFootprintTinySteps", 2e-12, 2e-12, spread(1e-12, 359, 1e5, 30)},
        ExtremeCatalogue{"SmallestFootprint", 1e-300, 1e-300, spread(1e-300, 300, -7e4, 30)},
        ExtremeCatalogue{"HugeDepths", 30, 20, spread(10, 1, 1e300, 30)},
        ExtremeCatalogue{"NegativeAngles", 3e-9, 4e-9, spread(2e-9, -359.9, 0, 30)},
        ExtremeCatalogue{"MixedScales", 1e-6, 1e-6,
                         {{0, 0}, {1e-7, 1e-7}, {359, 1e12}, {359, 1e12 + 1e-7}, {-359, -1e15},
                          {-359, -1e15}, {1e-300, 0}}}),
    fixtures::ByName());

}  // namespace
