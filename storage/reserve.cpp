#include "storage/reserve.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace cylmosaic::storage {

namespace {

// Zeros written at a time where the blocks are written out.
constexpr std::size_t kZeroChunk = std::size_t{1} << 20;

int writeZeros(int fd, std::uint64_t length) {
  const std::vector<char> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(length, kZeroChunk)), 0);
  std::uint64_t done = 0;
  while (done < length) {
    const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, zeros.size()));
    const ssize_t n = ::pwrite(fd, zeros.data(), size, static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::uint64_t>(n);
  }
  // The blocks count once they are on disk: a delayed allocation could
  // still fail later.
  return ::fsync(fd) == 0 ? 0 : errno;
}

}  // namespace

int reserveBlocks(int fd, std::uint64_t length, const Allocate& allocate) {
  const off_t size = static_cast<off_t>(length);
  const int result = allocate ? allocate(fd, size) : ::fallocate(fd, 0, 0, size);
  if (result == 0) return 0;
  if (errno != EOPNOTSUPP) return errno;
  return writeZeros(fd, length);
}

}  // namespace cylmosaic::storage
