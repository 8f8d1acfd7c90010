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

// A number for a message: whole numbers in full (3026212, not
// 3.02621e+06), others in the fewest digits that read back the same;
// past the largest double: "beyond 10^308"; "not a number" spelled out.
std::string numberText(double value);

// Folds a multi-line library message into one line.
std::string oneLine(const std::string& text);

}  // namespace cylmosaic
