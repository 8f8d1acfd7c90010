// The real executable with the features together: global registration with
// the viewer across the seam, a canvas on disk with the viewer, both result
// formats and global registration, signals while the canvas is on disk and
// the viewer is being written, and a killed run followed by a viewer run.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>

#include "support/fixtures.h"
#include "support/skips.h"
#include "support/names.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;
namespace viewer = cylmosaic::viewer;
using fixtures::ProcessResult;
using fixtures::figure;

using cylmosaic::MemberPlace;
using cylmosaic::RegistrationRecord;
using cylmosaic::RunSettings;
using cylmosaic::RunSummary;

namespace {

const std::string kFrameText = "385x302";
const cv::Size kFrame(385, 302);
constexpr const char* kChromium = "/usr/bin/chromium";

// The file libvips writes into the tile pyramid holds the time of writing;
// every other file of two runs must agree byte for byte.
bool timeStamped(const std::string& name) { return name.find("vips-properties.xml") != std::string::npos; }

// Files a run leaves that are nobody's output: canvas files, temporary
// files and the viewer's staging folders.
std::vector<std::string> leftovers(const fs::path& dir) {
  return fixtures::namesIn(dir, [](const std::string& name) {
    return name.find(".tmp-") != std::string::npos || name.find(".old-") != std::string::npos;
  });
}

// A generated set in the layout the tool reads, run at half the usual frame
// size.
struct Set : fixtures::Layout {
  explicit Set(const std::vector<std::string>& sample) : Layout("cylmosaic-together") {
    std::vector<std::string> args{CYLMOSAIC_SAMPLE_EXE, "--out", snapshots.string(), "--frame", kFrameText};
    args.insert(args.end(), sample.begin(), sample.end());
    const ProcessResult r = fixtures::runProcess(args, root.path());
    if (r.status != 0) throw std::runtime_error("generator failed: " + r.err);
  }
  std::vector<std::string> tool(std::vector<std::string> args) const {
    args.insert(args.begin(), {CYLMOSAIC_EXE, "--no-preview", "--frame-size", kFrameText});
    return args;
  }
  ProcessResult runIn(const fs::path& dir, const std::vector<std::string>& args) const {
    fs::create_directories(dir / "hodnotenie");
    return fixtures::runProcess(tool(args), dir);
  }
};

std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream s(line);
  std::string field;
  while (std::getline(s, field, ',')) out.push_back(field);
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

// The global mode's registration.csv as records, by sidecar.
std::map<std::string, RegistrationRecord> globalReport(const fs::path& file) {
  std::map<std::string, RegistrationRecord> records;
  std::istringstream in(fixtures::readText(file));
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line)) {
    const std::vector<std::string> f = fields(line);
    if (f.size() != 12) throw std::runtime_error("bad report row: " + line);
    RegistrationRecord r;
    r.sidecarPath = f[1];
    r.score = std::stod(f[8]);
    r.hasResidual = !f[9].empty();
    r.largestResidual = r.hasResidual ? std::stod(f[9]) : 0;
    r.block = f[10].empty() ? -1 : std::stoi(f[10]) - 1;
    r.linkStatus = f[11];
    r.unlinked = f[11] == "unlinked";
    r.keptNominal = !r.hasResidual && !r.unlinked;
    records[r.sidecarPath] = r;
  }
  return records;
}

// The page's frames as written into it: sidecar and colour class.
std::vector<std::pair<std::string, std::string>> pageFrames(const std::string& page) {
  static const std::regex frame(R"re(\{"k":"(\w)","c":"(\w+)","s":"([^"]+)")re");
  std::vector<std::pair<std::string, std::string>> found;
  for (std::sregex_iterator it(page.begin(), page.end(), frame), end; it != end; ++it) {
    found.emplace_back((*it)[3], (*it)[2]);
  }
  return found;
}

std::vector<double> pageClosures(const std::string& page) {
  std::smatch m;
  std::vector<double> errors;
  if (!std::regex_search(page, m, std::regex(R"re("closure":\[([^\]]*)\])re"))) return errors;
  std::stringstream s(m[1].str());
  std::string value;
  while (std::getline(s, value, ',')) errors.push_back(std::stod(value));
  return errors;
}

// The panel's figures after the page ran in headless Chromium.
std::map<std::string, std::string> panelOf(const fs::path& page) {
  fixtures::TempDir profile("cylmosaic-chromium");
  std::vector<std::string> args{kChromium, "--headless", "--disable-gpu", "--no-first-run",
                                "--disable-background-networking", "--disable-component-update",
                                "--disable-sync", "--user-data-dir=" + profile.path().string(),
                                "--virtual-time-budget=10000", "--dump-dom"};
  if (::geteuid() == 0) args.push_back("--no-sandbox");
  args.push_back("file://" + fs::absolute(page).string());
  const ProcessResult r = fixtures::runProcess(args, profile.path());
  std::map<std::string, std::string> figures;
  static const std::regex cell(R"re(data-figure="(\w+)">([^<]*)<|id="closure-errors">([^<]*)<)re");
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), cell), end; it != end; ++it) {
    if ((*it)[1].matched) {
      figures[(*it)[1]] = (*it)[2];
    } else {
      figures["closure"] = (*it)[3];
    }
  }
  return figures;
}

void expectSameFiles(const fs::path& expected, const fs::path& actual) {
  const auto a = fixtures::snapshotFiles(expected);
  const auto b = fixtures::snapshotFiles(actual);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(a.size(), b.size());
  for (const auto& [name, bytes] : a) {
    const auto other = b.find(name);
    ASSERT_NE(other, b.end()) << name << " missing";
    if (!timeStamped(name)) {
      EXPECT_TRUE(other->second == bytes) << name << " differs";
    }
  }
}

}  // namespace

// A ring of frames across the 0/360 seam in global mode: the page holds the
// summary line's links and the closure errors, and every outline has the
// colour its largest link residual implies.
TEST(TogetherGlobalViewer, RingAcrossTheSeamShowsLinksClosuresAndResiduals) {
  Set set({"--cols", "20", "--rows", "1", "--start", "340,10", "--wrap", "--seed", "11",
           "--footprint", "60x20", "--subpixel", "--perturb", "0.5,0.5"});
  const ProcessResult r = set.runIn(set.work, {"--registration", "global", "--viewer"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string page = fixtures::readText(set.work / "viewer/index.html");

  const double kept = figure(r.err, R"(links (\d+) kept)");
  const double dropped = figure(r.err, R"(kept, (\d+) dropped)");
  EXPECT_GT(kept, 0);
  EXPECT_NE(page.find("\"linksKept\":" + std::to_string(static_cast<int>(kept))), std::string::npos);
  EXPECT_NE(page.find("\"linksDropped\":" + std::to_string(static_cast<int>(dropped))), std::string::npos);

  // One closure error per ring; the largest is the summary line's.
  const std::vector<double> closures = pageClosures(page);
  ASSERT_FALSE(closures.empty()) << page.substr(0, 2000);
  const double largest = figure(r.err, R"(largest closure error ([0-9.]+) px)");
  EXPECT_NEAR(*std::max_element(closures.begin(), closures.end()), largest, 0.0005);

  const auto records = globalReport(set.work / "registration.csv");
  const auto frames = pageFrames(page);
  ASSERT_EQ(frames.size(), 20u);
  EXPECT_EQ(records.size(), 20u);
  for (const auto& [sidecar, colour] : frames) {
    // The page names a sidecar by its path within the input directory.
    const auto record = std::find_if(records.begin(), records.end(), [&, name = sidecar](const auto& entry) {
      return fs::path(entry.first).filename() == fs::path(name).filename();
    });
    ASSERT_NE(record, records.end()) << sidecar;
    ASSERT_TRUE(record->second.hasResidual) << sidecar;
    EXPECT_EQ(colour, viewer::className(viewer::classify(record->second, 0, kFrame))) << sidecar;
  }

  if (::access(kChromium, X_OK) != 0) SKIP_UNLESS_PROVIDED() << kChromium << " is missing (scripts/deps installs it)";
  const auto panel = panelOf(set.work / "viewer/index.html");
  EXPECT_EQ(panel.count("linksKept") ? panel.at("linksKept") : "", std::to_string(static_cast<int>(kept)));
  EXPECT_EQ(panel.count("linksDropped") ? panel.at("linksDropped") : "",
            std::to_string(static_cast<int>(dropped)));
  ASSERT_EQ(panel.count("closure"), 1u);
  EXPECT_EQ(std::count(panel.at("closure").begin(), panel.at("closure").end(), ',') + 1,
            static_cast<long>(closures.size()));
}

// The canvas forced onto disk gives what the canvas in memory gives, with
// the viewer, both formats and global registration.
struct DiskCase {
  const char* name;
  std::vector<std::string> tool;
};

void PrintTo(const DiskCase& c, std::ostream* os) { *os << c.name; }

class TogetherDiskCanvas : public ::testing::TestWithParam<DiskCase> {};

TEST_P(TogetherDiskCanvas, SameTraceFilesAndTilesAsInMemory) {
  Set set({"--cols", "5", "--rows", "2", "--seed", "7"});
  std::vector<std::string> args = GetParam().tool;
  const ProcessResult memory = set.runIn(set.work, args);
  ASSERT_EQ(memory.status, 0) << memory.err;
  args.insert(args.end(), {"--memory-budget", "1"});
  const fs::path diskWork = set.root / "disk";
  const ProcessResult disk = set.runIn(diskWork, args);
  ASSERT_EQ(disk.status, 0) << disk.err;
  EXPECT_NE(disk.err.find("over the memory budget"), std::string::npos) << disk.err;
  EXPECT_EQ(disk.out, memory.out);
  expectSameFiles(set.work, diskWork);
  EXPECT_TRUE(leftovers(diskWork).empty());
  if (fs::exists(diskWork / "result0GIOJSDFI.tif") && fs::exists(diskWork / "result0GIOJSDFI.png")) {
    const cv::Mat png = cv::imread((diskWork / "result0GIOJSDFI.png").string(), cv::IMREAD_UNCHANGED);
    const cv::Mat tiff = cv::imread((diskWork / "result0GIOJSDFI.tif").string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(png.empty());
    ASSERT_EQ(png.size(), tiff.size());
    EXPECT_EQ(cv::countNonZero(png != tiff), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Combinations, TogetherDiskCanvas,
    ::testing::Values(DiskCase{"viewerAndBothFormats", {"--viewer", "--format", "both"}},
                      DiskCase{"global", {"--registration", "global"}},
                      DiskCase{"globalViewerTiff", {"--registration", "global", "--viewer", "--format", "tiff"}}),
    fixtures::ByName());

// Waits until a file or folder whose name starts with `prefix` is in `dir`
// while the program runs; false when the program ended first.
bool waitForEntry(fixtures::BackgroundProcess& p, const fs::path& dir, const std::string& prefix) {
  while (p.running()) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (e.path().filename().string().rfind(prefix, 0) == 0) return true;
    }
    ::usleep(500);
  }
  return false;
}

// A signal that comes while the canvas is on disk, or while the viewer is
// being built beside its place, removes the canvas file, every temporary
// file and the viewer's unfinished folder.
struct SignalCase {
  const char* name;
  int signal;
  const char* waitFor;  // what must be there when the signal is sent
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class TogetherSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(TogetherSignals, LeaveNeitherCanvasFileNorTemporaries) {
  Set set({"--cols", "6", "--rows", "3", "--seed", "5"});
  fs::create_directories(set.work / "hodnotenie");
  // The moment is found by watching the folder; a run that ends before it
  // is tried again.
  for (int attempt = 0; attempt < 5; ++attempt) {
    fixtures::BackgroundProcess run(set.tool({"--viewer", "--memory-budget", "1"}), set.work);
    if (!waitForEntry(run, set.work, GetParam().waitFor)) continue;
    ASSERT_EQ(::kill(run.pid(), GetParam().signal), 0);
    const ProcessResult r = run.wait();
    EXPECT_EQ(r.status, 128 + GetParam().signal) << r.err;
    EXPECT_NE(r.err.find("temporary files removed"), std::string::npos) << r.err;
    EXPECT_EQ(leftovers(set.work), std::vector<std::string>{});
    return;
  }
  FAIL() << "no run was still there to receive the signal";
}

INSTANTIATE_TEST_SUITE_P(
    Moments, TogetherSignals,
    ::testing::Values(SignalCase{"termWithTheCanvasOnDisk", SIGTERM, "cylmosaic-canvas.raw.tmp-"},
                      SignalCase{"intWithTheCanvasOnDisk", SIGINT, "cylmosaic-canvas.raw.tmp-"},
                      SignalCase{"termWhileTheViewerIsWritten", SIGTERM, ".viewer.tmp-"},
                      SignalCase{"intWhileTheViewerIsWritten", SIGINT, ".viewer.tmp-"}),
    fixtures::ByName());

// A run killed outright while it writes its viewer leaves its canvas file and
// its unfinished viewer folder; the next run with the viewer in the same
// place removes both and writes what a run in a clean place writes.
TEST(TogetherKilled, NextViewerRunRemovesWhatTheKilledOneLeft) {
  Set set({"--cols", "6", "--rows", "3", "--seed", "5"});
  fs::create_directories(set.work / "hodnotenie");
  bool killed = false;
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    fixtures::BackgroundProcess run(set.tool({"--viewer", "--memory-budget", "1"}), set.work);
    if (!waitForEntry(run, set.work, ".viewer.tmp-")) continue;
    ASSERT_EQ(::kill(run.pid(), SIGKILL), 0);
    killed = run.wait().status == 128 + SIGKILL;
  }
  ASSERT_TRUE(killed) << "no run was still there to be killed";
  ASSERT_FALSE(leftovers(set.work).empty());

  const ProcessResult next = fixtures::runProcess(set.tool({"--viewer"}), set.work);
  ASSERT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("removed 1 canvas file left by an earlier run"), std::string::npos) << next.err;
  EXPECT_EQ(leftovers(set.work), std::vector<std::string>{});

  const ProcessResult clean = set.runIn(set.root / "clean", {"--viewer"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_EQ(next.out, clean.out);
  expectSameFiles(set.root / "clean", set.work);
}

// Under a small process limit the run falls back to fewer threads. The
// threads that the frame reader's transforms and the blend's map ahead add
// were not counted: the run then failed while composing, or its transform
// waited for ever for a thread that never started. A few frames registered
// in a row show it; the run is made under another user, since the process
// limit does not bind root.
// The run without a limit is made once, and the limited runs, each in a
// folder of its own beside it, are held against it.
TEST(TogetherFewThreads, DefaultRunFinishesWithTheSameMosaicUnderEachLimit) {
  if (::geteuid() != 0) SKIP_UNLESS_PROVIDED() << "setting another user's process limit needs root";
  for (const char* program : {"/usr/bin/setpriv", "/usr/bin/prlimit", "/usr/bin/timeout"}) {
    if (::access(program, X_OK) != 0) SKIP_UNLESS_PROVIDED() << program << " is missing";
  }
  const fs::path copy = fixtures::reachableCopy(CYLMOSAIC_EXE);
  if (copy.empty()) SKIP_UNLESS_PROVIDED() << "no copy of " << CYLMOSAIC_EXE << " that another user can reach";
  Set set({"--cols", "4", "--rows", "2", "--seed", "3"});
  const ProcessResult full = set.runIn(set.root / "full", {});
  ASSERT_EQ(full.status, 0) << full.err;
  const std::string fullMosaic = fixtures::readText(set.root / "full/result0GIOJSDFI.png");
  fixtures::openToOthers(set.root.path());
  std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
  env.push_back("ASAN_OPTIONS=detect_leaks=0");  // its check at exit wants a thread
#endif
  for (const int nproc : {3, 5, 6}) {
    SCOPED_TRACE("prlimit --nproc=" + std::to_string(nproc));
    const fs::path work = set.root / ("nproc" + std::to_string(nproc));
    fs::create_directories(work / "hodnotenie");
    fixtures::openToOthers(work);
    std::vector<std::string> tool = set.tool({});
    tool[0] = copy.string();
    tool.insert(tool.begin(), {"/usr/bin/prlimit", "--nproc=" + std::to_string(nproc)});
    std::vector<std::string> args = fixtures::asOtherUser(tool);
    args.insert(args.begin(), {"/usr/bin/timeout", "60"});
    const ProcessResult r = fixtures::runProcess(args, work, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("further threads the run wants can be started"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, full.out);
    EXPECT_TRUE(fixtures::readText(work / "result0GIOJSDFI.png") == fullMosaic);
  }
}

// The image library's own threads were left out of the fallback: under a
// process limit the viewer's pyramid and the TIFF failed to start theirs
// ("glib: Error creating thread") after the run had kept its own threads
// alive. Now the run keeps room for them; where not even one worker's
// write can start, that write fails with one line saying so.
struct LibraryLimitCase {
  int processes;
  int status;
  std::vector<std::string> written;  // outputs that must be there
  const char* failure;               // text of the expected error line; "" for none
};

class TogetherLibraryThreads : public ::testing::TestWithParam<LibraryLimitCase> {};

TEST_P(TogetherLibraryThreads, FitTheProcessLimit) {
  if (::geteuid() != 0) SKIP_UNLESS_PROVIDED() << "setting another user's process limit needs root";
  for (const char* program : {"/usr/bin/setpriv", "/usr/bin/prlimit", "/usr/bin/timeout"}) {
    if (::access(program, X_OK) != 0) SKIP_UNLESS_PROVIDED() << program << " is missing";
  }
  const fs::path copy = fixtures::reachableCopy(CYLMOSAIC_EXE);
  if (copy.empty()) SKIP_UNLESS_PROVIDED() << "no copy of " << CYLMOSAIC_EXE << " that another user can reach";
  // The copy finds its OpenSeadragon beside it, as an installed tool does.
  const fs::path viewerCopy = copy.parent_path() / "openseadragon";
  if (!fs::exists(viewerCopy)) {
    fs::copy(viewer::locateOpenSeadragon(), viewerCopy, fs::copy_options::recursive);
    fixtures::openToOthers(viewerCopy);
  }
  const LibraryLimitCase& c = GetParam();
  Set set({"--cols", "3", "--rows", "2", "--seed", "5"});
  for (const auto& e : fs::recursive_directory_iterator(set.root.path())) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms::others_read, fs::perm_options::add);
  }
  fs::permissions(set.root.path(), fs::perms::others_exec | fs::perms::others_read, fs::perm_options::add);
  std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
  env.push_back("ASAN_OPTIONS=detect_leaks=0");  // its check at exit wants a thread
#endif
  // A user of its own: the process limit counts every process of the
  // user, and other tests on the machine run as nobody.
  const std::string user = std::to_string(200000 + ::getpid() % 100000);
  std::vector<std::string> args{"/usr/bin/timeout", "120", "/usr/bin/setpriv", "--reuid=" + user,
                                "--regid=" + user, "--clear-groups", "/usr/bin/prlimit",
                                "--nproc=" + std::to_string(c.processes)};
  std::vector<std::string> tool = set.tool({"--viewer", "--format", "both"});
  tool[0] = copy.string();
  args.insert(args.end(), tool.begin(), tool.end());
  const ProcessResult r = fixtures::runProcess(args, set.work, env);
  EXPECT_EQ(r.status, c.status) << r.err;
  // Where the run itself had to take fewer threads (it wants more on more
  // cores), it kept room for the library's writes and says so.
  if (r.err.find("further threads the run wants can be started") != std::string::npos) {
    EXPECT_NE(r.err.find("kept for the image library's writes"), std::string::npos) << r.err;
  }
  EXPECT_EQ(r.err.find("Error creating thread"), std::string::npos) << r.err;
  if (*c.failure) {
    EXPECT_NE(r.err.find(c.failure), std::string::npos) << r.err;
  }
  for (const std::string& name : c.written) EXPECT_TRUE(fs::exists(set.work / name)) << name << "\n" << r.err;
  EXPECT_TRUE(leftovers(set.work).empty());
}

INSTANTIATE_TEST_SUITE_P(
    ProcessLimits, TogetherLibraryThreads,
    ::testing::Values(
        LibraryLimitCase{16, 0, {"result0GIOJSDFI.tif", "overview.png", "viewer/index.html"}, ""},
        LibraryLimitCase{24, 0, {"result0GIOJSDFI.tif", "overview.png", "viewer/index.html"}, ""},
        LibraryLimitCase{8, 4, {"result0GIOJSDFI.tif", "overview.png"},
                         "the image library needs 8 further threads for this write"}),
    [](const testing::TestParamInfo<LibraryLimitCase>& p) { return std::to_string(p.param.processes); });
