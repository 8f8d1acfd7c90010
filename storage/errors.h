#pragma once
// Failures of the canvas storage: which file, what failed, and why.

#include <stdexcept>
#include <string>

namespace cylmosaic::storage {

class StorageError : public std::runtime_error {
 public:
  enum class Kind {
    NoRoom,     // no room for the canvas file: free space, address space, a memory file system
    FileFailed  // the canvas file cannot be made, sized or written back
  };
  // The message is "<path>: <cause>"; a shortfall names its directory itself.
  StorageError(Kind kind, const std::string& path, const std::string& cause)
      : std::runtime_error(path.empty() ? cause : path + ": " + cause), kind_(kind), path_(path) {}
  Kind kind() const { return kind_; }
  const std::string& path() const { return path_; }

 private:
  Kind kind_;
  std::string path_;
};

}  // namespace cylmosaic::storage
