#pragma once
// Which stage of a global run this process runs, and where its files are.

#include <cstddef>
#include <filesystem>

namespace cylmosaic::bands {

enum class Stage { All, Plan, Links, Solve, Compose, Finish };

struct StageRequest {
  Stage stage = Stage::All;          // All: every stage in this process, no files
  std::size_t band = 0;              // Links and Compose
  int bands = 0;                     // Plan: how many bands (0: one)
  std::filesystem::path work;        // the work directory of the stages' files
};

}  // namespace cylmosaic::bands
