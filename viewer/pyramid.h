#pragma once
// The viewer's DeepZoom pyramid, written tile by tile so that a sparse
// canvas costs what its content costs: a tile whose pixels are all the
// background is neither made nor encoded nor written, at any level.
//
// The files are those the image library's folder writer makes with the
// viewer's settings (tile size, overlap, JPEG quality, blank tiles skipped
// against a black background): the same levels, the same tiles with the
// same bytes, the same .dzi. Its rules, found on small canvases:
// - each level is the one above halved, rounding up ((n + 1) / 2), until
//   both sides are 1 pixel; the full-size level has the highest number;
// - a pixel of the level below is the mean of a 2 x 2 block, rounded half
//   up ((a + b + c + d + 2) >> 2); at an odd width or height the last
//   column or row is repeated;
// - tile (column, row) covers [column * size - overlap, (column + 1) * size
//   + overlap) across and the same down, cut to the level;
// - a tile is blank when every pixel of it, overlap included, is within
//   the threshold of the background.

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace vips {
class VImage;
}

namespace cylmosaic::viewer::pyramid {

// How the pyramid is cut and encoded.
struct Settings {
  int tileSize = 0;
  int overlap = 0;
  int quality = 0;     // JPEG
  int threads = 1;     // encoding threads
};

// The viewer's settings (viewer/constants.h), encoding on `threads`.
Settings viewerSettings(int threads);

// The sizes of the levels, level 0 (1 x 1) first, the full size last.
std::vector<cv::Size> levelSizes(const cv::Size& full);

// Tiles across and down a level.
cv::Size tileGrid(const cv::Size& level, int tileSize);

// The pixels of tile (column, row) of a level, overlap included.
cv::Rect tileRect(const cv::Size& level, int column, int row, int tileSize, int overlap);

// A run of columns [begin, end) of a row; empty when begin >= end.
struct Span {
  int begin = 0, end = 0;
  bool empty() const { return begin >= end; }
};

// The first and one past the last non-zero byte of `row`; empty when all are zero.
Span nonZeroSpan(const std::uint8_t* row, int width);

// The columns of the level below that the non-zero columns `span` of a
// row of `width` can reach.
Span halved(const Span& span, int width);

// Row `out` of the level below from rows `upper` and `lower` (the same row
// at an odd height's end) of `width` pixels, over the output columns
// `columns` only; the others are left as they are.
void shrinkRows(const std::uint8_t* upper, const std::uint8_t* lower, int width, const Span& columns,
                std::uint8_t* out);

// Whether rows [first, last) of the source are known to be zero without a
// look (a canvas's bands that were never written); such rows are not read.
using KnownZeroRows = std::function<bool(int first, int last)>;

// The .dzi text of a pyramid of `size`.
std::string dziText(const cv::Size& size, const Settings& settings);

// Writes <base>.dzi and <base>_files/ (a folder per level, the tiles, the
// image properties) from a one-band 8-bit image; rows `knownZero` (when
// given) says are zero are not read. Throws std::runtime_error naming the
// file and the cause, vips::VError for the library's own.
void write(const vips::VImage& source, const std::filesystem::path& base, const Settings& settings,
           const KnownZeroRows& knownZero = {});

// The same pyramid written by the image library's folder writer: the
// reference the writer above matches, for tests and benchmarks.
void writeWithLibrary(const vips::VImage& source, const std::filesystem::path& base, const Settings& settings);

}  // namespace cylmosaic::viewer::pyramid
