// The real executable with the canvas on disk: the same outputs as in
// memory, the TIFF result, canvases past the PNG's reach, a full disk, and
// the canvas file of a killed run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <thread>
#include <vips/vips8>

#include "platform/vips.h"
#include "support/fixtures.h"
#include "support/skips.h"
#include "support/names.h"
#include "support/vips_region.h"

namespace fs = std::filesystem;
using fixtures::ProcessResult;

namespace {

constexpr const char* kCanvasFilePrefix = "cylmosaic-canvas.raw.tmp-";

std::vector<std::string> canvasFilesIn(const fs::path& dir) {
  return fixtures::namesIn(dir, [](const std::string& name) { return name.rfind(kCanvasFilePrefix, 0) == 0; });
}

// Groups of two overlapping frames at each depth, far apart from each other,
// all at the same angle: a tall, sparse canvas. Positions in footprint units
// of `footprint`; frames of `frame` pixels.
void writeDepthGroups(const fs::path& snapshots, const std::vector<double>& depths,
                      const cv::Size& frame, const cv::Size2d& footprint) {
  const int colScale = static_cast<int>(frame.width / footprint.width);
  const int rowScale = static_cast<int>(frame.height / footprint.height);
  const cv::Point2d step(0.1 * footprint.width, 0.3 * footprint.height);
  const cv::Point shift(static_cast<int>(step.x) * colScale, static_cast<int>(step.y) * rowScale);
  for (std::size_t g = 0; g < depths.size(); ++g) {
    const cv::Mat surface = fixtures::texture(frame + cv::Size(shift), static_cast<unsigned>(7 + g));
    const std::string name = "g" + std::to_string(g);
    fixtures::writeSnapshot(snapshots, name + "a", surface(cv::Rect(cv::Point(), frame)), 20,
                            depths[g], footprint.width, footprint.height);
    fixtures::writeSnapshot(snapshots, name + "b", surface(cv::Rect(shift, frame)),
                            20 + static_cast<int>(step.x), depths[g] + static_cast<int>(step.y),
                            footprint.width, footprint.height);
  }
}

struct Report {
  int number;
  cv::Point matched;
};

std::vector<Report> readReport(const fs::path& csv) {
  std::ifstream in(csv);
  std::string line;
  std::getline(in, line);
  std::vector<Report> rows;
  while (std::getline(in, line)) {
    std::vector<std::string> cells;
    std::stringstream s(line);
    std::string cell;
    while (std::getline(s, cell, ',')) cells.push_back(cell);
    rows.push_back({std::stoi(cells[0]), {std::stoi(cells[4]), std::stoi(cells[5])}});
  }
  return rows;
}


bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

class DiskCanvas : public ::testing::Test, protected fixtures::Layout {
 protected:
  DiskCanvas() : Layout("cylmosaic-storage") {}

  // A second working directory beside the first.
  fs::path otherWork(const std::string& name) const {
    const fs::path dir = root / name;
    fs::create_directories(dir / "hodnotenie");
    return dir;
  }
};

}  // namespace

// Sets of different shapes: a compact grid, and a tall sparse canvas whose
// walk leaves bands behind so that they are released and read back.
struct SetCase {
  const char* name;
  std::vector<std::string> sample;  // generator options; empty: depth groups
  std::vector<std::string> tool;
};

class DiskAndMemory : public DiskCanvas, public ::testing::WithParamInterface<SetCase> {};

TEST_P(DiskAndMemory, GiveTheSameTraceFilesAndStatus) {
  const SetCase& c = GetParam();
  if (c.sample.empty()) {
    writeDepthGroups(snapshots, {10, 5000, 10000, 15000, 20000}, {200, 160}, {90, 16});
  } else {
    std::vector<std::string> args{CYLMOSAIC_SAMPLE_EXE, "--out", (root / "set").string()};
    args.insert(args.end(), c.sample.begin(), c.sample.end());
    const ProcessResult made = fixtures::runProcess(args, root.path());
    ASSERT_EQ(made.status, 0) << made.err;
    fs::remove(snapshots);
    fs::rename(root / "set", snapshots);
  }
  std::vector<std::string> args = c.tool;
  args.insert(args.end(), {"--no-preview", "--lookup", "20,10"});
  const ProcessResult memory = run(args);
  ASSERT_EQ(memory.status, 0) << memory.err;
  args.insert(args.end(), {"--memory-budget", "1"});
  const fs::path diskWork = otherWork("disk");
  const ProcessResult disk = run(args, diskWork);
  EXPECT_EQ(disk.status, memory.status) << disk.err;
  EXPECT_EQ(disk.out, memory.out);
  EXPECT_NE(disk.err.find("over the memory budget"), std::string::npos) << disk.err;
  const auto memoryFiles = fixtures::snapshotFiles(work);
  const auto diskFiles = fixtures::snapshotFiles(diskWork);
  ASSERT_FALSE(memoryFiles.empty());
  EXPECT_EQ(memoryFiles.size(), diskFiles.size());
  for (const auto& [name, bytes] : memoryFiles) {
    const auto other = diskFiles.find(name);
    ASSERT_NE(other, diskFiles.end()) << name;
    EXPECT_TRUE(other->second == bytes) << name << " differs";
  }
  EXPECT_TRUE(canvasFilesIn(diskWork).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Sets, DiskAndMemory,
    testing::Values(SetCase{"grid", {"--cols", "3", "--rows", "3", "--seed", "4"}, {}},
                    SetCase{"tallSparse", {}, {"--frame-size", "200x160"}}),
    fixtures::ByName());

// With both formats the TIFF holds the PNG's pixels.
TEST_F(DiskCanvas, BothFormatsHoldTheSamePixels) {
  writeDepthGroups(snapshots, {10, 40}, {200, 160}, {20, 16});
  for (const char* budget : {"0", "1"}) {
    SCOPED_TRACE(budget);
    const fs::path dir = otherWork(std::string("both-") + budget);
    // What a run killed while writing its TIFF leaves: removed by this one.
    fixtures::writeText(dir / "result0GIOJSDFI.tif.tmp-Xy12Zw", "half a TIFF");
    const ProcessResult r = run({"--no-preview", "--format", "both", "--memory-budget", budget,
                                 "--frame-size", "200x160"},
                                dir);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("mosaic written to result0GIOJSDFI.png and result0GIOJSDFI.tif in "),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(fs::exists(dir / "result0GIOJSDFI.tif.tmp-Xy12Zw"));
    const cv::Mat png = cv::imread((dir / "result0GIOJSDFI.png").string(), cv::IMREAD_UNCHANGED);
    const cv::Mat tiff = cv::imread((dir / "result0GIOJSDFI.tif").string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(png.empty());
    EXPECT_TRUE(same(png, tiff));
    cylmosaic::platform::ensureVips();
    const vips::VImage image = vips::VImage::tiffload((dir / "result0GIOJSDFI.tif").c_str());
    EXPECT_TRUE(same(fixtures::vipsRegion(image, cv::Rect(0, 0, png.cols, png.rows)), png));
  }
}

// With both formats, a PNG that could not be renamed into place left the
// new TIFF beside the earlier registration.csv, and a summary saying no
// mosaic was written. The two are one result: neither is replaced.
TEST_F(DiskCanvas, BothFormatsAreWrittenTogetherOrNotAtAll) {
  writeDepthGroups(snapshots, {10, 40}, {200, 160}, {20, 16});
  for (const char* budget : {"0", "1"}) {
    SCOPED_TRACE(budget);
    const fs::path dir = otherWork(std::string("pair-") + budget);
    fixtures::writeText(dir / "result0GIOJSDFI.png" / "in-the-way", "a folder stands at the PNG's name");
    fixtures::writeText(dir / "result0GIOJSDFI.tif", "an earlier TIFF");
    fixtures::writeText(dir / "registration.csv", "an earlier report\n");
    const ProcessResult r = run({"--no-preview", "--format", "both", "--memory-budget", budget,
                                 "--frame-size", "200x160"},
                                dir);
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("result0GIOJSDFI.png: cannot rename into place"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("result0GIOJSDFI.tif: not written, as the PNG beside it could not be written"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("; no mosaic written"), std::string::npos) << r.err;
    EXPECT_EQ(fixtures::readText(dir / "result0GIOJSDFI.tif"), "an earlier TIFF");
    EXPECT_EQ(fixtures::readText(dir / "registration.csv"), "an earlier report\n");
    EXPECT_TRUE(fixtures::namesIn(dir, [](const std::string& n) { return n.find(".tmp-") != std::string::npos; })
                    .empty());
  }
}

// Over ~15 s on two cores: the TIFF of 424 million pixels takes a while.
class SlowTallCanvas : public DiskCanvas {};

// A canvas past the PNG's million rows is written as a TIFF, and its pixels
// are the canvas's: every registered frame's evaluation image (the canvas
// at the frame's place right after its blend) is found at its place, and
// nothing between the groups.
TEST_F(SlowTallCanvas, AMillionRowsAndMoreAreWrittenAsATiffWithTheRightPixels) {
  // One row and one column per unit: 424 columns, 1,000,114 + 96 rows.
  writeDepthGroups(snapshots, {20, 500000, 1000100}, {64, 48}, {64, 48});
  const ProcessResult r = run({"--no-preview", "--frame-size", "64x48", "--memory-budget", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("too large for PNG"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("canvas 424 x 1000210"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("mosaic written to result0GIOJSDFI.tif in "), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work / "result0GIOJSDFI.png"));
  EXPECT_TRUE(canvasFilesIn(work).empty());

  cylmosaic::platform::ensureVips();
  const vips::VImage image = vips::VImage::tiffload((work / "result0GIOJSDFI.tif").c_str());
  ASSERT_EQ(image.width(), 424);
  ASSERT_EQ(image.height(), 1000210);
  EXPECT_GT(image.get_int("n-pages"), 5);  // a pyramid
  const std::vector<Report> report = readReport(work / "registration.csv");
  ASSERT_EQ(report.size(), 3U);
  for (const Report& row : report) {
    SCOPED_TRACE(row.number);
    const cv::Mat expected = cv::imread(
        (work / "hodnotenie" / (std::to_string(row.number) + "dst.png")).string(), cv::IMREAD_GRAYSCALE);
    ASSERT_EQ(expected.size(), cv::Size(64, 48));
    EXPECT_TRUE(same(fixtures::vipsRegion(image, cv::Rect(row.matched, expected.size())), expected));
  }
  EXPECT_EQ(cv::countNonZero(fixtures::vipsRegion(image, cv::Rect(0, 250000, 424, 64))), 0);
  EXPECT_EQ(cv::countNonZero(fixtures::vipsRegion(image, cv::Rect(0, 750000, 424, 64))), 0);
}

// A canvas on disk goes into an output directory the run makes itself:
// its free space was read from a folder that did not exist yet, and a
// relative name without a parent had no folder above it at all.
class DiskCanvasFreshOutput : public DiskCanvas, public ::testing::WithParamInterface<const char*> {};

TEST_P(DiskCanvasFreshOutput, IsMadeAndHoldsTheResult) {
  writeDepthGroups(snapshots, {10, 40}, {200, 160}, {20, 16});
  const std::string name = GetParam();
  const fs::path output = name == "absolute" ? root / "made" / "here" : fs::path(name);
  const ProcessResult r = run({"--no-preview", "--frame-size", "200x160", "--memory-budget", "1",
                               "--output-dir", output.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path made = output.is_absolute() ? output : work / output;
  EXPECT_TRUE(fs::is_regular_file(made / "result0GIOJSDFI.png"));
  EXPECT_TRUE(fs::is_directory(made / "hodnotenie"));
  EXPECT_TRUE(canvasFilesIn(made).empty());
}

INSTANTIATE_TEST_SUITE_P(Names, DiskCanvasFreshOutput, testing::Values("fresh", "fresh/a/b", "absolute"),
                         [](const testing::TestParamInfo<const char*>& p) {
                           std::string n = p.param;
                           for (char& c : n) c = c == '/' ? '_' : c;
                           return n;
                         });

TEST_F(DiskCanvas, TooLittleScratchSpaceEndsTheRunBeforeAnyOutput) {
  if (::geteuid() != 0) SKIP_UNLESS_PROVIDED() << "needs root to mount a tmpfs";
  fixtures::TmpfsMount scratch(root / "scratch", "size=2m");
  if (!scratch.mounted()) SKIP_UNLESS_PROVIDED() << "cannot mount a tmpfs: " << scratch.error();
  writeDepthGroups(snapshots, {10, 40}, {200, 160}, {20, 16});
  const ProcessResult r = run({"--no-preview", "--frame-size", "200x160", "--memory-budget", "1",
                               "--scratch-dir", scratch.dir().string()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;  // the lookup line only
  ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.err.rfind("cylmosaic: error: " + snapshots.string(), 0), 0U) << r.err;
  EXPECT_NE(r.err.find("canvas of 3800 x 760 pixels (2.8 MB, over the memory budget of 1 bytes)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(scratch.dir().string() +
                       ": not enough free space for the canvas file: it needs 2.8 MB"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(fs::is_empty(scratch.dir()));
  EXPECT_TRUE(fs::is_empty(work / "hodnotenie"));
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
}

// A read-only scratch directory failed only when the canvas file was made,
// with the write-failure status, naming a file that never existed and no
// sizes. It is bad input, found before anything is written.
TEST_F(DiskCanvas, AReadOnlyScratchDirectoryEndsTheRunBeforeAnyOutput) {
  if (::geteuid() != 0) SKIP_UNLESS_PROVIDED() << "needs root for a read-only bind mount";
  const fs::path source = root / "scratch-source", scratch = root / "scratch";
  fs::create_directories(source);
  fs::create_directories(scratch);
  if (::mount(source.c_str(), scratch.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    SKIP_UNLESS_PROVIDED() << "cannot bind-mount here: " << std::strerror(errno);
  }
  struct Unmount {
    fs::path dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{scratch};
  if (::mount(nullptr, scratch.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
    SKIP_UNLESS_PROVIDED() << "cannot make the bind mount read-only: " << std::strerror(errno);
  }
  writeDepthGroups(snapshots, {10, 40}, {200, 160}, {20, 16});
  const ProcessResult r = run({"--no-preview", "--frame-size", "200x160", "--memory-budget", "1",
                               "--scratch-dir", scratch.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  ASSERT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_NE(r.err.find(scratch.string() + ": cannot hold the 2.8 MB (2888000 bytes) canvas file (Read-only file system)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("canvas of 3800 x 760 pixels"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(work / "hodnotenie"));
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
}

TEST_F(DiskCanvas, BadStorageOptionsAreRefusedBeforeAnything) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--memory-budget", "lots"},
        std::vector<std::string>{"--memory-budget", "-5"},
        // Once taken as no option, as 16 bytes and as "always in memory".
        std::vector<std::string>{"--memory-budget", ""},
        std::vector<std::string>{"--memory-budget", "0x10"},
        std::vector<std::string>{"--memory-budget", "0.5"},
        std::vector<std::string>{"--scratch-dir", (root / "absent").string()},
        std::vector<std::string>{"--format", "jpeg"}}) {
    const ProcessResult r = run(args);
    EXPECT_EQ(r.status, 2) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(args[0]), std::string::npos) << r.err;
  }
}

// A run killed outright cannot remove its canvas file; the next run in the
// same place does. The killed run's canvas is over 2^31 bytes: its size must
// not wrap on the way to the choice of memory or disk.
TEST_F(DiskCanvas, TheCanvasFileOfAKilledRunIsRemovedByTheNextRun) {
  writeDepthGroups(snapshots, {10, 7300}, {770, 605}, {30, 20});  // 10010 x 222216
  const std::string exe = CYLMOSAIC_EXE;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::chdir(work.c_str()) != 0) ::_exit(127);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    ::execl(exe.c_str(), exe.c_str(), "--no-preview", "--memory-budget", "1",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Killed once the file has its whole size: it is made first, then sized.
  const std::uintmax_t canvasBytes = 10010ULL * 222216ULL;
  bool seen = false;
  for (int i = 0; i < 3000 && !seen; ++i) {
    const std::vector<std::string> files = canvasFilesIn(work);
    std::error_code ec;
    seen = !files.empty() && fs::file_size(work / files[0], ec) == canvasBytes;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(seen) << "the run made no canvas file";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the run ended before it was killed";
  ASSERT_EQ(canvasFilesIn(work).size(), 1U);
  EXPECT_EQ(fs::file_size(work / canvasFilesIn(work)[0]), canvasBytes);

  // The next run, on a small set, in the same place.
  const fs::path small = root / "small";
  writeDepthGroups(small, {10, 40}, {200, 160}, {20, 16});
  const ProcessResult next = run({"--no-preview", "--input", small.string(), "--frame-size", "200x160"});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.err.find("removed 1 canvas file left by an earlier run"), std::string::npos)
      << next.err;
  EXPECT_TRUE(canvasFilesIn(work).empty());
}

// Long surveys for the benchmark: a grid repeated down the pipe, each copy
// moved by the gap, with images of the surface at their own depth.
TEST_F(DiskCanvas, TheGeneratorRepeatsAGridDownThePipe) {
  const fs::path set = root / "long" / "snapshots";
  const ProcessResult made = fixtures::runProcess(
      {CYLMOSAIC_SAMPLE_EXE, "--out", set.string(), "--cols", "1", "--rows", "2", "--clusters", "3",
       "--cluster-gap", "100", "--perturb", "0,0", "--frame", "200x160", "--footprint", "20x16"},
      root.path());
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_NE(made.err.find("wrote 6 snapshots (3 x 1 x 2, canvas 3800 x 2500)"), std::string::npos)
      << made.err;
  EXPECT_FALSE(fs::exists(set.parent_path() / "surface.png"));
  std::vector<double> depths;
  for (int k = 0; k < 6; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "snap_%07d", k);
    const std::string sidecar = fixtures::readText(set / (std::string(name) + ".json"));
    const auto at = sidecar.find("\"y\" : ");
    ASSERT_NE(at, std::string::npos) << sidecar;
    depths.push_back(std::stod(sidecar.substr(at + 6)));
    EXPECT_EQ(cv::imread((set / (std::string(name) + ".png")).string()).size(), cv::Size(200, 160));
  }
  EXPECT_EQ(depths, (std::vector<double>{10, 18, 110, 118, 210, 218}));
  const cv::Mat first = cv::imread((set / "snap_0000000.png").string(), cv::IMREAD_GRAYSCALE);
  const cv::Mat third = cv::imread((set / "snap_0000002.png").string(), cv::IMREAD_GRAYSCALE);
  EXPECT_GT(cv::countNonZero(first != third), 0);  // the surface 100 units on
}

// The TIFF writer takes rows the run never wrote to be zero without reading
// them: a mode that wrote the canvas outside the rows it declared would
// leave zeros in the TIFF where the PNG has content.
struct ModeCase {
  const char* name;
  std::vector<std::string> tool;
};

class EveryMode : public DiskCanvas, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(EveryMode, TiffHoldsThePngsPixelsInMemoryAndOnDisk) {
  const ProcessResult made = fixtures::runProcess(
      {CYLMOSAIC_SAMPLE_EXE, "--out", (root / "set").string(), "--cols", "4", "--rows", "3", "--seed", "6"},
      root.path());
  ASSERT_EQ(made.status, 0) << made.err;
  fs::remove(snapshots);
  fs::rename(root / "set", snapshots);
  for (const char* budget : {"0", "1"}) {
    SCOPED_TRACE(budget);
    const fs::path dir = otherWork(std::string(GetParam().name) + "-" + budget);
    std::vector<std::string> args = GetParam().tool;
    args.insert(args.end(), {"--no-preview", "--format", "both", "--memory-budget", budget});
    const ProcessResult r = run(args, dir);
    ASSERT_EQ(r.status, 0) << r.err;
    const cv::Mat png = cv::imread((dir / "result0GIOJSDFI.png").string(), cv::IMREAD_UNCHANGED);
    ASSERT_FALSE(png.empty());
    ASSERT_GT(cv::countNonZero(png), 0);
    cylmosaic::platform::ensureVips();
    const vips::VImage image = vips::VImage::tiffload((dir / "result0GIOJSDFI.tif").c_str());
    EXPECT_TRUE(same(fixtures::vipsRegion(image, cv::Rect(0, 0, png.cols, png.rows)), png));
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, EveryMode,
                         testing::Values(ModeCase{"default", {}}, ModeCase{"noOverlap", {"--no-overlap"}},
                                         ModeCase{"global", {"--registration", "global"}},
                                         ModeCase{"globalRigid", {"--registration", "global", "--frame-model", "rigid"}}),
                         fixtures::ByName());
