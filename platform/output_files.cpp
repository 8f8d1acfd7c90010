/*
 * Turns output names into descriptors and streams that a link, FIFO or failed write cannot derail.
 * Names are screened first, by openOutputFile for appendable logs and by admit for logs written
 * whole, and RunOutputs remembers per path what it opened and refused. Text then passes through
 * DescriptorBuffer to writeFully. The first write error stays in the buffer, where WholeLog reads
 * it to decide whether its temporary file replaces the earlier log.
 */
#include "platform/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/temporaries.h"

namespace cylmosaic::platform {

namespace {

std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "something other than a regular file";
}

}  // namespace

std::string foreignKind(const std::string& path) {
  struct stat info {};
  // A failed lstat of whatever cause counts as nothing foreign, so callers treat the name as
  // ordinary.
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (S_ISREG(info.st_mode) || S_ISDIR(info.st_mode)) return {};
  return kindOf(info.st_mode);
}

std::string refusalMessage(const std::string& path, const std::string& kind) {
  return path + ": " + kind + " stands at this output name; not written";
}

OpenedOutput openOutputFile(const std::string& path, WriteMode mode) {
  OpenedOutput opened;
  // O_NOFOLLOW: a link at the name fails instead of being written through;
  // O_NONBLOCK: a FIFO without a reader fails instead of waiting for one.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC |
                    (mode == WriteMode::Append ? O_APPEND : 0);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) {
    // The name is examined again instead of reading errno: a link yields a refusal text, while a
    // directory or missing folder yields "" and openLog stays silent.
    opened.refusal = foreignKind(path);
    return opened;
  }
  struct stat info {};
  // A FIFO that has a reader, or a device, opens without error, so the type is checked on the
  // descriptor itself.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    opened.refusal = kindOf(info.st_mode);
    ::close(fd);
    return opened;
  }
  // Emptied only once the file is known to be regular. A failure here leaves fd at -1 and the
  // refusal empty.
  if (mode == WriteMode::Rewrite && ::ftruncate(fd, 0) != 0) {
    ::close(fd);
    return opened;
  }
  opened.fd = fd;
  return opened;
}

int writeFully(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Without this, a write that accepts nothing would loop forever.
    if (n == 0) return EIO;
    // A short write goes on from where it stopped: if 60 of 100 bytes went out, the next call gets
    // the last 40.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return 0;
}

// --- Streams onto descriptors -----------------------------------------------

namespace {
constexpr std::size_t kStreamBuffer = 64 * 1024;
}  // namespace

DescriptorBuffer::DescriptorBuffer(int fd, bool ownsDescriptor)
    : fd_(fd), owns_(ownsDescriptor), immediate_(::isatty(fd) == 1) {}

DescriptorBuffer::~DescriptorBuffer() {
  // Pending text must go out before the descriptor is closed.
  sync();
  if (owns_ && fd_ >= 0) ::close(fd_);
}

void DescriptorBuffer::send(const char* data, std::size_t size) {
  if (error_ != 0 || size == 0) return;
  error_ = writeFully(fd_, data, size);
}

// No put area is ever set, so single characters arrive here one by one and take the same path as
// longer text.
DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  const char ch = traits_type::to_char_type(c);
  xsputn(&ch, 1);
  return c;
}

std::streamsize DescriptorBuffer::xsputn(const char* s, std::streamsize n) {
  if (error_ != 0) return n;  // dropped: the reader is gone or the device failed
  const auto size = static_cast<std::size_t>(n);
  if (immediate_) {
    send(s, size);
    return n;
  }
  pending_.append(s, size);
  // The text is appended before the test, so 65,000 pending bytes plus 1,000 are sent together as
  // 66,000.
  if (pending_.size() >= kStreamBuffer) sync();
  return n;
}

int DescriptorBuffer::sync() {
  send(pending_.data(), pending_.size());
  // Cleared even after a failed send, so dropped text does not pile up; the 0 below keeps the
  // stream good.
  pending_.clear();
  return 0;
}

// The base is built before buffer_ exists, so it starts with null; rdbuf then attaches the buffer
// and clears the error state that null had set.
DescriptorStream::DescriptorStream(int fd) : std::ostream(nullptr), buffer_(fd, true) {
  rdbuf(&buffer_);
}

DescriptorStream::~DescriptorStream() { flush(); }

// --- The outputs of one run -------------------------------------------------

RunOutputs::RunOutputs(Warn warn) : warn_(std::move(warn)) {}

void RunOutputs::refuse(const std::string& path, const std::string& kind) {
  // insert reports true only for a new path, which limits the warning to one per name.
  if (refused_.insert(path).second && warn_) warn_(refusalMessage(path, kind));
}

std::unique_ptr<std::ostream> RunOutputs::openLog(const std::string& path, bool keptAcrossRuns) {
  const bool again = opened_.count(path) > 0;
  const OpenedOutput opened =
      openOutputFile(path, again || keptAcrossRuns ? WriteMode::Append : WriteMode::Rewrite);
  if (opened.fd < 0) {
    if (!opened.refusal.empty()) refuse(path, opened.refusal);
    return nullptr;
  }
  // Recorded only after success: a failed first opening must not turn the next one into an append.
  opened_.insert(path);
  return std::make_unique<DescriptorStream>(opened.fd);
}

namespace {

// A stream onto a temporary file, renamed into place when it goes.
class WholeLog : public std::ostream {
 public:
  explicit WholeLog(std::unique_ptr<TemporaryFile> file)
      : std::ostream(nullptr), file_(std::move(file)), buffer_(file_->fd(), false) {
    rdbuf(&buffer_);
  }
  ~WholeLog() override {
    flush();
    // flush does nothing on a stream in a failed state, so the buffer is also synced directly;
    // error() is final only after that.
    buffer_.pubsync();
    // A write that failed (a full disk) keeps the earlier log.
    if (buffer_.error() == 0) file_->commit(false);
  }

 private:
  std::unique_ptr<TemporaryFile> file_;
  // Declared after file_, whose descriptor it borrows: it is built later and destroyed earlier.
  DescriptorBuffer buffer_;
};

}  // namespace

std::unique_ptr<std::ostream> RunOutputs::openWholeLog(const std::string& path) {
  // Checked first because the final rename would replace a link or FIFO at the name.
  if (!admit(path)) return nullptr;
  std::string error;
  std::unique_ptr<TemporaryFile> file = TemporaryFile::create(path, error);
  if (!file) return nullptr;
  if (opened_.count(path) > 0) {
    // Written before in this run: the log goes on from there.
    const int earlier = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (earlier >= 0) {
      char chunk[65536];
      for (ssize_t n; (n = ::read(earlier, chunk, sizeof chunk)) > 0;) {
        if (writeFully(file->fd(), chunk, static_cast<std::size_t>(n)) != 0) break;
      }
      ::close(earlier);
    }
  }
  opened_.insert(path);
  return std::make_unique<WholeLog>(std::move(file));
}

bool RunOutputs::admit(const std::string& path) {
  const std::string kind = foreignKind(path);
  if (kind.empty()) return true;
  refuse(path, kind);
  return false;
}

std::string createOutputDirectory(const std::string& directory, const std::string& evaluationFolder) {
  namespace fs = std::filesystem;
  if (directory.empty()) return {};
  std::error_code ec;
  // An existing directory is left as it is, without adding the evaluation folder.
  if (fs::is_directory(directory, ec)) return {};
  fs::create_directories(fs::path(directory) / evaluationFolder, ec);
  return ec ? "cannot create output directory (" + ec.message() + ")" : std::string();
}

}  // namespace cylmosaic::platform
