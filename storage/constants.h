#pragma once
// Fixed values of the canvas storage and the large-image writer.

#include <cstddef>

namespace cylmosaic::storage {

// The canvas file, in the scratch directory: a temporary file of this name
// ("cylmosaic-canvas.raw.tmp-XXXXXX"), never committed.
inline constexpr const char* kCanvasFile = "cylmosaic-canvas.raw";

// The canvas file is released in bands of this many bytes (a multiple of
// any page size), and at most this many bands stay mapped in at a time.
inline constexpr std::size_t kBandBytes = std::size_t{16} << 20;
inline constexpr std::size_t kResidentBands = 8;

// Which rows the walk has written is kept in blocks of this many rows
// (a strip of the TIFF's tiles).
inline constexpr int kWrittenBlockRows = 256;

// Of the memory the process may use, the share a canvas may take before it
// goes to disk (the default memory budget).
inline constexpr double kDefaultBudgetShare = 0.25;

// Free space left over on the scratch file system beyond the canvas file,
// for the result and the logs written beside it.
inline constexpr double kSpareDiskBytes = 64.0 * 1024 * 1024;

// The largest image side a PNG result is written for.
inline constexpr double kMaxPngSide = 1000000;

// The TIFF result: tiles of this side, deflate, a pyramid, BigTIFF.
inline constexpr int kTiffTile = 256;
inline constexpr const char* kTiffResultFile = "result0GIOJSDFI.tif";
// Its tiles are deflated at this level of the deflate library (the one
// whose tiles are the image library's own, byte for byte), on at most
// this many threads.
inline constexpr int kTiffDeflateLevel = 7;
inline constexpr int kTiffDeflateThreads = 8;

}  // namespace cylmosaic::storage
