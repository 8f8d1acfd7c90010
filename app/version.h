#pragma once
// What `cylmosaic --version` prints: the release and the commit it was
// built from.

#include <string>

namespace cylmosaic {

// The git commit of the sources at build time (12 hex digits, with
// "-dirty" when they held changes), or "unknown" outside a git checkout.
// Defined in a file the build generates (cmake/commit.cmake).
const char* buildCommit();

// "cylmosaic 0.1.0 (commit 7dd8ff937651)".
std::string versionLine();

}  // namespace cylmosaic
