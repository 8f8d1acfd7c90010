// cylmosaic: options, run, exit status.

#include <iostream>
#include <opencv2/core/utils/logger.hpp>

#include "app/options.h"

int main(int argc, char** argv) {
  // The library's own warnings (an unwritable evaluation image, say) would
  // only repeat what the run reports itself.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const cylmosaic::app::ParsedOptions options =
      cylmosaic::app::parseOptions(argc, argv, std::cout, std::cerr);
  if (!options.run) return options.status;
  return cylmosaic::app::runTool(options.settings, std::cout, std::cerr);
}
