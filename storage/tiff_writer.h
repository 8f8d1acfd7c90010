#pragma once
// The TIFF result's own writer: a tiled (256 x 256), deflate-compressed,
// pyramidal BigTIFF written in one pass down the image.
//
// The file holds the layout the image library's TIFF writer gives the
// canvas (the same directories, tags, levels and pixels at every level):
// little-endian BigTIFF, one chained directory per level, the full image
// first and each reduced level (NewSubfileType 1) half the one before
// (integer division, each pixel the rounded mean of its 2 x 2 source
// pixels), 8-bit grey, horizontal differencing, deflate. Two things
// differ: edge tiles are padded with zeros (the library leaves whatever
// its tile buffer held), and every all-zero tile of every level is stored
// once, every such tile's offset and byte count naming that one copy.
// Rows the source knows to be zero are never read.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace cylmosaic::storage::tiff {

// --- Arithmetic of the file, pure --------------------------------------

// The levels of the pyramid of an image of `base`, the full image first:
// each the one before halved (integer division) while that one is larger
// than a tile either way and its half is at least a pixel both ways.
std::vector<cv::Size> pyramidLevels(const cv::Size& base, int tile);

// Tiles across (or down) a side of `length` pixels.
int tilesAlong(int length, int tile);

// One row of a reduced level from two rows of the level above it: pixel x
// is the rounded mean (a + b + c + d + 2) / 4 of columns 2x and 2x + 1 of
// both rows; `width` pixels of output (a last odd source column drops).
void halveRows(const unsigned char* upper, const unsigned char* lower, int width, unsigned char* out);

// Horizontal differencing of one row of 8-bit samples, in place: each
// sample less the one before it (modulo 256), the first one kept.
void differenceRow(unsigned char* row, int width);
// Its inverse, for readers and tests.
void undifferenceRow(unsigned char* row, int width);

// A TIFF RATIONAL whose value is `value`'s as a float, numerator and
// denominator each below 2^32 (a value out of that range is clamped).
struct Rational {
  std::uint32_t numerator = 0;
  std::uint32_t denominator = 1;
};
Rational rationalOf(double value);

// The resolution stored for pixels per millimetre (columns, rows):
// pixels per centimetre, 10 for an unknown (non-positive) scale, as the
// image library stores its default of one pixel per millimetre.
Rational resolutionPerCentimetre(double pixelsPerMillimetre);

// One level's directory as it goes into the file.
struct Directory {
  cv::Size size;
  bool reduced = false;  // NewSubfileType 1; the full image carries SampleFormat instead
  Rational xResolution, yResolution;
  std::vector<std::uint64_t> offsets;  // of each tile, row by row
  std::vector<std::uint32_t> byteCounts;
};

// Bytes the directory takes at its place in the file: the entries, the
// next directory's offset, then the tile offsets and byte counts where
// they do not fit into their entries.
std::size_t directoryBytes(const Directory& directory);

// The directory's bytes when it begins at `at` (even) and the one after it
// at `next` (0 for the last one).
std::string encodeDirectory(const Directory& directory, std::uint64_t at, std::uint64_t next);

// The BigTIFF header with the first directory at `firstDirectory`.
std::string encodeHeader(std::uint64_t firstDirectory);

// --- The writer ---------------------------------------------------------

// Where the image's rows come from, top to bottom.
struct RowSource {
  cv::Size size;
  // Rows [first, last) in memory, `size.width` bytes apart; asked for only
  // for rows not known to be zero, in order down the image. A pointer that
  // stays good until the next call.
  std::function<const unsigned char*(int first, int last)> rows;
  // Whether rows [first, last) are all zero without reading them; missing:
  // never known, every row is read.
  std::function<bool(int first, int last)> knownZero;
  // The rows above `row` are done with (not asked for again).
  std::function<void(int row)> done;
};

struct WriteOptions {
  cv::Point2d pixelsPerMillimetre;  // positive both ways: stored as the resolution
  int threads = 1;                  // deflating tiles, the calling thread included
};

// What went into the file.
struct WriteCounts {
  std::size_t tiles = 0;       // over every level
  std::size_t emptyTiles = 0;  // all zero, sharing one stored copy
  std::size_t rowsRead = 0;    // of the full image, asked of the source
};

// Writes the image to the open file `fd` (empty, at its start) by
// positioned writes. "" or the cause (the system's text of a failed
// write); `counts` says what was written.
std::string writePyramid(const RowSource& source, const WriteOptions& options, int fd,
                         WriteCounts* counts = nullptr);

}  // namespace cylmosaic::storage::tiff
