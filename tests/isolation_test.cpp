// Work that can crash its process runs in a child: what the child says,
// how it ends, and a library that crashes or aborts on a full disk while
// it writes the TIFF or the viewer's pyramid.

#include <gtest/gtest.h>
#include <glib.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "platform/isolated.h"
#include "support/fixtures.h"
#include "support/skips.h"

namespace fs = std::filesystem;
using cylmosaic::platform::IsolatedOutcome;
using cylmosaic::platform::Notes;
using fixtures::ProcessResult;

namespace {

struct ChildCase {
  const char* name;
  std::function<std::string(Notes&)> work;
  std::string failure;  // what the failure text holds ("" for none)
  Notes notes;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream s(text);
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

}  // namespace

class InChild : public ::testing::TestWithParam<ChildCase> {};

TEST_P(InChild, ReportsHowTheWorkEnded) {
  const ChildCase& c = GetParam();
  // Nothing of the child's reaches this process's standard error (a raw
  // "VIPS-WARNING" line once did).
  fixtures::TempDir dir("cylmosaic-child");
  const int saved = ::dup(STDERR_FILENO);
  const int capture = ::open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(capture, 0);
  ::fflush(stderr);
  ::dup2(capture, STDERR_FILENO);
  const IsolatedOutcome outcome = cylmosaic::platform::runInChild(c.work);
  ::fflush(stderr);
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(capture);
  EXPECT_EQ(fixtures::readText(dir / "stderr"), "");
  EXPECT_TRUE(outcome.inChild);
  if (c.failure.empty()) {
    EXPECT_EQ(outcome.failure, "");
  } else {
    EXPECT_NE(outcome.failure.find(c.failure), std::string::npos) << outcome.failure;
  }
  EXPECT_EQ(outcome.notes, c.notes);
}

INSTANTIATE_TEST_SUITE_P(
    Endings, InChild,
    testing::Values(
        ChildCase{"success", [](Notes&) { return std::string(); }, "", {}},
        ChildCase{"notesAndSuccess",
                  [](Notes& n) {
                    n.push_back("fewer threads");
                    n.push_back("two\nlines");
                    return std::string();
                  },
                  "",
                  {"fewer threads", "two lines"}},
        ChildCase{"failureText", [](Notes&) { return std::string("disk full"); }, "disk full", {}},
        ChildCase{"thrown", [](Notes&) -> std::string { throw std::runtime_error("thrown here"); },
                  "thrown here", {}},
        ChildCase{"killed", [](Notes&) -> std::string { ::raise(SIGKILL); return {}; },
                  "its process ended with signal 9", {}},
        ChildCase{"silentExit", [](Notes&) -> std::string { ::_exit(7); },
                  "its process ended with status 7", {}},
        // The text glib prints for a failed assertion ends the failure.
        ChildCase{"assertion",
                  [](Notes&) -> std::string {
                    g_printerr("**\n%s\n", "VIPS:ERROR:dzsave.c:576: assertion failed: (dir->out)");
                    std::abort();
                  },
                  "signal 6, Aborted, after: VIPS:ERROR:dzsave.c:576: assertion failed: (dir->out)", {}},
        // What the child prints on standard error is kept from the run's;
        // its last line tells how a crash came.
        ChildCase{"printedThenKilled",
                  [](Notes&) -> std::string {
                    std::fprintf(stderr, "first line\nSEGV on unknown address\n");
                    std::fflush(stderr);
                    ::raise(SIGKILL);
                    return {};
                  },
                  "signal 9, Killed, after: SEGV on unknown address", {}},
        // A library warning is not printed; a failure after it keeps its own text.
        ChildCase{"warningThenFailure",
                  [](Notes&) -> std::string {
                    g_log("VIPS", G_LOG_LEVEL_WARNING, "%s", "out of memory in a strip");
                    return "cannot write";
                  },
                  "cannot write", {}}),
    [](const testing::TestParamInfo<ChildCase>& p) { return std::string(p.param.name); });

// The child's memory is the parent's at the fork, and what it writes to a
// shared mapping comes back.
TEST(InChildMemory, SeesTheParentsData) {
  const std::string data = "the canvas";
  const IsolatedOutcome outcome = cylmosaic::platform::runInChild(
      [&](Notes&) { return data == "the canvas" ? std::string() : std::string("other data"); });
  EXPECT_EQ(outcome.failure, "");
}

// On a full disk the image library's TIFF writer faults and its folder
// writer aborts (assertion failed: (dir->out)): either took the run with it,
// with no summary and temporaries left. Now each is one error, exit 4, the
// run goes on to its summary, and nothing but the tool's own lines is on
// standard error. The disks are tmpfs mounts of several sizes around the
// point where the library gives up.
struct FullDiskCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> mountOptions;
  const char* failedOutput;  // the output whose error line is expected
};

class FullDisk : public ::testing::TestWithParam<FullDiskCase>, protected fixtures::Layout {
 protected:
  FullDisk() : Layout("cylmosaic-full") {}
};

TEST_P(FullDisk, EndsWithOneErrorAndNoTemporaries) {
  if (::geteuid() != 0) SKIP_UNLESS_PROVIDED() << "needs root to mount a tmpfs";
  const FullDiskCase& c = GetParam();
  const ProcessResult made = fixtures::runProcess(
      {CYLMOSAIC_SAMPLE_EXE, "--out", snapshots.string(), "--cols", "3", "--rows", "3", "--seed", "4"},
      root.path());
  ASSERT_EQ(made.status, 0) << made.err;
  fs::create_directories(root / "scratch");
  for (const std::string& options : c.mountOptions) {
    SCOPED_TRACE(options);
    fixtures::TmpfsMount disk(root / "disk", options);
    if (!disk.mounted()) SKIP_UNLESS_PROVIDED() << "cannot mount a tmpfs: " << disk.error();
    std::vector<std::string> args{"--no-preview", "--output-dir", (disk.dir() / "out").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    for (std::string& a : args) {
      if (a == "SCRATCH") a = (root / "scratch").string();
    }
    const ProcessResult r = run(args);
    EXPECT_EQ(r.status, 4) << r.err;
    bool named = false;
    for (const std::string& line : lines(r.err)) {
      EXPECT_EQ(line.rfind("cylmosaic: ", 0), 0U) << line;
      named = named || line.find(std::string(c.failedOutput)) != std::string::npos;
    }
    EXPECT_TRUE(named) << r.err;
    EXPECT_NE(r.err.find(" snapshots loaded, "), std::string::npos) << r.err;  // the summary
    for (const fs::path& dir : {disk.dir() / "out", root / "scratch"}) {
      EXPECT_TRUE(fixtures::namesIn(dir, [](const std::string& n) {
                    return n.find(".tmp-") != std::string::npos;
                  }).empty());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, FullDisk,
    testing::Values(
        FullDiskCase{"tiff", {"--format", "both"}, {"size=2400k", "size=2900k", "size=3100k"}, "result0GIOJSDFI"},
        // The canvas in a file on another disk; the disk of the outputs fills.
        FullDiskCase{"tiffFromTheCanvasFile",
                     {"--format", "tiff", "--memory-budget", "1", "--scratch-dir", "SCRATCH"},
                     {"size=900k", "size=1200k", "size=1500k"},
                     "result0GIOJSDFI.tif"},
        FullDiskCase{"viewer", {"--viewer"}, {"size=50m,nr_inodes=26", "size=50m,nr_inodes=28"}, "viewer"}),
    [](const testing::TestParamInfo<FullDiskCase>& p) { return std::string(p.param.name); });
