#pragma once
// The plain output files of a run (group logs, singletons.log, evaluation
// images, the blend preview) and the trace on standard output.
//
// A plain output is opened without following a link that stands at its
// name and without waiting on a FIFO: anything other than a regular file
// (or nothing) at the name is refused, and the run says so once per name
// and goes on. A name that cannot be opened for an ordinary reason (a
// missing folder, no permission, a directory standing there) is skipped
// silently, as before.

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <streambuf>
#include <string>

namespace cylmosaic::platform {

enum class WriteMode { Rewrite, Append };

struct OpenedOutput {
  int fd = -1;          // the open file, or -1
  std::string refusal;  // set when something other than a regular file stands at the name
};

// Opens `path` for writing, created with mode 0644 when absent; Rewrite
// empties an existing file. The caller owns the descriptor.
OpenedOutput openOutputFile(const std::string& path, WriteMode mode);

// What stands at `path` when it is neither absent, a regular file nor a
// directory ("a symbolic link", "a FIFO", ...), else "". Links are not followed.
std::string foreignKind(const std::string& path);

// The warning for a refused output name.
std::string refusalMessage(const std::string& path, const std::string& kind);

// Writes all of `size` bytes, retrying after interruptions; 0 or the errno.
// Safe in a signal handler.
int writeFully(int fd, const char* data, std::size_t size);

// A stream buffer onto a file descriptor. After the first failed write it
// keeps the cause and drops everything else (the stream itself stays good).
// On a terminal every write goes out at once; otherwise at a flush or when
// the buffer is full.
class DescriptorBuffer : public std::streambuf {
 public:
  DescriptorBuffer(int fd, bool ownsDescriptor);
  ~DescriptorBuffer() override;
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

  int error() const { return error_; }  // errno of the first failed write, or 0

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void send(const char* data, std::size_t size);
  int fd_;
  bool owns_;
  bool immediate_;
  int error_ = 0;
  std::string pending_;
};

// An output stream that owns its descriptor.
class DescriptorStream : public std::ostream {
 public:
  explicit DescriptorStream(int fd);
  ~DescriptorStream() override;

 private:
  DescriptorBuffer buffer_;
};

// The plain outputs of one run: which names it wrote, which it refused.
class RunOutputs {
 public:
  using Warn = std::function<void(const std::string&)>;
  explicit RunOutputs(Warn warn);

  // A text log. The first opening of a name in this run rewrites it (or
  // appends, for a log kept across runs); every later one appends, so that
  // two logs of one run never replace each other. Null when it cannot be
  // opened.
  std::unique_ptr<std::ostream> openLog(const std::string& path, bool keptAcrossRuns);

  // Whether a file may be written at `path`: nothing or a regular file
  // stands there. A refused name is warned about once.
  bool admit(const std::string& path);

  // A text log written whole: into a temporary file beside it, renamed
  // onto the name when the object goes (a kill or a full disk leaves the
  // log that was there before, never a part of a record). As with openLog,
  // a name opened again in this run goes on from what it holds. Null when
  // it cannot be made, or when something else than a regular file stands
  // at the name (warned about once).
  std::unique_ptr<std::ostream> openWholeLog(const std::string& path);

 private:
  void refuse(const std::string& path, const std::string& kind);
  Warn warn_;
  std::set<std::string> opened_;
  std::set<std::string> refused_;
};

// Creates a missing output directory with its evaluation folder; "" or the cause.
std::string createOutputDirectory(const std::string& directory, const std::string& evaluationFolder);

}  // namespace cylmosaic::platform
