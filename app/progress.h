#pragma once
// The run's progress line and summary, on standard error.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <streambuf>

#include "run/report.h"

namespace cylmosaic::app {

// One line, rewritten in place: members done of total, the current group,
// frames per second and the time left. Only for a terminal.
class ProgressLine {
 public:
  ProgressLine(std::ostream& err, std::size_t total);
  ~ProgressLine() { finish(); }  // an error after it starts on a line of its own
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  void update(std::size_t done, std::size_t group);
  // Ends the line, if one was drawn.
  void finish();
  // Clears the line, if one is drawn, for a message; the next update draws it again.
  void clear();

 private:
  std::ostream& err_;
  std::size_t total_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_;
  bool drawn_ = false;
};

// Standard error as the run's messages see it: a message written while the
// progress line is drawn first clears that line, so the two never share one.
class MessageBuffer : public std::streambuf {
 public:
  explicit MessageBuffer(std::ostream& err) : err_(err) {}
  void attach(ProgressLine* line) { line_ = line; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  std::ostream& err_;
  ProgressLine* line_ = nullptr;
};

// The summary line of a run that got past loading.
std::string summaryLine(const RunSummary& summary, double seconds);

}  // namespace cylmosaic::app
