// Options that change how fast a run goes, never what it writes: the stage
// table and the thread count.

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace {

using fixtures::ProcessResult;
using fixtures::TempDir;
namespace fs = std::filesystem;

struct SmallSet {
  TempDir root{"cylmosaic-options"};
  fs::path snapshots = root / "155/2022-11-15_07-18-56/snapshots";

  SmallSet() {
    const ProcessResult r = fixtures::runProcess(
        {CYLMOSAIC_SAMPLE_EXE, "--out", snapshots.string(), "--cols", "3", "--rows", "2", "--seed", "5"},
        root.path());
    if (r.status != 0) throw std::runtime_error("generator failed: " + r.err);
  }

  // Runs the tool into its own folder `name`.
  ProcessResult run(const std::string& name, std::vector<std::string> options) {
    const fs::path dir = root / name;
    fs::create_directories(dir / "hodnotenie");
    std::vector<std::string> args{CYLMOSAIC_EXE, "--no-preview", "--input", snapshots.string()};
    args.insert(args.end(), options.begin(), options.end());
    return fixtures::runProcess(args, dir);
  }
};

TEST(RunOptions, StageTimesAndThreadCountsLeaveEveryOutputAsItIs) {
  SmallSet set;
  const ProcessResult plain = set.run("plain", {});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err.find("cylmosaic: stage"), std::string::npos);
  const auto want = fixtures::snapshotFiles(set.root / "plain");

  const struct {
    const char* name;
    std::vector<std::string> options;
    bool sameScores;  // the FFT thread count changes the estimated plans
  } cases[] = {{"stage-times", {"--stage-times"}, true},
               {"one-thread", {"--threads", "1"}, false},
               {"more-threads-than-cores", {"--threads", "256"}, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = set.run(c.name, c.options);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, plain.out);
    auto got = fixtures::snapshotFiles(set.root / c.name);
    ASSERT_EQ(got.size(), want.size());
    for (const auto& [name, bytes] : want) {
      if (name == "registration.csv" && !c.sameScores) continue;
      EXPECT_TRUE(got.at(name) == bytes) << name;
    }
  }

  // The table goes to standard error only, one line per stage and the
  // blend's path; on x86-64 with AVX2 and FMA that is the vector passes.
  const ProcessResult timed = set.run("timed", {"--stage-times"});
  ASSERT_EQ(timed.status, 0) << timed.err;
  for (const char* stage : {"window edges", "correlation", "blend", "everything else"}) {
    EXPECT_NE(timed.err.find(std::string("cylmosaic: stage ") + stage), std::string::npos) << timed.err;
  }
  EXPECT_NE(timed.err.find("cylmosaic: stage blend path: "), std::string::npos) << timed.err;
#if defined(__x86_64__) && defined(__GNUC__)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    EXPECT_NE(timed.err.find("cylmosaic: stage blend path: fused passes, AVX2 and FMA"), std::string::npos)
        << timed.err;
  }
#endif
}

}  // namespace
