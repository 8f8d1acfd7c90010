#include "catalogue/errors.h"

#include <new>
#include <opencv2/core.hpp>

namespace cylmosaic {

RunError::RunError(Failure failure, const std::string& message)
    : std::runtime_error(message), failure_(failure) {}

RunError fileError(const std::string& path, const std::string& cause) {
  return RunError(Failure::BadInput, path + ": " + cause);
}

Failure stoppedBy(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return Failure::OutOfMemory;
  const auto* library = dynamic_cast<const cv::Exception*>(&e);
  if (library != nullptr && library->code == cv::Error::StsNoMem) return Failure::OutOfMemory;
  return Failure::OutputFailed;
}

std::string oneLine(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

}  // namespace cylmosaic
