// cylmosaic: options, run, exit status.

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/options.h"
#include "catalogue/constants.h"
#include "platform/library_messages.h"
#include "platform/output_files.h"
#include "platform/temporaries.h"
#include "mosaic/performance.h"
#include "mosaic/preview.h"

int main(int argc, char** argv) {
  // Started by a run to hold its preview windows.
  if (const char* socket = std::getenv(cylmosaic::preview::kServerVariable)) {
    return cylmosaic::preview::serveWindows(std::atoi(socket));
  }
  cylmosaic::preview::enableWindowServer();
  // The registration and blend threads would each grow a heap of their own
  // from the large per-frame images and keep it; two heaps keep the peak
  // near the canvas plus one frame's working set at the same speed.
  mallopt(M_ARENA_MAX, 2);
  // Every frame takes and frees the same few large images (windows, layers,
  // distance maps, FFT arrays, some 10 to 20 MB each). Served by mmap, each
  // comes back as fresh zeroed pages; kept on the heap and not trimmed, the
  // next frame reuses them without a page fault.
  mallopt(M_MMAP_THRESHOLD, cylmosaic::kHeapImageBytes);
  mallopt(M_TRIM_THRESHOLD, cylmosaic::kHeapKeptBytes);
  // The library's own warnings (an unwritable evaluation image, a damaged
  // PNG) would only repeat what the run reports itself.
  cylmosaic::platform::quietImageLibraries();
  // A reader of the trace that goes away (`cylmosaic | head -1`) must not
  // end the run: writes to it fail with EPIPE instead, and the trace stops.
  std::signal(SIGPIPE, SIG_IGN);
  cylmosaic::platform::removeTemporariesOnSignal();

  const cylmosaic::app::ParsedOptions options =
      cylmosaic::app::parseOptions(argc, argv, std::cout, std::cerr);
  if (!options.run) return options.status;

  cylmosaic::platform::DescriptorBuffer traceBuffer(STDOUT_FILENO, false);
  std::ostream trace(&traceBuffer);
  int status = cylmosaic::app::runTool(options.settings, trace, std::cerr);
  trace.flush();
  const int traceError = traceBuffer.error();
  if (traceError != 0 && traceError != EPIPE) {
    std::cerr << "cylmosaic: error: standard output: the trace could not be written ("
              << std::strerror(traceError) << ")" << std::endl;
    status = std::max(status, cylmosaic::kExitWriteFailed);
  }
  return status;
}
