#include "catalogue/errors.h"

#include "catalogue/constants.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace cylmosaic {

RunError::RunError(int status, const std::string& message)
    : std::runtime_error(message), status_(status) {}

RunError fileError(const std::string& path, const std::string& cause) {
  return RunError(kExitBadInput, path + ": " + cause);
}

std::string numberText(double value) {
  if (std::isnan(value)) return "not a number";
  if (std::isinf(value)) return value > 0 ? "beyond 10^308" : "below -10^308";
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
