// The real executable when its surroundings fail: outputs that cannot be
// written, a full file system, a kill in the middle of a run, an entry that
// vanishes while the snapshot directory is listed, and a small address space.
// Also the frame reader's refusal of snapshot files that are not PNG images.
//
// As root, permission bits do not stop writes, so read-only and full output
// folders are small tmpfs mounts; every mount is undone by a guard, also
// when a test fails half-way. Tests that cannot set up their fault here say
// why and skip.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <opencv2/imgcodecs.hpp>

#include "mosaic/frame.h"
#include "support/fixtures.h"
#include "support/skips.h"
#include "support/names.h"

extern char** environ;

namespace fs = std::filesystem;
using fixtures::lines;
using fixtures::ProcessResult;
using fixtures::readText;
using fixtures::TempDir;
using fixtures::writeText;

namespace {

const char* const kResult = "result0GIOJSDFI.png";

bool isRoot() { return ::geteuid() == 0; }

// Names in a directory that hold the marker of a temporary output file.
std::vector<std::string> temporaries(const fs::path& dir) {
  return fixtures::namesIn(dir, [](const std::string& name) { return name.find(".tmp-") != std::string::npos; });
}

ino_t inodeOf(const fs::path& file) {
  struct stat info {};
  return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
}

// Permission bits of a directory taken away for the length of a test.
class ReadOnlyBits {
 public:
  explicit ReadOnlyBits(const fs::path& dir) : dir_(dir) {
    fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  }
  ~ReadOnlyBits() {
    std::error_code ec;
    fs::permissions(dir_, fs::perms::owner_all, ec);
  }
  ReadOnlyBits(const ReadOnlyBits&) = delete;
  ReadOnlyBits& operator=(const ReadOnlyBits&) = delete;

 private:
  fs::path dir_;
};

// The environment of a child: this one's, without a display.
std::vector<std::string> childEnvironment() {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) {
    const std::string kv(*e);
    if (kv.rfind("DISPLAY=", 0) == 0 || kv.rfind("WAYLAND_DISPLAY=", 0) == 0) continue;
    vars.push_back(kv);
  }
  return vars;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int statusOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

class Faults : public ::testing::Test, protected fixtures::Layout {
 protected:
  Faults() : Layout("cylmosaic-fault") {}

  // The trace of the small set into a writable folder: what a run that
  // cannot write must still print.
  std::string referenceTrace() {
    const fs::path elsewhere = root / "reference";
    fs::create_directories(elsewhere / "hodnotenie");
    const ProcessResult r = run({"--frame-size", "200x160", "--no-preview"}, elsewhere);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Location in roi"), std::string::npos) << r.out;
    return r.out;
  }
  // An earlier run's result: a valid image the new run must not replace
  // when it fails.
  std::string writeEarlierResult(const fs::path& dir) {
    std::vector<unsigned char> png;
    cv::imencode(".png", fixtures::texture({320, 120}, 77), png);
    const std::string bytes(png.begin(), png.end());
    writeText(dir / kResult, bytes);
    return bytes;
  }
};

// --- Outputs that cannot be written -----------------------------------------

struct Unwritable {
  const char* name;
  bool outputOption;  // --output-dir, or the working directory
};

void PrintTo(const Unwritable& c, std::ostream* os) { *os << c.name; }

class UnwritableOutputs : public Faults, public ::testing::WithParamInterface<Unwritable> {};

TEST_P(UnwritableOutputs, RunGoesOnAndTheFailedWritesAreReported) {
  writeSmallSet();
  const std::string expectedTrace = referenceTrace();

  // An output folder without hodnotenie/ that cannot be written to.
  const fs::path dir = GetParam().outputOption ? root / "readonly" : work;
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::unique_ptr<fixtures::TmpfsMount> mount;
  std::unique_ptr<ReadOnlyBits> bits;
  if (isRoot()) {
    mount = std::make_unique<fixtures::TmpfsMount>(dir, "size=1m,mode=0755");
    if (!mount->mounted()) SKIP_UNLESS_PROVIDED() << "cannot mount a tmpfs here: " << mount->error();
    if (!mount->remountReadOnly()) SKIP_UNLESS_PROVIDED() << "cannot make the tmpfs read-only: " << mount->error();
  } else {
    bits = std::make_unique<ReadOnlyBits>(dir);
  }

  std::vector<std::string> args{"--frame-size", "200x160", "--no-preview"};
  std::string resultPath = kResult, reportPath = "registration.csv";
  if (GetParam().outputOption) {
    args.insert(args.end(), {"--output-dir", dir.string()});
    resultPath = (dir / kResult).string();
    reportPath = (dir / "registration.csv").string();
  }
  const ProcessResult r = run(args);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, expectedTrace) << "the run must go on to its end";
  EXPECT_NE(r.err.find("cylmosaic: error: " + resultPath + ": cannot create"), std::string::npos)
      << r.err;
  // The report describes the result beside it: without a new result it is
  // not written, and not attempted.
  EXPECT_EQ(r.err.find(reportPath), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(dir));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnwritableOutputs,
                         ::testing::Values(Unwritable{"WorkingDirectory", false},
                                           Unwritable{"OutputDirectoryOption", true}),
                         fixtures::ByName());

TEST_F(Faults, FullFileSystemKeepsTheEarlierResult) {
  if (!isRoot()) SKIP_UNLESS_PROVIDED() << "a full file system needs a tmpfs mount, and so root";
  writeSmallSet();
  const std::string expectedTrace = referenceTrace();

  const fs::path dir = root / "full";
  fs::create_directories(dir);
  fixtures::TmpfsMount mount(dir, "size=2m,mode=0755");
  if (!mount.mounted()) SKIP_UNLESS_PROVIDED() << "cannot mount a tmpfs here: " << mount.error();
  fs::create_directories(dir / "hodnotenie");
  const std::string earlier = writeEarlierResult(dir);
  const ino_t earlierInode = inodeOf(dir / kResult);

  // Fill every block that is left.
  {
    const int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    ::close(fd);
    struct statvfs space {};
    ASSERT_EQ(::statvfs(dir.c_str(), &space), 0);
    ASSERT_EQ(space.f_bavail, 0u);
  }

  const ProcessResult r =
      run({"--frame-size", "200x160", "--no-preview", "--output-dir", dir.string()});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, expectedTrace) << "logs and evaluation images that do not fit must not stop the run";
  const std::string resultPath = (dir / kResult).string();
  EXPECT_NE(r.err.find("cylmosaic: error: " + resultPath + ": write failed (" +
                       std::strerror(ENOSPC) + ")"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readText(dir / kResult), earlier);
  EXPECT_EQ(inodeOf(dir / kResult), earlierInode);
  EXPECT_EQ(temporaries(dir), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(dir / "registration.csv"));
}

// --- Killed in the middle of a run ------------------------------------------

struct KillPoint {
  const char* name;
  // The run is killed as soon as this file exists; none: the result's
  // temporary file. That one is there only for a moment, and the run may
  // end before it is seen: then the new result must be whole.
  const char* appears;
};

void PrintTo(const KillPoint& c, std::ostream* os) { *os << c.name; }

class Killed : public Faults, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(Killed, EarlierResultStaysWhole) {
  writeLongSet();
  const bool finalWrite = GetParam().appears == nullptr;
  std::string earlier;
  int waitStatus = 0;
  bool killed = false;
  // The result's temporary file may come and go between two looks: a run
  // that ended on its own is checked and tried again, until a kill lands.
  for (int attempt = 0; attempt < 5 && !killed; ++attempt) {
    earlier = writeEarlierResult(work);
    std::vector<std::string> argv{CYLMOSAIC_EXE, "--frame-size", "200x160", "--no-preview"};
    std::vector<std::string> env = childEnvironment();
    std::vector<char*> args = pointers(argv), envp = pointers(env);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      if (::chdir(work.c_str()) != 0) ::_exit(126);
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
    const fs::path marker = finalWrite ? fs::path() : work / GetParam().appears;
    // A marker ending in ".tmp-" is a temporary file's name before its six
    // random characters.
    const std::string markerName = marker.filename().string();
    const bool markerIsPrefix = markerName.size() > 5 && markerName.compare(markerName.size() - 5, 5, ".tmp-") == 0;
    // The result's temporary file: its name ends in six random characters.
    auto markerAppeared = [&] {
      if (!finalWrite && markerIsPrefix) {
        return !fixtures::namesIn(marker.parent_path(), [&](const std::string& n) {
                  return n.rfind(markerName, 0) == 0;
                }).empty();
      }
      if (!finalWrite) return fs::exists(marker);
      for (const std::string& name : temporaries(work)) {
        if (name.rfind(std::string(kResult) + ".tmp-", 0) == 0) return true;
      }
      return false;
    };
    for (;;) {
      if (::waitpid(pid, &waitStatus, WNOHANG) == pid) break;  // ended on its own
      if (markerAppeared()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &waitStatus, 0);
        // The run may have ended between the look and the kill.
        killed = WIFSIGNALED(waitStatus) && WTERMSIG(waitStatus) == SIGKILL;
        break;
      }
      ::usleep(200);
    }
    if (finalWrite && !killed) {
      EXPECT_EQ(statusOf(waitStatus), 0);
      const cv::Mat result = cv::imread((work / kResult).string(), cv::IMREAD_UNCHANGED);
      EXPECT_EQ(result.size(), cv::Size(3800, 570));  // depth 25 at 10 rows a unit, two frames more
      EXPECT_EQ(temporaries(work), std::vector<std::string>{});
    }
  }
  ASSERT_TRUE(killed) << "no run was killed at " << (finalWrite ? "the final write" : GetParam().appears)
                      << " (last status " << statusOf(waitStatus) << ")";
  EXPECT_EQ(statusOf(waitStatus), 128 + SIGKILL);
  EXPECT_EQ(readText(work / kResult), earlier);
  if (!finalWrite) {
    EXPECT_FALSE(fs::exists(work / "registration.csv"));
    // Logs and images are written whole, through temporary files: a kill
    // may leave one, which the next run sweeps.
    const ProcessResult next = fixtures::runProcess(
        {CYLMOSAIC_EXE, "--frame-size", "200x160", "--no-preview"}, work);
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(temporaries(work), std::vector<std::string>{});
    EXPECT_EQ(temporaries(work / "hodnotenie"), std::vector<std::string>{});
  }
}

INSTANTIATE_TEST_SUITE_P(Points, Killed,
                         ::testing::Values(KillPoint{"WhenTheWalkStarts", "0.log.tmp-"},
                                           KillPoint{"AfterTheFirstRegistration", "hodnotenie/0dst.png"},
                                           KillPoint{"HalfWay", "hodnotenie/17src.png"},
                                           KillPoint{"WhileTheResultIsWritten", nullptr}),
                         fixtures::ByName());

// --- An entry that vanishes while the directory is listed -------------------

#if defined(__x86_64__)

// Reads a NUL-terminated string from a stopped tracee.
std::string peekString(pid_t pid, unsigned long long address) {
  std::string text;
  while (text.size() < 4096) {
    errno = 0;
    const long word = ::ptrace(PTRACE_PEEKDATA, pid, reinterpret_cast<void*>(address + text.size()), nullptr);
    if (errno != 0) break;
    const char* bytes = reinterpret_cast<const char*>(&word);
    for (std::size_t i = 0; i < sizeof word; ++i) {
      if (bytes[i] == '\0') return text;
      text += bytes[i];
    }
  }
  return text;
}

struct TracedRun {
  bool traced = false;   // false: tracing is not possible here
  bool reached = false;  // the tool opened a sidecar
  ProcessResult result;
};

// Runs the tool in workDir, stopped at its first opening of a sidecar to
// call `atFirstSidecar` with the path; then it runs on untraced.
TracedRun runUntilFirstSidecar(std::vector<std::string> argv, const fs::path& workDir,
                               const std::function<void(const std::string&)>& atFirstSidecar) {
  TracedRun traced;
  std::vector<std::string> env = childEnvironment();
  std::vector<char*> args = pointers(argv), envp = pointers(env);
  char outName[] = "/tmp/cylmosaic-fault-out-XXXXXX";
  char errName[] = "/tmp/cylmosaic-fault-err-XXXXXX";
  const int outFd = ::mkstemp(outName), errFd = ::mkstemp(errName);
  ::unlink(outName);
  ::unlink(errName);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDONLY);
    ::dup2(devnull, 0);
    ::dup2(outFd, 1);
    ::dup2(errFd, 2);
    if (::chdir(workDir.c_str()) != 0) ::_exit(126);
    if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(125);
    ::execve(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  int waitStatus = 0;
  ::waitpid(pid, &waitStatus, 0);
  if (WIFEXITED(waitStatus)) {  // could not be traced (or not started)
    ::close(outFd);
    ::close(errFd);
    return traced;
  }
  traced.traced = true;
  ::ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           reinterpret_cast<void*>(static_cast<long>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)));
  int signal = 0;  // the stop at exec is ours, not passed on
  for (;;) {
    ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    signal = 0;
    if (::waitpid(pid, &waitStatus, 0) != pid || !WIFSTOPPED(waitStatus)) break;
    if (WSTOPSIG(waitStatus) != (SIGTRAP | 0x80)) {
      signal = WSTOPSIG(waitStatus);
      continue;
    }
    user_regs_struct regs {};
    ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
    std::string path;
    if (regs.orig_rax == SYS_openat) path = peekString(pid, regs.rsi);
    if (regs.orig_rax == SYS_open) path = peekString(pid, regs.rdi);
    if (path.size() > 5 && path.compare(path.size() - 5, 5, ".json") == 0) {
      traced.reached = true;
      atFirstSidecar(path);
      ::ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
      ::waitpid(pid, &waitStatus, 0);
      break;
    }
  }
  traced.result.status = statusOf(waitStatus);
  traced.result.out = fixtures::readText("/proc/self/fd/" + std::to_string(outFd));
  traced.result.err = fixtures::readText("/proc/self/fd/" + std::to_string(errFd));
  ::close(outFd);
  ::close(errFd);
  return traced;
}

TEST_F(Faults, EntryRemovedDuringTheScanEndsTheRunNamingIt) {
  // The listing of a small directory is read in one go; the tool is stopped
  // when it opens the first sidecar, and the others are removed then: they
  // are still in the listing, but gone when their turn comes.
  std::vector<std::string> names{"p.json", "q.json", "r.json"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    fixtures::writeSidecar(snapshots / names[i], 10.0 * static_cast<double>(i), 5, 30, 20);
  }
  std::vector<std::string> removed;
  const TracedRun t = runUntilFirstSidecar(
      {CYLMOSAIC_EXE, "--no-preview"}, work, [&](const std::string& opened) {
        for (const std::string& name : names) {
          const fs::path entry = fs::canonical(snapshots) / name;
          if (entry.string() == opened) continue;
          fs::remove(entry);
          removed.push_back(entry.string());
        }
      });
  if (!t.traced) SKIP_UNLESS_PROVIDED() << "the tool cannot be traced here (ptrace refused)";
  ASSERT_TRUE(t.reached) << "no sidecar was opened: " << t.result.err;
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(t.result.status, 2) << t.result.err;
  EXPECT_EQ(t.result.out, "");
  const auto errLines = lines(t.result.err);
  ASSERT_EQ(errLines.size(), 1u) << t.result.err;
  EXPECT_EQ(errLines[0].rfind("cylmosaic: error: ", 0), 0u) << t.result.err;
  const bool namesOne = errLines[0].find(removed[0] + ": ") != std::string::npos ||
                        errLines[0].find(removed[1] + ": ") != std::string::npos;
  EXPECT_TRUE(namesOne) << t.result.err;
  EXPECT_NE(errLines[0].find(std::strerror(ENOENT)), std::string::npos) << t.result.err;
  EXPECT_TRUE(fs::is_empty(work / "hodnotenie"));
}

#endif  // __x86_64__

// --- A small address space --------------------------------------------------

struct HugeCanvas {
  const char* name;
  const char* sidecar;
};

void PrintTo(const HugeCanvas& c, std::ostream* os) { *os << c.name; }

class SmallAddressSpace : public Faults, public ::testing::WithParamInterface<HugeCanvas> {
 protected:
  // The tool under a 2 GB address-space limit.
  ProcessResult runLimited(const std::vector<std::string>& toolArgs) {
    std::vector<std::string> argv{"/bin/sh", "-c", "ulimit -v 2097152 && exec \"$@\"", "sh",
                                  CYLMOSAIC_EXE, "--no-preview"};
    argv.insert(argv.end(), toolArgs.begin(), toolArgs.end());
    return fixtures::runProcess(argv, work);
  }
  void SetUp() override {
#if defined(__SANITIZE_ADDRESS__)
    SKIP_NOT_RUNNABLE() << "AddressSanitizer reserves far more address space than the limit";
#endif
    Faults::SetUp();
  }
};

TEST_P(SmallAddressSpace, TooLargeCanvasIsACleanErrorWithoutTheAllocation) {
  writeText(snapshots / "huge.json", GetParam().sidecar);
  const ProcessResult r = runLimited({});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "\n");
  const auto errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  EXPECT_EQ(errLines[0].rfind("cylmosaic: error: ", 0), 0u) << r.err;
  EXPECT_NE(errLines[0].find("huge.json"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work / kResult));
  EXPECT_TRUE(fs::is_empty(work / "hodnotenie"));
}

// Footprint 0.36 x 20 at 770 x 605 frames: 770770 columns; the depth makes
// the rows. Each canvas is refused by its size before anything is allocated.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmallAddressSpace,
    ::testing::Values(
        HugeCanvas{"MoreThanTheMachinesMemory",  // 908710 rows: 700 GB
                   R"({"depthPos": {"x": 1, "y": 30000}, "rectangle": {"w": 0.36, "h": 20}})"},
        HugeCanvas{"MoreRowsThanThePngWriterTakes",  // 3e8 rows
                   R"({"depthPos": {"x": 1, "y": 1e7}, "rectangle": {"w": 0.36, "h": 20}})"},
        HugeCanvas{"DepthBeyondTheIntegerRange",
                   R"({"depthPos": {"x": 1, "y": -1e12}, "rectangle": {"w": 30, "h": 20}})"},
        HugeCanvas{"TinyFootprint",
                   R"({"depthPos": {"x": 1, "y": 5}, "rectangle": {"w": 1e-300, "h": 1e-300}})"}),
    fixtures::ByName());

TEST_F(Faults, SmallRunFitsTheSameAddressSpace) {
#if defined(__SANITIZE_ADDRESS__)
  SKIP_NOT_RUNNABLE() << "AddressSanitizer reserves far more address space than the limit";
#endif
  // The limit itself leaves room for a run: the errors above are the
  // canvas checks, not a tool that cannot start.
  writeSmallSet();
  const ProcessResult r = fixtures::runProcess(
      {"/bin/sh", "-c", "ulimit -v 2097152 && exec \"$@\"", "sh", CYLMOSAIC_EXE, "--no-preview",
       "--frame-size", "200x160"},
      work);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(work / kResult));
}

// --- Snapshot files that are not PNG images ---------------------------------

const cv::Size kFrame(200, 160);

struct NotAPng {
  const char* name;
  std::function<void(const fs::path& image)> make;
};

void PrintTo(const NotAPng& c, std::ostream* os) { *os << c.name; }

class FrameRefusals : public ::testing::TestWithParam<NotAPng> {};

TEST_P(FrameRefusals, GiveAnEmptyFrame) {
  TempDir dir("cylmosaic-frame");
  const fs::path image = dir / "snap_0001.png";
  GetParam().make(image);
  EXPECT_TRUE(cylmosaic::readFrame(image.string(), kFrame).empty());
}

std::string encoded(const char* ending, const cv::Mat& image) {
  std::vector<unsigned char> bytes;
  cv::imencode(ending, image, bytes);
  return std::string(bytes.begin(), bytes.end());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRefusals,
    ::testing::Values(
        // Found by the frame fuzz target: a "DICM" marker at offset 128 sent
        // the bytes to the DICOM reader, which failed an assertion and took
        // the whole run down.
        NotAPng{"DicomMarkerBehindABrokenSignature",
                [](const fs::path& image) {
                  fs::copy_file(fs::path(CYLMOSAIC_SOURCE_DIR) /
                                    "fuzz/corpus/frame/dicom_marker_after_broken_png_signature.bin",
                                image);
                }},
        NotAPng{"JpegUnderAPngName",
                [](const fs::path& image) {
                  writeText(image, encoded(".jpg", fixtures::texture(kFrame, 3)));
                }},
        NotAPng{"TiffUnderAPngName",
                [](const fs::path& image) {
                  writeText(image, encoded(".tiff", fixtures::texture(kFrame, 3)));
                }},
        NotAPng{"SignatureOnly", [](const fs::path& image) { writeText(image, "\x89PNG\r\n\x1a\n"); }},
        NotAPng{"Empty", [](const fs::path& image) { writeText(image, ""); }},
        NotAPng{"Directory", [](const fs::path& image) { fs::create_directory(image); }},
        NotAPng{"Missing", [](const fs::path&) {}}),
    fixtures::ByName());

TEST(FrameReader, PipeIsNotWaitedFor) {
  // Opening a FIFO for reading waits for a writer; there is none. The check
  // runs in a child so that a wait shows as a failure, not a stuck suite.
  TempDir dir("cylmosaic-frame");
  const fs::path image = dir / "snap_0001.png";
  ASSERT_EQ(::mkfifo(image.c_str(), 0644), 0) << std::strerror(errno);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);
    ::_exit(cylmosaic::readFrame(image.string(), kFrame).empty() ? 0 : 1);
  }
  int waitStatus = 0;
  ::waitpid(pid, &waitStatus, 0);
  EXPECT_EQ(statusOf(waitStatus), 0) << "128 + SIGALRM means the reader waited on the pipe";
}

TEST(FrameReader, PngIsStillPrepared) {
  TempDir dir("cylmosaic-frame");
  const fs::path image = dir / "snap_0001.png";
  writeText(image, encoded(".png", fixtures::texture({640, 480}, 4)));
  const cv::Mat frame = cylmosaic::readFrame(image.string(), kFrame);
  EXPECT_EQ(frame.type(), CV_8UC1);
  EXPECT_EQ(frame.size(), kFrame);
}

}  // namespace
