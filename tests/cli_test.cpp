// The real executable: errors on bad input, the empty directory, options,
// the summary line, the report and safe output writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/imgcodecs.hpp>
#include <regex>

#include "support/fixtures.h"
#include "support/skips.h"
#include "support/names.h"

namespace fs = std::filesystem;
using fixtures::lines;
using fixtures::ProcessResult;
using fixtures::readText;
using fixtures::TempDir;
using fixtures::writeText;

namespace {

// Runs the built executable as a child process on a temporary folder tree and judges it from
// outside: exit status, standard output, standard error and the files left behind. A test first
// writes sidecars or images under snapshots, then calls run(), which starts the tool in work,
// where relative paths and default outputs land. Standard output carries the trace, while errors
// and the summary go to standard error. The statuses expected are 0 for success, 1 for an empty
// input folder, 2 for bad input or options and 4 when an output cannot be written. The
// parameterised suites derive from the same fixture, so their cases start from the same layout.
class Tool : public ::testing::Test, protected fixtures::Layout {
 protected:
  Tool() : Layout("cylmosaic-cli") {}
};

TEST_F(Tool, EmptyDirectoryPrintsTheMessageAndExitsOne) {
  const ProcessResult r = run();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out, "No points detected, check path \n\n");
  EXPECT_NE(r.err.find("no snapshots to compose"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(work / "result0GIOJSDFI.png"));
}

// A case holds a function, not a path, because the snapshots folder is known only once the fixture
// has been constructed. The function damages the input and returns text that the error must
// contain, which may be just part of a path.
struct BadInput {
  const char* name;
  std::function<std::string(const fs::path& snapshots)> make;  // returns the file to be named
};

class BadInputs : public Tool, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputs, EndTheRunWithOneLineNamingTheFile) {
  // A valid sidecar sits beside the bad one, so the cases show that a single unreadable file ends
  // the run even when there is something to compose. The two directory cases delete it again along
  // with the folder.
  fixtures::writeSidecar(snapshots / "good.json", 1, 2, 30, 20);
  const std::string named = GetParam().make(snapshots);
  const ProcessResult r = run();
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  const auto errLines = lines(r.err);
  ASSERT_EQ(errLines.size(), 1u) << r.err;
  // rfind with start position 0 can match only at the very beginning, so this is a "starts with"
  // test. The ASSERT above it keeps errLines[0] from being read when there is no line.
  EXPECT_EQ(errLines[0].rfind("cylmosaic: error: ", 0), 0u) << r.err;
  EXPECT_NE(errLines[0].find(named), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(work / "hodnotenie"));
  // The one entry allowed in work is the hodnotenie folder, checked as empty just above. Any log,
  // report, mosaic or leftover temporary file would raise the count to 2 or more.
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadInputs,
    ::testing::Values(
        BadInput{"NotJson", [](const fs::path& s) { writeText(s / "bad.json", "{oops"); return (s / "bad.json").string(); }},
        BadInput{"EmptySidecar", [](const fs::path& s) { writeText(s / "bad.json", ""); return (s / "bad.json").string(); }},
        BadInput{"StringMember", [](const fs::path& s) {
          writeText(s / "bad.json", R"({"depthPos": {"x": "1", "y": 2}})"); return (s / "bad.json").string(); }},
        BadInput{"BrokenLink", [](const fs::path& s) {
          // The first argument is the target and the second is the link. gone.json is never
          // created, so link.json points at nothing and the error has to name the link itself.
          fs::create_symlink(s / "gone.json", s / "link.json"); return (s / "link.json").string(); }},
        BadInput{"LinkLoop", [](const fs::path& s) {
          // The links point at each other, so neither resolves. Directory order is unspecified and
          // either one may be met first, hence the shared prefix "loop" as the expected text.
          fs::create_symlink(s / "loop2", s / "loop1"); fs::create_symlink(s / "loop1", s / "loop2");
          return std::string("loop"); }},
        BadInput{"MissingDirectory", [](const fs::path& s) {
          fs::remove_all(s); return std::string("snapshots"); }},
        BadInput{"NotADirectory", [](const fs::path& s) {
          fs::remove_all(s); writeText(s, "file"); return std::string("snapshots"); }}),
    fixtures::ByName());

// These sidecars are well-formed JSON with numeric members, so they get past reading and fail only
// when the canvas is sized. By then the lookup has found nothing and printed its empty line, which
// is why standard output is "\n" here and not empty as in BadInputs. Each pass overwrites
// huge.json, so one bad sidecar is present at a time.
TEST_F(Tool, HugeNumbersAreACanvasErrorAfterTheLookupLine) {
  for (const char* sidecar : {R"({"depthPos": {"x": 1, "y": 1e308}, "rectangle": {"w": 30, "h": 20}})",
                              R"({"depthPos": {"x": 1, "y": -1e308}, "rectangle": {"w": 30, "h": 20}})",
                              R"({"depthPos": {"x": 1, "y": 5}, "rectangle": {"w": 1e-300, "h": 20}})",
                              R"({"depthPos": {"x": 1, "y": 5}, "rectangle": {"w": 30, "h": 0}})",
                              R"({"depthPos": {"x": 1, "y": 5}, "rectangle": {"w": 3000, "h": 20}})"}) {
    writeText(snapshots / "huge.json", sidecar);
    const ProcessResult r = run();
    EXPECT_EQ(r.status, 2) << sidecar << "\n" << r.err;
    EXPECT_EQ(r.out, "\n") << sidecar;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("huge.json"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(work / "result0GIOJSDFI.png"));
  }
}

// Sizes in messages came in the stream's six digits ("10010 x 3.02621e+06
// pixels", "largest depth 7.15828e+07") or as "inf": whole numbers are now
// written in full, and what is past any double says so.
struct MessageNumbersCase {
  const char* name;
  const char* sidecar;
  std::vector<std::string> said;
};

class MessageNumbers : public Tool, public ::testing::WithParamInterface<MessageNumbersCase> {};

TEST_P(MessageNumbers, AreWrittenInFull) {
  writeText(snapshots / "big.json", GetParam().sidecar);
  const ProcessResult r = run({"--no-preview"});
  EXPECT_EQ(r.status, 2) << r.err;
  for (const std::string& text : GetParam().said) EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
  // Catches exponent notation such as 3.02621e+06 anywhere in the message. The wording "10^308"
  // has no digit-e-sign sequence and passes.
  EXPECT_FALSE(std::regex_search(r.err, std::regex("[0-9]e[+-][0-9]"))) << r.err;
  // The word boundaries limit the match to a standalone "inf", so a longer word containing those
  // letters does not fail the test.
  EXPECT_FALSE(std::regex_search(r.err, std::regex("\\binf\\b"))) << r.err;
}

// The expected sizes follow from the default 770x605 frame: width is 360 * 770 / w + 770 and
// height is y * 605 / h + 2 * 605. With w 30 the width is 9240 + 770 = 10010. With y 71582788 and
// h 20 the height is 2165379337 + 1210 = 2165380547, past a 32-bit int. With y 1e308 the product
// exceeds the largest double, though the depth itself is still finite and is printed digit by
// digit. With w 0.00001 the width is 27720000000 + 770.
INSTANTIATE_TEST_SUITE_P(
    Sizes, MessageNumbers,
    ::testing::Values(
        MessageNumbersCase{"rowsPastTheIntegers",
                           R"({"depthPos": {"x": 1, "y": 71582788}, "rectangle": {"w": 30, "h": 20}})",
                           {"canvas of 10010 x 2165380547 pixels is too large", "largest depth 71582788"}},
        MessageNumbersCase{"rowsPastAnyNumber",
                           R"({"depthPos": {"x": 1, "y": 1e308}, "rectangle": {"w": 30, "h": 20}})",
                           {"canvas of 10010 x beyond 10^308 pixels is too large",
                            "largest depth 1000000000000000010979063629440455417404923096773118463368106829"}},
        MessageNumbersCase{"columnsPastTheIntegers",
                           R"({"depthPos": {"x": 1, "y": 5}, "rectangle": {"w": 0.00001, "h": 20}})",
                           {"canvas of 27720000770 x 1361 pixels is too large", "footprint 0.00001 x 20"}}),
    [](const testing::TestParamInfo<MessageNumbersCase>& p) { return std::string(p.param.name); });

// The default lookup is 206.5,1051. After the wrap by 360, hit.json lies 0.1 and 0.2 away from it,
// while miss.json is a full 1 away in x and must not be the one printed.
TEST_F(Tool, LookupLineShowsTheSidecarPath) {
  fixtures::writeSidecar(snapshots / "hit.json", 566.4, 1051.2, 30, 20);  // 566.4 -> 206.4
  fixtures::writeSidecar(snapshots / "miss.json", 207.5, 1051, 30, 20);
  const ProcessResult r = run({"--no-preview"});
  const auto out = lines(r.out);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0], fs::canonical(snapshots / "hit.json").string());
}

TEST_F(Tool, RunWritesTraceFilesSummaryAndReport) {
  writeSmallSet();
  const ProcessResult r = run({"--frame-size", "200x160"});
  EXPECT_EQ(r.status, 0) << r.err;
  const auto out = lines(r.out);
  const std::string a = fs::canonical(snapshots / "a.json").string();
  const std::string b = fs::canonical(snapshots / "b.json").string();
  // Dropping four characters removes "json" but keeps the dot, so a.json becomes a.png, the image
  // path the trace prints.
  const std::string aPng = a.substr(0, a.size() - 4) + "png";
  const std::string bPng = b.substr(0, b.size() - 4) + "png";
  ASSERT_GE(out.size(), 17u) << r.out;
  // The leading empty string is the lookup line: neither snapshot is near the default lookup
  // position. The rest is the trace in exact order, first the snapshot that is placed outright,
  // then the one registered against it.
  const std::vector<std::string> head{"", "190", "1", "x: 10", "y: 5", "file: " + aPng,
                                      "CV_8UC110", "5", "50", "DINGUS WAS PLACED ", "x: 16.3",
                                      "y: 6.4", "file: " + bPng, "CV_8UC110", "5", "60", "ROTATE SUCC"};
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 17), head);
  EXPECT_EQ(out[17], "ROTATE SIZE [200 x 160] NORMAL SIZE: [200 x 160]");
  EXPECT_TRUE(std::regex_match(out[18], std::regex(R"(ROI SIZE \[\d+ x \d+\] NORMAL SIZE: \[\d+ x \d+\])")));
  EXPECT_TRUE(std::regex_match(out[19], std::regex(R"(Location in roi X:\d+ Y \d+)")));
  EXPECT_EQ(out.size(), 20u);

  EXPECT_TRUE(fs::exists(work / "result0GIOJSDFI.png"));
  EXPECT_TRUE(fs::exists(work / "0.log"));
  EXPECT_TRUE(fs::exists(work / "singletons.log"));
  EXPECT_TRUE(fs::exists(work / "hodnotenie/0src.png"));
  EXPECT_TRUE(fs::exists(work / "roiafter.jpg"));

  // The counts add up: 3 loaded are 1 singleton, 1 placed and 1 registered. The canvas is 200 * 18
  // + 200 = 3800 wide and 64 + 2 * 160 = 384 high. Only the elapsed time is left open, as it
  // varies between runs.
  EXPECT_TRUE(std::regex_search(r.err, std::regex(
      R"(cylmosaic: 3 snapshots loaded, 1 groups, 1 singletons; 1 placed, 1 registered, 0 skipped; canvas 3800 x 384; [0-9.]+ s; mosaic written to result0GIOJSDFI.png)")))
      << r.err;
  const auto report = lines(readText(work / "registration.csv"));
  ASSERT_EQ(report.size(), 2u);
  EXPECT_EQ(report[0], "number,sidecar,nominal_x,nominal_y,matched_x,matched_y,offset_x,offset_y,score");
  std::smatch m;
  // The nominal position 160,60 is fixed, while the matched position is captured and allowed 2
  // pixels of drift on each axis below. The offsets and the score are checked only for their form.
  ASSERT_TRUE(std::regex_match(report[1], m, std::regex(R"(0,([^,]+),160,60,(-?\d+),(-?\d+),(-?\d+),(-?\d+),([-0-9.e+]+))")))
      << report[1];
  EXPECT_EQ(m[1], b);
  EXPECT_LE(std::abs(std::stoi(m[2]) - 160), 2);
  EXPECT_LE(std::abs(std::stoi(m[3]) - 60), 2);
}

TEST_F(Tool, ProgressOnlyOnATerminal) {
  writeSmallSet();
  ProcessResult r = run({"--frame-size", "200x160"});
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  if (std::system("command -v script >/dev/null 2>&1") != 0) SKIP_UNLESS_PROVIDED() << "no script(1)";
  // script(1) gives the tool a terminal; its output is the terminal's.
  r = fixtures::runProcess({"/usr/bin/script", "-qec", std::string(CYLMOSAIC_EXE) + " --frame-size 200x160 --output-dir tty", "/dev/null"}, work);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\r3/3 snapshots"), std::string::npos) << r.out;
}

TEST_F(Tool, OptionsAtTheirDefaultsChangeNothing) {
  fixtures::writeSidecar(snapshots / "x.json", 206.5, 1051, 30, 20);
  fixtures::writeSidecar(snapshots / "y.json", 100, 3, 30, 20);
  const ProcessResult plain = run();
  const auto plainFiles = fixtures::snapshotFiles(work);
  // The second run uses the same folder, emptied, so that no file of the first run can pass for
  // its output. The hodnotenie folder has to be put back because wiping work removed it too.
  fs::remove_all(work);
  fs::create_directories(work / "hodnotenie");
  const ProcessResult full = run({"--input", "../155/2022-11-15_07-18-56/snapshots/", "--frame-size",
                                  "770x605", "--lookup", "206.5,1051", "--output-dir", "."});
  // Both runs build their mosaic (two singletons), or equal outputs say nothing.
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(full.status, 0) << full.err;
  ASSERT_EQ(plainFiles.count("result0GIOJSDFI.png"), 1u);
  EXPECT_EQ(plain.out, full.out);
  EXPECT_EQ(plainFiles, fixtures::snapshotFiles(work));
}

TEST_F(Tool, OptionsChangeWhatTheyShould) {
  writeSmallSet();
  // --input and --output-dir from elsewhere; the output folder is created
  // with its evaluation folder.
  const fs::path elsewhere = root / "elsewhere";
  fs::create_directories(elsewhere);
  // Neither "made" nor "out" exists yet, so the tool has to create both levels. The current folder
  // for this run is elsewhere, and the check that it stays empty shows that nothing is written
  // relative to it.
  const fs::path outDir = root / "made/out";
  // The lookup 16,6 is near b.json at 16.3,6.4, so its path becomes the first trace line in place
  // of the empty one seen with the default lookup.
  ProcessResult r = run({"--input", snapshots.string(), "--output-dir", outDir.string(), "--lookup",
                         "16,6", "--no-preview", "--frame-size", "200x160"}, elsewhere);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lines(r.out)[0], fs::canonical(snapshots / "b.json").string());
  EXPECT_TRUE(fs::exists(outDir / "result0GIOJSDFI.png"));
  EXPECT_TRUE(fs::exists(outDir / "hodnotenie/0src.png"));
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // --frame-size sets the working frame size and so the canvas.
  r = run({"--frame-size", "400x320", "--output-dir", (root / "big").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  // Doubling both sides of the 200x160 frame doubles the canvas from 3800 x 384 to 7600 x 768. If
  // the file cannot be read, imread gives an empty image whose size 0 x 0 fails the comparison.
  EXPECT_EQ(cv::imread((root / "big/result0GIOJSDFI.png").string(), cv::IMREAD_GRAYSCALE).size(),
            cv::Size(400 * 18 + 400, 128 + 640));

  r = run({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("cylmosaic ", 0), 0u);
  r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("--output-dir"), std::string::npos);
}

class BadOptions : public Tool, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(BadOptions, ExitTwoWithAMessageAndWriteNothing) {
  writeSmallSet();
  // Gives the case with --output-dir ../plainfile a regular file where a folder is needed. That
  // case also names ../new, and the last check of this test makes sure that path was not created
  // before the error.
  writeText(root / "plainfile", "x");
  const ProcessResult r = run(GetParam());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.rfind("cylmosaic: error: ", 0), 0u) << r.err;
  // Option errors come with the usage text, unlike the input errors above, which must stay on a
  // single line.
  EXPECT_NE(r.err.find("Usage"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::is_empty(work / "hodnotenie"));
  EXPECT_EQ(std::distance(fs::directory_iterator(work), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(root / "new"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadOptions,
    ::testing::Values(std::vector<std::string>{"--frame-size", "0x605"},
                      std::vector<std::string>{"--frame-size", "770"},
                      std::vector<std::string>{"--frame-size", "-770x605"},
                      std::vector<std::string>{"--frame-size", "770x605x3"},
                      // A side this long overflowed the search window's int arithmetic.
                      std::vector<std::string>{"--frame-size", "800x800000000"},
                      std::vector<std::string>{"--frame-size", "1048577x605"},
                      std::vector<std::string>{"--lookup", "206.5"},
                      std::vector<std::string>{"--lookup", "a,b"},
                      std::vector<std::string>{"--lookup", "1,nan"},
                      std::vector<std::string>{"--output-dir", "../plainfile", "--input", "../new"},
                      std::vector<std::string>{"--correlation", "fast"},
                      std::vector<std::string>{"--bogus"},
                      std::vector<std::string>{"extra"}),
    fixtures::ByArguments());

TEST_F(Tool, FailedFinalWriteKeepsTheOldResult) {
  writeSmallSet();
  // The result name taken by a directory makes the rename fail.
  fs::remove(work / "result0GIOJSDFI.png");
  // A file cannot be renamed onto a directory, and the child folder also means a plain remove of
  // the result name would fail. If "keep" survives, the old content was not cleared to make room.
  fs::create_directories(work / "result0GIOJSDFI.png" / "keep");
  ProcessResult r = run({"--frame-size", "200x160"});
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_NE(r.err.find("result0GIOJSDFI.png: cannot rename into place"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(work / "result0GIOJSDFI.png" / "keep"));
  // The mosaic is first written under a temporary name containing ".tmp-". After the failed rename
  // that file has to be gone as well.
  for (const auto& e : fs::directory_iterator(work)) {
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
  }
}

// Root writes into read-only folders, so as root the run is made as
// another user, from a copy of the tool that user can reach.
TEST_F(Tool, ReadOnlyOutputDirectoryIsReportedAndTheRunGoesOn) {
  writeSmallSet();
  ProcessResult r;
  if (::geteuid() == 0) {
    if (!fixtures::haveProgram("setpriv")) SKIP_UNLESS_PROVIDED() << "setpriv is missing";
    const fs::path tool = fixtures::reachableCopy(CYLMOSAIC_EXE);
    if (tool.empty()) SKIP_UNLESS_PROVIDED() << "no copy of " << CYLMOSAIC_EXE << " that another user can reach";
    fixtures::openToOthers(root.path());
    // The owner keeps full access while everyone else may only list and enter the folder, so the
    // other user can start there but cannot create files in it.
    fs::permissions(work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    r = fixtures::runProcess(fixtures::asOtherUser({tool.string(), "--frame-size", "200x160"}), work);
  } else {
    fs::permissions(work, fs::perms::owner_read | fs::perms::owner_exec);
    r = run({"--frame-size", "200x160"});
    // Write permission is restored before any check, so the folder's contents can be deleted again
    // whatever the outcome.
    fs::permissions(work, fs::perms::owner_all);
  }
  EXPECT_EQ(r.status, 4) << r.err;
  // This is the last line of a full trace, so finding it shows that registration ran to its end
  // despite the outputs that failed.
  EXPECT_NE(r.out.find("Location in roi"), std::string::npos);
}

TEST_F(Tool, PreviewsUnderAVirtualDisplay) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) SKIP_UNLESS_PROVIDED() << "no xvfb-run";
  writeSmallSet();
  // The -a option picks a free display number, so parallel runs do not collide, and -s passes the
  // screen size and depth to the virtual server.
  const ProcessResult r = fixtures::runProcess(
      {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", CYLMOSAIC_EXE, "--frame-size",
       "200x160"}, work);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("no display"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Location in roi"), std::string::npos);
}

// With a display the run registers as without one (the correlator's own
// score map goes to the preview): every output is the same.
TEST_F(Tool, PreviewsUnderAVirtualDisplayLeaveEveryOutputAsHeadless) {
  if (std::system("command -v xvfb-run >/dev/null 2>&1") != 0) SKIP_UNLESS_PROVIDED() << "no xvfb-run";
  writeSmallSet();
  const ProcessResult shown = fixtures::runProcess(
      {"/usr/bin/xvfb-run", "-a", "-s", "-screen 0 1280x1024x24", CYLMOSAIC_EXE, "--frame-size",
       "200x160", "--output-dir", (work / "shown").string()}, work);
  ASSERT_EQ(shown.status, 0) << shown.err;
  // Without this check a run that fell back to no preview would make the comparison below one
  // headless run against another.
  ASSERT_EQ(shown.err.find("no display"), std::string::npos) << shown.err;
  const ProcessResult headless =
      run({"--frame-size", "200x160", "--no-preview", "--output-dir", (work / "headless").string()});
  ASSERT_EQ(headless.status, 0) << headless.err;
  EXPECT_EQ(shown.out, headless.out);
  const auto a = fixtures::snapshotFiles(work / "headless");
  const auto b = fixtures::snapshotFiles(work / "shown");
  ASSERT_FALSE(a.empty());
  ASSERT_EQ(a.size(), b.size());
  // Names are looked up with at(), which throws and so fails the test if a file is missing.
  // Comparing inside EXPECT_TRUE prints just the file name on a mismatch, not the binary contents
  // of both images.
  for (const auto& [name, bytes] : a) EXPECT_TRUE(b.at(name) == bytes) << name;
}

}  // namespace
