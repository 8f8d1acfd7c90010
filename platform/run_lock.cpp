#include "platform/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/output_files.h"
#include "platform/temporaries.h"

namespace cylmosaic::platform {

namespace {

// Tries to take a lock file that a run ending right now may remove
// under us: then the next attempt makes a new one.
constexpr int kAttempts = 4;

pid_t readHolder(int fd) {
  char text[32] = {};
  const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
  if (got <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(text, &end, 10);
  return pid > 0 && end != text ? static_cast<pid_t>(pid) : 0;
}

bool sameFile(int fd, const std::string& path) {
  struct stat open {}, named {};
  return ::fstat(fd, &open) == 0 && ::lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
         open.st_ino == named.st_ino;
}

}  // namespace

RunLock::RunLock(int fd, std::string path, char* registered)
    : fd_(fd), path_(std::move(path)), registered_(registered) {}

RunLock::Outcome RunLock::take(const std::string& directory) {
  Outcome outcome;
  const std::string path = (directory.empty() ? std::string(".") : directory) + "/" + kRunLockFile;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) return outcome;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      ::close(fd);
      return outcome;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const bool busy = errno == EWOULDBLOCK;
      if (busy) {
        outcome.heldByAnother = true;
        outcome.holder = readHolder(fd);
      }
      ::close(fd);
      return outcome;
    }
    // The run that held it may have removed it between our open and our
    // lock: a lock on a file no longer at the name holds nothing.
    if (!sameFile(fd, path)) {
      ::close(fd);
      continue;
    }
    char* registered = removeAtSignal(path);
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) == 0) writeFully(fd, pid.data(), pid.size());
    outcome.lock.reset(new RunLock(fd, path, registered));
    return outcome;
  }
  return outcome;
}

RunLock::~RunLock() {
  // Removed while still held: a run that opened it meanwhile finds, once it
  // has the lock, that the name is gone, and makes a file of its own.
  ::unlink(path_.c_str());
  forgetAtSignal(registered_);
  ::close(fd_);
}

std::string lockRefusal(const std::string& directory, pid_t holder) {
  const std::string dir = directory.empty() ? std::string(".") : directory;
  return dir + ": another cylmosaic run " +
         (holder > 0 ? "(process " + std::to_string(holder) + ") " : std::string()) +
         "is writing into this output directory (it holds " + kRunLockFile +
         "); wait for it to end or give another --output-dir";
}

}  // namespace cylmosaic::platform
