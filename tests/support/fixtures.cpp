/*
 * Gives tests scratch folders and tmpfs mounts that undo themselves in their destructors, runs
 * programs with captured output, and makes sets of image snapshots. BackgroundProcess does the
 * launching: it forks, sends the child's output to two unlinked files and reads them back through
 * the descriptors it keeps. runProcess adds the wait, and programPath and Layout::run build on
 * that. Layout sets up a folder tree under one temporary root, cuts overlapping pictures from a
 * generated surface and writes each with a JSON file of its position.
 */
#include <sys/mount.h>
#include "support/fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace fixtures {

// The process id separates parallel test runs, the counter separates objects within one run, and
// the random part avoids folders left by an earlier run with the same id.
TempDir::TempDir(const std::string& tag) {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path candidate = fs::temp_directory_path() /
                         (tag + "-" + std::to_string(::getpid()) + "-" +
                          std::to_string(counter++) + "-" + std::to_string(rd() % 100000));
    std::error_code ec;
    // Gives false when the folder already exists, so a folder is never shared. Any other error
    // also uses up an attempt, and after 100 the constructor throws.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary directory");
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything writable again before removing (tests make read-only folders).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Changing permissions follows a symlink, so links are skipped to keep targets outside the
    // folder untouched.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  // The error code keeps the destructor from throwing; what cannot be removed stays behind.
  fs::remove_all(path_, ec);
}

// Checks the execute bit for others on the file and on each folder up to the root, since one
// closed folder on the way is enough to block another user.
bool othersCanRun(const fs::path& path) {
  std::error_code ec;
  for (fs::path p = fs::absolute(path, ec); !p.empty(); p = p.parent_path()) {
    if ((fs::status(p, ec).permissions() & fs::perms::others_exec) == fs::perms::none) return false;
    // The root is its own parent, so without this stop the loop would never end.
    if (p == p.parent_path()) break;
  }
  return !ec;
}

fs::path programPath(const std::string& name) {
  // The name travels as $0 and not as part of the script, so the shell does not interpret special
  // characters in it.
  const ProcessResult r = runProcess({"/bin/sh", "-c", "command -v \"$0\"", name}, fs::temp_directory_path());
  const std::string path = r.out.substr(0, r.out.find('\n'));
  // A shell builtin is reported as a bare word without a path; asking for a leading slash rejects
  // it. Not found gives an empty path.
  return r.status == 0 && !path.empty() && path[0] == '/' ? fs::path(path) : fs::path();
}

bool haveProgram(const std::string& name) { return !programPath(name).empty(); }

// A final newline adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives three
// entries, and empty text gives none.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Moves on by one character, so overlapping matches count: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

void openToOthers(const fs::path& dir) {
  fs::permissions(dir, fs::perms::all, fs::perm_options::add);
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_symlink()) continue;
    // Folders are opened fully, so another user can also create files in them, while files gain
    // nothing but read access.
    fs::permissions(e.path(), e.is_directory() ? fs::perms::all : fs::perms::others_read, fs::perm_options::add);
  }
}

namespace {

// The folder of the reachable copies, removed when the test process ends.
struct ReachableFolder {
  TempDir dir{"cylmosaic-reachable"};
  ReachableFolder() {
    // Sets mode 755 outright, whatever the umask, so that other users can enter the folder.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  }
};

}  // namespace

fs::path reachableCopy(const fs::path& exe) {
  static ReachableFolder folder;
  // Failures are remembered as well: an executable that could not be copied gives an empty path
  // from then on, without another try.
  static std::map<fs::path, fs::path> copies;
  static std::mutex guard;
  // Held over the copying too, so two threads cannot write the same copy at once.
  std::lock_guard<std::mutex> lock(guard);
  if (auto found = copies.find(exe); found != copies.end()) return found->second;
  const fs::path copy = folder.dir / exe.filename().string();
  std::error_code ec;
  fs::copy_file(exe, copy, fs::copy_options::overwrite_existing, ec);
  if (!ec) {
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec, ec);
  }
  // A copy that succeeded is still no use if a folder above it, such as a private temporary
  // directory, keeps others out.
  const fs::path result = !ec && othersCanRun(copy) ? copy : fs::path();
  copies[exe] = result;
  return result;
}

std::vector<std::string> asOtherUser(const std::vector<std::string>& argv) {
  const std::string id = std::to_string(kOtherUser);
  // The options must stand before the program to run. Clearing the supplementary groups stops the
  // child from reaching files through the caller's groups.
  std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Looks at one level, and the names come in the order the file system gives them, so sort before
// comparing lists.
std::vector<std::string> namesIn(const fs::path& dir, const std::function<bool(const std::string&)>& wanted) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (wanted(name)) found.push_back(std::move(name));
  }
  return found;
}

void writeText(const fs::path& file, const std::string& text) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  // A file that could not be opened is caught here as well, because the stream stays failed
  // through the write.
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// A file that cannot be opened reads as an empty string.
std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeSidecar(const fs::path& file, double x, double y, double w, double h) {
  std::ostringstream s;
  // 17 digits bring back exactly the same double when read; the default of six would turn
  // 123456.789 into 123457.
  s << std::setprecision(17) << "{\"depthPos\": {\"x\": " << x << ", \"y\": " << y
    << "}, \"rectangle\": {\"w\": " << w << ", \"h\": " << h << "}}\n";
  writeText(file, s.str());
}

// A failed mount does not throw: mounted_ stays false and error_ holds the reason, so a test can
// skip itself.
TmpfsMount::TmpfsMount(const fs::path& dir, const std::string& options) : dir_(dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (::mount("cylmosaic-test", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
    mounted_ = true;
  } else {
    error_ = std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  // The plain unmount fails while something still uses the mount. The lazy one then takes it out
  // of the tree at once, so the folder can be removed.
  if (mounted_ && ::umount2(dir_.c_str(), 0) != 0) ::umount2(dir_.c_str(), MNT_DETACH);
}

bool TmpfsMount::remountReadOnly() {
  // A remount sets the flags anew, so nosuid and nodev are repeated to keep them.
  if (::mount(nullptr, dir_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
              nullptr) == 0) {
    return true;
  }
  error_ = std::strerror(errno);
  return false;
}

namespace {

// Starts from the beginning each time, so output can be read more than once. A running child
// shares this file offset, so the read must go on to the end, where the child continues writing.
std::string slurp(int fd) {
  std::string text;
  ::lseek(fd, 0, SEEK_SET);
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  return text;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const fs::path& workDir,
                                     const std::vector<std::string>& env) {
  // Starts from the test's own environment, and the entries of env are then laid over it.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Removed before env is applied, so a test that wants a display can still pass one.
  vars.erase("DISPLAY");
  vars.erase("WAYLAND_DISPLAY");
  for (const std::string& kv : env) {
    auto eq = kv.find('=');
    std::string name = kv.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : kv.substr(eq + 1);
    // An empty value removes the variable, so "NAME=" and "NAME" both unset it, and a child cannot
    // be given an empty one.
    if (value.empty()) vars.erase(name); else vars[name] = value;
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(k + "=" + v);

  char outName[] = "/tmp/cylmosaic-out-XXXXXX";
  char errName[] = "/tmp/cylmosaic-err-XXXXXX";
  // Files instead of pipes, so a child with much output never blocks while nobody reads. The names
  // are unlinked at once, and the data goes away when the last descriptor closes.
  const int outFd = outFd_ = ::mkstemp(outName);
  const int errFd = errFd_ = ::mkstemp(errName);
  ::unlink(outName);
  ::unlink(errName);

  const pid_t pid = pid_ = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    // These pointers refer to the caller's strings, which stay valid in the child until execve
    // replaces it.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& s : envStrings) envp.push_back(const_cast<char*>(s.c_str()));
    envp.push_back(nullptr);
    // Standard input is empty, so a program that reads it sees the end instead of waiting on the
    // terminal.
    int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    // Comes before execve, so a relative program path is taken from workDir. execve does not
    // search PATH, so argv[0] must be a path. Status 126 means the folder could not be entered,
    // 127 that the program did not start.
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
}

BackgroundProcess::~BackgroundProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie is left, and comes before the descriptors close
    // because it reads them.
    wait();
  }
  ::close(outFd_);
  ::close(errFd_);
}

bool BackgroundProcess::running() {
  // A child can be reaped just once, so ended_ records it and later calls do not wait for an id
  // that is gone.
  if (!ended_ && ::waitpid(pid_, &waitStatus_, WNOHANG) == pid_) ended_ = true;
  return !ended_;
}

std::string BackgroundProcess::output() const { return slurp(outFd_); }

ProcessResult BackgroundProcess::wait() {
  // If running() has already reaped the child, its status is in waitStatus_ and waiting again
  // would fail.
  if (!ended_) {
    while (::waitpid(pid_, &waitStatus_, 0) < 0 && errno == EINTR) {
    }
    ended_ = true;
  }
  ProcessResult result;
  // Death by a signal is reported as shells do it: SIGKILL (9) gives 137.
  result.status = WIFEXITED(waitStatus_) ? WEXITSTATUS(waitStatus_) : 128 + WTERMSIG(waitStatus_);
  result.out = slurp(outFd_);
  result.err = slurp(errFd_);
  return result;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const fs::path& workDir,
                         const std::vector<std::string>& env) {
  // The temporary lives until the result has been built, so the output is copied before the
  // destructor closes the files.
  return BackgroundProcess(argv, workDir, env).wait();
}

// The pattern needs a capture group around the number. No match records a failure but lets the
// test go on, with a NaN that compares equal to nothing.
double figure(const std::string& text, const std::string& pattern) {
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(pattern))) {
    ADD_FAILURE() << "no \"" << pattern << "\" in:\n" << text;
    return NAN;
  }
  return std::stod(m[1]);
}

// Keys are relative to dir, so snapshots of two folders, or of one folder at two times, can be
// compared directly. Folders themselves are not recorded.
std::map<std::string, std::string> snapshotFiles(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), dir).string()] = readText(e.path());
  }
  return files;
}

}  // namespace fixtures

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace fixtures {

cv::Mat randomEdges(cv::Size size, double density, std::mt19937& rng) {
  cv::Mat m(size, CV_8UC1);
  std::bernoulli_distribution edge(density);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x) m.at<uint8_t>(y, x) = edge(rng) ? 255 : 0;
  return m;
}

cv::Mat texture(const cv::Size& size, unsigned seed) {
  cv::RNG rng(seed);
  // One gray value for every 32 pixels, at least 2 x 2, stretched to full size for soft shading:
  // 3800 x 600 starts from 118 x 18 values.
  cv::Mat small(std::max(size.height / 32, 2), std::max(size.width / 32, 2), CV_8UC1);
  rng.fill(small, cv::RNG::UNIFORM, 60, 190);
  cv::Mat surface;
  cv::resize(small, surface, size, 0, 0, cv::INTER_CUBIC);
  // One shape for every 900 pixels, so 3800 x 600 gets 2533 of them.
  const int shapes = size.area() / 900;
  for (int i = 0; i < shapes; ++i) {
    const cv::Point centre(rng.uniform(0, size.width), rng.uniform(0, size.height));
    // Shapes are either dark (0..49) or bright (205..255), away from the background's base values
    // of 60..189, so their outlines stand out.
    const int gray = rng.uniform(0, 2) ? rng.uniform(0, 50) : rng.uniform(205, 256);
    switch (rng.uniform(0, 3)) {
      case 0:
        cv::circle(surface, centre, rng.uniform(3, 14), cv::Scalar(gray), cv::FILLED);
        break;
      case 1:
        cv::rectangle(surface, centre, centre + cv::Point(rng.uniform(4, 24), rng.uniform(4, 24)),
                      cv::Scalar(gray), cv::FILLED);
        break;
      default:
        cv::line(surface, centre, centre + cv::Point(rng.uniform(-40, 40), rng.uniform(-40, 40)),
                 cv::Scalar(gray), rng.uniform(1, 4));
    }
  }
  return surface;
}

void writeSnapshot(const fs::path& dir, const std::string& name, const cv::Mat& image, double x,
                   double y, double w, double h) {
  fs::create_directories(dir);
  // The image and its JSON file share a name apart from the extension, which is what pairs them.
  cv::imwrite((dir / (name + ".png")).string(), image);
  writeSidecar(dir / (name + ".json"), x, y, w, h);
}

}  // namespace fixtures

namespace fixtures {

Layout::Layout(const std::string& tag)
    : root(tag), snapshots(root / "155/2022-11-15_07-18-56/snapshots"), work(root / "run") {
  fs::create_directories(snapshots);
  fs::create_directories(work / "hodnotenie");
}

ProcessResult Layout::run(std::vector<std::string> args, const fs::path& dir) const {
  // Callers pass just the arguments; the program's path goes in front because argv[0] is what gets
  // executed.
  args.insert(args.begin(), CYLMOSAIC_EXE);
  return runProcess(args, dir.empty() ? work : dir);
}

void Layout::writeSmallSet() const {
  const cv::Mat surface = texture({3800, 600}, 5);
  // Ten pixels stand for one unit, so 200 x 160 pixels match the 20 x 16 written beside them.
  auto cut = [&](int c, int r) { return surface(cv::Rect(c, r, 200, 160)); };
  writeSnapshot(snapshots, "a", cut(100, 50), 10, 5, 20, 16);
  // Overlaps the first picture by 140 x 150 pixels, but its stated position is slightly off: 16.3
  // and 6.4 mean pixel 163, 64, while the cut is at 160, 60.
  writeSnapshot(snapshots, "b", cut(160, 60), 16.3, 6.4, 20, 16);
  // Lies far to the right and overlaps neither of the other two.
  writeSnapshot(snapshots, "c", cut(2000, 50), 200, 5, 20, 16);
}

void Layout::writeLongSet() const {
  const cv::Mat surface = texture({3800, 600}, 9);
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 12; ++col) {
      // Steps of 6 across and 10 down against pictures of 20 x 16 units leave overlaps of 140
      // pixels sideways and 60 downwards. Positions match the cuts exactly, and the last cut ends
      // at 960, 410, well inside the surface.
      const double x = 10 + 6 * col, y = 5 + 10 * row;
      const cv::Rect cut(static_cast<int>(x * 10), static_cast<int>(y * 10), 200, 160);
      writeSnapshot(snapshots, "s" + std::to_string(row) + "_" + std::to_string(col), surface(cut), x, y,
                    20, 16);
    }
  }
}

}  // namespace fixtures
