// The installed tool: `cmake --install` into a temporary prefix and the
// demo set run from there, --version and the commit it names, the Debian
// package's fields and files, and the option table of the guide and the
// manual page against --help.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/names.h"
#include "support/skips.h"

namespace fs = std::filesystem;
using fixtures::ProcessResult;
using fixtures::readText;
using fixtures::TempDir;

namespace {

// Runs the built, installed and packaged programs as child processes and judges them by exit
// status, output and the files they leave. The source and build folders come in as macros, so the
// build has to be complete before these tests start. One list of installed files serves for both
// the prefix and the package, and the --version output of the built program is the reference for
// the other two copies. The commit script is tried on small checkouts made on the spot. The option
// names are read out of --help and then looked up in the guide and the manual page.
const fs::path kSource = CYLMOSAIC_SOURCE_DIR;
const fs::path kBuild = CYLMOSAIC_BINARY_DIR;
const char* const kResult = "result0GIOJSDFI.png";
const char* const kDemoBase = "155/2022-11-15_07-18-56";

// What --version prints, with the commit in group 1.
const std::regex kVersionLine(std::string("cylmosaic ") + CYLMOSAIC_VERSION +
                              R"( \(commit ([0-9a-f]{12}(-dirty)?|unknown)\)\n)");

// The default working directory is the temporary folder, so a command that writes to a relative
// path does not do so in the source or build tree.
ProcessResult run(const std::vector<std::string>& argv, const fs::path& dir = fs::temp_directory_path(),
                  const std::vector<std::string>& env = {}) {
  return fixtures::runProcess(argv, dir, env);
}

// A program that is not found gives an empty path, which the groff test relies on too, so check
// haveProgram before running the result.
std::string git() { return fixtures::programPath("git").string(); }

// The program check comes first so that no empty command is run. rev-parse HEAD also fails in a
// repository without commits, and it succeeds in a subfolder of a checkout, because git searches
// the parent folders.
bool isGitCheckout(const fs::path& dir) {
  return fixtures::haveProgram("git") && run({git(), "-C", dir.string(), "rev-parse", "HEAD"}).status == 0;
}

// Everything an installed prefix must hold, relative to it.
std::vector<fs::path> installedFiles() {
  std::vector<fs::path> files{"bin/cylmosaic", "bin/cylmosaic-sample", "bin/cylmosaic-compare",
                              "share/cylmosaic/openseadragon/openseadragon.min.js",
                              "share/cylmosaic/openseadragon/LICENSE.txt", "share/man/man1/cylmosaic.1",
                              "share/doc/cylmosaic/README.md"};
  // Reading the names from the source folder means that a new guide page is expected in the prefix
  // and the package without a change here. The listing is one level deep, and an entry that is no
  // regular file would fail the check on the prefix.
  for (const auto& e : fs::directory_iterator(kSource / "docs")) {
    files.push_back("share/doc/cylmosaic/docs" / e.path().filename());
  }
  return files;
}

TEST(Version, NamesTheReleaseAndTheCommitItWasBuiltFrom) {
  const ProcessResult r = run({CYLMOSAIC_EXE, "--version"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  // regex_match has to cover the whole output, newline included. m holds iterators into r.out, so
  // r must outlive it.
  ASSERT_TRUE(std::regex_match(r.out, m, kVersionLine)) << r.out;
  if (!isGitCheckout(kSource)) return;
  // Twelve characters cut off a "-dirty" ending and leave the seven of "unknown" whole, so the
  // next check can still recognise it.
  const std::string commit = m[1].str().substr(0, 12);
  EXPECT_NE(commit, "unknown") << "built from a git checkout";
  // cat-file -e succeeds only if the object exists, and ^{commit} requires it to lead to a commit.
  // HEAD is not compared, so a build made before the latest commit still passes.
  EXPECT_EQ(run({git(), "-C", kSource.string(), "cat-file", "-e", commit + "^{commit}"}).status, 0)
      << commit << " is no commit of " << kSource;
}

// The commit lookup that runs at every build, on checkouts made here.
struct CommitCase {
  const char* name;
  bool git;            // the sources are a checkout of their own
  bool nested;         // the sources are a folder of some other checkout
  bool changed;        // a tracked file differs from the commit
  const char* expect;  // "unknown", "hash" or "hash-dirty"
};

void PrintTo(const CommitCase& c, std::ostream* os) { *os << c.name; }

class CommitLookup : public ::testing::TestWithParam<CommitCase> {};

TEST_P(CommitLookup, WritesTheCommitOrUnknown) {
  const CommitCase& c = GetParam();
  // OutsideGit needs no repository and therefore runs on a machine without git as well.
  if ((c.git || c.nested) && !fixtures::haveProgram("git")) SKIP_UNLESS_PROVIDED() << "git is missing";
  TempDir dir("cylmosaic-commit");
  const fs::path sources = c.nested ? dir / "outer/sources" : dir / "sources";
  fixtures::writeText(sources / "a.txt", "first\n");
  // In the nested case the repository is the outer folder, which tracks a.txt through its
  // subfolder. The commit made there must not be reported for the sources.
  const fs::path repo = c.nested ? dir / "outer" : sources;
  // The identity is given on the command line because git commit fails on a machine where none is
  // configured.
  const std::vector<std::string> gitIn{git(), "-C", repo.string(), "-c", "user.name=t", "-c", "user.email=t@t"};
  auto gitRun = [&](std::vector<std::string> args) {
    args.insert(args.begin(), gitIn.begin(), gitIn.end());
    const ProcessResult r = run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  std::string hash;
  if (c.git || c.nested) {
    gitRun({"init", "-q"});
    gitRun({"add", "."});
    gitRun({"commit", "-q", "-m", "first"});
    hash = gitRun({"rev-parse", "--short=12", "HEAD"});
    hash = hash.substr(0, hash.find('\n'));
  }
  // The change has to follow the commit. Written earlier, it would be part of the commit and the
  // checkout would count as clean.
  if (c.changed) fixtures::writeText(sources / "a.txt", "second\n");
  const fs::path output = dir / "build_commit.cpp";
  // In script mode cmake wants the -D definitions ahead of -P. The output lies outside the
  // sources, so it adds no untracked file to the checkout.
  const ProcessResult r = run({CYLMOSAIC_CMAKE, "-DSOURCE_DIR=" + sources.string(), "-DOUTPUT=" + output.string(),
                               "-P", (kSource / "cmake/commit.cmake").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  // "unknown" is tested first because hash does not apply there: it is empty in OutsideGit, and in
  // the nested case it holds the outer commit.
  const std::string expected = std::string(c.expect) == "unknown" ? "unknown"
                               : std::string(c.expect) == "hash" ? hash
                                                                   : hash + "-dirty";
  // The closing quote is part of the search, so a hash followed by "-dirty" does not pass for the
  // plain hash.
  EXPECT_NE(readText(output).find("return \"" + expected + "\";"), std::string::npos) << readText(output);
}

INSTANTIATE_TEST_SUITE_P(
    Checkouts, CommitLookup,
    ::testing::Values(CommitCase{"OutsideGit", false, false, false, "unknown"},
                      CommitCase{"CleanCheckout", true, false, false, "hash"},
                      CommitCase{"ChangedCheckout", true, false, true, "hash-dirty"},
                      CommitCase{"SourcesInsideAnotherCheckout", false, true, false, "unknown"}),
    fixtures::ByName());

// The demo set made and run with the installed programs alone: the tool
// finds its OpenSeadragon copy in the prefix, and without it says where it
// looked, never falling back on the build tree.
TEST(Installed, DemoSetRunsFromThePrefixWithItsOwnViewerCopy) {
  TempDir prefix("cylmosaic-prefix");
  const ProcessResult installed =
      run({CYLMOSAIC_CMAKE, "--install", kBuild.string(), "--prefix", prefix.path().string()});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  for (const fs::path& file : installedFiles()) EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
  const fs::path bin = prefix / "bin";
  const fs::path openSeadragon = prefix / "share/cylmosaic/openseadragon";

  const ProcessResult version = run({(bin / "cylmosaic").string(), "--version"});
  EXPECT_EQ(version.out, run({CYLMOSAIC_EXE, "--version"}).out);

  TempDir demo("cylmosaic-installed-demo");
  const fs::path snapshots = demo / kDemoBase / "snapshots";
  const fs::path work = demo / "run";
  // The test makes the hodnotenie folder before each run of the tool, here and again below.
  fs::create_directories(work / "hodnotenie");
  // 8 columns by 3 rows make 24 images. The summary expected below accounts for them as 1 placed
  // and 23 registered, so the whole set forms one group.
  const ProcessResult made = run({(bin / "cylmosaic-sample").string(), "--out", snapshots.string(), "--cols", "8",
                                  "--rows", "3", "--seed", "7"});
  ASSERT_EQ(made.status, 0) << made.err;
  // Given to both runs, so that a value inherited from the caller's environment cannot name
  // another viewer copy.
  const std::vector<std::string> noSetting{"CYLMOSAIC_OPENSEADRAGON="};
  // No --input is passed, so the set has to lie where the tool looks by default when started in
  // the run folder.
  const ProcessResult r = run({(bin / "cylmosaic").string(), "--viewer"}, work, noSetting);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fixtures::count(r.out, "DINGUS WAS PLACED"), 1u) << r.out;
  EXPECT_NE(r.err.find("1 placed, 23 registered, 0 skipped"), std::string::npos) << r.err;
  for (const char* file : {kResult, "registration.csv", "overview.png", "viewer/index.html", "viewer/mosaic.dzi"}) {
    EXPECT_TRUE(fs::is_regular_file(work / file)) << file;
  }
  // Compared inside EXPECT_TRUE because EXPECT_EQ would print both scripts in full on a mismatch.
  EXPECT_TRUE(readText(work / "viewer/openseadragon/openseadragon.min.js") ==
              readText(openSeadragon / "openseadragon.min.js"));

  const ProcessResult compared = run({(bin / "cylmosaic-compare").string(), "--truth",
                                      (demo / kDemoBase / "ground-truth.json").string(), "--mosaic",
                                      (work / kResult).string()});
  ASSERT_EQ(compared.status, 0) << compared.err;
  EXPECT_GT(fixtures::figure(compared.out, R"(ncc (-?[0-9.e+-]+))"), 0.9) << compared.out;

  // Moving the folder leaves the prefix complete but for the place where the tool looks. The
  // second run must stop with status 2 and name that place, not the build tree's copy.
  fs::rename(openSeadragon, prefix / "share/cylmosaic/moved");
  // A new folder, so that the result of the first run cannot be taken for one written by the run
  // that has to fail.
  const fs::path again = demo / "again";
  fs::create_directories(again / "hodnotenie");
  const ProcessResult missing =
      run({(bin / "cylmosaic").string(), "--viewer", "--input", snapshots.string()}, again, noSetting);
  EXPECT_EQ(missing.status, 2) << missing.err;
  EXPECT_NE(missing.err.find(openSeadragon.string()), std::string::npos) << missing.err;
  EXPECT_EQ(missing.err.find((kBuild / "openseadragon").string()), std::string::npos) << missing.err;
  EXPECT_FALSE(fs::exists(again / kResult));
}

// `cpack -G DEB` in the build tree: a package named for the release with
// its shared libraries' packages as dependencies, holding the programs,
// the viewer's copy, the guide and the manual page under /usr.
TEST(Package, DebianPackageDeclaresItsDependenciesAndHoldsTheInstall) {
  for (const char* program : {"dpkg-deb", "dpkg-shlibdeps"}) {
    if (!fixtures::haveProgram(program)) SKIP_UNLESS_PROVIDED() << program << " is missing (scripts/deps installs it)";
  }
  TempDir out("cylmosaic-package");
  // -B sends the package and the packing files to the temporary folder, which keeps the build tree
  // unchanged and the count of packages below exact.
  const ProcessResult packed = run({CYLMOSAIC_CPACK, "-G", "DEB", "--config", (kBuild / "CPackConfig.cmake").string(),
                                    "-B", out.path().string()});
  ASSERT_EQ(packed.status, 0) << packed.out << packed.err;
  // The length check also guards the subtraction: for a name of two characters, size() - 4 would
  // wrap around and substr would throw.
  const std::vector<std::string> debs =
      fixtures::namesIn(out.path(), [](const std::string& n) { return n.size() > 4 && n.substr(n.size() - 4) == ".deb"; });
  ASSERT_EQ(debs.size(), 1u);
  // rfind with position 0 tests for a prefix. The underscore after the version keeps a release 1.2
  // from matching a package of 1.20.
  EXPECT_EQ(debs[0].rfind(std::string("cylmosaic_") + CYLMOSAIC_VERSION + "_", 0), 0u) << debs[0];
  const std::string deb = (out / debs[0]).string();

  const std::string dpkgDeb = fixtures::programPath("dpkg-deb").string();
  // dpkg-deb -I indents the control fields by one space, hence the leading space in the searches.
  // The newline at their end makes the whole value match.
  const ProcessResult info = run({dpkgDeb, "-I", deb});
  ASSERT_EQ(info.status, 0) << info.err;
  EXPECT_NE(info.out.find(" Package: cylmosaic\n"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find(std::string(" Version: ") + CYLMOSAIC_VERSION + "\n"), std::string::npos) << info.out;
  std::smatch depends;
  ASSERT_TRUE(std::regex_search(info.out, depends, std::regex(R"( Depends: ([^\n]*))"))) << info.out;
  // These are searched as parts of the Depends line, so a package whose name carries a version
  // suffix still matches.
  for (const char* library : {"libc6", "libstdc++6", "libopencv-core", "libopencv-imgcodecs", "libopencv-highgui",
                              "libvips42", "libjsoncpp", "libfftw3-single3", "libpng16-16"}) {
    EXPECT_NE(depends[1].str().find(library), std::string::npos) << library << " in " << depends[1];
  }

  const ProcessResult contents = run({dpkgDeb, "-c", deb});
  ASSERT_EQ(contents.status, 0) << contents.err;
  // The listing gives paths as ./usr/..., and the space before and the newline after tie the match
  // to a whole path.
  for (const fs::path& file : installedFiles()) {
    EXPECT_NE(contents.out.find(" ./usr/" + file.string() + "\n"), std::string::npos) << file;
  }

  // -x only unpacks the files, without installing the package, so the test needs no root rights
  // and leaves the system as it is.
  const fs::path unpacked = out / "root";
  ASSERT_EQ(run({dpkgDeb, "-x", deb, unpacked.string()}).status, 0);
  EXPECT_EQ(run({(unpacked / "usr/bin/cylmosaic").string(), "--version"}).out,
            run({CYLMOSAIC_EXE, "--version"}).out);
}

// The options --help lists, as a set of names ("--viewer").
std::set<std::string> helpOptions() {
  const ProcessResult help = run({CYLMOSAIC_EXE, "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  std::set<std::string> names;
  const std::regex option(R"((?:^|[ ,])(--[a-z][a-z-]*))");
  for (const std::string& line : fixtures::lines(help.out)) {
    std::smatch m;
    // Only lines indented by two spaces count, and just the first long option on each: "  -x,
    // --some-name" would give "--some-name". The name may follow the line start, a space or a
    // comma.
    if (std::regex_search(line, m, option) && line.rfind("  ", 0) == 0) names.insert(m[1]);
  }
  // Without this floor, a help text that no longer fits the pattern would give an empty set and
  // the documentation test would pass without checking an option.
  EXPECT_GT(names.size(), 15u);
  return names;
}

TEST(Documentation, EveryOptionOfTheHelpIsInTheGuidesTableAndTheManualPage) {
  const std::string readme = readText(kSource / "README.md");
  const std::string manual = readText(kSource / "man/cylmosaic.1");
  for (const std::string& name : helpOptions()) {
    // A table row of the guide names it first, alone or with another.
    const std::regex row("\\n\\| `" + name + "[ `]|\\n\\| `--[a-z-]+`, `" + name + "`");
    EXPECT_TRUE(std::regex_search(readme, row)) << name << " has no row in README.md's option table";
    std::string roff;
    // The manual page writes hyphens as \-, so "--viewer" is searched as "\-\-viewer".
    for (char ch : name) roff += ch == '-' ? std::string("\\-") : std::string(1, ch);
    EXPECT_NE(manual.find(roff), std::string::npos) << name << " is not in man/cylmosaic.1";
  }
}

// groff reads the manual page without a warning (-ww: every kind).
TEST(Documentation, ManualPageFormatsWithoutWarnings) {
  const fs::path groff = fixtures::programPath("groff");
  if (groff.empty()) SKIP_UNLESS_PROVIDED() << "groff is missing (scripts/deps installs groff-base)";
  // -z suppresses the formatted page. Warnings go to stderr and need not change the exit status,
  // so the empty stderr is the check that catches them.
  const ProcessResult r = run({groff.string(), "-man", "-Tutf8", "-ww", "-z", (kSource / "man/cylmosaic.1").string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
