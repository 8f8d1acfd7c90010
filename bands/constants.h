#pragma once
// Fixed values of the band stages.

#include <cstdint>
#include <cstddef>

namespace cylmosaic::bands {

// Every stage file starts with its kind (this many bytes), the format and
// the hash of its inputs, and ends with the end mark.
inline constexpr std::size_t kStageKindLength = 8;
inline constexpr std::uint32_t kStageFormat = 1;
inline constexpr const char* kPlanKind = "CMPLAN01";
inline constexpr const char* kLinksKind = "CMLINK01";
inline constexpr const char* kSolveKind = "CMSOLV01";
inline constexpr const char* kPartKind = "CMPART01";
inline constexpr const char* kStageEnd = "CMEND!!!";

// Rows composed at a time within a band (a whole number of result tiles):
// the exact sums of one run of rows are all a band holds.
inline constexpr int kComposeRows = 1024;

// A band's links are found and measured this many frames (down the depth)
// at a time.
inline constexpr std::size_t kLinkRunFrames = 4096;

// Bands are whole rows of the result's tiles.
inline constexpr int kBandTileRows = 256;

// The run in one process: this many bands at most, none below four frames high.
inline constexpr int kOneProcessBands = 8;
inline constexpr int kOneProcessBandFrames = 4;

}  // namespace cylmosaic::bands
