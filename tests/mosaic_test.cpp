// The mosaic steps on small snapshot sets cut from one textured surface:
// placement, registration, compositing order, evaluation images, the
// members that cannot be composed, and the previews.

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <map>
#include <sstream>

#include "app/exit_status.h"
#include "catalogue/PointBase.h"
#include "mosaic/frame.h"
#include "mosaic/geometry.h"
#include "support/fixtures.h"
#include "support/names.h"

namespace fs = std::filesystem;
using fixtures::TempDir;

namespace {

// 200 x 160 frames with a 20 x 16 footprint: 10 pixels per degree and per
// depth unit; the canvas is 3800 columns wide.
constexpr int kFrameW = 200, kFrameH = 160;
constexpr double kW = 20, kH = 16;

struct Shot {
  std::string name;
  cv::Point truth;       // true top-left pixel on the surface
  cv::Point2d sidecar;   // position written to the sidecar
};

class Mosaic : public ::testing::Test {
 protected:
  TempDir temp{"cylmosaic-mosaic"};
  fs::path snapshots = temp / "snapshots";
  fs::path out = temp / "out";
  cv::Mat surface = fixtures::texture({3800, 700}, 11);
  std::ostringstream trace, diagnostics;
  PointBase base{trace, diagnostics};

  void SetUp() override { fs::create_directories(out / "hodnotenie"); }

  void write(const std::vector<Shot>& shots, const cv::Mat& from) {
    for (const Shot& s : shots) {
      fixtures::writeSnapshot(snapshots, s.name, from(cv::Rect(s.truth, cv::Size(kFrameW, kFrameH))),
                              s.sidecar.x, s.sidecar.y, kW, kH);
    }
  }
  void run() {
    base.settings.outputDirectory = out;
    base.settings.preview = false;
    ASSERT_EQ(base.load(snapshots.string()), 0);
    base.patternMatchTry(kFrameW, kFrameH);
  }
  cv::Mat read(const std::string& name) { return cv::imread((out / name).string(), cv::IMREAD_UNCHANGED); }
};

// The seed of each group sits exactly at its true place; the others are off
// by a few degrees and depth units, which registration has to undo.
std::vector<Shot> twoGroups() {
  return {{"a0", {100, 50}, {10, 5}},      {"a1", {160, 50}, {16.3, 4.6}},
          {"a2", {220, 60}, {21.7, 6.4}},  {"b0", {2000, 100}, {200, 10}},
          {"b1", {2060, 90}, {206.4, 9.3}}};
}

TEST_F(Mosaic, RegistersAndCompositesInWalkOrder) {
  write(twoGroups(), surface);
  run();
  EXPECT_EQ(cylmosaic::app::exitStatusOf(base.summary), 0) << diagnostics.str();
  EXPECT_EQ(base.summary.placed, 2u);
  EXPECT_EQ(base.summary.registered, 3u);
  EXPECT_EQ(base.canvas.type(), CV_8UC1);
  EXPECT_EQ(base.canvas.size(), cv::Size(3800, 100 + 320));

  // Group logs by the count at each group's start; evaluation images 0..2.
  EXPECT_TRUE(fs::exists(out / "0.log"));
  EXPECT_TRUE(fs::exists(out / "2.log"));
  EXPECT_FALSE(fs::exists(out / "1.log"));
  for (int n = 0; n < 3; ++n) {
    EXPECT_TRUE(fs::exists(out / "hodnotenie" / (std::to_string(n) + "src.png")));
    EXPECT_TRUE(fs::exists(out / "hodnotenie" / (std::to_string(n) + "dst.png")));
  }
  EXPECT_FALSE(fs::exists(out / "hodnotenie" / "3src.png"));
  EXPECT_TRUE(fs::exists(out / "roiafter.jpg"));

  // Every registered frame lands within 2 pixels of its true place.
  const auto shots = twoGroups();
  const std::vector<cv::Point> truths{shots[1].truth, shots[2].truth, shots[4].truth};
  ASSERT_EQ(base.registrations.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const cv::Point error = base.registrations[i].matched - truths[i];
    EXPECT_LE(std::abs(error.x), 2) << "frame " << i;
    EXPECT_LE(std::abs(error.y), 2) << "frame " << i;
  }

  // src.png is the prepared frame; the last frame of each group is the last
  // write there, so its dst.png equals the final canvas at its place.
  const cv::Mat prepared = cylmosaic::readFrame((snapshots / "a1.png").string(), {kFrameW, kFrameH});
  EXPECT_EQ(cv::norm(read("hodnotenie/0src.png"), prepared, cv::NORM_INF), 0);
  for (int n : {1, 2}) {
    const cv::Rect place(base.registrations[static_cast<std::size_t>(n)].matched,
                         cv::Size(kFrameW, kFrameH));
    EXPECT_EQ(cv::norm(read("hodnotenie/" + std::to_string(n) + "dst.png"), base.canvas(place),
                       cv::NORM_INF), 0)
        << n;
  }
  // The result file is the canvas.
  EXPECT_EQ(cv::norm(read("result0GIOJSDFI.png"), base.canvas, cv::NORM_INF), 0);
}

TEST_F(Mosaic, FrameWithoutEdgesKeepsItsNominalPlace) {
  // A smooth surface gives no edge: every score is equal, and the match
  // would otherwise be the window's corner, a frame away.
  cv::Mat smooth(700, 3800, CV_8UC1);
  for (int r = 0; r < smooth.rows; ++r)
    for (int c = 0; c < smooth.cols; ++c) smooth.at<uchar>(r, c) = cv::saturate_cast<uchar>(100 + 40 * std::sin(c / 300.0) + r / 20);
  write({{"s0", {100, 50}, {10, 5}}, {"s1", {160, 50}, {16, 5}}}, smooth);
  run();
  ASSERT_EQ(base.registrations.size(), 1u);
  EXPECT_EQ(base.registrations[0].matched, cv::Point(160, 50));
  EXPECT_EQ(base.registrations[0].nominal, cv::Point(160, 50));
}

TEST_F(Mosaic, UnreadableImagesAreSkippedAndPlacementHandedOn) {
  write(twoGroups(), surface);
  fs::remove(snapshots / "a0.png");                   // the first member of group a
  fixtures::writeText(snapshots / "b1.png", "not a png");
  run();
  EXPECT_EQ(cylmosaic::app::exitStatusOf(base.summary), 3);
  EXPECT_EQ(base.summary.skipped, 2u);
  EXPECT_EQ(base.summary.placed, 2u);      // a1 in place of a0, and b0
  EXPECT_EQ(base.summary.registered, 1u);  // a2
  EXPECT_NE(diagnostics.str().find("a0.png: cannot read image"), std::string::npos) << diagnostics.str();
  EXPECT_NE(diagnostics.str().find("b1.png: cannot read image"), std::string::npos);
  // No evaluation number is used up by a skipped member.
  EXPECT_TRUE(fs::exists(out / "hodnotenie" / "0src.png"));
  EXPECT_FALSE(fs::exists(out / "hodnotenie" / "1src.png"));
  // The trace stops at the skipped member's "file: " line.
  const std::string t = trace.str();
  const auto at = t.find("a0.png\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(t.compare(at + 7, 3, "x: "), 0) << t.substr(at, 40);
}

TEST_F(Mosaic, NegativeAngleIsPlacedOneTurnOn) {
  // -34 degrees is the same place as 326: column 3260.
  write({{"n0", {3260, 50}, {-34, 5}}, {"n1", {3320, 50}, {-27.7, 5.2}}}, surface);
  run();
  EXPECT_EQ(cylmosaic::app::exitStatusOf(base.summary), 0) << diagnostics.str();
  ASSERT_EQ(base.registrations.size(), 1u);
  EXPECT_LE(cv::norm(base.registrations[0].matched - cv::Point(3320, 50)), 2.9);
  const cv::Rect seedPlace(3260, 50, kFrameW, kFrameH);
  EXPECT_GT(cv::countNonZero(base.canvas(seedPlace)), seedPlace.area() / 2);
}

// The blend preview is written once, when no frame follows: the file holds
// the last registered frame's search window as the canvas has it at the
// end, encoded as the evaluation images are.
TEST_F(Mosaic, BlendPreviewIsTheLastRegisteredWindow) {
  write(twoGroups(), surface);
  run();
  ASSERT_EQ(cylmosaic::app::exitStatusOf(base.summary), 0) << diagnostics.str();
  ASSERT_FALSE(base.registrations.empty());
  const cv::Rect window = cylmosaic::geometry::searchWindow(base.registrations.back().nominal,
                                                            cv::Size(kFrameW, kFrameH), base.canvas.size());
  std::vector<unsigned char> expected;
  ASSERT_TRUE(cv::imencode(".jpg", base.canvas(window), expected));
  const std::string written = fixtures::readText(out / "roiafter.jpg");
  EXPECT_TRUE(written == std::string(expected.begin(), expected.end()));
}

TEST_F(Mosaic, SingletonsOnlyLeaveTheMarkedCanvas) {
  write({{"l0", {100, 50}, {10, 5}}, {"l1", {1000, 50}, {100, 5}}}, surface);
  run();
  EXPECT_EQ(cylmosaic::app::exitStatusOf(base.summary), 0);
  EXPECT_EQ(base.summary.singletons, 2u);
  EXPECT_FALSE(fs::exists(out / "roiafter.jpg"));
  EXPECT_TRUE(fs::is_empty(out / "hodnotenie"));
  const cv::Mat result = read("result0GIOJSDFI.png");
  EXPECT_EQ(cv::countNonZero(result), cv::countNonZero(result(cv::Rect(0, 0, 20, 20))));
  EXPECT_EQ(result.at<uchar>(3, 3), 128);
}

TEST_F(Mosaic, MissingEvaluationFolderDoesNotStopTheRun) {
  fs::remove(out / "hodnotenie");
  write(twoGroups(), surface);
  run();
  EXPECT_EQ(cylmosaic::app::exitStatusOf(base.summary), 0);
  EXPECT_EQ(base.summary.registered, 3u);
  EXPECT_TRUE(fs::exists(out / "roiafter.jpg"));
  EXPECT_TRUE(fs::exists(out / "result0GIOJSDFI.png"));
}

TEST_F(Mosaic, PreviewsAreShownInOrder) {
  write({{"p0", {100, 50}, {10, 5}}, {"p1", {160, 50}, {16.3, 4.6}}}, surface);
  std::vector<std::string> shown;
  base.display = [&](const std::string& window, const cv::Mat& image) {
    EXPECT_FALSE(image.empty());
    shown.push_back(window);
  };
  run();
  EXPECT_EQ(shown, std::vector<std::string>({"matchResult", "roiWithLocation", "chosenSmallRoiImg",
                                             "roiorig", "imgSmall"}));
}

TEST_F(Mosaic, FastAndReferencePathsGiveTheSameFiles) {
  write(twoGroups(), surface);
  run();
  const auto fast = fixtures::snapshotFiles(out);
  TempDir second("cylmosaic-mosaic");
  std::ostringstream trace2, diagnostics2;
  PointBase reference(trace2, diagnostics2);
  reference.settings.outputDirectory = second.path();
  fs::create_directories(second / "hodnotenie");
  reference.settings.fastCorrelation = false;
  reference.settings.fastBlend = false;
  reference.settings.overlap = false;
  reference.settings.fastNeighbours = false;
  ASSERT_EQ(reference.load(snapshots.string()), 0);
  reference.patternMatchTry(kFrameW, kFrameH);
  // Both runs composed every member and wrote their mosaic.
  ASSERT_TRUE(base.summary.resultWritten);
  ASSERT_TRUE(reference.summary.resultWritten);
  ASSERT_EQ(base.summary.skipped, 0u);
  ASSERT_EQ(reference.summary.skipped, 0u);
  ASSERT_GT(reference.summary.registered, 0u);
  const auto slow = fixtures::snapshotFiles(second.path());
  ASSERT_EQ(fast.size(), slow.size());
  for (const auto& [name, bytes] : slow) {
    if (name == "registration.csv") continue;  // scores may differ in the last digits
    EXPECT_TRUE(fast.at(name) == bytes) << name;
  }
  EXPECT_EQ(trace.str(), trace2.str());
}

// A run with previews takes the same registration path as a run without:
// the correlator hands its score map to the preview. Every file, the trace
// and the counts are the same with a display as without one.
struct PreviewCase {
  const char* name;
  bool fastCorrelation;
  bool overlap;
  bool global;
};

class PreviewsChangeNothing : public ::testing::TestWithParam<PreviewCase> {};

struct PreviewRun {
  std::map<std::string, std::string> files;
  std::string trace;
  cylmosaic::RunSummary summary;
  std::vector<cylmosaic::RegistrationRecord> registrations;
};

PreviewRun runWithDisplay(const fs::path& snapshots, const PreviewCase& c,
                          const cylmosaic::DisplayFunction& display) {
  TempDir out("cylmosaic-preview");
  fs::create_directories(out / "hodnotenie");
  std::ostringstream trace, diagnostics;
  PointBase base(trace, diagnostics);
  base.settings.outputDirectory = out.path();
  base.settings.preview = false;
  base.settings.fastCorrelation = c.fastCorrelation;
  base.settings.overlap = c.overlap;
  base.settings.globalRegistration = c.global;
  base.display = display;
  EXPECT_EQ(base.load(snapshots.string()), 0);
  base.patternMatchTry(kFrameW, kFrameH);
  return {fixtures::snapshotFiles(out.path()), trace.str(), base.summary, base.registrations};
}

TEST_P(PreviewsChangeNothing, InTheFilesTheTraceOrTheCounts) {
  TempDir temp("cylmosaic-preview-set");
  const fs::path snapshots = temp / "snapshots";
  const cv::Mat surface = fixtures::texture({3800, 700}, 11);
  for (const Shot& s : twoGroups()) {
    fixtures::writeSnapshot(snapshots, s.name, surface(cv::Rect(s.truth, cv::Size(kFrameW, kFrameH))),
                            s.sidecar.x, s.sidecar.y, kW, kH);
  }
  const PreviewRun headless = runWithDisplay(snapshots, GetParam(), {});
  std::vector<std::pair<std::string, cv::Mat>> shown;
  const PreviewRun previewed =
      runWithDisplay(snapshots, GetParam(), [&](const std::string& window, const cv::Mat& image) {
        shown.emplace_back(window, image.clone());
      });

  ASSERT_TRUE(headless.summary.resultWritten);
  EXPECT_EQ(previewed.summary.registered, headless.summary.registered);
  EXPECT_EQ(previewed.summary.placed, headless.summary.placed);
  EXPECT_EQ(previewed.summary.skipped, 0u);
  EXPECT_EQ(previewed.trace, headless.trace);
  ASSERT_EQ(previewed.files.size(), headless.files.size());
  for (const auto& [name, bytes] : headless.files) {
    EXPECT_TRUE(previewed.files.at(name) == bytes) << name;  // registration.csv included
  }

  // The previews were shown: every registered frame's window and frame, and,
  // where a frame was matched, its score map, one score per place of the
  // frame in the window, peaking at the recorded score.
  std::size_t scoreMaps = 0, windows = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const auto& [window, image] = shown[i];
    if (window == "roiorig") ++windows;
    if (window != "matchResult") continue;
    ASSERT_LT(i + 1, shown.size());
    ASSERT_EQ(shown[i + 1].first, "roiWithLocation");
    const cv::Mat& windowEdges = shown[i + 1].second;
    EXPECT_EQ(image.type(), CV_32FC1);
    EXPECT_EQ(image.cols, windowEdges.cols - kFrameW + 1);
    EXPECT_EQ(image.rows, windowEdges.rows - kFrameH + 1);
    double best = 0;
    cv::minMaxLoc(image, nullptr, &best);
    ASSERT_LT(scoreMaps, previewed.registrations.size());
    const double recorded = previewed.registrations[scoreMaps].score;
    EXPECT_NEAR(best, recorded, 1e-5 * std::max(1.0, std::abs(recorded))) << scoreMaps;
    ++scoreMaps;
  }
  EXPECT_EQ(windows, headless.summary.registered);
  EXPECT_EQ(scoreMaps, GetParam().global ? 0u : headless.summary.registered);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, PreviewsChangeNothing,
    ::testing::Values(PreviewCase{"fft", true, true, false},
                      PreviewCase{"fftInTurn", true, false, false},
                      PreviewCase{"reference", false, true, false},
                      PreviewCase{"global", true, true, true}),
    fixtures::ByName());

}  // namespace
