// cylmosaic: options, run, exit status.

#include <malloc.h>

#include <cstdlib>
#include <iostream>
#include <opencv2/core/utils/logger.hpp>

#include "app/options.h"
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
  // The library's own warnings (an unwritable evaluation image, say) would
  // only repeat what the run reports itself.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const cylmosaic::app::ParsedOptions options =
      cylmosaic::app::parseOptions(argc, argv, std::cout, std::cerr);
  if (!options.run) return options.status;
  return cylmosaic::app::runTool(options.settings, std::cout, std::cerr);
}
