// Folders that must not outlive their run: dropped with their content,
// kept once renamed away, made with the permissions of any output, and
// swept after a killed run only when no live process holds them.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/temporaries.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using cylmosaic::platform::TemporaryFolder;

namespace {

std::unique_ptr<TemporaryFolder> folderIn(const fs::path& dir) {
  std::string error;
  std::unique_ptr<TemporaryFolder> folder = TemporaryFolder::create(dir.string(), ".out.tmp-", error);
  EXPECT_TRUE(folder) << error;
  return folder;
}

}  // namespace

TEST(TemporaryFolders, DroppedWithTheirContentUnlessKept) {
  fixtures::TempDir dir("cylmosaic-folders");
  fs::path dropped, kept;
  {
    const auto a = folderIn(dir.path());
    const auto b = folderIn(dir.path());
    ASSERT_TRUE(a && b);
    dropped = a->path();
    fixtures::writeText(dropped / "files/0/0_0.jpeg", "tile");
    kept = dir / "out";
    fs::rename(b->path(), kept);
    b->keep();
  }
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_TRUE(fs::is_directory(kept));
}

TEST(TemporaryFolders, PermissionsFollowTheUmask) {
  fixtures::TempDir dir("cylmosaic-folders");
  const mode_t before = ::umask(022);
  const auto folder = folderIn(dir.path());
  ::umask(before);
  ASSERT_TRUE(folder);
  EXPECT_EQ(fs::status(folder->path()).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
}

TEST(TemporaryFolders, SweepTakesOnlyWhatNoLiveRunHolds) {
  fixtures::TempDir dir("cylmosaic-folders");
  // What a killed run leaves: nobody holds it.
  fixtures::writeText(dir / ".out.tmp-Ab12Cd/files/0/0_0.jpeg", "tile");
  fixtures::writeText(dir / ".out.tmp-long-name/kept", "not ours: another name");
  const auto live = folderIn(dir.path());
  ASSERT_TRUE(live);
  EXPECT_EQ(cylmosaic::platform::sweepStaleTemporaryFolders(dir.path().string(), {".out.tmp-"}), 1);
  EXPECT_FALSE(fs::exists(dir / ".out.tmp-Ab12Cd"));
  EXPECT_TRUE(fs::exists(dir / ".out.tmp-long-name/kept"));
  EXPECT_TRUE(fs::is_directory(live->path()));
}
