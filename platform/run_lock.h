#pragma once
// One run at a time in an output directory.
//
// A run holds an exclusive flock on a lock file in its output directory
// for as long as it writes there; the file holds the run's process id. A
// second run finds the lock taken and is refused before it writes
// anything. The file is removed at the end of the run and at SIGINT or
// SIGTERM; one that a killed run left behind is not locked by anyone and
// does not stand in the way.

#include <memory>
#include <string>
#include <sys/types.h>

namespace cylmosaic::platform {

// The lock file, in the output directory.
inline constexpr const char* kRunLockFile = ".cylmosaic.lock";

class RunLock {
 public:
  // What take() found.
  struct Outcome {
    std::unique_ptr<RunLock> lock;  // null when not taken
    bool heldByAnother = false;     // another live process holds it
    pid_t holder = 0;               // that process, when its file names it
  };

  // Takes the lock of `directory` ("" for the working directory). Where no
  // lock file can be made there (a read-only folder, a link planted at its
  // name) the run goes on without one: its writes will say what fails.
  static Outcome take(const std::string& directory);

  ~RunLock();  // removes the lock file, then lets it go
  RunLock(const RunLock&) = delete;
  RunLock& operator=(const RunLock&) = delete;

  const std::string& path() const { return path_; }

 private:
  RunLock(int fd, std::string path, char* registered);
  int fd_ = -1;
  std::string path_;
  char* registered_ = nullptr;  // the path in the signal handler's list
};

// The error of a run refused because another holds `directory`.
std::string lockRefusal(const std::string& directory, pid_t holder);

}  // namespace cylmosaic::platform
