#pragma once
// The run's progress line and summary, on standard error.

#include <chrono>
#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

#include "catalogue/constants.h"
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
// Warnings of one kind (the same text past the file they name, numbers
// aside) are shown up to a number; the rest are counted, and finish() says
// how many of each kind were not shown.
class MessageBuffer : public std::streambuf {
 public:
  explicit MessageBuffer(std::ostream& err, std::size_t shownPerKind = kWarningsShownPerKind)
      : err_(err), shownPerKind_(shownPerKind) {}
  ~MessageBuffer() override { finish(); }
  void attach(ProgressLine* line) { line_ = line; }
  // One line per kind of warning left out; then nothing more is counted.
  void finish();

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void emit(const std::string& text);
  void line(const std::string& text);  // a whole line, with its newline

  std::ostream& err_;
  ProgressLine* line_ = nullptr;
  std::size_t shownPerKind_;
  std::string pending_;  // the start of a line not yet ended
  std::vector<std::pair<std::string, std::pair<std::size_t, std::size_t>>> kinds_;  // kind: seen, left out
};

// The kind of a warning's text (without the "cylmosaic: warning: "
// prefix): what follows the file it names, with every digit as "#".
std::string warningKind(const std::string& message);

// The summary line of a run that got past loading.
std::string summaryLine(const RunSummary& summary, double seconds);

}  // namespace cylmosaic::app
