#pragma once
// The tool's exit statuses, and the one place that gives a run's failures
// and outcomes their status.

#include <exception>

#include "run/report.h"

namespace cylmosaic {

// Exit statuses of the tool; where several apply, the highest wins.
inline constexpr int kExitOk = 0;
inline constexpr int kExitNothingComposed = 1;
inline constexpr int kExitBadInput = 2;
inline constexpr int kExitMembersSkipped = 3;
inline constexpr int kExitWriteFailed = 4;


namespace app {

// The status of a finished run, from its summary.
int exitStatusOf(const RunSummary& summary);

// The status of a run that an exception ended: the run's own failures
// (catalogue, mosaic), the canvas storage's, and anything else as bad input.
int exitStatusOf(const std::exception& error);

}  // namespace app

}  // namespace cylmosaic
