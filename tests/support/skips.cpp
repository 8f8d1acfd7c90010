/*
 * Turns the message streamed into a skip macro into one gtest result: a fatal failure when the
 * need is a provided one and the environment demands everything, otherwise a skip.
 */
#include "support/skips.h"

#include <cstdlib>
#include <cstring>

namespace fixtures {

bool requireAll() {
  const char* value = std::getenv("CYLMOSAIC_REQUIRE_ALL");
  return value != nullptr && std::strcmp(value, "1") == 0;
}

void SkipNote::operator=(const ::testing::Message& message) const {
  if (kind_ == SkipKind::provided && requireAll()) {
    ::testing::internal::AssertHelper(::testing::TestPartResult::kFatalFailure, file_, line_,
                                      "CYLMOSAIC_REQUIRE_ALL=1: the test command provides what this test "
                                      "needs, yet it would be skipped") = message;
    // Without this return the skip below would be recorded on top of the failure.
    return;
  }
  ::testing::internal::AssertHelper(::testing::TestPartResult::kSkip, file_, line_, "Skipped") = message;
}

}  // namespace fixtures
