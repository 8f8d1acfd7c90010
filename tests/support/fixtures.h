#pragma once
// Small helpers for tests that need files and processes.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace fixtures {

namespace fs = std::filesystem;

// A fresh, empty directory under the system's temporary folder, removed
// when the object goes away.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "cylmosaic");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Whether any user may run the program at `path`: it and every folder
// above it carry the execute bit for others (a checkout in a private
// folder is out of another user's reach).
bool othersCanRun(const fs::path& path);

// Where a program of that name is on the PATH (runProcess does not search
// it); empty when it is not there.
fs::path programPath(const std::string& name);
bool haveProgram(const std::string& name);

// The lines of a text without their ends; a last line without an end
// counts, an empty text has none.
std::vector<std::string> lines(const std::string& text);

// How many times `part` occurs in `text` (overlapping occurrences count).
std::size_t count(const std::string& text, const std::string& part);

// Opens a directory and everything below it to other users: folders get
// every permission, files read permission for others. For runs made as
// another user.
void openToOthers(const fs::path& dir);

// The unprivileged user and group the tests run programs as (nobody).
inline constexpr int kOtherUser = 65534;

// A copy of the program at `exe` in a folder of the temporary directory
// that any user can reach (made once per test process, removed at its
// end), so that a run as another user works from a checkout in a private
// folder too. Empty when the copy cannot be made or reached.
fs::path reachableCopy(const fs::path& exe);

// The command line that runs argv as kOtherUser (setpriv; needs root).
std::vector<std::string> asOtherUser(const std::vector<std::string>& argv);

// The names of a directory's entries for which `wanted` holds, in the
// order the directory lists them.
std::vector<std::string> namesIn(const fs::path& dir, const std::function<bool(const std::string&)>& wanted);

// Writes text to a file, creating its folders.
void writeText(const fs::path& file, const std::string& text);
std::string readText(const fs::path& file);

// A sidecar with a position and a footprint.
void writeSidecar(const fs::path& file, double x, double y, double w, double h);

// A tmpfs over a directory (made when missing) for the length of a test;
// mounting needs root, so check mounted() and skip otherwise.
class TmpfsMount {
 public:
  TmpfsMount(const fs::path& dir, const std::string& options);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const fs::path& dir() const { return dir_; }
  // Files already there stay; nothing more can be written.
  bool remountReadOnly();

 private:
  fs::path dir_;
  bool mounted_ = false;
  std::string error_;
};

// Result of running a program to its end.
struct ProcessResult {
  int status = -1;      // exit status, or 128 + signal
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs argv[0] with its arguments in workDir, with standard input closed.
// The child gets this process's environment without DISPLAY and
// WAYLAND_DISPLAY, then `env` on top ("NAME=value"; "NAME=" unsets it).
ProcessResult runProcess(const std::vector<std::string>& argv, const fs::path& workDir,
                         const std::vector<std::string>& env = {});

// A program started like runProcess but left running: wait() ends the
// wait for it and returns what runProcess would have.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const fs::path& workDir,
                    const std::vector<std::string>& env = {});
  ~BackgroundProcess();  // kills and collects a process not waited for
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;
  int pid() const { return pid_; }
  // True while the program runs (it is collected when it has ended).
  bool running();
  // Standard output so far.
  std::string output() const;
  ProcessResult wait();

 private:
  int pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  bool ended_ = false;
  int waitStatus_ = 0;
};

// The first group of `pattern` in `text` as a number (a figure of a
// summary line); NaN, and a test failure, when it is not there.
double figure(const std::string& text, const std::string& pattern);

// Every regular file below a directory, relative to it, with its bytes.
std::map<std::string, std::string> snapshotFiles(const fs::path& dir);

}  // namespace fixtures

#include <opencv2/core.hpp>

#include <random>

namespace fixtures {

// A binary edge map (0 or 255) with each pixel an edge with probability
// `density`, drawn from rng.
cv::Mat randomEdges(cv::Size size, double density, std::mt19937& rng);

// A gray surface with strong edges everywhere (filled shapes and lines on
// smooth shading), deterministic from the seed.
cv::Mat texture(const cv::Size& size, unsigned seed);

// A snapshot: name.png and name.json in dir.
void writeSnapshot(const fs::path& dir, const std::string& name, const cv::Mat& image, double x,
                   double y, double w, double h);

// The layout the tool reads without options: <root>/155/.../snapshots/ and
// a working directory <root>/run/ with hodnotenie/.
struct Layout {
  explicit Layout(const std::string& tag);
  TempDir root;
  fs::path snapshots;
  fs::path work;

  // Runs the tool with the arguments, in the working directory or in dir.
  ProcessResult run(std::vector<std::string> args = {}, const fs::path& dir = {}) const;
  // Two overlapping frames and a singleton, cut from one surface, for a
  // 200 x 160 frame size (footprint 20 x 16: 10 pixels per unit).
  void writeSmallSet() const;
  // One group of 3 x 12 overlapping frames for the same frame size (canvas
  // 3800 x 570): a run long enough to stop in the middle.
  void writeLongSet() const;
};

}  // namespace fixtures
