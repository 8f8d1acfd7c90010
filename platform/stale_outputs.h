#pragma once
// Outputs of an earlier run that a new result does not describe: a TIFF
// beside a new PNG, links.csv beside a run in the default mode, a viewer
// of another mosaic. They are not removed (they are the user's files now);
// the run names them.

#include <string>
#include <sys/types.h>
#include <vector>

namespace cylmosaic::platform {

// The output names that stand in a directory before a run, each with its
// file's identity.
struct OutputStamp {
  std::string name;
  dev_t device = 0;
  ino_t inode = 0;
  long long modified = 0;  // nanoseconds
};

std::vector<OutputStamp> stampOutputs(const std::string& directory, const std::vector<std::string>& names);

// The names among `before` that still stand, untouched, in `directory`:
// the run wrote none of them (a file it wrote was renamed into place, a new
// file).
std::vector<std::string> untouchedOutputs(const std::string& directory, const std::vector<OutputStamp>& before);

}  // namespace cylmosaic::platform
