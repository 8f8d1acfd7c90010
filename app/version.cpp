/*
 * Builds the version line from the version and the commit.
 */
#include "app/version.h"

namespace cylmosaic {

std::string versionLine() {
  return std::string("cylmosaic ") + CYLMOSAIC_VERSION + " (commit " + buildCommit() + ")";
}

}  // namespace cylmosaic
