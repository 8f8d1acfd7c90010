// The stages on a real one-node Slurm started on this machine: the outputs
// of scripts/slurm-run are those of the run in one process, byte for byte,
// also when one task of an array is cancelled while it runs and requeued.
// Skipped, with the reason, where the daemons cannot start (no root, no
// Slurm installed).

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <thread>

#include "support/fixtures.h"
#include "support/skips.h"

namespace fs = std::filesystem;
using fixtures::ProcessResult;

namespace {

const std::string kScripts = std::string(CYLMOSAIC_SOURCE_DIR) + "/scripts/";

// The cluster of one test: started in a folder of its own, stopped (every
// daemon it started) when the test ends.
class LocalSlurm {
 public:
  explicit LocalSlurm(const fs::path& dir) : dir_(dir) {
    const ProcessResult r = fixtures::runProcess({"/bin/bash", kScripts + "slurm-local", "start", dir.string(), "4", "4000"},
                                                 dir.parent_path());
    started_ = r.status == 0;
    reason_ = r.err;
    conf_ = (dir / "slurm.conf").string();
  }
  ~LocalSlurm() { fixtures::runProcess({"/bin/bash", kScripts + "slurm-local", "stop", dir_.string()}, dir_.parent_path()); }
  bool started() const { return started_; }
  const std::string& reason() const { return reason_; }
  std::vector<std::string> env() const {
    return {"SLURM_CONF=" + conf_, "CYLMOSAIC_BUILD=" + fs::path(CYLMOSAIC_EXE).parent_path().string(),
            "CYLMOSAIC_SLURM_POLL=0.3"};
  }

 private:
  fs::path dir_;
  bool started_ = false;
  std::string reason_;
  std::string conf_;
};

std::vector<std::string> toolOptions(const fs::path& snapshots, const fs::path& out) {
  return {"--no-preview", "--input", snapshots.string(), "--frame-size", "400x300", "--registration", "global",
          "--output-dir", out.string()};
}

std::vector<std::string> slurmRun(int bands, const fs::path& snapshots, const fs::path& out) {
  std::vector<std::string> args{"/bin/bash", kScripts + "slurm-run", "--bands", std::to_string(bands), "--cpus", "1",
                                "--mem", "400M", "--solve-mem", "800M"};
  for (const std::string& o : toolOptions(snapshots, out)) args.push_back(o);
  return args;
}

void expectSameOutputs(const fs::path& expected, const fs::path& got, const std::string& what) {
  const auto a = fixtures::snapshotFiles(expected), b = fixtures::snapshotFiles(got);
  EXPECT_EQ(a.size(), b.size()) << what;
  for (const auto& [name, bytes] : a) {
    EXPECT_TRUE(b.count(name) && b.at(name) == bytes) << what << ": " << name;
  }
}

TEST(SlurmCluster, StagedRunsAreTheRunInOneProcessEvenWithATaskCancelled) {
  if (::geteuid() != 0) {
    SKIP_UNLESS_PROVIDED() << "the one-node Slurm runs its daemons as root (the test command runs as root); not root here";
  }
  fixtures::TempDir root("cylmosaic-slurm");
  const fs::path snapshots = root / "set/snapshots";
  ASSERT_EQ(fixtures::runProcess({CYLMOSAIC_SAMPLE_EXE, "--out", snapshots.string(), "--cols", "6", "--rows", "4",
                                  "--seed", "4", "--frame", "400x300", "--subpixel", "--perturb", "0.5,0.5"},
                                 root.path())
                .status,
            0);
  std::vector<std::string> single{CYLMOSAIC_EXE};
  for (const std::string& o : toolOptions(snapshots, root / "one")) single.push_back(o);
  const ProcessResult one = fixtures::runProcess(single, root.path());
  ASSERT_EQ(one.status, 0) << one.err;

  LocalSlurm slurm(root / "slurm");
  if (!slurm.started()) {
    SKIP_UNLESS_PROVIDED() << "the one-node Slurm did not start (scripts/deps installs slurm-wlm and munge): "
                           << slurm.reason();
  }

  // Three bands, every task through the scheduler.
  const ProcessResult three = fixtures::runProcess(slurmRun(3, snapshots, root / "three"), root.path(), slurm.env());
  ASSERT_EQ(three.status, 0) << three.err;
  EXPECT_EQ(three.out, one.out) << "the trace";
  EXPECT_NE(three.err.find("slurm-run: jobs plan "), std::string::npos) << three.err;
  expectSameOutputs(root / "one", root / "three", "3 bands on Slurm");

  // The second compose task waits on its first run until it is cancelled;
  // the script requeues it and the run ends as if nothing had happened.
  std::vector<std::string> env = slurm.env();
  env.push_back(
      "CYLMOSAIC_SLURM_TASK_PRELUDE=if [ \"$SLURM_JOB_NAME\" = cylmosaic-compose ] && [ \"$SLURM_ARRAY_TASK_ID\" = 1 ] "
      "&& [ -z \"$SLURM_RESTART_COUNT\" ]; then touch " + (root / "waiting").string() + "; sleep 120; fi");
  fixtures::BackgroundProcess run(slurmRun(2, snapshots, root / "two"), root.path(), env);
  for (int k = 0; k < 600 && !fs::exists(root / "waiting") && run.running(); ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(fs::exists(root / "waiting")) << "the compose task never started";
  // The job ids are on the script's standard error; the compose array's
  // second task is cancelled by name.
  const ProcessResult queue = fixtures::runProcess(
      {"/usr/bin/squeue", "-h", "-n", "cylmosaic-compose", "-t", "RUNNING", "-o", "%i"}, root.path(), slurm.env());
  const std::smatch m = [&] {
    std::smatch found;
    std::regex_search(queue.out, found, std::regex(R"((\d+)_1\b)"));
    return found;
  }();
  ASSERT_FALSE(m.empty()) << queue.out << queue.err;
  const ProcessResult cancel = fixtures::runProcess({"/usr/bin/scancel", m[0].str()}, root.path(), slurm.env());
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  const ProcessResult two = run.wait();
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_NE(two.err.find("requeued once"), std::string::npos) << two.err;
  EXPECT_EQ(two.out, one.out);
  expectSameOutputs(root / "one", root / "two", "2 bands on Slurm, one task cancelled and requeued");
}

}  // namespace
