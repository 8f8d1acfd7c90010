// Position keys, ordering, path lookup, extent and loading.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "app/exit_status.h"
#include "catalogue/PointBase.h"
#include "catalogue/errors.h"
#include "support/fixtures.h"
#include "support/names.h"

namespace fs = std::filesystem;
using fixtures::TempDir;
using fixtures::writeSidecar;
using fixtures::writeText;

namespace {

// One value and the integer it must become; the test uses it for both coordinates.
struct KeyCase {
  double value;
  int key;
};

class PositionKey : public ::testing::TestWithParam<KeyCase> {};

// Position keys rest on OpenCV's conversion from Point2d to Point, so this pins the conversion
// itself. Halves go to the even neighbour: 205.5 and 206.5 both give 206, while 207.5 gives 208.
// Positions almost a whole unit apart can thus share a key.
TEST_P(PositionKey, RoundsHalvesToEven) {
  const cv::Point key = cv::Point2d(GetParam().value, GetParam().value);
  EXPECT_EQ(key.x, GetParam().key);
  EXPECT_EQ(key.y, GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Boundaries, PositionKey,
                         ::testing::Values(KeyCase{206.5, 206}, KeyCase{205.5, 206},
                                           KeyCase{207.5, 208}, KeyCase{1051.49, 1051},
                                           KeyCase{5.4999, 5}, KeyCase{5.5, 6}, KeyCase{-0.5, 0},
                                           KeyCase{-1.5, -2}, KeyCase{-5.4999, -5},
                                           KeyCase{-5.5, -6}),
                         fixtures::nameFrom([](const KeyCase& c) { return fixtures::numberName(c.value); }));

TEST(ComparePoints, OrdersKeysByXThenY) {
  ComparePoints less;
  // Both x round to 3, so y decides, and 9 is not below 1.
  EXPECT_FALSE(less(cv::Point2d(3.2, 9), cv::Point2d(2.6, 1)));
  EXPECT_TRUE(less(cv::Point2d(2.6, 1), cv::Point2d(3.2, 9)));
  // Equal keys are neither less nor greater.
  EXPECT_FALSE(less(cv::Point2d(206.5, 1051), cv::Point2d(205.5, 1051.4)));
  // Both points have the key (206, 1051). Neither being less is what makes an ordered map treat
  // them as one entry.
  EXPECT_FALSE(less(cv::Point2d(205.5, 1051.4), cv::Point2d(206.5, 1051)));
}

TEST(ComparePoints, SortsByKey) {
  // The keys are (10, 5), (-20, 7), (10, 4) and (10, 3). Sorting by raw x would put 9.6 before 10
  // and 10.4; by key the three tie and y orders them. All keys differ, so the result does not
  // depend on how std::sort treats equals.
  std::vector<cv::Point2d> points{{10, 5}, {-20, 7}, {9.6, 4}, {10.4, 3}};
  std::sort(points.begin(), points.end(), ComparePoints());
  const std::vector<cv::Point2d> expected{{-20, 7}, {10.4, 3}, {9.6, 4}, {10, 5}};
  EXPECT_EQ(points, expected);
}

// A lookup is not read-only: an unknown key is stored with an empty path and counts in paths from
// then on. Asking again with a position that rounds to the same key finds that entry and adds
// nothing.
TEST(PathLookup, AbsentKeyAddsOneEmptyEntryOnce) {
  PointBase base;
  EXPECT_EQ(base.getPath(206.5, 1051), "");
  EXPECT_EQ(base.paths.size(), 1u);
  EXPECT_EQ(base.getPath(205.5, 1051.4), "");  // same key
  EXPECT_EQ(base.paths.size(), 1u);
  EXPECT_EQ(base.getPath(207.5, 1051), "");  // key (208, 1051)
  EXPECT_EQ(base.paths.size(), 2u);
}

// The extent lists smallest x, largest x, smallest y, largest y.
struct ExtentCase {
  std::vector<cv::Point2d> points;
  std::vector<double> extent;
};

class Extent : public ::testing::TestWithParam<ExtentCase> {};

// The search starts from 999, 0, 900000 and 0 rather than from the first point. With x of -30 and
// -10 the largest x therefore stays 0, and without points the starting values come back unchanged.
TEST_P(Extent, StartsFromFixedValues) {
  PointBase base;
  base.points = GetParam().points;
  EXPECT_EQ(base.getEdgeValues(), GetParam().extent);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Extent,
    ::testing::Values(ExtentCase{{}, {999, 0, 900000, 0}},
                      ExtentCase{{{100, 200}}, {100, 100, 200, 200}},
                      ExtentCase{{{-30, 50}, {-10, 80}}, {-30, 0, 50, 80}},
                      ExtentCase{{{0, 0}}, {0, 0, 0, 0}},
                      ExtentCase{{{5, -7}, {1200, 950000}}, {5, 1200, -7, 950000}}),
    fixtures::nameFrom([](const ExtentCase& c) {
      // The test name is built from the coordinates, so two cases with the same points would
      // clash. The case without points needs a name of its own.
      std::string points;
      for (const cv::Point2d& p : c.points) points += fixtures::numberName(p.x) + "_" + fixtures::numberName(p.y) + "_";
      return c.points.empty() ? std::string("noPoints") : "at_" + points;
    }));

// A directory of sidecars, and a catalogue loaded from it.
class Loading : public ::testing::Test {
 protected:
  // Members are built in this order. The streams must come before the catalogue, which is
  // constructed with them, and the directory outlives all of them.
  TempDir temp{"cylmosaic-load"};
  std::ostringstream trace;
  std::ostringstream diagnostics;
  PointBase base{trace, diagnostics};

  fs::path dir() const { return temp.path(); }
  // The catalogue stores resolved paths, and the temporary directory may itself lie behind a link,
  // so expected paths are resolved before comparing.
  std::string canonical(const fs::path& p) const { return fs::canonical(p).string(); }
};

// The name test looks for the lower-case text anywhere in the name, not for an extension:
// b.json.bak and c.jsonl are read, d.JSON is not.
TEST_F(Loading, ReadsOnlyEntriesWhoseNameHoldsJson) {
  writeSidecar(dir() / "a.json", 1, 2, 30, 20);
  writeText(dir() / "a.png", "not read");
  writeText(dir() / "notes.txt", "not read");
  writeSidecar(dir() / "b.json.bak", 3, 4, 30, 20);
  writeSidecar(dir() / "c.jsonl", 5, 6, 30, 20);
  writeSidecar(dir() / "d.JSON", 7, 8, 30, 20);
  writeSidecar(dir() / "sub" / "e.json", 9, 10, 30, 20);  // not entered
  fs::create_directory(dir() / "x.json");                 // a directory, not a sidecar
  ASSERT_EQ(base.load(dir().string()), 0);
  const std::vector<cv::Point2d> expected{{1, 2}, {3, 4}, {5, 6}};
  // This comparison depends on order while a directory listing has none, so it holds only if load
  // leaves the points sorted.
  EXPECT_EQ(base.points, expected);
  EXPECT_EQ(base.getPath(3, 4), canonical(dir() / "b.json.bak"));
  EXPECT_EQ(trace.str(), "");
}

// Every full path in here contains the text, so matching against the path instead of the file name
// would read the image and end in a parse error.
TEST_F(Loading, DirectoryPathHoldingJsonIsHarmless) {
  const fs::path inner = dir() / "run.json.d";
  writeSidecar(inner / "a.json", 1, 2, 30, 20);
  writeText(inner / "a.png", "\x89PNG not json");
  ASSERT_EQ(base.load(inner.string()), 0);
  EXPECT_EQ(base.points.size(), 1u);
}

// The name that counts is that of the link's target, and the stored path is the target's as well.
// A link called b.txt is thus read, and one called link.json is not.
TEST_F(Loading, ResolvesSymbolicLinksBothWays) {
  const fs::path elsewhere = dir() / "elsewhere";
  const fs::path snapshots = dir() / "snapshots";
  writeSidecar(elsewhere / "c.json", 11, 12, 30, 20);
  writeSidecar(elsewhere / "z.txt", 13, 14, 30, 20);
  fs::create_directories(snapshots);
  fs::create_symlink(elsewhere / "c.json", snapshots / "b.txt");     // read, as c.json
  fs::create_symlink(elsewhere / "z.txt", snapshots / "link.json");  // skipped
  ASSERT_EQ(base.load(snapshots.string()), 0);
  ASSERT_EQ(base.points.size(), 1u);
  EXPECT_EQ(base.points[0], cv::Point2d(11, 12));
  EXPECT_EQ(base.getPath(11, 12), canonical(elsewhere / "c.json"));
}

// The remainder after 360 takes the sign of the angle, so -370 gives -10 and not 350.
TEST_F(Loading, ReducesAnglesKeepingTheirSign) {
  const std::vector<std::pair<double, double>> cases{
      {370, 10}, {360, 0}, {720, 0}, {-10, -10}, {-370, -10}, {359.5, 359.5}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets its own y, -5, 95, 195 and so on, because the reduced angles repeat and the
    // listing order is unknown. The checks below find a point again by that y.
    writeSidecar(dir() / ("s" + std::to_string(i) + ".json"), cases[i].first,
                 100.0 * static_cast<double>(i) - 5, 30, 20);
  }
  ASSERT_EQ(base.load(dir().string()), 0);
  ASSERT_EQ(base.points.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const double y = 100.0 * static_cast<double>(i) - 5;
    auto it = std::find_if(base.points.begin(), base.points.end(),
                           [&](const cv::Point2d& p) { return p.y == y; });
    ASSERT_NE(it, base.points.end());
    EXPECT_EQ(it->x, cases[i].second) << "sidecar x " << cases[i].first;
  }
}

// Absent members and null read as 0, true as 1 and false as 0. A file without a rectangle leaves
// the footprint at 0 x 0.
TEST_F(Loading, MissingMembersReadAsZeroAndBooleansAsNumbers) {
  writeText(dir() / "a.json", R"({"depthPos": {"y": true}, "other": [1, 2]})");
  ASSERT_EQ(base.load(dir().string()), 0);
  ASSERT_EQ(base.points.size(), 1u);
  EXPECT_EQ(base.points[0], cv::Point2d(0, 1));
  EXPECT_EQ(base.rectWidth, 0);
  EXPECT_EQ(base.rectHeight, 0);

  TempDir second("cylmosaic-load");
  // Text after the closing brace does not make the file invalid; parsing stops at the end of the
  // first value.
  writeText(second / "b.json", R"({"depthPos": {"x": false, "y": null}, "rectangle": {"w": 4, "h": true}} trailing)");
  PointBase other(trace, diagnostics);
  ASSERT_EQ(other.load(second.path().string()), 0);
  EXPECT_EQ(other.points[0], cv::Point2d(0, 0));
  EXPECT_EQ(other.rectWidth, 4);
  EXPECT_EQ(other.rectHeight, 1);
}

// Both positions round to (10, 5). The map keeps the key it was first given, unrounded, while the
// path is overwritten by the second file. The list of points is not merged and holds both.
TEST_F(Loading, EqualKeysShareOneEntryWithFirstPositionAndLastPath) {
  // Two sidecars with the same key; which one the listing gives first is up
  // to the file system, so the expectation follows the listing order.
  writeSidecar(dir() / "p.json", 10.2, 5, 30, 20);
  writeSidecar(dir() / "q.json", 9.8, 5.3, 30, 20);
  // Listed before loading, on the assumption that an unchanged directory is listed in the same
  // order twice.
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(dir())) order.push_back(canonical(e.path()));
  ASSERT_EQ(base.load(dir().string()), 0);
  EXPECT_EQ(base.points.size(), 2u);
  ASSERT_EQ(base.paths.size(), 1u);
  const cv::Point2d first = order[0].find("p.json") != std::string::npos ? cv::Point2d(10.2, 5)
                                                                        : cv::Point2d(9.8, 5.3);
  EXPECT_EQ(base.paths.begin()->first, first);
  EXPECT_EQ(base.paths.begin()->second, order[1]);
  EXPECT_EQ(base.getPath(10.2, 5), order[1]);
  EXPECT_EQ(base.getPath(9.8, 5.3), order[1]);
}

// The catalogue has one footprint for all frames, and each sidecar overwrites it, so the result
// depends on the listing order when sidecars differ.
TEST_F(Loading, FootprintComesFromTheSidecarReadLast) {
  writeSidecar(dir() / "a.json", 1, 2, 30, 20);
  writeSidecar(dir() / "b.json", 3, 4, 40, 25);
  std::vector<std::string> order;
  for (const auto& e : fs::directory_iterator(dir())) order.push_back(e.path().filename());
  ASSERT_EQ(base.load(dir().string()), 0);
  EXPECT_EQ(base.rectWidth, order.back() == "a.json" ? 30 : 40);
  EXPECT_EQ(base.rectHeight, order.back() == "a.json" ? 20 : 25);
}

// A directory without sidecars is not an exception: load returns -1 and writes the message to the
// first stream. Callers must check the returned value.
TEST_F(Loading, NoSidecarsReportsAndReturnsMinusOne) {
  writeText(dir() / "a.png", "image");
  EXPECT_EQ(base.load(dir().string()), -1);
  EXPECT_EQ(trace.str(), "No points detected, check path \n");
  EXPECT_TRUE(base.points.empty());
  EXPECT_TRUE(base.paths.empty());
}

struct BadSidecar {
  const char* name;
  const char* text;
  // A fragment that must occur in the message.
  const char* cause;
};

// Loading is already a gtest fixture, so only the parameter interface is added; TestWithParam
// would bring in the test base class a second time.
class BadSidecars : public Loading, public ::testing::WithParamInterface<BadSidecar> {};

TEST_P(BadSidecars, EndTheLoadNamingTheFile) {
  writeText(dir() / "bad.json", GetParam().text);
  try {
    base.load(dir().string());
    FAIL() << "no error";
  } catch (const cylmosaic::RunError& e) {
    const std::string message = e.what();
    // The exception type is tied to the program's exit status, so changing it here would change
    // what scripts see.
    EXPECT_EQ(cylmosaic::app::exitStatusOf(e), 2);
    EXPECT_NE(message.find(canonical(dir() / "bad.json")), std::string::npos) << message;
    EXPECT_NE(message.find(GetParam().cause), std::string::npos) << message;
    // The message has to stay on one line, even when it carries text from the JSON parser.
    EXPECT_EQ(message.find('\n'), std::string::npos) << message;
  }
}

// When depthPos is not an object, both coordinates are unreadable and the message names y, so the
// order in which load reads them is part of the expectation.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadSidecars,
    ::testing::Values(BadSidecar{"NotJson", "this is not json", "not valid JSON"},
                      BadSidecar{"Empty", "", "not valid JSON"},
                      BadSidecar{"StringAngle", R"({"depthPos": {"x": "12", "y": 3}})",
                                 "\"depthPos\" -> \"x\" is not a number"},
                      BadSidecar{"ArrayFootprint", R"({"rectangle": {"w": [1], "h": 3}})",
                                 "\"rectangle\" -> \"w\" is not a number"},
                      BadSidecar{"PositionNotObject", R"({"depthPos": 5})",
                                 "\"depthPos\" -> \"y\" is not a number"},
                      BadSidecar{"RootArray", R"([1, 2])", "is not a number"}),
    fixtures::ByName());

// Three failures of the file system: no such directory, a plain file in place of a directory, and
// a link to nothing. The link is made last, so the first two calls cannot fail because of it.
TEST_F(Loading, MissingDirectoryAndBrokenLinkAreErrors) {
  EXPECT_THROW(base.load((dir() / "absent").string()), cylmosaic::RunError);
  writeText(dir() / "file", "x");
  EXPECT_THROW(base.load((dir() / "file").string()), cylmosaic::RunError);
  fs::create_symlink(dir() / "nowhere.json", dir() / "dangling.json");
  try {
    base.load(dir().string());
    FAIL() << "no error";
  } catch (const cylmosaic::RunError& e) {
    // The target does not exist, so the message is checked for the name of the link itself.
    EXPECT_NE(std::string(e.what()).find("dangling.json"), std::string::npos) << e.what();
  }
}

}  // namespace
