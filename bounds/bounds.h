#pragma once
// What a run may cost, checked before it is spent: the memory of the whole
// run against what the process may use, and the worker threads the machine
// lets the process start.

#include <opencv2/core.hpp>

#include <exception>
#include <functional>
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
  double registration = 0;   // global registration: its tables, held frames and solve
  double resultWriter = 0;   // the TIFF writer's strips, after the walk has let its work go
};

// The whole peak: the canvas and the base, with the larger of the walk's
// work (windows, frames, queued images) and the result's writer; the sum
// of the parts without a writer.
double peakBytes(const PeakParts& parts);

// What the TIFF writer holds at once for a canvas of `cols` columns: a
// strip of tiles at each pyramid level, in each of its workers.
double tiffWriterBytes(double cols);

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
// every core) and `keptForWrites` more for the image library's
// writes at its end, lowers the settings and the image library's pool to
// what can be started with those kept, and returns a note saying so; empty
// when all can.
std::string limitThreadsToStartable(int& correlationThreads, bool& overlap, int keptForWrites = 0);

// The threads to keep for the writes of a run with these outputs: the
// largest of its libvips writes with one worker, and its process.
int threadsForWrites(bool viewer, bool overview, bool tiff);

// The threads a libvips write starts beside the calling one, for a pool
// of n workers: perWorker * n + fixed (measured, bounds/constants.h).
struct LibraryWrite {
  int perWorker = 1;
  int fixed = 0;
};
int libraryWriteThreads(const LibraryWrite& write, int workers);

// The most workers, up to `wanted` and at least one, whose write starts at
// most `startable` threads.
int libraryWorkersFor(const LibraryWrite& write, int wanted, int startable);

// Right before a libvips write (in the process that does it): probes for
// the threads the write wants, cuts the pool down to what can be started
// now and returns a note saying so; empty when all can. Throws
// std::runtime_error when not even one worker's write can start.
std::string fitImageLibraryThreads(const LibraryWrite& write);

// A libvips write (`write` throws vips::VError) with the pool fitted first;
// notes say so. "" or the library's error.
std::string writeWithImageLibraryThreads(const LibraryWrite& kind, const std::function<void()>& write,
                                         std::vector<std::string>& notes);

}  // namespace cylmosaic::bounds
