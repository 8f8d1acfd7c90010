// An earlier viewer replaced by a new one: swapped in one step, or set
// aside and put back; with any step made to fail, the earlier one is never
// lost.

#include <gtest/gtest.h>

#include <stdio.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "viewer/replace.h"

namespace fs = std::filesystem;
namespace viewer = cylmosaic::viewer;

namespace {

const std::string kAside = ".viewer.old-";

struct Folders {
  fixtures::TempDir dir{"cylmosaic-replace"};
  fs::path fresh = dir / ".viewer.tmp-abcdef";
  fs::path target = dir / "viewer";
  Folders() {
    fixtures::writeText(fresh / "index.html", "new");
    fixtures::writeText(target / "index.html", "earlier");
  }
  std::vector<fs::path> setAside() const {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir.path())) {
      if (e.path().filename().string().rfind(kAside, 0) == 0) found.push_back(e.path());
    }
    return found;
  }
};

// The system's rename, with the steps listed in `failing` (counted from 0)
// failing with EIO and the exchange refused as unsupported when asked.
viewer::RenameCall failingRename(std::vector<int> failing, bool noExchange, std::vector<std::string>* calls) {
  auto step = std::make_shared<int>(0);
  return [=](const std::string& from, const std::string& to, unsigned flags) {
    const int k = (*step)++;
    if (calls) calls->push_back(fs::path(from).filename().string() + ">" + fs::path(to).filename().string() +
                                (flags ? "x" : ""));
    if (noExchange && (flags & RENAME_EXCHANGE)) {
      errno = EINVAL;
      return -1;
    }
    for (int f : failing) {
      if (f == k) {
        errno = EIO;
        return -1;
      }
    }
    return viewer::systemRename(from, to, flags);
  };
}

TEST(ViewerReplace, ExchangedInOneStep) {
  Folders f;
  const viewer::Replacement r = viewer::replaceFolder(f.fresh, f.target, kAside);
  ASSERT_EQ(r.error, "");
  EXPECT_TRUE(r.exchanged);
  EXPECT_EQ(fixtures::readText(f.target / "index.html"), "new");
  EXPECT_EQ(fixtures::readText(f.fresh / "index.html"), "earlier");  // the caller removes it
  EXPECT_TRUE(f.setAside().empty());
}

TEST(ViewerReplace, NothingEarlierIsAPlainRename) {
  Folders f;
  fs::remove_all(f.target);
  const viewer::Replacement r = viewer::replaceFolder(f.fresh, f.target, kAside);
  ASSERT_EQ(r.error, "");
  EXPECT_FALSE(r.exchanged);
  EXPECT_EQ(fixtures::readText(f.target / "index.html"), "new");
  EXPECT_FALSE(fs::exists(f.fresh));
}

struct StepCase {
  const char* name;
  std::vector<int> failing;  // steps after the refused exchange: 1 set aside, 2 move in, 3 move back
  const char* targetHolds;   // "new", "earlier" or "" (nothing)
  const char* errorHolds;    // "" for success
  bool earlierSetAside;      // the earlier viewer waits in a set-aside folder
};

class ViewerReplaceSteps : public testing::TestWithParam<StepCase> {};

// The earlier viewer was moved aside into a temporary folder that the
// failure's clean-up (a throwing rename back) then removed with it.
TEST_P(ViewerReplaceSteps, TheEarlierViewerIsNeverLost) {
  const StepCase c = GetParam();
  Folders f;
  std::vector<std::string> calls;
  const viewer::Replacement r =
      viewer::replaceFolder(f.fresh, f.target, kAside, failingRename(c.failing, true, &calls));
  EXPECT_FALSE(r.exchanged);
  if (*c.errorHolds) {
    EXPECT_NE(r.error.find(c.errorHolds), std::string::npos) << r.error;
  } else {
    EXPECT_EQ(r.error, "");
  }
  if (*c.targetHolds) {
    EXPECT_EQ(fixtures::readText(f.target / "index.html"), c.targetHolds);
  } else {
    EXPECT_FALSE(fs::exists(f.target));
  }
  const std::vector<fs::path> aside = f.setAside();
  if (c.earlierSetAside) {
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(fixtures::readText(aside[0] / "index.html"), "earlier");
    EXPECT_NE(r.error.find(aside[0].string()), std::string::npos) << r.error;
    // The next run puts it back.
    EXPECT_TRUE(viewer::restoreSetAside(f.dir.path(), f.target, kAside));
    EXPECT_EQ(fixtures::readText(f.target / "index.html"), "earlier");
  } else {
    EXPECT_TRUE(aside.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ViewerReplaceSteps,
    testing::Values(StepCase{"allWork", {}, "new", "", false},
                    StepCase{"setAsideFails", {1}, "earlier", "cannot move the earlier viewer aside", false},
                    StepCase{"moveInFails", {2}, "earlier", "into place", false},
                    StepCase{"moveBackFailsToo", {2, 3}, "", "is kept in", true}),
    [](const testing::TestParamInfo<StepCase>& p) { return std::string(p.param.name); });

TEST(ViewerReplace, SetAsideFolderPutBackOnlyWhereNothingStands) {
  fixtures::TempDir dir("cylmosaic-replace");
  fixtures::writeText(dir / (kAside + "q1w2e3") / "index.html", "earlier");
  fs::create_directories(dir / (kAside + "zzzzzz"));  // an empty one holds nothing
  fixtures::writeText(dir / "viewer/index.html", "current");
  EXPECT_FALSE(viewer::restoreSetAside(dir.path(), dir / "viewer", kAside));
  EXPECT_EQ(fixtures::readText(dir / "viewer/index.html"), "current");
  fs::remove_all(dir / "viewer");
  EXPECT_TRUE(viewer::restoreSetAside(dir.path(), dir / "viewer", kAside));
  EXPECT_EQ(fixtures::readText(dir / "viewer/index.html"), "earlier");
  EXPECT_FALSE(viewer::restoreSetAside(dir.path(), dir / "viewer", kAside));
}

}  // namespace
