// The files the tool writes and the signals it gets: plain outputs opened
// without following links or waiting on FIFOs, group logs that never
// replace each other within a run, temporary files that die with their run
// (also by SIGINT and SIGTERM) and are swept after a SIGKILL, a reader of
// the trace that goes away, a trace that cannot be written, an output
// directory made only for a run that read its input, and the image
// library's messages kept off standard error.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <opencv2/imgcodecs.hpp>
#include <sstream>
#include <thread>

#include "catalogue/PointBase.h"
#include "mosaic/output.h"
#include "platform/output_files.h"
#include "platform/temporaries.h"
#include "support/fixtures.h"
#include "support/skips.h"
#include "support/names.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace cylmosaic::platform;
using fixtures::count;
using fixtures::readText;
using fixtures::TempDir;
using fixtures::writeText;

using cylmosaic::MemberPlace;
using cylmosaic::RegistrationRecord;
using cylmosaic::RunSettings;
using cylmosaic::RunSummary;

namespace {

const char* const kResult = "result0GIOJSDFI.png";

std::vector<std::string> temporariesIn(const fs::path& dir) {
  return fixtures::namesIn(dir, [](const std::string& name) { return name.find(kTemporaryMark) != std::string::npos; });
}

// SIGPIPE ignored for the length of a test, as the tool ignores it.
class IgnoredSigpipe {
 public:
  IgnoredSigpipe() { ::sigaction(SIGPIPE, nullptr, &old_); std::signal(SIGPIPE, SIG_IGN); }
  ~IgnoredSigpipe() { ::sigaction(SIGPIPE, &old_, nullptr); }

 private:
  struct sigaction old_ {};
};

// --- The service, on its own ------------------------------------------------

struct Foreign {
  const char* name;
  std::function<void(const fs::path&, const fs::path& victim)> plant;
  const char* kind;
};

void PrintTo(const Foreign& c, std::ostream* os) { *os << c.name; }

class ForeignAtOutputName : public ::testing::TestWithParam<Foreign> {};

// Nothing is written through a link, and a FIFO never makes the open wait.
TEST_P(ForeignAtOutputName, IsRefusedAndNamed) {
  TempDir dir;
  const fs::path victim = dir / "victim.txt";
  writeText(victim, "precious");
  const fs::path target = dir / "0.log";
  GetParam().plant(target, victim);
  for (WriteMode mode : {WriteMode::Rewrite, WriteMode::Append}) {
    const OpenedOutput opened = openOutputFile(target.string(), mode);
    EXPECT_EQ(opened.fd, -1);
    if (opened.fd >= 0) ::close(opened.fd);
    EXPECT_EQ(opened.refusal, GetParam().kind);
  }
  EXPECT_EQ(foreignKind(target.string()), GetParam().kind);
  EXPECT_EQ(readText(victim), "precious");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ForeignAtOutputName,
    ::testing::Values(
        Foreign{"LinkToAFile", [](const fs::path& at, const fs::path& to) { fs::create_symlink(to, at); },
                "a symbolic link"},
        Foreign{"DanglingLink",
                [](const fs::path& at, const fs::path& to) { fs::create_symlink(to.string() + ".new", at); },
                "a symbolic link"},
        Foreign{"Fifo", [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0); },
                "a FIFO"},
        Foreign{"LinkToTheNullDevice",
                [](const fs::path& at, const fs::path&) { fs::create_symlink("/dev/null", at); },
                "a symbolic link"}),
    fixtures::ByName());

// A FIFO with a reader opens at once; it is refused all the same.
TEST(OutputFile, FifoWithAReaderIsRefused) {
  TempDir dir;
  const fs::path fifo = dir / "roiafter.jpg";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const OpenedOutput opened = openOutputFile(fifo.string(), WriteMode::Rewrite);
  EXPECT_EQ(opened.fd, -1);
  EXPECT_EQ(opened.refusal, "a FIFO");
  ::close(reader);
}

TEST(OutputFile, RegularFilesAreRewrittenOrAppendedAndOrdinaryFailuresAreSilent) {
  TempDir dir;
  writeText(dir / "a.log", "earlier run\n");
  {
    RunOutputs outputs([](const std::string& m) { ADD_FAILURE() << m; });
    // The first opening rewrites; a second one in the same run appends.
    *outputs.openLog((dir / "a.log").string(), false) << "first" << std::endl;
    *outputs.openLog((dir / "a.log").string(), false) << "second" << std::endl;
    // A log kept across runs is appended to from the start.
    writeText(dir / "kept.log", "earlier run\n");
    *outputs.openLog((dir / "kept.log").string(), true) << "new" << std::endl;
    // A directory at the name or a missing folder: nothing, and no warning.
    fs::create_directory(dir / "d.log");
    EXPECT_FALSE(outputs.openLog((dir / "d.log").string(), false));
    EXPECT_FALSE(outputs.openLog((dir / "missing" / "x.log").string(), false));
    EXPECT_TRUE(outputs.admit((dir / "absent.png").string()));
    EXPECT_TRUE(outputs.admit((dir / "a.log").string()));
  }
  EXPECT_EQ(readText(dir / "a.log"), "first\nsecond\n");
  EXPECT_EQ(readText(dir / "kept.log"), "earlier run\nnew\n");
}

TEST(OutputFile, ARefusedNameIsWarnedAboutOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "roiafter.jpg").c_str(), 0644), 0);
  fs::create_symlink(dir / "elsewhere", dir / "0.log");
  std::vector<std::string> warnings;
  RunOutputs outputs([&](const std::string& m) { warnings.push_back(m); });
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(outputs.admit((dir / "roiafter.jpg").string()));
    EXPECT_FALSE(outputs.openLog((dir / "0.log").string(), false));
  }
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], (dir / "roiafter.jpg").string() + ": a FIFO stands at this output name; not written");
  EXPECT_EQ(warnings[1], (dir / "0.log").string() + ": a symbolic link stands at this output name; not written");
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));
}

// The stream keeps the cause of its first failed write and drops the rest.
TEST(DescriptorBuffer, KeepsTheFirstWriteError) {
  IgnoredSigpipe ignored;
  {
    const int full = ::open("/dev/full", O_WRONLY);
    if (full < 0) SKIP_UNLESS_PROVIDED() << "no /dev/full here";
    DescriptorBuffer buffer(full, true);
    std::ostream out(&buffer);
    out << "line" << std::endl;
    EXPECT_EQ(buffer.error(), ENOSPC);
    out << "more" << std::endl;
    EXPECT_EQ(buffer.error(), ENOSPC);
    EXPECT_TRUE(out.good());
  }
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  DescriptorBuffer buffer(ends[1], true);
  std::ostream out(&buffer);
  out << "nobody reads this" << std::endl;
  EXPECT_EQ(buffer.error(), EPIPE);
}

// --- Group logs within one run ----------------------------------------------

// A group whose registrations were all skipped leaves the count as it was,
// so the next group's log has the same name; it used to replace the first.
TEST(GroupLogs, ALogNameWrittenTwiceInOneRunKeepsEveryRecord) {
  TempDir out("cylmosaic-logs");
  writeText(out / "0.log", "from an earlier run\n");
  std::ostringstream trace, diagnostics;
  PointBase base(trace, diagnostics);
  base.settings.outputDirectory = out.path();
  base.rectWidth = 10;
  base.rectHeight = 10;
  for (double x : {0.0, 1.0, 100.0, 101.0}) {
    base.paths[cv::Point2d(x, 0)] = "/s/" + std::to_string(static_cast<int>(x));
    base.points.emplace_back(x, 0);
  }
  base.walkGroups([](const std::vector<cv::Point2d>&, int, bool placeDirectly) {
    return placeDirectly ? cylmosaic::MemberOutcome::Placed : cylmosaic::MemberOutcome::Skipped;
  });
  EXPECT_EQ(base.summary.groups, 2u);
  EXPECT_EQ(readText(out / "0.log"),
            "x: 0\ny: 0\n/s/0\nx: 1\ny: 0\n/s/1\nx: 100\ny: 0\n/s/100\nx: 101\ny: 0\n/s/101\n");
  EXPECT_EQ(diagnostics.str(), "");
}

// --- The real executable ----------------------------------------------------

int statusOf(int waitStatus) {
  return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

// A run of the tool with its standard streams where the test wants them.
class Child {
 public:
  // `out` and `err`: descriptors for the child's standard output and error
  // (-1: a file the test reads afterwards). `inChild` runs after fork.
  Child(std::vector<std::string> args, const fs::path& workDir, int out = -1, int err = -1,
        const std::function<void()>& inChild = {}) {
    outFile_ = out < 0 ? temporaryFd() : -1;
    errFile_ = err < 0 ? temporaryFd() : -1;
    const int outFd = out < 0 ? outFile_ : out;
    const int errFd = err < 0 ? errFile_ : err;
    args.insert(args.begin(), CYLMOSAIC_EXE);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv(*e);
      if (kv.rfind("DISPLAY=", 0) != 0 && kv.rfind("WAYLAND_DISPLAY=", 0) != 0) env.push_back(kv);
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& kv : env) envp.push_back(kv.data());
      envp.push_back(nullptr);
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
      ::dup2(outFd, 1);
      ::dup2(errFd, 2);
      // As from an interactive shell, whatever this process inherited.
      for (int sig : {SIGINT, SIGTERM, SIGPIPE}) std::signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      if (::chdir(workDir.c_str()) != 0) ::_exit(126);
      if (inChild) inChild();
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
  }
  ~Child() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (outFile_ >= 0) ::close(outFile_);
    if (errFile_ >= 0) ::close(errFile_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  bool ended() const { return ended_; }
  // Whether it has ended, without waiting.
  bool poll() {
    if (!ended_ && ::waitpid(pid_, &waitStatus_, WNOHANG) == pid_) ended_ = true;
    return ended_;
  }
  // Waits for the end; a run that hangs is killed after `seconds`.
  int wait(int seconds = 60) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool killed = false;
    while (!poll()) {
      if (!killed && std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the run hung; killed";
        ::kill(pid_, SIGKILL);
        killed = true;
      }
      ::usleep(1000);
    }
    return statusOf(waitStatus_);
  }
  std::string out() const { return slurp(outFile_); }
  std::string err() const { return slurp(errFile_); }

 private:
  static int temporaryFd() {
    char name[] = "/tmp/cylmosaic-child-XXXXXX";
    const int fd = ::mkstemp(name);
    ::unlink(name);
    return fd;
  }
  static std::string slurp(int fd) {
    std::string text;
    if (fd < 0) return text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }
  pid_t pid_ = -1;
  int outFile_ = -1;
  int errFile_ = -1;
  int waitStatus_ = 0;
  bool ended_ = false;
};

const std::vector<std::string> kSmallArgs{"--frame-size", "200x160", "--no-preview"};

class RunFiles : public ::testing::Test, protected fixtures::Layout {
 protected:
  RunFiles() : Layout("cylmosaic-files") {}

  // The trace and files of the small set in a clean folder.
  fixtures::ProcessResult reference() {
    const fs::path elsewhere = root / "reference";
    fs::create_directories(elsewhere / "hodnotenie");
    fixtures::ProcessResult r = run(kSmallArgs, elsewhere);
    EXPECT_EQ(r.status, 0) << r.err;
    return r;
  }
  // Stops the run while the result's temporary file exists; false when
  // the run got past it unseen.
  bool stopWhileTheResultIsWritten(Child& child) {
    auto writing = [this] {
      for (const std::string& name : temporariesIn(work)) {
        if (name.rfind(std::string(kResult) + kTemporaryMark, 0) == 0) return true;
      }
      return false;
    };
    for (;;) {
      if (child.poll()) return false;
      if (writing()) {
        ::kill(child.pid(), SIGSTOP);
        if (writing()) return true;
        ::kill(child.pid(), SIGCONT);
      }
      ::usleep(100);
    }
  }
};

// Links at every output name: the result and the report replace the link
// (rename), every other output refuses it with one warning; nothing is
// ever written through a link.
TEST_F(RunFiles, NoOutputIsWrittenThroughALink) {
  writeSmallSet();
  const fixtures::ProcessResult expected = reference();
  const fs::path victims = root / "victims";
  fs::create_directories(victims);
  const std::vector<std::string> names{kResult,        "registration.csv",     "0.log", "singletons.log",
                                       "roiafter.jpg", "hodnotenie/0src.png", "hodnotenie/0dst.png"};
  for (std::size_t i = 0; i < names.size(); ++i) {
    writeText(victims / std::to_string(i), "precious");
    fs::create_symlink(victims / std::to_string(i), work / names[i]);
  }
  // The temporary name of the old writer, which it followed.
  Child child(kSmallArgs, work, -1, -1, [&] {
    const std::string old = (work / kResult).string() + ".tmp-" + std::to_string(::getpid());
    if (::symlink((victims / "0").c_str(), old.c_str()) != 0) ::_exit(125);
  });
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(child.out(), expected.out);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(readText(victims / std::to_string(i)), "precious") << names[i];
    const bool replaced = i < 2;
    EXPECT_EQ(fs::is_symlink(work / names[i]), !replaced) << names[i];
    EXPECT_EQ(count(child.err(), names[i] + ": a symbolic link stands at this output name; not written"),
              replaced ? 0u : 1u)
        << child.err();
  }
  EXPECT_EQ(readText(work / kResult), readText(root / "reference" / kResult));
}

// FIFOs at the plain output names used to hang the run.
TEST_F(RunFiles, FifosAtOutputNamesAreRefusedOnceAndTheRunGoesOn) {
  writeSmallSet();
  const fixtures::ProcessResult expected = reference();
  const std::vector<std::string> fifos{"0.log", "singletons.log", "roiafter.jpg", "hodnotenie/0src.png",
                                       "hodnotenie/0dst.png"};
  for (const std::string& name : fifos) ASSERT_EQ(::mkfifo((work / name).c_str(), 0644), 0) << name;
  Child child(kSmallArgs, work);
  EXPECT_EQ(child.wait(30), 0) << child.err();
  EXPECT_EQ(child.out(), expected.out);
  for (const std::string& name : fifos) {
    EXPECT_EQ(count(child.err(), name + ": a FIFO stands at this output name; not written"), 1u)
        << child.err();
  }
  EXPECT_EQ(readText(work / kResult), readText(root / "reference" / kResult));
  EXPECT_EQ(readText(work / "registration.csv"), readText(root / "reference" / "registration.csv"));
}

struct Interruption {
  const char* name;
  int signal;
  int status;
  const char* line;
};

void PrintTo(const Interruption& c, std::ostream* os) { *os << c.name; }

class Interrupted : public RunFiles, public ::testing::WithParamInterface<Interruption> {};

// The result's temporary file used to stay behind after SIGINT or SIGTERM.
TEST_P(Interrupted, RemovesItsTemporariesAndEndsWithTheConventionalStatus) {
  writeLongSet();
  Child child(kSmallArgs, work);
  if (!stopWhileTheResultIsWritten(child)) {
    SKIP_NOT_RUNNABLE() << "the run (status " << child.wait() << ") wrote its result before it could be stopped";
  }
  const std::vector<std::string> held = temporariesIn(work);
  ASSERT_EQ(held.size(), 1u);
  ::kill(child.pid(), GetParam().signal);
  ::kill(child.pid(), SIGCONT);
  EXPECT_EQ(child.wait(), GetParam().status) << child.err();
  EXPECT_EQ(temporariesIn(work), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(work / kResult));
  const std::string err = child.err();
  EXPECT_EQ(count(err, "\n"), 1u) << err;
  EXPECT_EQ(err, std::string(GetParam().line) + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Signals, Interrupted,
    ::testing::Values(
        Interruption{"Sigint", SIGINT, 130, "cylmosaic: interrupted (SIGINT); temporary files removed"},
        Interruption{"Sigterm", SIGTERM, 143, "cylmosaic: terminated (SIGTERM); temporary files removed"}),
    fixtures::ByName());

// A run started with SIGINT ignored (a background job of a shell script)
// keeps ignoring it, as programs conventionally do.
TEST_F(RunFiles, AnIgnoredSigintStaysIgnored) {
  writeLongSet();
  Child child(kSmallArgs, work, -1, -1, [] { std::signal(SIGINT, SIG_IGN); });
  if (!stopWhileTheResultIsWritten(child)) SKIP_NOT_RUNNABLE() << "the run wrote its result before it could be stopped";
  ::kill(child.pid(), SIGINT);
  ::kill(child.pid(), SIGCONT);
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_TRUE(fs::exists(work / kResult));
}

// After a SIGKILL the temporary file stays; the next run in the same folder
// removes it, but never one that a live run holds.
TEST_F(RunFiles, TheNextRunSweepsWhatAKilledRunLeft) {
  writeLongSet();
  {
    Child killed(kSmallArgs, work);
    if (!stopWhileTheResultIsWritten(killed)) SKIP_NOT_RUNNABLE() << "the run wrote its result before it could be stopped";
    ::kill(killed.pid(), SIGKILL);
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
  }
  const std::vector<std::string> stale = temporariesIn(work);
  ASSERT_EQ(stale.size(), 1u) << "the kill must leave the temporary file";
  std::string error;
  const auto live = TemporaryFile::create((work / "registration.csv").string(), error);
  ASSERT_TRUE(live) << error;

  Child next(kSmallArgs, work);
  EXPECT_EQ(next.wait(), 0) << next.err();
  EXPECT_FALSE(fs::exists(work / stale[0]));
  EXPECT_TRUE(fs::exists(live->path()));
  EXPECT_EQ(temporariesIn(work), std::vector<std::string>{fs::path(live->path()).filename().string()});
}

// `cylmosaic | head -1` used to die of SIGPIPE without a mosaic.
TEST_F(RunFiles, AReaderThatGoesAwayStopsOnlyTheTrace) {
  writeLongSet();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);  // the child must not hold the reading end
  Child child(kSmallArgs, work, ends[1]);
  ::close(ends[1]);
  // Read the first line, then go away, as head -1 does.
  std::string first;
  char c = 0;
  while (::read(ends[0], &c, 1) == 1 && c != '\n') first += c;
  ::close(ends[0]);
  EXPECT_EQ(child.wait(), 0) << child.err();
  EXPECT_EQ(first, "");  // the lookup line: no sidecar at the default lookup position
  EXPECT_TRUE(fs::exists(work / kResult));
  EXPECT_TRUE(fs::exists(work / "registration.csv"));
  EXPECT_EQ(child.err().find("error"), std::string::npos) << child.err();
}

// A trace on a full device used to be lost without a word and status 0.
TEST_F(RunFiles, ATraceThatCannotBeWrittenIsReportedOnceWithStatus4) {
  const int full = ::open("/dev/full", O_WRONLY);
  if (full < 0) SKIP_UNLESS_PROVIDED() << "no /dev/full here";
  writeSmallSet();
  Child child(kSmallArgs, work, full);
  ::close(full);
  EXPECT_EQ(child.wait(), 4) << child.err();
  const std::string err = child.err();
  EXPECT_EQ(count(err, "cylmosaic: error: standard output: the trace could not be written (" +
                           std::string(std::strerror(ENOSPC)) + ")\n"),
            1u)
      << err;
  EXPECT_EQ(count(err, "error"), 1u) << err;
  EXPECT_TRUE(fs::exists(work / kResult));
  EXPECT_NE(err.find("mosaic written to"), std::string::npos) << err;
}

// A result that could not be written used to leave a new report beside the
// earlier result, describing a mosaic that is not there.
TEST_F(RunFiles, AResultThatCannotBeWrittenLeavesTheEarlierReport) {
  writeSmallSet();
  writeText(work / "registration.csv", "the earlier run's report\n");
  fs::create_directory(work / kResult);  // nothing can be renamed onto it
  const fixtures::ProcessResult r = run(kSmallArgs);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find(std::string("cylmosaic: error: ") + kResult + ": cannot rename into place"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readText(work / "registration.csv"), "the earlier run's report\n");
  EXPECT_EQ(temporariesIn(work), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(work / "0.log"));  // the walk's own records are written as it goes
}

struct BadInput {
  const char* name;
  std::function<void(const fs::path& snapshots)> make;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class FailedRun : public RunFiles, public ::testing::WithParamInterface<BadInput> {};

// A run that fails on its input used to leave a new, empty output directory.
TEST_P(FailedRun, LeavesNoOutputDirectoryBehind) {
  GetParam().make(snapshots);
  const fs::path dir = root / "new" / "out";
  std::vector<std::string> args = kSmallArgs;
  args.insert(args.end(), {"--output-dir", dir.string()});
  const fixtures::ProcessResult r = run(args);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_FALSE(fs::exists(root / "new"));
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, FailedRun,
    ::testing::Values(
        BadInput{"SidecarNotJson", [](const fs::path& s) { writeText(s / "a.json", "{\"depthPos\": "); }},
        BadInput{"FootprintZero", [](const fs::path& s) { fixtures::writeSidecar(s / "a.json", 1, 1, 0, 16); }},
        BadInput{"CanvasTooDeep",
                 [](const fs::path& s) { fixtures::writeSidecar(s / "a.json", 1, 5e8, 20, 16); }},
        BadInput{"DirectoryMissing", [](const fs::path& s) { fs::remove_all(s); }}),
    fixtures::ByName());

TEST_F(RunFiles, TheOutputDirectoryIsMadeForARunThatReadItsInput) {
  writeSmallSet();
  const fs::path dir = root / "new" / "out";
  std::vector<std::string> args = kSmallArgs;
  args.insert(args.end(), {"--output-dir", dir.string()});
  const fixtures::ProcessResult r = run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / kResult));
  EXPECT_TRUE(fs::exists(dir / "hodnotenie" / "0src.png"));
}

// A PNG chunk with its checksum broken: a text chunk makes libpng warn and
// read on, the image data makes it fail.
std::string withBrokenChunk(const cv::Mat& image, bool imageData) {
  std::vector<unsigned char> png;
  cv::imencode(".png", image, png);
  std::string bytes(png.begin(), png.end());
  const std::size_t afterHeader = 8 + 25;  // signature, IHDR
  if (imageData) {
    const std::size_t idat = bytes.find("IDAT");
    bytes[idat + 8] = static_cast<char>(bytes[idat + 8] ^ 0x55);
  } else {
    const std::string text("\0\0\0\x05tEXtab\0cd\0\0\0\0", 4 + 4 + 5 + 4);
    bytes.insert(afterHeader, text);
  }
  return bytes;
}

// libpng's own "libpng warning:" and "libpng error:" lines used to reach
// standard error beside the tool's warning.
TEST_F(RunFiles, TheImageLibraryKeepsItsMessagesToItself) {
  writeSmallSet();
  const cv::Mat a = cv::imread((snapshots / "a.png").string(), cv::IMREAD_UNCHANGED);
  const cv::Mat b = cv::imread((snapshots / "b.png").string(), cv::IMREAD_UNCHANGED);
  writeText(snapshots / "a.png", withBrokenChunk(a, false));
  writeText(snapshots / "b.png", withBrokenChunk(b, true));
  const fixtures::ProcessResult r = run(kSmallArgs);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err.find("libpng"), std::string::npos) << r.err;
  EXPECT_EQ(count(r.err, "cylmosaic: warning: "), 1u) << r.err;
  EXPECT_NE(r.err.find("b.png: cannot read image; member skipped"), std::string::npos) << r.err;
}

// On a terminal the progress line is cleared before a warning, so that the
// two never share a line.
TEST_F(RunFiles, WarningsNeverShareALineWithTheProgress) {
  writeLongSet();
  for (const char* gone : {"s0_3.png", "s1_7.png", "s2_10.png"}) fs::remove(snapshots / gone);
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) SKIP_UNLESS_PROVIDED() << "no pseudo-terminal here";
  ::fcntl(master, F_SETFD, FD_CLOEXEC);
  Child child(kSmallArgs, work, -1, slave);
  ::close(slave);
  std::string screen;
  char buffer[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) {
        screen.append(buffer, static_cast<std::size_t>(n));
        continue;
      }
    }
    if (child.poll()) break;
  }
  ::close(master);
  EXPECT_EQ(child.wait(), 3) << screen;
  ASSERT_NE(screen.find(" snapshots, group "), std::string::npos) << "no progress line was drawn";
  std::size_t warnings = 0;
  std::istringstream lines(screen);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("warning:") == std::string::npos) continue;
    ++warnings;
    if (!line.empty() && line.back() == '\r') line.pop_back();  // the terminal's newline
    // What the terminal shows of the line: after the last carriage return,
    // with the erase sequences taken out.
    std::string shown = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);
    for (auto at = shown.find("\x1b[K"); at != std::string::npos; at = shown.find("\x1b[K")) shown.erase(at, 3);
    EXPECT_EQ(shown.rfind("cylmosaic: warning: ", 0), 0u) << "shown as: " << shown;
  }
  EXPECT_EQ(warnings, 3u) << screen;
}

}  // namespace

// Group logs and roiafter.jpg were written in place: a kill or a full disk
// left half a record or half an image over the earlier file. They are now
// written whole, by a temporary file renamed into place.
TEST(WholeLogs, AppearOnlyWhenDoneAndGoOnWithinARun) {
  TempDir dir;
  const std::string path = (dir / "0.log").string();
  writeText(path, "an earlier run's log\n");
  RunOutputs outputs([](const std::string&) {});
  {
    auto log = outputs.openWholeLog(path);
    ASSERT_TRUE(log);
    *log << "x: 1" << std::endl << "y: 2" << std::endl;
    EXPECT_EQ(readText(path), "an earlier run's log\n");  // a kill now keeps this
  }
  EXPECT_EQ(readText(path), "x: 1\ny: 2\n");
  {
    auto again = outputs.openWholeLog(path);  // the same name later in the run
    ASSERT_TRUE(again);
    *again << "x: 3" << std::endl;
  }
  EXPECT_EQ(readText(path), "x: 1\ny: 2\nx: 3\n");
  EXPECT_TRUE(fixtures::namesIn(dir.path(), [](const std::string& n) { return n.find(".tmp-") != std::string::npos; })
                  .empty());
}

TEST(WholeLogs, ALinkAtTheNameIsRefused) {
  TempDir dir;
  writeText(dir / "target", "kept");
  fs::create_symlink(dir / "target", dir / "0.log");
  std::vector<std::string> warnings;
  RunOutputs outputs([&](const std::string& w) { warnings.push_back(w); });
  EXPECT_FALSE(outputs.openWholeLog((dir / "0.log").string()));
  EXPECT_EQ(warnings.size(), 1U);
  EXPECT_EQ(readText(dir / "target"), "kept");
}

// On a full disk the earlier log and image stay whole.
TEST(WholeLogs, AFullDiskKeepsTheEarlierFiles) {
  if (::geteuid() != 0) SKIP_UNLESS_PROVIDED() << "needs root to mount a tmpfs";
  TempDir dir;
  fixtures::TmpfsMount disk(dir / "disk", "size=256k");
  if (!disk.mounted()) SKIP_UNLESS_PROVIDED() << "cannot mount a tmpfs: " << disk.error();
  const std::string log = (disk.dir() / "0.log").string(), image = (disk.dir() / "roiafter.jpg").string();
  writeText(log, "the earlier log\n");
  cv::Mat small(16, 16, CV_8UC1, cv::Scalar(7));
  ASSERT_TRUE(cylmosaic::output::writeImage(image, small));
  const std::string earlierImage = readText(image);
  writeText(disk.dir() / "filler", std::string(200 * 1024, 'f'));
  RunOutputs outputs([](const std::string&) {});
  {
    auto whole = outputs.openWholeLog(log);
    if (whole) *whole << std::string(100 * 1024, 'x') << std::endl;
  }
  EXPECT_EQ(readText(log), "the earlier log\n");
  cv::Mat noise(400, 400, CV_8UC1);
  cv::randu(noise, 0, 256);
  EXPECT_FALSE(cylmosaic::output::writeImage(image, noise));
  EXPECT_EQ(readText(image), earlierImage);
  EXPECT_TRUE(fixtures::namesIn(disk.dir(), [](const std::string& n) { return n.find(".tmp-") != std::string::npos; })
                  .empty());
}

// Outputs of an earlier run stayed beside a new result they do not
// describe, unmentioned; a TIFF's temporary file left by a kill stayed
// until a later run wrote a TIFF.
TEST_F(RunFiles, OutputsOfAnEarlierRunAreNamedAndItsTemporariesSwept) {
  writeSmallSet();
  writeText(work / "result0GIOJSDFI.tif", "an earlier TIFF");
  writeText(work / "links.csv", "an earlier global run's links");
  writeText(work / "overview.png", "an earlier overview");
  writeText(work / "viewer" / "index.html", "an earlier viewer");
  writeText(work / "result0GIOJSDFI.tif.tmp-Ab12Cd", "half a TIFF of a killed run");
  writeText(work / "roiafter.jpg.tmp-Ab12Cd", "half a blend preview");
  writeText(work / "0.log.tmp-Ab12Cd", "half a group log");
  writeText(work / "hodnotenie" / "0dst.png.tmp-Ab12Cd", "half an evaluation image");
  const fixtures::ProcessResult r = run(kSmallArgs);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("cylmosaic: note: .: left from an earlier run, not describing this result: "
                       "result0GIOJSDFI.tif, links.csv, overview.png, viewer\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readText(work / "links.csv"), "an earlier global run's links");  // named, not removed
  EXPECT_EQ(temporariesIn(work), std::vector<std::string>{});
  EXPECT_EQ(temporariesIn(work / "hodnotenie"), std::vector<std::string>{});
  // What this run wrote is not named; a run in a clean folder names nothing.
  const fixtures::ProcessResult both = run({"--no-preview", "--frame-size", "200x160", "--format", "both", "--overview"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_NE(both.err.find("not describing this result: links.csv, viewer\n"), std::string::npos) << both.err;
  const fixtures::ProcessResult again = reference();
  EXPECT_EQ(again.err.find("left from an earlier run"), std::string::npos) << again.err;
}

// A line break in a sidecar's name split its group-log record in two.
TEST_F(RunFiles, ASidecarNameWithALineBreakIsLeftOut) {
  writeSmallSet();
  const cv::Mat image(160, 200, CV_8UC1, cv::Scalar(90));
  fixtures::writeSnapshot(snapshots, "line\nbreak", image, 12, 5.5, 20, 16);
  const fixtures::ProcessResult r = run(kSmallArgs);
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_NE(r.err.find("line\\nbreak.json: its name holds a line break, which the group logs cannot hold; "
                       "snapshot left out"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("3 snapshots loaded"), std::string::npos) << r.err;
  for (const std::string& log : fixtures::namesIn(work, [](const std::string& n) { return n.size() > 4 && n.substr(n.size() - 4) == ".log"; })) {
    EXPECT_EQ(readText(work / log).find("line"), std::string::npos) << log;
  }
}
