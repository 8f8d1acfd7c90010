#include "catalogue/errors.h"

#include "catalogue/constants.h"

namespace cylmosaic {

RunError::RunError(int status, const std::string& message)
    : std::runtime_error(message), status_(status) {}

RunError fileError(const std::string& path, const std::string& cause) {
  return RunError(kExitBadInput, path + ": " + cause);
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
