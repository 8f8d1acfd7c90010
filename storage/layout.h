#pragma once
// Arithmetic of the canvas file: sizes, bands, budgets. Pure, no files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace cylmosaic::storage {

// Bytes of a rows x cols one-byte canvas with rows of cols bytes.
std::uint64_t canvasBytes(int rows, int cols);

// `bytes` rounded up to a whole number of pages.
std::uint64_t pageRounded(std::uint64_t bytes, std::uint64_t pageSize);

// The bands [first, last] holding the bytes of rows [firstRow, lastRow) of a
// canvas `cols` wide and `rows` high, in bands of `bandBytes`; rows outside
// the canvas are cut off. Empty (first > last) for an empty range.
struct BandRange {
  std::size_t first = 1;
  std::size_t last = 0;
  bool empty() const { return first > last; }
};
BandRange bandsOfRows(int firstRow, int lastRow, int rows, int cols, std::size_t bandBytes);

// Whether a canvas of `bytes` goes to disk under a memory budget; a budget
// of 0 keeps every canvas in memory.
bool goesToDisk(double bytes, double budget);

// The default budget: a share of the memory the process may use (0 when
// that is unknown: the canvas then stays in memory).
double defaultBudget(double usableBytes);

// "0", "123", "512K", "64M", "4G", "1.5T" (binary units, an optional "B"
// or "iB", any case) in bytes; nothing for anything else: no sign,
// exponent or hexadecimal, and a fraction only with a unit.
std::optional<double> parseByteSize(const std::string& text);

// Bytes as a short human text: "3.2 GB", "512 MB", "800 bytes" (binary units).
std::string byteText(double bytes);

}  // namespace cylmosaic::storage

namespace cylmosaic::storage {

// Which result files a run writes.
enum class ResultFormat { Png, Tiff, Both };

struct FormatChoice {
  bool png = true;
  bool tiff = false;
  bool switched = false;  // PNG was asked for but the canvas is too large for it
};

// The files for a canvas of rows x cols: PNG only up to kMaxPngSide on
// either side; beyond it the TIFF alone.
FormatChoice chooseFormats(ResultFormat requested, double rows, double cols);

}  // namespace cylmosaic::storage
