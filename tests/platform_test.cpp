// Machine limits and the run's temporary files.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <vips/vips.h>

#include "platform/resources.h"
#include "platform/temporaries.h"
#include "platform/vips.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using namespace cylmosaic::platform;

// Checks the helpers that turn kernel text into byte limits, the files written under a temporary
// name until they take their final one, and the one-line form of the image library's errors. The
// file tests each work in a fresh directory, so counting or probing its entries shows exactly what
// a write, a drop or a sweep left behind.
TEST(Resources, KernelTextsAreRead) {
  // The kernel's kB is 1024 bytes, so 2048 kB must come back as 2097152. The MemTotal line in
  // front shows that the value is picked by its key, not by position.
  EXPECT_DOUBLE_EQ(meminfoAvailable("MemTotal: 100 kB\nMemAvailable:   2048 kB\n"), 2048.0 * 1024);
  EXPECT_DOUBLE_EQ(meminfoAvailable("MemTotal: 100 kB\n"), 0);
  EXPECT_DOUBLE_EQ(statusVmSize("Name:\tx\nVmPeak:\t 9 kB\nVmSize:\t    16 kB\n"), 16.0 * 1024);
  EXPECT_DOUBLE_EQ(cgroupLimit("max\n"), 0);
  // This is 2^63 rounded down to a multiple of 4096, a huge number that must read as 0, just as
  // "max" does.
  EXPECT_DOUBLE_EQ(cgroupLimit("9223372036854771712\n"), 0);  // v1's "no limit"
  EXPECT_DOUBLE_EQ(cgroupLimit("536870912\n"), 536870912.0);
  EXPECT_DOUBLE_EQ(cgroupLimit(""), 0);
}

TEST(Resources, TheMachineGivesSomething) {
  const MemoryBound memory = usableMemory();
  EXPECT_GT(memory.bytes, 0);
  EXPECT_FALSE(memory.source.empty());
}

TEST(TemporaryFile, CommitReplacesTheFinalNameAndNothingIsLeft) {
  fixtures::TempDir dir;
  const fs::path target = dir / "result.png";
  fixtures::writeText(target, "old");
  EXPECT_EQ(writeFileAtomically(target.string(), "new bytes"), "");
  EXPECT_EQ(fixtures::readText(target), "new bytes");
  // The one entry is the target itself; a leftover temporary would make the count 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// A link planted at the final name is replaced, never written through.
TEST(TemporaryFile, ALinkAtTheFinalNameIsReplacedNotFollowed) {
  fixtures::TempDir dir;
  const fs::path victim = dir / "victim.txt";
  fixtures::writeText(victim, "precious");
  const fs::path target = dir / "registration.csv";
  fs::create_symlink(victim, target);
  EXPECT_EQ(writeFileAtomically(target.string(), "report"), "");
  EXPECT_EQ(fixtures::readText(victim), "precious");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(fixtures::readText(target), "report");
}

TEST(TemporaryFile, DroppedWithoutCommitLeavesNothing) {
  fixtures::TempDir dir;
  std::string error;
  std::string path;
  {
    auto file = TemporaryFile::create((dir / "a.png").string(), error);
    ASSERT_TRUE(file) << error;
    // The path is copied out because the file object ends with this block, and the checks below
    // need the name after that.
    path = file->path();
    EXPECT_TRUE(isTemporaryName(fs::path(path).filename().string(), "a.png"));
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir / "a.png"));
}

TEST(TemporaryFile, CreateReportsAMissingDirectory) {
  fixtures::TempDir dir;
  std::string error;
  EXPECT_FALSE(TemporaryFile::create((dir / "no" / "a.png").string(), error));
  EXPECT_NE(error.find("cannot create"), std::string::npos) << error;
}

// The sweep removes what a killed run left, keeps what a live run holds,
// and touches nothing else.
TEST(TemporaryFile, SweepRemovesOnlyUnlockedTemporariesOfTheNamedFiles) {
  fixtures::TempDir dir;
  fixtures::writeText(dir / "result.png.tmp-AbC123", "stale");
  fixtures::writeText(dir / "other.png.tmp-AbC123", "not ours");
  // Eight characters follow ".tmp-" here, against six in the names that count as temporaries.
  fixtures::writeText(dir / "result.png.tmp-toolong1", "not a temporary name");
  std::string error;
  // Has to stay in scope until the sweep is over: its hold on the file is what sets it apart from
  // the stale one.
  auto live = TemporaryFile::create((dir / "result.png").string(), error);
  ASSERT_TRUE(live) << error;

  EXPECT_EQ(sweepStaleTemporaries(dir.path().string(), {"result.png", "registration.csv"}), 1);
  EXPECT_FALSE(fs::exists(dir / "result.png.tmp-AbC123"));
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_TRUE(fs::exists(dir / "other.png.tmp-AbC123"));
  EXPECT_TRUE(fs::exists(dir / "result.png.tmp-toolong1"));
}

// The image library ends its messages with a newline, and keeps them for
// the next error: one line, no trailing blank, and the buffer is emptied.
TEST(VipsErrors, AreOneLineWithoutTrailingBlanks) {
  ensureVips();
  // Leaves a message in the library's buffer, so the last check has something to find emptied. The
  // expected text holds only the exception's words, not "first".
  vips_error("cylmosaic-test", "%s", "first");
  EXPECT_EQ(vipsErrorText(std::runtime_error("tiffsave: cannot write\nbecause \n")),
            "tiffsave: cannot write because");
  EXPECT_STREQ(vips_error_buffer(), "");
}
