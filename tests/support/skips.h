#pragma once
// Every test that cannot run says why through one of two macros, so that a
// CI run cannot pass quietly with tests left out:
//
//   SKIP_UNLESS_PROVIDED() << "why";  the test needs what the test command
//       (scripts/test, hence .ci/run) provides: a program scripts/deps
//       installs (Chromium, Xvfb, prlimit...), root (tmpfs mounts, another
//       user's process limit), OpenSeadragon. With CYLMOSAIC_REQUIRE_ALL=1,
//       which scripts/test exports, such a skip is a failure.
//   SKIP_NOT_RUNNABLE() << "why";  the test cannot run in this build or on
//       this machine whatever the test command does (an AddressSanitizer
//       build under an address-space limit, a CPU without the instructions,
//       a run that ended before the moment the test needed). Always a skip.
//
// Both return from the test body or from SetUp(), as GTEST_SKIP() does.

#include <gtest/gtest.h>

#include <string>

namespace fixtures {

enum class SkipKind { provided, notRunnable };

// Whether CYLMOSAIC_REQUIRE_ALL is set to 1 in this process's environment.
bool requireAll();

// Records the skip (or, for a provided need under requireAll(), the
// failure) with the message streamed into it.
class SkipNote {
 public:
  SkipNote(SkipKind kind, const char* file, int line) : kind_(kind), file_(file), line_(line) {}
  void operator=(const ::testing::Message& message) const;

 private:
  SkipKind kind_;
  const char* file_;
  int line_;
};

}  // namespace fixtures

#define SKIP_UNLESS_PROVIDED() \
  return ::fixtures::SkipNote(::fixtures::SkipKind::provided, __FILE__, __LINE__) = ::testing::Message()
#define SKIP_NOT_RUNNABLE() \
  return ::fixtures::SkipNote(::fixtures::SkipKind::notRunnable, __FILE__, __LINE__) = ::testing::Message()
