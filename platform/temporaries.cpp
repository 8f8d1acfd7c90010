#include "platform/temporaries.h"

#include "platform/output_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/imgcodecs.hpp>
#include <vector>
#include <system_error>

namespace cylmosaic::platform {

namespace {

std::string errnoText() { return std::strerror(errno); }

// The open temporary files, for the signal handler: plain C strings in a
// fixed table of atomic slots, so the handler reads it without locks.
constexpr std::size_t kSlots = 64;
std::array<std::atomic<char*>, kSlots> openFiles{};

// Takes a slot for a path that is about to exist: the slot holds the
// caller's own buffer, so that the name mkostemp writes into it is in the
// list from the moment the file is there.
bool enlist(char* path, std::array<std::atomic<char*>, kSlots>& slots = openFiles) {
  for (auto& slot : slots) {
    char* expected = nullptr;
    if (slot.compare_exchange_strong(expected, path)) return true;
  }
  return false;  // table full: such a file is left to the next run's sweep
}

void delist(char* entry, std::array<std::atomic<char*>, kSlots>& slots = openFiles);

// Drops a name that never became a temporary file.
void forgetName(char* name, bool listed) {
  if (listed) {
    delist(name);
  } else {
    std::free(name);
  }
}

std::array<std::atomic<char*>, kSlots> openFolders{};

void delist(char* entry, std::array<std::atomic<char*>, kSlots>& slots) {
  if (!entry) return;
  for (auto& slot : slots) {
    char* expected = entry;
    if (slot.compare_exchange_strong(expected, nullptr)) break;
  }
  std::free(entry);
}

// Standard error is a terminal: the line may follow a progress line, which
// is cleared first.
volatile std::sig_atomic_t errorIsTerminal = 0;

// What getdents64 returns, one entry after another.
struct DirectoryEntry {
  std::uint64_t inode;
  std::int64_t offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Removes `name` in the folder `parent` with everything below it, using
// only calls that are safe in a signal handler. The folders of a run are a
// few levels deep; deeper ones are left to the next run's sweep.
void removeTreeAt(int parent, const char* name, int depth) {
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  if (depth == 0) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  alignas(8) char buffer[2048];
  for (;;) {
    ::lseek(fd, 0, SEEK_SET);
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got <= 0) break;
    bool removedAny = false;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(buffer + at);
      at += entry->length;
      const char* child = entry->name;
      if (std::strcmp(child, ".") == 0 || std::strcmp(child, "..") == 0) continue;
      removeTreeAt(fd, child, depth - 1);
      removedAny = true;
    }
    if (!removedAny) break;
  }
  ::close(fd);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

constexpr int kFolderDepth = 8;

extern "C" void onTerminatingSignal(int signal) {
  for (auto& slot : openFiles) {
    if (char* path = slot.load()) ::unlink(path);
  }
  for (auto& slot : openFolders) {
    if (char* path = slot.load()) removeTreeAt(AT_FDCWD, path, kFolderDepth);
  }
  if (errorIsTerminal) writeFully(STDERR_FILENO, "\r\x1b[K", 4);
  const char* line = signal == SIGINT ? "cylmosaic: interrupted (SIGINT); temporary files removed\n"
                                      : "cylmosaic: terminated (SIGTERM); temporary files removed\n";
  writeFully(STDERR_FILENO, line, std::strlen(line));
  ::_exit(128 + signal);
}

}  // namespace

TemporaryFile::TemporaryFile(int fd, std::string path, std::string finalPath)
    : fd_(fd), path_(std::move(path)), finalPath_(std::move(finalPath)) {}

std::unique_ptr<TemporaryFile> TemporaryFile::create(const std::string& finalPath,
                                                     std::string& error) {
  const std::string pattern = finalPath + kTemporaryMark + "XXXXXX";
  char* name = ::strdup(pattern.c_str());
  if (!name) {
    error = "cannot create a temporary file beside it (out of memory)";
    return nullptr;
  }
  // Listed before it exists: a signal that comes at any moment after
  // mkostemp made the file finds it in the list.
  const bool listed = enlist(name);
  // mkstemp opens with O_CREAT | O_EXCL: a link or any file planted at the
  // name makes it pick another name, never follow it.
  const int fd = ::mkostemp(name, O_CLOEXEC);
  if (fd < 0) {
    error = "cannot create a temporary file beside it (" + errnoText() + ")";
    forgetName(name, listed);
    return nullptr;
  }
  const std::string path = name;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = "cannot lock " + path + " (" + errnoText() + ")";
    ::unlink(path.c_str());
    ::close(fd);
    forgetName(name, listed);
    return nullptr;
  }
  ::fchmod(fd, 0644);
  std::unique_ptr<TemporaryFile> file(new TemporaryFile(fd, path, finalPath));
  if (listed) {
    file->registered_ = name;
  } else {
    std::free(name);
  }
  return file;
}

TemporaryFile::~TemporaryFile() { discard(); }

void TemporaryFile::forget() {
  delist(registered_);
  registered_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void TemporaryFile::discard() {
  if (fd_ < 0) return;
  // Removed while still locked, so that no sweep can mistake it for stale.
  ::unlink(path_.c_str());
  forget();
}

std::string TemporaryFile::write(const std::string& bytes) {
  const int failure = writeFully(fd_, bytes.data(), bytes.size());
  if (failure != 0) return std::string("write failed (") + std::strerror(failure) + ")";
  return {};
}

std::string TemporaryFile::commit(bool sync) {
  std::string failure;
  if (sync && ::fsync(fd_) != 0) failure = "sync failed (" + errnoText() + ")";
  if (failure.empty() && std::rename(path_.c_str(), finalPath_.c_str()) != 0) {
    failure = "cannot rename into place (" + errnoText() + ")";
  }
  if (!failure.empty()) {
    discard();
    return failure;
  }
  delist(registered_);
  registered_ = nullptr;
  if (::close(fd_) != 0) failure = "close failed (" + errnoText() + ")";
  fd_ = -1;
  return failure;
}

namespace {

// The process's file mode mask, read without changing it (umask() would
// set it for a moment under every other thread).
mode_t currentUmask() {
  std::FILE* status = std::fopen("/proc/self/status", "re");
  unsigned mask = 0;
  bool found = false;
  if (status) {
    char line[256];
    while (!found && std::fgets(line, sizeof line, status)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(status);
  }
  if (found) return static_cast<mode_t>(mask);
  const mode_t old = ::umask(022);
  ::umask(old);
  return old;
}

}  // namespace

TemporaryFolder::TemporaryFolder(int fd, std::string path, char* registered)
    : fd_(fd), path_(std::move(path)), registered_(registered) {}

std::unique_ptr<TemporaryFolder> TemporaryFolder::create(const std::string& directory,
                                                         const std::string& prefix, std::string& error) {
  const std::string pattern = (directory.empty() ? std::string(".") : directory) + "/" + prefix + "XXXXXX";
  char* name = ::strdup(pattern.c_str());
  if (!name) {
    error = "cannot create a folder beside it (out of memory)";
    return nullptr;
  }
  const bool listed = enlist(name, openFolders);
  auto forgetFolderName = [&] {
    if (listed) {
      delist(name, openFolders);
    } else {
      std::free(name);
    }
  };
  if (!::mkdtemp(name)) {
    error = "cannot create a folder beside it (" + errnoText() + ")";
    forgetFolderName();
    return nullptr;
  }
  // mkdtemp makes it private; the folder is an output like any other.
  ::chmod(name, 0777 & ~currentUmask());
  const std::string path = name;
  const int fd = ::open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    error = "cannot lock " + path + " (" + errnoText() + ")";
    if (fd >= 0) ::close(fd);
    ::rmdir(name);
    forgetFolderName();
    return nullptr;
  }
  return std::unique_ptr<TemporaryFolder>(new TemporaryFolder(fd, path, listed ? name : nullptr));
}

TemporaryFolder::~TemporaryFolder() {
  if (fd_ >= 0) {
    std::error_code ignored;
    // Removed while still locked, so that no sweep takes it for stale.
    std::filesystem::remove_all(path_, ignored);
  }
  release();
}

void TemporaryFolder::relock() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX | LOCK_NB);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void TemporaryFolder::keep() { release(); }

void TemporaryFolder::release() {
  if (registered_) delist(registered_, openFolders);
  registered_ = nullptr;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

int sweepStaleTemporaryFolders(const std::string& directory, const std::vector<std::string>& prefixes) {
  const std::string dirPath = directory.empty() ? "." : directory;
  std::error_code ec;
  int removed = 0;
  for (std::filesystem::directory_iterator it(dirPath, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool ours = false;
    for (const std::string& p : prefixes) {
      ours = ours || (name.size() == p.size() + 6 && name.compare(0, p.size(), p) == 0);
    }
    if (!ours) continue;
    const std::string path = it->path().string();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    // A lock taken here means that the run that made the folder is gone.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::error_code ignored;
      if (std::filesystem::remove_all(path, ignored) > 0) ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::string writeFileAtomically(const std::string& finalPath, const std::string& bytes) {
  std::string error;
  std::unique_ptr<TemporaryFile> file = TemporaryFile::create(finalPath, error);
  if (!file) return error;
  error = file->write(bytes);
  if (!error.empty()) return error;  // the destructor removes the file
  return file->commit();
}

char* removeAtSignal(const std::string& path) {
  char* entry = ::strdup(path.c_str());
  if (entry && !enlist(entry)) {
    std::free(entry);
    entry = nullptr;
  }
  return entry;
}

void forgetAtSignal(char* entry) { delist(entry); }

std::string writePngAtomically(const std::string& path, const cv::Mat& image) {
  // The temporary file is there, and held, for the whole write: an
  // interrupted run removes it, and the next run's sweep knows it.
  std::string error;
  const std::unique_ptr<TemporaryFile> file = TemporaryFile::create(path, error);
  if (!file) return error;
  std::string bytes;
  error = encodePng(image, bytes);
  if (!error.empty()) return error;
  error = file->write(bytes);
  if (!error.empty()) return error;  // the destructor removes the file
  return file->commit();
}

std::string encodePng(const cv::Mat& image, std::string& bytes) {
  std::vector<unsigned char> encoded;
  try {
    if (!cv::imencode(".png", image, encoded)) return "PNG encoding failed";
  } catch (const cv::Exception& e) {
    return "PNG encoding failed (" + e.msg + ")";
  }
  bytes.assign(encoded.begin(), encoded.end());
  return {};
}


bool isTemporaryName(const std::string& name, const std::string& finalName) {
  const std::string prefix = finalName + kTemporaryMark;
  return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
}

int sweepStaleTemporaries(const std::string& directory, const std::vector<std::string>& finalNames) {
  return sweepStaleTemporaries(directory, [&finalNames](const std::string& finalName) {
    for (const std::string& f : finalNames) {
      if (f == finalName) return true;
    }
    return false;
  });
}

int sweepStaleTemporaries(const std::string& directory, const std::function<bool(const std::string&)>& isFinalName) {
  const std::string dirPath = directory.empty() ? "." : directory;
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) return 0;
  int removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const std::string::size_type mark = name.rfind(kTemporaryMark);
    const std::size_t markLength = std::strlen(kTemporaryMark);
    if (mark == std::string::npos || mark == 0 || name.size() != mark + markLength + 6 ||
        !isFinalName(name.substr(0, mark))) {
      continue;
    }
    const std::string path = dirPath + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    // A live run holds its temporaries locked; a lock taken here means the
    // run that made the file is gone.
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat now {};
      if (::lstat(path.c_str(), &now) == 0 && now.st_ino == info.st_ino && now.st_dev == info.st_dev &&
          ::unlink(path.c_str()) == 0) {
        ++removed;
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
  return removed;
}

void removeTemporariesOnSignal() {
  struct sigaction action {};
  errorIsTerminal = ::isatty(STDERR_FILENO) == 1;
  action.sa_handler = onTerminatingSignal;
  sigemptyset(&action.sa_mask);
  sigaddset(&action.sa_mask, SIGINT);
  sigaddset(&action.sa_mask, SIGTERM);
  for (int signal : {SIGINT, SIGTERM}) {
    // A signal ignored by whoever started the run (a background job's
    // SIGINT, nohup) stays ignored.
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
    ::sigaction(signal, &action, nullptr);
  }
}

}  // namespace cylmosaic::platform
