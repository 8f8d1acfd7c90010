#pragma once
// Errors that end a run. main is the one place that catches them: it prints
// the message as one line on standard error and returns the status.

#include <stdexcept>
#include <string>

namespace cylmosaic {

class RunError : public std::runtime_error {
 public:
  RunError(int status, const std::string& message);
  int status() const { return status_; }

 private:
  int status_;
};

// A message about one file: "<path>: <cause>".
RunError fileError(const std::string& path, const std::string& cause);

// Folds a multi-line library message into one line.
std::string oneLine(const std::string& text);

}  // namespace cylmosaic
