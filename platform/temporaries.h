#pragma once
// Files that must not outlive the run that made them: the result and the
// reports while they are written, the canvas file of a long survey.
//
// Each is created new next to its final name ("<name>.tmp-XXXXXX", never
// through a link standing there), held under an exclusive flock for as long
// as it is open, and removed when it is dropped, at SIGINT or SIGTERM, or,
// after a SIGKILL, by the next run's sweep of the same directory: a file
// that no live process holds locked is stale.

#include <functional>
#include <memory>
#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace cylmosaic::platform {

// What follows a final name in the name of its temporary file.
inline constexpr const char* kTemporaryMark = ".tmp-";

class TemporaryFile {
 public:
  // Creates the temporary file for `finalPath` in the same directory.
  // Returns null and sets `error` to the cause when it cannot.
  static std::unique_ptr<TemporaryFile> create(const std::string& finalPath, std::string& error);

  ~TemporaryFile();  // removes the file unless it was committed
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

  // Writes all of `bytes` at the current offset; "" or the cause.
  std::string write(const std::string& bytes);
  // Flushes to disk and renames onto the final name (replacing a file or a
  // link standing there, without following it), then closes. "" or the
  // cause; on failure the temporary file is removed. Without `sync` the
  // bytes are not waited for: a kill or a full disk still never leaves a
  // part of them at the name, a power cut may.
  std::string commit(bool sync = true);
  // Removes the file now.
  void discard();

 private:
  TemporaryFile(int fd, std::string path, std::string finalPath);
  void forget();

  int fd_ = -1;
  std::string path_;
  std::string finalPath_;
  char* registered_ = nullptr;  // the path in the signal handler's list
};

// A folder built up before it is renamed into place (a set of many files):
// "<directory>/<prefix>XXXXXX", made new by mkdtemp, held under an exclusive
// flock while the run uses it, and removed with its content when dropped,
// at SIGINT or SIGTERM, or, after a SIGKILL, by the next sweep.
class TemporaryFolder {
 public:
  // Null and `error` set to the cause when it cannot be made.
  static std::unique_ptr<TemporaryFolder> create(const std::string& directory,
                                                 const std::string& prefix, std::string& error);
  ~TemporaryFolder();  // removes the folder unless it was kept
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::string& path() const { return path_; }
  // Another folder was renamed onto the path: lock that one instead.
  void relock();
  // The folder was renamed away: it is no longer this run's to remove.
  void keep();

 private:
  TemporaryFolder(int fd, std::string path, char* registered);
  void release();

  int fd_ = -1;
  std::string path_;
  char* registered_ = nullptr;  // the path in the signal handler's list
};

// Removes the folders in `directory` whose names are one of `prefixes` and
// six more characters and that no live process holds locked. Returns how
// many were removed.
int sweepStaleTemporaryFolders(const std::string& directory, const std::vector<std::string>& prefixes);

// Writes bytes to `finalPath` through a temporary file: the whole content
// or nothing. "" or the cause.
std::string writeFileAtomically(const std::string& finalPath, const std::string& bytes);

// Encodes an image as PNG and writes it as writeFileAtomically does.
std::string writePngAtomically(const std::string& finalPath, const cv::Mat& image);
// The PNG bytes writePngAtomically writes; "" or the cause.
std::string encodePng(const cv::Mat& image, std::string& bytes);

// Removes the stale temporary files of the given final names in
// `directory` (see above). Returns how many were removed.
int sweepStaleTemporaries(const std::string& directory, const std::vector<std::string>& finalNames);

// The same for every final name that `isFinalName` takes (the group logs
// "<n>.log", the evaluation images).
int sweepStaleTemporaries(const std::string& directory, const std::function<bool(const std::string&)>& isFinalName);

// Installs the SIGINT and SIGTERM handlers: they remove every temporary
// file still open and every temporary folder with its content, write one line on standard error and end the process
// with status 128 + the signal's number (130, 143). A signal that the
// process inherited as ignored stays ignored.
void removeTemporariesOnSignal();

// Lists a file of the run's own (not a temporary file) for removal at
// SIGINT or SIGTERM. Returns the entry to hand to forgetAtSignal(), or null
// when the list is full.
char* removeAtSignal(const std::string& path);
void forgetAtSignal(char* entry);

// Whether `name` is a temporary file's name for `finalName`.
bool isTemporaryName(const std::string& name, const std::string& finalName);

}  // namespace cylmosaic::platform
