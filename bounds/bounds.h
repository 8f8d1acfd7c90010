#pragma once
// What a run may cost, checked before it is spent: the memory of the whole
// run against what the process may use, and the worker threads the machine
// lets the process start.

#include <opencv2/core.hpp>

#include <exception>
#include <string>

#include "bounds/constants.h"

namespace cylmosaic::bounds {

// --- Memory -----------------------------------------------------------------

// The parts of a run's peak memory, in bytes.
struct PeakParts {
  double canvas = 0;         // the canvas in memory; 0 when it lives elsewhere
  double searchWindows = 0;  // per-frame work on the search window: edges, layer, blend, spectra
  double frames = 0;         // decoded, prepared and read-ahead frames
  double queuedImages = 0;   // evaluation images waiting for the writer thread
  double base = 0;           // the libraries, thread stacks, allocator arenas
};

// The whole peak: the sum of its parts.
double peakBytes(const PeakParts& parts);

// The parts for a canvas of canvasBytes, frames of `frame` pixels searched in
// windows of `window` pixels; queued images only when frames are written
// behind on a worker thread.
PeakParts estimatePeak(double canvasBytes, const cv::Size& frame, const cv::Size& window,
                       bool writeBehind);

// Empty when the peak fits in `usable` bytes (0: no bound known); otherwise
// the sizes, for an error line: "needs about ... (canvas ..., ...), more
// than the ... this process may use (<usableSource>)".
std::string memoryShortfall(const PeakParts& parts, double usable, const std::string& usableSource);

// Bytes in megabytes (2^20) for messages, one decimal.
std::string megabytes(double bytes);

// "W x H".
std::string sizeText(const cv::Size& size);

// What stopped a run while it was `doing` something, for an error line:
// "out of memory while <doing>" for a failed allocation (the library's own
// or the standard one), else "<the exception's message> while <doing>".
std::string failureCause(const std::exception& e, const std::string& doing);

// --- Threads ----------------------------------------------------------------

// How many of `wanted` further threads this process can start at once here
// (0 to wanted); each is started, waits until all are, and is joined.
int startableThreads(int wanted);

// The threads of a run beside the main one.
struct ThreadPlan {
  int libraryThreads = 1;      // the image library's pool, the calling thread included
  int correlationThreads = 1;  // band workers and transform threads, the calling thread included
  bool overlap = true;         // a frame reader, an image writer, the blend's map ahead
};

// Further threads a plan starts at most at once: the library's workers, the
// correlation's band workers and as many transform threads; for overlap, the
// reader with as many transform threads again, the writer and the blend's.
int threadsNeeded(const ThreadPlan& plan);

// The plan to run with when only `startable` further threads can be
// started: the wanted one when it fits, else the library and correlation
// threads halved in turn down to one, then no overlap.
ThreadPlan fitThreads(ThreadPlan wanted, int startable);

// Probes for the threads the run wants (correlationThreads 0: the default,
// the cores up to 4), lowers the settings and the image library's pool to
// what can be started, and returns a note saying so; empty when all can.
std::string limitThreadsToStartable(int& correlationThreads, bool& overlap);

}  // namespace cylmosaic::bounds
