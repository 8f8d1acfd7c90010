/*
 * Builds the errors that end a run and the text that goes into their messages, and sorts other
 * exceptions into failure kinds.
 */
#include "catalogue/errors.h"

#include <new>
#include <opencv2/core.hpp>

#include <charconv>
#include <cmath>
#include <system_error>

namespace cylmosaic {

RunError::RunError(Failure failure, const std::string& message)
    : std::runtime_error(message), failure_(failure) {}

RunError fileError(const std::string& path, const std::string& cause) {
  return RunError(Failure::BadInput, path + ": " + cause);
}

Failure stoppedBy(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return Failure::OutOfMemory;
  const auto* library = dynamic_cast<const cv::Exception*>(&e);
  // OpenCV can report a failed allocation as its own exception, which is no std::bad_alloc, so its
  // code decides.
  if (library != nullptr && library->code == cv::Error::StsNoMem) return Failure::OutOfMemory;
  return Failure::OutputFailed;
}

std::string numberText(double value) {
  if (std::isnan(value)) return "not a number";
  if (std::isinf(value)) return value > 0 ? "beyond 10^308" : "below -10^308";
  // The longest fixed text, a negative value near 10^-308, stays under 330 characters.
  char text[400];
  const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed);
  if (written.ec != std::errc()) return std::to_string(value);
  return std::string(text, written.ptr);
}

std::string oneLine(const std::string& text) {
  std::string out;
  bool blank = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t' || c == ' ') {
      // Only remembers the gap, written before the next visible character, so outer blanks vanish:
      // " a\n b " gives "a b".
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
