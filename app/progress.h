#pragma once
// The run's progress line and summary, on standard error.

#include <chrono>
#include <cstddef>
#include <ostream>

#include "catalogue/PointBase.h"

namespace cylmosaic::app {

// One line, rewritten in place: members done of total, the current group,
// frames per second and the time left. Only for a terminal.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, std::size_t total);
  void update(std::size_t done, std::size_t group);
  // Ends the line, if one was drawn.
  void finish();

 private:
  std::ostream& err_;
  std::size_t total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool drawn_ = false;
};

// The summary line of a run that got past loading.
std::string summaryLine(const RunSummary& summary, double seconds);

}  // namespace cylmosaic::app
