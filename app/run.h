#pragma once
// The one entry that runs the tool: the run object built, loaded and run.

#include <ostream>

#include "run/report.h"

namespace cylmosaic::app {

// The whole run with the given settings: load, lookup line, mosaic, summary.
// The trace goes to `trace`, everything else to `err`. Returns the status.
int runTool(const RunSettings& settings, std::ostream& trace, std::ostream& err);

}  // namespace cylmosaic::app
