// The real executable with --viewer and --overview on generated sets, and
// the written page opened from disk in headless Chromium: the opening view
// shows the mosaic, every composed frame has its outline in the colour its
// registration implies, the panel repeats the summary line, and a frame
// whose sidecar is far off is shown as worth a look.

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <set>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <sstream>

#include "platform/vips.h"
#include "support/fixtures.h"
#include "support/skips.h"
#include "support/vips_region.h"
#include "viewer/constants.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;
namespace viewer = cylmosaic::viewer;
namespace platform = cylmosaic::platform;
using fixtures::ProcessResult;

using cylmosaic::MemberPlace;
using cylmosaic::RegistrationRecord;
using cylmosaic::RunSettings;
using cylmosaic::RunSummary;

namespace {

// This path is tested by chromiumMissing and handed to the browser script as its first argument,
// so the check and the launch agree on one executable.
constexpr const char* kChromium = "/usr/bin/chromium";
// The window that drive opens unless told otherwise. Tests treat page coordinates as screenshot
// pixels, so the screenshot must have this size too, and the click test works out the panel's area
// from its width.
const cv::Size kWindow(1200, 800);

// Half the usual frame size, to keep the runs short.
const cv::Size kFrame(385, 302);
// The same size as kFrame, written for the command line. The generator and the tool get this text
// while the tests compute centres and colour classes from kFrame, so the two must change together.
const std::string kFrameText = "385x302";

// A generated set of cols x rows snapshots in the layout the tool reads,
// and runs of the tool on it at the set's frame size.
struct ViewerSet : fixtures::Layout {
  // Runs the generator at once, so a constructed set has its snapshots on disk. Options in `more`
  // go after the standard ones. A failing generator throws, because a constructor returns no value
  // and a fatal gtest assertion needs a plain return; gtest reports the exception as a failure of
  // the test.
  explicit ViewerSet(int cols = 5, int rows = 2, const std::vector<std::string>& more = {})
      : Layout("cylmosaic-viewer") {
    // The seed is fixed so that repeated runs work on the same request to the generator;
    // thresholds such as an NCC above 0.9 are then judged on the same input.
    std::vector<std::string> args{CYLMOSAIC_SAMPLE_EXE, "--out", snapshots.string(), "--cols",
                                  std::to_string(cols), "--rows", std::to_string(rows), "--seed", "7",
                                  "--frame", kFrameText};
    args.insert(args.end(), more.begin(), more.end());
    const ProcessResult r = fixtures::runProcess(args, root.path());
    if (r.status != 0) throw std::runtime_error("generator failed: " + r.err);
  }
  // The page of a run in the default folder. A run given its own `dir` writes there instead, and a
  // test must then build the path itself.
  fs::path page() const { return work / "viewer/index.html"; }
  // Adds the frame size behind the test's own options, so callers leave it out. A test that starts
  // the executable directly, without this method, has to pass it itself.
  ProcessResult run(std::vector<std::string> args = {}, const fs::path& dir = {}) const {
    args.insert(args.end(), {"--frame-size", kFrameText});
    // The qualified name is needed: this run hides the base's, and an unqualified call would call
    // itself without end.
    return Layout::run(args, dir);
  }
};

// The figures of the summary line on standard error.
std::map<std::string, std::string> summaryFigures(const std::string& err) {
  // Seven groups in the order of `names` below. The canvas group takes the whole "W x H" text as
  // one figure, since the page's panel is compared with it as text.
  static const std::regex line(
      R"(cylmosaic: (\d+) snapshots loaded, (\d+) groups, (\d+) singletons; (\d+) placed, )"
      R"((\d+) registered, (\d+) skipped; canvas (\d+ x \d+);)");
  std::smatch m;
  // Throwing here keeps a changed or absent summary line from turning into a map of empty figures
  // that would fail later with a less clear message.
  if (!std::regex_search(err, m, line)) throw std::runtime_error("no summary line in: " + err);
  const char* names[] = {"loaded", "groups", "singletons", "placed", "registered", "skipped", "canvas"};
  std::map<std::string, std::string> figures;
  // m[0] is the whole match, so figure i sits in group i + 1: "loaded" is m[1] and "canvas" is
  // m[7]. The names must equal the page's data-figure attributes, because one test compares the
  // two maps whole.
  for (int i = 0; i < 7; ++i) figures[names[i]] = m[i + 1];
  return figures;
}

// registration.csv as records (the columns the colours depend on).
std::vector<RegistrationRecord> readReport(const fs::path& file) {
  std::vector<RegistrationRecord> records;
  std::istringstream in(fixtures::readText(file));
  std::string line;
  // Takes the header line off, which the row pattern below would refuse.
  std::getline(in, line);
  // Nine columns, seven of them captured: the two integers before the score are matched but have
  // no group, so the score is m[7]. The path is read up to the next comma and so cannot contain
  // one.
  static const std::regex row(R"((\d+),([^,]+),(-?\d+),(-?\d+),(-?\d+),(-?\d+),-?\d+,-?\d+,(.*))");
  while (std::getline(in, line)) {
    std::smatch m;
    // A row of another shape stops the test instead of being passed over, since a dropped record
    // would shift the median that the colours are worked out from.
    if (!std::regex_match(line, m, row)) throw std::runtime_error("bad report row: " + line);
    RegistrationRecord r;
    r.number = std::stoi(m[1]);
    r.sidecarPath = m[2];
    r.nominal = {std::stoi(m[3]), std::stoi(m[4])};
    r.matched = {std::stoi(m[5]), std::stoi(m[6])};
    r.score = std::stod(m[7]);
    // The flag is derived from the score: a score of exactly 0 is taken as a frame kept at its
    // nominal place. The comparison with 0 is exact because the value comes straight from the
    // parsed text, with no arithmetic in between.
    r.keptNominal = r.score == 0;
    records.push_back(r);
  }
  return records;
}

// Node is checked along with Chromium because drive starts node, which runs the script that gets
// the browser's path.
bool chromiumMissing() { return ::access(kChromium, X_OK) != 0 || ::access("/usr/bin/node", X_OK) != 0; }

// What a session with the page gave: each step's result, and the page's
// console errors, exceptions and failed requests.
struct Session {
  // One entry per step, in the order of the steps, with entries also for steps that give nothing
  // of interest. Tests pick results by position, so adding a step moves the indices of all that
  // follow it.
  Json::Value results;
  std::vector<std::string> problems;
  // Empty when the session went through. Otherwise it is either the message drive makes from
  // unreadable output or the error the script itself put in its answer.
  std::string error;
};

// Opens the page in headless Chromium driven through the DevTools protocol
// (tests/support/browser.js) and runs `steps` on it.
Session drive(const fs::path& page, const std::string& hash, const Json::Value& steps,
              const cv::Size& window = kWindow) {
  fixtures::TempDir dir("cylmosaic-steps");
  Json::StreamWriterBuilder builder;
  // The steps travel as a file, and only its path goes on the command line, so long scripts full
  // of quotes need no escaping.
  fixtures::writeText(dir / "steps.json", Json::writeString(builder, steps));
  // The arguments go by position: browser, address, window as "1200x800", steps file. The path is
  // made absolute because a file address needs it, and `hash` is appended as it stands, so it has
  // to bring its own "#".
  const ProcessResult r = fixtures::runProcess(
      {"/usr/bin/node", std::string(CYLMOSAIC_SOURCE_DIR) + "/tests/support/browser.js", kChromium,
       "file://" + fs::absolute(page).string() + hash,
       std::to_string(window.width) + "x" + std::to_string(window.height), (dir / "steps.json").string()},
      dir.path());
  Session s;
  Json::Value root;
  std::istringstream in(r.out);
  Json::CharReaderBuilder reader;
  std::string errors;
  // When the output is not JSON, both streams go into the message and the results stay null. A
  // null value has size 0, so the size check that callers make before indexing stops the test
  // there.
  if (!Json::parseFromStream(reader, in, &root, &errors)) {
    s.error = "no answer from the browser: " + r.out + r.err;
    return s;
  }
  s.results = root["results"];
  for (const Json::Value& p : root["problems"]) s.problems.push_back(p.asString());
  if (root.isMember("error")) s.error = root["error"].asString();
  return s;
}

// Makes an object with a single key, the kind of step: step("settle", 3) gives {"settle": 3}.
Json::Value step(const char* kind, const Json::Value& value) {
  Json::Value s;
  s[kind] = value;
  return s;
}
// A position as the array [x, y]. It is the whole value of a "move" or "click" step, and two of
// them are the first elements of a "drag" step.
Json::Value point(double x, double y) {
  Json::Value p(Json::arrayValue);
  p.append(x);
  p.append(y);
  return p;
}
// Steps that wait until the page shows its tiles.
Json::Value opened() {
  Json::Value steps(Json::arrayValue);
  // The && chain makes the expression false, not an exception, while the page's script has not yet
  // set its object or the first image is not yet in the world, so it can be evaluated from the
  // start.
  steps.append(step("wait", "window.cylmosaicViewer && cylmosaicViewer.viewer.world.getItemAt(0) && "
                            "cylmosaicViewer.viewer.world.getItemAt(0).getFullyLoaded()"));
  // With the wait above this makes two steps, each with a result. That is why the first step a
  // test appends after opened() is read at results[2].
  steps.append(step("settle", 3));
  return steps;
}

// The colour classes the records imply, by evaluation number.
std::map<int, std::string> expectedColours(const std::vector<RegistrationRecord>& records,
                                           const cv::Size& frame) {
  // The median is taken over all the records before any is classified, since each frame's class is
  // judged against the whole run. The same library functions give the classes here, so the tests
  // check what the page shows for the report's figures, not the rule itself.
  const double median = viewer::medianScore(records);
  std::map<int, std::string> colours;
  for (const RegistrationRecord& r : records) {
    colours[r.number] = viewer::className(viewer::classify(r, median, frame));
  }
  return colours;
}

// A macro and not a function, because a gtest skip only leaves the function it stands in; from a
// helper, the test body would go on without a browser.
#define SKIP_WITHOUT_CHROMIUM() \
  if (chromiumMissing()) SKIP_UNLESS_PROVIDED() << kChromium << " is missing (scripts/deps installs it)"

// Runs the tool twice on one set, in two folders, and compares the results file by file. After the
// viewer's own files are taken out of the second result, whatever is left has to match the plain
// run.
TEST(ViewerRun, DefaultOutputsUnchangedAndTheViewerAddsOnlyItsOwn) {
  ViewerSet set(3, 2);
  const ProcessResult plain = set.run();
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_FALSE(fs::exists(set.work / "viewer"));
  EXPECT_FALSE(fs::exists(set.work / "overview.png"));
  const auto plainFiles = fixtures::snapshotFiles(set.work);

  const fs::path other = set.root / "run2";
  fs::create_directories(other / "hodnotenie");
  const ProcessResult withViewer = set.run({"--viewer"}, other);
  ASSERT_EQ(withViewer.status, 0) << withViewer.err;
  // Standard output must be the same in both runs, so the notice about the viewer has to go to
  // standard error, where the next check looks for it.
  EXPECT_EQ(withViewer.out, plain.out);
  EXPECT_NE(withViewer.err.find("cylmosaic: viewer written to viewer/index.html"), std::string::npos)
      << withViewer.err;
  auto files = fixtures::snapshotFiles(other);
  EXPECT_TRUE(files.count("overview.png"));
  EXPECT_TRUE(files.count("viewer/index.html"));
  EXPECT_TRUE(files.count("viewer/mosaic.dzi"));
  EXPECT_TRUE(files.count("viewer/openseadragon/openseadragon.min.js"));
  // erase returns the iterator after the removed entry; stepping on from an erased one would be
  // invalid. rfind with position 0 tests for a prefix, so "viewer/" counts only at the start of a
  // path.
  for (auto it = files.begin(); it != files.end();) {
    const bool own = it->first == "overview.png" || it->first.rfind("viewer/", 0) == 0;
    it = own ? files.erase(it) : std::next(it);
  }
  // The map beside the result differs only in the options it names.
  ASSERT_TRUE(files.count("mosaic.json"));
  ASSERT_TRUE(plainFiles.count("mosaic.json"));
  // Parses the map and drops its options, which must differ between the runs. Comparing parsed
  // values also leaves spacing out of the comparison.
  auto parsed = [](const std::string& text) {
    Json::Value v;
    std::istringstream(text) >> v;
    v.removeMember("options");
    return v;
  };
  EXPECT_EQ(parsed(files.at("mosaic.json")), parsed(plainFiles.at("mosaic.json")));
  auto rest = plainFiles;
  // The map has been compared without its options, so its raw text is taken out of both sides. The
  // final comparison covers names and contents, so a missing file, an extra one or a changed byte
  // fails it.
  files.erase("mosaic.json");
  rest.erase("mosaic.json");
  EXPECT_EQ(files, rest);
}

// Checks the overview by its pixels: its size against the layout function, the share of dark
// pixels, and the presence of the two outline colours a default run should produce.
TEST(ViewerRun, OverviewAloneAtMostFourThousandPixelsWithTheOutlines) {
  ViewerSet set(3, 2);
  const ProcessResult r = set.run({"--overview"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(set.work / "viewer"));
  const cv::Mat overview = cv::imread((set.work / "overview.png").string(), cv::IMREAD_COLOR);
  const cv::Mat mosaic = cv::imread((set.work / "result0GIOJSDFI.png").string(), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(overview.empty());
  // The content box only, with room for the labels; not mostly black.
  Json::Value map;
  // The content box comes from the map the run wrote, so the expected size follows the generated
  // set and is not a fixed number.
  std::istringstream(fixtures::readText(set.work / "mosaic.json")) >> map;
  const cv::Rect content(map["content"]["x"].asInt(), map["content"]["y"].asInt(), map["content"]["width"].asInt(),
                         map["content"]["height"].asInt());
  EXPECT_EQ(overview.size(), viewer::overviewLayout(content, viewer::kOverviewLongSide).size);
  cv::Mat gray, black;
  cv::cvtColor(overview, gray, cv::COLOR_BGR2GRAY);
  // The comparison gives a mask that is nonzero where the gray value is below 8, and fewer than a
  // quarter of the pixels may be that dark. An overview of the whole canvas with wide empty
  // margins would go over that.
  EXPECT_LT(cv::countNonZero(gray < 8), static_cast<int>(gray.total() / 4)) << "mostly black";
  EXPECT_LT(overview.cols, mosaic.cols);
  const cv::Scalar placed = viewer::outlineColour(viewer::FrameClass::Placed);
  const cv::Scalar good = viewer::outlineColour(viewer::FrameClass::Good);
  cv::Mat isPlaced, isGood;
  // Equal lower and upper bounds ask for the exact colour. That works because PNG is lossless;
  // pixels blended at a line's edge do not count, so the limits below ask for just over 100.
  cv::inRange(overview, placed, placed, isPlaced);
  cv::inRange(overview, good, good, isGood);
  EXPECT_GT(cv::countNonZero(isPlaced), 100);
  EXPECT_GT(cv::countNonZero(isGood), 100);
}

// A global-mode mosaic was anchored at the seed's nominal place, as the
// default mode's is, and scored NCC 0.3 against its truth.
TEST(ViewerRun, CompareAnchorsAGlobalMosaicByItsMap) {
  ViewerSet set(5, 2);
  const ProcessResult r = set.run({"--registration", "global"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto compare = [&] {
    return fixtures::runProcess({CYLMOSAIC_COMPARE_EXE, "--truth",
                                 (set.snapshots.parent_path() / "ground-truth.json").string(), "--mosaic",
                                 (set.work / "result0GIOJSDFI.png").string()},
                                set.work);
  };
  // Gives -2 when the output has no figure. A correlation lies between -1 and 1, so the check for
  // more than 0.9 cannot pass on output that lacks one.
  auto nccOf = [](const std::string& out) {
    std::smatch m;
    return std::regex_search(out, m, std::regex(R"(ncc (-?[0-9.e+-]+))")) ? std::stod(m[1]) : -2.0;
  };
  const ProcessResult anchored = compare();
  ASSERT_EQ(anchored.status, 0) << anchored.err;
  EXPECT_NE(anchored.out.find("anchor global, mean offset "), std::string::npos) << anchored.out;
  // Ten frames because the set is 5 columns by 2 rows; changing the set changes this text.
  EXPECT_NE(anchored.out.find(" of 10 frames"), std::string::npos) << anchored.out;
  EXPECT_GT(nccOf(anchored.out), 0.9) << anchored.out;
  // Without the map it is taken for a default-mode mosaic.
  fs::remove(set.work / "mosaic.json");
  const ProcessResult seed = compare();
  EXPECT_NE(seed.out.find("anchor seed"), std::string::npos) << seed.out;
  // Picture and truth are the same in both comparisons and only the map is gone, so the lower
  // score comes from the anchor alone.
  EXPECT_LT(nccOf(seed.out), nccOf(anchored.out));
}

TEST(ViewerRun, DiameterGivesArcLengthsAndTheTiffsResolution) {
  ViewerSet set(3, 2);
  const ProcessResult r = set.run({"--format", "both", "--diameter", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json::Value map;
  std::istringstream(fixtures::readText(set.work / "mosaic.json")) >> map;
  EXPECT_EQ(map["diameter"].asDouble(), 100);
  // The circumference spread over the columns of a turn. At 12 pixels a degree a turn has 4320
  // columns, and with a diameter of 100 each is 314.159 / 4320, about 0.0727, wide.
  EXPECT_NEAR(map["arcPerColumn"].asDouble(), M_PI * 100 / map["turnPixels"].asDouble(), 1e-12);
  EXPECT_EQ(map["options"]["diameter"], "100");
  // The tool ran in a process of its own, so libvips still has to be started in this one before an
  // image is opened.
  platform::ensureVips();
  const vips::VImage tiff = vips::VImage::new_from_file((set.work / "result0GIOJSDFI.tif").string().c_str());
  // The expected resolution is computed from the scales the run wrote in its map, so this checks
  // that the map and the TIFF agree.
  const cv::Point2d expected = viewer::physicalResolution(100, map["pixelsPerDegree"].asDouble(),
                                                          map["pixelsPerDepthUnit"].asDouble());
  // Stored per centimetre: a thousandth of a pixel per millimetre of rounding.
  EXPECT_NEAR(tiff.xres(), expected.x, 1e-3);
  EXPECT_NEAR(tiff.yres(), expected.y, 1e-3);
  // Without a diameter the map says so and the TIFF keeps the library's default.
  const fs::path other = set.root / "plain";
  fs::create_directories(other);
  fs::create_directories(set.root / "refused");
  ASSERT_EQ(set.run({"--format", "tiff"}, other).status, 0);
  std::istringstream(fixtures::readText(other / "mosaic.json")) >> map;
  // Reading into `map` again replaces the earlier document, so these nulls belong to the run
  // without a diameter. A key that is absent reads as null as well.
  EXPECT_TRUE(map["diameter"].isNull());
  EXPECT_TRUE(map["arcPerColumn"].isNull());
  const vips::VImage plain = vips::VImage::new_from_file((other / "result0GIOJSDFI.tif").string().c_str());
  EXPECT_NE(plain.xres(), expected.x);
  // Negative, zero, infinite, not a number and not numeric at all. "inf" and "nan" are in the list
  // because the usual text-to-double functions accept them, so a check for a parsable number would
  // let them through.
  for (const char* bad : {"-3", "0", "inf", "nan", "x"}) {
    const ProcessResult refused = set.run({"--diameter", bad}, set.root / "refused");
    EXPECT_EQ(refused.status, 2) << bad << ": " << refused.err;
    EXPECT_NE(refused.err.find("--diameter"), std::string::npos) << refused.err;
  }
}

TEST(ViewerRun, MissingOpenSeadragonIsReportedBeforeAnythingIsWritten) {
  ViewerSet set(3, 2);
  const fs::path missing = set.root / "no-openseadragon";
  // Started directly and not through set.run, because the environment variable has to be passed
  // along; the frame size is therefore given here.
  const ProcessResult r = fixtures::runProcess(
      {CYLMOSAIC_EXE, "--viewer", "--frame-size", kFrameText}, set.work,
      {std::string(viewer::kOpenSeadragonVariable) + "=" + missing.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  // Exit status 2 alone would not show when the error was found. Empty output and an empty work
  // folder show that it came before the first file.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--viewer: " + missing.string()), std::string::npos) << r.err;
  EXPECT_EQ(fixtures::snapshotFiles(set.work).size(), 0u);
}

// The page's frames as [page path, class, evaluation number, x, y, kind].
const char* kFramesExpr =
    "JSON.stringify(mosaicData.frames.map(function (f) { return [f.s, f.c, f.n, f.x, f.y, f.k]; }))";

// One frame as the page holds it. The fields stand in the order pageFrames fills them, since it
// uses positional initialisation.
struct PageFrame {
  std::string path, colour;
  // A negative number marks a frame without an evaluation number, one that was placed or skipped
  // and not registered.
  int number = -1;
  cv::Point place;
  std::string kind;
};

// The page answers with a string that itself holds JSON, so it is parsed a second time here. The
// order is kept: a frame's position in the vector is its index in mosaicData.frames, which is what
// selected() and problems return.
std::vector<PageFrame> pageFrames(const Json::Value& text) {
  Json::Value list;
  std::istringstream(text.asString()) >> list;
  std::vector<PageFrame> frames;
  for (const Json::Value& f : list) {
    frames.push_back({f[0].asString(), f[1].asString(), f[2].asInt(), {f[3].asInt(), f[4].asInt()},
                      f[5].asString()});
  }
  return frames;
}

// For steps that end in JSON.stringify: the result is text and has to be parsed once more. Text
// that is not JSON makes the jsoncpp stream operator throw, which fails the test.
Json::Value parsedText(const Json::Value& text) {
  Json::Value v;
  std::istringstream(text.asString()) >> v;
  return v;
}

// Where an image point of the mosaic is on the screen.
std::string screenOf(double x, double y) {
  return "JSON.stringify(cylmosaicViewer.imageToScreen(" + std::to_string(x) + ", " + std::to_string(y) + "))";
}
cv::Point2d asPoint(const Json::Value& text) {
  const Json::Value p = parsedText(text);
  return {p["x"].asDouble(), p["y"].asDouble()};
}

// Reports what went wrong without ending the test, so the checks after it still run and add their
// messages. The do-while makes the two parts one statement, and as a macro it reports the line of
// the test that used it.
#define EXPECT_NO_PAGE_PROBLEMS(session)                                  \
  do {                                                                    \
    EXPECT_EQ((session).error, "");                                       \
    for (const std::string& problem_ : (session).problems) ADD_FAILURE() << problem_;   \
  } while (0)

// The best similarity of `expected` within a few pixels of `at` on the screen.
double bestMatchNear(const cv::Mat& screen, const cv::Mat& expected, const cv::Point& at, int slack = 4) {
  // The area is grown by `slack` on each side and then clipped to the screen. With a slack of 4
  // and a picture 250 wide it is 258 wide, which leaves 9 positions to try across and likewise 9
  // down.
  const cv::Rect search = cv::Rect(at.x - slack, at.y - slack, expected.cols + 2 * slack, expected.rows + 2 * slack) &
                          cv::Rect(cv::Point(), screen.size());
  // After clipping the area can be smaller than the picture, and matchTemplate needs a template
  // that fits. The 0 returned fails any of the callers' thresholds.
  if (search.width < expected.cols || search.height < expected.rows) return 0;
  cv::Mat shown, wanted, scores;
  // Both sides get the same blur, which evens out the fine differences between the browser's
  // scaling and OpenCV's before they are compared.
  cv::GaussianBlur(screen(search), shown, cv::Size(), 2.0);
  cv::GaussianBlur(expected, wanted, cv::Size(), 2.0);
  // This measure takes out the mean and the contrast, so a uniform change in brightness does not
  // lower it; a perfect match gives 1.
  cv::matchTemplate(shown, wanted, scores, cv::TM_CCOEFF_NORMED);
  double best = 0;
  cv::minMaxLoc(scores, nullptr, &best);
  return best;
}

// Asks the page where the corners of the content box are on the screen, then checks two things:
// that the box fills the view well, and that the screenshot shows the mosaic's pixels at that
// place.
TEST(ViewerBrowser, OpeningViewFitsTheContent) {
  SKIP_WITHOUT_CHROMIUM();
  ViewerSet set;
  const ProcessResult r = set.run({"--viewer"});
  ASSERT_EQ(r.status, 0) << r.err;
  const cv::Mat mosaic = cv::imread((set.work / "result0GIOJSDFI.png").string(), cv::IMREAD_GRAYSCALE);
  Json::Value map;
  std::istringstream(fixtures::readText(set.work / "mosaic.json")) >> map;
  const cv::Rect content(map["content"]["x"].asInt(), map["content"]["y"].asInt(), map["content"]["width"].asInt(),
                         map["content"]["height"].asInt());
  ASSERT_GT(content.area(), 0);
  const fs::path shot = set.root / "shot.png";
  Json::Value steps = opened();
  steps.append(step("eval", screenOf(content.x, content.y)));
  steps.append(step("eval", screenOf(content.br().x, content.br().y)));
  steps.append(step("eval", "JSON.stringify(cylmosaicViewer.viewer.element.getBoundingClientRect())"));
  steps.append(step("screenshot", shot.string()));
  // With the outlines off, to compare the mosaic itself.
  const Session s = drive(set.page(), "#no-outlines", steps);
  EXPECT_NO_PAGE_PROBLEMS(s);
  ASSERT_EQ(s.results.size(), 6u) << s.error;
  const cv::Point2d from = asPoint(s.results[2]), to = asPoint(s.results[3]);
  const Json::Value view = parsedText(s.results[4]);
  const double widthShare = (to.x - from.x) / view["width"].asDouble();
  // The fit is decided by the tighter direction, so the larger share is tested. A wide mosaic may
  // fill 95 % of the width and 40 % of the height and still pass, while anything over 1 would be
  // cut off.
  const double heightShare = (to.y - from.y) / view["height"].asDouble();
  EXPECT_GE(std::max(widthShare, heightShare), 0.8) << widthShare << " x " << heightShare;
  EXPECT_LE(std::max(widthShare, heightShare), 1.0);
  // What the screen shows there is the mosaic's content.
  const cv::Mat screen = cv::imread(shot.string(), cv::IMREAD_GRAYSCALE);
  // The corners are in page coordinates and are used below as pixel positions in this picture,
  // which holds only when the screenshot is exactly the size of the window.
  ASSERT_EQ(screen.size(), kWindow);
  cv::Mat expected;
  // The content is scaled to the size the page gave it. INTER_AREA averages when shrinking, which
  // avoids patterns that would lower the match.
  cv::resize(mosaic(content), expected,
             cv::Size(static_cast<int>(std::lround(to.x - from.x)), static_cast<int>(std::lround(to.y - from.y))), 0,
             0, cv::INTER_AREA);
  const cv::Rect onScreen(cv::Point(static_cast<int>(std::lround(from.x)), static_cast<int>(std::lround(from.y))),
                          expected.size());
  // The panel covers part of it: compare the left half.
  const cv::Rect left(0, 0, expected.cols / 2, expected.rows);
  EXPECT_GT(bestMatchNear(screen, expected(left), onScreen.tl()), 0.9);
}

// Follows one run through three accounts of it, the summary line, registration.csv and the page,
// and requires them to agree on counts, classes and the skipped frame.
TEST(ViewerBrowser, OneOutlinePerComposedFrameInItsColourAndThePanelsFigures) {
  SKIP_WITHOUT_CHROMIUM();
  ViewerSet set(5, 2, {"--missing-image", "6"});  // one member skipped
  const ProcessResult r = set.run({"--viewer"});
  // A run with a skipped member ends with status 3 and not 0, and still writes the report and the
  // page that are read below.
  ASSERT_EQ(r.status, 3) << r.err;
  const std::map<std::string, std::string> summary = summaryFigures(r.err);
  ASSERT_EQ(summary.at("skipped"), "1");
  const std::vector<RegistrationRecord> records = readReport(set.work / "registration.csv");
  const std::map<int, std::string> colours = expectedColours(records, kFrame);
  const fs::path shot = set.root / "shot.png";
  Json::Value steps = opened();
  steps.append(step("eval", kFramesExpr));
  steps.append(step("eval", "JSON.stringify(Array.from(document.querySelectorAll('[data-figure]')).map("
                            "function (e) { return [e.getAttribute('data-figure'), e.textContent]; }))"));
  steps.append(step("eval", "document.getElementById('summary-line').textContent"));
  steps.append(step("screenshot", shot.string()));
  const Session s = drive(set.page(), "", steps);
  EXPECT_NO_PAGE_PROBLEMS(s);
  ASSERT_EQ(s.results.size(), 6u) << s.error;
  const std::vector<PageFrame> found = pageFrames(s.results[2]);
  ASSERT_EQ(found.size(), std::stoul(summary.at("placed")) + std::stoul(summary.at("registered")) +
                              std::stoul(summary.at("skipped")));
  std::map<std::string, int> unregistered;
  std::map<int, std::string> shown;
  std::string skippedName;
  // Frames without an evaluation number have no row in the report, so they are counted by class;
  // the numbered ones are kept by number to be compared with the classes the report implies.
  for (const PageFrame& f : found) {
    if (f.number < 0) {
      ++unregistered[f.colour];
    } else {
      shown[f.number] = f.colour;
    }
    if (f.kind == "s") skippedName = f.path;
  }
  // Comparing the whole map also rules out any other class among the frames without a number.
  EXPECT_EQ(unregistered, (std::map<std::string, int>{{"placed", std::stoi(summary.at("placed"))},
                                                      {"skipped", 1}}));
  EXPECT_EQ(shown, colours);
  std::map<std::string, std::string> panel;
  // The cells go into a map that is compared whole, so a figure missing from the panel fails as
  // surely as a wrong one.
  for (const Json::Value& cell : parsedText(s.results[3])) panel[cell[0].asString()] = cell[1].asString();
  EXPECT_EQ(panel, summary);
  // The summary line names the registration and the skipped frame.
  const std::string line = s.results[4].asString();
  EXPECT_NE(line.find("canvas registration"), std::string::npos) << line;
  EXPECT_NE(line.find("1 problem: " + skippedName), std::string::npos) << line;
  // The outlines are drawn: the colour of good frames on the screen.
  const cv::Mat coloured = cv::imread(shot.string(), cv::IMREAD_COLOR);
  const cv::Scalar good = viewer::outlineColour(viewer::FrameClass::Good);
  cv::Mat isGood;
  // A screenshot shows the outlines as the browser drew them over the picture, so each channel may
  // be off by up to 8, where the overview file is tested for the exact colour.
  cv::inRange(coloured, good - cv::Scalar::all(8), good + cv::Scalar::all(8), isGood);
  EXPECT_GT(cv::countNonZero(isGood), 500);
}

// Moves a sidecar by (angle, depth).
void moveSidecar(const fs::path& sidecar, double angle, double depth) {
  // The text is edited in place and not rewritten from parsed JSON, so everything but the two
  // fields stays as the generator wrote it.
  std::string text = fixtures::readText(sidecar);
  for (const auto& [key, by] : {std::pair<const char*, double>{"x", angle}, {"y", depth}}) {
    // The pattern needs the generator's spacing, a space on either side of the colon. With 20 to
    // add, "x" : 36.5 becomes "x" : 56.500000; a shift of 0 still rewrites the number with six
    // decimals.
    const std::regex field("\"" + std::string(key) + R"(" : ([-0-9.e]+))");
    std::smatch m;
    // A fatal assertion leaves only this function, and before the file is written, so a sidecar
    // without the field stays as it was.
    ASSERT_TRUE(std::regex_search(text, m, field)) << text;
    text = std::regex_replace(text, field, "\"" + std::string(key) + "\" : " + std::to_string(std::stod(m[1]) + by),
                              std::regex_constants::format_first_only);
  }
  fixtures::writeText(sidecar, text);
}

TEST(ViewerBrowser, FrameWithAFarOffSidecarIsWorthALook) {
  SKIP_WITHOUT_CHROMIUM();
  ViewerSet set;
  // Move one registered frame's sidecar 20 degrees (240 pixels, more than
  // half the frame's width) along the angle: registration finds it far from
  // its nominal place.
  moveSidecar(set.snapshots / "snap_0002.json", 20, 0);
  const ProcessResult r = set.run({"--viewer"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json::Value steps = opened();
  steps.append(step("eval", kFramesExpr));
  const Session s = drive(set.page(), "", steps);
  EXPECT_NO_PAGE_PROBLEMS(s);
  ASSERT_EQ(s.results.size(), 3u) << s.error;
  // Without this flag the loop would also pass if the moved frame were not on the page at all.
  bool seen = false;
  for (const PageFrame& f : pageFrames(s.results[2])) {
    if (f.path == "snap_0002.json") {
      seen = true;
      EXPECT_EQ(f.colour, "poor");
    } else {
      EXPECT_NE(f.colour, "poor") << f.path;
    }
  }
  EXPECT_TRUE(seen);
  const cv::Mat overview = cv::imread((set.work / "overview.png").string(), cv::IMREAD_COLOR);
  const cv::Scalar poor = viewer::outlineColour(viewer::FrameClass::Poor);
  cv::Mat isPoor;
  cv::inRange(overview, poor, poor, isPoor);
  EXPECT_GT(cv::countNonZero(isPoor), 100);
}

TEST(ViewerBrowser, GlobalModeFaultsAreRedFirstNamedAndSteppedThroughWithN) {
  SKIP_WITHOUT_CHROMIUM();
  ViewerSet set(6, 2);
  // Two misplaced sidecars: one moved 20 degrees, one 8 depth units. Their
  // links are all rejected; they were shown as "nothing to match".
  const std::set<std::string> faults{"snap_0004.json", "snap_0007.json"};
  moveSidecar(set.snapshots / "snap_0004.json", 20, 0);
  moveSidecar(set.snapshots / "snap_0007.json", 0, 8);
  const ProcessResult r = set.run({"--viewer", "--registration", "global"});
  ASSERT_TRUE(r.status == 0 || r.status == 3) << r.err;
  Json::Value steps = opened();
  steps.append(step("eval", kFramesExpr));
  steps.append(step("eval", "JSON.stringify(cylmosaicViewer.problems)"));
  steps.append(step("eval", "document.getElementById('summary-line').textContent"));
  // Three results per round after the five before it: the key press at 5 + 3i, the selection at 6
  // + 3i and the address at 7 + 3i. The details follow at 14, which makes 15 in all.
  for (int i = 0; i < 3; ++i) {
    steps.append(step("key", "n"));
    steps.append(step("eval", "cylmosaicViewer.selected()"));
    steps.append(step("eval", "decodeURIComponent(window.location.hash)"));
  }
  steps.append(step("eval", "document.getElementById('details').textContent"));
  const Session s = drive(set.page(), "", steps);
  EXPECT_NO_PAGE_PROBLEMS(s);
  ASSERT_EQ(s.results.size(), 15u) << s.error;
  const std::vector<PageFrame> frames = pageFrames(s.results[2]);
  std::set<std::string> red, problems;
  for (const PageFrame& f : frames) {
    if (f.colour == "poor") red.insert(f.path);
    // For a moved frame this compares its class with "nominal"; for the others it compares an
    // empty string and so passes. A fault must not be shown as a frame with nothing to match.
    EXPECT_NE(faults.count(f.path) ? f.colour : "", "nominal") << f.path;
  }
  EXPECT_EQ(red, faults);
  const Json::Value order = parsedText(s.results[3]);
  // Equal sizes here and equal sets below together mean that each fault is listed exactly once.
  ASSERT_EQ(order.size(), faults.size());
  for (const Json::Value& i : order) problems.insert(frames[i.asUInt()].path);
  EXPECT_EQ(problems, faults);
  const std::string line = s.results[4].asString();
  EXPECT_NE(line.find("global registration"), std::string::npos) << line;
  for (const std::string& f : faults) EXPECT_NE(line.find(f), std::string::npos) << line;
  // n goes through exactly the faults, then starts again; the address follows.
  std::vector<std::string> stepped;
  for (int i = 0; i < 3; ++i) {
    const int index = s.results[6 + 3 * i].asInt();
    ASSERT_GE(index, 0);
    stepped.push_back(frames[static_cast<std::size_t>(index)].path);
    EXPECT_EQ(s.results[7 + 3 * i].asString(), "#sidecar=" + stepped.back());
  }
  // The first two presses are compared as a set because their order is left open; the third must
  // come back to the first.
  EXPECT_EQ(std::set<std::string>(stepped.begin(), stepped.begin() + 2), faults);
  EXPECT_EQ(stepped[2], stepped[0]);
  EXPECT_NE(s.results[14].asString().find("no link kept: "), std::string::npos) << s.results[14].asString();
}

TEST(ViewerBrowser, ReadoutAndMeasureAgreeWithTheTruth) {
  SKIP_WITHOUT_CHROMIUM();
  // Exact sidecars: the solve's common offset (the mean sidecar error) is 0.
  ViewerSet set(3, 2, {"--perturb", "0,0"});
  const ProcessResult r = set.run({"--viewer", "--registration", "global", "--diameter", "100"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json::Value truth;
  std::istringstream(fixtures::readText(set.snapshots.parent_path() / "ground-truth.json")) >> truth;
  Json::Value steps = opened();
  steps.append(step("eval", kFramesExpr));
  const Session frames = drive(set.page(), "", steps);
  ASSERT_EQ(frames.results.size(), 3u) << frames.error;
  std::map<std::string, PageFrame> byName;
  // Keyed by the file name without folder and extension, "snap_0002" for snap_0002.json, which is
  // how the ground truth names its snapshots.
  for (const PageFrame& f : pageFrames(frames.results[2])) byName[fs::path(f.path).stem().string()] = f;
  const double colScale = truth["colScale"].asDouble(), rowScale = truth["rowScale"].asDouble();
  // Hover over each frame's top-left corner, zoomed in: the readout gives
  // the snapshot's true angle and depth within a pixel.
  for (const Json::Value& snap : truth["snapshots"]) {
    const PageFrame& f = byName.at(snap["name"].asString());
    const double angle = snap["truth"][0].asDouble(), depth = snap["truth"][1].asDouble();
    // Two sessions per snapshot: the first finds where the corner lies on the screen, the second
    // opens the same address, and so the same view, and moves the pointer there. The steps are
    // extended, not rebuilt, so the first question is asked again and the readout is results[4].
    Json::Value hover = opened();
    hover.append(step("eval", screenOf(f.place.x, f.place.y)));
    const std::string at = "#view=" + std::to_string(angle) + "," + std::to_string(depth) + ",4";
    const Session where = drive(set.page(), at, hover);
    ASSERT_EQ(where.results.size(), 3u) << where.error;
    const cv::Point2d p = asPoint(where.results[2]);
    hover.append(step("move", point(p.x, p.y)));
    hover.append(step("eval", "document.getElementById('readout').getAttribute('data-angle') + ' ' + "
                              "document.getElementById('readout').getAttribute('data-depth')"));
    const Session s = drive(set.page(), at, hover);
    EXPECT_NO_PAGE_PROBLEMS(s);
    ASSERT_EQ(s.results.size(), 5u) << s.error;
    std::istringstream read(s.results[4].asString());
    double shownAngle = 0, shownDepth = 0;
    read >> shownAngle >> shownDepth;
    // Multiplying by the scale turns degrees into pixels, so the limit of 1.0 means one pixel
    // whatever the scale of the set.
    EXPECT_NEAR(shownAngle * colScale, angle * colScale, 1.0) << snap["name"];
    EXPECT_NEAR(shownDepth * rowScale, depth * rowScale, 1.0) << snap["name"];
  }
  // A measured line between two frames' corners: its depth and its length
  // (arc and depth on a pipe of diameter 100) within 1 % of the truth's.
  const Json::Value& a = truth["snapshots"][0];
  const Json::Value* b = nullptr;
  for (const Json::Value& s : truth["snapshots"]) {
    // Picks a partner with the same first grid index and a different second one, so that the line
    // has a clear depth to measure.
    if (s["grid"][0] == a["grid"][0] && s["grid"][1] != a["grid"][1]) b = &s;
  }
  ASSERT_NE(b, nullptr);
  const PageFrame& fa = byName.at(a["name"].asString());
  const PageFrame& fb = byName.at((*b)["name"].asString());
  Json::Value where = opened();
  // Both ends moved alike into the frames, clear of the zoom buttons.
  where.append(step("eval", screenOf(fa.place.x + 40, fa.place.y + 40)));
  where.append(step("eval", screenOf(fb.place.x + 40, fb.place.y + 40)));
  const Session ends = drive(set.page(), "", where);
  ASSERT_EQ(ends.results.size(), 4u) << ends.error;
  const cv::Point2d from = asPoint(ends.results[2]), to = asPoint(ends.results[3]);
  Json::Value measure = opened();
  measure.append(step("key", "m"));
  Json::Value drag(Json::arrayValue);
  // From a to b, the same direction in which the true differences are taken below; the depth is
  // signed and would change sign if the ends were swapped.
  drag.append(point(from.x, from.y));
  drag.append(point(to.x, to.y));
  drag.append(12);
  measure.append(step("drag", drag));
  measure.append(step("eval", "JSON.stringify(document.getElementById('measurement').dataset)"));
  const Session s = drive(set.page(), "", measure);
  EXPECT_NO_PAGE_PROBLEMS(s);
  ASSERT_EQ(s.results.size(), 5u) << s.error;
  const Json::Value m = parsedText(s.results[4]);
  ASSERT_TRUE(m.isMember("ddepth") && m.isMember("length")) << s.results[4] << " from " << from << " to " << to;
  const double trueDepth = (*b)["truth"][1].asDouble() - a["truth"][1].asDouble();
  const double trueAngle = (*b)["truth"][0].asDouble() - a["truth"][0].asDouble();
  // The angle becomes an arc on a circle of diameter 100, about 0.873 per degree, and is joined
  // with the depth as the two sides of a right triangle. An angle of 30 and a depth of 10 give the
  // hypotenuse of 26.18 and 10, about 28.0.
  const double trueLength = std::hypot(M_PI * 100 * trueAngle / 360, trueDepth);
  EXPECT_NEAR(std::stod(m["ddepth"].asString()), trueDepth, 0.01 * std::abs(trueDepth));
  EXPECT_NEAR(std::stod(m["length"].asString()), trueLength, 0.01 * trueLength);
}

TEST(ViewerBrowser, RingDraggedAcrossTheSeamShowsContinuousContent) {
  SKIP_WITHOUT_CHROMIUM();
  // A ring of 10 frames of 90 degrees around the whole turn: 4 pixels a
  // degree, a turn of 1440 pixels.
  // Solved together, the ring closes at the seam.
  ViewerSet set(10, 1, {"--wrap", "--footprint", "90x20", "--step", "36,10", "--start", "2,10"});
  const ProcessResult r = set.run({"--viewer", "--registration", "global"});
  ASSERT_EQ(r.status, 0) << r.err;
  const cv::Mat mosaic = cv::imread((set.work / "result0GIOJSDFI.png").string(), cv::IMREAD_GRAYSCALE);
  Json::Value map;
  std::istringstream(fixtures::readText(set.work / "mosaic.json")) >> map;
  const int turn = map["turnPixels"].asInt();
  ASSERT_EQ(turn, 1440);
  platform::ensureVips();
  // Ten frames of 90 degrees at steps of 36 cover 9 x 36 + 90 = 414 degrees, 1656 pixels at 4 a
  // degree, which is more than a turn. The flat mosaic therefore shows part of the ring twice, and
  // the expected picture has to come from its reduction to 1440 columns.
  const cv::Mat oneTurn = fixtures::vipsRegion(viewer::oneTurn(platform::vipsView(mosaic), turn),
                                               {0, 0, turn, mosaic.rows});
  // Open at 20 degrees, zoomed 1:1, and drag the view 300 pixels to the
  // right: the seam passes the middle of the window.
  const fs::path shot = set.root / "seam.png";
  Json::Value steps = opened();
  steps.append(step("eval", "document.getElementById('panel-toggle').click(), true"));  // the panel folded
  Json::Value drag(Json::arrayValue);
  drag.append(point(400, 400));
  drag.append(point(700, 400));
  drag.append(15);
  steps.append(step("drag", drag));
  // Dragging can leave the view still moving, and new tiles come into it. So the steps let it come
  // to rest, wait for the tiles and settle once more before asking for positions and taking the
  // screenshot.
  steps.append(step("settle", 30));
  steps.append(step("wait", "cylmosaicViewer.viewer.world.getItemAt(0).getFullyLoaded()"));
  steps.append(step("settle", 3));
  steps.append(step("eval", screenOf(0, 0)));
  steps.append(step("eval", "JSON.stringify(cylmosaicViewer.viewer.element.getBoundingClientRect())"));
  steps.append(step("screenshot", shot.string()));
  const Session s = drive(set.page(), "#view=20,20,1", steps);
  EXPECT_NO_PAGE_PROBLEMS(s);
  ASSERT_EQ(s.results.size(), 10u) << s.error;
  // Where pixel (0, 0) of the turn is now, and the view's box on the screen.
  const cv::Point2d zero = asPoint(s.results[7]);
  const Json::Value box = parsedText(s.results[8]);
  const int left = static_cast<int>(box["left"].asDouble()), top = static_cast<int>(box["top"].asDouble());
  ASSERT_GT(zero.x, left + 100) << "the seam is not in view";
  // The turn's columns left and right of the seam, as the screen should show them.
  const int seam = static_cast<int>(std::lround(zero.x));
  // As many columns on either side as fit to the left of the seam, less a margin of 20 and at most
  // 250. The assertion above leaves more than 100 pixels there, so about 80 at the least.
  const int span = std::min(seam - left - 20, 250);
  const int y0 = static_cast<int>(std::lround(zero.y)) + 170, rows = 160;  // within the ring's rows
  cv::Mat expected;
  // The last columns of the turn followed by its first, as they should meet on the screen. The
  // rounded zero.y cancels out of the row, so the strip is rows 170 to 329 of the turn.
  cv::hconcat(oneTurn(cv::Rect(turn - span, y0 - static_cast<int>(std::lround(zero.y)), span, rows)),
              oneTurn(cv::Rect(0, y0 - static_cast<int>(std::lround(zero.y)), span, rows)), expected);
  const cv::Mat screen = cv::imread(shot.string(), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(screen.empty());
  ASSERT_LT(seam + span, screen.cols);
  ASSERT_GT(top, -1);
  EXPECT_GT(bestMatchNear(screen, expected, {seam - span, y0}, 3), 0.9);
  // No black band at the seam.
  const cv::Mat band = screen(cv::Rect(seam - 3, y0, 6, rows));
  // A gap a few pixels wide would hardly lower the match over the whole strip, so the six columns
  // around the seam are tested for brightness on their own.
  EXPECT_GT(cv::mean(band)[0], 30);
}

TEST(ViewerBrowser, ClickAtAFrameCentreSelectsItAndTheAddressFollows) {
  SKIP_WITHOUT_CHROMIUM();
  ViewerSet set(5, 2);
  const ProcessResult r = set.run({"--viewer"});
  ASSERT_EQ(r.status, 0) << r.err;
  Json::Value first = opened();
  first.append(step("eval", kFramesExpr));
  const Session listed = drive(set.page(), "", first);
  ASSERT_EQ(listed.results.size(), 3u) << listed.error;
  const std::vector<PageFrame> frames = pageFrames(listed.results[2]);
  // Each frame's centre, clicked: that frame, drawn earlier or later than
  // the neighbours that overlap it, is chosen.
  Json::Value steps = opened();
  // The centres are asked for in one session and clicked in another. The positions come from an
  // untouched opening view, so the later clicks hit their frames only as long as a click leaves
  // the view where it is.
  for (const PageFrame& f : frames) {
    steps.append(step("eval", "(function () { const p = cylmosaicViewer.imageToScreen(" +
                                  std::to_string(f.place.x + kFrame.width / 2.0) + ", " +
                                  std::to_string(f.place.y + kFrame.height / 2.0) +
                                  "); window.lastPoint = p; return JSON.stringify(p); })()"));
  }
  const Session centres = drive(set.page(), "", steps);
  ASSERT_EQ(centres.results.size(), frames.size() + 2) << centres.error;
  Json::Value clicks = opened();
  std::vector<cv::Point2d> at;
  // Three steps a frame, after the two of opened(): click at 2 + 3i, selection at 3 + 3i, address
  // at 4 + 3i. The checks below count the same way.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const cv::Point2d p = asPoint(centres.results[static_cast<Json::ArrayIndex>(i + 2)]);
    at.push_back(p);
    clicks.append(step("click", point(p.x, p.y)));
    clicks.append(step("eval", "cylmosaicViewer.selected()"));
    clicks.append(step("eval", "decodeURIComponent(window.location.hash)"));
  }
  const Session s = drive(set.page(), "", clicks);
  EXPECT_NO_PAGE_PROBLEMS(s);
  ASSERT_EQ(s.results.size(), 3 * frames.size() + 2) << s.error;
  int inPanel = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The panel covers the top right: a click there is on the panel.
    if (at[i].x > kWindow.width - 420 && at[i].y < 520) {
      ++inPanel;
      continue;
    }
    EXPECT_EQ(s.results[static_cast<Json::ArrayIndex>(2 + 3 * i + 1)].asInt(), static_cast<int>(i)) << frames[i].path;
    EXPECT_EQ(s.results[static_cast<Json::ArrayIndex>(2 + 3 * i + 2)].asString(), "#sidecar=" + frames[i].path);
  }
  // Guards against a test that checks little because the panel hides the frames: of 10 frames at
  // most 4 may be passed over.
  EXPECT_LT(inPanel, static_cast<int>(frames.size()) / 2);
  // The address opens on a frame by its sidecar, with it in the middle.
  const PageFrame& chosen = frames[3];
  Json::Value open = opened();
  open.append(step("eval", "cylmosaicViewer.selected()"));
  open.append(step("eval", screenOf(chosen.place.x + kFrame.width / 2.0, chosen.place.y + kFrame.height / 2.0)));
  open.append(step("eval", "JSON.stringify(cylmosaicViewer.viewer.element.getBoundingClientRect())"));
  const Session named = drive(set.page(), "#sidecar=" + chosen.path, open);
  EXPECT_NO_PAGE_PROBLEMS(named);
  ASSERT_EQ(named.results.size(), 5u) << named.error;
  // The page was opened by the sidecar's path and must answer with the index of that same frame in
  // the list read earlier.
  EXPECT_EQ(named.results[2].asInt(), 3);
  const cv::Point2d centre = asPoint(named.results[3]);
  const Json::Value box = parsedText(named.results[4]);
  EXPECT_NEAR(centre.x, box["left"].asDouble() + box["width"].asDouble() / 2, 2);
  EXPECT_NEAR(centre.y, box["top"].asDouble() + box["height"].asDouble() / 2, 2);
}

TEST(ViewerBrowser, ZippedViewerWithItsFramesResolvesEveryLinkElsewhere) {
  SKIP_WITHOUT_CHROMIUM();
  ViewerSet set(3, 2);
  const ProcessResult r = set.run({"--viewer-frames"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = fixtures::readText(set.page());
  // An absolute path in the page would still work on this machine and break on another, so the
  // text itself is searched for the set's folder.
  EXPECT_EQ(page.find(set.root.path().string()), std::string::npos) << "a path of this machine in the page";
  EXPECT_TRUE(fs::is_regular_file(set.work / "viewer/mosaic.json"));
  // Zip viewer/, unpack it elsewhere and take the run away.
  fixtures::TempDir elsewhere("cylmosaic-unzipped");
  // Zipped from the run's folder, so the entries begin with viewer/ and the links keep their place
  // relative to the page after unpacking.
  ASSERT_EQ(fixtures::runProcess({"/usr/bin/zip", "-qr", (elsewhere / "viewer.zip").string(), "viewer"}, set.work).status, 0);
  ASSERT_EQ(fixtures::runProcess({"/usr/bin/unzip", "-q", "viewer.zip"}, elsewhere.path()).status, 0);
  // The run and the snapshots are removed before the copy is opened; a link that still led back to
  // them would otherwise resolve here and hide the mistake.
  fs::remove_all(set.work);
  fs::remove_all(set.snapshots);
  const fs::path copy = elsewhere / "viewer/index.html";
  // Every frame chosen in turn; every link and picture of its details.
  Json::Value steps = opened();
  // A first session only to learn the number of frames, since the steps for each have to be
  // written out beforehand.
  steps.append(step("eval", "mosaicData.frames.length"));
  const Session count = drive(copy, "", steps);
  ASSERT_EQ(count.results.size(), 3u) << count.error;
  const int frames = count.results[2].asInt();
  Json::Value each = opened();
  for (int i = 0; i < frames; ++i) {
    each.append(step("eval", "(function () { location.hash = '#sidecar=' + mosaicData.frames[" + std::to_string(i) +
                                 "].s; return true; })()"));
    // Setting the address does not select the frame at once; the page reacts to the change
    // afterwards, so the steps wait for the selection before reading the details.
    each.append(step("wait", "cylmosaicViewer.selected() === " + std::to_string(i)));
    each.append(step("wait", "Array.from(document.querySelectorAll('#inspector img')).every(function (im) {"
                             " return im.complete; })"));
    // A picture that failed to load also counts as complete, so its natural width is collected: 0
    // means it did not load. Plain links get -1, which tells them apart from pictures in the check
    // below.
    each.append(step("eval", "JSON.stringify(Array.from(document.querySelectorAll('#details a, #inspector img'))"
                             ".map(function (e) { return [e.getAttribute('href') || e.getAttribute('src'),"
                             " e.tagName === 'IMG' ? e.naturalWidth : -1]; }))"));
  }
  const Session s = drive(copy, "", each);
  EXPECT_NO_PAGE_PROBLEMS(s);
  ASSERT_EQ(s.results.size(), static_cast<Json::ArrayIndex>(2 + 4 * frames)) << s.error;
  int links = 0, evaluationLinks = 0;
  for (int i = 0; i < frames; ++i) {
    // Four steps a frame, the last of which holds the list: frame 0 is at 5, frame 1 at 9.
    for (const Json::Value& link : parsedText(s.results[static_cast<Json::ArrayIndex>(2 + 4 * i + 3)])) {
      const std::string target = link[0].asString();
      ++links;
      if (target.find("evaluation/") != std::string::npos) ++evaluationLinks;
      // A target that climbs out of the folder would depend on files that are not in the archive.
      EXPECT_EQ(target.find(".."), std::string::npos) << target;
      EXPECT_TRUE(fs::is_regular_file(elsewhere / "viewer" / target)) << target;
      if (link[1].asInt() >= 0) {
        EXPECT_GT(link[1].asInt(), 0) << target << " did not load";
      }
    }
  }
  EXPECT_GE(links, frames);  // a snapshot each at least
  EXPECT_GT(evaluationLinks, 0);
  // The copies are at most 1000 pixels a side.
  for (const auto& e : fs::recursive_directory_iterator(elsewhere / "viewer/frames")) {
    // The recursive walk gives folders too, which are not pictures to read.
    if (!e.is_regular_file()) continue;
    const cv::Mat picture = cv::imread(e.path().string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(picture.empty()) << e.path();
    EXPECT_LE(std::max(picture.cols, picture.rows), viewer::kFrameCopySide);
  }
}

TEST(ViewerBrowser, NavigatorAndMinimapCarryNoOutline) {
  SKIP_WITHOUT_CHROMIUM();
  // A wide set (the navigator) and a tall one (the minimap).
  struct Case {
    const char* what;
    int cols, rows;
    const char* element;
  };
  // Five columns by two rows and one column by fourteen: the two shapes make the page choose a
  // different small map each time, and `tall` is checked to confirm which one it chose.
  const Case cases[] = {{"wide", 5, 2, "cylmosaicViewer.viewer.navigator.element"},
                        {"tall", 1, 14, "document.getElementById('minimap')"}};
  for (const Case& c : cases) {
    ViewerSet set(c.cols, c.rows);
    const ProcessResult r = set.run({"--viewer"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path shot = set.root / "shot.png";
    Json::Value steps = opened();
    steps.append(step("eval", "cylmosaicViewer.tall"));
    steps.append(step("eval", "JSON.stringify(" + std::string(c.element) + ".getBoundingClientRect())"));
    steps.append(step("screenshot", shot.string()));
    const Session s = drive(set.page(), "", steps);
    EXPECT_NO_PAGE_PROBLEMS(s);
    ASSERT_EQ(s.results.size(), 5u) << c.what << s.error;
    EXPECT_EQ(s.results[2].asBool(), std::string(c.what) == "tall");
    const Json::Value box = parsedText(s.results[3]);
    // One pixel is taken off each side so that the border of the small map is not searched along
    // with its content.
    const cv::Rect area(static_cast<int>(box["left"].asDouble()) + 1, static_cast<int>(box["top"].asDouble()) + 1,
                        static_cast<int>(box["width"].asDouble()) - 2, static_cast<int>(box["height"].asDouble()) - 2);
    ASSERT_GT(area.area(), 100) << c.what;
    const cv::Mat screen = cv::imread(shot.string(), cv::IMREAD_COLOR);
    const cv::Mat part = screen(area & cv::Rect(cv::Point(), screen.size()));
    // The same kind of colour search that finds outlines on the main view must find none here;
    // even a single matching pixel fails.
    for (const viewer::FrameClass k : {viewer::FrameClass::Good, viewer::FrameClass::Placed, viewer::FrameClass::Nominal}) {
      const cv::Scalar colour = viewer::outlineColour(k);
      cv::Mat is;
      cv::inRange(part, colour - cv::Scalar::all(6), colour + cv::Scalar::all(6), is);
      EXPECT_EQ(cv::countNonZero(is), 0) << c.what << ": " << viewer::className(k);
    }
  }
}

}  // namespace

namespace {

TEST(ViewerBrowser, FrameNamedInTheAddressShowsItsFacts) {
  SKIP_WITHOUT_CHROMIUM();
  ViewerSet set(3, 2);
  const ProcessResult r = set.run({"--viewer"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<RegistrationRecord> records = readReport(set.work / "registration.csv");
  // The second record is used below, so a report with fewer rows has to stop the test first.
  ASSERT_GE(records.size(), 2u);
  const RegistrationRecord& chosen = records[1];
  Json::Value steps = opened();
  // The markup and not the text, because two of the facts are link targets, which the visible text
  // does not contain.
  steps.append(step("eval", "document.getElementById('details').innerHTML"));
  // selected() gives an index into the frames while the address named an evaluation number, so the
  // index is turned back into a number for the comparison.
  steps.append(step("eval", "mosaicData.frames[cylmosaicViewer.selected()].n"));
  const Session s = drive(set.page(), "#frame=" + std::to_string(chosen.number), steps);
  EXPECT_NO_PAGE_PROBLEMS(s);
  ASSERT_EQ(s.results.size(), 4u) << s.error;
  const std::string details = s.results[2].asString();
  const cv::Point offset = chosen.matched - chosen.nominal;
  // The offset is matched minus nominal, so a frame found to the right of its nominal place has a
  // positive x. The links climb one level because the page lies in viewer/, beside the evaluation
  // folder, and this run does not copy the frames.
  for (const std::string& fact :
       {fs::path(chosen.sidecarPath).filename().string(),
        "nominal place: " + std::to_string(chosen.nominal.x) + ", " + std::to_string(chosen.nominal.y),
        "final place: " + std::to_string(chosen.matched.x) + ", " + std::to_string(chosen.matched.y),
        "offset: " + std::to_string(offset.x) + ", " + std::to_string(offset.y),
        std::string("of the run's median"),
        "href=\"../hodnotenie/" + std::to_string(chosen.number) + "src.png\"",
        "href=\"../hodnotenie/" + std::to_string(chosen.number) + "dst.png\""}) {
    EXPECT_NE(details.find(fact), std::string::npos) << fact << "\nin: " << details;
  }
  EXPECT_EQ(s.results[3].asInt(), chosen.number);
}

TEST(ViewerBrowser, MosaicTallerThanTheWindowOpensAtItsTopAtFullWidth) {
  SKIP_WITHOUT_CHROMIUM();
  fixtures::TempDir dir("cylmosaic-viewer");
  // Written through the library without a run of the tool, which lets the test choose the shape:
  // 400 by 3000, far taller than the window in proportion. Noise gives the tiles something to
  // show.
  cv::Mat canvas(3000, 400, CV_8UC1);
  cv::randu(canvas, 0, 256);
  viewer::ViewerInput input;
  input.canvas = canvas.size();
  input.frame = {100, 80};
  viewer::FrameMark top, bottom;
  // A frame 80 high at row 2800 ends at 2880, inside the canvas, so the two marks lie far apart
  // along its height.
  bottom.place = {0, 2800};
  input.frames = {top, bottom};
  viewer::writeViewer(platform::vipsView(canvas), input, dir.path(), viewer::locateOpenSeadragon());
  Json::Value steps = opened();
  steps.append(step("eval", "cylmosaicViewer.viewer.element.getAttribute('data-view')"));
  steps.append(step("eval", "cylmosaicViewer.tall"));
  const Session s = drive(dir / "viewer/index.html", "", steps);
  EXPECT_NO_PAGE_PROBLEMS(s);
  ASSERT_EQ(s.results.size(), 4u) << s.error;
  std::istringstream view(s.results[2].asString());
  // x and y start at -1 because 0 is the expected answer: an empty attribute leaves them untouched
  // and fails the checks.
  int x = -1, y = -1, w = 0, h = 0;
  view >> x >> y >> w >> h;
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  // The full width of 400 is in view. Spread over a window of 1200 that is a zoom of 3, at which a
  // height of 800 holds about 267 of the 3000 rows.
  EXPECT_EQ(w, 400);
  EXPECT_LT(h, 3000);  // only the top of it
  EXPECT_TRUE(s.results[3].asBool()) << "no minimap for a tall mosaic";
}

}  // namespace
