// The DeepZoom pyramid, streamed: the source is read in strips of rows,
// every level keeps only the rows its next row of tiles and the level below
// still need, rows of nothing but zeros are kept as their (empty) span
// alone, and the tiles that have content are encoded on a few threads.

#include "viewer/pyramid.h"

#include <vips/vips8>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <sys/time.h>

#include "viewer/constants.h"

namespace fs = std::filesystem;

namespace cylmosaic::viewer::pyramid {

namespace {

// Rows of the source read at a time, and the blocks of rows asked about
// whether they are known to be zero.
constexpr int kSourceStripRows = 512;
// The strip length is a multiple of this, so a strip that grows block by block ends at exactly 512
// rows, after eight blocks.
constexpr int kKnownZeroBlockRows = 64;
// Tiles waiting for an encoder, per encoding thread.
constexpr std::size_t kQueuedTilesPerThread = 4;

// The JPEG saver's options as the folder writer passes them.
std::string tileSuffix(const Settings& settings) {
  // libvips takes saver options in brackets after the suffix. Both writers use this text, so their
  // tiles get the same format and quality.
  return "." + std::string(kTileFormat) + "[Q=" + std::to_string(settings.quality) + "]";
}

// Untouched canvas is zero: a tile of zeros alone is blank without a look.
static_assert(kBlankThreshold >= 0 && kBlankBackground == 0, "zero pixels must be blank");

// Whether every pixel of `tile` is within kBlankThreshold of kBlankBackground.
bool blankTile(const cv::Mat& tile) {
  for (int y = 0; y < tile.rows; ++y) {
    const std::uint8_t* p = tile.ptr<std::uint8_t>(y);
    for (int x = 0; x < tile.cols; ++x) {
      if (std::abs(p[x] - kBlankBackground) > kBlankThreshold) return false;
    }
  }
  return true;
}

// One row of a level: its non-zero columns and, when there are any, all its pixels.
struct Row {
  // When the span is not empty, `pixels` has the level's full width, so a column number indexes it
  // directly. When it is empty, `pixels` is empty too and must not be read.
  Span span;
  std::vector<std::uint8_t> pixels;
};

// Encodes tiles and writes them, on `threads` threads; the first failure
// stops it and is thrown by finish().
class TileEncoder {
 public:
  // Zero or negative thread counts still give one worker, without which submit() would block once
  // the queue was full. The workers start in the body, after the members they use have been
  // constructed.
  explicit TileEncoder(const Settings& settings)
      : suffix_(tileSuffix(settings)),
        most_(kQueuedTilesPerThread * static_cast<std::size_t>(std::max(settings.threads, 1))) {
    for (int i = 0; i < std::max(settings.threads, 1); ++i) workers_.emplace_back([this] { work(); });
  }
  // Joins the workers if finish() was not called; a failure is then dropped, as a destructor
  // should not throw.
  ~TileEncoder() { stop(); }
  TileEncoder(const TileEncoder&) = delete;
  TileEncoder& operator=(const TileEncoder&) = delete;

  // Blocks while the queue is full, which bounds the memory held by waiting tiles when encoding is
  // slower than reading. After a failure it returns at once and drops the tile; the caller learns
  // of it from finish().
  void submit(fs::path file, cv::Mat tile) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return queue_.size() < most_ || !failure_.empty(); });
    if (!failure_.empty()) return;
    queue_.emplace_back(std::move(file), std::move(tile));
    ready_.notify_one();
  }

  // The workers are joined first, so `failure_` can be read without the lock.
  void finish() {
    stop();
    if (!failure_.empty()) throw std::runtime_error(failure_);
  }

 private:
  // May run twice, from finish() and then from the destructor; the joinable() test makes the
  // second run harmless.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Set under the lock: otherwise a worker that had just tested the condition could miss the
      // wake-up and sleep for good.
      done_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

  void work() {
    for (;;) {
      std::pair<fs::path, cv::Mat> job;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || done_; });
        // With `done_` set, workers go on until the queue is empty, so tiles already submitted are
        // still written. A failure ends them early.
        if (queue_.empty() || !failure_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      room_.notify_one();
      // Runs without the lock, so tiles are encoded in parallel.
      const std::string failed = encode(job.first, job.second);
      if (!failed.empty()) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (failure_.empty()) failure_ = failed;
        // After a failure the waiting tiles are given up, and a submit() blocked on a full queue
        // is woken so that it can return.
        queue_.clear();
        room_.notify_all();
      }
    }
  }

  // Returns an error text, empty on success. libvips errors are caught here because an exception
  // that left a thread's function would end the program.
  std::string encode(const fs::path& file, const cv::Mat& tile) const {
    std::string bytes;
    try {
      // libvips reads the tile's memory in place, so the matrix must outlive the image and have no
      // gaps between rows; cutTiles() makes each tile as a matrix of its own.
      const vips::VImage image =
          vips::VImage::new_from_memory(tile.data, tile.total(), tile.cols, tile.rows, 1, VIPS_FORMAT_UCHAR);
      void* data = nullptr;
      std::size_t length = 0;
      // The folder writer's tiles carry no metadata.
      image.write_to_buffer(suffix_.c_str(), &data, &length, vips::VImage::option()->set("strip", true));
      bytes.assign(static_cast<const char*>(data), length);
      g_free(data);
    } catch (const vips::VError& e) {
      return file.string() + ": cannot encode the tile (" + e.what() + ")";
    }
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out) return file.string() + ": cannot write (" + std::strerror(errno) + ")";
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
    // Saved before fclose(), which may change errno. The close is checked as well, because
    // buffered bytes may reach the disk only then, and a full disk can show up there.
    const int error = errno;
    if (std::fclose(out) != 0 || !written) {
      return file.string() + ": cannot write (" + std::strerror(written ? errno : error) + ")";
    }
    return {};
  }

  const std::string suffix_;
  const std::size_t most_;
  // Guards `queue_`, `failure_` and `done_` while workers run.
  std::mutex mutex_;
  // Workers wait on `ready_` for a tile or the end; submit() waits on `room_` for space or a
  // failure.
  std::condition_variable ready_, room_;
  std::deque<std::pair<fs::path, cv::Mat>> queue_;
  std::vector<std::thread> workers_;
  std::string failure_;
  bool done_ = false;
};

// One level on its way down: the rows still needed, from row `first`.
struct Level {
  // Rows enter at the back and leave at the front, so row y is at index y - first. The index in
  // the builder runs from full size downwards, while `number` runs from the smallest level
  // upwards, as the folders do.
  cv::Size size;
  int number = 0;          // the folder's name
  cv::Size grid;
  std::deque<Row> rows;
  int first = 0;
  int nextTileRow = 0;     // the next row of tiles to cut
  int made = 0;            // rows of the level below made from this one
  bool folderMade = false;
  // Stands in for a blank row, which has no pixels of its own, when its partner in the pair is not
  // blank.
  std::vector<std::uint8_t> zeros;  // a row of zeros, for blank rows
  // Counts the rows that have arrived so far, including those already dropped from the front.
  int received() const { return first + static_cast<int>(rows.size()); }
};

// Driven by one thread through push(index 0). A row entering a level may complete a row of tiles,
// which goes to the encoder, and may complete a pair, whose average is pushed into the next
// smaller level in the same way.
class Builder {
 public:
  Builder(const std::vector<cv::Size>& sizes, const Settings& settings, const fs::path& folder, TileEncoder& encoder)
      : settings_(settings), folder_(folder), encoder_(encoder) {
    // Level 0 here is the full size: the order in which rows arrive.
    for (std::size_t i = sizes.size(); i-- > 0;) {
      Level level;
      level.size = sizes[i];
      level.number = static_cast<int>(i);
      level.grid = tileGrid(sizes[i], settings.tileSize);
      level.zeros.assign(static_cast<std::size_t>(sizes[i].width), 0);
      levels_.push_back(std::move(level));
    }
  }

  // Rows must come from top to bottom without gaps. The order inside matters: tiles are cut and
  // pairs shrunk while their rows are still held, and only then are rows dropped.
  void push(std::size_t index, Row row) {
    Level& level = levels_[index];
    level.rows.push_back(std::move(row));
    const int received = level.received();
    while (level.nextTileRow < level.grid.height &&
           tileRect(level.size, 0, level.nextTileRow, settings_.tileSize, settings_.overlap).br().y <= received) {
      // A row of tiles is cut once its last row, overlap included, has arrived. With tiles of 254
      // and an overlap of 1, the first needs 255 rows; at the bottom the level's height is the
      // limit.
      cutTiles(level, level.nextTileRow++);
    }
    if (index + 1 < levels_.size()) {
      const int height = level.size.height;
      while (level.made < levels_[index + 1].size.height) {
        // With an odd height the last row is paired with itself: of 5 rows, the third pair is rows
        // 4 and 4.
        const int upper = 2 * level.made, lower = std::min(upper + 1, height - 1);
        if (lower >= received) break;
        Row shrunk = shrink(level, upper, lower);
        ++level.made;
        // `level` stays valid across the recursion, as `levels_` does not change after
        // construction.
        push(index + 1, std::move(shrunk));
      }
    }
    // Rows no row of tiles and no row of the level below needs any more go.
    int keep = level.nextTileRow < level.grid.height
                   ? tileRect(level.size, 0, level.nextTileRow, settings_.tileSize, settings_.overlap).y
                   : received;
    // The next row of tiles reaches up into rows of the one just cut because of the overlap, and
    // the next pair starts at twice the rows made. The smaller of the two is the first row to
    // keep.
    if (index + 1 < levels_.size()) keep = std::min(keep, 2 * level.made);
    while (level.first < keep && !level.rows.empty()) {
      level.rows.pop_front();
      ++level.first;
    }
  }

  std::size_t levelCount() const { return levels_.size(); }

 private:
  // Valid only for rows still held, from `first` up to received().
  const Row& row(const Level& level, int y) const { return level.rows[static_cast<std::size_t>(y - level.first)]; }

  Row shrink(const Level& level, int upper, int lower) const {
    const Row& a = row(level, upper);
    const Row& b = row(level, lower);
    Row out;
    // Two blank rows give a blank row without touching a pixel, so large empty areas cost little
    // at each level.
    if (a.span.empty() && b.span.empty()) return out;
    const Span both = a.span.empty()   ? b.span
                      : b.span.empty() ? a.span
                                       : Span{std::min(a.span.begin, b.span.begin), std::max(a.span.end, b.span.end)};
    // Outside these columns both source rows are zero, so the averages there are zero and the
    // prefilled output already holds them.
    const Span reach = halved(both, level.size.width);
    const int width = (level.size.width + 1) / 2;
    out.pixels.assign(static_cast<std::size_t>(width), 0);
    shrinkRows(a.span.empty() ? level.zeros.data() : a.pixels.data(),
               b.span.empty() ? level.zeros.data() : b.pixels.data(), level.size.width, reach, out.pixels.data());
    // Measured again because faint pixels can round away: a single 1 among three zeros averages to
    // 0. Keeping the old span would call zeros content.
    const Span found = nonZeroSpan(out.pixels.data() + reach.begin, reach.end - reach.begin);
    if (found.empty()) return Row{};
    out.span = {reach.begin + found.begin, reach.begin + found.end};
    return out;
  }

  // Needs each row of the band to be held. Tests run from cheap to costly: the spans of the whole
  // band, then the spans against each tile, and the pixels only for tiles that are touched.
  void cutTiles(Level& level, int tileRow) {
    const cv::Rect band = tileRect(level.size, 0, tileRow, settings_.tileSize, settings_.overlap);
    bool any = false;
    for (int y = band.y; y < band.y + band.height && !any; ++y) any = !row(level, y).span.empty();
    if (!any) return;  // a row of tiles of zeros: all blank
    for (int column = 0; column < level.grid.width; ++column) {
      const cv::Rect r = tileRect(level.size, column, tileRow, settings_.tileSize, settings_.overlap);
      bool touched = false;
      for (int y = r.y; y < r.y + r.height && !touched; ++y) {
        const Span& s = row(level, y).span;
        // Both ranges leave out their end, so content in columns [100, 200) does not touch a tile
        // that starts at 200.
        touched = !s.empty() && s.begin < r.x + r.width && s.end > r.x;
      }
      if (!touched) continue;  // zeros only: blank
      // Starts as zeros, so blank rows can be skipped in the copy below.
      cv::Mat tile(r.height, r.width, CV_8UC1, cv::Scalar(0));
      for (int y = r.y; y < r.y + r.height; ++y) {
        const Row& source = row(level, y);
        if (source.span.empty()) continue;
        std::memcpy(tile.ptr<std::uint8_t>(y - r.y), source.pixels.data() + r.x, static_cast<std::size_t>(r.width));
      }
      // Non-zero pixels may still lie within the blank threshold, which the spans cannot tell.
      if (blankTile(tile)) continue;
      const fs::path dir = folder_ / std::to_string(level.number);
      // The folder is made at the first tile to be written, so a level with blank tiles only gets
      // none.
      if (!level.folderMade) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw std::runtime_error(dir.string() + ": cannot create (" + ec.message() + ")");
        level.folderMade = true;
      }
      // DeepZoom names a tile column first, then row: column 3 of row 7 is 3_7.
      encoder_.submit(dir / (std::to_string(column) + "_" + std::to_string(tileRow) + "." + kTileFormat),
                      std::move(tile));
    }
  }

  const Settings settings_;
  const fs::path folder_;
  TileEncoder& encoder_;
  std::vector<Level> levels_;
};

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  // Closed before the test, so that an error while flushing the buffer is noticed too.
  out.close();
  if (!out) throw std::runtime_error(file.string() + ": cannot write");
}

// The time as the image library stamps its properties: UTC, microseconds.
std::string isoTimeNow() {
  timeval now{};
  gettimeofday(&now, nullptr);
  std::tm utc{};
  gmtime_r(&now.tv_sec, &utc);
  char text[64];
  // strftime() has no fractions of a second, so they are appended, padded to six digits: 5
  // microseconds give .000005Z.
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  std::snprintf(text + n, sizeof text - n, ".%06ldZ", static_cast<long>(now.tv_usec));
  return text;
}

std::string propertiesText(const vips::VImage& source) {
  std::string text = "<?xml version=\"1.0\"?>\n<image xmlns=\"http://www.vips.ecs.soton.ac.uk//dzsave\" date=\"" +
                     isoTimeNow() + "\" version=\"" + vips_version_string() + "\">\n  <properties>\n";
  // Puts names and values into the XML without escaping, which suits the fixed names and numbers
  // passed here.
  auto property = [&text](const char* name, const char* type, const std::string& value) {
    text += std::string("    <property>\n      <name>") + name + "</name>\n      <value type=\"" + type + "\">" +
            value + "</value>\n    </property>\n";
  };
  auto real = [](double value) {
    char buffer[G_ASCII_DTOSTR_BUF_SIZE];
    // Writes a decimal point whatever the locale, where printf could write a comma.
    return std::string(g_ascii_dtostr(buffer, sizeof buffer, value));
  };
  property("width", "gint", std::to_string(source.width()));
  property("height", "gint", std::to_string(source.height()));
  property("bands", "gint", std::to_string(source.bands()));
  property("xoffset", "gint", std::to_string(source.xoffset()));
  property("yoffset", "gint", std::to_string(source.yoffset()));
  property("xres", "gdouble", real(source.xres()));
  property("yres", "gdouble", real(source.yres()));
  return text + "  </properties>\n</image>\n";
}

}  // namespace

Settings viewerSettings(int threads) { return {kTileSize, kTileOverlap, kJpegQuality, threads}; }

// Halves, rounding up, until one pixel is left, then turns the list round so that the index is the
// folder's number: 5 x 3 gives 1 x 1, 2 x 1, 3 x 2 and 5 x 3. Builder's row pairing relies on this
// rounding.
std::vector<cv::Size> levelSizes(const cv::Size& full) {
  std::vector<cv::Size> sizes{full};
  while (sizes.back().width > 1 || sizes.back().height > 1) {
    sizes.push_back({(sizes.back().width + 1) / 2, (sizes.back().height + 1) / 2});
  }
  std::reverse(sizes.begin(), sizes.end());
  return sizes;
}

// Rounded up, so a partial tile at the right or bottom counts: 600 columns in tiles of 254 make 3.
cv::Size tileGrid(const cv::Size& level, int tileSize) {
  return {(level.width + tileSize - 1) / tileSize, (level.height + tileSize - 1) / tileSize};
}

// The overlap is added on each side that has a neighbour and cut off at the level's edges. For 600
// columns, tiles of 254 and an overlap of 1, the tiles cover [0, 255), [253, 509) and [507, 600).
cv::Rect tileRect(const cv::Size& level, int column, int row, int tileSize, int overlap) {
  const int x0 = std::max(0, column * tileSize - overlap), y0 = std::max(0, row * tileSize - overlap);
  const int x1 = std::min(level.width, (column + 1) * tileSize + overlap);
  const int y1 = std::min(level.height, (row + 1) * tileSize + overlap);
  return {x0, y0, x1 - x0, y1 - y0};
}

// Returns the range from the first non-zero pixel to just past the last, or an empty span for a
// row of zeros. Zeros between the two stay inside it.
Span nonZeroSpan(const std::uint8_t* row, int width) {
  int begin = 0;
  // Eight bytes at a time over the long runs of zeros.
  while (begin + 8 <= width) {
    std::uint64_t word;
    // Copied because the row need not be aligned for a 64-bit read. The word is only compared with
    // zero, so byte order does not matter.
    std::memcpy(&word, row + begin, sizeof word);
    if (word) break;
    begin += 8;
  }
  while (begin < width && row[begin] == 0) ++begin;
  if (begin == width) return {};
  // There is a non-zero pixel at `begin` by now, so the search from the right is certain to stop.
  int end = width;
  while (end - 8 >= begin) {
    std::uint64_t word;
    std::memcpy(&word, row + end - 8, sizeof word);
    if (word) break;
    end -= 8;
  }
  while (row[end - 1] == 0) --end;
  return {begin, end};
}

// Output column x is made from columns 2x and 2x + 1, so the begin rounds down and the end up: [3,
// 6) becomes [1, 3).
Span halved(const Span& span, int width) {
  if (span.empty()) return {};
  return {span.begin / 2, std::min((span.end + 1) / 2, (width + 1) / 2)};
}

void shrinkRows(const std::uint8_t* upper, const std::uint8_t* lower, int width, const Span& columns,
                std::uint8_t* out) {
  for (int x = columns.begin; x < columns.end; ++x) {
    // In an odd width the last column has no right neighbour and counts twice.
    const int left = 2 * x, right = std::min(left + 1, width - 1);
    // Adding 2 before the shift rounds to nearest: 1, 2, 2 and 1 sum to 6 and give 2.
    out[x] = static_cast<std::uint8_t>((upper[left] + upper[right] + lower[left] + lower[right] + 2) >> 2);
  }
}

std::string dziText(const cv::Size& size, const Settings& settings) {
  return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                     "<Image xmlns=\"http://schemas.microsoft.com/deepzoom/2008\"\n  Format=\"") +
         kTileFormat + "\"\n  Overlap=\"" + std::to_string(settings.overlap) + "\"\n  TileSize=\"" +
         std::to_string(settings.tileSize) + "\"\n  >\n  <Size \n    Height=\"" + std::to_string(size.height) +
         "\"\n    Width=\"" + std::to_string(size.width) + "\"\n  />\n</Image>\n";
}

// Reads the source from top to bottom and feeds the builder, while the encoder's threads write
// tiles. A run that `knownZero` vouches for is never read, so a wrong yes there would lose its
// pixels.
void write(const vips::VImage& source, const fs::path& base, const Settings& settings,
           const KnownZeroRows& knownZero) {
  if (source.bands() != 1 || source.format() != VIPS_FORMAT_UCHAR) {
    throw std::runtime_error(base.string() + ": the pyramid is made of one-band 8-bit images only");
  }
  const cv::Size size(source.width(), source.height());
  const fs::path folder = base.string() + "_files";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw std::runtime_error(folder.string() + ": cannot create (" + ec.message() + ")");

  // Declared before the builder, which keeps a reference to it, and so destroyed after it.
  TileEncoder encoder(settings);
  Builder builder(levelSizes(size), settings, folder, encoder);
  try {
    auto pushBlank = [&builder](int rows) {
      for (int y = 0; y < rows; ++y) builder.push(0, Row{});
    };
    // Reads rows [top, top + rows) and hands them on.
    auto readRows = [&](int top, int rows) {
      std::size_t length = 0;
      // libvips computes just these rows here, so one strip of the source is held at a time. The
      // buffer is ours to free with g_free().
      std::unique_ptr<std::uint8_t, void (*)(void*)> strip(
          static_cast<std::uint8_t*>(source.crop(0, top, size.width, rows).write_to_memory(&length)), g_free);
      for (int y = 0; y < rows; ++y) {
        const std::uint8_t* pixels = strip.get() + static_cast<std::size_t>(y) * size.width;
        Row row;
        row.span = nonZeroSpan(pixels, size.width);
        if (!row.span.empty()) row.pixels.assign(pixels, pixels + size.width);
        builder.push(0, std::move(row));
      }
    };
    auto blockEnd = [&size](int y) { return std::min(size.height, y + kKnownZeroBlockRows); };
    // `knownZero` may be an empty function; then nothing counts as known and the whole source is
    // read.
    auto zeroAt = [&](int y) { return knownZero && knownZero(y, blockEnd(y)); };
    for (int top = 0; top < size.height;) {
      // The next run of blocks known to be zero, or the next strip to read.
      const bool zero = zeroAt(top);
      int end = blockEnd(top);
      // A zero run grows without limit, as its rows carry no pixels; a run to read stops at 512
      // rows or at the next known zero block. If rows 128 to 639 are known zero, rows 0 to 127 are
      // read, 512 blank rows pushed, and reading goes on at 640.
      while (end < size.height && (zero ? zeroAt(end) : end - top < kSourceStripRows && !zeroAt(end))) {
        end = blockEnd(end);
      }
      if (zero) {
        pushBlank(end - top);
      } else {
        readRows(top, end - top);
      }
      top = end;
    }
  } catch (...) {
    try {
      // Stops the threads before the error leaves. A second failure from the encoder is swallowed,
      // so the caller sees the one that came first here.
      encoder.finish();
    } catch (...) {
    }
    throw;
  }
  // Waits for the last tiles and throws if one failed, so the .dzi file is written only after the
  // tiles are.
  encoder.finish();
  writeText(folder / "vips-properties.xml", propertiesText(source));
  writeText(base.string() + ".dzi", dziText(size, settings));
}

// The same pyramid made by libvips alone, with matching tile size, overlap, suffix and blank rule.
// It takes no knowledge of zero rows, so the source is read in full.
void writeWithLibrary(const vips::VImage& source, const fs::path& base, const Settings& settings) {
  source.dzsave(base.string().c_str(), vips::VImage::option()
                                           ->set("tile_size", settings.tileSize)
                                           ->set("overlap", settings.overlap)
                                           ->set("suffix", tileSuffix(settings).c_str())
                                           ->set("skip_blanks", kBlankThreshold)
                                           ->set("background", std::vector<double>{kBlankBackground}));
}

}  // namespace cylmosaic::viewer::pyramid
