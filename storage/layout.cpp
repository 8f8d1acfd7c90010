/*
 * Turns canvas dimensions, memory budgets and size texts into the numbers the storage code decides
 * with. Dimensions become a byte count first, which is then rounded to pages for the mapping or
 * divided into bands for the resident list. Nothing here changes shared state, so the calls need
 * no order. Byte counts of a canvas are 64-bit integers, while budgets and parsed sizes are
 * doubles.
 */
#include "storage/layout.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <regex>
#include <cstdio>
#include <cstdlib>

#include "storage/constants.h"

namespace cylmosaic::storage {

std::uint64_t canvasBytes(int rows, int cols) {
  if (rows <= 0 || cols <= 0) return 0;
  // Both factors are widened before the product: 100,000 x 100,000 is 10,000,000,000, too large
  // for 32 bits.
  return static_cast<std::uint64_t>(rows) * static_cast<std::uint64_t>(cols);
}

std::uint64_t pageRounded(std::uint64_t bytes, std::uint64_t pageSize) {
  return (bytes + pageSize - 1) / pageSize * pageSize;
}

BandRange bandsOfRows(int firstRow, int lastRow, int rows, int cols, std::size_t bandBytes) {
  const int from = std::max(firstRow, 0);
  const int to = std::min(lastRow, rows);
  BandRange range;
  if (from >= to || cols <= 0) return range;
  const std::uint64_t begin = canvasBytes(from, cols);
  const std::uint64_t end = canvasBytes(to, cols);
  range.first = static_cast<std::size_t>(begin / bandBytes);
  // The last byte decides, not the end: rows ending exactly at a band's edge do not touch the next
  // band.
  range.last = static_cast<std::size_t>((end - 1) / bandBytes);
  return range;
}

// A canvas exactly as large as the budget stays in memory.
bool goesToDisk(double bytes, double budget) { return budget > 0 && bytes > budget; }

double defaultBudget(double usableBytes) {
  return usableBytes > 0 ? std::floor(usableBytes * kDefaultBudgetShare) : 0;
}

std::optional<double> parseByteSize(const std::string& text) {
  // Decimal digits only (no sign, exponent or hexadecimal), a fraction only
  // with a unit: a count of bytes is whole.
  static const std::regex pattern(R"(^([0-9]+(\.[0-9]+)?|\.[0-9]+)([KMGTkmgt]([iI]?[bB]|[iI])?|[bB])?$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return std::nullopt;
  const bool fraction = m[1].str().find('.') != std::string::npos;
  const std::string unit = m[3].str();
  const bool scaled = !unit.empty() && std::toupper(static_cast<unsigned char>(unit[0])) != 'B';
  // The pattern lets "1.5" and "1.5B" through, and they are refused here; "1.5K" gives 1536.
  if (fraction && !scaled) return std::nullopt;
  const double number = std::strtod(m[1].str().c_str(), nullptr);
  static const std::string kUnits = "KMGT";
  // The unit's place in the list plus one is the power of 1024: M is at 1, so its scale is 1024
  // squared.
  const double scale =
      scaled ? std::pow(1024.0, static_cast<double>(kUnits.find(static_cast<char>(
                                                        std::toupper(static_cast<unsigned char>(unit[0])))) +
                                                    1))
             : 1.0;
  if (!std::isfinite(number * scale)) return std::nullopt;
  return std::floor(number * scale);
}

std::string byteText(double bytes) {
  static const char* kNames[] = {"bytes", "KB", "MB", "GB", "TB"};
  int unit = 0;
  double value = bytes;
  while (value >= 1024 && unit < 4) {
    value /= 1024;
    ++unit;
  }
  char text[48];
  if (unit == 0) {
    std::snprintf(text, sizeof text, "%.0f %s", value, kNames[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.1f %s", value, kNames[unit]);
  }
  return text;
}

}  // namespace cylmosaic::storage

namespace cylmosaic::storage {

FormatChoice chooseFormats(ResultFormat requested, double rows, double cols) {
  FormatChoice choice;
  choice.png = requested != ResultFormat::Tiff;
  choice.tiff = requested != ResultFormat::Png;
  // A request for both formats is also marked as switched when a side is too long, since its PNG
  // is dropped.
  if (choice.png && (rows > kMaxPngSide || cols > kMaxPngSide)) {
    choice.png = false;
    choice.tiff = true;
    choice.switched = true;
  }
  return choice;
}

}  // namespace cylmosaic::storage
