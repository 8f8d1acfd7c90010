// The real executable in global registration mode on generated sets with
// sub-pixel true places: accuracy against the ground truth (relative and
// raw), across the seam, on a surface without texture and at low contrast;
// its trace and reports.

#include <sched.h>

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <opencv2/imgcodecs.hpp>

#include "global/global.h"
#include "mosaic/frame.h"
#include "support/fixtures.h"
#include "support/skips.h"
#include "support/names.h"

namespace fs = std::filesystem;
using fixtures::ProcessResult;
using fixtures::figure;

namespace {

// A generated set under <root>/155/x/snapshots and a working directory.
struct SubpixelSet {
  fixtures::TempDir root{"cylmosaic-global"};
  fs::path base = root / "155/x";
  fs::path work = root / "run";

  explicit SubpixelSet(const std::vector<std::string>& options, const std::string& perturb = "0.5,0.5") {
    std::vector<std::string> args{CYLMOSAIC_SAMPLE_EXE, "--out", (base / "snapshots").string(),
                                  "--subpixel", "--perturb", perturb};
    args.insert(args.end(), options.begin(), options.end());
    const ProcessResult r = fixtures::runProcess(args, root.path());
    if (r.status != 0) throw std::runtime_error("generator failed: " + r.err);
    fs::create_directories(work / "hodnotenie");
  }

  ProcessResult run(const std::vector<std::string>& options, const fs::path& dir) const {
    std::vector<std::string> args{CYLMOSAIC_EXE, "--no-preview", "--input", (base / "snapshots").string()};
    args.insert(args.end(), options.begin(), options.end());
    fs::create_directories(dir / "hodnotenie");
    return fixtures::runProcess(args, dir);
  }
  ProcessResult runGlobal(std::vector<std::string> options = {}) const {
    options.insert(options.begin(), {"--registration", "global"});
    return run(options, work);
  }
};

// What the compare tool says of a registration report.
struct Accuracy {
  std::size_t frames = 0;
  double relativeMean = 0, relativeMax = 0, rawMean = 0, fromSidecarMean = 0;
};

Accuracy accuracyOf(const SubpixelSet& set) {
  const ProcessResult r = fixtures::runProcess(
      {CYLMOSAIC_COMPARE_EXE, "--truth", (set.base / "ground-truth.json").string(), "--registration",
       (set.work / "registration.csv").string()},
      set.root.path());
  EXPECT_EQ(r.status, 0) << r.err;
  Accuracy a;
  a.frames = static_cast<std::size_t>(figure(r.out, R"(frames (\d+))"));
  a.relativeMean = figure(r.out, R"(relative mean ([0-9.]+))");
  a.relativeMax = figure(r.out, R"(relative mean [0-9.]+ max ([0-9.]+))");
  a.rawMean = figure(r.out, R"(raw mean ([0-9.]+))");
  a.fromSidecarMean = figure(r.out, R"(mean offset from sidecar mean ([0-9.]+))");
  return a;
}

std::vector<std::vector<std::string>> csvRows(const fs::path& file) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(fixtures::readText(file));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> fields;
    std::stringstream s(line);
    std::string field;
    while (std::getline(s, field, ',')) fields.push_back(field);
    if (!line.empty() && line.back() == ',') fields.emplace_back();
    rows.push_back(fields);
  }
  return rows;
}

struct AccuracyCase {
  const char* name;
  std::vector<std::string> options;
  // Bounds a little above what was measured on the very set (in brackets).
  double relativeMean, relativeMax;
};

class GlobalAccuracy : public testing::TestWithParam<AccuracyCase> {};

TEST_P(GlobalAccuracy, EveryFrameToAFractionOfAPixel) {
  const AccuracyCase c = GetParam();
  std::vector<std::string> options = c.options;
  options.insert(options.end(), {"--frame", "400x300"});
  SubpixelSet set(options);
  const ProcessResult r = set.runGlobal({"--frame-size", "400x300"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" dropped"), std::string::npos) << r.err;
  const Accuracy a = accuracyOf(set);
  const Json::Value truth = [&] {
    Json::Value v;
    std::ifstream(set.base / "ground-truth.json") >> v;
    return v;
  }();
  // Every frame has a row, the first of the group included.
  EXPECT_EQ(a.frames, truth["snapshots"].size());
  EXPECT_LE(a.relativeMean, c.relativeMean);
  EXPECT_LE(a.relativeMax, c.relativeMax);
  // The whole sits at the mean of the sidecars' own errors (measured 0.0000).
  EXPECT_LE(a.fromSidecarMean, 0.01);
}

INSTANTIATE_TEST_SUITE_P(
    GlobalSets, GlobalAccuracy,
    testing::Values(
        // 400 x 300 frames. Relative mean 0.0145, max 0.0273.
        AccuracyCase{"textured", {"--cols", "5", "--rows", "3", "--seed", "4"}, 0.02, 0.04},
        // Relative mean 0.0138, max 0.0238.
        AccuracyCase{"lowContrast", {"--cols", "5", "--rows", "3", "--seed", "7", "--contrast", "0.25"}, 0.02, 0.035}),
    fixtures::ByName());

// A ring of 20 frames around the whole turn, across the 0/360 seam.
TEST(GlobalAcrossTheSeam, RingClosesAndFramesAgree) {
  SubpixelSet set({"--cols", "20", "--rows", "1", "--start", "340,10", "--wrap", "--seed", "11",
                   "--footprint", "60x20"});
  const ProcessResult r = set.runGlobal();
  ASSERT_EQ(r.status, 0) << r.err;
  // Measured: largest closure error 0.192 px; relative mean 0.0182, max 0.0290.
  EXPECT_LE(figure(r.err, R"(largest closure error ([0-9.]+) px)"), 0.23) << r.err;
  const Accuracy a = accuracyOf(set);
  EXPECT_EQ(a.frames, 20u);
  EXPECT_LE(a.relativeMean, 0.03);
  EXPECT_LE(a.relativeMax, 0.05);
  EXPECT_LE(a.fromSidecarMean, 0.01);
  // The links over the seam are in links.csv with the ring they close.
  std::size_t seamLinks = 0, closures = 0;
  for (const auto& row : csvRows(set.work / "links.csv")) {
    if (row.size() == 13 && row[2] != "0" && row[2] != "turns") {
      ++seamLinks;
      closures += !row[12].empty();
    }
  }
  EXPECT_GT(seamLinks, 0u);
  EXPECT_EQ(closures, seamLinks);
}

// Without texture no link is kept, and every frame stays exactly at its
// sidecar place: never further from the truth than the sidecar says.
TEST(GlobalWithoutTexture, FramesStayAtTheirSidecarPlaces) {
  SubpixelSet set({"--cols", "4", "--rows", "3", "--seed", "5", "--smooth"});
  const ProcessResult r = set.runGlobal();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("links 0 kept"), std::string::npos) << r.err;
  Json::Value truth;
  std::ifstream(set.base / "ground-truth.json") >> truth;
  const double colScale = truth["colScale"].asDouble(), rowScale = truth["rowScale"].asDouble();
  std::map<std::string, Json::Value> byName;
  for (const Json::Value& s : truth["snapshots"]) byName[s["name"].asString()] = s;
  const auto rows = csvRows(set.work / "registration.csv");
  ASSERT_EQ(rows.size(), 13u);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const Json::Value& s = byName.at(fs::path(rows[i][1]).stem().string());
    const cv::Point2d matched(std::stod(rows[i][4]), std::stod(rows[i][5]));
    const cv::Point2d sidecar(s["sidecar"][0].asDouble() * colScale, s["sidecar"][1].asDouble() * rowScale);
    const cv::Point2d exact(s["truthPixel"][0].asDouble(), s["truthPixel"][1].asDouble());
    EXPECT_LE(cv::norm(matched - exact), cv::norm(sidecar - exact) + 1e-6) << rows[i][1];
    EXPECT_TRUE(rows[i][9].empty()) << "no kept link, no residual";
  }
}

// The trace keeps the catalogue's and the groups' lines of the default run;
// only the matching lines of the search windows are gone. The reports hold
// every frame (the first without an evaluation number) and every link.
TEST(GlobalReports, TraceGroupsAndReports) {
  SubpixelSet set({"--cols", "4", "--rows", "2", "--seed", "2", "--frame", "400x300"});
  const ProcessResult canvas = set.run({"--frame-size", "400x300"}, set.root / "canvas");
  const ProcessResult global = set.runGlobal({"--frame-size", "400x300"});
  ASSERT_EQ(canvas.status, 0) << canvas.err;
  ASSERT_EQ(global.status, 0) << global.err;
  std::istringstream in(canvas.out);
  std::string expected, line;
  const std::regex matching("^(ROTATE SUCC|ROTATE SIZE |ROI SIZE |Location in roi X:).*");
  while (std::getline(in, line)) {
    if (!std::regex_match(line, matching)) expected += line + "\n";
  }
  EXPECT_EQ(global.out, expected);
  for (const char* log : {"0.log"}) {
    EXPECT_EQ(fixtures::readText(set.work / log), fixtures::readText(set.root / "canvas" / log));
  }
  EXPECT_TRUE(fs::exists(set.work / "hodnotenie/6src.png"));
  EXPECT_TRUE(fs::exists(set.work / "hodnotenie/6dst.png"));
  EXPECT_FALSE(fs::exists(set.work / "hodnotenie/7src.png"));

  const auto rows = csvRows(set.work / "registration.csv");
  ASSERT_EQ(rows.size(), 9u);
  ASSERT_EQ(rows[0].size(), 12u);
  EXPECT_EQ(rows[0][9], "largest_residual");
  EXPECT_EQ(rows[0][10], "block");
  EXPECT_EQ(rows[0][11], "status");
  for (std::size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(rows[i].size(), 12u);
    EXPECT_EQ(rows[i][10], "1") << "one block";
    EXPECT_EQ(rows[i][11], "linked");
  }
  EXPECT_NE(global.err.find("; 1 block, 0 frames without a kept link (0 unlinked), 0 broken rings, "),
            std::string::npos)
      << global.err;
  EXPECT_EQ(rows[1][0], "");  // the group's first frame: no evaluation images
  for (std::size_t i = 2; i < rows.size(); ++i) EXPECT_EQ(rows[i][0], std::to_string(i - 2));

  const auto links = csvRows(set.work / "links.csv");
  ASSERT_GT(links.size(), 8u);
  EXPECT_EQ(links[0][0], "first_sidecar");
  const double kept = figure(global.err, R"(links (\d+) kept)");
  const double dropped = figure(global.err, R"(kept, (\d+) dropped)");
  EXPECT_EQ(kept + dropped, static_cast<double>(links.size() - 1));
  for (std::size_t i = 1; i < links.size(); ++i) {
    ASSERT_EQ(links[i].size(), 13u);
    if (links[i][10] == "kept") {
      EXPECT_LT(std::stod(links[i][11]), 2.0);
    }
  }
}

// The first `count` CPUs this process may run on, as taskset's list; empty
// when it may run on fewer.
std::string firstCpus(int count) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return {};
  std::string list;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (!CPU_ISSET(cpu, &set)) continue;
    list += (list.empty() ? "" : ",") + std::to_string(cpu);
    ++taken;
    if (taken == count) return list;
  }
  return {};
}

// Every output of the global mode, the trace included, byte for byte the
// same at any thread count of the run and of the image library (on 1, 2, 4
// and 8 CPUs through taskset, where there are that many), and with the
// frames read in turn: the walk's frames read and laid ahead, its
// evaluation images encoded by several workers and its PNG result encoded
// beside the walk change no byte.
TEST(GlobalReports, OutputsAreTheSameAtEveryThreadCount) {
  SubpixelSet set({"--cols", "4", "--rows", "3", "--seed", "4", "--frame", "400x300"});
  struct Case {
    std::string name;
    std::vector<std::string> options;
    int cpus;  // 0: every CPU
  };
  const std::vector<Case> cases{{"threads-1", {"--threads", "1"}, 1}, {"threads-2", {"--threads", "2"}, 2},
                                {"threads-4", {"--threads", "4"}, 4}, {"threads-8", {"--threads", "8"}, 8},
                                {"threads-0", {"--threads", "0"}, 0}, {"in-turn", {"--no-overlap"}, 0}};
  const fs::path taskset = fixtures::programPath("taskset");
  std::map<std::string, std::string> first;
  std::string firstTrace;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = set.root / c.name;
    fs::create_directories(dir / "hodnotenie");
    std::vector<std::string> args;
    const std::string cpus = c.cpus > 0 && !taskset.empty() ? firstCpus(c.cpus) : std::string();
    if (!cpus.empty()) args = {taskset.string(), "-c", cpus};
    for (const std::string& a : {std::string(CYLMOSAIC_EXE), std::string("--no-preview"), std::string("--input"),
                                 (set.base / "snapshots").string(), std::string("--frame-size"), std::string("400x300"),
                                 std::string("--registration"), std::string("global")}) {
      args.push_back(a);
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    const ProcessResult r = fixtures::runProcess(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::map<std::string, std::string> files = fixtures::snapshotFiles(dir);
    ASSERT_TRUE(files.count("links.csv"));
    ASSERT_TRUE(files.count("hodnotenie/10dst.png"));
    if (first.empty()) {
      first = files;
      firstTrace = r.out;
      continue;
    }
    EXPECT_EQ(r.out, firstTrace);
    ASSERT_EQ(files.size(), first.size());
    for (const auto& [name, bytes] : first) {
      const auto it = files.find(name);
      ASSERT_NE(it, files.end()) << name << " missing";
      EXPECT_TRUE(it->second == bytes) << name << " differs";
    }
  }
}

// The global mode encodes its PNG result while the walk runs and writes it
// after the evaluation images: a result that cannot be written is reported
// as in turn (--no-overlap), the name's directory kept, no temporary file
// left and no report written beside it.
TEST(GlobalReports, AResultThatCannotBeWrittenIsReportedAsInTurn) {
  SubpixelSet set({"--cols", "3", "--rows", "2", "--seed", "5", "--frame", "400x300"});
  for (const bool inTurn : {false, true}) {
    SCOPED_TRACE(inTurn ? "in turn" : "encoded ahead");
    const fs::path dir = set.root / (inTurn ? "in-turn" : "ahead");
    fs::create_directories(dir / "result0GIOJSDFI.png" / "keep");
    std::vector<std::string> options{"--frame-size", "400x300", "--registration", "global"};
    if (inTurn) options.push_back("--no-overlap");
    const ProcessResult r = set.run(options, dir);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("result0GIOJSDFI.png: cannot rename into place"), std::string::npos) << r.err;
    EXPECT_TRUE(fs::exists(dir / "result0GIOJSDFI.png" / "keep"));
    EXPECT_TRUE(fs::exists(dir / "hodnotenie/4dst.png"));
    EXPECT_FALSE(fs::exists(dir / "registration.csv"));
    for (const auto& e : fs::directory_iterator(dir)) {
      EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
    }
  }
}

// The links measured on a generated set, a tenth of them then replaced by
// offsets 5 to 40 px wrong (at most one wrong link per frame, two for a
// frame of five links or more: a majority of each frame's links stays good):
// the solve drops them and the places stay.
TEST(GlobalCorruptedLinks, ATenthReplacedLeavesThePlaces) {
  SubpixelSet set({"--cols", "6", "--rows", "3", "--seed", "3"});
  Json::Value truth;
  std::ifstream(set.base / "ground-truth.json") >> truth;
  namespace global = cylmosaic::global;
  global::RegisterOptions options;
  options.frameSize = {770, 605};
  options.scale = {truth["colScale"].asDouble(), truth["rowScale"].asDouble()};
  options.turnPixels = 360 * options.scale.x;
  options.sensorError = 1;
  std::vector<global::Snapshot> snapshots;
  std::vector<cv::Point2d> exact;
  for (const Json::Value& s : truth["snapshots"]) {
    const fs::path stem = set.base / "snapshots" / s["name"].asString();
    const cv::Point2d position(s["sidecar"][0].asDouble(), s["sidecar"][1].asDouble());
    snapshots.push_back({stem.string() + ".json", stem.string() + ".png",
                         global::unroundedPlace(position, options.scale)});
    exact.emplace_back(s["truthPixel"][0].asDouble(), s["truthPixel"][1].asDouble());
  }
  const global::Registration clean = global::registerSnapshots(
      snapshots, options, [&](const std::string& path) { return cylmosaic::readFrame(path, options.frameSize); });
  ASSERT_EQ(clean.dropped, 0u);

  std::vector<global::Link> links = clean.links;
  std::vector<int> degree(exact.size(), 0);
  std::vector<int> wrong(exact.size(), 0);
  for (const global::Link& l : links) {
    ++degree[static_cast<std::size_t>(l.first)];
    ++degree[static_cast<std::size_t>(l.second)];
  }
  std::size_t corrupted = 0;
  cv::RNG rng(5);
  for (std::size_t k = 0; k < links.size() && corrupted * 10 < links.size(); ++k) {
    const std::size_t a = static_cast<std::size_t>(links[k].first), b = static_cast<std::size_t>(links[k].second);
    auto spare = [&](std::size_t f) { return wrong[f] == 0 ? degree[f] >= 3 : wrong[f] == 1 && degree[f] >= 5; };
    if (!spare(a) || !spare(b)) continue;
    ++wrong[a];
    ++wrong[b];
    const double size = rng.uniform(5.0, 40.0), angle = rng.uniform(0.0, 2 * M_PI);
    links[k].offset += cv::Point2d(size * std::cos(angle), size * std::sin(angle));
    ++corrupted;
  }
  ASSERT_GE(corrupted * 10, links.size());
  std::vector<cv::Point2d> nominal;
  for (const global::Snapshot& s : snapshots) nominal.push_back(s.nominal);
  const std::vector<cv::Point2d> solved =
      global::solvePositions(nominal, links, global::defaultSolveOptions(options.turnPixels));
  std::size_t dropped = 0;
  for (const global::Link& l : links) dropped += l.status == global::LinkStatus::LargeResidual;
  EXPECT_EQ(dropped, corrupted);
  // Measured: 10 of 95 links corrupted, every frame within 0.0138 px of the
  // clean solve.
  for (std::size_t i = 0; i < solved.size(); ++i) {
    EXPECT_LT(cv::norm(solved[i] - clean.solved[i]), 0.02) << i;
  }
}

// A missing image: its links are dropped as such, the member is skipped with
// a warning at its turn, and the run ends with status 3 as in the default mode.
TEST(GlobalReports, MissingImageDropsItsLinks) {
  SubpixelSet set({"--cols", "4", "--rows", "2", "--seed", "2", "--frame", "400x300", "--missing-image", "2"});
  const ProcessResult r = set.runGlobal({"--frame-size", "400x300"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("snap_0002.png: cannot read image; member skipped"), std::string::npos) << r.err;
  std::size_t noImage = 0;
  for (const auto& row : csvRows(set.work / "links.csv")) {
    const bool touches = row[0].find("snap_0002") != std::string::npos || row[1].find("snap_0002") != std::string::npos;
    if (row.size() == 13 && row[10] == "no image") {
      ++noImage;
      EXPECT_TRUE(touches) << row[0] << " " << row[1];
    } else if (row.size() == 13 && row[10] != "status") {
      EXPECT_FALSE(touches) << row[0] << " " << row[1];
    }
  }
  EXPECT_GT(noImage, 0u);
  EXPECT_EQ(csvRows(set.work / "registration.csv").size(), 8u);  // header and 7 frames
}

TEST(GlobalOption, UnknownModeIsABadOption) {
  fixtures::TempDir dir;
  const ProcessResult r =
      fixtures::runProcess({CYLMOSAIC_EXE, "--registration", "greedy"}, dir.path());
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(r.out.empty());
  EXPECT_NE(r.err.find("--registration"), std::string::npos) << r.err;
}

// Frames near angle 0 whose solved place is a few pixels before it once
// went a whole turn on: offset_x near 9000 and the mosaic's first columns
// black. They stay near their nominal place, cropped at the left edge.
TEST(GlobalNearAngleZero, FramesStayAtTheStartOfTheTurnCropped) {
  // Generated so that a frame with a sidecar just past 0 degrees is truly
  // just before it: solved at about -5 px.
  SubpixelSet set({"--cols", "3", "--rows", "2", "--start", "354,10", "--step", "6,8", "--wrap", "--seed", "14",
                   "--frame", "400x300"},
                  "1,1");
  const ProcessResult r = set.runGlobal({"--frame-size", "400x300"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("reaches past the canvas"), std::string::npos) << r.err;
  const auto rows = csvRows(set.work / "registration.csv");
  ASSERT_EQ(rows.size(), 7u);
  bool beforeZero = false;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    EXPECT_LT(std::fabs(std::stod(rows[i][6])), 30.0) << rows[i][1] << " moved by " << rows[i][6];
    beforeZero = beforeZero || std::stod(rows[i][4]) < 0;
  }
  EXPECT_TRUE(beforeZero) << "the set no longer has a frame solved before 0 degrees";
  const cv::Mat mosaic = cv::imread((set.work / "result0GIOJSDFI.png").string(), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(mosaic.empty());
  // The turn's first columns hold that frame (its texture has a few black
  // pixels of its own; one turn on, the whole region was black).
  const cv::Mat start = mosaic(cv::Rect(0, 160, 60, 240));
  EXPECT_GT(cv::countNonZero(start), static_cast<int>(0.9 * static_cast<double>(start.total())));
}

// With every depth lowered by 10.2 units the first row's frames are solved
// a few pixels above the canvas top: global mode skipped them, the default
// mode crops and keeps them. Both crop now.
TEST(GlobalAboveTheTop, FramesPartlyOutsideAreCroppedAndKept) {
  SubpixelSet set({"--cols", "3", "--rows", "3", "--seed", "6", "--frame", "400x300"});
  for (const auto& e : fs::directory_iterator(set.base / "snapshots")) {
    if (e.path().extension() != ".json") continue;
    Json::Value v;
    std::ifstream(e.path()) >> v;
    fixtures::writeSidecar(e.path(), v["depthPos"]["x"].asDouble(), v["depthPos"]["y"].asDouble() - 10.2,
                           v["rectangle"]["w"].asDouble(), v["rectangle"]["h"].asDouble());
  }
  const ProcessResult r = set.runGlobal({"--frame-size", "400x300"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("member skipped"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("reaches past the canvas"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("0 skipped"), std::string::npos) << r.err;
  const auto rows = csvRows(set.work / "registration.csv");
  EXPECT_EQ(rows.size(), 10u);  // header and every frame
  bool aboveTop = false;
  for (std::size_t i = 1; i < rows.size(); ++i) aboveTop = aboveTop || std::stod(rows[i][5]) < 0;
  EXPECT_TRUE(aboveTop) << "no frame solved above the top";
}

// One sidecar's angle moved by `units` (its frame stays where it is).
void moveSidecar(const fs::path& file, double units) {
  Json::Value v;
  std::ifstream(file) >> v;
  fixtures::writeSidecar(file, v["depthPos"]["x"].asDouble() + units, v["depthPos"]["y"].asDouble(),
                         v["rectangle"]["w"].asDouble(), v["rectangle"]["h"].asDouble());
}

// A sidecar 3 units off: every link of its frame lies beyond the search
// and is dropped. The frame used to stay at its sidecar place over good
// content with status 0, no warning and the "nothing to match" colour; it
// is reported now: a warning naming it, status 3, "unlinked" in the report
// and a poor outline marked unlinked in the viewer's data.
TEST(GlobalUnlinkedFrame, ReportedEverywhere) {
  SubpixelSet set({"--cols", "4", "--rows", "3", "--seed", "2", "--frame", "400x300"});
  moveSidecar(set.base / "snapshots/snap_0005.json", 3.0);
  const ProcessResult r = set.runGlobal({"--frame-size", "400x300", "--viewer"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("snap_0005.json: every one of its"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("the frame is unlinked"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 frames without a kept link (1 unlinked)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("mosaic written to"), std::string::npos) << r.err;
  std::size_t unlinked = 0;
  for (const auto& row : csvRows(set.work / "registration.csv")) {
    ASSERT_EQ(row.size(), 12u);
    if (row[1].find("snap_0005") != std::string::npos) {
      EXPECT_EQ(row[11], "unlinked");
      EXPECT_EQ(row[10], "") << "no block without a kept link";
      ++unlinked;
    } else if (row[11] != "status") {
      EXPECT_EQ(row[11], "linked") << row[1];
    }
  }
  EXPECT_EQ(unlinked, 1u);
  const std::string page = fixtures::readText(set.work / "viewer/index.html");
  const std::regex frame(R"re(\{"k":"r","c":"(\w+)","s":"[^"]*snap_0005\.json"[^}]*\})re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, frame));
  EXPECT_EQ(m[1], "poor");
  EXPECT_NE(m[0].str().find("\"ul\":1"), std::string::npos) << m[0];
  EXPECT_NE(m[0].str().find("\"kn\":0"), std::string::npos) << m[0];
  EXPECT_NE(page.find("\"unlinked\":1"), std::string::npos);
}

// The ring of 20 frames with three neighbouring sidecars 3 units off
// alike: their links to the rest lie beyond the search and are dropped,
// and they are a block of their own. The ring opens on both sides of them
// and the warnings say where, and that dropped links split the graph.
TEST(GlobalBrokenRing, SplitBlocksAndTornColumnsReported) {
  SubpixelSet set({"--cols", "20", "--rows", "1", "--start", "340,10", "--wrap", "--seed", "11",
                   "--footprint", "60x20"});
  for (const char* name : {"snap_0010.json", "snap_0011.json", "snap_0012.json"}) {
    moveSidecar(set.base / "snapshots" / name, 3.0);
  }
  const ProcessResult r = set.runGlobal();
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("dropped links split the link graph into 2 blocks (the measured links joined them into 1)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; 2 blocks, 0 frames without a kept link (0 unlinked), 1 broken rings, "), std::string::npos)
      << r.err;
  const std::regex tears(
      R"(ring of frames around the turn is broken at canvas columns (\d+)-(\d+), (\d+)-(\d+): no kept link)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, tears)) << r.err;
  // Each tear lies between the middles of the frames on either side of it.
  Json::Value truth;
  std::ifstream(set.base / "ground-truth.json") >> truth;
  const double turn = truth["turnPixels"].asDouble();
  std::map<std::string, double> middle;
  for (const Json::Value& s : truth["snapshots"]) {
    middle[s["name"].asString()] = std::fmod(s["truthPixel"][0].asDouble() + 770 / 2.0 + turn, turn);
  }
  std::vector<std::pair<double, double>> found{{std::stod(m[1]), std::stod(m[2])}, {std::stod(m[3]), std::stod(m[4])}};
  std::sort(found.begin(), found.end());
  // The tears follow the sidecars: up to 8 px (half a unit of sidecar
  // error at 12 px a degree, and the rounding) from the truth, and the
  // three moved ones 36 px (3 units) on.
  EXPECT_GE(found[0].first, middle["snap_0009"] - 8) << r.err;
  EXPECT_LE(found[0].second, middle["snap_0010"] + 36 + 8) << r.err;
  EXPECT_GE(found[1].first, middle["snap_0012"] + 36 - 8) << r.err;
  EXPECT_LE(found[1].second, middle["snap_0013"] + 8) << r.err;
  for (const auto& row : csvRows(set.work / "registration.csv")) {
    if (row[11] == "status") continue;
    const bool moved = row[1].find("snap_0010") != std::string::npos || row[1].find("snap_0011") != std::string::npos ||
                       row[1].find("snap_0012") != std::string::npos;
    EXPECT_EQ(row[10], moved ? "2" : "1") << row[1];
  }
}

// Sidecars at every whole angle of three depths (1080 frames of 770 x 605):
// the links of global mode hold most frames and their features at once,
// gigabytes that the up-front estimate did not count, so such a run was
// accepted and ran out of memory later without sizes. Now the estimate
// counts them and refuses with the sizes; the default mode's estimate,
// under the same limit, still lets the run go on.
TEST(GlobalMemory, ADenseSetThatCannotFitIsRefusedUpFront) {
#if defined(__SANITIZE_ADDRESS__)
  SKIP_NOT_RUNNABLE() << "AddressSanitizer reserves far more address space than the limit";
#endif
  if (!fs::exists("/usr/bin/prlimit")) SKIP_UNLESS_PROVIDED() << "prlimit is not installed";
  fixtures::TempDir root("cylmosaic-global");
  const fs::path snapshots = root / "155/x/snapshots";
  fs::create_directories(snapshots);
  for (int y = 10; y <= 12; ++y) {
    for (int x = 0; x < 360; ++x) {
      fixtures::writeSidecar(snapshots / ("s" + std::to_string(y) + "_" + std::to_string(x) + ".json"), x, y, 30, 20);
    }
  }
  auto run = [&](const std::string& name, std::vector<std::string> options) {
    const fs::path work = root / name;
    fs::create_directories(work / "hodnotenie");
    std::vector<std::string> args{"/usr/bin/prlimit", "--as=1500000000", CYLMOSAIC_EXE, "--no-preview", "--input",
                                  snapshots.string()};
    args.insert(args.end(), options.begin(), options.end());
    return fixtures::runProcess(args, work);
  };
  const ProcessResult global = run("global", {"--registration", "global"});
  EXPECT_EQ(global.status, 2) << global.err;
  const std::regex refusal(
      "cylmosaic: error: .*\\.json: canvas of 10010 x [0-9]+ pixels with 770 x 605 frames needs about [0-9.]+ MB at "
      "its peak \\(canvas [0-9.]+ MB, search windows [0-9.]+ MB, frames [0-9.]+ MB, queued images [0-9.]+ MB, "
      "libraries and threads [0-9.]+ MB, global registration ([0-9.]+) MB\\), more than the [0-9.]+ MB this "
      "process may use \\(address-space limit\\).*\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(global.err, m, refusal)) << global.err;
  EXPECT_GT(std::stod(m[1]), 1500.0);
  EXPECT_FALSE(fs::exists(root / "global/result0GIOJSDFI.png"));
  EXPECT_FALSE(fs::exists(root / "global/links.csv"));
  EXPECT_FALSE(fs::exists(root / "global/0.log"));
  // Without images every member is skipped: status 3, not refused.
  const ProcessResult plain = run("default", {});
  EXPECT_EQ(plain.status, 3) << plain.err.substr(0, 2000);
}

}  // namespace
