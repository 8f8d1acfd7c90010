// The viewer's own DeepZoom writer against the image library's folder
// writer at the same settings: the same folders and tiles, every tile and
// the .dzi byte for byte, on random, sparse and awkward canvases; and the
// pure pieces (level sizes, tile rectangles, spans, the shrink) alone.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "platform/vips.h"
#include "support/fixtures.h"
#include "support/names.h"
#include "viewer/constants.h"
#include "viewer/pyramid.h"

namespace fs = std::filesystem;
namespace pyramid = cylmosaic::viewer::pyramid;
namespace platform = cylmosaic::platform;

namespace {

// Every file and folder below `dir` by relative path: a file's bytes, "/"
// for a folder. The properties' time stamp is left out: it is the time of
// writing.
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const std::string name = fs::relative(entry.path(), dir).generic_string();
    if (entry.is_directory()) {
      out[name] = "/";
      continue;
    }
    std::string bytes = fixtures::readText(entry.path());
    if (entry.path().filename() == "vips-properties.xml") {
      bytes = std::regex_replace(bytes, std::regex("date=\"[^\"]*\""), "date=\"\"");
    }
    out[name] = bytes;
  }
  return out;
}

enum class Fill { Random, Smooth, Sparse, Zeros, Faint, EdgePixel };

struct PyramidCase {
  std::string name;
  cv::Size size;
  Fill fill;
  int tileSize;
  int overlap;
};

void PrintTo(const PyramidCase& c, std::ostream* out) { *out << c.name; }

cv::Mat canvasOf(const PyramidCase& c) {
  cv::Mat m(c.size, CV_8UC1, cv::Scalar(0));
  cv::RNG rng(static_cast<std::uint64_t>(c.size.area()) * 31 + static_cast<int>(c.fill));
  switch (c.fill) {
    case Fill::Random:
      rng.fill(m, cv::RNG::UNIFORM, 0, 256);
      break;
    case Fill::Smooth: {
      cv::Mat coarse(std::max(1, c.size.height / 8), std::max(1, c.size.width / 8), CV_8UC1);
      rng.fill(coarse, cv::RNG::UNIFORM, 0, 256);
      cv::resize(coarse, m, c.size, 0, 0, cv::INTER_LINEAR);
      break;
    }
    case Fill::Sparse:
      // A few frames of content, one across a tile seam, some near the
      // edges, and long untouched bands between them.
      for (int i = 0; i < 6; ++i) {
        const int w = std::min(c.size.width, 5 + static_cast<int>(rng.uniform(0, 40)));
        const int h = std::min(c.size.height, 5 + static_cast<int>(rng.uniform(0, 40)));
        const cv::Rect r(rng.uniform(0, c.size.width - w + 1), rng.uniform(0, c.size.height - h + 1), w, h);
        rng.fill(m(r), cv::RNG::UNIFORM, 1, 256);
      }
      m(cv::Rect(c.size.width - 1, c.size.height - 1, 1, 1)).setTo(200);
      break;
    case Fill::Zeros:
      break;
    case Fill::Faint:
      // Single pixels of 1: their tiles at full size have content, the
      // mean of a 2 x 2 block below rounds them away to blank tiles.
      for (int y = 3; y < c.size.height; y += 97) {
        for (int x = 5; x < c.size.width; x += 89) m.at<std::uint8_t>(y, x) = 1;
      }
      break;
    case Fill::EdgePixel:
      // Content in the last column and row only: the repeated edge of an odd size.
      m.col(c.size.width - 1).setTo(180);
      m.row(c.size.height - 1).setTo(90);
      break;
  }
  return m;
}

// The folders library/ and own/ in `dir`, and the case's settings.
pyramid::Settings prepare(const fixtures::TempDir& dir, const PyramidCase& c, int threads) {
  fs::create_directories(dir / "library");
  fs::create_directories(dir / "own");
  pyramid::Settings settings = pyramid::viewerSettings(threads);
  settings.tileSize = c.tileSize;
  settings.overlap = c.overlap;
  return settings;
}

class PyramidAgainstLibrary : public testing::TestWithParam<PyramidCase> {};

TEST_P(PyramidAgainstLibrary, SameFilesByteForByte) {
  const PyramidCase& c = GetParam();
  platform::ensureVips();
  const cv::Mat canvas = canvasOf(c);
  const vips::VImage image = platform::vipsView(canvas);
  fixtures::TempDir dir("cylmosaic-pyramid");
  const pyramid::Settings settings = prepare(dir, c, 3);
  pyramid::writeWithLibrary(image, dir / "library" / "mosaic", settings);
  pyramid::write(image, dir / "own" / "mosaic", settings);
  const auto expected = tree(dir / "library");
  const auto got = tree(dir / "own");
  std::vector<std::string> missing, extra, different;
  for (const auto& [name, bytes] : expected) {
    const auto it = got.find(name);
    if (it == got.end()) {
      missing.push_back(name);
    } else if (it->second != bytes) {
      different.push_back(name);
    }
  }
  for (const auto& [name, bytes] : got) {
    if (!expected.count(name)) extra.push_back(name);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " missing, first " << (missing.empty() ? "" : missing[0]);
  EXPECT_TRUE(extra.empty()) << extra.size() << " extra, first " << (extra.empty() ? "" : extra[0]);
  EXPECT_TRUE(different.empty()) << different.size() << " differ, first "
                                 << (different.empty() ? "" : different[0]);
  EXPECT_GT(expected.size(), 1u);  // the .dzi and the folder at least
}

const int kTile = cylmosaic::viewer::kTileSize;
const int kOverlap = cylmosaic::viewer::kTileOverlap;

INSTANTIATE_TEST_SUITE_P(
    Canvases, PyramidAgainstLibrary,
    testing::Values(PyramidCase{"one_pixel", {1, 1}, Fill::Random, kTile, kOverlap},
                    PyramidCase{"one_blank_pixel", {1, 1}, Fill::Zeros, kTile, kOverlap},
                    PyramidCase{"odd_small_tiles", {37, 21}, Fill::Random, 8, 1},
                    PyramidCase{"odd_wide_overlap", {53, 29}, Fill::Smooth, 8, 3},
                    PyramidCase{"random", {300, 200}, Fill::Random, 64, 1},
                    PyramidCase{"smooth", {333, 251}, Fill::Smooth, 64, 1},
                    PyramidCase{"just_over_a_tile", {kTile + 1, kTile + 1}, Fill::Smooth, kTile, kOverlap},
                    PyramidCase{"tile_and_overlap", {kTile + kOverlap, 2 * kTile - 1}, Fill::Random, kTile, kOverlap},
                    PyramidCase{"tall", {3, 1200}, Fill::Random, 64, 1},
                    PyramidCase{"tall_sparse", {41, 3001}, Fill::Sparse, 16, 1},
                    PyramidCase{"wide_sparse", {2001, 97}, Fill::Sparse, 32, 1},
                    PyramidCase{"sparse", {1203, 1777}, Fill::Sparse, kTile, kOverlap},
                    PyramidCase{"all_blank", {129, 77}, Fill::Zeros, 16, 1},
                    PyramidCase{"faint", {999, 401}, Fill::Faint, 32, 1},
                    PyramidCase{"edge_pixels", {65, 33}, Fill::EdgePixel, 8, 1}),
    [](const testing::TestParamInfo<PyramidCase>& c) { return fixtures::testName(c.param.name); });

// Rows said to be zero are not read: a canvas with content in rows the
// writer was told are zero gives the pyramid of the canvas with those rows
// zeroed. The writer asks about blocks of rows; it may read a row it could
// have skipped, but never skips one it was not told is zero.
TEST(PyramidKnownZeroRows, AreNotReadAndTheRestIsAsTheLibraryWritesIt) {
  platform::ensureVips();
  const PyramidCase c{"known_zero", {700, 2900}, Fill::Smooth, 64, 1};
  const cv::Mat canvas = canvasOf(c);
  struct Hint {
    std::string name;
    std::vector<cv::Range> zero;  // rows that may be said to be zero
  };
  for (const Hint& hint : {Hint{"none", {}}, Hint{"top", {{0, 700}}}, Hint{"middle_odd", {{130, 1337}, {1401, 2777}}},
                           Hint{"bottom", {{2000, 2900}}}, Hint{"all", {{0, 2900}}}}) {
    SCOPED_TRACE(hint.name);
    std::vector<bool> skipped(static_cast<std::size_t>(canvas.rows), false);
    const pyramid::KnownZeroRows knownZero = [&hint, &skipped](int first, int last) {
      for (const cv::Range& r : hint.zero) {
        if (first >= r.start && last <= r.end) {
          for (int y = first; y < last; ++y) skipped[static_cast<std::size_t>(y)] = true;
          return true;
        }
      }
      return false;
    };
    fixtures::TempDir dir("cylmosaic-pyramid");
    const pyramid::Settings settings = prepare(dir, c, 2);
    pyramid::write(platform::vipsView(canvas), dir / "own" / "mosaic", settings, knownZero);
    cv::Mat zeroed = canvas.clone();
    int count = 0;
    for (int y = 0; y < canvas.rows; ++y) {
      if (!skipped[static_cast<std::size_t>(y)]) continue;
      zeroed.row(y).setTo(0);
      ++count;
    }
    int hinted = 0;
    for (const cv::Range& r : hint.zero) hinted += r.size();
    // Every hinted run is used but for less than two blocks at its ends.
    EXPECT_GE(count, hinted - static_cast<int>(hint.zero.size()) * 2 * 64);
    pyramid::writeWithLibrary(platform::vipsView(zeroed), dir / "library" / "mosaic", settings);
    EXPECT_TRUE(tree(dir / "library") == tree(dir / "own"));
  }
}

TEST(PyramidLevels, HalveRoundingUpToOnePixel) {
  const std::vector<cv::Size> five = pyramid::levelSizes({5, 3});
  ASSERT_EQ(five.size(), 4u);
  EXPECT_EQ(five[0], cv::Size(1, 1));
  EXPECT_EQ(five[1], cv::Size(2, 1));
  EXPECT_EQ(five[2], cv::Size(3, 2));
  EXPECT_EQ(five[3], cv::Size(5, 3));
  EXPECT_EQ(pyramid::levelSizes({1, 1}).size(), 1u);
  EXPECT_EQ(pyramid::levelSizes({2, 1}).size(), 2u);
  EXPECT_EQ(pyramid::levelSizes({1, 1024}).size(), 11u);
  EXPECT_EQ(pyramid::levelSizes({1, 1025}).size(), 12u);
}

TEST(PyramidTiles, RectanglesCarryTheOverlapInsideTheLevel) {
  const cv::Size level(1021, 600);
  EXPECT_EQ(pyramid::tileGrid(level, 510), cv::Size(3, 2));
  EXPECT_EQ(pyramid::tileRect(level, 0, 0, 510, 1), cv::Rect(0, 0, 511, 511));
  EXPECT_EQ(pyramid::tileRect(level, 1, 1, 510, 1), cv::Rect(509, 509, 512, 91));
  EXPECT_EQ(pyramid::tileRect(level, 2, 0, 510, 1), cv::Rect(1019, 0, 2, 511));
  EXPECT_EQ(pyramid::tileRect({1, 1}, 0, 0, 510, 1), cv::Rect(0, 0, 1, 1));
}

TEST(PyramidSpans, FirstAndLastNonZeroByte) {
  struct Case {
    std::vector<std::uint8_t> row;
    int begin, end;
  };
  std::vector<std::uint8_t> long_row(40, 0);
  long_row[9] = 3;
  long_row[30] = 1;
  for (const Case& c : {Case{{0, 0, 0}, 0, 0}, Case{{7}, 0, 1}, Case{{0, 5, 0, 0}, 1, 2},
                        Case{{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}, 0, 11}, Case{long_row, 9, 31},
                        Case{std::vector<std::uint8_t>(64, 0), 0, 0}}) {
    const pyramid::Span s = pyramid::nonZeroSpan(c.row.data(), static_cast<int>(c.row.size()));
    if (c.begin == c.end) {
      EXPECT_TRUE(s.empty());
    } else {
      EXPECT_EQ(s.begin, c.begin);
      EXPECT_EQ(s.end, c.end);
    }
  }
  // Halved: the columns below that the span reaches, the odd edge included.
  EXPECT_TRUE(pyramid::halved({}, 9).empty());
  const pyramid::Span h = pyramid::halved({3, 9}, 9);
  EXPECT_EQ(h.begin, 1);
  EXPECT_EQ(h.end, 5);
}

TEST(PyramidShrink, MeanOfTwoByTwoRoundedHalfUpWithTheOddEdgeRepeated) {
  const std::vector<std::uint8_t> upper{1, 0, 255, 255, 10};
  const std::vector<std::uint8_t> lower{0, 1, 255, 254, 11};
  std::vector<std::uint8_t> out(3, 77);
  pyramid::shrinkRows(upper.data(), lower.data(), 5, {0, 3}, out.data());
  EXPECT_EQ(out[0], 1);    // (1 + 0 + 0 + 1 + 2) >> 2: 2/4 rounds up
  EXPECT_EQ(out[1], 255);  // (255 + 255 + 255 + 254 + 2) >> 2
  EXPECT_EQ(out[2], 11);   // (10 + 10 + 11 + 11 + 2) >> 2: the last column twice
  std::vector<std::uint8_t> faint{1, 0, 0, 0};
  std::vector<std::uint8_t> zeros(4, 0), one(2, 9);
  pyramid::shrinkRows(faint.data(), zeros.data(), 4, {0, 1}, one.data());
  EXPECT_EQ(one[0], 0);  // one pixel of 1 in a block rounds away
  EXPECT_EQ(one[1], 9);  // outside the columns: left alone
}

}  // namespace
