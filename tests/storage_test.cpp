// The canvas storage: sizes and bands, the heap and the file canvas, band
// release, the room checks, the libvips image and the TIFF result.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <opencv2/imgcodecs.hpp>
#include <vips/vips8>

#include "app/exit_status.h"
#include "catalogue/constants.h"
#include "catalogue/errors.h"
#include "platform/temporaries.h"
#include "storage/canvas.h"
#include "storage/errors.h"
#include "storage/constants.h"
#include "storage/layout.h"
#include "storage/png_stream.h"
#include "support/fixtures.h"
#include "support/skips.h"
#include "support/names.h"
#include "support/vips_region.h"

namespace fs = std::filesystem;
using namespace cylmosaic::storage;

namespace {

// Matches on the prefix, so a live canvas file and a leftover with any suffix after kCanvasFile
// both count. An empty result means no canvas file of either sort is left in the folder.
std::vector<std::string> canvasFiles(const fs::path& dir) {
  return fixtures::namesIn(dir, [](const std::string& name) { return name.rfind(kCanvasFile, 0) == 0; });
}

// A file that cannot be opened gives an empty string and no error, so callers assert on the size
// before they look inside.
std::string fileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A canvas with a different value in every row band and column.
void fillPattern(cv::Mat& canvas) {
  // 251 is prime, so a shift by any number of rows that is not a multiple of 251 changes the whole
  // picture. A shift of 256 rows, for instance, moves each value by 256 * 7 % 251 = 35, and a band
  // or tile put in the wrong place shows up.
  for (int r = 0; r < canvas.rows; ++r) {
    unsigned char* row = canvas.ptr(r);
    for (int c = 0; c < canvas.cols; ++c) row[c] = static_cast<unsigned char>((r * 7 + c * 3) % 251);
  }
}


// The first image directory of a little-endian BigTIFF: tag -> first value.
std::map<int, std::uint64_t> firstBigTiffDirectory(const std::string& bytes) {
  // Builds the value from its highest byte down: the two bytes 2c 01 give 0x01 first and then
  // 0x012c, which is 300. The bounds-checked at() makes a truncated file throw instead of reading
  // past the end.
  auto read = [&bytes](std::size_t at, int size) {
    std::uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
      value = value << 8 | static_cast<unsigned char>(bytes.at(at + static_cast<std::size_t>(i)));
    }
    return value;
  };
  std::map<int, std::uint64_t> tags;
  // In the BigTIFF header the offset of the first directory is an 8-byte number at byte 8.
  const std::size_t ifd = read(8, 8);
  // The entry count takes 8 bytes here, where classic TIFF uses 2, so the entries start 8 bytes
  // after the directory's offset.
  const std::uint64_t count = read(ifd, 8);
  for (std::uint64_t k = 0; k < count; ++k) {
    // An entry is 20 bytes: tag (2), type (2), count (8), value (8). With the directory at 16,
    // entry 2 starts at 16 + 8 + 40 = 64.
    const std::size_t entry = ifd + 8 + 20 * k;
    const int type = static_cast<int>(read(entry + 2, 2));
    const int size = type == 3 ? 2 : type == 4 ? 4 : 8;  // SHORT, LONG, else LONG8
    // A short value fills just the front of its 8-byte field, so no more than the type's own size
    // is read. For an array too long for the field this stores its file offset, so look up
    // single-valued tags only.
    tags[static_cast<int>(read(entry, 2))] = read(entry + 12, size);
  }
  return tags;
}

// Size and type must be compared first: OpenCV throws when it compares matrices of different
// shape. An image that failed to load is an empty matrix and so comes out as different.
bool same(const cv::Mat& a, const cv::Mat& b) {
  return a.size() == b.size() && a.type() == b.type() && cv::countNonZero(a != b) == 0;
}

}  // namespace

TEST(CanvasLayout, SizesBandsAndBudgets) {
  EXPECT_EQ(canvasBytes(3000000, 10010), 30030000000ULL);  // past 32 bits
  EXPECT_EQ(canvasBytes(0, 10), 0U);
  // Rounding goes up to the next whole page, and an exact multiple stays as it is: 4096 stays
  // 4096, while one byte more needs a second page.
  EXPECT_EQ(pageRounded(1, 4096), 4096U);
  EXPECT_EQ(pageRounded(4096, 4096), 4096U);
  EXPECT_EQ(pageRounded(4097, 4096), 8192U);
  EXPECT_FALSE(goesToDisk(1e12, 0));    // 0: always in memory
  EXPECT_FALSE(goesToDisk(100, 100));   // at the budget: stays
  EXPECT_TRUE(goesToDisk(101, 100));
  EXPECT_TRUE(goesToDisk(2, 1));
  // The default is a quarter of the amount given. For 0 it is 0, which goesToDisk above reads as
  // no limit.
  EXPECT_DOUBLE_EQ(defaultBudget(8e9), 2e9);
  EXPECT_DOUBLE_EQ(defaultBudget(0), 0);
}

// The row range is half open: lastRow is the first row not used. The expected bands first and last
// are both inclusive, and they are not looked at when empty is set.
struct BandCase {
  int firstRow, lastRow, rows, cols;
  std::size_t bandBytes, first, last;
  bool empty;
};

class CanvasBands : public testing::TestWithParam<BandCase> {};

TEST_P(CanvasBands, RowsMapToTheBandsHoldingTheirBytes) {
  const BandCase& c = GetParam();
  const BandRange range = bandsOfRows(c.firstRow, c.lastRow, c.rows, c.cols, c.bandBytes);
  EXPECT_EQ(range.empty(), c.empty);
  // An empty range promises nothing about its two ends, so the zeros in the table's empty cases
  // are not compared.
  if (!c.empty) {
    EXPECT_EQ(range.first, c.first);
    EXPECT_EQ(range.last, c.last);
  }
}

// The band of a row follows from its byte offset. Rows 0 to 10 of 10 columns are bytes 0..109,
// which touch bands 0 and 1 of 100 bytes. Rows 95 to 500 are first cut to 95..99, bytes 950..999,
// all in band 9. With 64-byte bands, bytes 90..119 both divide to 1.
INSTANTIATE_TEST_SUITE_P(
    Table, CanvasBands,
    testing::Values(BandCase{0, 1, 100, 10, 100, 0, 0, false},      // one row, first band
                    BandCase{0, 10, 100, 10, 100, 0, 0, false},     // exactly one band
                    BandCase{0, 11, 100, 10, 100, 0, 1, false},     // one row into the next
                    BandCase{9, 11, 100, 10, 100, 0, 1, false},     // across a boundary
                    BandCase{10, 20, 100, 10, 100, 1, 1, false},    // the second band alone
                    BandCase{-50, 5, 100, 10, 100, 0, 0, false},    // above the canvas: cut
                    BandCase{95, 500, 100, 10, 100, 9, 9, false},   // below the canvas: cut
                    BandCase{3, 4, 100, 30, 64, 1, 1, false},       // bytes 90..119
                    BandCase{120, 130, 100, 10, 100, 0, 0, true},   // wholly below
                    BandCase{5, 5, 100, 10, 100, 0, 0, true}),      // no rows
    fixtures::nameFrom([](const BandCase& c) {
      // gtest needs a distinct name for each case of an instantiation; the row range alone already
      // tells these apart.
      return "rows_" + std::to_string(c.firstRow) + "_to_" + std::to_string(c.lastRow) + "_of_" +
             std::to_string(c.rows) + "x" + std::to_string(c.cols) + "_bands_" + std::to_string(c.bandBytes);
    }));

struct SizeCase {
  std::string text;
  bool valid;
  double bytes;
};

class ByteSizes : public testing::TestWithParam<SizeCase> {};

TEST_P(ByteSizes, AreReadInBinaryUnits) {
  const SizeCase& c = GetParam();
  const std::optional<double> parsed = parseByteSize(c.text);
  // Must be an ASSERT: if a valid text were refused, going on would dereference an empty optional.
  ASSERT_EQ(parsed.has_value(), c.valid) << c.text;
  if (c.valid) {
    EXPECT_DOUBLE_EQ(*parsed, c.bytes) << c.text;
  }
}

// A fraction needs a unit, even where it comes to whole bytes: "0.5K" is 512, but "1.0" is
// refused. Units count in powers of 1024 in either case of letter, so "1.5k" is 1.5 * 1024 = 1536.
// Blanks, signs and doubled units make the whole text invalid; no leading number is salvaged from
// it.
INSTANTIATE_TEST_SUITE_P(
    Table, ByteSizes,
    testing::Values(SizeCase{"0", true, 0}, SizeCase{"1", true, 1}, SizeCase{"123", true, 123},
                    SizeCase{"512K", true, 512.0 * 1024}, SizeCase{"64m", true, 64.0 * 1048576},
                    SizeCase{"4G", true, 4.0 * 1073741824}, SizeCase{"4GB", true, 4.0 * 1073741824},
                    SizeCase{"4GiB", true, 4.0 * 1073741824}, SizeCase{"1.5G", true, 1.5 * 1073741824},
                    SizeCase{"2T", true, 2.0 * 1099511627776}, SizeCase{"100B", true, 100},
                    SizeCase{"", false, 0}, SizeCase{"-1", false, 0}, SizeCase{"G", false, 0},
                    SizeCase{"4X", false, 0}, SizeCase{"4 G", false, 0}, SizeCase{" 4", false, 0},
                    SizeCase{"nan", false, 0}, SizeCase{"inf", false, 0}, SizeCase{"4GG", false, 0},
                    // Read with surprising meanings once: hexadecimal, an exponent, half a byte.
                    SizeCase{"0x10", false, 0}, SizeCase{"1e3", false, 0}, SizeCase{"0.5", false, 0},
                    SizeCase{"1.0", false, 0}, SizeCase{"+4G", false, 0}, SizeCase{"4.G", false, 0},
                    SizeCase{".5G", true, 0.5 * 1073741824}, SizeCase{"0.5K", true, 512},
                    SizeCase{"4Gi", true, 4.0 * 1073741824}, SizeCase{"1.5k", true, 1536}),
    // "+4G" and "4G" read alike as names: the index tells them apart.
    [](const ::testing::TestParamInfo<SizeCase>& p) {
      return fixtures::testName("text_" + p.param.text) + "_" + std::to_string(p.index);
    });

TEST(CanvasLayout, PngIsChosenUpToAMillionRowsAndColumns) {
  // The limit itself still counts as fitting: exactly 1000000 rows stay PNG, and one more row
  // moves the result to TIFF.
  const FormatChoice png = chooseFormats(ResultFormat::Png, 1000000, 10010);
  EXPECT_TRUE(png.png);
  EXPECT_FALSE(png.tiff);
  EXPECT_FALSE(png.switched);
  const FormatChoice tall = chooseFormats(ResultFormat::Png, 1000001, 10010);
  EXPECT_FALSE(tall.png);
  EXPECT_TRUE(tall.tiff);
  EXPECT_TRUE(tall.switched);
  const FormatChoice wide = chooseFormats(ResultFormat::Png, 10, 1000001);
  EXPECT_TRUE(wide.switched);
  const FormatChoice both = chooseFormats(ResultFormat::Both, 100, 100);
  EXPECT_TRUE(both.png && both.tiff && !both.switched);
  // When both formats are asked for, a canvas past the limit loses just its PNG, and switched
  // reports that loss.
  const FormatChoice bothTall = chooseFormats(ResultFormat::Both, 2000000, 100);
  EXPECT_TRUE(!bothTall.png && bothTall.tiff && bothTall.switched);
  // Nothing that was asked for is dropped here, so switched stays false although the canvas is
  // past the PNG limit.
  const FormatChoice tiff = chooseFormats(ResultFormat::Tiff, 2000000, 100);
  EXPECT_TRUE(!tiff.png && tiff.tiff && !tiff.switched);
  EXPECT_EQ(byteText(800), "800 bytes");
  // GB in these texts means 1073741824 bytes, the same binary unit that parseByteSize reads.
  EXPECT_EQ(byteText(3.5 * 1073741824), "3.5 GB");
}

TEST(CanvasStorage, OnDiskIsAZeroMatWithRowsOfColsBytesInAFileRemovedAtTheEnd) {
  // Declared outside the inner block, so the folder outlives the storage and can be searched after
  // the storage's destructor has run.
  fixtures::TempDir dir;
  {
    auto storage = CanvasStorage::onDisk(cv::Size(1001, 333), dir.path().string());
    ASSERT_TRUE(storage->onDisk());
    cv::Mat& canvas = storage->mat();
    EXPECT_EQ(canvas.size(), cv::Size(1001, 333));
    EXPECT_EQ(canvas.type(), CV_8UC1);
    // Rows follow each other without padding, even at an odd width. The file comparison below and
    // any reader of the raw file depend on this.
    EXPECT_EQ(canvas.step[0], 1001U);
    EXPECT_EQ(cv::countNonZero(canvas), 0);
    EXPECT_EQ(canvasFiles(dir.path()).size(), 1U);
    // The file is 333333 bytes long, exactly the pixels, and not rounded up to a page.
    EXPECT_EQ(fs::file_size(storage->filePath()), 1001U * 333U);
    fillPattern(canvas);
    // The file is read through an ordinary stream next, so the pixels written through the matrix
    // are flushed first.
    storage->flush();
    // The file holds the canvas, row after row.
    const std::string bytes = fileBytes(storage->filePath());
    ASSERT_EQ(bytes.size(), canvas.total());
    // One comparison can span the whole canvas because its rows are contiguous and a pixel is one
    // byte, so total() equals the byte count.
    EXPECT_EQ(std::memcmp(bytes.data(), canvas.data, bytes.size()), 0);
  }
  EXPECT_TRUE(canvasFiles(dir.path()).empty());
}

// Released bands come back from the file with what was written into them.
TEST(CanvasStorage, ReleasedBandsReadBackWhatWasWritten) {
  fixtures::TempDir dir;
  const int cols = 4096;
  const int rowsPerBand = static_cast<int>(kBandBytes / cols);
  // Four bands more than kResidentBands, so that writing from top to bottom has to release at
  // least four. The 17 extra rows leave a last band that is not full.
  const int rows = rowsPerBand * static_cast<int>(kResidentBands + 4) + 17;
  auto storage = CanvasStorage::onDisk(cv::Size(cols, rows), dir.path().string());
  cv::Mat& canvas = storage->mat();
  // The reference lives in an ordinary heap matrix, independent of the storage, so a band lost
  // from the canvas cannot be lost from it too.
  cv::Mat expected(rows, cols, CV_8UC1);
  fillPattern(expected);
  // Steps of half a band make use() see the same band twice in a row, and a band must keep its
  // first half while the second is written.
  for (int top = 0; top < rows; top += rowsPerBand / 2) {
    const int bottom = std::min(rows, top + rowsPerBand / 2);
    // The rows are announced before they are written; this call is what lets the storage release
    // bands left behind.
    storage->use(top, bottom);
    expected.rowRange(top, bottom).copyTo(canvas.rowRange(top, bottom));
  }
  EXPECT_GE(storage->releasedBands(), 4U);
  // Reads the whole canvas without calling use(), so released bands have to come back simply by
  // being touched.
  EXPECT_TRUE(same(canvas, expected));
  storage->flush();
  // Compared again because a flush must leave the matrix readable and unchanged, not just the
  // file.
  EXPECT_TRUE(same(canvas, expected));
}

// Both kinds of storage take the same calls, so code that fills a canvas need not ask which one it
// has: use() and flush() are valid here too.
TEST(CanvasStorage, InMemoryHasNoFile) {
  auto storage = CanvasStorage::inMemory(cv::Size(10, 5));
  EXPECT_FALSE(storage->onDisk());
  EXPECT_TRUE(storage->filePath().empty());
  EXPECT_EQ(storage->bytes(), 50U);
  EXPECT_EQ(cv::countNonZero(storage->mat()), 0);
  storage->use(0, 5);  // nothing to release
  storage->flush();
}

TEST(CanvasStorage, AMissingDirectoryIsABadInputNamingIt) {
  fixtures::TempDir dir;
  // Just the last folder is absent; its parent exists. The storage must not create the folder but
  // report it.
  const std::string missing = (dir / "absent").string();
  try {
    CanvasStorage::onDisk(cv::Size(10, 10), missing);
    // Reached when nothing was thrown. Without it a storage that accepted the missing folder would
    // pass the test.
    FAIL() << "no error";
  } catch (const cylmosaic::storage::StorageError& e) {
    // A missing folder shares its kind with a full one, and that kind maps to the exit status for
    // bad input.
    EXPECT_EQ(e.kind(), cylmosaic::storage::StorageError::Kind::NoRoom);
    EXPECT_EQ(cylmosaic::app::exitStatusOf(e), cylmosaic::kExitBadInput);
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
}

TEST(CanvasStorage, SweepRemovesTheFilesOfDeadRunsOnly) {
  fixtures::TempDir dir;
  // Has to stay in scope over the sweep: the file counts as live because this object still holds
  // it.
  auto live = CanvasStorage::onDisk(cv::Size(10, 10), dir.path().string());
  // Carries the canvas prefix, but no run holds it, so it is the one file the sweep may remove and
  // the count of 1 below.
  fixtures::writeText(dir / (std::string(kCanvasFile) + ".tmp-Abc123"), "stale");
  // A file without the canvas prefix, which the sweep has to leave alone.
  fixtures::writeText(dir / "result0GIOJSDFI.png", "keep");
  EXPECT_EQ(sweepStaleCanvasFiles(dir.path().string()), 1);
  EXPECT_EQ(canvasFiles(dir.path()).size(), 1U);  // the live one
  EXPECT_TRUE(fs::exists(live->filePath()));
  EXPECT_TRUE(fs::exists(dir / "result0GIOJSDFI.png"));
}

// The parameter is true for a file canvas and false for a heap canvas; both must give the same
// results.
class CanvasImage : public testing::TestWithParam<bool> {};

TEST_P(CanvasImage, HoldsTheCanvasPixels) {
  fixtures::TempDir dir;
  // A width of 777 is no multiple of 4, so a mix-up between row width and padded row length would
  // skew the picture.
  auto storage = GetParam() ? CanvasStorage::onDisk(cv::Size(777, 555), dir.path().string())
                            : CanvasStorage::inMemory(cv::Size(777, 555));
  fillPattern(storage->mat());
  const vips::VImage image = canvasImage(*storage);
  EXPECT_EQ(image.width(), 777);
  EXPECT_EQ(image.height(), 555);
  EXPECT_EQ(image.bands(), 1);
  EXPECT_EQ(image.format(), VIPS_FORMAT_UCHAR);
  const cv::Rect whole(0, 0, 777, 555);
  EXPECT_TRUE(same(fixtures::vipsRegion(image, whole), storage->mat()));
}

// The TIFF's full-resolution page holds the canvas; below it come the
// smaller pages of the pyramid; tiles, deflate and BigTIFF as promised.
TEST_P(CanvasImage, IsWrittenAsATiledPyramidalBigTiff) {
  fixtures::TempDir dir;
  // Neither side is a multiple of the 256-pixel tile: the page needs 6 by 4 tiles, with
  // part-filled ones at the right and the bottom.
  auto storage = GetParam() ? CanvasStorage::onDisk(cv::Size(1300, 900), dir.path().string())
                            : CanvasStorage::inMemory(cv::Size(1300, 900));
  fillPattern(storage->mat());
  const std::string path = (dir / kTiffResultFile).string();
  // Starts below any percentage, so a callback that is never called fails the check for 100.
  int lastPercent = -1;
  const std::string failure =
      writeTiff(*storage, path, [&lastPercent](int percent) { lastPercent = percent; });
  // An empty string means success; otherwise the string is the cause.
  ASSERT_EQ(failure, "");
  EXPECT_EQ(lastPercent, 100);
  const std::string bytes = fileBytes(path);
  ASSERT_GE(bytes.size(), 8U);
  // The length is given because the signature ends in a zero byte, at which a plain C string would
  // stop after three characters.
  EXPECT_EQ(bytes.substr(0, 4), std::string("II\x2b\0", 4));  // BigTIFF
  const std::map<int, std::uint64_t> tags = firstBigTiffDirectory(bytes);
  EXPECT_EQ(tags.at(256), 1300U);  // width
  EXPECT_EQ(tags.at(257), 900U);   // height
  EXPECT_EQ(tags.at(322), 256U);   // tile width
  EXPECT_EQ(tags.at(323), 256U);   // tile length
  EXPECT_EQ(tags.at(259), 8U);     // deflate
  const vips::VImage full = vips::VImage::tiffload(path.c_str());
  // Each page halves the one above and rounds up, so 325 x 225 becomes 163 x 113. The chain ends
  // there because that page fits in a single tile.
  EXPECT_EQ(full.get_int("n-pages"), 4);  // 1300 x 900, 650 x 450, 325 x 225, 163 x 113
  EXPECT_TRUE(same(fixtures::vipsRegion(full, cv::Rect(0, 0, 1300, 900)), storage->mat()));
  // Pages count from 0, so page 1 is the first reduced one.
  const vips::VImage half = vips::VImage::tiffload(path.c_str(), vips::VImage::option()->set("page", 1));
  EXPECT_EQ(half.width(), 650);
  // The image library reads it as well.
  EXPECT_TRUE(same(cv::imread(path, cv::IMREAD_UNCHANGED), storage->mat()));
  // Counting everything in the folder also catches a temporary file left beside the result.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
            GetParam() ? 2 : 1);  // the result, and the live canvas file
}

INSTANTIATE_TEST_SUITE_P(HeapAndFile, CanvasImage, testing::Bool(),
                         fixtures::nameFrom([](bool onDisk) { return onDisk ? "file" : "heap"; }));

TEST(CanvasTiff, AnUnwritableDirectoryGivesTheCauseAndLeavesNothing) {
  fixtures::TempDir dir;
  auto storage = CanvasStorage::inMemory(cv::Size(64, 64));
  // The parent folder does not exist. The cause comes back as text and not as an exception, and an
  // empty progress callback is allowed.
  const std::string failure = writeTiff(*storage, (dir / "absent" / kTiffResultFile).string(), {});
  EXPECT_NE(failure, "");
  // Neither a partial result nor the absent folder itself may have been created.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CanvasStorage, NotEnoughSpaceOrAMemoryFileSystemIsRefusedBeforeAnyFile) {
  if (::geteuid() != 0) SKIP_UNLESS_PROVIDED() << "needs root to mount a tmpfs";
  fixtures::TempDir dir;
  // Declared after dir, so it is unmounted before dir removes the tree around it. The same holds
  // for the second mount below.
  fixtures::TmpfsMount small(dir / "small", "size=1m");
  if (!small.mounted()) SKIP_UNLESS_PROVIDED() << "cannot mount a tmpfs: " << small.error();
  try {
    // The canvas needs 10010 * 3000 = 30030000 bytes, which is 28.6 MB in units of 1048576,
    // against a 1 MB mount. This folder is a tmpfs too, so the expected message also shows that
    // space is reported ahead of the file system's kind.
    CanvasStorage::onDisk(cv::Size(10010, 3000), small.dir().string());
    FAIL() << "no error";
  } catch (const cylmosaic::storage::StorageError& e) {
    EXPECT_EQ(e.kind(), cylmosaic::storage::StorageError::Kind::NoRoom);
    EXPECT_EQ(cylmosaic::app::exitStatusOf(e), cylmosaic::kExitBadInput);
    const std::string message = e.what();
    EXPECT_NE(message.find("not enough free space"), std::string::npos) << message;
    EXPECT_NE(message.find("28.6 MB"), std::string::npos) << message;  // what it needs
    EXPECT_NE(message.find(small.dir().string()), std::string::npos) << message;
  }
  // The refusal comes before the file is created, so there is nothing to clean up.
  EXPECT_TRUE(fs::is_empty(small.dir()));
  // Room enough, but the file would live in memory.
  fixtures::TmpfsMount roomy(dir / "roomy", "size=200m");
  ASSERT_TRUE(roomy.mounted()) << roomy.error();
  try {
    // A canvas of 1000000 bytes fits easily in 200 MB, which leaves the kind of file system as the
    // reason to refuse.
    CanvasStorage::onDisk(cv::Size(1000, 1000), roomy.dir().string());
    FAIL() << "no error";
  } catch (const cylmosaic::storage::StorageError& e) {
    EXPECT_EQ(e.kind(), cylmosaic::storage::StorageError::Kind::NoRoom);
    EXPECT_EQ(cylmosaic::app::exitStatusOf(e), cylmosaic::kExitBadInput);
    EXPECT_NE(std::string(e.what()).find("memory file system"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(fs::is_empty(roomy.dir()));
}

// The row-by-row writer makes the image library's own PNG bytes, whatever
// the size and content (runs of zeros, noise, a single row or column).
class PngRows : public testing::TestWithParam<cv::Size> {};

TEST_P(PngRows, GiveTheImageLibrarysBytes) {
  const cv::Size size = GetParam();
  cv::Mat image(size, CV_8UC1, cv::Scalar(0));
  // Noise covers the upper half and one row more, and the rows below stay zero, so one image has
  // both hard and easy content to compress. At height 1 this is 1 row, and the image is all noise.
  cv::Mat noise(size.height / 2 + 1, size.width, CV_8UC1);
  // The upper bound is exclusive, so 256 gives the full range 0..255.
  cv::randu(noise, 0, 256);
  noise.rowRange(0, std::min(noise.rows, size.height)).copyTo(image.rowRange(0, std::min(noise.rows, size.height)));
  std::vector<unsigned char> expected;
  ASSERT_TRUE(cv::imencode(".png", image, expected));
  std::string bytes;
  int bands = 0;
  const std::string failure = encodePngRows(
      image, [&bands](int, int) { ++bands; },
      [&bytes](const std::string& piece) {
        bytes += piece;
        // The sink answers with an empty string to go on; any other text would end the encoding as
        // its cause.
        return std::string();
      });
  ASSERT_EQ(failure, "");
  // The reader is called once for each band of up to 256 rows, the last one rounded up: 700 rows
  // give 3 bands, 1300 give 6, and a single row gives 1.
  EXPECT_EQ(bands, (size.height + 255) / 256);
  // Compared as a plain condition, so a mismatch does not print both binary streams.
  EXPECT_TRUE(bytes == std::string(expected.begin(), expected.end()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PngRows,
                         testing::Values(cv::Size(1, 1), cv::Size(10010, 3), cv::Size(1, 700),
                                         cv::Size(777, 1300)),
                         fixtures::nameFrom([](const cv::Size& s) {
                           return std::to_string(s.width) + "x" + std::to_string(s.height);
                         }));

// What the row reader or the sink throws crossed libpng's C frames and its
// long jumps (undefined behaviour, and the encoder's memory leaked): it is
// now the cause of the failure, and the encoder is freed.
struct ThrowCase {
  const char* name;
  int throwAtBand;   // the row reader throws before this band; -1: never
  int throwAtPiece;  // the sink throws on this piece; -1: never
  bool outOfMemory;  // std::bad_alloc, else std::runtime_error("disk gone")
  // The text expected between the brackets of the failure message.
  const char* cause;
};

class PngRowsThrowing : public testing::TestWithParam<ThrowCase> {};

TEST_P(PngRowsThrowing, GiveTheCauseAndLeakNothing) {
  const ThrowCase& c = GetParam();
  // Noise: over a megabyte of encoded bytes, so the sink is called from
  // inside libpng's write callback before the end.
  cv::Mat image(1400, 1400, CV_8UC1);
  cv::randu(image, 0, 256);
  auto raise = [&] {
    if (c.outOfMemory) throw std::bad_alloc();
    throw std::runtime_error("disk gone");
  };
  // Counts calls from zero, to match the indices in ThrowCase.
  int band = 0, piece = 0;
  std::string failure;
  // If an exception did escape, failure would stay empty and the check of its text would fail as
  // well.
  EXPECT_NO_THROW(failure = encodePngRows(
                      image,
                      [&](int, int) {
                        // Compares first and counts afterwards, so index 0 throws on the first
                        // call and -1 never matches.
                        if (band++ == c.throwAtBand) raise();
                      },
                      [&](const std::string&) {
                        if (piece++ == c.throwAtPiece) raise();
                        return std::string();
                      }));
  // A runtime_error is reported by its own text, while bad_alloc gets the fixed words "out of
  // memory".
  EXPECT_EQ(failure, std::string("PNG encoding failed (") + c.cause + ")");
}

// 1400 rows make 6 bands, so index 3 throws when part of the image is already encoded. The last
// case needs the encoder to hand over at least two pieces, which is why the image must not
// compress well.
INSTANTIATE_TEST_SUITE_P(
    Throwers, PngRowsThrowing,
    testing::Values(ThrowCase{"readerFirstBand", 0, -1, false, "disk gone"},
                    ThrowCase{"readerLaterBand", 3, -1, true, "out of memory"},
                    ThrowCase{"sinkInsideTheEncoder", -1, 0, false, "disk gone"},
                    ThrowCase{"sinkOutOfMemory", -1, 0, true, "out of memory"},
                    ThrowCase{"sinkAtTheEnd", -1, 1, false, "disk gone"}),
    [](const testing::TestParamInfo<ThrowCase>& p) { return std::string(p.param.name); });

TEST(PngRows, ASinkFailureIsTheCause) {
  const cv::Mat image(600, 600, CV_8UC1, cv::Scalar(9));
  // The row reader may be left empty. What the sink returns comes back word for word, without the
  // "PNG encoding failed" wrapping that thrown errors get.
  const std::string failure = encodePngRows(image, {}, [](const std::string&) {
    return std::string("write failed (No space left on device)");
  });
  EXPECT_EQ(failure, "write failed (No space left on device)");
}

// The canvas file is one of the run's temporary files: the SIGINT and
// SIGTERM handlers remove it.
TEST(CanvasStorage, ASignalledRunRemovesItsCanvasFile) {
  fixtures::TempDir dir;
  // Both rounds use the same folder, so the first must leave it empty for the second to prove
  // anything.
  for (const int signal : {SIGTERM, SIGINT}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Has to come before the signal: with the default action the child would be killed, and
      // WIFEXITED below would be false.
      cylmosaic::platform::removeTemporariesOnSignal();
      // Neither way out of the child runs this object's destructor, so an empty folder afterwards
      // is the signal handler's doing.
      auto storage = CanvasStorage::onDisk(cv::Size(1000, 1000), dir.path().string());
      storage->mat().setTo(7);
      ::raise(signal);
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The handler must end the process by exiting, not by letting the signal kill it.
    ASSERT_TRUE(WIFEXITED(status));
    // That gives 143 for SIGTERM (15) and 130 for SIGINT (2). A handler that returned would let
    // the child reach its _exit(0) and fail here.
    EXPECT_EQ(WEXITSTATUS(status), 128 + signal);
    EXPECT_TRUE(canvasFiles(dir.path()).empty());
  }
}
