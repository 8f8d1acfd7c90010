#include "platform/process.h"

#include <malloc.h>

#include <csignal>

#include "mosaic/performance.h"
#include "platform/library_messages.h"
#include "platform/library_pool.h"
#include "platform/temporaries.h"

namespace cylmosaic::platform {

void setUpProcess() {
  // The registration and blend threads would each grow a heap of their own
  // from the large per-frame images and keep it; two heaps keep the peak
  // near the canvas plus one frame's working set at the same speed.
  mallopt(M_ARENA_MAX, 2);
  // Every frame takes and frees the same few large images (windows, layers,
  // distance maps, FFT arrays, some 10 to 20 MB each). Served by mmap, each
  // comes back as fresh zeroed pages; kept on the heap and not trimmed, the
  // next frame reuses them without a page fault.
  mallopt(M_MMAP_THRESHOLD, kHeapImageBytes);
  mallopt(M_TRIM_THRESHOLD, kHeapKeptBytes);
  // The library's own warnings (an unwritable evaluation image, a damaged
  // PNG) would only repeat what the run reports itself.
  quietImageLibraries();
  // The image library's parallel loops on threads that sleep when idle,
  // not spin against the correlation's and the frame reader's.
  useOwnLibraryPool();
  // A reader of the trace that goes away (`cylmosaic | head -1`) must not
  // end the run: writes to it fail with EPIPE instead, and the trace stops.
  std::signal(SIGPIPE, SIG_IGN);
  removeTemporariesOnSignal();
}

}  // namespace cylmosaic::platform
