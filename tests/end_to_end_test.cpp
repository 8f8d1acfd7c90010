// The real executable on generated snapshot sets: registration accuracy
// against the ground truth, the mosaic against the true surface, and the
// fast paths against the reference paths.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/fixtures.h"

namespace fs = std::filesystem;
using fixtures::count;
using fixtures::ProcessResult;
using fixtures::TempDir;

namespace {

struct GeneratedSet {
  TempDir root{"cylmosaic-e2e"};
  fs::path base = root / "155/2022-11-15_07-18-56";
  fs::path snapshots = base / "snapshots";
  fs::path work = root / "run";
  Json::Value truth;

  explicit GeneratedSet(const std::vector<std::string>& options) {
    std::vector<std::string> args{CYLMOSAIC_SAMPLE_EXE, "--out", snapshots.string()};
    args.insert(args.end(), options.begin(), options.end());
    const ProcessResult r = fixtures::runProcess(args, root.path());
    if (r.status != 0) throw std::runtime_error("generator failed: " + r.err);
    std::ifstream in(base / "ground-truth.json");
    in >> truth;
    fs::create_directories(work / "hodnotenie");
  }

  ProcessResult run(std::vector<std::string> args = {}, const fs::path& dir = {}) {
    args.insert(args.begin(), CYLMOSAIC_EXE);
    return fixtures::runProcess(args, dir.empty() ? work : dir);
  }
};

// Where the tool puts a snapshot: the mosaic is anchored at the nominal
// place of the first snapshot in the tool's order, so every true place moves
// by that snapshot's offset from its truth.
std::map<std::string, cv::Point> expectedPlaces(const Json::Value& truth) {
  auto point = [](const Json::Value& pair) { return cv::Point(pair[0].asInt(), pair[1].asInt()); };
  cv::Point offset;
  for (const Json::Value& s : truth["snapshots"]) {
    if (s["name"] == truth["first"]) offset = point(s["nominal"]) - point(s["pixel"]);
  }
  std::map<std::string, cv::Point> places;
  for (const Json::Value& s : truth["snapshots"]) places[s["name"].asString()] = point(s["pixel"]) + offset;
  return places;
}

struct ReportRow {
  std::string name;
  cv::Point nominal, matched;
};

std::vector<ReportRow> readReport(const fs::path& file) {
  std::vector<ReportRow> rows;
  std::istringstream in(fixtures::readText(file));
  std::string line;
  std::getline(in, line);
  const std::regex row(R"(\d+,([^,]+),(-?\d+),(-?\d+),(-?\d+),(-?\d+),-?\d+,-?\d+,.*)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) throw std::runtime_error("bad report row: " + line);
    rows.push_back({fs::path(m[1].str()).stem().string(), {std::stoi(m[2]), std::stoi(m[3])},
                    {std::stoi(m[4]), std::stoi(m[5])}});
  }
  return rows;
}

struct Agreement {
  double ncc = 0;       // over the pixels the mosaic covers
  double coverage = 0;  // share of what the frames cover in the truth that the mosaic covers
};

Agreement agreementOf(GeneratedSet& set) {
  const ProcessResult r = fixtures::runProcess(
      {CYLMOSAIC_COMPARE_EXE, "--truth", (set.base / "ground-truth.json").string(), "--mosaic",
       (set.work / "result0GIOJSDFI.png").string()},
      set.root.path());
  std::smatch ncc, coverage;
  if (r.status != 0 || !std::regex_search(r.out, ncc, std::regex(R"(ncc (-?[0-9.e+-]+))")) ||
      !std::regex_search(r.out, coverage, std::regex(R"(coverage \d+ of \d+ ([0-9.e+-]+))"))) {
    ADD_FAILURE() << r.out << r.err;
    return {};
  }
  return {std::stod(ncc[1]), std::stod(coverage[1])};
}

// The correlation leaves uncovered pixels out, so a frame that vanished
// would lower nothing; the mosaic must also cover what the frames cover in
// the truth. Measured: 0.9987 to 0.9994 on whole 3 x 2 and 3 x 3 sets, 0.953
// with one corner frame left out.
constexpr double kMinCoverage = 0.99;

double nccOf(GeneratedSet& set) {
  const Agreement a = agreementOf(set);
  EXPECT_GT(a.coverage, kMinCoverage);
  return a.ncc;
}

void expectRegisteredWithinTwoPixels(GeneratedSet& set, std::size_t registered) {
  const auto places = expectedPlaces(set.truth);
  const auto rows = readReport(set.work / "registration.csv");
  EXPECT_EQ(rows.size(), registered);
  for (const ReportRow& row : rows) {
    const cv::Point error = row.matched - places.at(row.name);
    EXPECT_LE(std::abs(error.x), 2) << row.name << " nominal " << row.nominal << " matched " << row.matched;
    EXPECT_LE(std::abs(error.y), 2) << row.name << " nominal " << row.nominal << " matched " << row.matched;
  }
}

// Every fast path (FFT correlation, fused blend, frames read ahead and
// written behind, the neighbour grid) gives the outputs of the reference
// paths, byte for byte: the run `fast` was made in set.work with defaults.
void expectSameAsReference(GeneratedSet& set, const ProcessResult& fast) {
  const fs::path reference = set.root / "reference";
  const ProcessResult slow =
      set.run({"--output-dir", reference.string(), "--correlation", "reference", "--blend",
               "reference", "--no-overlap", "--scan-neighbours"});
  // Both runs must have built their mosaic, or the comparison says nothing.
  ASSERT_EQ(fast.status, 0) << fast.err;
  ASSERT_EQ(slow.status, 0) << slow.err;
  EXPECT_EQ(fast.out, slow.out);
  // The report's scores come from different arithmetic; its places agree.
  const auto ra = readReport(set.work / "registration.csv");
  const auto rb = readReport(reference / "registration.csv");
  ASSERT_EQ(ra.size(), rb.size());
  for (std::size_t i = 0; i < ra.size(); ++i) {
    EXPECT_EQ(ra[i].name, rb[i].name);
    EXPECT_EQ(ra[i].matched, rb[i].matched) << ra[i].name;
  }
  auto a = fixtures::snapshotFiles(set.work);
  auto b = fixtures::snapshotFiles(reference);
  a.erase("registration.csv");
  b.erase("registration.csv");
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, bytes] : b) EXPECT_TRUE(a.at(name) == bytes) << name;
}

// The mosaic of registered frames correlates with the true surface over the
// pixels it covers. Measured on four generated sets (3 x 3, 7 x 2, 8 x 3,
// 4 x 4): 0.961 to 0.976. It is not 1 because each frame is equalised on its
// own and every blend restretches its window. The marks are a few pixels
// wide, so a frame misplaced by more than that decorrelates its whole area;
// 0.9 leaves room for the intensity changes and none for a misplaced frame.
constexpr double kMinCorrelation = 0.9;

TEST(EndToEnd, SmallSetRegistersWithinTwoPixels) {
  GeneratedSet set({"--cols", "3", "--rows", "3", "--seed", "1"});
  const ProcessResult r = set.run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(count(r.out, "DINGUS WAS PLACED \n"), 1u);
  EXPECT_EQ(count(r.out, "Location in roi X:"), 8u);
  EXPECT_EQ(count(r.out, "ROI SIZE "), 8u);
  expectRegisteredWithinTwoPixels(set, 8);
  EXPECT_GT(nccOf(set), kMinCorrelation);
  expectSameAsReference(set, r);
}

TEST(EndToEnd, WiderSetAtAnotherCameraResolution) {
  GeneratedSet set({"--cols", "7", "--rows", "2", "--seed", "4", "--camera", "1000x786"});
  const ProcessResult r = set.run();
  ASSERT_EQ(r.status, 0) << r.err;
  expectRegisteredWithinTwoPixels(set, 13);
  EXPECT_GT(nccOf(set), kMinCorrelation);
  expectSameAsReference(set, r);
}

TEST(EndToEnd, SmoothSurfaceKeepsNominalPlaces) {
  GeneratedSet set({"--cols", "2", "--rows", "1", "--smooth", "--seed", "2"});
  const ProcessResult r = set.run();
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = readReport(set.work / "registration.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].matched, rows[0].nominal);
  expectSameAsReference(set, r);
}

TEST(EndToEnd, MissingImageAndBrokenSidecar) {
  GeneratedSet missing({"--cols", "3", "--rows", "1", "--missing-image", "1"});
  ProcessResult r = missing.run();
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("snap_0001.png: cannot read image"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(missing.work / "result0GIOJSDFI.png"));

  GeneratedSet broken({"--cols", "3", "--rows", "1", "--broken-sidecar", "2"});
  r = broken.run();
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("snap_0002.json: not valid JSON"), std::string::npos) << r.err;
}

// A frame missing from the mosaic leaves the correlation as it was; the
// coverage shows it. The image is removed after generation, so the truth
// still counts the frame.
TEST(EndToEnd, VanishedFrameLowersTheCoverageNotTheCorrelation) {
  GeneratedSet set({"--cols", "3", "--rows", "3", "--seed", "1"});
  fs::remove(set.snapshots / "snap_0008.png");
  const ProcessResult r = set.run();
  ASSERT_EQ(r.status, 3) << r.err;
  const Agreement a = agreementOf(set);
  EXPECT_GT(a.ncc, kMinCorrelation);
  EXPECT_LT(a.coverage, kMinCoverage);
}

TEST(EndToEnd, FastPathsMatchTheReferencePathsWithLargeErrors) {
  GeneratedSet set({"--cols", "4", "--rows", "2", "--seed", "9", "--perturb", "0.45,0.45"});
  const ProcessResult r = set.run();
  ASSERT_EQ(r.status, 0) << r.err;
  expectSameAsReference(set, r);
}

}  // namespace
