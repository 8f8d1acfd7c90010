// One run at a time in an output directory: a second run is turned away
// before it writes anything, naming the first; a lock left by a killed run
// stands in no one's way; the lock file goes with the run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/run_lock.h"
#include "support/fixtures.h"
#include "support/skips.h"

namespace fs = std::filesystem;
using fixtures::ProcessResult;

namespace {

constexpr const char* kLock = ".cylmosaic.lock";

class RunLockTest : public ::testing::Test, protected fixtures::Layout {
 protected:
  RunLockTest() : Layout("cylmosaic-lock") { writeSmallSet(); }
  ProcessResult runSmall(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> args{"--no-preview", "--frame-size", "200x160"};
    args.insert(args.end(), extra.begin(), extra.end());
    return run(args);
  }
};

// Holds the lock of a directory as a run does, with a process id of its own choice.
struct HeldLock {
  int fd = -1;
  HeldLock(const fs::path& dir, const std::string& pid) {
    fd = ::open((dir / kLock).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      if (::write(fd, pid.data(), pid.size()) < 0) ::close(fd), fd = -1;
    }
  }
  ~HeldLock() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

TEST_F(RunLockTest, ARunIntoADirectoryInUseIsRefusedBeforeAnything) {
  const std::vector<std::vector<std::string>> cases{{}, {"--output-dir", (root / "out").string()}};
  for (const auto& extra : cases) {
    const fs::path dir = extra.empty() ? work : root / "out";
    SCOPED_TRACE(dir.string());
    fs::create_directories(dir);
    const HeldLock held(dir, "4242\n");
    ASSERT_GE(held.fd, 0);
    const auto before = fixtures::snapshotFiles(dir);
    const ProcessResult r = runSmall(extra);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("another cylmosaic run (process 4242) is writing into this output directory"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(extra.empty() ? std::string("cylmosaic: error: .: ") : dir.string() + ": "),
              std::string::npos)
        << r.err;
    EXPECT_EQ(fixtures::snapshotFiles(dir), before);  // the other run's lock file included
  }
}

// A run killed outright leaves its lock file; nobody holds it any more.
TEST_F(RunLockTest, ALockFileNobodyHoldsDoesNotStandInTheWay) {
  fixtures::writeText(work / kLock, "999999\n");
  const ProcessResult r = runSmall();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(work / kLock));
}

TEST_F(RunLockTest, TheLockFileGoesWithTheRun) {
  const ProcessResult r = runSmall({"--output-dir", (root / "fresh").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(root / "fresh" / kLock));
  EXPECT_TRUE(fs::exists(root / "fresh" / "result0GIOJSDFI.png"));
  const ProcessResult again = runSmall();
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_FALSE(fs::exists(work / kLock));
}

// Two real runs: the first is stopped while it holds the directory, the
// second is turned away naming it, and the first then ends as it would have.
TEST_F(RunLockTest, ASecondRealRunNamesTheFirst) {
  fs::remove_all(snapshots);
  fs::create_directories(snapshots);
  writeLongSet();
  fixtures::BackgroundProcess first({CYLMOSAIC_EXE, "--no-preview", "--frame-size", "200x160"}, work);
  const std::string pid = std::to_string(first.pid());
  bool held = false;
  while (!held && first.running()) {
    std::error_code ec;
    held = fs::exists(work / kLock, ec) && fixtures::readText(work / kLock) == pid + "\n";
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!held) SKIP_NOT_RUNNABLE() << "the first run ended before its lock could be seen";
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  const ProcessResult second = runSmall();
  ::kill(first.pid(), SIGCONT);
  EXPECT_EQ(second.status, 2) << second.err;
  EXPECT_NE(second.err.find("(process " + pid + ")"), std::string::npos) << second.err;
  const ProcessResult ended = first.wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_FALSE(fs::exists(work / kLock));
}

// The signal handler takes the lock file with the temporaries.
TEST_F(RunLockTest, SigtermRemovesTheLockFile) {
  fs::remove_all(snapshots);
  fs::create_directories(snapshots);
  writeLongSet();
  fixtures::BackgroundProcess run({CYLMOSAIC_EXE, "--no-preview", "--frame-size", "200x160"}, work);
  bool held = false;
  while (!held && run.running()) {
    std::error_code ec;
    held = fs::exists(work / kLock, ec);
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!held) SKIP_UNLESS_PROVIDED() << "the run ended before its lock could be seen";
  ::kill(run.pid(), SIGTERM);
  const ProcessResult ended = run.wait();
  if (ended.status == 0) SKIP_UNLESS_PROVIDED() << "the run ended before the signal";
  EXPECT_EQ(ended.status, 143) << ended.err;
  EXPECT_FALSE(fs::exists(work / kLock));
}
