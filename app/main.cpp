// cylmosaic: options, run, exit status.

#include <malloc.h>

#include <iostream>
#include <opencv2/core/utils/logger.hpp>

#include "app/options.h"
#include "mosaic/performance.h"

int main(int argc, char** argv) {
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
  // The library's own warnings (an unwritable evaluation image, say) would
  // only repeat what the run reports itself.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const cylmosaic::app::ParsedOptions options =
      cylmosaic::app::parseOptions(argc, argv, std::cout, std::cerr);
  if (!options.run) return options.status;
  return cylmosaic::app::runTool(options.settings, std::cout, std::cerr);
}
