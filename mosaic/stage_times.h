#pragma once
// Wall time spent in each stage of the per-frame work, summed over a run on
// the main thread, for the stage table of --stage-times.

#include <chrono>
#include <ostream>

namespace cylmosaic::stages {

enum class Stage {
  FrameWait,     // waiting for the prepared frame (read, resize, CLAHE, its edge map)
  WindowEdges,   // the search window's edge map
  FrameEdges,    // the frame's edge map, where it was not prepared ahead
  Correlation,   // the template match
  Blend,         // the feathering blend
  WriteBack,     // the frame layer and the blended window back into the canvas
  ImageQueue,    // handing evaluation images to the writer (waits when it lags)
  Count
};

const char* nameOf(Stage stage);

// Adds the time since construction to a stage when it goes out of scope.
class Timer {
 public:
  explicit Timer(Stage stage) : stage_(stage), start_(std::chrono::steady_clock::now()) {}
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Stage stage_;
  std::chrono::steady_clock::time_point start_;
};

// Rows of the registered windows' edge maps, and of those the rows classed
// ahead on a worker while the frame before registered and blended.
void countWindowRows(long long rows, long long rowsAhead);

// Seconds summed in a stage since the start or the last reset().
double seconds(Stage stage);
void reset();

// One line per stage: its ms per frame over `frames` frames and its share of
// `totalSeconds`.
void print(std::ostream& out, std::size_t frames, double totalSeconds);

}  // namespace cylmosaic::stages
