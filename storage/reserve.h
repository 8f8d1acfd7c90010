#pragma once
// Taking a file's blocks before it is written through a mapping: a write
// into a shared mapping that meets a full disk ends the process (SIGBUS).

#include <sys/types.h>

#include <cstdint>
#include <functional>

namespace cylmosaic::storage {

// fallocate(2)'s form: 0, or -1 with errno set.
using Allocate = std::function<int(int fd, off_t length)>;

// Gives the file `fd` its first `length` bytes with every block taken:
// `allocate` (fallocate by default); where the file system does not offer
// it (EOPNOTSUPP), the bytes are written out as zeros instead. 0, or the
// errno of the failure (ENOSPC for a full disk).
int reserveBlocks(int fd, std::uint64_t length, const Allocate& allocate = {});

}  // namespace cylmosaic::storage
