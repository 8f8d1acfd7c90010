#pragma once
// Command-line options of the tool.

#include <ostream>

#include "run/report.h"

namespace cylmosaic::app {

// What parsing decided: run with the settings, or exit with a status.
struct ParsedOptions {
  RunSettings settings;
  bool run = true;
  int status = 0;
};

// Parses the arguments. Help and version go to `out`; errors (one line and
// the usage) to `err`, with status 2. Checks only; writes nothing.
ParsedOptions parseOptions(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace cylmosaic::app
