// The pyramidal BigTIFF written in one pass down the image: tiles deflated
// on a few threads, written in order, every all-zero tile stored once.

#include "storage/tiff_writer.h"

#include <libdeflate.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>

#include "storage/constants.h"

namespace cylmosaic::storage::tiff {

namespace {

// Tag numbers and field types of the directories.
enum Tag : std::uint16_t {
  kNewSubfileType = 254,
  kImageWidth = 256,
  kImageLength = 257,
  kBitsPerSample = 258,
  kCompression = 259,
  kPhotometric = 262,
  kOrientation = 274,
  kSamplesPerPixel = 277,
  kXResolution = 282,
  kYResolution = 283,
  kPlanarConfig = 284,
  kResolutionUnit = 296,
  kPredictor = 317,
  kTileWidth = 322,
  kTileLength = 323,
  kTileOffsets = 324,
  kTileByteCounts = 325,
  kSampleFormat = 339,
};
enum Type : std::uint16_t { kShort = 3, kLong = 4, kRational = 5, kLong8 = 16 };

// Values of the fields.
constexpr std::uint32_t kReducedImage = 1;
constexpr std::uint16_t kDeflate = 8;
constexpr std::uint16_t kMinIsBlack = 1;
constexpr std::uint16_t kTopLeft = 1;
constexpr std::uint16_t kContiguous = 1;
constexpr std::uint16_t kCentimetre = 3;
constexpr std::uint16_t kHorizontalDifferencing = 2;
constexpr std::uint16_t kUnsignedInteger = 1;
constexpr std::uint16_t kBigTiffVersion = 43;
// A directory entry takes 2 bytes of tag, 2 of type, 8 of count and 8 for the value or its offset.
constexpr std::size_t kEntryBytes = 20;

constexpr int kTile = kTiffTile;
constexpr std::size_t kTileBytes = static_cast<std::size_t>(kTile) * kTile;
// Bytes gathered before they go to the file in one write.
constexpr std::size_t kWriteBufferBytes = std::size_t{1} << 20;

// The put functions write the lowest byte first by shifting, so the file is little-endian on any
// host, as the "II" of its header says.
void put16(std::string& out, std::uint16_t v) {
  for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

struct Entry {
  std::uint16_t tag;
  std::uint16_t type;
  std::uint64_t count;
  std::string inlineValue;            // up to 8 bytes, or empty with the value out of line
  std::string outOfLine;              // the value's bytes after the directory
};

Entry shortEntry(std::uint16_t tag, std::uint16_t value) {
  std::string v;
  put16(v, value);
  return {tag, kShort, 1, v, {}};
}

// A size as the library gives it: SHORT while it fits, LONG beyond.
Entry sizeEntry(std::uint16_t tag, int value) {
  // 65,535 still fits a SHORT; 65,536 becomes a LONG.
  if (value <= std::numeric_limits<std::uint16_t>::max()) return shortEntry(tag, static_cast<std::uint16_t>(value));
  std::string v;
  put32(v, static_cast<std::uint32_t>(value));
  return {tag, kLong, 1, v, {}};
}

Entry rationalEntry(std::uint16_t tag, const Rational& r) {
  std::string v;
  put32(v, r.numerator);
  put32(v, r.denominator);
  return {tag, kRational, 1, v, {}};
}

template <typename T>
Entry arrayEntry(std::uint16_t tag, std::uint16_t type, const std::vector<T>& values) {
  std::string bytes;
  for (const T value : values) {
    if (type == kLong8) {
      put64(bytes, static_cast<std::uint64_t>(value));
    } else {
      put32(bytes, static_cast<std::uint32_t>(value));
    }
  }
  Entry e{tag, type, values.size(), {}, {}};
  // BigTIFF keeps a value of up to 8 bytes in the entry itself: one LONG8 offset or two LONG byte
  // counts. Anything longer goes after the directory, and encodeDirectory recognises it by a
  // non-empty outOfLine.
  if (bytes.size() <= 8) {
    e.inlineValue = bytes;
  } else {
    e.outOfLine = bytes;
  }
  return e;
}

// Entries are pushed in ascending tag order, which TIFF requires, so a new tag must be inserted at
// its place. How many bytes they take depends on the sizes and the number of tiles, not on the
// offsets stored, so directoryBytes and encodeDirectory agree.
std::vector<Entry> entriesOf(const Directory& d) {
  std::vector<Entry> e;
  if (d.reduced) {
    std::string v;
    put32(v, kReducedImage);
    e.push_back({kNewSubfileType, kLong, 1, v, {}});
  }
  e.push_back(sizeEntry(kImageWidth, d.size.width));
  e.push_back(sizeEntry(kImageLength, d.size.height));
  e.push_back(shortEntry(kBitsPerSample, 8));
  e.push_back(shortEntry(kCompression, kDeflate));
  e.push_back(shortEntry(kPhotometric, kMinIsBlack));
  e.push_back(shortEntry(kOrientation, kTopLeft));
  e.push_back(shortEntry(kSamplesPerPixel, 1));
  e.push_back(rationalEntry(kXResolution, d.xResolution));
  e.push_back(rationalEntry(kYResolution, d.yResolution));
  e.push_back(shortEntry(kPlanarConfig, kContiguous));
  e.push_back(shortEntry(kResolutionUnit, kCentimetre));
  e.push_back(shortEntry(kPredictor, kHorizontalDifferencing));
  e.push_back(shortEntry(kTileWidth, static_cast<std::uint16_t>(kTile)));
  e.push_back(shortEntry(kTileLength, static_cast<std::uint16_t>(kTile)));
  e.push_back(arrayEntry(kTileOffsets, kLong8, d.offsets));
  e.push_back(arrayEntry(kTileByteCounts, kLong, d.byteCounts));
  if (!d.reduced) e.push_back(shortEntry(kSampleFormat, kUnsignedInteger));
  return e;
}

bool isZero(const unsigned char* p, std::size_t n) {
  // Word by word, then the rest: the compiler vectorises the loops.
  std::size_t i = 0;
  std::uint64_t any = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    // memcpy reads the word without asking for alignment: a tile's rows can start at any address.
    std::memcpy(&word, p + i, 8);
    any |= word;
  }
  for (; i < n; ++i) any |= p[i];
  return any == 0;
}

std::string systemText(int cause) { return std::strerror(cause); }

// --- Deflating tiles on a few threads --------------------------------------

struct Compressor {
  // A libdeflate compressor must not be used by two threads at once, so each worker owns one, and
  // the pool keeps another for the calling thread.
  Compressor() : c(libdeflate_alloc_compressor(kTiffDeflateLevel)) {
    if (!c) throw std::bad_alloc();
  }
  ~Compressor() { libdeflate_free_compressor(c); }
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;
  libdeflate_compressor* c;
};

// A tile's samples (differenced) and their deflated bytes.
struct Job {
  // A whole tile even at the right and bottom edges, where the part outside the image is zero.
  std::vector<unsigned char> pixels = std::vector<unsigned char>(kTileBytes);
  std::vector<unsigned char> packed;
  std::size_t packedBytes = 0;
};

void deflate(Compressor& compressor, Job& job) {
  // The bound is the worst case for a tile, so the output cannot run out of room. The buffer stays
  // at that size for later batches; packedBytes tells how much of it is this tile's data.
  const std::size_t bound = libdeflate_zlib_compress_bound(compressor.c, kTileBytes);
  if (job.packed.size() < bound) job.packed.resize(bound);
  job.packedBytes =
      libdeflate_zlib_compress(compressor.c, job.pixels.data(), kTileBytes, job.packed.data(), job.packed.size());
}

// What one strip of the full image gives: tiles of every level whose strip
// it completes, in file order; an empty tile has no job.
struct Placed {
  int level;
  // Index into the level's offsets and byteCounts, counted row by row across the level.
  std::size_t tile;
  int job;  // -1: the shared empty tile
};
struct Batch {
  // Jobs are kept from batch to batch for their buffers; only the first `used` belong to the
  // current one. An acquired job still holds old pixels, so the caller must overwrite all of them.
  std::vector<std::unique_ptr<Job>> jobs;
  std::size_t used = 0;
  std::vector<Placed> placed;
  Job& acquire() {
    if (used == jobs.size()) jobs.push_back(std::make_unique<Job>());
    return *jobs[used++];
  }
  void clear() {
    used = 0;
    placed.clear();
  }
};

// Workers that deflate a batch's jobs while the calling thread gathers the
// next batch; the calling thread helps when it waits.
class DeflatePool {
 public:
  explicit DeflatePool(int threads) {
    // Made here, so that a failure to allocate one is this thread's.
    for (int i = 1; i < threads; ++i) compressors_.push_back(std::make_unique<Compressor>());
    for (auto& compressor : compressors_) workers_.emplace_back([this, c = compressor.get()] { work(*c); });
  }
  ~DeflatePool() {
    {
      // The flag is set under the mutex so that a worker between testing its condition and falling
      // asleep cannot miss the wake-up, which would leave join waiting for ever.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
  }
  DeflatePool(const DeflatePool&) = delete;
  DeflatePool& operator=(const DeflatePool&) = delete;

  void start(Batch* batch) {
    // An empty batch is not started: batch_ stays null and the matching finish returns at once.
    if (batch->used == 0) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch_ = batch;
      // Resetting the counter needs the previous batch to be finished. A worker still draining
      // would otherwise take an index of the new batch while holding a pointer to the old one.
      next_ = 0;
      remaining_ = batch->used;
      ++generation_;
    }
    wake_.notify_all();
  }
  // Every job of the started batch deflated, no worker still on it.
  void finish() {
    Batch* batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch = batch_;
    }
    if (!batch) return;
    drain(batch, own_);
    std::unique_lock<std::mutex> lock(mutex_);
    // Both conditions are needed: remaining_ at 0 says that every tile is deflated, busy_ at 0
    // that no worker is about to look at the batch or at next_ again.
    done_.wait(lock, [this] { return remaining_ == 0 && busy_ == 0; });
    // A worker that wakes late now finds no batch and goes back to sleep, rather than draining one
    // that is being refilled.
    batch_ = nullptr;
  }

 private:
  void work(Compressor& compressor) {
    std::unique_lock<std::mutex> lock(mutex_);
    std::uint64_t seen = 0;
    for (;;) {
      // The generation tells a new batch from the one this worker has already drained, so it does
      // not spin on a batch whose last tiles others are deflating.
      wake_.wait(lock, [&] { return stop_ || (generation_ != seen && batch_); });
      if (stop_) return;
      seen = generation_;
      Batch* batch = batch_;
      // Counted while the lock is still held, so finish cannot see an idle pool between the worker
      // taking the pointer and starting to drain.
      ++busy_;
      lock.unlock();
      drain(batch, compressor);
      lock.lock();
      --busy_;
      if (remaining_ == 0 && busy_ == 0) done_.notify_all();
    }
  }
  void drain(Batch* batch, Compressor& compressor) {
    for (;;) {
      // Each index goes to exactly one thread. Every thread draws one index past the end, which is
      // how it learns that nothing is left. The deflating itself runs without the lock.
      const std::size_t i = next_.fetch_add(1);
      if (i >= batch->used) return;
      deflate(compressor, *batch->jobs[i]);
      std::lock_guard<std::mutex> lock(mutex_);
      if (--remaining_ == 0) done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::vector<std::unique_ptr<Compressor>> compressors_;
  std::vector<std::thread> workers_;
  Compressor own_;
  Batch* batch_ = nullptr;
  // Drawn from without the mutex, hence atomic. The mutex guards the batch pointer, the two
  // counts, the generation and the stop flag.
  std::atomic<std::size_t> next_{0};
  std::size_t remaining_ = 0;
  int busy_ = 0;
  std::uint64_t generation_ = 0;
  bool stop_ = false;
};

// --- The file, written in order ------------------------------------------

class FileOut {
 public:
  explicit FileOut(int fd) : fd_(fd) {}
  std::uint64_t position() const { return position_; }
  void append(const void* data, std::size_t n) {
    if (!error_.empty()) return;
    const auto* p = static_cast<const char*>(data);
    buffer_.insert(buffer_.end(), p, p + n);
    // Bytes still in the buffer count too, so position() is the file offset where the next append
    // will land, provided the descriptor starts at offset 0. The tile and directory offsets are
    // taken from it.
    position_ += n;
    if (buffer_.size() >= kWriteBufferBytes) flush();
  }
  void append(const std::string& bytes) { append(bytes.data(), bytes.size()); }
  void flush() {
    if (!error_.empty()) return;
    std::size_t at = 0;
    while (at < buffer_.size()) {
      // A write may take only part of the bytes, so the loop goes on from where it stopped, and an
      // interrupted call is repeated. The first failure is kept and turns later calls into no-ops,
      // so callers may check error() once after several steps.
      const ssize_t n = ::write(fd_, buffer_.data() + at, buffer_.size() - at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = systemText(n < 0 ? errno : ENOSPC);
        return;
      }
      at += static_cast<std::size_t>(n);
    }
    buffer_.clear();
  }
  void writeAt(std::uint64_t offset, const std::string& bytes) {
    if (!error_.empty()) return;
    std::size_t at = 0;
    while (at < bytes.size()) {
      // pwrite leaves the descriptor's own position alone. The range must already be flushed, or
      // the buffered bytes would later overwrite it.
      const ssize_t n = ::pwrite(fd_, bytes.data() + at, bytes.size() - at, static_cast<off_t>(offset + at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error_ = systemText(n < 0 ? errno : ENOSPC);
        return;
      }
      at += static_cast<std::size_t>(n);
    }
  }
  const std::string& error() const { return error_; }

 private:
  int fd_;
  std::vector<char> buffer_;
  std::uint64_t position_ = 0;
  std::string error_;
};

struct LevelState {
  cv::Size size;
  int across = 0;
  // The full image has no strip here, as its rows come straight from the source.
  std::vector<unsigned char> strip;  // a strip of rows (the reduced levels)
  std::vector<char> zero;            // which of its rows are known zero
  int rowsIn = 0;                    // rows of the strip filled
  int rowsDone = 0;                  // rows of the level filled so far
  int strips = 0;                    // strips done
  Directory directory;
};

class PyramidWriter {
 public:
  PyramidWriter(const RowSource& source, const WriteOptions& options, int fd)
      : source_(source), out_(fd), pool_(std::max(1, options.threads)) {
    const std::vector<cv::Size> sizes = pyramidLevels(source.size, kTile);
    // Both axes must be positive for either to count. Otherwise both are passed as 0, for which
    // resolutionPerCentimetre assumes 10 pixels per centimetre.
    const Rational x = resolutionPerCentimetre(options.pixelsPerMillimetre.x > 0 && options.pixelsPerMillimetre.y > 0
                                                   ? options.pixelsPerMillimetre.x
                                                   : 0);
    const Rational y = resolutionPerCentimetre(options.pixelsPerMillimetre.x > 0 && options.pixelsPerMillimetre.y > 0
                                                   ? options.pixelsPerMillimetre.y
                                                   : 0);
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      LevelState level;
      level.size = sizes[i];
      level.across = tilesAlong(sizes[i].width, kTile);
      const std::size_t tiles =
          static_cast<std::size_t>(level.across) * static_cast<std::size_t>(tilesAlong(sizes[i].height, kTile));
      if (i > 0) {
        level.strip.assign(static_cast<std::size_t>(kTile) * static_cast<std::size_t>(sizes[i].width), 0);
        level.zero.assign(kTile, 0);
      }
      level.directory.size = sizes[i];
      level.directory.reduced = i > 0;
      level.directory.xResolution = x;
      level.directory.yResolution = y;
      // Sized for all tiles from the start, so that place can fill them by index.
      level.directory.offsets.assign(tiles, 0);
      level.directory.byteCounts.assign(tiles, 0);
      levels_.push_back(std::move(level));
    }
    Compressor compressor;
    deflate(compressor, emptyTile_);
  }

  std::string write(WriteCounts& counts) {
    // A header with offset 0 holds the first 16 bytes, so the first tile starts at 16. The real
    // one replaces it at the end, when the first directory's place is known.
    out_.append(encodeHeader(0));
    const int height = source_.size.height;
    const int width = source_.size.width;
    // Two batches take turns: while the workers deflate one strip's tiles, this thread gathers the
    // next. A batch is placed before its successor starts, so tiles reach the file in strip order
    // however the threads run.
    Batch batches[2];
    Batch* filling = &batches[0];
    Batch* deflating = nullptr;
    // However the loop ends, no worker is left on a batch of this frame.
    struct Settle {
      DeflatePool& pool;
      ~Settle() { pool.finish(); }
    } settle{pool_};
    // Full strips have an even number of rows, so the pairs halved for the next level never
    // straddle two strips.
    for (int top = 0; top < height; top += kTile) {
      const int bottom = std::min(height, top + kTile);
      const int n = bottom - top;
      const bool zero = source_.knownZero && source_.knownZero(top, bottom);
      // Stays null for a strip known to be zero. That is allowed because all its flags are then
      // set, and stripDone looks at no pixel of such a strip.
      const unsigned char* rows = nullptr;
      if (!zero) {
        rows = source_.rows(top, bottom);
        counts.rowsRead += static_cast<std::size_t>(n);
      }
      std::vector<char> flags(static_cast<std::size_t>(n), zero ? 1 : 0);
      stripDone(0, rows, static_cast<std::size_t>(width), n, flags.data(), *filling);
      // stripDone has copied what it needs into jobs and reduced strips, so the source may let go
      // of these rows although their tiles are not deflated yet.
      if (source_.done) source_.done(bottom);
      if (deflating) {
        pool_.finish();
        place(*deflating, counts);
      }
      pool_.start(filling);
      deflating = filling;
      filling = filling == &batches[0] ? &batches[1] : &batches[0];
      // This batch was placed in an earlier turn or never used, so its jobs can be overwritten.
      filling->clear();
      if (!out_.error().empty()) return out_.error();
    }
    if (deflating) {
      pool_.finish();
      place(*deflating, counts);
    }
    // The directories after the tiles, each on an even offset.
    if (out_.position() % 2 != 0) out_.append("\0", 1);
    std::uint64_t at = out_.position();
    const std::uint64_t first = at;
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      const Directory& d = levels_[i].directory;
      const std::uint64_t size = directoryBytes(d);
      // The chain is known in advance because directoryBytes gives the exact encoded length; 0
      // ends it.
      const std::uint64_t next = i + 1 < levels_.size() ? at + size : 0;
      out_.append(encodeDirectory(d, at, next));
      at += size;
    }
    out_.flush();
    // Written after the flush, as the last step: until then the header points at no directory.
    out_.writeAt(0, encodeHeader(first));
    return out_.error();
  }

 private:
  // A strip of `level` is complete: its tiles go into the batch, and its
  // rows, two by two, into the level below.
  void stripDone(std::size_t index, const unsigned char* rows, std::size_t stride, int n, const char* zero,
                 Batch& batch) {
    LevelState& level = levels_[index];
    const bool allZero = std::all_of(zero, zero + n, [](char z) { return z != 0; });
    for (int t = 0; t < level.across; ++t) {
      const int x0 = t * kTile;
      const int width = std::min(kTile, level.size.width - x0);
      const std::size_t tile = static_cast<std::size_t>(level.strips) * static_cast<std::size_t>(level.across) +
                               static_cast<std::size_t>(t);
      bool empty = allZero;
      if (!empty) {
        empty = true;
        // Stops at the first row with a non-zero pixel and skips rows already known to be zero.
        // Only the columns inside the image are looked at.
        for (int y = 0; y < n && empty; ++y) {
          if (!zero[y]) empty = isZero(rows + static_cast<std::size_t>(y) * stride + x0, static_cast<std::size_t>(width));
        }
      }
      if (empty) {
        batch.placed.push_back({static_cast<int>(index), tile, -1});
        continue;
      }
      Job& job = batch.acquire();
      unsigned char* pixels = job.pixels.data();
      // The buffer may hold an earlier tile, and an edge tile is not covered by image rows alone,
      // so it is cleared first.
      std::memset(pixels, 0, kTileBytes);
      for (int y = 0; y < n; ++y) {
        unsigned char* row = pixels + static_cast<std::size_t>(y) * kTile;
        std::memcpy(row, rows + static_cast<std::size_t>(y) * stride + x0, static_cast<std::size_t>(width));
        // Differenced over the full tile width, padding included: after a last pixel of 10 the
        // first padding byte becomes 246, which a reader adds back to 0.
        differenceRow(row, kTile);
      }
      batch.placed.push_back({static_cast<int>(index), tile, static_cast<int>(batch.used - 1)});
    }
    ++level.strips;
    if (index + 1 >= levels_.size()) return;
    LevelState& below = levels_[index + 1];
    // An odd last row has no partner and is left out, which matches the level height of half
    // rounded down: 5 rows give 2.
    for (int y = 0; y + 1 < n && below.rowsDone < below.size.height; y += 2) {
      unsigned char* out = below.strip.data() + static_cast<std::size_t>(below.rowsIn) * static_cast<std::size_t>(below.size.width);
      const bool bothZero = zero[y] && zero[y + 1];
      if (bothZero) {
        std::memset(out, 0, static_cast<std::size_t>(below.size.width));
      } else {
        halveRows(rows + static_cast<std::size_t>(y) * stride, rows + static_cast<std::size_t>(y + 1) * stride,
                  below.size.width, out);
      }
      below.zero[static_cast<std::size_t>(below.rowsIn)] = bothZero ? 1 : 0;
      ++below.rowsIn;
      ++below.rowsDone;
      // The level's strip is complete when it has a tile's height or holds the level's last rows.
      // It then passes through this same function, which may complete a strip further down, so one
      // full strip can yield tiles of several levels.
      if (below.rowsIn == kTile || below.rowsDone == below.size.height) {
        const int rowsIn = below.rowsIn;
        // Reset before the call so that the strip fills from its first row again. The call copies
        // or halves the rows before returning, so overwriting them afterwards is fine.
        below.rowsIn = 0;
        stripDone(index + 1, below.strip.data(), static_cast<std::size_t>(below.size.width), rowsIn,
                  below.zero.data(), batch);
      }
    }
  }

  // The batch's tiles into the file, in order.
  void place(const Batch& batch, WriteCounts& counts) {
    for (const Placed& p : batch.placed) {
      Directory& d = levels_[static_cast<std::size_t>(p.level)].directory;
      ++counts.tiles;
      if (p.job < 0) {
        ++counts.emptyTiles;
        // The shared tile is written when the first empty tile turns up, so an image without one
        // does not carry it. Later empty tiles repeat its offset and length.
        if (!emptyStored_) {
          emptyOffset_ = out_.position();
          out_.append(emptyTile_.packed.data(), emptyTile_.packedBytes);
          emptyStored_ = true;
        }
        d.offsets[p.tile] = emptyOffset_;
        d.byteCounts[p.tile] = static_cast<std::uint32_t>(emptyTile_.packedBytes);
        continue;
      }
      const Job& job = *batch.jobs[static_cast<std::size_t>(p.job)];
      d.offsets[p.tile] = out_.position();
      d.byteCounts[p.tile] = static_cast<std::uint32_t>(job.packedBytes);
      out_.append(job.packed.data(), job.packedBytes);
    }
  }

  const RowSource& source_;
  FileOut out_;
  DeflatePool pool_;
  std::vector<LevelState> levels_;
  Job emptyTile_;  // all zero: the differenced samples are zero too
  bool emptyStored_ = false;
  std::uint64_t emptyOffset_ = 0;
};

}  // namespace

std::vector<cv::Size> pyramidLevels(const cv::Size& base, int tile) {
  std::vector<cv::Size> levels;
  if (base.width <= 0 || base.height <= 0) return levels;
  levels.push_back(base);
  // Halving goes on until both sides fit one tile: with tiles of 256, 1000 x 600 gives 500 x 300
  // and 250 x 150. It also stops before a side would reach 0, so a 1000 x 1 image has just its
  // base level.
  for (cv::Size s = base; (s.width > tile || s.height > tile) && s.width / 2 >= 1 && s.height / 2 >= 1;) {
    s = cv::Size(s.width / 2, s.height / 2);
    levels.push_back(s);
  }
  return levels;
}

int tilesAlong(int length, int tile) { return length <= 0 ? 0 : (length + tile - 1) / tile; }

// Reads 2 * width pixels from each row and averages blocks of 2 x 2, with halves rounded up: a sum
// of 10 gives 3. The vector and the plain loop must give the same bytes, since the plain one
// finishes each row.
void halveRows(const unsigned char* upper, const unsigned char* lower, int width, unsigned char* out) {
  int x = 0;
#if defined(__SSE2__)
  // Sixteen pixels at a time: the even and odd source columns as 16-bit
  // lanes, summed over both rows, + 2, / 4, packed back to bytes.
  const __m128i evenMask = _mm_set1_epi16(0x00FF);
  const __m128i two = _mm_set1_epi16(2);
  const auto pairSums = [&](const unsigned char* row) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row));
    // In each 16-bit lane the low byte is the even column and the high byte the odd one. Four
    // pixels sum to at most 1020, so the lane cannot overflow, and (1020 + 2) / 4 is 255, so the
    // packing clips nothing.
    return _mm_add_epi16(_mm_and_si128(v, evenMask), _mm_srli_epi16(v, 8));
  };
  for (; x + 16 <= width; x += 16) {
    const unsigned char* u = upper + 2 * x;
    const unsigned char* l = lower + 2 * x;
    const __m128i first = _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(pairSums(u), pairSums(l)), two), 2);
    const __m128i second =
        _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(pairSums(u + 16), pairSums(l + 16)), two), 2);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), _mm_packus_epi16(first, second));
  }
#endif
  for (; x < width; ++x) {
    const int sum = upper[2 * x] + upper[2 * x + 1] + lower[2 * x] + lower[2 * x + 1];
    out[x] = static_cast<unsigned char>((sum + 2) >> 2);
  }
}

void differenceRow(unsigned char* row, int width) {
  // From right to left, so that each pixel is reduced by its neighbour's original value. The bytes
  // wrap: 10, 12, 11 becomes 10, 2, 255.
  for (int x = width - 1; x > 0; --x) row[x] = static_cast<unsigned char>(row[x] - row[x - 1]);
}

void undifferenceRow(unsigned char* row, int width) {
  // From left to right, since each pixel needs its neighbour already restored.
  for (int x = 1; x < width; ++x) row[x] = static_cast<unsigned char>(row[x] + row[x - 1]);
}

Rational rationalOf(double value) {
  constexpr double kMax = 4294967295.0;
  const float target = static_cast<float>(value);
  // Written as a negation so that NaN is caught along with zero and negative values.
  if (!(target > 0)) return {0, 1};
  if (target >= kMax) return {0xFFFFFFFFu, 1};
  // Continued fractions of the float's value until a convergent reads back
  // as the same float.
  const double v = target;
  double rest = v;
  // Seeds of the recurrence that builds each convergent from the two before it. For 2.5 the first
  // is 2/1, the rest becomes 2, and the second is (2 * 2 + 1) / (2 * 1 + 0) = 5/2, which matches.
  double p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  Rational best{static_cast<std::uint32_t>(std::floor(v)), 1};
  for (int i = 0; i < 64; ++i) {
    const double a = std::floor(rest);
    const double p2 = a * p1 + p0;
    const double q2 = a * q1 + q0;
    // Checked before the conversion to 32 bits; the previous convergent then stands.
    if (p2 > kMax || q2 > kMax) break;
    best = {static_cast<std::uint32_t>(p2), static_cast<std::uint32_t>(q2)};
    if (static_cast<float>(p2 / q2) == target) break;
    const double fraction = rest - a;
    if (fraction <= 0) break;
    rest = 1.0 / fraction;
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
  }
  // A tiny value can run out of range while the numerator is still 0. It becomes one over the
  // rounded reciprocal, capped at the largest denominator.
  if (best.numerator == 0) best = {1, static_cast<std::uint32_t>(std::min(kMax, std::round(1.0 / v)))};
  return best;
}

Rational resolutionPerCentimetre(double pixelsPerMillimetre) {
  return rationalOf(pixelsPerMillimetre > 0 ? pixelsPerMillimetre * 10.0 : 10.0);
}

std::size_t directoryBytes(const Directory& directory) {
  // The entry count before the entries and the offset of the next directory after them.
  std::size_t bytes = 8 + 8;
  for (const Entry& e : entriesOf(directory)) bytes += kEntryBytes + e.outOfLine.size();
  return bytes;
}

std::string encodeDirectory(const Directory& directory, std::uint64_t at, std::uint64_t next) {
  const std::vector<Entry> entries = entriesOf(directory);
  std::string out;
  put64(out, entries.size());
  // Out-of-line values start right behind the directory, at offsets counted from the start of the
  // file, so the result is valid only when written at `at`. With 17 entries the directory takes 8
  // + 340 + 8 = 356 bytes: at offset 1000 the first array lies at 1356.
  std::uint64_t extra = at + 8 + kEntryBytes * entries.size() + 8;
  std::string tail;
  for (const Entry& e : entries) {
    put16(out, e.tag);
    put16(out, e.type);
    put64(out, e.count);
    if (e.outOfLine.empty()) {
      std::string v = e.inlineValue;
      // Short values sit at the start of the 8-byte field, with zeros after them.
      v.resize(8, '\0');
      out += v;
    } else {
      put64(out, extra);
      extra += e.outOfLine.size();
      tail += e.outOfLine;
    }
  }
  put64(out, next);
  return out + tail;
}

std::string encodeHeader(std::uint64_t firstDirectory) {
  std::string out = "II";
  put16(out, kBigTiffVersion);
  put16(out, 8);  // bytes of an offset
  put16(out, 0);
  put64(out, firstDirectory);
  return out;
}

std::string writePyramid(const RowSource& source, const WriteOptions& options, int fd, WriteCounts* counts) {
  WriteCounts own;
  if (source.size.width <= 0 || source.size.height <= 0) return "an empty image has no TIFF";
  PyramidWriter writer(source, options, fd);
  const std::string failure = writer.write(own);
  // The counts are handed over after a failure too, and then cover the work done until it; for an
  // empty image they are left untouched.
  if (counts) *counts = own;
  return failure;
}

}  // namespace cylmosaic::storage::tiff
