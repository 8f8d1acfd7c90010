// What a run may cost and what it leaves out: the peak memory estimate and
// its refusal under an address-space limit, oversized sidecars and images,
// snapshots that share a catalogue key, frames wholly outside the canvas,
// errors that name the file at fault, failures after outputs were written,
// and a process that may start few threads.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <new>
#include <opencv2/imgcodecs.hpp>
#include <regex>
#include <sstream>

#include "app/exit_status.h"
#include "bounds/bounds.h"
#include "catalogue/shared_keys.h"
#include "mosaic/frame.h"
#include "catalogue/PointBase.h"
#include "catalogue/errors.h"
#include "support/fixtures.h"
#include "support/skips.h"
#include "support/names.h"

namespace fs = std::filesystem;
using fixtures::count;
using fixtures::haveProgram;
using fixtures::lines;
using fixtures::ProcessResult;
using fixtures::readText;
using fixtures::writeText;
namespace bounds = cylmosaic::bounds;

namespace {

const char* const kResult = "result0GIOJSDFI.png";

// --- The room's pure parts ---------------------------------------------------

struct KeyCase {
  const char* name;
  std::vector<std::pair<cv::Point, std::string>> read;
  std::vector<std::pair<std::string, std::string>> shadowed;  // sidecar, shadowed by
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class SharedKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(SharedKeys, NameEverySidecarReplacedAndTheOneThatStands) {
  std::vector<std::pair<std::string, std::string>> got;
  for (const cylmosaic::catalogue::Shadowed& s : cylmosaic::catalogue::shadowedSidecars(GetParam().read)) {
    got.emplace_back(s.sidecar, s.shadowedBy);
  }
  EXPECT_EQ(got, GetParam().shadowed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedKeys,
    ::testing::Values(
        KeyCase{"DistinctKeys", {{{20, 20}, "a"}, {{21, 20}, "b"}, {{20, 21}, "c"}}, {}},
        KeyCase{"TwoOnOneKey", {{{20, 20}, "a"}, {{1, 2}, "x"}, {{20, 20}, "b"}}, {{"a", "b"}}},
        KeyCase{"ThreeOnOneKeyAllNameTheLast",
                {{{20, 20}, "a"}, {{20, 20}, "b"}, {{20, 20}, "c"}},
                {{"a", "c"}, {"b", "c"}}},
        // Two links to one sidecar: its one image is read, nothing is left out.
        KeyCase{"SameSidecarTwice", {{{5, 5}, "a"}, {{5, 5}, "a"}}, {}}),
    fixtures::ByName());

TEST(ImageLimit, SixtyFourFramesOfPixelsAtMost) {
  const cv::Size frame(770, 605);
  const double limit = 64.0 * 770 * 605;
  EXPECT_FALSE(cylmosaic::imageTooLarge(limit, 1, frame));
  EXPECT_TRUE(cylmosaic::imageTooLarge(limit + 1, 1, frame));
  EXPECT_FALSE(cylmosaic::imageTooLarge(8 * 770, 8 * 605, frame));
  EXPECT_TRUE(cylmosaic::imageTooLarge(8 * 770 + 1, 8 * 605, frame));
  EXPECT_TRUE(cylmosaic::imageTooLarge(32768, 32767, frame));
}

// A PNG of 8 x 6 pixels whose header then says width x height, with the
// header's checksum made right, so that only its size is wrong.
std::string pngDeclaring(std::uint32_t width, std::uint32_t height) {
  std::vector<unsigned char> bytes;
  cv::imencode(".png", cv::Mat(6, 8, CV_8UC1, cv::Scalar(90)), bytes);
  auto put = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  put(16, width);
  put(20, height);
  std::uint32_t crc = 0xffffffffu;  // over "IHDR" and its 13 bytes
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= bytes[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  put(29, ~crc);
  return std::string(bytes.begin(), bytes.end());
}

TEST(ImageLimit, DeclaredSizeIsReadFromTheHeaderAlone) {
  fixtures::TempDir dir("cylmosaic-bounds");
  writeText(dir / "big.png", pngDeclaring(32768, 32767));
  std::uint32_t w = 0, h = 0;
  ASSERT_TRUE(cylmosaic::pngDeclaredSize((dir / "big.png").string(), w, h));
  EXPECT_EQ(w, 32768u);
  EXPECT_EQ(h, 32767u);
  writeText(dir / "short.png", pngDeclaring(4, 4).substr(0, 20));
  EXPECT_FALSE(cylmosaic::pngDeclaredSize((dir / "short.png").string(), w, h));
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  EXPECT_FALSE(cylmosaic::pngDeclaredSize((dir / "fifo.png").string(), w, h));  // not waited for
}

TEST(PeakMemory, IsTheSumOfItsPartsAndTheCanvasMayLiveElsewhere) {
  const cv::Size frame(770, 605), window(2368, 1856);
  const bounds::PeakParts inMemory = bounds::estimatePeak(1e9, frame, window, true);
  const bounds::PeakParts onDisk = bounds::estimatePeak(0, frame, window, true);
  const bounds::PeakParts inTurn = bounds::estimatePeak(1e9, frame, window, false);
  EXPECT_DOUBLE_EQ(bounds::peakBytes(inMemory),
                   inMemory.canvas + inMemory.searchWindows + inMemory.frames +
                       inMemory.queuedImages + inMemory.base);
  EXPECT_DOUBLE_EQ(bounds::peakBytes(inMemory) - bounds::peakBytes(onDisk), 1e9);
  EXPECT_GT(inMemory.queuedImages, 0);
  EXPECT_EQ(inTurn.queuedImages, 0);
  // Work on the window grows with it: the 1000 x 20000 frames of a 0.92 GB
  // canvas once peaked at 5.8 GB.
  const bounds::PeakParts tall = bounds::estimatePeak(0.92e9, {1000, 20000}, {3008, 60032}, true);
  EXPECT_GT(bounds::peakBytes(tall), 5.8e9);
}

// The TIFF writer's strips were not counted: a canvas over a million
// columns wide was accepted and then ran out of memory in the writer. It
// works after the walk, whose work is gone by then.
TEST(PeakMemory, TheTiffWriterCountsAfterTheWalk) {
  bounds::PeakParts parts = bounds::estimatePeak(117e6, {64, 48}, {256, 106}, true);
  const double walk = parts.searchWindows + parts.frames + parts.queuedImages;
  const double without = bounds::peakBytes(parts);
  parts.resultWriter = walk / 2;  // smaller than the walk's work: the same peak
  EXPECT_DOUBLE_EQ(bounds::peakBytes(parts), without);
  parts.resultWriter = bounds::tiffWriterBytes(1109570);
  EXPECT_GT(parts.resultWriter, 1.0e9);  // 750 to 1300 bytes a column measured
  EXPECT_DOUBLE_EQ(bounds::peakBytes(parts), parts.canvas + parts.resultWriter + parts.base);
  const std::string text = bounds::memoryShortfall(parts, without, "available memory");
  EXPECT_NE(text.find("; then the TIFF writer " + bounds::megabytes(parts.resultWriter) + ")"),
            std::string::npos)
      << text;
}

TEST(PeakMemory, ShortfallNamesTheSizesOrIsEmpty) {
  const bounds::PeakParts parts = bounds::estimatePeak(100.0 * (1 << 20), {200, 160}, {640, 480}, true);
  const double peak = bounds::peakBytes(parts);
  EXPECT_EQ(bounds::memoryShortfall(parts, peak, "available memory"), "");
  EXPECT_EQ(bounds::memoryShortfall(parts, 0, ""), "");  // no bound known
  const std::string text = bounds::memoryShortfall(parts, peak - 1, "address-space limit");
  EXPECT_NE(text.find("needs about " + bounds::megabytes(peak)), std::string::npos) << text;
  EXPECT_NE(text.find("canvas 100.0 MB"), std::string::npos) << text;
  EXPECT_NE(text.find("(address-space limit)"), std::string::npos) << text;
}

TEST(FailureCause, AllocationsSayOutOfMemoryWithTheStage) {
  const cv::Exception library(cv::Error::StsNoMem, "Failed to allocate 123 bytes", "f", "file", 1);
  EXPECT_EQ(bounds::failureCause(library, "composing"), "out of memory while composing");
  EXPECT_EQ(bounds::failureCause(std::bad_alloc(), "loading"), "out of memory while loading");
  EXPECT_EQ(bounds::failureCause(std::runtime_error("disk\ngone"), "x"), "disk gone while x");
}

struct PlanCase {
  const char* name;
  bounds::ThreadPlan wanted;
  int startable;
  bounds::ThreadPlan expected;
};

void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }

class ThreadPlans : public ::testing::TestWithParam<PlanCase> {};

TEST_P(ThreadPlans, FitWhatCanBeStarted) {
  const bounds::ThreadPlan plan = bounds::fitThreads(GetParam().wanted, GetParam().startable);
  EXPECT_EQ(plan.libraryThreads, GetParam().expected.libraryThreads);
  EXPECT_EQ(plan.correlationThreads, GetParam().expected.correlationThreads);
  EXPECT_EQ(plan.overlap, GetParam().expected.overlap);
  EXPECT_LE(bounds::threadsNeeded(plan), GetParam().startable);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ThreadPlans,
    ::testing::Values(PlanCase{"AllFit", {15, 4, true}, 26, {15, 4, true}},
                      PlanCase{"LibraryFirst", {15, 4, true}, 19, {8, 4, true}},
                      PlanCase{"ThenCorrelation", {4, 4, true}, 7, {2, 2, true}},
                      PlanCase{"OverlapLast", {4, 4, true}, 3, {1, 1, true}},
                      PlanCase{"NoOverlap", {4, 4, true}, 2, {1, 1, false}},
                      PlanCase{"OneThreadForAll", {15, 4, true}, 0, {1, 1, false}}),
    fixtures::ByName());

TEST(Threads, ProbeStartsAndJoinsWhatItAsksFor) {
  EXPECT_EQ(bounds::startableThreads(0), 0);
  EXPECT_EQ(bounds::startableThreads(6), 6);
}

// --- The real executable -----------------------------------------------------

class Bounds : public ::testing::Test, protected fixtures::Layout {
 protected:
  Bounds() : Layout("cylmosaic-bounds") {}
  const cv::Mat surface = fixtures::texture({3800, 700}, 21);
  cv::Mat cut(int c, int r, cv::Size size = {200, 160}) const { return surface(cv::Rect({c, r}, size)).clone(); }
};

// Registered members wholly outside the canvas were registered inside the
// clamped search window and pasted over real content, with status 0. Depths
// 0, -17, -34, -51 at 770 x 605 frames (30 rows a unit): the first is placed,
// the second reaches into the canvas, the last two lie wholly above it.
TEST_F(Bounds, RegisteredFramesWhollyOutsideTheCanvasAreSkipped) {
  const cv::Mat big = fixtures::texture({770 * 2, 605 * 3}, 4);
  for (int i = 0; i < 4; ++i) {
    fixtures::writeSnapshot(snapshots, "s" + std::to_string(i), big(cv::Rect(i * 20, 400, 770, 605)),
                            100 + i, -17.0 * i, 30, 20);
  }
  // One run, with the viewer, serves the trace, the report and the page.
  const ProcessResult r = run({"--no-preview", "--viewer"});
  if (r.status == 2) SKIP_UNLESS_PROVIDED() << "no viewer here: " << r.err;
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(count(r.out, "DINGUS WAS PLACED \n"), 1u) << r.out;
  EXPECT_EQ(count(r.out, "Location in roi X:"), 1u) << r.out;
  for (int i : {2, 3}) {
    EXPECT_NE(r.err.find("s" + std::to_string(i) + ".json: frame at canvas place"), std::string::npos) << r.err;
  }
  EXPECT_EQ(count(r.err, "lies outside the 10010 x 1210 canvas; member skipped"), 2u) << r.err;
  EXPECT_NE(r.err.find("1 placed, 1 registered, 2 skipped"), std::string::npos) << r.err;
  EXPECT_EQ(lines(readText(work / "registration.csv")).size(), 2u);  // header and s1
  EXPECT_TRUE(fs::exists(work / kResult));

  // The viewer names the cause: the canvas edge, not the search window.
  const std::string page = readText(work / "viewer" / "index.html");
  EXPECT_EQ(count(page, "outside the canvas"), 2u);
  EXPECT_EQ(count(page, "search window smaller"), 0u);
}

// Two sidecars at (20.2, 20) and (19.8, 20.3) share the key (20, 20): the
// catalogue keeps the path read last, so that image is read twice and the
// other never. The trace stays as it was; a warning and status 3 say so.
TEST_F(Bounds, SnapshotsSharingAKeyAreNamedAndTheRunSaysSo) {
  fixtures::writeSnapshot(snapshots, "p", cut(100, 100), 20.2, 20, 20, 16);
  fixtures::writeSnapshot(snapshots, "q", cut(100, 105), 19.8, 20.3, 20, 16);
  fixtures::writeSnapshot(snapshots, "far", cut(2000, 100), 200, 20, 20, 16);
  const ProcessResult r = run({"--no-preview", "--frame-size", "200x160"});
  EXPECT_EQ(r.status, 3) << r.err;
  // Whichever was read last stands: its image is in the trace twice.
  const bool pStands = count(r.out, "/p.png\n") == 2;
  ASSERT_EQ(count(r.out, pStands ? "/p.png\n" : "/q.png\n"), 2u) << r.out;
  EXPECT_EQ(count(r.out, pStands ? "/q.png\n" : "/p.png\n"), 0u) << r.out;
  const std::string left = pStands ? "q.json" : "p.json", stands = pStands ? "p.json" : "q.json";
  ASSERT_EQ(count(r.err, "catalogue key"), 1u) << r.err;
  const std::regex warning("cylmosaic: warning: [^\n]*/" + left +
                           ": its position has the catalogue key \\(20, 20\\) of [^\n]*/" + stands +
                           ", read later, whose image stands for both; snapshot left out\n");
  EXPECT_TRUE(std::regex_search(r.err, warning)) << r.err;
  EXPECT_TRUE(fs::exists(work / kResult));
}

struct OversizedSidecar {
  const char* name;
  std::function<void(const fs::path&)> make;
  const char* size;
};

void PrintTo(const OversizedSidecar& c, std::ostream* os) { *os << c.name; }

class OversizedSidecars : public Bounds, public ::testing::WithParamInterface<OversizedSidecar> {};

// A 100 MB sidecar took 4.9 GB and half a minute; a sparse 20 GB one grew
// without bound. Both are refused by their size before they are parsed.
TEST_P(OversizedSidecars, AreRefusedByTheirSize) {
  writeSmallSet();
  GetParam().make(snapshots / "zz.json");
  const ProcessResult r = run({"--no-preview", "--frame-size", "200x160"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  const auto errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  EXPECT_NE(errLines[0].find("zz.json: sidecar of " + std::string(GetParam().size) +
                             " bytes is larger than the 1048576 bytes a sidecar may have"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(work / kResult));
  EXPECT_TRUE(fs::is_empty(work / "hodnotenie"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OversizedSidecars,
    ::testing::Values(
        OversizedSidecar{"OneByteOverTheLimit",
                         [](const fs::path& f) {
                           std::string text = R"({"depthPos": {"x": 1, "y": 2}})";
                           text += std::string((1u << 20) + 1 - text.size(), ' ');
                           writeText(f, text);
                         },
                         "1048577"},
        OversizedSidecar{"SparseTwentyGigabytes",
                         [](const fs::path& f) {
                           writeText(f, "{}");
                           fs::resize_file(f, 20ull << 30);
                         },
                         "21474836480"}),
    fixtures::ByName());

TEST_F(Bounds, SidecarAtTheLimitIsRead) {
  writeSmallSet();
  std::string text = R"({"depthPos": {"x": 100, "y": 5}, "rectangle": {"w": 20, "h": 16}})";
  text += std::string((1u << 20) - text.size(), ' ');
  writeText(snapshots / "zz.json", text);
  writeText(snapshots / "zz.png", readText(snapshots / "c.png"));
  const ProcessResult r = run({"--no-preview", "--frame-size", "200x160"});
  EXPECT_EQ(r.status, 0) << r.err;
}

// A 1 MB PNG that declared 32768 x 32767 pixels cost 1.2 GB and seconds
// per frame to decode; it is skipped from its header.
TEST_F(Bounds, ImageDeclaringFarMorePixelsThanAFrameIsSkipped) {
  writeSmallSet();
  writeText(snapshots / "b.png", pngDeclaring(32768, 32767));
  const ProcessResult r = run({"--no-preview", "--frame-size", "200x160"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("b.png: image declares 32768 x 32767 pixels, more than 64 times the 200 x 160 "
                       "frame; member skipped"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("1 placed, 0 registered, 1 skipped"), std::string::npos) << r.err;
}

// The run under an address-space limit. AddressSanitizer reserves far more
// address space than any such limit.
class UnderLimit : public Bounds {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    SKIP_NOT_RUNNABLE() << "AddressSanitizer reserves far more address space than the limit";
#endif
    if (!haveProgram("prlimit")) SKIP_UNLESS_PROVIDED() << "prlimit is not installed";
  }
  ProcessResult runLimited(const std::string& bytes, std::vector<std::string> args) const {
    args.insert(args.begin(), {"prlimit", "--as=" + bytes, CYLMOSAIC_EXE, "--no-preview"});
    args[0] = "/usr/bin/prlimit";
    return fixtures::runProcess(args, work);
  }
};

// A canvas of 1,109,570 columns goes out as a TIFF, whose writer wants
// some 1.9 GB more than the walk: refused up front, not out of memory (with
// a raw library warning) at the end.
TEST_F(UnderLimit, AWideCanvasWhoseTiffWriterCannotFitIsRefusedUpFront) {
  const double footprint = 360.0 * 64 / 1109506;
  fixtures::writeSnapshot(snapshots, "a", fixtures::texture({64, 48}, 3), 1, 2, footprint, 48);
  fixtures::writeSnapshot(snapshots, "b", fixtures::texture({64, 48}, 4), 100, 10, footprint, 48);
  const ProcessResult r =
      runLimited("1500000000", {"--frame-size", "64x48", "--memory-budget", "0", "--lookup", "1,2"});
  EXPECT_EQ(r.status, 2) << r.err;
  const auto errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  EXPECT_NE(errLines[0].find("canvas of 1109570 x 106 pixels"), std::string::npos) << errLines[0];
  EXPECT_NE(errLines[0].find("; then the TIFF writer "), std::string::npos) << errLines[0];
  EXPECT_EQ(r.err.find("VIPS"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work / "result0GIOJSDFI.tif"));
}

// 1000 x 20000 frames make a 0.9 GB canvas, which the machine's memory
// holds, but the work on their 3008 x 60032 search windows takes gigabytes
// more: refused up front, naming the sizes and the limit, with nothing written.
TEST_F(UnderLimit, RunThatCannotFitIsRefusedUpFront) {
  writeSmallSet();
  // The canvas is kept in memory, as it fits the budget this asks for.
  const ProcessResult r = runLimited("3000000000", {"--frame-size", "1000x20000", "--memory-budget", "0"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "\n");
  const auto errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  const std::regex line(
      "cylmosaic: error: .*/b\\.json: canvas of 19000 x 48000 pixels with 1000 x 20000 frames needs "
      "about [0-9.]+ MB at its peak \\(canvas 869\\.8 MB, search windows [0-9.]+ MB, frames [0-9.]+ MB, "
      "queued images [0-9.]+ MB, libraries and threads [0-9.]+ MB\\), more than the [0-9.]+ MB this "
      "process may use \\(address-space limit\\); footprint 20 x 16 .*largest depth 6\\.4");
  EXPECT_TRUE(std::regex_match(errLines[0], line)) << errLines[0];
  EXPECT_FALSE(fs::exists(work / kResult));
  EXPECT_FALSE(fs::exists(work / "0.log"));
  EXPECT_TRUE(fs::is_empty(work / "hodnotenie"));
}

TEST_F(UnderLimit, RunThatFitsTheSameLimitIsBuilt) {
  writeSmallSet();
  const ProcessResult r = runLimited("3000000000", {"--frame-size", "200x160"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(work / kResult));
}

// A canvas too large for one sidecar's depth blamed whichever sidecar was
// read last; now the deepest is named (with the footprint's, when another).
TEST_F(Bounds, TooDeepACanvasNamesTheDeepestSidecar) {
  writeSmallSet();
  for (int i = 0; i < 6; ++i) {
    fixtures::writeSidecar(snapshots / ("m" + std::to_string(i) + ".json"), 30 + 40 * i, 3, 20, 16);
  }
  // More rows than any canvas, in memory or on disk, may have.
  fixtures::writeSidecar(snapshots / "deep.json", 50, 1e9, 20, 16);
  const ProcessResult r = run({"--no-preview", "--frame-size", "200x160"});
  EXPECT_EQ(r.status, 2) << r.err;
  const auto errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  EXPECT_EQ(errLines[0].find("cylmosaic: error: " + (snapshots / "deep.json").string() +
                             ": canvas of 3800 x 10000000320 pixels is too large"),
            0u)
      << r.err;
  EXPECT_NE(errLines[0].find("largest depth 1000000000"), std::string::npos) << r.err;
}

// A failure once outputs are written (here an allocation that fails in the
// middle of a registration) is an output failure naming the member and the
// stage, not "bad input, nothing written".
TEST(MidRunFailure, IsAnOutputFailureNamingTheMemberAndTheStage) {
  fixtures::Layout layout("cylmosaic-midrun");
  layout.writeSmallSet();
  std::ostringstream trace, diagnostics;
  PointBase base(trace, diagnostics);
  base.settings.outputDirectory = layout.work;
  base.settings.overlap = false;
  base.display = [](const std::string&, const cv::Mat&) { throw std::bad_alloc(); };
  ASSERT_EQ(base.load(layout.snapshots.string()), 0);
  try {
    base.patternMatchTry(200, 160);
    FAIL() << "the run went on";
  } catch (const cylmosaic::RunError& e) {
    EXPECT_EQ(e.failure(), cylmosaic::Failure::OutOfMemory);
    EXPECT_EQ(cylmosaic::app::exitStatusOf(e), cylmosaic::kExitWriteFailed);
    const std::string message = e.what();
    EXPECT_NE(message.find("b.json: out of memory while composing its 200 x 160 frame in a search "
                           "window of up to 640 x 384"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("no mosaic written"), std::string::npos) << message;
  }
  EXPECT_TRUE(fs::exists(layout.work / "0.log"));
  EXPECT_FALSE(fs::exists(layout.work / kResult));
}

// Where few threads may be started (a small process limit, as in small
// containers), the image library's pool used to abort the process. The run
// is made under another user, since the process limit does not bind root.
class FewThreads : public Bounds, public ::testing::WithParamInterface<int> {};

TEST_P(FewThreads, RunFallsBackToFewerAndFinishes) {
  if (::geteuid() != 0) SKIP_UNLESS_PROVIDED() << "setting another user's process limit needs root";
  if (!haveProgram("setpriv") || !haveProgram("prlimit")) SKIP_UNLESS_PROVIDED() << "setpriv or prlimit missing";
  const fs::path tool = fixtures::reachableCopy(CYLMOSAIC_EXE);
  if (tool.empty()) SKIP_UNLESS_PROVIDED() << "no copy of " << CYLMOSAIC_EXE << " that another user can reach";
  writeSmallSet();
  // The other user reads the set and writes the outputs.
  fixtures::openToOthers(root.path());
  std::vector<std::string> env;
#if defined(__SANITIZE_ADDRESS__)
  // LeakSanitizer's check at exit starts a thread of its own, which the
  // smallest limit refuses as well.
  env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
  const ProcessResult r = fixtures::runProcess(
      fixtures::asOtherUser({"/usr/bin/prlimit", "--nproc=" + std::to_string(GetParam()), tool.string(),
                             "--no-preview", "--frame-size", "200x160"}),
      work, env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cylmosaic: note: only "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("further threads the run wants can be started; running with"), std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::exists(work / kResult));
  EXPECT_EQ(lines(readText(work / "registration.csv")).size(), 2u);
}

// Even one core wants two threads (the frame reader and the image writer),
// so both limits fall short everywhere.
INSTANTIATE_TEST_SUITE_P(ProcessLimits, FewThreads, ::testing::Values(1, 2),
                         fixtures::nameFrom([](int n) { return "nproc" + std::to_string(n); }));

// A display lost in the middle of a run (the X server killed while the
// previews are open) ended the run with status 1 and no mosaic: the window
// system ends the process whose connection breaks. The previews go off
// with a warning, and the run writes its mosaic.
TEST_F(Bounds, LostDisplayTurnsThePreviewsOffAndTheRunGoesOn) {
  if (!haveProgram("Xvfb")) SKIP_UNLESS_PROVIDED() << "Xvfb is not installed";
  const cv::Mat strip = fixtures::texture({200 + 80 * 16, 300}, 8);
  for (int i = 0; i < 16; ++i) {
    fixtures::writeSnapshot(snapshots, "s" + std::to_string(100 + i), strip(cv::Rect(80 * i, 40, 200, 160)),
                            10 + 8 * i, 5, 20, 16);
  }
  // The server writes the display number it picked on its standard output.
  fixtures::BackgroundProcess server(
      {"/bin/sh", "-c", "exec Xvfb -displayfd 1 -nolisten tcp -screen 0 1280x1024x24"}, root.path());
  std::string display;
  for (int i = 0; i < 400 && display.empty() && server.running(); ++i) {
    const std::string out = server.output();
    if (!out.empty() && out.back() == '\n') display = ":" + out.substr(0, out.size() - 1);
    ::usleep(25 * 1000);
  }
  ASSERT_FALSE(display.empty()) << "Xvfb did not start";
  fixtures::BackgroundProcess tool({CYLMOSAIC_EXE, "--frame-size", "200x160"}, work,
                                   {"DISPLAY=" + display});
  // Killed once a few frames were shown, while the run goes on.
  bool shown = false;
  for (int i = 0; i < 2000 && !shown && tool.running(); ++i) {
    shown = fs::exists(work / "hodnotenie/2src.png");
    if (!shown) ::usleep(5 * 1000);
  }
  ASSERT_TRUE(shown) << "the run ended before its third frame: " << tool.wait().err;
  ASSERT_TRUE(tool.running()) << "the run ended before the display was lost";
  ::kill(server.pid(), SIGKILL);
  const ProcessResult x = server.wait();
  ASSERT_EQ(x.status, 128 + SIGKILL) << "the kill did not land";
  const ProcessResult r = tool.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cylmosaic: warning: the preview windows are gone (display lost); previews off\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(count(r.out, "Location in roi X:"), 15u);
  EXPECT_EQ(lines(readText(work / "registration.csv")).size(), 16u);
  EXPECT_TRUE(fs::exists(work / kResult));
}

}  // namespace
