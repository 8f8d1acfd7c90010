// The viewer's room on its own: colours of the outlines, the marks built
// from the records, the overview's size and picture, the page's data and
// writing viewer/ whole.

#include <gtest/gtest.h>
#include <json/json.h>

#include <opencv2/imgcodecs.hpp>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include "platform/vips.h"
#include "support/fixtures.h"
#include "viewer/constants.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;
namespace viewer = cylmosaic::viewer;
namespace platform = cylmosaic::platform;
using viewer::FrameClass;

using cylmosaic::MemberPlace;
using cylmosaic::RegistrationRecord;
using cylmosaic::RunSettings;
using cylmosaic::RunSummary;

namespace {

const cv::Size kFrame(200, 100);

RegistrationRecord record(cv::Point offset, double score, bool kept = false) {
  RegistrationRecord r;
  r.nominal = {1000, 500};
  r.matched = r.nominal + offset;
  r.score = score;
  r.keptNominal = kept;
  return r;
}

struct ClassCase {
  const char* what;
  RegistrationRecord record;
  FrameClass expected;
};

RegistrationRecord withResidual(double residual) {
  RegistrationRecord r = record({300, 300}, 0);  // neither score nor offset counts
  r.hasResidual = true;
  r.largestResidual = residual;
  return r;
}

TEST(ViewerClassify, ScoreOffsetAndResidualGiveTheColour) {
  // Median 100; fair below 50, poor below 25; offsets beyond a quarter of
  // the frame (50 x 25 pixels) fair, beyond half (100 x 50) poor.
  const ClassCase cases[] = {
      {"usual score, small move", record({10, -5}, 100), FrameClass::Good},
      {"score at the fair bound", record({0, 0}, 50), FrameClass::Good},
      {"score just below it", record({0, 0}, 49.9), FrameClass::Fair},
      {"score at the poor bound", record({0, 0}, 25), FrameClass::Fair},
      {"score just below it", record({0, 0}, 24.9), FrameClass::Poor},
      {"move of a quarter frame across", record({50, 0}, 100), FrameClass::Good},
      {"just beyond it", record({-51, 0}, 100), FrameClass::Fair},
      {"just beyond half a frame down", record({0, 51}, 100), FrameClass::Poor},
      {"half a frame up", record({0, -50}, 100), FrameClass::Fair},
      {"nothing to match", record({0, 0}, 0, true), FrameClass::Nominal},
      {"residual 1 px", withResidual(1.0), FrameClass::Good},
      {"residual 1.01 px", withResidual(1.01), FrameClass::Fair},
      {"residual 3 px", withResidual(3.0), FrameClass::Fair},
      {"residual 3.01 px", withResidual(3.01), FrameClass::Poor},
      {"residual not a number", withResidual(std::nan("")), FrameClass::Poor},
  };
  for (const ClassCase& c : cases) {
    EXPECT_EQ(viewer::classify(c.record, 100, kFrame), c.expected) << c.what;
  }
  // Without a median (no frame had anything to match) only the move counts.
  EXPECT_EQ(viewer::classify(record({0, 0}, 0), 0, kFrame), FrameClass::Good);
  EXPECT_EQ(viewer::classify(record({150, 0}, 0), 0, kFrame), FrameClass::Poor);
}

TEST(ViewerMarks, MedianLeavesOutFramesKeptAtTheirPlace) {
  EXPECT_EQ(viewer::medianScore({}), 0);
  EXPECT_EQ(viewer::medianScore({record({}, 3), record({}, 1), record({}, 2)}), 2);
  EXPECT_EQ(viewer::medianScore({record({}, 4), record({}, 1), record({}, 2), record({}, 10)}), 3);
  EXPECT_EQ(viewer::medianScore({record({}, 5), record({}, 0, true), record({}, 0, true)}), 5);
}

TEST(ViewerMarks, PlacedRegisteredAndSkippedMembersInThatOrder) {
  RunSummary summary;
  summary.canvasSize = {5000, 2000};
  summary.loaded = 6;
  summary.groups = 2;
  summary.placed = 2;
  summary.registered = 3;
  summary.skipped = 1;
  summary.placedMembers = {{"/s/a.json", {10, 20}, {}}, {"/s/b.json", {3000, 20}, {}}};
  summary.skippedMembers = {{"/s/f.json", {4000, 900}, "image cannot be read"}};
  std::vector<RegistrationRecord> records{record({10, 0}, 100), record({0, 80}, 90),
                                          record({0, 0}, 0, true)};
  records[0].number = 0;
  records[1].number = 1;
  records[2].number = 2;
  records[2].evaluated = false;
  records[1].sidecarPath = "/s/d.json";

  const viewer::ViewerInput input = viewer::buildInput(records, summary, kFrame);
  EXPECT_EQ(input.canvas, summary.canvasSize);
  EXPECT_EQ(input.frame, kFrame);
  EXPECT_EQ(input.medianScore, 95);
  EXPECT_EQ(input.summary.loaded, 6u);
  EXPECT_EQ(input.summary.skipped, 1u);
  EXPECT_FALSE(input.closureErrors.has_value());
  ASSERT_EQ(input.frames.size(), 6u);
  const FrameClass colours[] = {FrameClass::Placed, FrameClass::Placed, FrameClass::Good,
                                FrameClass::Poor,   FrameClass::Nominal, FrameClass::Skipped};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(input.frames[i].colour, colours[i]) << i;
  EXPECT_EQ(input.frames[1].place, cv::Point(3000, 20));
  EXPECT_EQ(input.frames[1].number, -1);
  EXPECT_EQ(input.frames[3].sidecarPath, "/s/d.json");

  // Global registration: the panel gets the links and the rings' closures.
  summary.globalRegistration = true;
  summary.linksKept = 12;
  summary.linksDropped = 3;
  summary.closureErrors = {0.125, 0.5};
  const viewer::ViewerInput global = viewer::buildInput(records, summary, kFrame);
  EXPECT_TRUE(global.summary.global);
  EXPECT_EQ(global.summary.linksKept, 12u);
  EXPECT_EQ(global.summary.linksDropped, 3u);
  ASSERT_TRUE(global.closureErrors.has_value());
  EXPECT_EQ(*global.closureErrors, (std::vector<double>{0.125, 0.5}));
  const std::string page = viewer::pageHtml(global);
  EXPECT_NE(page.find("\"linksKept\":12"), std::string::npos);
  EXPECT_NE(page.find("\"closure\":[0.125,0.5]"), std::string::npos);
  EXPECT_EQ(input.frames[3].nominal, cv::Point(1000, 500));
  EXPECT_EQ(input.frames[3].place, cv::Point(1000, 580));  // where registration put it
  EXPECT_EQ(input.frames[3].number, 1);
  EXPECT_TRUE(input.frames[3].evaluated);
  EXPECT_FALSE(input.frames[4].evaluated);
  EXPECT_EQ(input.frames[5].kind, viewer::FrameKind::Skipped);
  EXPECT_EQ(input.frames[5].place, cv::Point(4000, 900));
  EXPECT_EQ(input.frames[5].cause, "image cannot be read");
}

TEST(ViewerOverview, LongSideAtMostTheLimitAndNeverScaledUp) {
  struct Case {
    cv::Size mosaic, expected;
  } cases[] = {
      {{10010, 2146}, {4000, 858}},
      {{10010, 1500000}, {27, 4000}},
      {{4000, 10}, {4000, 10}},
      {{300, 200}, {300, 200}},
      {{1000000, 3}, {4000, 1}},  // a side never rounds to nothing
  };
  for (const Case& c : cases) EXPECT_EQ(viewer::overviewSize(c.mosaic, 4000), c.expected) << c.mosaic;
}

// A canvas with content in two blocks, the rest black.
cv::Mat blockCanvas(cv::Size size) {
  cv::Mat canvas = cv::Mat::zeros(size, CV_8UC1);
  canvas(cv::Rect(0, 0, 400, 300)) = 90;
  canvas(cv::Rect(600, 100, 200, 100)) = 200;
  return canvas;
}

TEST(ViewerOverview, OutlinesInTheirColoursOverTheDownscaledMosaic) {
  const cv::Mat canvas = blockCanvas({8000, 400});  // scaled by one half
  viewer::ViewerInput input;
  input.canvas = canvas.size();
  input.frame = {200, 100};
  viewer::FrameMark good, poor;
  good.colour = FrameClass::Good;
  good.place = {1000, 100};
  poor.colour = FrameClass::Poor;
  poor.place = {2000, 200};
  input.frames = {good, poor};
  const cv::Mat picture = viewer::overviewImage(platform::vipsView(canvas), input);
  ASSERT_EQ(picture.size(), cv::Size(4000, 200));
  ASSERT_EQ(picture.type(), CV_8UC3);
  auto at = [&](int x, int y) {
    const cv::Vec3b p = picture.at<cv::Vec3b>(y, x);
    return cv::Scalar(p[0], p[1], p[2]);
  };
  EXPECT_EQ(at(500, 50), viewer::outlineColour(FrameClass::Good));  // top-left corner
  EXPECT_EQ(at(599, 99), viewer::outlineColour(FrameClass::Good));  // bottom-right corner
  EXPECT_EQ(at(1000, 120), viewer::outlineColour(FrameClass::Poor));
  EXPECT_EQ(at(550, 75), cv::Scalar(0, 0, 0));       // inside an outline: the mosaic
  EXPECT_EQ(at(100, 75), cv::Scalar(90, 90, 90));    // the content, downscaled
  EXPECT_EQ(at(350, 75), cv::Scalar(200, 200, 200));
}

TEST(ViewerCanvas, ViewOfPaddedRowsKeepsEveryPixel) {
  // A canvas whose rows are longer than its width: a region of a wider image.
  cv::Mat wide(40, 64, CV_8UC1);
  cv::randu(wide, 0, 256);
  const cv::Mat canvas = wide(cv::Rect(0, 0, 50, 40));
  ASSERT_FALSE(canvas.isContinuous());
  const vips::VImage image = platform::vipsView(canvas);
  ASSERT_EQ(image.width(), 50);
  ASSERT_EQ(image.height(), 40);
  std::size_t bytes = 0;
  std::unique_ptr<void, decltype(&g_free)> pixels(image.write_to_memory(&bytes), &g_free);
  ASSERT_EQ(bytes, canvas.total());
  const cv::Mat back(40, 50, CV_8UC1, pixels.get());
  EXPECT_EQ(cv::norm(back, canvas, cv::NORM_INF), 0);
}

TEST(ViewerPage, DataInlineAndSafeInsideTheScript) {
  viewer::ViewerInput input;
  input.canvas = {10010, 2146};
  input.frame = {770, 605};
  viewer::FrameMark m;
  m.sidecarPath = "/data/</script><b>x.json";  // must not end the script element
  m.number = 4;
  input.frames = {m};
  input.summary.loaded = 24;
  std::string page = viewer::pageHtml(input);
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find("<\\/script><b>x.json"), std::string::npos);
  EXPECT_NE(page.find("\"canvas\":[10010,2146]"), std::string::npos);
  EXPECT_NE(page.find("\"url\":\"mosaic_files/\""), std::string::npos);
  EXPECT_NE(page.find("\"size\":510"), std::string::npos);
  EXPECT_NE(page.find("\"overlap\":1"), std::string::npos);
  EXPECT_NE(page.find("\"closure\":null"), std::string::npos);
  EXPECT_NE(page.find("\"loaded\":24"), std::string::npos);
  EXPECT_EQ(page.find('@'), std::string::npos) << "a placeholder left in the page";
  EXPECT_NE(page.find("openseadragon/openseadragon.min.js"), std::string::npos);

  input.closureErrors = std::vector<double>{0.5, 2.25};
  page = viewer::pageHtml(input);
  EXPECT_NE(page.find("\"closure\":[0.5,2.25]"), std::string::npos);
}

// The data object of a page, parsed back.
Json::Value pageData(const std::string& page) {
  const std::string opening = "const mosaicData = ";
  const std::size_t from = page.find(opening);
  const std::size_t to = page.find(";\n</script>", from);
  if (from == std::string::npos || to == std::string::npos) throw std::runtime_error("no data");
  Json::Value data;
  std::istringstream in(page.substr(from + opening.size(), to - from - opening.size()));
  in >> data;
  return data;
}

TEST(ViewerPage, EveryFrameReadsBackWithItsFacts) {
  viewer::ViewerInput input;
  input.canvas = {4000, 3000};
  input.frame = {385, 302};
  viewer::FrameMark registered;
  registered.colour = FrameClass::Poor;
  registered.number = 7;
  registered.evaluated = true;
  registered.sidecarPath = "/data/a \"quoted\", odd\\name.json";
  registered.nominal = {100, -20};
  registered.place = {340, -5};
  registered.score = 1234567.891;
  registered.hasResidual = true;
  registered.largestResidual = 2.5;
  viewer::FrameMark skipped;
  skipped.kind = viewer::FrameKind::Skipped;
  skipped.colour = FrameClass::Skipped;
  skipped.sidecarPath = "/data/b.json";
  skipped.nominal = skipped.place = {900, 600};
  skipped.cause = "image cannot be read";
  input.frames = {registered, skipped};

  const Json::Value data = pageData(viewer::pageHtml(input));
  ASSERT_EQ(data["frames"].size(), 2u);
  const Json::Value& r = data["frames"][0];
  EXPECT_EQ(r["k"], "r");
  EXPECT_EQ(r["c"], "poor");
  EXPECT_EQ(r["s"], registered.sidecarPath);
  EXPECT_EQ(r["n"], 7);
  EXPECT_EQ(r["e"], 1);
  EXPECT_EQ(r["nx"], 100);
  EXPECT_EQ(r["ny"], -20);
  EXPECT_EQ(r["x"], 340);
  EXPECT_EQ(r["y"], -5);
  EXPECT_DOUBLE_EQ(r["sc"].asDouble(), 1234567.891);
  EXPECT_EQ(r["kn"], 0);
  EXPECT_DOUBLE_EQ(r["r"].asDouble(), 2.5);
  EXPECT_FALSE(r.isMember("cause"));
  const Json::Value& s = data["frames"][1];
  EXPECT_EQ(s["k"], "s");
  EXPECT_EQ(s["c"], "skipped");
  EXPECT_EQ(s["n"], -1);
  EXPECT_EQ(s["cause"], "image cannot be read");
  EXPECT_FALSE(s.isMember("sc"));
  EXPECT_FALSE(s.isMember("r"));
  EXPECT_EQ(data["frame"][0], 385);
  EXPECT_EQ(data["tiles"]["format"], "jpg");
}

// A stand-in for the OpenSeadragon copy: its script and an image.
fs::path fakeOpenSeadragon(const fixtures::TempDir& dir) {
  const fs::path osd = dir / "osd";
  fixtures::writeText(osd / "openseadragon.min.js", "/* stand-in */");
  fixtures::writeText(osd / "images/home_rest.png", "png");
  fixtures::writeText(osd / "LICENSE.txt", "licence");
  return osd;
}

viewer::ViewerInput inputFor(const cv::Mat& canvas) {
  viewer::ViewerInput input;
  input.canvas = canvas.size();
  input.frame = {200, 100};
  return input;
}

TEST(ViewerWrite, PyramidPageAndOpenSeadragonReplacingAnEarlierViewer) {
  fixtures::TempDir dir("cylmosaic-viewer");
  const fs::path osd = fakeOpenSeadragon(dir);
  const fs::path out = dir / "out";
  fs::create_directories(out / "viewer");
  fixtures::writeText(out / "viewer/stale.txt", "from an earlier run");
  const cv::Mat canvas = blockCanvas({3000, 1200});
  viewer::writeViewer(platform::vipsView(canvas), inputFor(canvas), out, osd);

  EXPECT_FALSE(fs::exists(out / "viewer/stale.txt"));
  EXPECT_TRUE(fs::is_regular_file(out / "viewer/index.html"));
  EXPECT_EQ(fixtures::readText(out / "viewer/openseadragon/openseadragon.min.js"), "/* stand-in */");
  EXPECT_TRUE(fs::is_regular_file(out / "viewer/openseadragon/images/home_rest.png"));
  EXPECT_TRUE(fs::is_regular_file(out / "viewer/openseadragon/LICENSE.txt"));
  const std::string dzi = fixtures::readText(out / "viewer/mosaic.dzi");
  EXPECT_NE(dzi.find("TileSize=\"510\""), std::string::npos) << dzi;
  EXPECT_NE(dzi.find("Overlap=\"1\""), std::string::npos) << dzi;
  EXPECT_NE(dzi.find("Width=\"3000\""), std::string::npos) << dzi;

  // Full level (12: 3000 px needs 2^12 > 3000): 6 x 3 tiles of 510, of
  // which only those touching the two blocks are written.
  const fs::path level = out / "viewer/mosaic_files/12";
  std::set<std::string> tiles;
  for (const auto& e : fs::directory_iterator(level)) tiles.insert(e.path().filename().string());
  EXPECT_EQ(tiles, (std::set<std::string>{"0_0.jpg", "1_0.jpg"}));
  const cv::Mat tile = cv::imread((level / "0_0.jpg").string(), cv::IMREAD_GRAYSCALE);
  ASSERT_EQ(tile.size(), cv::Size(511, 511));  // one pixel of overlap on the inner sides
  EXPECT_NEAR(tile.at<uchar>(100, 100), 90, 3);
  EXPECT_NEAR(tile.at<uchar>(400, 100), 0, 3);
  // Nothing left beside it.
  for (const auto& e : fs::directory_iterator(out)) {
    EXPECT_EQ(e.path().filename(), "viewer") << "left behind: " << e.path();
  }
}

TEST(ViewerWrite, FailureLeavesTheEarlierViewerAndNoTemporaryFolder) {
  fixtures::TempDir dir("cylmosaic-viewer");
  const fs::path out = dir / "out";
  fixtures::writeText(out / "viewer/index.html", "earlier");
  const cv::Mat canvas = blockCanvas({1000, 400});
  try {
    viewer::writeViewer(platform::vipsView(canvas), inputFor(canvas), out, dir / "no-such-copy");
    FAIL() << "no error for a missing OpenSeadragon copy";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-copy"), std::string::npos) << e.what();
  }
  EXPECT_EQ(fixtures::readText(out / "viewer/index.html"), "earlier");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"viewer"});
}

TEST(ViewerAssets, SettingNamesTheCopyOrFailsWithThePath) {
  fixtures::TempDir dir("cylmosaic-viewer");
  const fs::path osd = fakeOpenSeadragon(dir);
  const char* before = std::getenv(viewer::kOpenSeadragonVariable);
  const std::string saved = before ? before : "";
  ::setenv(viewer::kOpenSeadragonVariable, osd.c_str(), 1);
  EXPECT_EQ(viewer::locateOpenSeadragon(), osd);
  const fs::path missing = dir / "elsewhere";
  ::setenv(viewer::kOpenSeadragonVariable, missing.c_str(), 1);
  try {
    viewer::locateOpenSeadragon();
    ADD_FAILURE() << "no error for " << missing;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(missing.string()), std::string::npos) << e.what();
  }
  if (before) {
    ::setenv(viewer::kOpenSeadragonVariable, saved.c_str(), 1);
  } else {
    ::unsetenv(viewer::kOpenSeadragonVariable);
  }
}

}  // namespace

namespace {

TEST(ViewerRunOutputs, OverviewAloneOrWithTheViewerAndAFailureReported) {
  fixtures::TempDir dir("cylmosaic-viewer");
  const cv::Mat canvas = blockCanvas({1000, 400});
  RunSummary summary;
  summary.canvasSize = canvas.size();
  summary.placedMembers = {{"/s/a.json", {0, 0}, {}}};
  RunSettings settings;
  settings.outputDirectory = dir / "out";
  fs::create_directories(settings.outputDirectory);
  settings.overview = true;
  std::ostringstream notes;
  EXPECT_TRUE(viewer::writeRunOutputs(platform::vipsView(canvas), {}, summary, settings,
                                      {200, 100}, notes));
  EXPECT_TRUE(fs::is_regular_file(dir / "out/overview.png"));
  EXPECT_FALSE(fs::exists(dir / "out/viewer"));
  EXPECT_EQ(notes.str(), "");

  // The viewer cannot be written: one error line with the path, the
  // overview is still written, and the caller is told.
  fs::remove(dir / "out/overview.png");
  settings.viewer = true;
  settings.openSeadragon = dir / "gone";
  EXPECT_FALSE(viewer::writeRunOutputs(platform::vipsView(canvas), {}, summary, settings,
                                       {200, 100}, notes));
  EXPECT_TRUE(fs::is_regular_file(dir / "out/overview.png"));
  EXPECT_FALSE(fs::exists(dir / "out/viewer"));
  const std::string text = notes.str();
  EXPECT_EQ(text.rfind("cylmosaic: error: " + (dir / "out/viewer/openseadragon: ").string(), 0), 0u)
      << text;
  EXPECT_NE(text.find((dir / "gone").string()), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
