// A canvas file's blocks are all taken before the file is mapped: where
// fallocate is not offered the file was only sized, sparse, and a full disk
// met later through the mapping ended the run with SIGBUS.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "storage/reserve.h"
#include "support/fixtures.h"
#include "support/skips.h"

namespace fs = std::filesystem;
using cylmosaic::storage::Allocate;
using cylmosaic::storage::reserveBlocks;

namespace {

struct ReserveCase {
  const char* name;
  int allocateErrno;   // what the file system's allocation gives: 0 works
  std::uint64_t bytes;
  int expected;        // reserveBlocks's result
  bool allBlocks;      // the file then holds every block of its length
};

std::uint64_t blocksHeld(int fd) {
  struct stat info {};
  ::fstat(fd, &info);
  return static_cast<std::uint64_t>(info.st_blocks) * 512;
}

}  // namespace

class Reserve : public ::testing::TestWithParam<ReserveCase> {};

TEST_P(Reserve, TakesEveryBlockOrSaysWhyNot) {
  const ReserveCase& c = GetParam();
  fixtures::TempDir dir("cylmosaic-reserve");
  const int fd = ::open((dir / "canvas").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  int calls = 0;
  const Allocate allocate = [&](int file, off_t length) {
    ++calls;
    if (c.allocateErrno == 0) return ::fallocate(file, 0, 0, length);
    errno = c.allocateErrno;
    return -1;
  };
  EXPECT_EQ(reserveBlocks(fd, c.bytes, allocate), c.expected);
  EXPECT_EQ(calls, 1);
  if (c.allBlocks) {
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(info.st_size), c.bytes);
    EXPECT_GE(blocksHeld(fd), c.bytes);  // not sparse
    std::vector<char> back(static_cast<std::size_t>(c.bytes), 1);
    ASSERT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
    EXPECT_EQ(std::count(back.begin(), back.end(), 0), static_cast<long>(c.bytes));
  }
  ::close(fd);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, Reserve,
    testing::Values(ReserveCase{"allocated", 0, 3 << 20, 0, true},
                    // Written out as zeros, over several chunks and a part of one.
                    ReserveCase{"notOffered", EOPNOTSUPP, (5 << 20) + 4097, 0, true},
                    ReserveCase{"notOfferedSmall", EOPNOTSUPP, 10, 0, true},
                    ReserveCase{"full", ENOSPC, 1 << 20, ENOSPC, false},
                    ReserveCase{"otherFailure", EIO, 1 << 20, EIO, false}),
    [](const testing::TestParamInfo<ReserveCase>& p) { return std::string(p.param.name); });

// Written out on a disk too small for it: the disk's refusal, not a sparse file.
TEST(ReserveOnAFullDisk, WritingOutFailsWithNoSpace) {
  if (::geteuid() != 0) SKIP_UNLESS_PROVIDED() << "needs root to mount a tmpfs";
  fixtures::TempDir dir("cylmosaic-reserve-full");
  fixtures::TmpfsMount small(dir / "small", "size=1m");
  if (!small.mounted()) SKIP_UNLESS_PROVIDED() << "cannot mount a tmpfs: " << small.error();
  const int fd = ::open((small.dir() / "canvas").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const Allocate unsupported = [](int, off_t) {
    errno = EOPNOTSUPP;
    return -1;
  };
  EXPECT_EQ(reserveBlocks(fd, 4 << 20, unsupported), ENOSPC);
  ::close(fd);
}
