// cylmosaic: options, run, exit status.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "app/exit_status.h"
#include "app/options.h"
#include "app/run.h"
#include "platform/windows.h"
#include "platform/output_files.h"
#include "platform/process.h"

int main(int argc, char** argv) {
  // Started by a run to hold its preview windows.
  if (const char* socket = std::getenv(cylmosaic::platform::kServerVariable)) {
    // The variable is read before the options, so a process started to hold windows ends here and
    // never parses arguments.
    return cylmosaic::platform::serveWindows(std::atoi(socket));
  }
  cylmosaic::platform::enableWindowServer();
  cylmosaic::platform::setUpProcess();

  const cylmosaic::app::ParsedOptions options =
      cylmosaic::app::parseOptions(argc, argv, std::cout, std::cerr);
  if (!options.run) return options.status;

  cylmosaic::platform::DescriptorBuffer traceBuffer(STDOUT_FILENO, false);
  std::ostream trace(&traceBuffer);
  int status = cylmosaic::app::runTool(options.settings, trace, std::cerr);
  // Text still buffered has to go out before error() is read, or a failure on the last bytes would
  // be missed.
  trace.flush();
  const int traceError = traceBuffer.error();
  // EPIPE only means that the reader closed early, as head does, so it leaves the status alone.
  if (traceError != 0 && traceError != EPIPE) {
    std::cerr << "cylmosaic: error: standard output: the trace could not be written ("
              << std::strerror(traceError) << ")" << std::endl;
    // The highest status wins: 3 for skipped members becomes 4 here.
    status = std::max(status, cylmosaic::kExitWriteFailed);
  }
  return status;
}
