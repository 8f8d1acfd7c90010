// The real executable with --viewer and --overview on generated sets, and
// the written page opened from disk in headless Chromium: the opening view
// shows the mosaic, every composed frame has its outline in the colour its
// registration implies, the panel repeats the summary line, and a frame
// whose sidecar is far off is shown as worth a look.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <regex>
#include <sstream>

#include "platform/vips.h"
#include "support/fixtures.h"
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

constexpr const char* kChromium = "/usr/bin/chromium";
const cv::Size kWindow(1200, 800);

// Half the usual frame size, to keep the runs short.
const cv::Size kFrame(385, 302);
const std::string kFrameText = "385x302";

// A generated set of cols x rows snapshots in the layout the tool reads,
// and runs of the tool on it at the set's frame size.
struct ViewerSet : fixtures::Layout {
  explicit ViewerSet(int cols = 5, int rows = 2, const std::vector<std::string>& more = {})
      : Layout("cylmosaic-viewer") {
    std::vector<std::string> args{CYLMOSAIC_SAMPLE_EXE, "--out", snapshots.string(), "--cols",
                                  std::to_string(cols), "--rows", std::to_string(rows), "--seed", "7",
                                  "--frame", kFrameText};
    args.insert(args.end(), more.begin(), more.end());
    const ProcessResult r = fixtures::runProcess(args, root.path());
    if (r.status != 0) throw std::runtime_error("generator failed: " + r.err);
  }
  fs::path page() const { return work / "viewer/index.html"; }
  ProcessResult run(std::vector<std::string> args = {}, const fs::path& dir = {}) const {
    args.insert(args.end(), {"--frame-size", kFrameText});
    return Layout::run(args, dir);
  }
};

// The figures of the summary line on standard error.
std::map<std::string, std::string> summaryFigures(const std::string& err) {
  static const std::regex line(
      R"(cylmosaic: (\d+) snapshots loaded, (\d+) groups, (\d+) singletons; (\d+) placed, )"
      R"((\d+) registered, (\d+) skipped; canvas (\d+ x \d+);)");
  std::smatch m;
  if (!std::regex_search(err, m, line)) throw std::runtime_error("no summary line in: " + err);
  const char* names[] = {"loaded", "groups", "singletons", "placed", "registered", "skipped", "canvas"};
  std::map<std::string, std::string> figures;
  for (int i = 0; i < 7; ++i) figures[names[i]] = m[i + 1];
  return figures;
}

// registration.csv as records (the columns the colours depend on).
std::vector<RegistrationRecord> readReport(const fs::path& file) {
  std::vector<RegistrationRecord> records;
  std::istringstream in(fixtures::readText(file));
  std::string line;
  std::getline(in, line);
  static const std::regex row(R"((\d+),([^,]+),(-?\d+),(-?\d+),(-?\d+),(-?\d+),-?\d+,-?\d+,(.*))");
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) throw std::runtime_error("bad report row: " + line);
    RegistrationRecord r;
    r.number = std::stoi(m[1]);
    r.sidecarPath = m[2];
    r.nominal = {std::stoi(m[3]), std::stoi(m[4])};
    r.matched = {std::stoi(m[5]), std::stoi(m[6])};
    r.score = std::stod(m[7]);
    r.keptNominal = r.score == 0;
    records.push_back(r);
  }
  return records;
}

bool chromiumMissing() { return ::access(kChromium, X_OK) != 0; }

// Opens a page from disk in a fresh headless Chromium with `mode`
// (--dump-dom, --screenshot=FILE) and returns what it printed.
ProcessResult browse(const fs::path& page, const std::string& mode, const std::string& hash = "") {
  fixtures::TempDir profile("cylmosaic-chromium");
  std::vector<std::string> args{kChromium, "--headless", "--disable-gpu", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--disable-quic",
                                "--user-data-dir=" + profile.path().string(),
                                "--window-size=" + std::to_string(kWindow.width) + "," +
                                    std::to_string(kWindow.height),
                                "--virtual-time-budget=10000", mode};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("file://" + fs::absolute(page).string() + hash);
  return fixtures::runProcess(args, profile.path());
}

struct Outline {
  std::string colour;
  int number = -1;  // evaluation number; -1 for placed and skipped frames
};

std::vector<Outline> outlines(const std::string& dom) {
  static const std::regex rect(R"re(<rect class="outline (\w+)"[^>]*?data-index="\d+"(?: data-number="(\d+)")?)re");
  std::vector<Outline> found;
  for (std::sregex_iterator it(dom.begin(), dom.end(), rect), end; it != end; ++it) {
    found.push_back({(*it)[1], (*it)[2].matched ? std::stoi((*it)[2]) : -1});
  }
  return found;
}

std::map<std::string, std::string> panelFigures(const std::string& dom) {
  static const std::regex cell(R"re(data-figure="(\w+)">([^<]*)<)re");
  std::map<std::string, std::string> figures;
  for (std::sregex_iterator it(dom.begin(), dom.end(), cell), end; it != end; ++it) {
    figures[(*it)[1]] = (*it)[2];
  }
  return figures;
}

// The colour classes the records imply, by evaluation number.
std::map<int, std::string> expectedColours(const std::vector<RegistrationRecord>& records,
                                           const cv::Size& frame) {
  const double median = viewer::medianScore(records);
  std::map<int, std::string> colours;
  for (const RegistrationRecord& r : records) {
    colours[r.number] = viewer::className(viewer::classify(r, median, frame));
  }
  return colours;
}

#define SKIP_WITHOUT_CHROMIUM() \
  if (chromiumMissing()) GTEST_SKIP() << kChromium << " is missing (scripts/deps installs it)"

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
  EXPECT_EQ(withViewer.out, plain.out);
  EXPECT_NE(withViewer.err.find("cylmosaic: viewer written to viewer/index.html"), std::string::npos)
      << withViewer.err;
  auto files = fixtures::snapshotFiles(other);
  EXPECT_TRUE(files.count("overview.png"));
  EXPECT_TRUE(files.count("viewer/index.html"));
  EXPECT_TRUE(files.count("viewer/mosaic.dzi"));
  EXPECT_TRUE(files.count("viewer/openseadragon/openseadragon.min.js"));
  for (auto it = files.begin(); it != files.end();) {
    const bool own = it->first == "overview.png" || it->first.rfind("viewer/", 0) == 0;
    it = own ? files.erase(it) : std::next(it);
  }
  EXPECT_EQ(files, plainFiles);
}

TEST(ViewerRun, OverviewAloneAtMostFourThousandPixelsWithTheOutlines) {
  ViewerSet set(3, 2);
  const ProcessResult r = set.run({"--overview"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(set.work / "viewer"));
  const cv::Mat overview = cv::imread((set.work / "overview.png").string(), cv::IMREAD_COLOR);
  const cv::Mat mosaic = cv::imread((set.work / "result0GIOJSDFI.png").string(), cv::IMREAD_GRAYSCALE);
  ASSERT_FALSE(overview.empty());
  EXPECT_EQ(overview.size(), viewer::overviewSize(mosaic.size(), viewer::kOverviewLongSide));
  const cv::Scalar placed = viewer::outlineColour(viewer::FrameClass::Placed);
  const cv::Scalar good = viewer::outlineColour(viewer::FrameClass::Good);
  cv::Mat isPlaced, isGood;
  cv::inRange(overview, placed, placed, isPlaced);
  cv::inRange(overview, good, good, isGood);
  EXPECT_GT(cv::countNonZero(isPlaced), 100);
  EXPECT_GT(cv::countNonZero(isGood), 100);
}

TEST(ViewerRun, MissingOpenSeadragonIsReportedBeforeAnythingIsWritten) {
  ViewerSet set(3, 2);
  const fs::path missing = set.root / "no-openseadragon";
  const ProcessResult r = fixtures::runProcess(
      {CYLMOSAIC_EXE, "--viewer", "--frame-size", kFrameText}, set.work,
      {std::string(viewer::kOpenSeadragonVariable) + "=" + missing.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("--viewer: " + missing.string()), std::string::npos) << r.err;
  EXPECT_EQ(fixtures::snapshotFiles(set.work).size(), 0u);
}

// How well a screenshot shows the mosaic at the window's full width, in
// the middle of the window (the mosaic is wider than the window): the best
// normalised correlation within a few pixels of that place, over the part
// of the mosaic with content. `search` gets the screen area compared.
double fullWidthMatch(const cv::Mat& screen, const cv::Mat& mosaic, cv::Rect& search) {
  const double scale = static_cast<double>(screen.cols) / mosaic.cols;
  cv::Mat small;
  cv::resize(mosaic, small, cv::Size(), scale, scale, cv::INTER_AREA);
  const int top = (screen.rows - small.rows) / 2;
  const cv::Rect content = cv::boundingRect(small > 8);
  if (content.area() < 1000) return 0;
  const int slack = 4;
  search = cv::Rect(content.x - slack, content.y + top - slack, content.width + 2 * slack,
                    content.height + 2 * slack) &
           cv::Rect(cv::Point(), screen.size());
  // The page draws a coarser level of the pyramid, scaled: compare the
  // shapes, not the finest lines.
  cv::Mat shown, expected, scores;
  cv::GaussianBlur(screen(search), shown, cv::Size(), 2.0);
  cv::GaussianBlur(small(content), expected, cv::Size(), 2.0);
  if (shown.cols < expected.cols || shown.rows < expected.rows) return 0;
  cv::matchTemplate(shown, expected, scores, cv::TM_CCOEFF_NORMED);
  double best = 0;
  cv::minMaxLoc(scores, nullptr, &best);
  return best;
}

TEST(ViewerBrowser, OpeningViewShowsTheWholeWidthOfTheMosaic) {
  SKIP_WITHOUT_CHROMIUM();
  ViewerSet set;
  const ProcessResult r = set.run({"--viewer"});
  ASSERT_EQ(r.status, 0) << r.err;
  const cv::Mat mosaic = cv::imread((set.work / "result0GIOJSDFI.png").string(), cv::IMREAD_GRAYSCALE);
  // With the outlines off, to compare the mosaic itself. On a busy machine
  // a screenshot can come before the last tiles are drawn: up to three.
  const fs::path shot = set.root / "shot.png";
  cv::Rect search;
  double best = 0;
  for (int attempt = 0; attempt < 3 && best <= 0.9; ++attempt) {
    const ProcessResult b = browse(set.page(), "--screenshot=" + shot.string(), "#no-outlines");
    const cv::Mat screen = cv::imread(shot.string(), cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(screen.size(), kWindow) << b.err;
    cv::Scalar mean, deviation;
    cv::meanStdDev(screen, mean, deviation);
    ASSERT_GT(deviation[0], 10) << "a blank page";
    best = std::max(best, fullWidthMatch(screen, mosaic, search));
  }
  EXPECT_GT(best, 0.9) << "the screen does not show the mosaic at full width";

  // With them on, the outlines lie over the mosaic: the colour of good
  // frames where the mosaic is.
  const fs::path withOutlines = set.root / "outlines.png";
  browse(set.page(), "--screenshot=" + withOutlines.string());
  const cv::Mat coloured = cv::imread(withOutlines.string(), cv::IMREAD_COLOR);
  ASSERT_EQ(coloured.size(), kWindow);
  const cv::Scalar good = viewer::outlineColour(viewer::FrameClass::Good);
  cv::Mat isGood;
  cv::inRange(coloured(search), good - cv::Scalar::all(8), good + cv::Scalar::all(8), isGood);
  EXPECT_GT(cv::countNonZero(isGood), search.width + search.height);
}

TEST(ViewerBrowser, OneOutlinePerComposedFrameInItsColourAndThePanelsFigures) {
  SKIP_WITHOUT_CHROMIUM();
  ViewerSet set(5, 2, {"--missing-image", "6"});  // one member skipped
  const ProcessResult r = set.run({"--viewer"});
  ASSERT_EQ(r.status, 3) << r.err;
  const ProcessResult b = browse(set.page(), "--dump-dom");
  ASSERT_EQ(b.status, 0) << b.err;
  const std::map<std::string, std::string> summary = summaryFigures(r.err);
  ASSERT_EQ(summary.at("skipped"), "1");
  const std::vector<RegistrationRecord> records = readReport(set.work / "registration.csv");
  const std::map<int, std::string> colours = expectedColours(records, kFrame);

  const std::vector<Outline> found = outlines(b.out);
  ASSERT_EQ(found.size(), std::stoul(summary.at("placed")) + std::stoul(summary.at("registered")) +
                              std::stoul(summary.at("skipped")))
      << b.out.substr(0, 2000);
  std::map<std::string, int> unregistered;
  std::map<int, std::string> shown;
  for (const Outline& o : found) {
    if (o.number < 0) {
      ++unregistered[o.colour];
    } else {
      shown[o.number] = o.colour;
    }
  }
  EXPECT_EQ(unregistered, (std::map<std::string, int>{{"placed", std::stoi(summary.at("placed"))},
                                                      {"skipped", 1}}));
  EXPECT_EQ(shown, colours);
  EXPECT_EQ(panelFigures(b.out), summary);
  // Opened at the mosaic's full width.
  std::smatch view;
  ASSERT_TRUE(std::regex_search(b.out, view, std::regex(R"re(data-view="(-?\d+) (-?\d+) (\d+) (\d+)")re")));
  EXPECT_EQ(view[1], "0");
  EXPECT_EQ(view[3], summary.at("canvas").substr(0, summary.at("canvas").find(' ')));
}

TEST(ViewerBrowser, FrameWithAFarOffSidecarIsWorthALook) {
  SKIP_WITHOUT_CHROMIUM();
  ViewerSet set;
  // Move one registered frame's sidecar 20 degrees (240 pixels, more than
  // half the frame's width) along the angle: registration finds it far from
  // its nominal place.
  const fs::path moved = set.snapshots / "snap_0002.json";
  std::string sidecar = fixtures::readText(moved);
  const std::regex x(R"("x" : ([-0-9.e]+))");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(sidecar, m, x));
  const double angle = std::stod(m[1]) + 20;
  sidecar = std::regex_replace(sidecar, x, "\"x\" : " + std::to_string(angle),
                               std::regex_constants::format_first_only);
  fixtures::writeText(moved, sidecar);

  const ProcessResult r = set.run({"--viewer"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<RegistrationRecord> records = readReport(set.work / "registration.csv");
  int number = -1;
  for (const RegistrationRecord& rec : records) {
    if (fs::path(rec.sidecarPath).filename() == "snap_0002.json") number = rec.number;
  }
  ASSERT_GE(number, 0) << "the moved frame was not registered";

  const ProcessResult b = browse(set.page(), "--dump-dom");
  ASSERT_EQ(b.status, 0) << b.err;
  for (const Outline& o : outlines(b.out)) {
    if (o.number == number) {
      EXPECT_EQ(o.colour, "poor");
    } else {
      EXPECT_NE(o.colour, "poor") << "frame " << o.number;
    }
  }
  const cv::Mat overview = cv::imread((set.work / "overview.png").string(), cv::IMREAD_COLOR);
  const cv::Scalar poor = viewer::outlineColour(viewer::FrameClass::Poor);
  cv::Mat isPoor;
  cv::inRange(overview, poor, poor, isPoor);
  EXPECT_GT(cv::countNonZero(isPoor), 100);
}

}  // namespace

namespace {

TEST(ViewerBrowser, FrameNamedInTheAddressShowsItsFacts) {
  SKIP_WITHOUT_CHROMIUM();
  ViewerSet set(3, 2);
  const ProcessResult r = set.run({"--viewer"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<RegistrationRecord> records = readReport(set.work / "registration.csv");
  ASSERT_GE(records.size(), 2u);
  const RegistrationRecord& chosen = records[1];
  const ProcessResult b = browse(set.page(), "--dump-dom", "#frame=" + std::to_string(chosen.number));
  ASSERT_EQ(b.status, 0) << b.err;
  const std::size_t from = b.out.find("<div id=\"details\">");
  ASSERT_NE(from, std::string::npos);
  const std::string details = b.out.substr(from, b.out.find("</div></div>", from) - from);
  const cv::Point offset = chosen.matched - chosen.nominal;
  for (const std::string& fact :
       {chosen.sidecarPath,
        "nominal place: " + std::to_string(chosen.nominal.x) + ", " + std::to_string(chosen.nominal.y),
        "final place: " + std::to_string(chosen.matched.x) + ", " + std::to_string(chosen.matched.y),
        "offset: " + std::to_string(offset.x) + ", " + std::to_string(offset.y), std::string("score: "),
        "href=\"../hodnotenie/" + std::to_string(chosen.number) + "src.png\"",
        "href=\"../hodnotenie/" + std::to_string(chosen.number) + "dst.png\""}) {
    EXPECT_NE(details.find(fact), std::string::npos) << fact << "\nin: " << details;
  }
  EXPECT_NE(b.out.find("data-number=\"" + std::to_string(chosen.number) + "\""), std::string::npos);
  const std::string colour = viewer::className(viewer::classify(chosen, viewer::medianScore(records), kFrame));
  EXPECT_NE(b.out.find("class=\"outline " + colour + " chosen\""), std::string::npos);
}

TEST(ViewerBrowser, MosaicTallerThanTheWindowOpensAtItsTopAtFullWidth) {
  SKIP_WITHOUT_CHROMIUM();
  fixtures::TempDir dir("cylmosaic-viewer");
  cv::Mat canvas(3000, 400, CV_8UC1);
  cv::randu(canvas, 0, 256);
  viewer::ViewerInput input;
  input.canvas = canvas.size();
  input.frame = {100, 80};
  viewer::FrameMark top, bottom;
  bottom.place = {0, 2800};
  input.frames = {top, bottom};
  viewer::writeViewer(platform::vipsView(canvas), input, dir.path(), viewer::locateOpenSeadragon());
  const ProcessResult b = browse(dir / "viewer/index.html", "--dump-dom");
  ASSERT_EQ(b.status, 0) << b.err;
  std::smatch view;
  ASSERT_TRUE(std::regex_search(b.out, view, std::regex(R"re(data-view="(-?\d+) (-?\d+) (\d+) (\d+)")re")));
  EXPECT_EQ(view[1], "0");
  EXPECT_EQ(view[2], "0");
  EXPECT_EQ(view[3], "400");
  EXPECT_LT(std::stoi(view[4]), 3000);  // only the top of it
  // The outline in view is drawn, the one far below it is not.
  EXPECT_TRUE(std::regex_search(b.out, std::regex(R"re(<g class="band"><rect [^>]*data-index="0")re")));
  EXPECT_TRUE(std::regex_search(
      b.out, std::regex(R"re(<g class="band" style="display: none;"><rect [^>]*data-index="1")re")))
      << b.out.substr(b.out.find("<svg"), 1500);
}

}  // namespace
