// The canvas on the heap or in a shared mapping of a reserved file.

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "catalogue/constants.h"
#include "platform/resources.h"
#include "platform/temporaries.h"
#include "storage/canvas.h"
#include "storage/constants.h"
#include "storage/errors.h"
#include "storage/layout.h"
#include "storage/png_stream.h"
#include "storage/reserve.h"

namespace cylmosaic::storage {

namespace {

std::string errnoText() { return std::strerror(errno); }

// statvfs, statfs and access refuse an empty path, so an empty directory becomes "." here.
std::string directoryName(const std::string& directory) { return directory.empty() ? "." : directory; }

// With an empty directory the file name is used alone: joined with a slash it would name a file in
// the root directory.
std::string canvasFinalPath(const std::string& directory) {
  return directory.empty() ? std::string(kCanvasFile) : directory + "/" + kCanvasFile;
}

// Memory file systems hold their files in memory: a canvas file there
// would take the memory it is meant to spare.
bool isMemoryFileSystem(long type) {
  return type == static_cast<long>(TMPFS_MAGIC) || type == static_cast<long>(RAMFS_MAGIC);
}

}  // namespace

// Returns the message of the first obstacle found, or an empty string when the file should fit.
// The answer holds for this moment: another process may fill the disk afterwards, so onDisk still
// handles a failing reservation or mapping.
std::string roomShortfall(const std::string& directory, double bytes) {
  const std::string dir = directoryName(directory);
  struct statvfs space {};
  if (::statvfs(dir.c_str(), &space) != 0) {
    return dir + ": cannot read the free space for the canvas file (" + errnoText() + ")";
  }
  // No file can be made there at all: say so before anything about room.
  const bool readOnly = (space.f_flag & ST_RDONLY) != 0;
  if (readOnly || ::access(dir.c_str(), W_OK | X_OK) != 0) {
    // On a read-only file system the || above stops before access is called, so errno would hold
    // something unrelated; the text then comes from EROFS itself.
    const std::string cause = readOnly ? std::string(std::strerror(EROFS)) : errnoText();
    return dir + ": cannot hold the " + byteText(bytes) + " (" +
           std::to_string(static_cast<unsigned long long>(bytes)) + " bytes) canvas file (" + cause +
           "); give --scratch-dir a writable directory, or raise --memory-budget";
  }
  // f_bavail counts the blocks an unprivileged process may take, in units of f_frsize, so blocks
  // kept back for root are not promised to the canvas.
  const double available =
      static_cast<double>(space.f_bavail) * static_cast<double>(space.f_frsize);
  if (available < bytes + kSpareDiskBytes) {
    std::ostringstream s;
    s << dir << ": not enough free space for the canvas file: it needs " << byteText(bytes) << " ("
      << static_cast<unsigned long long>(bytes) << " bytes) plus " << byteText(kSpareDiskBytes)
      << " to spare, the file system has " << byteText(available) << " ("
      << static_cast<unsigned long long>(available)
      << " bytes) free; free some space, give --scratch-dir on a larger disk or raise "
         "--memory-budget";
    return s.str();
  }
  struct statfs kind {};
  // A failing statfs is let pass: the kind of file system is then merely unknown, and the room was
  // already checked.
  if (::statfs(dir.c_str(), &kind) == 0 && isMemoryFileSystem(static_cast<long>(kind.f_type))) {
    return dir + ": is on a memory file system (tmpfs or ramfs), where the " + byteText(bytes) +
           " canvas file would take memory; give --scratch-dir on a disk, or --memory-budget 0 "
           "to keep the canvas in memory";
  }
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::ifstream statusFile("/proc/self/status");
    std::stringstream status;
    status << statusFile.rdbuf();
    const double used = platform::statusVmSize(status.str());
    // The limit bounds the address space of the whole process, so what is in use is taken off
    // first. The difference can be negative, which is why the message clamps it at 0.
    const double room = static_cast<double>(limit.rlim_cur) - used;
    if (room < bytes) {
      std::ostringstream s;
      s << dir << ": the canvas file's mapping needs " << byteText(bytes)
        << " of address space, the address-space limit (ulimit -v) leaves "
        << byteText(std::max(room, 0.0));
      return s.str();
    }
  }
  return {};
}

struct CanvasStorage::File {
  std::unique_ptr<platform::TemporaryFile> temporary;
};

std::unique_ptr<CanvasStorage> CanvasStorage::inMemory(const cv::Size& size) {
  std::unique_ptr<CanvasStorage> storage(new CanvasStorage());
  storage->canvas_ = cv::Mat::zeros(size.height, size.width, CV_8UC1);
  return storage;
}

std::unique_ptr<CanvasStorage> CanvasStorage::onDisk(const cv::Size& size,
                                                     const std::string& directory) {
  const std::uint64_t bytes = canvasBytes(size.height, size.width);
  // With pages of 4096 bytes, a canvas of 1000 x 1000 has 1,000,000 bytes and a mapping of 245
  // pages, 1,003,520 bytes. Room is checked for the rounded length.
  const std::uint64_t mapped =
      pageRounded(bytes, static_cast<std::uint64_t>(::sysconf(_SC_PAGE_SIZE)));
  const std::string shortfall = roomShortfall(directory, static_cast<double>(mapped));
  if (!shortfall.empty()) throw StorageError(StorageError::Kind::NoRoom, "", shortfall);

  // The object owns each resource as soon as it exists: a throw further down runs the destructor,
  // which unmaps only what mapped_ names and then lets file_ go.
  std::unique_ptr<CanvasStorage> storage(new CanvasStorage());
  storage->file_ = std::make_unique<File>();
  std::string error;
  const std::string finalPath = canvasFinalPath(directory);
  storage->file_->temporary = platform::TemporaryFile::create(finalPath, error);
  // Nothing is written yet: a directory that takes no file is bad input.
  if (!storage->file_->temporary) {
    throw StorageError(StorageError::Kind::NoRoom, directoryName(directory),
                       "cannot make the " + byteText(static_cast<double>(mapped)) + " canvas file there (" + error +
                           ")");
  }
  const int fd = storage->file_->temporary->fd();
  const std::string& path = storage->file_->temporary->path();
  // The file holds the pixels exactly (a reader takes its length for the
  // image's); the mapping runs on to the end of the last page.
  const off_t length = static_cast<off_t>(bytes);
  // The blocks are taken now (written out as zeros where the file system
  // cannot allocate them): a write into the mapping can then never meet a
  // full disk, which would end the process with SIGBUS.
  if (const int cause = reserveBlocks(fd, static_cast<std::uint64_t>(length)); cause != 0) {
    // errnoText reads errno, while reserveBlocks returns its cause, so the cause is put back
    // before the message is built.
    errno = cause;
    throw StorageError(cause == ENOSPC || cause == EDQUOT ? StorageError::Kind::NoRoom : StorageError::Kind::FileFailed,
                       path, "cannot reserve " + byteText(static_cast<double>(mapped)) + " for the canvas file (" +
                                 errnoText() + ")");
  }
  // MAP_SHARED makes writes to the pixels writes to the file. With a private mapping, release
  // would drop changed pages and lose them.
  void* memory = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    throw StorageError(StorageError::Kind::NoRoom, path,
                       "cannot map the " + byteText(static_cast<double>(mapped)) + " canvas file (" +
                           errnoText() + ")");
  }
  storage->mapped_ = static_cast<unsigned char*>(memory);
  storage->mappedBytes_ = mapped;
  // This Mat is a header over the mapping and frees nothing. Its step is exactly the width, so row
  // r starts at byte r * width, the layout that canvasBytes and bandsOfRows count on.
  storage->canvas_ = cv::Mat(size.height, size.width, CV_8UC1, storage->mapped_,
                             static_cast<std::size_t>(size.width));
  return storage;
}

CanvasStorage::~CanvasStorage() {
  // The header goes before the memory it points into, and the mapping before the file behind it.
  canvas_.release();
  if (mapped_) ::munmap(mapped_, mappedBytes_);
  // file_ goes now: the temporary file is removed.
}

const std::string& CanvasStorage::filePath() const {
  // The function returns a reference, so a canvas without a file needs an empty string that
  // outlives the call.
  static const std::string kNone;
  return file_ && file_->temporary ? file_->temporary->path() : kNone;
}

std::uint64_t CanvasStorage::bytes() const { return canvasBytes(canvas_.rows, canvas_.cols); }

void CanvasStorage::trackWrites() {
  tracked_ = true;
  // Rounded up so that a short last block has its flag too: 600 rows give 3 blocks. Calling this
  // again forgets earlier writes, so it belongs before the first one.
  written_.assign(static_cast<std::size_t>((canvas_.rows + kWrittenBlockRows - 1) / kWrittenBlockRows), false);
}

// True only when no block touched by rows [firstRow, lastRow) was passed to use since tracking
// began. Rows 200 to 300 look at blocks 0 and 1, and one used row makes its whole block count as
// written. Without tracking the answer is false, so callers read the rows; an empty range gives
// true.
bool CanvasStorage::knownZero(int firstRow, int lastRow) const {
  if (!tracked_) return false;
  const int first = std::max(firstRow, 0);
  const int last = std::min(lastRow, canvas_.rows);
  for (int block = first / kWrittenBlockRows; first < last && block <= (last - 1) / kWrittenBlockRows; ++block) {
    if (written_[static_cast<std::size_t>(block)]) return false;
  }
  return true;
}

// To be called before rows are written: knownZero relies on these marks, and a write without one
// could be skipped as zero. Rows that are only read go through useToRead, which leaves the marks
// alone.
void CanvasStorage::use(int firstRow, int lastRow) {
  if (tracked_) {
    const int first = std::max(firstRow, 0);
    const int last = std::min(lastRow, canvas_.rows);
    for (int block = first / kWrittenBlockRows; first < last && block <= (last - 1) / kWrittenBlockRows; ++block) {
      written_[static_cast<std::size_t>(block)] = true;
    }
  }
  keepResident(firstRow, lastRow);
}

void CanvasStorage::useToRead(int firstRow, int lastRow) { keepResident(firstRow, lastRow); }

void CanvasStorage::keepResident(int firstRow, int lastRow) {
  if (!mapped_) return;
  const BandRange range = bandsOfRows(firstRow, lastRow, canvas_.rows, canvas_.cols, kBandBytes);
  if (range.empty()) return;
  // One tick serves the whole call, so its bands share the newest stamp and the smallest stamp is
  // the band unused for longest. At a width of 100,000, rows 0 to 256 end at byte 25,600,000 and
  // touch bands 0 and 1. A call spanning more than kResidentBands bands exceeds the limit until a
  // later call trims it.
  ++tick_;
  for (std::size_t band = range.first; band <= range.last; ++band) {
    auto found = std::find_if(resident_.begin(), resident_.end(),
                              [band](const auto& entry) { return entry.first == band; });
    if (found == resident_.end()) {
      resident_.emplace_back(band, tick_);
    } else {
      found->second = tick_;
    }
  }
  while (resident_.size() > kResidentBands) {
    auto oldest = std::min_element(resident_.begin(), resident_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    if (oldest->second == tick_) break;  // every band is in use right now
    // The number is copied because erase invalidates the iterator. The entry leaves the list
    // before release, which can throw.
    const std::size_t band = oldest->first;
    resident_.erase(oldest);
    release(band);
  }
}

void CanvasStorage::release(std::size_t band) {
  const std::uint64_t offset = static_cast<std::uint64_t>(band) * kBandBytes;
  const std::uint64_t length = std::min<std::uint64_t>(kBandBytes, mappedBytes_ - offset);
  unsigned char* start = mapped_ + offset;
  // The order matters: the kernel does not drop dirty pages from its cache, nor pages still
  // mapped, so the band is written back, then unmapped, and then dropped from the cache. The last
  // band is cut at the end of the mapping.
  if (::msync(start, length, MS_SYNC) != 0) {
    throw StorageError(StorageError::Kind::FileFailed, filePath(),
                       "cannot write the canvas back to its file (" + errnoText() + ")");
  }
  // A shared mapping's pages are the file's: dropping them loses nothing,
  // and a later touch reads them back.
  ::madvise(start, length, MADV_DONTNEED);
  ::posix_fadvise(file_->temporary->fd(), static_cast<off_t>(offset), static_cast<off_t>(length),
                  POSIX_FADV_DONTNEED);
  ++released_;
}

void CanvasStorage::flush() {
  if (!mapped_) return;
  if (::msync(mapped_, mappedBytes_, MS_SYNC) != 0) {
    throw StorageError(StorageError::Kind::FileFailed, filePath(),
                       "cannot write the canvas back to its file (" + errnoText() + ")");
  }
  ::madvise(mapped_, mappedBytes_, MADV_DONTNEED);
  ::posix_fadvise(file_->temporary->fd(), 0, static_cast<off_t>(mappedBytes_), POSIX_FADV_DONTNEED);
  // The whole mapping has just been dropped, so no band counts as resident any more.
  resident_.clear();
}

void CanvasStorage::dropCachedRowsAbove(int row) {
  if (!mapped_ || row <= 0) return;
  const std::uint64_t end = canvasBytes(std::min(row, canvas_.rows), canvas_.cols);
  for (auto band = resident_.begin(); band != resident_.end();) {
    // Only bands lying wholly above the row are released, as the next one still holds rows in use.
    // At a width of 100,000 and row 256, band 0 ends at 16,777,216, before 25,600,000, and goes;
    // band 1 stays.
    if ((static_cast<std::uint64_t>(band->first) + 1) * kBandBytes <= end) {
      const std::size_t which = band->first;
      band = resident_.erase(band);
      release(which);
    } else {
      ++band;
    }
  }
  // Once dropped, pages come back only when read again: from where the
  // last drop ended.
  if (end <= droppedBelow_) return;  // (a length of 0 would mean the whole file)
  ::posix_fadvise(file_->temporary->fd(), static_cast<off_t>(droppedBelow_),
                  static_cast<off_t>(end - droppedBelow_), POSIX_FADV_DONTNEED);
  droppedBelow_ = end;
}

std::string writePng(CanvasStorage& storage, const std::string& path) {
  std::string error;
  std::unique_ptr<platform::TemporaryFile> file = platform::TemporaryFile::create(path, error);
  if (!file) return error;
  // Each band of rows is announced through useToRead before it is encoded, so a mapped canvas
  // keeps its resident limit while it is read. The result takes its final name only at commit,
  // after the encoder has reported no failure.
  error = encodePngRows(
      storage.mat(), [&storage](int first, int last) { storage.useToRead(first, last); },
      [&file](const std::string& bytes) { return file->write(bytes); });
  if (!error.empty()) return error;  // the file goes with its owner
  return file->commit();
}

int sweepStaleCanvasFiles(const std::string& directory) {
  return platform::sweepStaleTemporaries(directory, {kCanvasFile});
}

}  // namespace cylmosaic::storage
