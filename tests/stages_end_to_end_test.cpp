// The global mode's stages run one by one, as a batch system would run
// them: the outputs are those of the run in one process, byte for byte, at
// every band count; a stage run again does nothing; a finish refuses a plan
// of other snapshots. The global mosaic against the true surface.

#include <gtest/gtest.h>

#include <regex>

#include "support/fixtures.h"

namespace fs = std::filesystem;
using fixtures::ProcessResult;

namespace {

const std::vector<std::string> kSetOptions{"--cols", "6", "--rows", "4", "--seed", "4", "--frame", "400x300",
                                           "--subpixel", "--perturb", "0.5,0.5"};

struct StagedSet {
  fixtures::TempDir root{"cylmosaic-stages"};
  fs::path snapshots = root / "set/snapshots";

  explicit StagedSet(const std::vector<std::string>& options = kSetOptions) {
    std::vector<std::string> args{CYLMOSAIC_SAMPLE_EXE, "--out", snapshots.string()};
    args.insert(args.end(), options.begin(), options.end());
    const ProcessResult r = fixtures::runProcess(args, root.path());
    if (r.status != 0) throw std::runtime_error("generator failed: " + r.err);
  }

  std::vector<std::string> toolOptions(const fs::path& out) const {
    return {"--no-preview", "--input", snapshots.string(), "--frame-size", "400x300", "--output-dir", out.string()};
  }

  ProcessResult tool(std::vector<std::string> head, const fs::path& out) const {
    head.insert(head.begin(), CYLMOSAIC_EXE);
    const std::vector<std::string> options = toolOptions(out);
    head.insert(head.end(), options.begin(), options.end());
    return fixtures::runProcess(head, root.path());
  }

  // The run in one process.
  ProcessResult single(const fs::path& out) const { return tool({"--registration", "global"}, out); }

  // Every stage in turn; the finish's result.
  ProcessResult staged(const fs::path& out, const fs::path& work, int bands) const {
    const std::string w = work.string();
    auto must = [&](const std::vector<std::string>& head) {
      const ProcessResult r = tool(head, out);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, "") << "only the finish writes the trace";
    };
    must({"stage", "plan", "--work", w, "--bands", std::to_string(bands)});
    for (int k = 0; k < bands; ++k) must({"stage", "links", std::to_string(k), "--work", w});
    must({"stage", "solve", "--work", w});
    // Composed in reverse order: a band does not depend on the others.
    for (int k = bands - 1; k >= 0; --k) must({"stage", "compose", std::to_string(k), "--work", w});
    return tool({"stage", "finish", "--work", w}, out);
  }
};

std::string withoutSeconds(const std::string& summary) {
  return std::regex_replace(summary, std::regex(R"(; [0-9.]+ s;)"), "; T s;");
}

std::map<std::string, std::string> outputsOf(const fs::path& dir) {
  return fixtures::snapshotFiles(dir);
}

TEST(StagedRun, ByteIdenticalToTheRunInOneProcessAtEveryBandCount) {
  const StagedSet set;
  const fs::path one = set.root / "one";
  const ProcessResult single = set.single(one);
  ASSERT_EQ(single.status, 0) << single.err;
  const auto expected = outputsOf(one);
  ASSERT_TRUE(expected.count("result0GIOJSDFI.png"));
  ASSERT_TRUE(expected.count("links.csv"));
  ASSERT_TRUE(expected.count("registration.csv"));
  ASSERT_TRUE(expected.count("hodnotenie/0dst.png"));
  for (int bands : {1, 2, 3, 5}) {
    const fs::path out = set.root / ("staged" + std::to_string(bands));
    const fs::path work = set.root / ("work" + std::to_string(bands));
    const ProcessResult r = set.staged(out, work, bands);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, single.out) << bands << " bands: the trace";
    EXPECT_EQ(withoutSeconds(r.err), withoutSeconds(std::regex_replace(single.err, std::regex(one.string()), out.string())));
    const auto got = outputsOf(out);
    ASSERT_EQ(got.size(), expected.size()) << bands;
    for (const auto& [name, bytes] : expected) {
      ASSERT_TRUE(got.count(name)) << name;
      EXPECT_TRUE(got.at(name) == bytes) << bands << " bands: " << name << " differs";
    }
    // The plan has as many bands as asked.
    EXPECT_TRUE(fs::exists(work / ("part-" + std::to_string(bands - 1) + ".bin")));
    EXPECT_FALSE(fs::exists(work / ("part-" + std::to_string(bands) + ".bin")));
  }
  // More bands than the canvas has tile rows (five): the last ones have
  // nothing to do, and the outputs stay the same.
  const fs::path out = set.root / "staged7";
  ASSERT_EQ(set.staged(out, set.root / "work7", 7).status, 0);
  EXPECT_TRUE(outputsOf(out) == expected);
}

TEST(StagedRun, AStageRunAgainDoesNothingAndAMissingOneIsNamed) {
  const StagedSet set;
  const fs::path out = set.root / "out", work = set.root / "work";
  const std::string w = work.string();
  ASSERT_EQ(set.tool({"stage", "plan", "--work", w, "--bands", "2"}, out).status, 0);
  ASSERT_EQ(set.tool({"stage", "links", "0", "--work", w}, out).status, 0);
  // The solve before every band's links: refused, naming the missing file.
  const ProcessResult early = set.tool({"stage", "solve", "--work", w}, out);
  EXPECT_NE(early.status, 0);
  EXPECT_NE(early.err.find("links-1.bin"), std::string::npos) << early.err;
  EXPECT_FALSE(fs::exists(work / "solve.bin"));
  const auto before = fs::last_write_time(work / "links-0.bin");
  const ProcessResult again = set.tool({"stage", "links", "0", "--work", w}, out);
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.err.find("up to date"), std::string::npos) << again.err;
  EXPECT_EQ(fs::last_write_time(work / "links-0.bin"), before);
  // A finish before the parts are composed writes no mosaic.
  ASSERT_EQ(set.tool({"stage", "links", "1", "--work", w}, out).status, 0);
  ASSERT_EQ(set.tool({"stage", "solve", "--work", w}, out).status, 0);
  const ProcessResult finish = set.tool({"stage", "finish", "--work", w}, out);
  EXPECT_NE(finish.status, 0);
  EXPECT_NE(finish.err.find("part-0.bin"), std::string::npos) << finish.err;
  EXPECT_FALSE(fs::exists(out / "result0GIOJSDFI.png"));
  // Band numbers beyond the plan, and unknown stages, are refused.
  EXPECT_EQ(set.tool({"stage", "compose", "2", "--work", w}, out).status, 2);
  EXPECT_EQ(set.tool({"stage", "merge", "--work", w}, out).status, 2);
  EXPECT_EQ(set.tool({"stage", "links", "--work", w}, out).status, 2);
  EXPECT_EQ(set.tool({"stage", "solve"}, out).status, 2);
}

TEST(StagedRun, AFinishRefusesThePlanOfOtherSnapshots) {
  const StagedSet set;
  const StagedSet other({"--cols", "5", "--rows", "4", "--seed", "9", "--frame", "400x300"});
  const fs::path work = set.root / "work";
  ASSERT_EQ(set.staged(set.root / "out", work, 2).status, 0);
  std::vector<std::string> args{CYLMOSAIC_EXE, "stage", "finish", "--work", work.string()};
  for (const std::string& o : other.toolOptions(other.root / "out")) args.push_back(o);
  const ProcessResult r = fixtures::runProcess(args, other.root.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("planned for other snapshots"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(other.root / "out/result0GIOJSDFI.png"));
}

// The camera options lay frames through a lens and a roll that the stages'
// files do not carry: every stage refuses them before it writes anything.
TEST(StagedRun, EveryStageRefusesTheCameraOptions) {
  const StagedSet set;
  const fs::path work = set.root / "work";
  for (const std::vector<std::string>& stage :
       std::vector<std::vector<std::string>>{{"plan", "--bands", "2"}, {"links", "0"}, {"solve"}, {"compose", "1"}, {"finish"}}) {
    for (const std::vector<std::string>& camera :
         std::vector<std::vector<std::string>>{{"--frame-model", "rigid"}, {"--estimate-lens"}, {"--fit-encoder-scale"}}) {
      std::vector<std::string> head{"stage"};
      head.insert(head.end(), stage.begin(), stage.end());
      head.insert(head.end(), {"--work", work.string()});
      head.insert(head.end(), camera.begin(), camera.end());
      const ProcessResult r = set.tool(head, set.root / "out");
      EXPECT_EQ(r.status, 2) << stage[0] << " " << camera[0] << ": " << r.err;
      EXPECT_NE(r.err.find("work only in a single-process run"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
      EXPECT_FALSE(fs::exists(work)) << stage[0] << " " << camera[0];
      EXPECT_FALSE(fs::exists(set.root / "out/result0GIOJSDFI.png"));
    }
  }
}

// The mosaic of the global mode set beside the true surface: as close as
// the order-dependent blend it replaced (measured 0.540 then, 0.559 now).
TEST(GlobalMosaic, AgreesWithTheTrueSurface) {
  const StagedSet set;
  const fs::path out = set.root / "one";
  ASSERT_EQ(set.single(out).status, 0);
  const ProcessResult r = fixtures::runProcess({CYLMOSAIC_COMPARE_EXE, "--truth", (set.root / "set/ground-truth.json").string(),
                                                "--mosaic", (out / "result0GIOJSDFI.png").string()},
                                               set.root.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GE(fixtures::figure(r.out, R"(ncc ([0-9.]+))"), 0.55) << r.out;
  EXPECT_GE(fixtures::figure(r.out, R"(coverage [0-9]+ of [0-9]+ ([0-9.]+))"), 0.99) << r.out;
}

}  // namespace

namespace {

// The canvas on disk, the TIFF beside the PNG and the viewer's pyramid: the
// finish writes them from the joined parts as the run in one process does
// (the pyramid's properties carry the time they were written).
TEST(StagedRun, DiskCanvasTiffAndViewerAreTheRunInOneProcess) {
  const StagedSet set;
  const std::vector<std::string> extra{"--memory-budget", "1K", "--format", "both", "--viewer"};
  auto run = [&](std::vector<std::string> head, const fs::path& out) {
    head.insert(head.end(), extra.begin(), extra.end());
    return set.tool(head, out);
  };
  const fs::path one = set.root / "one", staged = set.root / "staged", work = set.root / "work";
  fs::create_directories(one);
  fs::create_directories(staged);
  const ProcessResult single = run({"--registration", "global"}, one);
  ASSERT_EQ(single.status, 0) << single.err;
  ASSERT_NE(single.err.find("over the memory budget"), std::string::npos) << single.err;
  for (const std::vector<std::string>& stage :
       {std::vector<std::string>{"plan", "--bands", "2"}, {"links", "0"}, {"links", "1"}, {"solve"}, {"compose", "1"},
        {"compose", "0"}}) {
    std::vector<std::string> head{"stage"};
    head.insert(head.end(), stage.begin(), stage.end());
    head.insert(head.end(), {"--work", work.string()});
    ASSERT_EQ(run(head, staged).status, 0);
  }
  const ProcessResult finish = run({"stage", "finish", "--work", work.string()}, staged);
  ASSERT_EQ(finish.status, 0) << finish.err;
  EXPECT_EQ(finish.out, single.out);
  auto a = fixtures::snapshotFiles(one), b = fixtures::snapshotFiles(staged);
  a.erase("viewer/mosaic_files/vips-properties.xml");
  b.erase("viewer/mosaic_files/vips-properties.xml");
  ASSERT_TRUE(a.count("result0GIOJSDFI.tif"));
  ASSERT_TRUE(a.count("viewer/index.html"));
  EXPECT_EQ(a.size(), b.size());
  for (const auto& [name, bytes] : a) EXPECT_TRUE(b.count(name) && b.at(name) == bytes) << name;
}

}  // namespace
