// The test suite's own rules: skips that cannot go quiet, readable case
// names.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fixtures.h"
#include "support/names.h"
#include "support/skips.h"

namespace fs = std::filesystem;

namespace {

// The macro expands to a return statement, so it needs a void function around it; the return
// leaves only that function, and the test calling it goes on to inspect the result.
void skipProvided() { SKIP_UNLESS_PROVIDED() << "the thing is missing"; }
void skipNotRunnable() { SKIP_NOT_RUNNABLE() << "not on this machine"; }

// The environment variable set (or unset, for nullptr) for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // The old value is copied because the pointer from getenv may not survive the change below;
    // had_ tells a variable set to nothing from one that was unset.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value) ::setenv(name, value, 1); else ::unsetenv(name);
  }
  ~ScopedVariable() {
    if (had_) ::setenv(name_, old_.c_str(), 1); else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

struct SkipCase {
  const char* name;
  void (*site)();
  const char* requireAll;  // nullptr: unset
  ::testing::TestPartResult::Type outcome;
};

class SkipSites : public ::testing::TestWithParam<SkipCase> {};

TEST_P(SkipSites, FailOnlyWhereTheTestCommandProvidesTheNeed) {
  const SkipCase& c = GetParam();
  ::testing::TestPartResultArray results;
  {
    // Set before the site runs, since requireAll() reads the environment on each call. The block
    // ends before the checks below: while the reporter lives, their own failures would land in
    // results instead of failing this test.
    ScopedVariable variable("CYLMOSAIC_REQUIRE_ALL", c.requireAll);
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &results);
    c.site();
  }
  // Fatal, because reading result 0 of an empty array aborts the program.
  ASSERT_EQ(results.size(), 1);
  EXPECT_EQ(results.GetTestPartResult(0).type(), c.outcome);
  const std::string message = results.GetTestPartResult(0).message();
  // Searched for rather than compared whole, as the recorded message also carries the fixed text
  // given with the result.
  EXPECT_NE(message.find(c.site == skipProvided ? "the thing is missing" : "not on this machine"),
            std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SkipSites,
    ::testing::Values(
        SkipCase{"ProvidedWithoutTheVariable", skipProvided, nullptr, ::testing::TestPartResult::kSkip},
        SkipCase{"ProvidedWithZero", skipProvided, "0", ::testing::TestPartResult::kSkip},
        SkipCase{"ProvidedWithOne", skipProvided, "1", ::testing::TestPartResult::kFatalFailure},
        SkipCase{"NotRunnableWithoutTheVariable", skipNotRunnable, nullptr, ::testing::TestPartResult::kSkip},
        SkipCase{"NotRunnableWithOne", skipNotRunnable, "1", ::testing::TestPartResult::kSkip}),
    fixtures::ByName());

// A bare gtest skip would let a test go quiet in CI: every skip of the
// suite goes through the two macros of support/skips.h.
TEST(TestSuite, EverySkipSaysWhetherTheTestCommandProvidesTheNeed) {
  // The iteration does not descend, so support/skips.h, whose comment spells the bare macro, is
  // not counted.
  const fs::path tests = fs::path(CYLMOSAIC_SOURCE_DIR) / "tests";
  // Joined from two pieces because this file is scanned too: the name written whole, even in a
  // comment, would be counted.
  const std::string bare = std::string("GTEST_") + "SKIP";
  int files = 0;
  for (const auto& e : fs::directory_iterator(tests)) {
    if (e.path().extension() != ".cpp" && e.path().extension() != ".h") continue;
    ++files;
    EXPECT_EQ(fixtures::count(fixtures::readText(e.path()), bare), 0u) << e.path();
  }
  // A scan that met no sources would otherwise pass without checking anything.
  EXPECT_GT(files, 10);
}

struct NameCase {
  const char* name;
  const char* text;
  const char* expected;
};

class TestNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(TestNames, KeepLettersAndDigitsAndSpellTheRest) {
  EXPECT_EQ(fixtures::testName(GetParam().text), GetParam().expected);
}

// In "frame-size -770x605" the first dash precedes a letter and becomes an underscore, the space
// another, and the second dash, before 7, becomes "minus". In "../plainfile" the leading
// characters add nothing, since an underscore is never put first.
INSTANTIATE_TEST_SUITE_P(
    Cases, TestNames,
    ::testing::Values(NameCase{"Plain", "LinkToAFile", "LinkToAFile"},
                      NameCase{"Empty", "", "empty"},
                      NameCase{"OnlyPunctuation", " ,.", "empty"},
                      NameCase{"DecimalPoint", "1.5G", "1p5G"},
                      NameCase{"NegativeNumber", "-5.5", "minus5p5"},
                      NameCase{"OptionAndValue", "frame-size -770x605", "frame_size_minus770x605"},
                      NameCase{"PointsOutsideNumbers", "../plainfile", "plainfile"},
                      NameCase{"RunsCollapse", "a ,, b", "a_b"}),
    fixtures::ByName());

}  // namespace
