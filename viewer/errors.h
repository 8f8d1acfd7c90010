#pragma once
// Failures of the viewer and the overview: which file, and why.

#include <stdexcept>
#include <string>

namespace cylmosaic::viewer {

class ViewerError : public std::runtime_error {
 public:
  // The message is "<path>: <cause>", or the cause alone without a path.
  ViewerError(const std::string& path, const std::string& cause)
      : std::runtime_error(path.empty() ? cause : path + ": " + cause), path_(path) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace cylmosaic::viewer
