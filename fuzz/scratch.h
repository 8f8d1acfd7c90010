#pragma once
// The one file a fuzz target feeds its input through: in a fresh directory
// on a memory file system when there is one, removed at exit.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace scratch {

inline std::string directory;
inline std::string file;

inline void remove() {
  ::unlink(file.c_str());
  ::rmdir(directory.c_str());
}

// Makes the directory (its canonical path: the loader names files so) and
// sets the file's path in it.
inline void open(const char* tag, const char* name) {
  std::string base = "/tmp";
  if (::access("/dev/shm", W_OK) == 0) {
    base = "/dev/shm";
  } else if (const char* tmp = std::getenv("TMPDIR")) {
    base = tmp;
  }
  std::string pattern = base + "/" + tag + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  char* resolved = ::realpath(pattern.c_str(), nullptr);
  if (resolved == nullptr) std::abort();
  directory = resolved;
  std::free(resolved);
  file = directory + "/" + name;
  std::atexit(remove);
}

// Replaces the file's content with the bytes.
inline void write(const std::uint8_t* data, std::size_t size) {
  std::FILE* out = std::fopen(file.c_str(), "wb");
  if (out == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, out) != size) std::abort();
  if (std::fclose(out) != 0) std::abort();
}

}  // namespace scratch
