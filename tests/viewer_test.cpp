// The viewer's room on its own: colours of the outlines, the marks built
// from the records, the overview's size and picture, the page's data and
// writing viewer/ whole.

#include <gtest/gtest.h>

#include <functional>
#include <json/json.h>

#include <opencv2/imgcodecs.hpp>
#include <cmath>
#include <cstdlib>
#include <map>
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

// The unequal sides catch a swap of width and height: a move of 51 pixels is just past a quarter
// across (fair) but just past half down (poor).
const cv::Size kFrame(200, 100);

// The offset is added to a fixed nominal place, so a test states the move itself and reads the
// result as nominal plus offset: {0, 80} ends at (1000, 580). Fields not set here keep the
// record's defaults.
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

// Against kFrame and a median of 100, the move of 300 pixels and the score of 0 would each give
// Poor, so a Good or Fair result can come from nothing but the residual.
RegistrationRecord withResidual(double residual) {
  RegistrationRecord r = record({300, 300}, 0);  // neither score nor offset counts
  r.hasResidual = true;
  r.largestResidual = residual;
  return r;
}

// A value exactly on a bound belongs to the better class, which is why the cases come in pairs
// around the bounds. NaN needs a case of its own because it compares false with every number: a
// plain "greater than 3" check would let it through as Good.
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
    // The case's text is streamed into the failure message, since the line number is the same for
    // the whole table.
    EXPECT_EQ(viewer::classify(c.record, 100, kFrame), c.expected) << c.what;
  }
  // Without a median (no frame had anything to match) only the move counts.
  EXPECT_EQ(viewer::classify(record({0, 0}, 0), 0, kFrame), FrameClass::Good);
  // With a median of 0 the score of 0 is no fault, but 150 pixels is more than half of the 200
  // pixel width, so the move still gives Poor.
  EXPECT_EQ(viewer::classify(record({150, 0}, 0), 0, kFrame), FrameClass::Poor);
}

// A frame whose measured links were all dropped (global mode) was drawn as
// one with nothing to match: it is a fault, drawn poor, and marked.
TEST(ViewerClassify, AnUnlinkedFrameIsPoorNotNominal) {
  RegistrationRecord r;
  r.score = 0;
  r.unlinked = true;
  // The score of 0 fits a frame with nothing to match just as well, so the unlinked flag has to
  // decide between Poor and Nominal.
  EXPECT_EQ(viewer::classify(r, 0.8, {770, 605}), FrameClass::Poor);
  RunSummary summary;
  summary.globalRegistration = true;
  summary.unlinkedFrames = 1;
  summary.linkBlocks = 1;
  // The mark must carry the flag as well as the colour, because Poor alone does not tell a dropped
  // frame from a badly matched one.
  const viewer::ViewerInput input = viewer::buildInput({r}, summary, {770, 605});
  ASSERT_EQ(input.frames.size(), 1u);
  EXPECT_TRUE(input.frames[0].unlinked);
  EXPECT_FALSE(input.frames[0].keptNominal);
  EXPECT_EQ(input.summary.unlinked, 1u);
  // The same record with the two flags exchanged: score and move are unchanged, yet the class
  // becomes Nominal.
  r.unlinked = false;
  r.keptNominal = true;
  EXPECT_EQ(viewer::classify(r, 0.8, {770, 605}), FrameClass::Nominal);
}

// An empty list gives 0, which classify takes as no median. The scores come unsorted, and an even
// count gives the mean of the middle two: 1, 2, 4, 10 gives (2 + 4) / 2 = 3. In the last case,
// counting the two kept frames would give 0 instead of 5 and so lower the score bounds for the
// whole run.
TEST(ViewerMarks, MedianLeavesOutFramesKeptAtTheirPlace) {
  EXPECT_EQ(viewer::medianScore({}), 0);
  EXPECT_EQ(viewer::medianScore({record({}, 3), record({}, 1), record({}, 2)}), 2);
  EXPECT_EQ(viewer::medianScore({record({}, 4), record({}, 1), record({}, 2), record({}, 10)}), 3);
  EXPECT_EQ(viewer::medianScore({record({}, 5), record({}, 0, true), record({}, 0, true)}), 5);
}

// The marks follow the order placed members, then records, then skipped members: 2 + 3 + 1 = 6
// here. The checks by index below depend on that order, so frames[3] is records[1] and frames[5]
// is the skipped member.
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
  // The second record has a good score but moves 80 pixels down, more than half of the frame's
  // 100, so it comes out Poor. The third is kept at its nominal place and comes out Nominal.
  std::vector<RegistrationRecord> records{record({10, 0}, 100), record({0, 80}, 90),
                                          record({0, 0}, 0, true)};
  records[0].number = 0;
  records[1].number = 1;
  records[2].number = 2;
  // The other two records keep the default, which is expected to read back as evaluated further
  // down.
  records[2].evaluated = false;
  records[1].sidecarPath = "/s/d.json";

  const viewer::ViewerInput input = viewer::buildInput(records, summary, kFrame);
  EXPECT_EQ(input.canvas, summary.canvasSize);
  EXPECT_EQ(input.frame, kFrame);
  // The mean of 100 and 90; the kept frame's score of 0 is left out.
  EXPECT_EQ(input.medianScore, 95);
  EXPECT_EQ(input.summary.loaded, 6u);
  EXPECT_EQ(input.summary.skipped, 1u);
  // Without global registration the errors are absent rather than an empty list, and the page
  // writes that absence as null.
  EXPECT_FALSE(input.closureErrors.has_value());
  ASSERT_EQ(input.frames.size(), 6u);
  const FrameClass colours[] = {FrameClass::Placed, FrameClass::Placed, FrameClass::Good,
                                FrameClass::Poor,   FrameClass::Nominal, FrameClass::Skipped};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(input.frames[i].colour, colours[i]) << i;
  EXPECT_EQ(input.frames[1].place, cv::Point(3000, 20));
  // A placed member has no registration record, so it has no number, and -1 stands for that.
  EXPECT_EQ(input.frames[1].number, -1);
  EXPECT_EQ(input.frames[3].sidecarPath, "/s/d.json");

  // Global registration: the panel gets the links and the rings' closures.
  summary.globalRegistration = true;
  summary.linksKept = 12;
  summary.linksDropped = 3;
  // Both values are exact in binary, so their decimal text on the page can be compared literally.
  summary.closureErrors = {0.125, 0.5};
  const viewer::ViewerInput global = viewer::buildInput(records, summary, kFrame);
  EXPECT_TRUE(global.summary.global);
  EXPECT_EQ(global.summary.linksKept, 12u);
  EXPECT_EQ(global.summary.linksDropped, 3u);
  ASSERT_TRUE(global.closureErrors.has_value());
  EXPECT_EQ(*global.closureErrors, (std::vector<double>{0.125, 0.5}));
  const std::string page = viewer::pageHtml(global);
  // These searches also fix the compact form of the data: no space follows a colon or a comma.
  EXPECT_NE(page.find("\"linksKept\":12"), std::string::npos);
  EXPECT_NE(page.find("\"closure\":[0.125,0.5]"), std::string::npos);
  // From here the checks go back to the first input, built before the summary was switched to
  // global registration.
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
  // The canvas must be at least 800 x 300, because OpenCV throws on a region that leaves the
  // matrix. The blocks end at x = 400 and x = 800, and tests rely on black everywhere else.
  cv::Mat canvas = cv::Mat::zeros(size, CV_8UC1);
  canvas(cv::Rect(0, 0, 400, 300)) = 90;
  canvas(cv::Rect(600, 100, 200, 100)) = 200;
  return canvas;
}

TEST(ViewerOverview, OutlinesInTheirColoursOverTheDownscaledMosaic) {
  const cv::Mat canvas = blockCanvas({8000, 400});  // scaled by about one half
  viewer::ViewerInput input;
  input.canvas = canvas.size();
  input.frame = {200, 100};
  // The content box is set by hand because this input does not come from a run; the overview is
  // laid out from this box, not from the canvas size.
  input.map.content = {0, 0, 8000, 400};
  viewer::FrameMark good, poor;
  good.colour = FrameClass::Good;
  // Both frames lie right of x = 800, where the canvas is black, so any colour found there must
  // come from an outline.
  good.place = {1000, 100};
  poor.colour = FrameClass::Poor;
  poor.place = {2000, 200};
  input.frames = {good, poor};
  const cv::Mat picture = viewer::overviewImage(platform::vipsView(canvas), input);
  // The same layout call with the same limit gives the scale that the drawn picture must have
  // used; the size check below confirms that the two agree.
  const viewer::OverviewLayout layout = viewer::overviewLayout(input.map.content, viewer::kOverviewLongSide);
  ASSERT_EQ(layout.columns, 1);
  ASSERT_EQ(picture.size(), layout.size);
  EXPECT_LE(picture.cols, viewer::kOverviewLongSide);
  ASSERT_EQ(picture.type(), CV_8UC3);
  // A canvas point's colour on the picture, and whether a colour lies within a pixel of it.
  auto place = [&](double x, double y) {
    // The label margins come before the content, so they are added after scaling. This short form
    // holds because the content starts at (0, 0) and there is one column; a folded layout would
    // also need the column's own shift.
    return cv::Point(viewer::kOverviewLabelWidth + static_cast<int>(std::lround(x * layout.scale)),
                     viewer::kOverviewLabelHeight + static_cast<int>(std::lround(y * layout.scale)));
  };
  // Scaling by about one half can round an edge to a neighbouring pixel, so the 3 x 3 pixels
  // around the expected point are searched. The colour itself must match exactly, so an outline
  // blended with the mosaic would fail.
  auto near = [&](double x, double y, const cv::Scalar& colour) {
    const cv::Point p = place(x, y);
    for (int dy = -1; dy <= 1; ++dy) {
      for (int dx = -1; dx <= 1; ++dx) {
        const cv::Vec3b v = picture.at<cv::Vec3b>(p.y + dy, p.x + dx);
        if (cv::Scalar(v[0], v[1], v[2]) == colour) return true;
      }
    }
    return false;
  };
  auto at = [&](double x, double y) {
    const cv::Vec3b v = picture.at<cv::Vec3b>(place(x, y));
    return cv::Scalar(v[0], v[1], v[2]);
  };
  EXPECT_TRUE(near(1000, 100, viewer::outlineColour(FrameClass::Good)));  // top-left corner
  // The frame is 200 x 100 at (1000, 100), so its last pixel is (1199, 199), not (1200, 200).
  EXPECT_TRUE(near(1199, 199, viewer::outlineColour(FrameClass::Good)));  // bottom-right corner
  // A point on the left edge, 40 pixels below the corner, shows that the sides are drawn and not
  // just the corners.
  EXPECT_TRUE(near(2000, 240, viewer::outlineColour(FrameClass::Poor)));
  // The centre of the good frame must stay black, which fails if the outline is filled.
  EXPECT_EQ(at(1100, 150), cv::Scalar(0, 0, 0));       // inside an outline: the mosaic
  EXPECT_EQ(at(200, 150), cv::Scalar(90, 90, 90));     // the content, downscaled
  EXPECT_EQ(at(700, 150), cv::Scalar(200, 200, 200));
  // The labels: the first angle, 0, above the content.
  cv::Mat labels;
  // The strip ends where the content begins, so bright pixels of the mosaic cannot be counted. A
  // pixel counts when its three channels are all at least 60, and more than 50 such pixels are
  // taken as drawn text.
  cv::inRange(picture(cv::Rect(0, 0, picture.cols, viewer::kOverviewLabelHeight)), cv::Scalar::all(60),
              cv::Scalar::all(255), labels);
  EXPECT_GT(cv::countNonZero(labels), 50);
}

TEST(ViewerOverview, ContentBoxOnlyAndALongSurveyFoldedIntoColumns) {
  struct Case {
    const char* what;
    cv::Rect content;
    int columns;
  };
  // The column count is the root of height over width, rounded up, once a survey is tall enough:
  // 40000 / 106 = 377 gives 19.4, so 20. A ratio of 2.9 stays in one column although its root,
  // 1.7, would round up to 2. Boxes that do not start at 0 show that the offset plays no part in
  // the count.
  const Case cases[] = {
      {"wide", {100, 50, 8000, 400}, 1},
      {"a little taller than wide", {0, 0, 1000, 2900}, 1},
      {"long survey", {0, 0, 4320, 1500000}, 19},   // sqrt(347) rounded up
      {"narrow long survey", {10, 0, 106, 40000}, 20},
  };
  for (const Case& c : cases) {
    const viewer::OverviewLayout layout = viewer::overviewLayout(c.content, viewer::kOverviewLongSide);
    EXPECT_EQ(layout.columns, c.columns) << c.what;
    EXPECT_LE(std::max(layout.size.width, layout.size.height), viewer::kOverviewLongSide) << c.what;
    // The segments together must cover the full height or the last rows would be missing from the
    // picture; 19 columns for 1500000 rows need at least 78948 rows each.
    EXPECT_GE(layout.segment * layout.columns, c.content.height) << c.what;
    if (c.columns > 1) {
      // Not a sliver: within a factor of three of square.
      const double aspect = static_cast<double>(layout.size.width) / layout.size.height;
      EXPECT_GT(aspect, 1.0 / 3) << c.what;
      EXPECT_LT(aspect, 3.0) << c.what;
    }
  }
  // Drawn: the columns side by side, each a segment of the survey.
  cv::Mat canvas(6000, 300, CV_8UC1, cv::Scalar(0));
  // The grey value changes at row 3000. Five columns of about 1200 rows put that change inside
  // column 2, so columns 0 and 1 must show 80 and columns 3 and 4 must show 160.
  canvas(cv::Rect(0, 0, 300, 3000)) = 80;
  canvas(cv::Rect(0, 3000, 300, 3000)) = 160;
  viewer::ViewerInput input;
  input.canvas = canvas.size();
  input.frame = {300, 100};
  input.map.content = {0, 0, 300, 6000};
  const viewer::OverviewLayout layout = viewer::overviewLayout(input.map.content, viewer::kOverviewLongSide);
  // 6000 / 300 = 20, whose root of 4.47 rounds up to 5. The column numbers used below depend on
  // this, hence the assertion that stops the test.
  ASSERT_EQ(layout.columns, 5);
  const cv::Mat picture = viewer::overviewImage(platform::vipsView(canvas), input);
  ASSERT_EQ(picture.size(), layout.size);
  // From one column's left edge to the next lie its label margin, the column itself and the gap.
  const int stride = layout.columnWidth + viewer::kOverviewLabelWidth + viewer::kOverviewGap;
  // Halfway down a segment is far from the change at row 3000 in the columns that are sampled.
  const int y = viewer::kOverviewLabelHeight + layout.segmentHeight / 2;
  auto gray = [&](int column) {
    // One channel is enough, as the mosaic is grey and this input has no frames whose outlines
    // could colour it.
    return picture.at<cv::Vec3b>(y, column * stride + viewer::kOverviewLabelWidth + layout.columnWidth / 2)[0];
  };
  EXPECT_EQ(gray(0), 80);
  EXPECT_EQ(gray(1), 80);
  EXPECT_EQ(gray(3), 160);
  EXPECT_EQ(gray(4), 160);
}

TEST(ViewerCanvas, ViewOfPaddedRowsKeepsEveryPixel) {
  // A canvas whose rows are longer than its width: a region of a wider image.
  cv::Mat wide(40, 64, CV_8UC1);
  // The upper bound is exclusive, so the values cover 0 to 255. Random pixels make a shifted row
  // show up, which a flat colour would hide.
  cv::randu(wide, 0, 256);
  // The rows stay 64 bytes apart while 50 are used. Code that ignored the step would start the
  // second row 14 pixels too early.
  const cv::Mat canvas = wide(cv::Rect(0, 0, 50, 40));
  // Guards the test itself: a continuous matrix would pass even if the row step were ignored.
  ASSERT_FALSE(canvas.isContinuous());
  const vips::VImage image = platform::vipsView(canvas);
  ASSERT_EQ(image.width(), 50);
  ASSERT_EQ(image.height(), 40);
  std::size_t bytes = 0;
  // The buffer is handed over by libvips and must be released with g_free, not delete, so the
  // pointer carries that deleter.
  std::unique_ptr<void, decltype(&g_free)> pixels(image.write_to_memory(&bytes), &g_free);
  ASSERT_EQ(bytes, canvas.total());
  // This header copies nothing and reads the buffer with packed rows of 50 bytes, so it must not
  // be used after pixels is gone.
  const cv::Mat back(40, 50, CV_8UC1, pixels.get());
  // The infinity norm is the largest single difference, so 0 means that every pixel is equal.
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
  // The name must not appear as it was given, since an HTML parser ends a script at the first
  // closing tag, even inside a string.
  EXPECT_EQ(page.find("</script><b>"), std::string::npos);
  EXPECT_NE(page.find("\\u003c/script>\\u003cb>x.json"), std::string::npos);
  EXPECT_NE(page.find("\"canvas\":[10010,2146]"), std::string::npos);
  EXPECT_NE(page.find("\"url\":\"mosaic_files/\""), std::string::npos);
  EXPECT_NE(page.find("\"size\":510"), std::string::npos);
  EXPECT_NE(page.find("\"overlap\":1"), std::string::npos);
  EXPECT_NE(page.find("\"closure\":null"), std::string::npos);
  EXPECT_NE(page.find("\"loaded\":24"), std::string::npos);
  // The whole page is searched, so this holds only while the test's own data has no "@" in it.
  EXPECT_EQ(page.find('@'), std::string::npos) << "a placeholder left in the page";
  EXPECT_NE(page.find("openseadragon/openseadragon.min.js"), std::string::npos);

  input.closureErrors = std::vector<double>{0.5, 2.25};
  page = viewer::pageHtml(input);
  EXPECT_NE(page.find("\"closure\":[0.5,2.25]"), std::string::npos);
}

// The data object of a page, parsed back.
Json::Value pageData(const std::string& page) {
  // The text between this opening and the semicolon before the closing tag is the JSON. The end
  // marker cannot occur earlier inside the data, because a "<" in the data is written as an
  // escape.
  const std::string opening = "const mosaicData = ";
  const std::size_t from = page.find(opening);
  const std::size_t to = page.find(";\n</script>", from);
  // Both positions are checked before any arithmetic: with npos the substring's length would be
  // meaningless.
  if (from == std::string::npos || to == std::string::npos) throw std::runtime_error("no data");
  Json::Value data;
  std::istringstream in(page.substr(from + opening.size(), to - from - opening.size()));
  in >> data;
  return data;
}

// A name holding "<!--<script>" put the page's script into the HTML
// parser's escaped state, which swallowed the rest of the page: no "<" of
// the data may reach the page, and every name reads back as it was.
TEST(ViewerPage, NoAngleBracketOfTheDataReachesThePage) {
  viewer::ViewerInput input;
  input.canvas = {4000, 3000};
  input.frame = {385, 302};
  // The names mix an HTML comment, script tags, repeated brackets and a backslash, so the escape
  // for "<" is also tried next to JSON's own escape for a backslash.
  const std::vector<std::string> names{"/data/<!--<script>a.json", "/data/</script>b.json",
                                       "/data/<b>c<\\d.json", "/data/<<<e.json"};
  for (const std::string& name : names) {
    viewer::FrameMark m;
    m.sidecarPath = name;
    // The cause is free text that reaches the page as well, so it must go through the same
    // escaping as the name.
    m.cause = name + " <!-- cause";
    m.kind = viewer::FrameKind::Skipped;
    input.frames.push_back(m);
  }
  const std::string page = viewer::pageHtml(input);
  const std::string opening = "const mosaicData = ";
  const std::size_t from = page.find(opening);
  const std::size_t to = page.find(";\n</script>", from);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  // The search is limited to the data, as the page around it is full of tags.
  EXPECT_EQ(page.substr(from, to - from).find('<'), std::string::npos);
  EXPECT_EQ(page.find("<!--"), std::string::npos);
  const Json::Value data = pageData(page);
  ASSERT_EQ(data["frames"].size(), names.size());
  // Reading the names back shows that the escape loses nothing; removing the brackets would pass
  // the searches above but fail here.
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(data["frames"][static_cast<Json::ArrayIndex>(i)]["s"], names[i]);
    EXPECT_EQ(data["frames"][static_cast<Json::ArrayIndex>(i)]["cause"], names[i] + " <!-- cause");
  }
}

TEST(ViewerPage, EveryFrameReadsBackWithItsFacts) {
  viewer::ViewerInput input;
  input.canvas = {4000, 3000};
  input.frame = {385, 302};
  viewer::FrameMark registered;
  registered.colour = FrameClass::Poor;
  registered.number = 7;
  registered.evaluated = true;
  // Quotes, a comma and a backslash in one name: unescaped, the quote would end the JSON string
  // early.
  registered.sidecarPath = "/data/a \"quoted\", odd\\name.json";
  registered.nominal = {100, -20};
  registered.place = {340, -5};
  // Ten significant digits: output cut to the usual six of a C++ stream would not read back as the
  // same number.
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
  // The kind was never set on this mark, so its default is what the page writes as "r".
  EXPECT_EQ(r["k"], "r");
  EXPECT_EQ(r["c"], "poor");
  EXPECT_EQ(r["s"], registered.sidecarPath);
  EXPECT_EQ(r["n"], 7);
  // Flags are written as the numbers 1 and 0, not as true and false.
  EXPECT_EQ(r["e"], 1);
  EXPECT_EQ(r["nx"], 100);
  EXPECT_EQ(r["ny"], -20);
  EXPECT_EQ(r["x"], 340);
  EXPECT_EQ(r["y"], -5);
  EXPECT_DOUBLE_EQ(r["sc"].asDouble(), 1234567.891);
  EXPECT_EQ(r["kn"], 0);
  EXPECT_DOUBLE_EQ(r["r"].asDouble(), 2.5);
  // An empty cause leaves the key out altogether, so a reader must test for its presence.
  EXPECT_FALSE(r.isMember("cause"));
  const Json::Value& s = data["frames"][1];
  EXPECT_EQ(s["k"], "s");
  EXPECT_EQ(s["c"], "skipped");
  EXPECT_EQ(s["n"], -1);
  EXPECT_EQ(s["cause"], "image cannot be read");
  // A skipped frame was never matched, so the score and the residual are left out rather than
  // written as 0, which could be read as results.
  EXPECT_FALSE(s.isMember("sc"));
  EXPECT_FALSE(s.isMember("r"));
  EXPECT_EQ(data["frame"][0], 385);
  EXPECT_EQ(data["tiles"]["format"], "jpg");
}

// A stand-in for the OpenSeadragon copy: its script and an image.
fs::path fakeOpenSeadragon(const fixtures::TempDir& dir) {
  const fs::path osd = dir / "osd";
  // The text has to mention OpenSeadragon: locateOpenSeadragon refuses an empty script and one
  // holding an unrelated page.
  fixtures::writeText(osd / "openseadragon.min.js", "/* a stand-in for OpenSeadragon */");
  fixtures::writeText(osd / "images/home_rest.png", "png");
  fixtures::writeText(osd / "LICENSE.txt", "licence");
  return osd;
}

// The input has no frames and no content box, since the tests that use it look at the files
// written and not at the marks.
viewer::ViewerInput inputFor(const cv::Mat& canvas) {
  viewer::ViewerInput input;
  input.canvas = canvas.size();
  input.frame = {200, 100};
  return input;
}

// The files below a folder, by relative path.
std::set<std::string> filesBelow(const fs::path& dir) {
  std::set<std::string> out;
  // The walk also returns folders, so an expected set must list them too, and an empty pyramid
  // level would show up. Forward slashes keep the names alike on every platform.
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.insert(fs::relative(e.path(), dir).generic_string());
  return out;
}

// Rows the run knows were never written reach the pyramid, which does not
// read them: told truly, the same tiles; told that every row is zero, none.
TEST(ViewerWrite, RowsKnownToBeZeroAreNotRead) {
  fixtures::TempDir dir("cylmosaic-viewer");
  const fs::path osd = fakeOpenSeadragon(dir);
  const cv::Mat canvas = blockCanvas({3000, 1200});  // content in rows [0, 300)
  // The source is called to get a view of the canvas and holds the canvas by reference, so the
  // canvas must outlive each call.
  const viewer::MosaicSource source = [&canvas] { return platform::vipsView(canvas); };
  struct Told {
    const char* name;
    std::function<bool(int, int)> knownZero;
  };
  std::map<std::string, std::set<std::string>> tiles;
  std::map<std::string, std::string> pages;
  // The true answer looks at the first row alone: a range starting at 300 or later holds no
  // content, while one that starts above it is not claimed to be zero. The last answer is
  // deliberately false, so missing tiles prove that the rows were skipped on its word and not
  // because they were read and found black.
  for (const Told& told : {Told{"nothing", {}}, Told{"truly", [](int first, int) { return first >= 300; }},
                           Told{"all zero", [](int, int) { return true; }}}) {
    const fs::path out = dir / told.name;
    fs::create_directories(out);
    viewer::writeViewer(source, inputFor(canvas), out, osd, {}, nullptr, told.knownZero);
    tiles[told.name] = filesBelow(out / "viewer/mosaic_files");
    pages[told.name] = fixtures::readText(out / "viewer/index.html");
  }
  // Keeps the comparison below from passing on two empty sets.
  EXPECT_GT(tiles["nothing"].size(), 5u);
  EXPECT_EQ(tiles["truly"], tiles["nothing"]);
  EXPECT_EQ(pages["truly"], pages["nothing"]);  // the tile maps with them
  // As folders are listed too, this also says that no level folder is left behind.
  EXPECT_EQ(tiles["all zero"], std::set<std::string>{"vips-properties.xml"});
  EXPECT_NE(pages["all zero"], pages["nothing"]);
}

TEST(ViewerWrite, PyramidPageAndOpenSeadragonReplacingAnEarlierViewer) {
  fixtures::TempDir dir("cylmosaic-viewer");
  const fs::path osd = fakeOpenSeadragon(dir);
  const fs::path out = dir / "out";
  fs::create_directories(out / "viewer");
  // A file that the new viewer does not contain shows that the old folder is replaced as a whole
  // and not written over.
  fixtures::writeText(out / "viewer/stale.txt", "from an earlier run");
  const cv::Mat canvas = blockCanvas({3000, 1200});
  viewer::writeViewer(platform::vipsView(canvas), inputFor(canvas), out, osd);

  EXPECT_FALSE(fs::exists(out / "viewer/stale.txt"));
  EXPECT_TRUE(fs::is_regular_file(out / "viewer/index.html"));
  EXPECT_EQ(fixtures::readText(out / "viewer/openseadragon/openseadragon.min.js"), "/* a stand-in for OpenSeadragon */");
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
  // The first block ends at x = 400, inside column 0 (0 to 509), and the second spans 600 to 799,
  // inside column 1 (510 to 1019). Both end above row 510, so one row of tiles is enough.
  EXPECT_EQ(tiles, (std::set<std::string>{"0_0.jpg", "1_0.jpg"}));
  const cv::Mat tile = cv::imread((level / "0_0.jpg").string(), cv::IMREAD_GRAYSCALE);
  // The top left tile has neighbours to the right and below but none to the left or above, so it
  // is 510 + 1 pixels each way.
  ASSERT_EQ(tile.size(), cv::Size(511, 511));  // one pixel of overlap on the inner sides
  // JPEG is lossy, hence the tolerance of 3. The arguments are row, then column: row 100 lies in
  // the block of 90, and row 400 lies below its end at 300.
  EXPECT_NEAR(tile.at<uchar>(100, 100), 90, 3);
  EXPECT_NEAR(tile.at<uchar>(400, 100), 0, 3);
  // Nothing left beside it.
  for (const auto& e : fs::directory_iterator(out)) {
    EXPECT_EQ(e.path().filename(), "viewer") << "left behind: " << e.path();
  }
}

// A file at the viewer's name gave "cannot move the earlier viewer aside
// (Is a directory)": it is no earlier viewer, and it is said so.
TEST(ViewerWrite, AFileAtTheViewersNameIsLeftAndNamed) {
  fixtures::TempDir dir("cylmosaic-viewer");
  const fs::path osd = fakeOpenSeadragon(dir);
  const cv::Mat canvas = blockCanvas({1000, 400});
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link);
    const fs::path out = dir / (link ? "out-link" : "out-file");
    fs::create_directories(out);
    if (link) {
      // The link leads to a real folder, so a check that follows links would take it for an
      // earlier viewer.
      fs::create_symlink(osd, out / "viewer");
    } else {
      fixtures::writeText(out / "viewer", "a file of the user's");
    }
    try {
      viewer::writeViewer(platform::vipsView(canvas), inputFor(canvas), out, osd);
      // FAIL returns from the test without throwing, so the handler below does not catch it.
      FAIL() << "no error for a file at the viewer's name";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), (out / "viewer").string() + ": " + (link ? "a symbolic link" : "a file") +
                                           " stands at this name, not an earlier viewer; it is left as it is and "
                                           "no viewer is written");
    }
    if (!link) {
      EXPECT_EQ(fixtures::readText(out / "viewer"), "a file of the user's");
    }
    // One entry means that the refusal left no temporary folder beside the user's file or link.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 1);
  }
}

// Links in the OpenSeadragon copy were followed; only its regular files
// are copied now.
TEST(ViewerWrite, OnlyRegularFilesOfOpenSeadragonAreCopied) {
  fixtures::TempDir dir("cylmosaic-viewer");
  const fs::path osd = fakeOpenSeadragon(dir);
  fixtures::writeText(dir / "secret.txt", "not for the page");
  // One link to a file and one to a folder, both leading out of the copy, because a recursive copy
  // handles the two differently.
  fs::create_symlink(dir / "secret.txt", osd / "images" / "linked.png");
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", osd / "images" / "more");
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const cv::Mat canvas = blockCanvas({1000, 400});
  viewer::writeViewer(platform::vipsView(canvas), inputFor(canvas), out, osd);
  EXPECT_TRUE(fs::is_regular_file(out / "viewer/openseadragon/images/home_rest.png"));
  // The status is taken of the name itself: a plain exists follows links and would miss a copied
  // link whose target is gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "viewer/openseadragon/images/linked.png")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(out / "viewer/openseadragon/images/more")));
}

TEST(ViewerWrite, FailureLeavesTheEarlierViewerAndNoTemporaryFolder) {
  fixtures::TempDir dir("cylmosaic-viewer");
  const fs::path out = dir / "out";
  fixtures::writeText(out / "viewer/index.html", "earlier");
  const cv::Mat canvas = blockCanvas({1000, 400});
  try {
    // The copy's folder does not exist, so the write fails while an earlier viewer is in place.
    viewer::writeViewer(platform::vipsView(canvas), inputFor(canvas), out, dir / "no-such-copy");
    FAIL() << "no error for a missing OpenSeadragon copy";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("no-such-copy"), std::string::npos) << e.what();
  }
  // The old page must survive, so the earlier viewer may not be given up before the new one is
  // complete.
  EXPECT_EQ(fixtures::readText(out / "viewer/index.html"), "earlier");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(out)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"viewer"});
}

// An empty script was taken for OpenSeadragon, and a copy made through
// links: each is refused, saying why.
struct BrokenCopyCase {
  const char* name;
  std::function<void(const fs::path& osd, const fs::path& dir)> spoil;
  const char* cause;
};

class BrokenOpenSeadragon : public ::testing::TestWithParam<BrokenCopyCase> {};

TEST_P(BrokenOpenSeadragon, IsRefusedWithTheCause) {
  fixtures::TempDir dir("cylmosaic-viewer");
  const fs::path osd = fakeOpenSeadragon(dir);
  GetParam().spoil(osd, dir.path());
  const char* before = std::getenv(viewer::kOpenSeadragonVariable);
  // The value is copied because a later setenv may invalidate the pointer from getenv. The pointer
  // is still tested for null at the end, so that a variable that was unset is removed again and
  // not left as an empty string.
  const std::string saved = before ? before : "";
  ::setenv(viewer::kOpenSeadragonVariable, osd.c_str(), 1);
  try {
    viewer::locateOpenSeadragon();
    // ADD_FAILURE lets the test run on to restore the variable; FAIL would return at once and
    // leave it changed for the tests that follow in this process.
    ADD_FAILURE() << "no error for " << GetParam().name;
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().cause), std::string::npos) << e.what();
  }
  if (before) {
    ::setenv(viewer::kOpenSeadragonVariable, saved.c_str(), 1);
  } else {
    ::unsetenv(viewer::kOpenSeadragonVariable);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Copies, BrokenOpenSeadragon,
    ::testing::Values(
        BrokenCopyCase{"emptyScript",
                       [](const fs::path& osd, const fs::path&) { fixtures::writeText(osd / "openseadragon.min.js", ""); },
                       "openseadragon.min.js is empty"},
        BrokenCopyCase{"notTheScript",
                       [](const fs::path& osd, const fs::path&) {
                         // The script is not empty here, so the size check passes and the content
                         // must be what is refused.
                         fixtures::writeText(osd / "openseadragon.min.js", "<html>404 Not Found</html>");
                       },
                       "is not OpenSeadragon's script"},
        BrokenCopyCase{"scriptALink",
                       [](const fs::path& osd, const fs::path& dir) {
                         // The link's target would do as a script, so the link itself is the one
                         // thing wrong with this copy.
                         fixtures::writeText(dir / "real.js", "/* OpenSeadragon */");
                         fs::remove(osd / "openseadragon.min.js");
                         fs::create_symlink(dir / "real.js", osd / "openseadragon.min.js");
                       },
                       "openseadragon.min.js is not a regular file"},
        BrokenCopyCase{"noImages", [](const fs::path& osd, const fs::path&) { fs::remove_all(osd / "images"); },
                       "no images/ folder"}),
    [](const testing::TestParamInfo<BrokenCopyCase>& p) { return std::string(p.param.name); });

TEST(ViewerAssets, SettingNamesTheCopyOrFailsWithThePath) {
  fixtures::TempDir dir("cylmosaic-viewer");
  const fs::path osd = fakeOpenSeadragon(dir);
  const char* before = std::getenv(viewer::kOpenSeadragonVariable);
  const std::string saved = before ? before : "";
  ::setenv(viewer::kOpenSeadragonVariable, osd.c_str(), 1);
  // The path comes back exactly as it was set, neither resolved nor extended.
  EXPECT_EQ(viewer::locateOpenSeadragon(), osd);
  // This folder is never created. The setting must fail with its own path rather than fall back to
  // some other copy without a word.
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
  // The list of records passed below is empty, so this placed member is the one frame the outputs
  // have to show.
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
  // A run without trouble writes nothing to the notes, which also lets the same stream be used for
  // the failing run below.
  EXPECT_EQ(notes.str(), "");

  // The viewer cannot be written: one error line with the path, the
  // overview is still written, and the caller is told.
  fs::remove(dir / "out/overview.png");
  settings.viewer = true;
  settings.openSeadragon = dir / "gone";
  // False reports the failure through the return value; an exception leaving the call would fail
  // the test.
  EXPECT_FALSE(viewer::writeRunOutputs(platform::vipsView(canvas), {}, summary, settings,
                                       {200, 100}, notes));
  // The earlier picture was removed first, so this one must come from the failing run.
  EXPECT_TRUE(fs::is_regular_file(dir / "out/overview.png"));
  EXPECT_FALSE(fs::exists(dir / "out/viewer"));
  const std::string text = notes.str();
  // With a start position of 0, rfind can match nowhere but at the beginning, so this is a test
  // for a prefix. The line leads with the output path that could not be made, and the path of the
  // missing copy follows later in it.
  EXPECT_EQ(text.rfind("cylmosaic: error: " + (dir / "out/viewer/openseadragon: ").string(), 0), 0u)
      << text;
  EXPECT_NE(text.find((dir / "gone").string()), std::string::npos) << text;
  // One newline in the whole text means one complete line, so the error is not reported a second
  // time.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

}  // namespace
