/*
 * Sums wall time per stage and two counts of window rows in process-wide atomics, and prints them
 * as a table. A Timer's destructor and countWindowRows add to them, seconds and print read them,
 * and reset zeroes them. A timer still running is not in the totals, so print belongs after the
 * timed work.
 */
#include "mosaic/stage_times.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <iomanip>

#include "mosaic/blend.h"

namespace cylmosaic::stages {

namespace {

// Count stands last in Stage, so its value, 7, is the number of stages before it; a new stage must
// go ahead of it.
constexpr std::size_t kStages = static_cast<std::size_t>(Stage::Count);

std::array<std::atomic<int64_t>, kStages>& totals() {
  static std::array<std::atomic<int64_t>, kStages> t{};
  return t;
}

std::size_t indexOf(Stage stage) { return static_cast<std::size_t>(stage); }

std::atomic<int64_t>& windowRows() {
  static std::atomic<int64_t> rows{0};
  return rows;
}

std::atomic<int64_t>& windowRowsAhead() {
  static std::atomic<int64_t> rows{0};
  return rows;
}

}  // namespace

const char* nameOf(Stage stage) {
  switch (stage) {
    case Stage::FrameWait: return "frame wait";
    case Stage::WindowEdges: return "window edges";
    case Stage::FrameEdges: return "frame edges";
    case Stage::Correlation: return "correlation";
    case Stage::Blend: return "blend";
    case Stage::WriteBack: return "write-back and layer";
    case Stage::ImageQueue: return "evaluation image queue";
    case Stage::Count: break;
  }
  return "?";
}

// Timers whose lifetimes overlap each add their full time, so nested ones count the shared span
// twice.
Timer::~Timer() {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now() - start_)
                      .count();
  totals()[indexOf(stage_)].fetch_add(static_cast<int64_t>(ns), std::memory_order_relaxed);
}

double seconds(Stage stage) {
  return static_cast<double>(totals()[indexOf(stage)].load(std::memory_order_relaxed)) * 1e-9;
}

void countWindowRows(long long rows, long long rowsAhead) {
  windowRows().fetch_add(rows, std::memory_order_relaxed);
  windowRowsAhead().fetch_add(rowsAhead, std::memory_order_relaxed);
}

// A timer alive across the call still adds its whole time afterwards, the part before the reset
// included.
void reset() {
  for (auto& t : totals()) t.store(0, std::memory_order_relaxed);
  windowRows().store(0, std::memory_order_relaxed);
  windowRowsAhead().store(0, std::memory_order_relaxed);
}

void print(std::ostream& out, std::size_t frames, double totalSeconds) {
  const std::ios::fmtflags flags = out.flags();
  const std::streamsize precision = out.precision();
  out << std::fixed << std::setprecision(1);
  double accounted = 0;
  for (std::size_t i = 0; i < kStages; ++i) {
    const auto stage = static_cast<Stage>(i);
    const double s = seconds(stage);
    accounted += s;
    // For example, 0.5 s over 100 frames of a 10 s run prints 5.0 ms/frame and 5.0 %; zero frames
    // or zero time prints 0.0.
    out << "cylmosaic: stage " << std::left << std::setw(24) << nameOf(stage) << std::right
        << std::setw(8) << (frames > 0 ? 1000 * s / static_cast<double>(frames) : 0.0)
        << " ms/frame " << std::setw(5) << (totalSeconds > 0 ? 100 * s / totalSeconds : 0.0)
        << " %\n";
  }
  // Goes negative when the stages sum to more than totalSeconds, as with overlapping timers or
  // totals kept from before the measured span.
  const double rest = totalSeconds - accounted;
  out << "cylmosaic: stage " << std::left << std::setw(24) << "everything else" << std::right
      << std::setw(8) << (frames > 0 ? 1000 * rest / static_cast<double>(frames) : 0.0)
      << " ms/frame " << std::setw(5) << (totalSeconds > 0 ? 100 * rest / totalSeconds : 0.0)
      << " %\n";
  const auto rows = windowRows().load(std::memory_order_relaxed);
  const auto ahead = windowRowsAhead().load(std::memory_order_relaxed);
  out << "cylmosaic: stage window edge rows made ahead: " << ahead << " of " << rows << " ("
      << (rows > 0 ? 100.0 * static_cast<double>(ahead) / static_cast<double>(rows) : 0.0)
      << " %)\n";
  out << "cylmosaic: stage blend path: " << blend::fastPathName(blend::fastPath()) << "\n";
  out.flags(flags);
  out.precision(precision);
}

}  // namespace cylmosaic::stages
