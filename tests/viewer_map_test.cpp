// The map of a mosaic and the triage of its frames, without a browser:
// pixel and pipe coordinates both ways, the content box, the file's text
// read back, the TIFF's resolution, the reasons and the rank of problem
// frames, the page's paths, one turn folded and the tiles a pyramid has.

#include <gtest/gtest.h>
#include <json/json.h>

#include <cmath>
#include <set>

#include "global/global.h"
#include "platform/vips.h"
#include "support/fixtures.h"
#include "support/vips_region.h"
#include "viewer/constants.h"
#include "viewer/map.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;
namespace viewer = cylmosaic::viewer;
namespace global = cylmosaic::global;
namespace platform = cylmosaic::platform;
using cylmosaic::RegistrationRecord;
using cylmosaic::RunSummary;

namespace {

// Checks the viewer's calculations and page text by feeding them small hand-built inputs and
// comparing the results with values worked out beforehand. The map tests and the page data test
// start from the map built here, and change their own copy where they need other values. The
// triage tests instead build registrations, records or frame marks, turn records into viewer input
// where needed, and check the reasons and the order of problem frames. The remaining tests cover
// page paths, the folding of columns past one turn, and tile maps read from files written to a
// temporary folder.
viewer::MosaicMap sampleMap() {
  viewer::MosaicMap map;
  map.canvas = {5005, 920};
  map.frame = {385, 302};
  map.pixelsPerDegree = 12;
  map.pixelsPerDepthUnit = 15;
  // 360 degrees at 12 pixels each. The canvas is 5005 wide, so it runs 685 columns past one turn.
  map.turnPixels = 4320;
  map.content = {119, 150, 817, 452};
  map.mode = "global";
  map.diameter = 300;
  map.options = {{"registration", "global"}, {"viewer", "true"}};
  map.version = "9.9.9";
  return map;
}

TEST(ViewerMap, PixelsAndPipeCoordinatesBothWays) {
  viewer::MosaicMap map = sampleMap();
  // Non-zero origins, so that a conversion that drops them fails: pixel (12, 15) is 10 + 12 / 12 =
  // 11 degrees and -2 + 15 / 15 = -1 in depth.
  map.angleAtOrigin = 10;
  map.depthAtOrigin = -2;
  struct Case {
    cv::Point2d pixel, pipe;
  };
  const Case cases[] = {
      {{0, 0}, {10, -2}},
      {{12, 15}, {11, -1}},
      {{4320, 0}, {370, -2}},        // one turn on: the angle is not folded here
      {{6, 7.5}, {10.5, -1.5}},      // fractions of a pixel
      {{-12, -15}, {9, -3}},
  };
  for (const Case& c : cases) {
    const cv::Point2d pipe = viewer::pipeOfPixel(map, c.pixel);
    EXPECT_NEAR(pipe.x, c.pipe.x, 1e-12) << c.pixel;
    EXPECT_NEAR(pipe.y, c.pipe.y, 1e-12) << c.pixel;
    // Goes back from the computed coordinates, not the table's, so this checks that the two
    // functions undo each other. The tolerance is wider because an error in angle or depth is
    // multiplied by 12 or 15 on the way back.
    const cv::Point2d back = viewer::pixelOfPipe(map, pipe);
    EXPECT_NEAR(back.x, c.pixel.x, 1e-9);
    EXPECT_NEAR(back.y, c.pixel.y, 1e-9);
  }
  // One turn of columns is the circumference: pi * 300 / 4320 per column.
  EXPECT_NEAR(viewer::arcPerColumn(map), M_PI * 300 / 4320, 1e-15);
  map.diameter = 0;
  EXPECT_EQ(viewer::arcPerColumn(map), 0);
}

TEST(ViewerMap, ContentBoxIsTheFramesUnionCutToTheCanvas) {
  const cv::Size frame(100, 50), canvas(1000, 400);
  struct Case {
    const char* what;
    // Top left corners of the frames on the canvas; the size is the same for the whole table.
    std::vector<cv::Point> places;
    cv::Rect expected;
  };
  // The box runs from the smallest corner to the largest far edge: (10, 20) to (500 + 100, 300 +
  // 50) is 590 x 330. Cutting comes off the size: a frame at 950 reaches 1050, so 50 columns
  // remain of 1000, and 20 rows remain of 400. No frames give an empty box.
  const Case cases[] = {
      {"none", {}, {}},
      {"one", {{10, 20}}, {10, 20, 100, 50}},
      {"two apart", {{10, 20}, {500, 300}}, {10, 20, 590, 330}},
      {"past the right and bottom edges", {{950, 380}}, {950, 380, 50, 20}},
      {"wholly outside is left out", {{10, 20}, {2000, 20}}, {10, 20, 100, 50}},
  };
  for (const Case& c : cases) EXPECT_EQ(viewer::contentBox(c.places, frame, canvas), c.expected) << c.what;
}

TEST(ViewerMap, TextReadsBackAndSaysWhatIsMissing) {
  const viewer::MosaicMap map = sampleMap();
  const std::string text = viewer::mapText(map);
  // Starts from a default map, so the sample's values can only have come through the text.
  viewer::MosaicMap back;
  std::string error;
  ASSERT_TRUE(viewer::parseMap(text, back, error)) << error;
  EXPECT_EQ(back.canvas, map.canvas);
  EXPECT_EQ(back.frame, map.frame);
  EXPECT_EQ(back.pixelsPerDegree, 12);
  EXPECT_EQ(back.pixelsPerDepthUnit, 15);
  EXPECT_EQ(back.turnPixels, 4320);
  EXPECT_EQ(back.content, map.content);
  EXPECT_EQ(back.mode, "global");
  EXPECT_EQ(back.diameter, 300);
  EXPECT_EQ(back.version, "9.9.9");
  EXPECT_EQ(back.options, map.options);
  // Reads the same text as plain JSON to reach what the map read back does not show: the format
  // name and the arc per column, which is derived from the diameter and the turn.
  Json::Value root;
  std::istringstream(text) >> root;
  EXPECT_EQ(root["format"], viewer::kMapFormat);
  EXPECT_NEAR(root["arcPerColumn"].asDouble(), M_PI * 300 / 4320, 1e-12);
  EXPECT_EQ(root["canvas"][0].asString(), "5005");  // whole numbers, not 5005.0

  struct Bad {
    const char* what;
    std::string text;
  };
  // The last two cases spell the format name out. They test the scales only while that name equals
  // viewer::kMapFormat; after a change of format they would still be refused, but for the wrong
  // reason, and the test would not notice.
  const Bad bad[] = {
      {"not JSON", "{"},
      {"another format", R"({"format": "other", "canvas": [1, 1], "origin": [0, 0],
        "pixelsPerDegree": 1, "pixelsPerDepthUnit": 1, "turnPixels": 360})"},
      {"no scales", R"({"format": "cylmosaic-map-1", "canvas": [1, 1], "origin": [0, 0]})"},
      {"zero scale", R"({"format": "cylmosaic-map-1", "canvas": [1, 1], "origin": [0, 0],
        "pixelsPerDegree": 0, "pixelsPerDepthUnit": 1, "turnPixels": 360})"},
  };
  for (const Bad& b : bad) {
    // A fresh map and message for each text, so a message left by an earlier case cannot satisfy
    // the check below.
    viewer::MosaicMap m;
    std::string why;
    EXPECT_FALSE(viewer::parseMap(b.text, m, why)) << b.what;
    EXPECT_FALSE(why.empty()) << b.what;
  }
}

TEST(ViewerMap, TiffResolutionOnlyWithADiameter) {
  struct Case {
    double diameter;
    cv::Point2d expected;
  };
  // Across, the resolution is the columns of one turn over the circumference: 4320 / (pi * 100),
  // about 13.75 per unit. Down, it is the pixels per depth unit unchanged. A diameter that is
  // zero, negative or not finite gives (0, 0) for both axes, even though the depth scale is known.
  const Case cases[] = {
      {0, {0, 0}},
      {-5, {0, 0}},
      {INFINITY, {0, 0}},
      {NAN, {0, 0}},
      {100, {360 * 12 / (M_PI * 100), 15}},
  };
  for (const Case& c : cases) {
    const cv::Point2d r = viewer::physicalResolution(c.diameter, 12, 15);
    // A NaN result fails this comparison too, so the cases without a usable diameter really have
    // to return zeros.
    EXPECT_NEAR(r.x, c.expected.x, 1e-12) << c.diameter;
    EXPECT_NEAR(r.y, c.expected.y, 1e-12) << c.diameter;
  }
}

TEST(ViewerTriage, NoKeptLinkNamesTheCountAndTheCommonestReason) {
  struct Case {
    const char* what;
    std::size_t kept, rejected;
    std::vector<std::pair<std::string, std::size_t>> reasons;
    std::string expected;
  };
  // A reason is given only when nothing was kept and something was rejected. The number is the
  // total of rejected links, not the count of the named reason: 1 + 4 gives 5. The mixed case
  // lists the rarer reason first, so picking the first entry instead of the largest count would
  // fail.
  const std::vector<Case> cases = {
      {"no links at all", 0, 0, {}, ""},
      {"one kept", 1, 3, {{"low confidence", 3}}, ""},
      {"all rejected alike", 0, 4, {{"low confidence", 4}}, "no link kept: 4 rejected, low confidence"},
      {"mixed reasons", 0, 5, {{"far from nominal", 1}, {"low confidence", 4}},
       "no link kept: 5 rejected, low confidence"},
  };
  for (const Case& c : cases) {
    viewer::LinkTally tally;
    tally.kept = c.kept;
    tally.rejected = c.rejected;
    for (const auto& [why, n] : c.reasons) tally.reasons[why] = n;
    EXPECT_EQ(viewer::noKeptLinkReason(tally), c.expected) << c.what;
  }
}

// Three frames in a row; the middle one's links are rejected or kept.
global::Registration threeFrames(global::LinkStatus middle) {
  global::Registration r;
  for (const char* name : {"a.json", "b.json", "c.json"}) r.snapshots.push_back({name, "", {}});
  global::Link ab, bc, ac;
  // Links refer to frames by their index in the snapshots, so the order a, b, c above matters.
  ab.first = 0, ab.second = 1, ab.status = middle;
  bc.first = 1, bc.second = 2, bc.status = middle;
  // Kept whatever the middle frame does. With a rejecting status, the outer frames have one kept
  // and one rejected link and the middle one has none kept and two rejected.
  ac.first = 0, ac.second = 2, ac.status = global::LinkStatus::Kept;
  r.links = {ab, bc, ac};
  return r;
}

// Gives one record per snapshot in the same order, so the link indexes fit the records as well.
// The residual is decided by the name b.json and not by the links, so the records agree only with
// a registration whose middle frame lost its links.
std::vector<RegistrationRecord> recordsOf(const global::Registration& g) {
  std::vector<RegistrationRecord> records;
  int number = 0;
  for (const global::Snapshot& s : g.snapshots) {
    RegistrationRecord r;
    r.number = number++;
    r.sidecarPath = s.sidecar;
    r.nominal = {100 * r.number, 0};
    r.matched = r.nominal;
    r.hasResidual = s.sidecar != "b.json";  // only kept links give one
    r.keptNominal = !r.hasResidual;
    records.push_back(r);
  }
  return records;
}

TEST(ViewerTriage, FrameThatKeptNoLinkIsAProblemNotNothingToMatch) {
  // A misplaced frame loses its links as low confidence and was shown as
  // "nothing to match"; a textureless one loses them as no texture.
  struct Case {
    const char* what;
    global::LinkStatus middle;
    viewer::FrameClass expected;
    std::string reason;
    std::size_t problems;
  };
  // The same loss of both links is judged by its cause. Low confidence and a far-off match make
  // the frame poor and a problem; missing texture leaves it nominal and out of the problem list,
  // though its reason still says that no link was kept.
  const Case cases[] = {
      {"misplaced", global::LinkStatus::LowConfidence, viewer::FrameClass::Poor,
       "no link kept: 2 rejected, low confidence", 1},
      {"far off", global::LinkStatus::FarFromNominal, viewer::FrameClass::Poor,
       "no link kept: 2 rejected, far from nominal", 1},
      {"textureless", global::LinkStatus::NoTexture, viewer::FrameClass::Nominal,
       "no link kept: 2 rejected, no texture", 0},
  };
  for (const Case& c : cases) {
    const global::Registration g = threeFrames(c.middle);
    RunSummary summary;
    summary.globalRegistration = true;
    summary.canvasSize = {1000, 200};
    const viewer::ViewerInput input = viewer::buildInput(recordsOf(g), summary, {150, 100}, &g);
    ASSERT_EQ(input.frames.size(), 3u);
    const viewer::FrameMark& b = input.frames[1];
    EXPECT_EQ(b.colour, c.expected) << c.what;
    EXPECT_EQ(b.reason, c.reason) << c.what;
    EXPECT_EQ(b.linksKept, 0) << c.what;
    EXPECT_EQ(b.linksRejected, 2) << c.what;
    EXPECT_EQ(input.frames[0].linksKept, 1) << c.what;
    EXPECT_EQ(input.frames[0].linksRejected, 1) << c.what;
    const std::vector<std::size_t> order = viewer::problemOrder(input);
    // Stops the test on a wrong count, so that the first entry exists when it is read below.
    // Entries are indexes into the frames, and 1 is the middle one.
    ASSERT_EQ(order.size(), c.problems) << c.what;
    if (c.problems) {
      EXPECT_EQ(order[0], 1u);
    }
    // The inspector's links, between the marks.
    ASSERT_EQ(input.links.size(), 3u);
    EXPECT_EQ(input.links[0].first, 0);
    EXPECT_EQ(input.links[0].second, 1);
    EXPECT_EQ(input.links[0].status, global::statusText(c.middle));
  }
}

TEST(ViewerTriage, ProblemsWorstFirst) {
  viewer::ViewerInput input;
  auto mark = [](viewer::FrameClass c, double badness) {
    viewer::FrameMark m;
    m.colour = c;
    m.badness = badness;
    return m;
  };
  // The good and the fair frame are left out, whatever their badness. The others sort by falling
  // badness, which also fixes how the constants rank: an unlinked frame with 3 rejections comes
  // before a skipped one, and that before poor frames of 1.5 and 1.1.
  input.frames = {mark(viewer::FrameClass::Good, 0),     mark(viewer::FrameClass::Poor, 1.5),
                  mark(viewer::FrameClass::Skipped, viewer::kSkippedBadness),
                  mark(viewer::FrameClass::Fair, 0.8),   mark(viewer::FrameClass::Poor, 1.1),
                  mark(viewer::FrameClass::Poor, viewer::kUnlinkedBadness + 3)};
  EXPECT_EQ(viewer::problemOrder(input), (std::vector<std::size_t>{5, 2, 1, 4}));
}

TEST(ViewerTriage, DefaultModeReasonsSayWhyAFrameIsWorthALook) {
  RunSummary summary;
  summary.canvasSize = {4000, 1000};
  std::vector<RegistrationRecord> records;
  // Puts each frame at the same nominal place, so that only the offset, the score and the kept
  // flag tell them apart.
  auto add = [&](cv::Point offset, double score, bool kept = false) {
    RegistrationRecord r;
    r.number = static_cast<int>(records.size());
    r.nominal = {1000, 500};
    r.matched = r.nominal + offset;
    r.score = score;
    r.keptNominal = kept;
    records.push_back(r);
  };
  // Most scores are 100 so that the median is 100 whether or not the kept frame's 0 is counted;
  // the weak frame is then 10 / 100 = 0.10 of it.
  add({0, 0}, 100);
  add({0, 0}, 100);
  add({0, 0}, 10);     // weak
  add({150, 0}, 100);  // far: 0.75 of a 200 px frame
  add({0, 0}, 0, true);
  const viewer::ViewerInput input = viewer::buildInput(records, summary, {200, 100});
  const std::string expected[] = {"clear match", "clear match", "match score 0.10 of the run's median",
                                  "moved 0.75 of a frame from its nominal place",
                                  "nothing to match: kept at its nominal place"};
  ASSERT_EQ(input.frames.size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(input.frames[i].reason, expected[i]) << i;
  // Frame 4, kept at its nominal place, is not a problem despite its score of 0.
  EXPECT_EQ(viewer::problemOrder(input), (std::vector<std::size_t>{2, 3}));  // 2.5 before 1.5
}

TEST(ViewerPagePaths, RelativeToTheInputOrTheFileName) {
  struct Case {
    std::string sidecar, input, expected;
  };
  // None of these folders is created, so the answer has to come from the path text alone.
  // Subfolders below the input survive, a trailing slash or a detour through .. makes no
  // difference, and a sidecar outside the input is cut to its file name.
  const Case cases[] = {
      {"snaps/a.json", "snaps", "a.json"},
      {"snaps/a.json", "snaps/", "a.json"},
      {"snaps/deeper/a.json", "snaps", "deeper/a.json"},
      {"/abs/snaps/a.json", "/abs/snaps", "a.json"},
      {"/elsewhere/a.json", "/abs/snaps", "a.json"},  // never a path of the machine
      {"./snaps/../snaps/a.json", "snaps", "a.json"},
  };
  for (const Case& c : cases) EXPECT_EQ(viewer::pagePath(c.sidecar, c.input), c.expected) << c.sidecar;
}

TEST(ViewerTurn, ColumnsPastTheTurnFoldOntoItsEmptyStart) {
  platform::ensureVips();
  // 10 columns, a turn of 6: columns 6..9 fold onto 0..3 where those are 0.
  cv::Mat canvas = cv::Mat::zeros(2, 10, CV_8UC1);
  for (int c = 0; c < 10; ++c) canvas.at<uchar>(0, c) = static_cast<uchar>(c * 10);
  // Row 1 tests a fold in the middle: column 7 lands on 7 - 6 = 1, which is empty in this row.
  canvas.at<uchar>(1, 7) = 77;
  canvas.at<uchar>(1, 1) = 0;
  const vips::VImage turn = viewer::oneTurn(platform::vipsView(canvas), 6);
  ASSERT_EQ(turn.width(), 6);
  const cv::Mat out = fixtures::vipsRegion(turn, {0, 0, 6, 2});
  // Row 0: column 0 is 0, so column 6 shows there; 1..5 keep their own.
  EXPECT_EQ(out.at<uchar>(0, 0), 60);
  // Columns 7 to 9 hold 70 to 90 but lose to the 10 to 30 already in columns 1 to 3; nothing on
  // the canvas folds onto 4 and 5.
  for (int c = 1; c < 6; ++c) EXPECT_EQ(out.at<uchar>(0, c), c * 10) << c;
  EXPECT_EQ(out.at<uchar>(1, 1), 77);
  EXPECT_EQ(out.at<uchar>(1, 0), 0);
  // A turn as wide as the canvas or wider changes nothing.
  EXPECT_EQ(viewer::oneTurn(platform::vipsView(canvas), 10).width(), 10);
  // A turn of 0 columns also leaves the canvas unfolded.
  EXPECT_EQ(viewer::oneTurn(platform::vipsView(canvas), 0).width(), 10);
}

TEST(ViewerTiles, MapsSayWhichTilesWereWritten) {
  fixtures::TempDir dir("cylmosaic-tiles");
  // 1200 x 600 with tiles of 510: level 11 (2048 > 1200) has 3 x 2 tiles.
  for (const char* name : {"11/0_0.jpg", "11/2_1.jpg", "10/0_0.jpg", "0/0_0.jpg", "11/notes.txt"}) {
    // The content is not a JPEG, so the maps have to come from the file names, column before row.
    // The text file must not count as a tile.
    fixtures::writeText(dir / "t" / name, "x");
  }
  const std::vector<std::string> maps = viewer::tileMaps(dir / "t", {1200, 600}, 510);
  // Halving 1200 and rounding up reaches 1 after 11 steps, which makes levels 0 to 11.
  ASSERT_EQ(maps.size(), 12u);
  // Bits row by row, the lowest first: tile (0,0) is bit 0, (2,1) bit 5.
  EXPECT_EQ(maps[11], "12");
  EXPECT_EQ(maps[10], "1");  // 600 x 300: 2 x 1 tiles, one digit
  EXPECT_EQ(maps[5], "0");   // nothing written at that level
  EXPECT_EQ(maps[0], "1");
}

// The page's data, as the script reads it.
Json::Value pageData(const std::string& page) {
  const std::string opening = "const mosaicData = ";
  const std::size_t from = page.find(opening) + opening.size();
  // The end is sought as the semicolon together with the closing tag, so a semicolon inside a JSON
  // string does not cut the data short. Both search texts must match the page exactly.
  const std::size_t to = page.find(";\n</script>", from);
  Json::Value data;
  std::istringstream(page.substr(from, to - from)) >> data;
  return data;
}

TEST(ViewerPageData, MapProblemsReasonsLinksAndTilesInline) {
  viewer::ViewerInput input;
  input.canvas = {1000, 500};
  input.frame = {200, 100};
  input.map = sampleMap();
  input.summary.global = true;
  viewer::FrameMark a, b;
  a.number = 0;
  a.sidecarPath = "a.json";
  a.reason = "clear match";
  a.linksKept = 2;
  a.linksRejected = 1;
  // Only this frame gets links to its images; the other one's stay unset to show that the page
  // then omits the key.
  a.snapshotLink = "frames/a.jpg";
  a.sourceLink = "../hodnotenie/0src.png";
  b.number = 1;
  b.sidecarPath = "sub/b.json";
  b.colour = viewer::FrameClass::Poor;
  b.reason = "no link kept: 3 rejected, low confidence";
  b.badness = viewer::kUnlinkedBadness + 3;
  b.linksKept = 0;
  b.linksRejected = 3;
  input.frames = {a, b};
  input.links = {{0, 1, {1.5, -2}, 0.1, false, 0, "low confidence"}};
  input.tileMaps = {"1", "3", ""};
  const Json::Value data = pageData(viewer::pageHtml(input));
  EXPECT_EQ(data["mode"], "global");
  EXPECT_EQ(data["map"]["pixelsPerDegree"].asDouble(), 12);
  EXPECT_EQ(data["map"]["turnPixels"].asDouble(), 4320);
  EXPECT_EQ(data["problems"].size(), 1u);
  // The list holds frame indexes, here that of the poor frame.
  EXPECT_EQ(data["problems"][0].asInt(), 1);
  EXPECT_TRUE(data["links"].asBool());
  EXPECT_EQ(data["tileMaps"][1], "3");
  EXPECT_EQ(data["colours"]["poor"], "#ff2a2a");
  // The keys are short: w is the reason, lk and lr the kept and rejected links, s the sidecar
  // path, and c the class name, which is also the key into the colours.
  const Json::Value& fa = data["frames"][0];
  EXPECT_EQ(fa["w"], "clear match");
  EXPECT_EQ(fa["lk"].asInt(), 2);
  EXPECT_EQ(fa["lr"].asInt(), 1);
  EXPECT_EQ(fa["img"], "frames/a.jpg");
  EXPECT_EQ(fa["es"], "../hodnotenie/0src.png");
  EXPECT_FALSE(fa.isMember("ed"));  // not written: not linked
  const Json::Value& fb = data["frames"][1];
  EXPECT_EQ(fb["c"], "poor");
  EXPECT_EQ(fb["s"], "sub/b.json");
  EXPECT_FALSE(fb.isMember("img"));
}

}  // namespace
