#pragma once
// Errors that end a run of the catalogue and the mosaic. They say what
// failed, where and why; app/ is the one place that catches them and gives
// them their exit status.

#include <exception>
#include <stdexcept>
#include <string>

namespace cylmosaic {

// What ended a run.
enum class Failure {
  BadInput,     // the input, the options or the machine's room cannot make this mosaic; nothing written
  OutOfMemory,  // an allocation failed once the run had begun writing
  OutputFailed  // an output could not be written, or a worker failed, once the run had begun writing
};

class RunError : public std::runtime_error {
 public:
  RunError(Failure failure, const std::string& message);
  Failure failure() const { return failure_; }

 private:
  Failure failure_;
};

// Bad input about one file: "<path>: <cause>".
RunError fileError(const std::string& path, const std::string& cause);

// A number for a message: whole numbers in full (3026212, not
// 3.02621e+06), others in the fewest digits that read back the same;
// past the largest double: "beyond 10^308"; "not a number" spelled out.
std::string numberText(double value);

// What an exception that stops a run which has begun writing says of it:
// out of memory (the library's or the standard allocation failure), or an
// output failure.
Failure stoppedBy(const std::exception& e);

// Folds a multi-line library message into one line.
std::string oneLine(const std::string& text);

}  // namespace cylmosaic
