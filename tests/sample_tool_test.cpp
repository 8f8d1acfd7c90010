// End-to-end tests of cylmosaic-sample, the synthetic snapshot generator:
// they run the executable and check the snapshot directory, the sidecars and
// the ground truth it writes.

#include <gtest/gtest.h>
#include <json/json.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>
#include <utility>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/names.h"

namespace {

namespace fs = std::filesystem;
using fixtures::ProcessResult;
using fixtures::TempDir;

const std::string kSampleExe = CYLMOSAIC_SAMPLE_EXE;

// The tool's neighbour test, as fractions of the footprint.
constexpr double kAngleAdjacency = 0.45;
// With the default 30 x 20 footprint the limits are 0.45 * 30 = 13.5 in angle and 0.9 * 20 = 18 in
// depth. The steps in SampleNeighbours and SampleBadOptions are chosen on either side of these two
// numbers, so they must change together.
constexpr double kDepthAdjacency = 0.9;

// Takes the arguments by value because the executable's path has to go in front of them; the
// caller's vector stays usable for another run.
ProcessResult runSample(const fs::path& workDir, std::vector<std::string> args) {
  args.insert(args.begin(), kSampleExe);
  return fixtures::runProcess(args, workDir);
}

// Parses JSON text; false when it is not JSON.
bool parseJson(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The parser's message is dropped: a sidecar that does not parse is an expected result in the
  // fault test, so callers decide what a false means.
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

// For files that must be valid. A parse failure is recorded with EXPECT, which does not stop the
// caller, so the test goes on with whatever the value then holds.
Json::Value readJson(const fs::path& file) {
  Json::Value root;
  EXPECT_TRUE(parseJson(fixtures::readText(file), root)) << file;
  return root;
}

// Pairs are two-element arrays, angle or column first and depth or row second. pointOf reads them
// in sidecar units or fractional pixels, pixelOf as whole pixels or grid indices.
cv::Point2d pointOf(const Json::Value& pair) { return {pair[0].asDouble(), pair[1].asDouble()}; }
cv::Point pixelOf(const Json::Value& pair) { return {pair[0].asInt(), pair[1].asInt()}; }

// Every path below a directory, folders included, relative to it.
std::set<std::string> listTree(const fs::path& dir) {
  // Folders are kept as entries of their own so that even an empty folder left behind by a refused
  // run shows up as a difference.
  std::set<std::string> entries;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    entries.insert(fs::relative(e.path(), dir).string());
  }
  return entries;
}

// What the tool registers on: Canny edges of the CLAHE-equalised frame.
cv::Mat edgeMap(const cv::Mat& gray) {
  // The result is an 8-bit mask that is non-zero on edge pixels, so countNonZero counts edges. The
  // equalisation works on 8 x 8 tiles of whatever image it gets, so the same pixels can give
  // slightly different edges when cut out of a larger image.
  cv::Mat equalised, blurred, edges;
  cv::createCLAHE(4.0, cv::Size(8, 8))->apply(gray, equalised);
  cv::GaussianBlur(equalised, blurred, cv::Size(3, 3), 0);
  cv::Canny(blurred, edges, 100, 200, 3);
  return edges;
}

// A set generated into a fresh folder: `root` holds the ground truth,
// root/snaps the snapshots.
struct GeneratedSet {
  // Must stay declared before `snaps`, which is built from it: members are initialised in the
  // order of declaration.
  TempDir dir{"cylmosaic-sample"};
  // Only a path at first; nothing here creates the folder, so the tool starts with an output
  // directory that does not exist yet.
  fs::path snaps = dir / "snaps";
  ProcessResult run;
  // Stays null when the generator fails, so a test has to assert run.status before it reads
  // anything from here.
  Json::Value truth;

  explicit GeneratedSet(std::vector<std::string> args) {
    args.push_back("--out");
    args.push_back(snaps.string());
    run = runSample(dir.path(), args);
    if (run.status == 0) truth = readJson(dir / "ground-truth.json");
  }
  // IMREAD_UNCHANGED keeps the stored depth and channel count, without which the CV_8UC1 checks
  // would prove nothing. A file that cannot be read gives an empty image, not an exception.
  cv::Mat image(const std::string& name) const {
    return cv::imread((snaps / (name + ".png")).string(), cv::IMREAD_UNCHANGED);
  }
  cv::Mat surface() const {
    return cv::imread((dir / "surface.png").string(), cv::IMREAD_UNCHANGED);
  }
};

TEST(SampleTool, SameSeedGivesIdenticalFilesAnotherSeedOtherImages) {
  const std::vector<std::string> base{"--cols", "2", "--rows", "2", "--perturb", "0.8,0.6"};
  auto withSeed = [&](const char* seed) {
    std::vector<std::string> args = base;
    args.insert(args.end(), {"--seed", seed});
    return args;
  };
  GeneratedSet first(withSeed("7")), again(withSeed("7")), other(withSeed("8"));
  ASSERT_EQ(first.run.status, 0) << first.run.err;
  ASSERT_EQ(again.run.status, 0) << again.run.err;
  ASSERT_EQ(other.run.status, 0) << other.run.err;

  const auto files = fixtures::snapshotFiles(first.dir.path());
  // The two files beside the snapshots, ground-truth.json and surface.png, plus an image and a
  // sidecar for each of the 2 x 2 snapshots: 10 in all.
  EXPECT_EQ(files.size(), 2u + 2u * 4u);
  // The two sets lie in different temporary folders, so this also demands that no generated file
  // holds its output path or the time of the run.
  EXPECT_EQ(files, fixtures::snapshotFiles(again.dir.path()));

  const auto otherFiles = fixtures::snapshotFiles(other.dir.path());
  ASSERT_EQ(otherFiles.size(), files.size());
  for (const auto& [name, bytes] : files) {
    ASSERT_EQ(otherFiles.count(name), 1u) << name;
    // Only images must differ for each name. The length test comes first because size() - 4 would
    // wrap around for a shorter name.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
      EXPECT_NE(otherFiles.at(name), bytes) << name << " does not depend on the seed";
    }
  }
  // The sidecar errors depend on the seed too.
  EXPECT_NE(otherFiles.at("snaps/snap_0000.json"), files.at("snaps/snap_0000.json"));
}

// Every pixel of the surface is a function of the seed and its canvas place
// alone: a smaller grid inside a larger one cuts the very same images.
TEST(SampleTool, SurfaceDoesNotDependOnTheGrid) {
  GeneratedSet large({"--cols", "3", "--rows", "3", "--seed", "4"});
  // The start is the large set's default start of 10,10 moved by one default step of 9,10, which
  // puts the first inner snapshot at the large grid's place (1, 1).
  GeneratedSet inner({"--cols", "2", "--rows", "2", "--seed", "4", "--start", "19,20"});
  ASSERT_EQ(large.run.status, 0) << large.run.err;
  ASSERT_EQ(inner.run.status, 0) << inner.run.err;
  const auto largeFiles = fixtures::snapshotFiles(large.snaps);
  const auto innerFiles = fixtures::snapshotFiles(inner.snaps);
  // Inner grid (i, j) is large grid (i + 1, j + 1).
  const std::vector<std::pair<std::string, std::string>> same{
      {"snap_0000.png", "snap_0004.png"},
      {"snap_0001.png", "snap_0005.png"},
      {"snap_0002.png", "snap_0007.png"},
      {"snap_0003.png", "snap_0008.png"}};
  // Numbers run along the columns first, so the place (i, j) is j * cols + i. Inner snapshot 2 is
  // (0, 1), which is (1, 2) in the large grid: 2 * 3 + 1 = 7.
  for (const auto& [innerName, largeName] : same) {
    EXPECT_EQ(innerFiles.at(innerName), largeFiles.at(largeName)) << innerName;
  }
  // Each surface.png starts at its own canvas pixel, so the difference of the origins is where the
  // inner surface begins inside the large one.
  const cv::Point offset =
      pixelOf(inner.truth["surfaceOrigin"]) - pixelOf(large.truth["surfaceOrigin"]);
  const cv::Mat innerSurface = inner.surface();
  const cv::Mat part = large.surface()(cv::Rect(offset, innerSurface.size()));
  EXPECT_EQ(cv::countNonZero(innerSurface != part), 0);
}

// The arguments to run with and, apart from them, the values they must lead to. Options left out
// of `args` are still spelled out in the other fields, so a case also pins the tool's defaults.
// `camera` equals `frame` unless --camera is given.
struct FormatCase {
  const char* name;
  std::vector<std::string> args;
  int cols, rows;
  cv::Point2d start, step, perturb;
  cv::Size2d footprint;
  cv::Size frame, camera;
};

// Found by GoogleTest through the argument's type; without it a failing case would be printed as
// raw bytes.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class SampleFormat : public ::testing::TestWithParam<FormatCase> {};

// Checks the three outputs against each other: ground truth against the requested grid, sidecars
// against the ground truth, and each image against the piece of surface.png that the ground truth
// says it shows.
TEST_P(SampleFormat, SidecarsImagesAndGroundTruthAgree) {
  const FormatCase& c = GetParam();
  GeneratedSet set(c.args);
  ASSERT_EQ(set.run.status, 0) << set.run.err;
  EXPECT_EQ(set.run.out, "");
  EXPECT_EQ(std::count(set.run.err.begin(), set.run.err.end(), '\n'), 1) << set.run.err;

  const Json::Value& gt = set.truth;
  // Pixels per unit are cut to whole numbers, not rounded: 770 / 30 = 25.67 gives 25 and 605 / 20
  // = 30.25 gives 30.
  const int colScale = static_cast<int>(std::trunc(c.frame.width / c.footprint.width));
  const int rowScale = static_cast<int>(std::trunc(c.frame.height / c.footprint.height));
  EXPECT_EQ(gt["frameWidth"].asInt(), c.frame.width);
  EXPECT_EQ(gt["frameHeight"].asInt(), c.frame.height);
  EXPECT_EQ(gt["colScale"].asInt(), colScale);
  EXPECT_EQ(gt["rowScale"].asInt(), rowScale);
  EXPECT_EQ(pointOf(gt["footprint"]), cv::Point2d(c.footprint.width, c.footprint.height));
  const Json::Value& list = gt["snapshots"];
  // Fatal, because the loop below takes its length from the list: with an empty one it would check
  // nothing.
  ASSERT_EQ(list.size(), static_cast<unsigned>(c.cols * c.rows));

  const cv::Mat surface = set.surface();
  ASSERT_FALSE(surface.empty());
  ASSERT_EQ(surface.type(), CV_8UC1);
  const cv::Point origin = pixelOf(gt["surfaceOrigin"]);
  cv::Rect covered;

  std::set<std::string> expectedFiles;
  for (Json::ArrayIndex k = 0; k < list.size(); ++k) {
    const Json::Value& s = list[k];
    const std::string name = s["name"].asString();
    SCOPED_TRACE(name);
    char expectedName[16];
    std::snprintf(expectedName, sizeof expectedName, "snap_%04u", k);
    EXPECT_EQ(name, expectedName);
    expectedFiles.insert(name + ".png");
    expectedFiles.insert(name + ".json");

    // Row-major grid: depth rows outer, angle inner.
    const int i = static_cast<int>(k) % c.cols;
    // In the default case of 3 columns, k = 4 gives i = 1 and j = 1, so the true position is (10 +
    // 9, 10 + 10) = (19, 20).
    const int j = static_cast<int>(k) / c.cols;
    const cv::Point2d truth = pointOf(s["truth"]);
    EXPECT_NEAR(truth.x, c.start.x + i * c.step.x, 1e-9);
    EXPECT_NEAR(truth.y, c.start.y + j * c.step.y, 1e-9);
    const cv::Point pixel = pixelOf(s["pixel"]);
    // lround takes halves away from zero. In the small frame case the first depth is 3.25 * 18 =
    // 58.5, which has to become row 59.
    EXPECT_EQ(pixel, cv::Point(static_cast<int>(std::lround(truth.x * colScale)),
                               static_cast<int>(std::lround(truth.y * rowScale))));

    Json::Value sidecar;
    ASSERT_TRUE(parseJson(fixtures::readText(set.snaps / (name + ".json")), sidecar));
    ASSERT_TRUE(sidecar["depthPos"]["x"].isNumeric());
    ASSERT_TRUE(sidecar["depthPos"]["y"].isNumeric());
    const cv::Point2d position(sidecar["depthPos"]["x"].asDouble(),
                               sidecar["depthPos"]["y"].asDouble());
    EXPECT_EQ(sidecar["rectangle"]["w"].asDouble(), c.footprint.width);
    EXPECT_EQ(sidecar["rectangle"]["h"].asDouble(), c.footprint.height);
    // Compared exactly: the ground truth must record the very position written to the sidecar,
    // error included.
    EXPECT_EQ(position, pointOf(s["sidecar"]));
    // The perturbation is a bound on each axis separately, and the bound itself is allowed. With
    // "--perturb 0,0" this demands that the sidecar gives the true position exactly.
    EXPECT_LE(std::fabs(position.x - truth.x), c.perturb.x);
    EXPECT_LE(std::fabs(position.y - truth.y), c.perturb.y);

    const cv::Mat image = set.image(name);
    ASSERT_FALSE(image.empty());
    ASSERT_EQ(image.type(), CV_8UC1);
    ASSERT_EQ(image.size(), c.camera);
    // `pixel` counts from the canvas origin; taking off the surface's origin gives the place
    // inside surface.png.
    const cv::Rect place(pixel - origin, c.frame);
    // The intersection equals `place` only when the rectangle lies wholly inside. It must be
    // fatal, since cutting a rectangle that sticks out of the surface throws.
    ASSERT_EQ(place & cv::Rect({0, 0}, surface.size()), place) << "outside surface.png";
    // The first rectangle replaces the empty start value, so that the start value's corner at (0,
    // 0) plays no part in the union.
    covered = covered.area() == 0 ? place : (covered | place);
    const cv::Mat expected = surface(place);
    if (c.camera == c.frame) {
      EXPECT_EQ(cv::countNonZero(image != expected), 0);
    } else {
      // The tool brings every image back to the frame size.
      cv::Mat back;
      // The image was stored at camera size, 1280 x 1006 for a 770 x 605 frame. Resampling does
      // not give back the exact pixels, so the mean difference is bounded in grey levels instead
      // of asking for equality.
      cv::resize(image, back, c.frame, 0, 0, cv::INTER_LINEAR);
      cv::Mat diff;
      cv::absdiff(back, expected, diff);
      EXPECT_LT(cv::mean(diff)[0], 8.0);
    }
  }
  // surface.png is exactly the union of the true rectangles.
  EXPECT_EQ(covered, cv::Rect({0, 0}, surface.size()));

  // Comparing whole sets of names catches extra files as well as absent ones. The ground truth and
  // the surface belong beside this folder, not in it.
  std::set<std::string> files;
  for (const auto& e : fs::directory_iterator(set.snaps)) files.insert(e.path().filename().string());
  EXPECT_EQ(files, expectedFiles);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, SampleFormat,
    ::testing::Values(
        FormatCase{"defaults", {"--cols", "3", "--rows", "2"}, 3, 2, {10, 10}, {9, 10}, {1, 1},
                   {30, 20}, {770, 605}, {770, 605}},
        FormatCase{"smallFrameExactPositions",
                   {"--cols", "2", "--rows", "3", "--frame", "400x300", "--footprint", "24x16",
                    "--perturb", "0,0", "--start", "5.5,3.25", "--step", "4.5,7"},
                   2, 3, {5.5, 3.25}, {4.5, 7}, {0, 0}, {24, 16}, {400, 300}, {400, 300}},
        FormatCase{"cameraResolution",
                   {"--cols", "2", "--rows", "2", "--camera", "1280x1006", "--seed", "3",
                    "--perturb", "2,3"},
                   2, 2, {10, 10}, {9, 10}, {2, 3}, {30, 20}, {770, 605}, {1280, 1006}}),
    fixtures::ByName());

// The parameter holds only the options that vary; the test adds the grid and frame size that its
// pair count relies on.
class SampleNeighbours : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(SampleNeighbours, GridNeighboursPassTheNeighbourTest) {
  std::vector<std::string> args = GetParam();
  args.insert(args.end(), {"--cols", "4", "--rows", "3", "--frame", "400x300"});
  GeneratedSet set(args);
  ASSERT_EQ(set.run.status, 0) << set.run.err;
  // Read from the ground truth and not from the arguments, because some cases leave the footprint
  // at its default.
  const double w = set.truth["footprint"][0].asDouble();
  const double h = set.truth["footprint"][1].asDouble();
  const Json::Value& list = set.truth["snapshots"];
  int pairs = 0;
  for (const Json::Value& a : list) {
    for (const Json::Value& b : list) {
      // Differences of grid indices pick the up to eight surrounding places. Ordered pairs are
      // visited, so a pair comes up once from each side.
      const cv::Point d = pixelOf(b["grid"]) - pixelOf(a["grid"]);
      if (d == cv::Point(0, 0) || std::abs(d.x) > 1 || std::abs(d.y) > 1) continue;
      ++pairs;
      const cv::Point2d p = pointOf(a["sidecar"]);
      const cv::Point2d q = pointOf(b["sidecar"]);
      // Uses the sidecar positions, where the errors of both neighbours can add up. A step of 12.4
      // with an error of 0.5 reaches at most 12.4 + 2 * 0.5 = 13.4, under 13.5; the 50 x 10
      // footprint allows 22.5 and 20 + 2 * 1.2 = 22.4 fits.
      EXPECT_LT(std::fabs(p.x - q.x), kAngleAdjacency * w)
          << a["name"].asString() << " " << b["name"].asString();
      EXPECT_LT(std::fabs(p.y - q.y), kDepthAdjacency * h)
          << a["name"].asString() << " " << b["name"].asString();
    }
  }
  // 4 x 3 grid: 17 side and 12 diagonal neighbour pairs, each seen twice.
  EXPECT_EQ(pairs, 2 * (17 + 12));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, SampleNeighbours,
    ::testing::Values(std::vector<std::string>{},
                      std::vector<std::string>{"--step", "12.4,16.9", "--perturb", "0.5,0.5"},
                      std::vector<std::string>{"--step", "13.4,17.9", "--perturb", "0,0"},
                      std::vector<std::string>{"--footprint", "50x10", "--step", "20,8",
                                               "--perturb", "1.2,0.45", "--seed", "99"}),
    fixtures::ByArguments());

TEST(SampleTool, FaultsLeaveOutImagesAndBreakSidecars) {
  // --missing-image is given twice on purpose: the second use must add to the first, not replace
  // it.
  GeneratedSet set({"--cols", "3", "--rows", "2", "--missing-image", "1", "--broken-sidecar",
                    "2", "--missing-image", "4"});
  ASSERT_EQ(set.run.status, 0) << set.run.err;
  const std::set<int> missing{1, 4};
  const Json::Value& list = set.truth["snapshots"];
  ASSERT_EQ(list.size(), 6u);
  for (int k = 0; k < 6; ++k) {
    const std::string name = list[k]["name"].asString();
    SCOPED_TRACE(name);
    // A missing image still has its sidecar, and a broken sidecar still exists as a file and keeps
    // its image; each fault touches one file of the pair.
    ASSERT_TRUE(fs::is_regular_file(set.snaps / (name + ".json")));
    EXPECT_EQ(fs::exists(set.snaps / (name + ".png")), missing.count(k) == 0);
    Json::Value sidecar;
    const bool parsed = parseJson(fixtures::readText(set.snaps / (name + ".json")), sidecar);
    EXPECT_EQ(parsed, k != 2);

    std::set<std::string> faults;
    // Gathered into a set, so the order of the faults does not matter and a snapshot without any
    // compares as empty.
    for (const Json::Value& f : list[k]["faults"]) faults.insert(f.asString());
    std::set<std::string> expected;
    if (missing.count(k)) expected.insert("missing-image");
    if (k == 2) expected.insert("broken-sidecar");
    EXPECT_EQ(faults, expected);
  }
}

// A request that must be refused, and what stands at the output path beforehand: nothing, a folder
// with a file in it, or a file. With kNoOut the --out option is not passed at all. Cases that name
// no state get kFreshOut.
struct BadCase {
  const char* name;
  std::vector<std::string> args;
  enum Out { kFreshOut, kNoOut, kNonEmptyOut, kFileOut } out = kFreshOut;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class SampleBadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(SampleBadOptions, ExitTwoWithMessageAndWriteNothing) {
  const BadCase& c = GetParam();
  TempDir dir("cylmosaic-sample-bad");
  std::vector<std::string> args = c.args;
  const fs::path out = dir / "snaps";
  if (c.out == BadCase::kNonEmptyOut) fixtures::writeText(out / "keep.txt", "x");
  if (c.out == BadCase::kFileOut) fixtures::writeText(out, "x");
  if (c.out != BadCase::kNoOut) args.insert(args.end(), {"--out", out.string()});
  // Taken after the output path is prepared, so that keep.txt or the plain file counts as already
  // there. The first list covers names and folders, the second covers contents.
  const auto before = listTree(dir.path());
  const auto beforeFiles = fixtures::snapshotFiles(dir.path());

  const ProcessResult run = runSample(dir.path(), args);
  EXPECT_EQ(run.status, 2) << run.err;
  EXPECT_EQ(run.out, "");
  // When there is no newline, find gives npos and substr returns the whole text, so a one-line
  // message works too.
  const std::string firstLine = run.err.substr(0, run.err.find('\n'));
  // rfind with position 0 can only match at the very start, which makes this a prefix test; the
  // next check asks for some text after the prefix.
  EXPECT_EQ(firstLine.rfind("cylmosaic-sample: ", 0), 0u) << run.err;
  EXPECT_GT(firstLine.size(), std::string("cylmosaic-sample: ").size());
  EXPECT_NE(run.err.find("Usage"), std::string::npos) << run.err;
  EXPECT_EQ(listTree(dir.path()), before);
  EXPECT_EQ(fixtures::snapshotFiles(dir.path()), beforeFiles);
}

// Several cases sit just past a limit. 770 / 800 and 605 / 700 cut to a scale of 0; a step of 12
// with an error of 1 can reach 14, over 13.5; a start of 0.5 with the default error of 1 can fall
// to -0.5; and 40 columns end at 10 + 39 * 9 = 361 degrees.
INSTANTIATE_TEST_SUITE_P(
    Requests, SampleBadOptions,
    ::testing::Values(
        BadCase{"unknownOption", {"--bogus"}},
        BadCase{"colsNotANumber", {"--cols", "abc"}},
        BadCase{"colsFraction", {"--cols", "2.5"}},
        BadCase{"colsZero", {"--cols", "0"}},
        BadCase{"rowsNegative", {"--rows", "-2"}},
        BadCase{"seedNotANumber", {"--seed", "x1"}},
        BadCase{"seedNegative", {"--seed", "-1"}},
        BadCase{"startWithoutDepth", {"--start", "10"}},
        BadCase{"startNotNumbers", {"--start", "a,b"}},
        BadCase{"frameZeroWidth", {"--frame", "0x605"}},
        BadCase{"frameOneNumber", {"--frame", "770"}},
        BadCase{"frameNegativeHeight", {"--frame", "770x-5"}},
        BadCase{"cameraZeroHeight", {"--camera", "640x0"}},
        BadCase{"footprintZeroHeight", {"--footprint", "30x0"}},
        BadCase{"footprintNoColumnScale", {"--footprint", "800x20"}},
        BadCase{"footprintNoRowScale", {"--footprint", "30x700"}},
        BadCase{"angleStepAtNeighbourLimit", {"--step", "13.5,10", "--perturb", "0,0"}},
        BadCase{"depthStepAtNeighbourLimit", {"--step", "9,18", "--perturb", "0,0"}},
        BadCase{"angleStepPlusErrorTooFar", {"--step", "12,10", "--perturb", "1,1"}},
        BadCase{"stepZero", {"--step", "0,10"}},
        BadCase{"perturbNegative", {"--perturb", "-0.1,0"}},
        BadCase{"angleBelowZero", {"--start", "0.5,10"}},
        BadCase{"anglePastFullTurn", {"--cols", "40"}},
        BadCase{"depthBelowZero", {"--start", "10,0.5"}},
        BadCase{"missingImageOutOfSet", {"--missing-image", "9"}},
        BadCase{"brokenSidecarNegative", {"--broken-sidecar", "-1"}},
        BadCase{"noOutput", {}, BadCase::kNoOut},
        BadCase{"outputNotEmpty", {}, BadCase::kNonEmptyOut},
        BadCase{"outputIsAFile", {}, BadCase::kFileOut}),
    fixtures::ByName());

// The parameter says whether --smooth is passed.
class SampleEdges : public ::testing::TestWithParam<bool> {};

TEST_P(SampleEdges, TexturedFramesHaveEdgesSmoothFramesNone) {
  const bool smooth = GetParam();
  std::vector<std::string> args{"--cols", "3", "--rows", "2", "--seed", "5"};
  if (smooth) args.push_back("--smooth");
  GeneratedSet set(args);
  ASSERT_EQ(set.run.status, 0) << set.run.err;
  for (const Json::Value& s : set.truth["snapshots"]) {
    const cv::Mat edges = edgeMap(set.image(s["name"].asString()));
    const double fraction = cv::countNonZero(edges) / static_cast<double>(edges.total());
    if (smooth) {
      // Exactly zero, not merely few: a smooth set has to give registration nothing at all to hold
      // on to, even after the equalisation has raised weak contrast.
      EXPECT_EQ(fraction, 0.0) << s["name"].asString();
    } else {
      EXPECT_GT(fraction, 0.01) << s["name"].asString();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Surfaces, SampleEdges, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "smooth" : "textured";
                         });

class SampleTexture : public ::testing::TestWithParam<int> {};

// The edges of the centre frame of a 5 x 5 set match the surface at its true
// place and nowhere else within two grid steps around it: the texture holds
// no repeats that registration could lock onto.
TEST_P(SampleTexture, FrameEdgesMatchOnlyAtTheTruePlace) {
  GeneratedSet set({"--cols", "5", "--rows", "5", "--seed", std::to_string(GetParam())});
  ASSERT_EQ(set.run.status, 0) << set.run.err;
  const cv::Mat surface = set.surface();
  const cv::Point origin = pixelOf(set.truth["surfaceOrigin"]);
  // Snapshot 12 is 2 * 5 + 2, the middle of the 5 x 5 grid, and so has two full steps of surface
  // on every side.
  const Json::Value& centre = set.truth["snapshots"][12];
  const cv::Point place = pixelOf(centre["pixel"]) - origin;
  const cv::Mat frame = set.image(centre["name"].asString());
  // Two steps of 9 degrees x 25 and 10 depth units x 30, less a margin.
  const cv::Point reach(440, 590);
  // The frame widened by `reach` on all four sides. The score map then has 2 * reach + 1 places
  // along each axis, and its middle, at `reach`, stands for no shift at all.
  const cv::Rect window(place - reach, frame.size() + cv::Size(2 * reach.x, 2 * reach.y));
  ASSERT_EQ(window & cv::Rect({0, 0}, surface.size()), window);

  cv::Mat frameEdges, windowEdges, score;
  edgeMap(frame).convertTo(frameEdges, CV_32F);
  edgeMap(surface(window)).convertTo(windowEdges, CV_32F);
  cv::matchTemplate(windowEdges, frameEdges, score, cv::TM_CCORR_NORMED);
  double best = 0;
  cv::Point at;
  cv::minMaxLoc(score, nullptr, &best, nullptr, &at);
  // One pixel of play, and a best score that need not be 1, because the window is equalised over
  // larger tiles than the frame and its edges can differ a little.
  EXPECT_LE(std::abs(at.x - reach.x), 1);
  EXPECT_LE(std::abs(at.y - reach.y), 1);
  EXPECT_GT(best, 0.8);

  cv::Mat elsewhere = score.clone();
  // Blanks a disc of 12 pixels around the peak, since small shifts still overlap the same edges
  // and would pass for a rival. The scores of two non-negative masks are not below zero, so the
  // blanked places cannot win.
  cv::circle(elsewhere, at, 12, cv::Scalar(0), cv::FILLED);
  double second = 0;
  cv::minMaxLoc(elsewhere, nullptr, &second);
  EXPECT_LT(second, 0.4 * best) << "best " << best << ", second " << second;
}

INSTANTIATE_TEST_SUITE_P(Seeds, SampleTexture, ::testing::Values(1, 2, 3),
                         fixtures::nameFrom([](int seed) { return "seed" + std::to_string(seed); }));

// The exact pixel of a repeated set's snapshot was left at its first
// cluster's, so a correct run compared as hundreds of pixels off.
TEST(SampleClusters, ExactPixelsFollowEachClusterDownThePipe) {
  TempDir dir("cylmosaic-sample");
  const fs::path set = dir / "155/x/snapshots";
  // A 2 x 2 grid repeated in 3 clusters makes the 12 snapshots expected below, and 200 / 20 = 160
  // / 16 = 10 pixels per unit on both axes. The ground truth is written beside the snapshot
  // folder, hence parent_path().
  const ProcessResult r = runSample(dir.path(), {"--out", set.string(), "--cols", "2", "--rows", "2", "--clusters",
                                                 "3", "--cluster-gap", "40", "--subpixel", "--frame", "200x160",
                                                 "--footprint", "20x16"});
  ASSERT_EQ(r.status, 0) << r.err;
  const Json::Value truth = readJson(set.parent_path() / "ground-truth.json");
  const Json::Value& snapshots = truth["snapshots"];
  ASSERT_EQ(snapshots.size(), 12u);
  const double rowScale = truth["rowScale"].asDouble();
  for (Json::ArrayIndex k = 0; k < snapshots.size(); ++k) {
    const Json::Value& s = snapshots[k];
    SCOPED_TRACE(s["name"].asString());
    // Rendered at the whole pixel: that is where it truly is.
    EXPECT_EQ(pointOf(s["truthPixel"]), cv::Point2d(pixelOf(s["pixel"])));
    const Json::Value& first = snapshots[k % 4];
    // k % 4 is the same grid place in the first cluster and k / 4 the cluster's number. For k = 9
    // that is snapshot 1 and cluster 2, so 2 * 40 * 10 = 800 rows further down. The tolerance
    // covers rounding both places to whole pixels.
    EXPECT_NEAR(pointOf(s["truthPixel"]).y - pointOf(first["truthPixel"]).y, (k / 4) * 40 * rowScale, 1.0);
  }
  // A default run over it compares as right relative to the whole (measured
  // 0.0000 px), not a cluster gap off.
  const fs::path work = dir / "run";
  fs::create_directories(work / "hodnotenie");
  const ProcessResult run = fixtures::runProcess(
      {CYLMOSAIC_EXE, "--no-preview", "--input", set.string(), "--frame-size", "200x160"}, work);
  ASSERT_EQ(run.status, 0) << run.err;
  // Needs the run above to have succeeded: it reads the registration.csv which that run left in
  // its working folder.
  const ProcessResult compared =
      fixtures::runProcess({CYLMOSAIC_COMPARE_EXE, "--truth", (set.parent_path() / "ground-truth.json").string(),
                            "--registration", (work / "registration.csv").string()},
                           dir.path());
  ASSERT_EQ(compared.status, 0) << compared.err;
  // The bracketed group picks out the maximum, not the mean, so a single misplaced snapshot is
  // enough to fail. One cluster gap would be 400 pixels here.
  EXPECT_LT(fixtures::figure(compared.out, R"(relative mean [0-9.]+ max ([0-9.]+))"), 0.5) << compared.out;
}

}  // namespace
