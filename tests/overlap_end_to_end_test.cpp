// The stages made ahead of the main thread (the next window's edge map on
// the worker while a frame registers and blends, the window's distance map)
// leave every output as a run that makes each in turn: on sets whose walk
// has groups ending, members skipped in between and windows over one
// another, at several thread counts and with previews shown.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/skips.h"

namespace {

using fixtures::ProcessResult;
namespace fs = std::filesystem;

struct Set {
  const char* name;
  std::vector<std::string> sample;  // the generator's options beyond --out
};

// The share of window rows the run's stage table says were made ahead.
long long rowsMadeAhead(const std::string& err) {
  const std::string key = "cylmosaic: stage window edge rows made ahead: ";
  const std::size_t at = err.find(key);
  if (at == std::string::npos) return -1;
  return std::atoll(err.c_str() + at + key.size());
}

std::map<std::string, std::string> runInto(const fs::path& snapshots, const fs::path& work,
                                           std::vector<std::string> options, ProcessResult& r,
                                           bool display = false) {
  fs::create_directories(work / "hodnotenie");
  std::vector<std::string> args;
  if (display) args = {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24"};
  args.insert(args.end(), {CYLMOSAIC_EXE, "--input", snapshots.string(), "--stage-times"});
  if (!display) args.push_back("--no-preview");
  args.insert(args.end(), options.begin(), options.end());
  r = fixtures::runProcess(args, work);
  return fixtures::snapshotFiles(work);
}

TEST(OverlapEndToEnd, StagesMadeAheadLeaveEveryOutputAsMadeInTurn) {
  const Set sets[] = {
      // Two groups down the pipe: each group's last member has no next window.
      {"groups", {"--cols", "3", "--rows", "3", "--clusters", "2", "--cluster-gap", "200", "--seed", "4"}},
      // A member without its image between two registered ones.
      {"skipped", {"--cols", "2", "--rows", "7", "--missing-image", "5", "--missing-image", "6",
                   "--seed", "8"}},
      // Small steps: every next window lies over most of the current one.
      {"dense", {"--cols", "2", "--rows", "9", "--step", "4,6", "--seed", "2"}},
  };
  for (const Set& set : sets) {
    SCOPED_TRACE(set.name);
    fixtures::TempDir root("cylmosaic-overlap");
    const fs::path snapshots = root / "155/2022-11-15_07-18-56/snapshots";
    std::vector<std::string> make{CYLMOSAIC_SAMPLE_EXE, "--out", snapshots.string()};
    make.insert(make.end(), set.sample.begin(), set.sample.end());
    const ProcessResult made = fixtures::runProcess(make, root.path());
    ASSERT_EQ(made.status, 0) << made.err;

    ProcessResult inTurn;
    const auto want = runInto(snapshots, root / "in-turn", {"--no-overlap"}, inTurn);
    // 3: members were skipped.
    ASSERT_TRUE(inTurn.status == 0 || inTurn.status == 3) << inTurn.err;
    ASSERT_TRUE(want.count("registration.csv"));
    EXPECT_EQ(rowsMadeAhead(inTurn.err), 0) << inTurn.err;
    for (const std::string threads : {"0", "1", "2"}) {
      SCOPED_TRACE("threads " + threads);
      ProcessResult r;
      const auto got = runInto(snapshots, root / ("ahead-" + threads), {"--threads", threads}, r);
      ASSERT_EQ(r.status, inTurn.status) << r.err;
      EXPECT_EQ(r.out, inTurn.out);
      EXPECT_GT(rowsMadeAhead(r.err), 0) << r.err;
      ASSERT_EQ(got.size(), want.size());
      for (const auto& [name, bytes] : want) EXPECT_TRUE(got.at(name) == bytes) << name;
    }
  }
}

TEST(OverlapEndToEnd, PreviewsShownWithStagesAheadLeaveEveryOutputAsMadeInTurn) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) SKIP_UNLESS_PROVIDED() << "no xvfb-run";
  fixtures::TempDir root("cylmosaic-overlap-previews");
  const fs::path snapshots = root / "155/2022-11-15_07-18-56/snapshots";
  const ProcessResult made = fixtures::runProcess(
      {CYLMOSAIC_SAMPLE_EXE, "--out", snapshots.string(), "--cols", "2", "--rows", "6", "--seed", "3"},
      root.path());
  ASSERT_EQ(made.status, 0) << made.err;
  ProcessResult inTurn, shown;
  const auto want = runInto(snapshots, root / "in-turn", {"--no-overlap"}, inTurn);
  ASSERT_EQ(inTurn.status, 0) << inTurn.err;
  const auto got = runInto(snapshots, root / "shown", {}, shown, true);
  ASSERT_EQ(shown.status, 0) << shown.err;
  ASSERT_EQ(shown.err.find("no display"), std::string::npos) << shown.err;
  EXPECT_GT(rowsMadeAhead(shown.err), 0) << shown.err;
  EXPECT_EQ(shown.out, inTurn.out);
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, bytes] : want) EXPECT_TRUE(got.at(name) == bytes) << name;
}

}  // namespace
