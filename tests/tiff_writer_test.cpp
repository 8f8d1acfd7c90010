// The TIFF result's own writer: its arithmetic (levels, the 2 x 2 mean,
// the predictor, the resolution, the directories), its files against the
// image library's TIFF writer (every level's pixels, every directory's
// tags), the empty tiles stored once, the rows never written never read,
// and failures that leave nothing behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <vips/vips8>

#include "platform/vips.h"
#include "storage/canvas.h"
#include "storage/constants.h"
#include "storage/tiff_writer.h"
#include "support/fixtures.h"
#include "support/names.h"
#include "support/skips.h"

namespace fs = std::filesystem;
using namespace cylmosaic::storage;
using namespace cylmosaic::storage::tiff;

namespace {

std::string fileBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint64_t little(const std::string& bytes, std::size_t at, int width) {
  std::uint64_t v = 0;
  for (int i = width - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
  return v;
}

// One BigTIFF directory as read from the bytes: each tag's type and count,
// its values (rationals as their quotient).
struct Field {
  int type = 0;
  std::uint64_t count = 0;
  std::vector<double> values;
};
using Fields = std::map<int, Field>;

std::vector<Fields> bigTiffDirectories(const std::string& bytes) {
  std::vector<Fields> directories;
  EXPECT_EQ(bytes.substr(0, 4), std::string("II\x2b\0", 4));
  std::uint64_t at = little(bytes, 8, 8);
  while (at != 0 && directories.size() < 64) {
    Fields fields;
    const std::uint64_t n = little(bytes, at, 8);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::size_t e = at + 8 + 20 * i;
      Field f;
      const int tag = static_cast<int>(little(bytes, e, 2));
      f.type = static_cast<int>(little(bytes, e + 2, 2));
      f.count = little(bytes, e + 4, 8);
      const int size = f.type == 3 ? 2 : f.type == 4 ? 4 : 8;
      const std::size_t valueAt = f.count * static_cast<std::uint64_t>(size) <= 8 ? e + 12 : little(bytes, e + 12, 8);
      for (std::uint64_t k = 0; k < f.count; ++k) {
        const std::size_t p = valueAt + k * static_cast<std::size_t>(size);
        if (f.type == 5) {
          f.values.push_back(static_cast<float>(static_cast<double>(little(bytes, p, 4)) / little(bytes, p + 4, 4)));
        } else {
          f.values.push_back(static_cast<double>(little(bytes, p, size)));
        }
      }
      fields[tag] = f;
    }
    directories.push_back(fields);
    at = little(bytes, at + 8 + 20 * n, 8);
  }
  return directories;
}

cv::Mat page(const fs::path& path, int index) {
  const vips::VImage image = vips::VImage::tiffload(path.c_str(), vips::VImage::option()->set("page", index));
  std::size_t size = 0;
  void* data = image.write_to_memory(&size);
  cv::Mat copy = cv::Mat(image.height(), image.width(), CV_8UC1, data).clone();
  g_free(data);
  return copy;
}

int pages(const fs::path& path) { return vips::VImage::tiffload(path.c_str()).get_int("n-pages"); }

bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && (a.empty() || cv::countNonZero(a != b) == 0);
}

// The image library's own TIFF of the same image, as the writer was before.
void libraryTiff(const cv::Mat& image, const fs::path& path, const cv::Point2d& perMillimetre) {
  cylmosaic::platform::ensureVips();
  vips::VImage v = vips::VImage::new_from_memory(image.data, image.total(), image.cols, image.rows, 1,
                                                 VIPS_FORMAT_UCHAR);
  if (perMillimetre.x > 0) {
    v = v.copy(vips::VImage::option()->set("xres", perMillimetre.x)->set("yres", perMillimetre.y));
  }
  v.tiffsave(path.c_str(), vips::VImage::option()
                               ->set("tile", true)
                               ->set("tile_width", kTiffTile)
                               ->set("tile_height", kTiffTile)
                               ->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE)
                               ->set("pyramid", true)
                               ->set("bigtiff", true));
}

enum class Fill { Random, Sparse };

cv::Mat filled(const cv::Size& size, Fill fill, unsigned seed) {
  cv::Mat image = cv::Mat::zeros(size, CV_8UC1);
  std::mt19937 random(seed);
  if (fill == Fill::Random) {
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) image.at<unsigned char>(y, x) = static_cast<unsigned char>(random());
    }
    return image;
  }
  // A few patches of content, the rest zero: most tiles are empty.
  for (int k = 0; k < 4; ++k) {
    const int w = std::min(size.width, 1 + static_cast<int>(random() % 300));
    const int h = std::min(size.height, 1 + static_cast<int>(random() % 300));
    const int x = static_cast<int>(random() % static_cast<unsigned>(size.width - w + 1));
    const int y = static_cast<int>(random() % static_cast<unsigned>(size.height - h + 1));
    cv::Mat patch = image(cv::Rect(x, y, w, h));
    for (int r = 0; r < h; ++r) {
      for (int c = 0; c < w; ++c) patch.at<unsigned char>(r, c) = static_cast<unsigned char>(1 + random() % 255);
    }
  }
  return image;
}

// Reads every tile of every directory through libtiff; each must decode
// whole, hold the page's pixels where the page is, and zeros beyond it.
void expectEveryTileReads(const fs::path& path) {
  TIFFSetWarningHandler(nullptr);
  TIFF* t = TIFFOpen(path.c_str(), "r");
  ASSERT_NE(t, nullptr);
  int directory = 0;
  do {
    const cv::Mat level = page(path, directory);
    std::uint32_t width = 0, height = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    ASSERT_EQ(static_cast<int>(width), level.cols);
    ASSERT_EQ(static_cast<int>(height), level.rows);
    const std::uint32_t tiles = TIFFNumberOfTiles(t);
    const int across = tilesAlong(level.cols, kTiffTile);
    std::vector<unsigned char> tile(static_cast<std::size_t>(kTiffTile) * kTiffTile);
    for (std::uint32_t i = 0; i < tiles; ++i) {
      ASSERT_EQ(TIFFReadEncodedTile(t, i, tile.data(), static_cast<tmsize_t>(tile.size())),
                static_cast<tmsize_t>(tile.size()))
          << "directory " << directory << " tile " << i;
      const cv::Mat got(kTiffTile, kTiffTile, CV_8UC1, tile.data());
      const cv::Rect rect = cv::Rect(static_cast<int>(i % static_cast<unsigned>(across)) * kTiffTile,
                                     static_cast<int>(i / static_cast<unsigned>(across)) * kTiffTile, kTiffTile,
                                     kTiffTile) &
                            cv::Rect(0, 0, level.cols, level.rows);
      cv::Mat expected = cv::Mat::zeros(kTiffTile, kTiffTile, CV_8UC1);
      level(rect).copyTo(expected(cv::Rect(0, 0, rect.width, rect.height)));
      ASSERT_TRUE(same(got, expected)) << "directory " << directory << " tile " << i;
    }
    ++directory;
  } while (TIFFReadDirectory(t));
  TIFFClose(t);
}

}  // namespace

// --- Arithmetic --------------------------------------------------------------

struct LevelsCase {
  cv::Size base;
  std::vector<cv::Size> levels;
};

class PyramidLevels : public testing::TestWithParam<LevelsCase> {};

// Found by writing each size with the image library: it halves while the
// level is larger than a tile and its half is at least a pixel.
TEST_P(PyramidLevels, HalveWhileLargerThanATileAndAPixelRemains) {
  EXPECT_EQ(pyramidLevels(GetParam().base, 256), GetParam().levels);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PyramidLevels,
    testing::Values(LevelsCase{{1, 1}, {{1, 1}}}, LevelsCase{{256, 256}, {{256, 256}}},
                    LevelsCase{{257, 257}, {{257, 257}, {128, 128}}}, LevelsCase{{257, 1}, {{257, 1}}},
                    LevelsCase{{1, 600}, {{1, 600}}}, LevelsCase{{513, 513}, {{513, 513}, {256, 256}}},
                    LevelsCase{{1024, 100}, {{1024, 100}, {512, 50}, {256, 25}}},
                    LevelsCase{{600, 257}, {{600, 257}, {300, 128}, {150, 64}}},
                    LevelsCase{{5000, 3}, {{5000, 3}, {2500, 1}}},
                    LevelsCase{{1001, 703}, {{1001, 703}, {500, 351}, {250, 175}}},
                    LevelsCase{{0, 5}, {}}),
    fixtures::nameFrom([](const LevelsCase& c) {
      return std::to_string(c.base.width) + "x" + std::to_string(c.base.height);
    }));

TEST(TiffArithmetic, TilesAlongASide) {
  EXPECT_EQ(tilesAlong(0, 256), 0);
  EXPECT_EQ(tilesAlong(1, 256), 1);
  EXPECT_EQ(tilesAlong(256, 256), 1);
  EXPECT_EQ(tilesAlong(257, 256), 2);
  EXPECT_EQ(tilesAlong(1500000, 256), 5860);
}

// The mean rounds half up: (a + b + c + d + 2) / 4, on both sides of each
// rounding step; a last odd column drops.
TEST(TiffArithmetic, TwoByTwoMeanRoundsHalfUp) {
  struct Case {
    unsigned char a, b, c, d, mean;
  };
  for (const Case k : {Case{0, 0, 0, 0, 0}, Case{1, 0, 0, 0, 0}, Case{2, 0, 0, 0, 1}, Case{1, 1, 0, 0, 1},
                       Case{3, 2, 0, 0, 1}, Case{3, 3, 0, 0, 2}, Case{255, 255, 255, 255, 255},
                       Case{255, 255, 255, 254, 255}, Case{255, 254, 254, 254, 254}, Case{10, 11, 12, 13, 12}}) {
    const unsigned char upper[3] = {k.a, k.b, 99};
    const unsigned char lower[3] = {k.c, k.d, 99};
    unsigned char out[2] = {7, 7};
    halveRows(upper, lower, 1, out);
    EXPECT_EQ(out[0], k.mean) << int(k.a) << " " << int(k.b) << " " << int(k.c) << " " << int(k.d);
    EXPECT_EQ(out[1], 7);  // one output pixel only
  }
}

// Rows long enough for the vector path and its scalar tail, against the
// formula pixel by pixel.
TEST(TiffArithmetic, TwoByTwoMeanOfLongRows) {
  std::mt19937 random(11);
  for (const int width : {1, 15, 16, 17, 31, 32, 33, 100, 1001}) {
    std::vector<unsigned char> upper(2 * static_cast<std::size_t>(width) + 1), lower(upper.size());
    for (std::size_t i = 0; i < upper.size(); ++i) {
      upper[i] = static_cast<unsigned char>(random());
      lower[i] = static_cast<unsigned char>(random());
    }
    std::vector<unsigned char> out(static_cast<std::size_t>(width) + 1, 7);
    halveRows(upper.data(), lower.data(), width, out.data());
    for (int x = 0; x < width; ++x) {
      const std::size_t i = 2 * static_cast<std::size_t>(x);
      const int sum = upper[i] + upper[i + 1] + lower[i] + lower[i + 1];
      ASSERT_EQ(out[static_cast<std::size_t>(x)], (sum + 2) / 4) << "width " << width << " x " << x;
    }
    EXPECT_EQ(out.back(), 7);
  }
}

TEST(TiffArithmetic, HorizontalDifferencingWrapsAndUndoes) {
  unsigned char row[5] = {10, 5, 5, 255, 0};
  differenceRow(row, 5);
  const unsigned char differenced[5] = {10, 251, 0, 250, 1};
  EXPECT_EQ(std::memcmp(row, differenced, 5), 0);
  undifferenceRow(row, 5);
  const unsigned char original[5] = {10, 5, 5, 255, 0};
  EXPECT_EQ(std::memcmp(row, original, 5), 0);
}

TEST(TiffArithmetic, RationalsReadBackAsTheSameFloat) {
  EXPECT_EQ(rationalOf(35).numerator, 35U);
  EXPECT_EQ(rationalOf(35).denominator, 1U);
  EXPECT_EQ(rationalOf(22.5).numerator, 45U);
  EXPECT_EQ(rationalOf(22.5).denominator, 2U);
  EXPECT_EQ(resolutionPerCentimetre(0).numerator, 10U);  // the library's default, 1 per mm
  EXPECT_EQ(resolutionPerCentimetre(-1).numerator, 10U);
  std::mt19937 random(3);
  for (int i = 0; i < 2000; ++i) {
    const double v = std::ldexp(static_cast<double>(random()) / 4294967296.0 + 0.01, static_cast<int>(random() % 40) - 20);
    const Rational r = rationalOf(v);
    ASSERT_GT(r.denominator, 0U);
    EXPECT_EQ(static_cast<float>(static_cast<double>(r.numerator) / r.denominator), static_cast<float>(v)) << v;
  }
}

TEST(TiffArithmetic, DirectoryLengthAndOffsets) {
  Directory d;
  d.size = cv::Size(600, 300);
  d.offsets = {16, 100, 200, 300, 400, 500};
  d.byteCounts = {84, 100, 100, 100, 100, 100};
  // 17 entries (the full image: SampleFormat, no NewSubfileType), the
  // offsets (48 bytes) and counts (24) after them.
  EXPECT_EQ(directoryBytes(d), 8 + 17 * 20 + 8 + 48 + 24U);
  const std::string bytes = encodeDirectory(d, 1000, 2000);
  ASSERT_EQ(bytes.size(), directoryBytes(d));
  EXPECT_EQ(little(bytes, 0, 8), 17U);
  EXPECT_EQ(little(bytes, 8 + 17 * 20, 8), 2000U);  // the next directory
  d.reduced = true;
  d.offsets = {16};
  d.byteCounts = {84};
  EXPECT_EQ(directoryBytes(d), 8 + 17 * 20 + 8U);  // one tile: inline
  const std::string header = encodeHeader(1234);
  EXPECT_EQ(header.size(), 16U);
  EXPECT_EQ(little(header, 8, 8), 1234U);
}

// --- Files against the image library's ---------------------------------------

struct FileCase {
  cv::Size size;
  Fill fill;
  bool resolution;
};

class TiffAgainstTheLibrary : public testing::TestWithParam<FileCase> {};

TEST_P(TiffAgainstTheLibrary, SameLevelsPixelsAndTags) {
  const FileCase& c = GetParam();
  fixtures::TempDir dir;
  const cv::Mat image = filled(c.size, c.fill, static_cast<unsigned>(c.size.width * 7 + c.size.height));
  const cv::Point2d perMillimetre = c.resolution ? cv::Point2d(3.2897, 2.125) : cv::Point2d();
  const fs::path theirs = dir / "library.tif";
  libraryTiff(image, theirs, perMillimetre);
  auto storage = CanvasStorage::inMemory(c.size);
  image.copyTo(storage->mat());
  const fs::path ours = dir / kTiffResultFile;
  ASSERT_EQ(writeTiff(*storage, ours.string(), {}, perMillimetre), "");

  ASSERT_EQ(pages(ours), pages(theirs));
  for (int p = 0; p < pages(ours); ++p) {
    EXPECT_TRUE(same(page(ours, p), page(theirs, p))) << "page " << p;
  }
  const std::vector<Fields> mine = bigTiffDirectories(fileBytes(ours));
  const std::vector<Fields> library = bigTiffDirectories(fileBytes(theirs));
  ASSERT_EQ(mine.size(), library.size());
  for (std::size_t d = 0; d < mine.size(); ++d) {
    ASSERT_EQ(mine[d].size(), library[d].size()) << "directory " << d;
    for (const auto& [tag, field] : library[d]) {
      ASSERT_EQ(mine[d].count(tag), 1U) << "directory " << d << " tag " << tag;
      const Field& own = mine[d].at(tag);
      EXPECT_EQ(own.count, field.count) << "directory " << d << " tag " << tag;
      if (tag == 324 || tag == 325) continue;  // where the tiles are and how long
      EXPECT_EQ(own.type, field.type) << "directory " << d << " tag " << tag;
      EXPECT_EQ(own.values, field.values) << "directory " << d << " tag " << tag;
    }
  }
  expectEveryTileReads(ours);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TiffAgainstTheLibrary,
    testing::Values(FileCase{{1, 1}, Fill::Random, false}, FileCase{{1000, 1}, Fill::Random, true},
                    FileCase{{1, 1000}, Fill::Random, false}, FileCase{{255, 255}, Fill::Random, true},
                    FileCase{{256, 256}, Fill::Sparse, false}, FileCase{{257, 257}, Fill::Random, false},
                    FileCase{{257, 257}, Fill::Sparse, true}, FileCase{{1001, 703}, Fill::Random, true},
                    FileCase{{513, 70001}, Fill::Sparse, true}, FileCase{{513, 9001}, Fill::Random, false},
                    FileCase{{70001, 300}, Fill::Sparse, false}, FileCase{{5000, 3}, Fill::Random, false}),
    fixtures::nameFrom([](const FileCase& c) {
      return std::to_string(c.size.width) + "x" + std::to_string(c.size.height) +
             (c.fill == Fill::Random ? "random" : "sparse") + (c.resolution ? "resolution" : "");
    }));

// --- Empty tiles ---------------------------------------------------------------

// Every all-zero tile of every level names one stored copy: the distinct
// offsets are the non-empty tiles and that one.
TEST(TiffEmptyTiles, AreStoredOnceAndShared) {
  fixtures::TempDir dir;
  auto storage = CanvasStorage::inMemory(cv::Size(1300, 3000));
  storage->mat()(cv::Rect(10, 10, 20, 20)).setTo(200);      // tile (0, 0) of every level
  storage->mat()(cv::Rect(1290, 2990, 10, 10)).setTo(90);  // the last tile of the full image
  const fs::path path = dir / kTiffResultFile;
  ASSERT_EQ(writeTiff(*storage, path.string(), {}), "");
  const std::vector<Fields> directories = bigTiffDirectories(fileBytes(path));
  std::set<double> offsets;
  std::size_t tiles = 0;
  std::set<double> emptyCounts;
  for (const Fields& d : directories) {
    const std::vector<double>& o = d.at(324).values;
    tiles += o.size();
    offsets.insert(o.begin(), o.end());
  }
  ASSERT_EQ(directories.size(), 5U);  // 1300 x 3000 down to 81 x 187
  // Full image: 6 x 12 tiles, two with content; then 3 x 6, 2 x 3, 1 x 2 and
  // 1 x 1, where the corner patch's mean lands in the last tile as well
  // (mean of 10 x 10 of 90 over 2 x 2 stays non-zero at every level).
  const std::size_t nonEmpty = 2 + 2 + 2 + 2 + 1;
  EXPECT_EQ(tiles, 72U + 18 + 6 + 2 + 1);
  EXPECT_EQ(offsets.size(), nonEmpty + 1);
  expectEveryTileReads(path);
}

// --- Rows never written ----------------------------------------------------------

class UntouchedRows : public testing::TestWithParam<bool> {};

// Rows whose blocks the walk never used are not read: content put there
// behind the storage's back does not reach the file. Without the record
// every row is read.
TEST_P(UntouchedRows, AreNotReadWhenWritesAreTracked) {
  fixtures::TempDir dir;
  const cv::Size size(700, 2000);
  auto storage = GetParam() ? CanvasStorage::onDisk(size, dir.path().string()) : CanvasStorage::inMemory(size);
  storage->trackWrites();
  EXPECT_TRUE(storage->knownZero(0, size.height));
  storage->use(300, 520);
  EXPECT_FALSE(storage->knownZero(0, size.height));
  EXPECT_FALSE(storage->knownZero(500, 520));
  EXPECT_TRUE(storage->knownZero(768, 1024));
  cv::Mat& canvas = storage->mat();
  canvas.rowRange(300, 520).setTo(77);
  // Written without telling: rows 1100 to 1200 would read wrong if read.
  canvas.rowRange(1100, 1200).setTo(5);
  cv::Mat expected = canvas.clone();
  expected.rowRange(1100, 1200).setTo(0);
  const fs::path path = dir / kTiffResultFile;
  ASSERT_EQ(writeTiff(*storage, path.string(), {}), "");
  EXPECT_TRUE(same(page(path, 0), expected));

  // The same canvas without the record: every row is read.
  auto untracked = CanvasStorage::inMemory(size);
  canvas.copyTo(untracked->mat());
  const fs::path read = dir / "untracked.tif";  // another name: the library caches what it loaded
  ASSERT_EQ(writeTiff(*untracked, read.string(), {}), "");
  EXPECT_TRUE(same(page(read, 0), canvas));
}

INSTANTIATE_TEST_SUITE_P(HeapAndFile, UntouchedRows, testing::Bool(),
                         fixtures::nameFrom([](bool onDisk) { return onDisk ? "file" : "heap"; }));

// A reader's bands stay mapped in until it has passed them; reading does
// not count as writing.
TEST(CanvasStorage, BandsAReaderHasPassedAreReleased) {
  fixtures::TempDir dir;
  const int cols = 4096;
  const int bandRows = static_cast<int>(kBandBytes / cols);
  auto storage = CanvasStorage::onDisk(cv::Size(cols, 3 * bandRows), dir.path().string());
  storage->trackWrites();
  storage->useToRead(0, 3 * bandRows);
  EXPECT_TRUE(storage->knownZero(0, 3 * bandRows));
  EXPECT_EQ(storage->releasedBands(), 0U);
  storage->dropCachedRowsAbove(bandRows + 10);  // the first band wholly above
  EXPECT_EQ(storage->releasedBands(), 1U);
  storage->dropCachedRowsAbove(bandRows + 20);
  EXPECT_EQ(storage->releasedBands(), 1U);
  storage->dropCachedRowsAbove(3 * bandRows);
  EXPECT_EQ(storage->releasedBands(), 3U);
}

TEST(TiffWriter, AsksOnlyForRowsNotKnownZero) {
  fixtures::TempDir dir;
  const cv::Size size(300, 1000);
  cv::Mat image = cv::Mat::zeros(size, CV_8UC1);
  image.rowRange(600, 700).setTo(9);
  RowSource source;
  source.size = size;
  std::vector<std::pair<int, int>> asked;
  source.rows = [&](int first, int last) {
    asked.emplace_back(first, last);
    return image.ptr(first);
  };
  source.knownZero = [](int first, int last) { return last <= 512 || first >= 768; };
  const fs::path path = dir / "rows.tif";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  WriteCounts counts;
  WriteOptions options;
  options.threads = 3;
  EXPECT_EQ(writePyramid(source, options, fd, &counts), "");
  ::close(fd);
  EXPECT_EQ(asked, (std::vector<std::pair<int, int>>{{512, 768}}));
  EXPECT_EQ(counts.rowsRead, 256U);
  EXPECT_EQ(counts.tiles, 8U + 2 + 1);  // 2 x 4, 1 x 2, 1 x 1
  EXPECT_EQ(counts.emptyTiles, 8U + 2 + 1 - 2 - 1 - 1);
  EXPECT_TRUE(same(page(path, 0), image));
}

// --- Failures ------------------------------------------------------------------

TEST(TiffWriter, AFullDeviceGivesItsCause) {
  const int fd = ::open("/dev/full", O_WRONLY);
  if (fd < 0) SKIP_NOT_RUNNABLE() << "this machine has no /dev/full";
  // Larger than the write buffer: the failure comes while tiles are still
  // being deflated on the other threads, which must be let go cleanly.
  const cv::Mat image = filled(cv::Size(2000, 2000), Fill::Random, 1);
  RowSource source;
  source.size = image.size();
  source.rows = [&](int first, int) { return image.ptr(first); };
  WriteOptions options;
  options.threads = 3;
  EXPECT_EQ(writePyramid(source, options, fd), std::strerror(ENOSPC));
  EXPECT_EQ(writePyramid(source, {}, fd), std::strerror(ENOSPC));
  ::close(fd);
}

TEST(CanvasTiff, AFullDiskLeavesNothingAndSaysSo) {
  if (::geteuid() != 0) SKIP_UNLESS_PROVIDED() << "needs root to mount a tmpfs";
  fixtures::TempDir dir;
  fixtures::TmpfsMount small(dir / "small", "size=256k");
  if (!small.mounted()) SKIP_UNLESS_PROVIDED() << "cannot mount a tmpfs: " << small.error();
  auto storage = CanvasStorage::inMemory(cv::Size(1000, 1000));
  filled(cv::Size(1000, 1000), Fill::Random, 2).copyTo(storage->mat());
  const std::string failure = writeTiff(*storage, (small.dir() / kTiffResultFile).string(), {});
  EXPECT_NE(failure.find(std::strerror(ENOSPC)), std::string::npos) << failure;
  EXPECT_NE(failure.find("free"), std::string::npos) << failure;  // the full-disk note
  EXPECT_TRUE(fs::is_empty(small.dir()));
}
