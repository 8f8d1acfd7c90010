// Fuzz target: arbitrary bytes as the one sidecar of a snapshot directory.
//
// The load must end in one of two ways: the sidecar gives one position with
// its path (and a footprint, whatever its value), or a RunError with status
// 2 and a one-line message naming the sidecar. Anything else escaping, a
// crash, a hang or a sanitizer report is a finding.

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <ostream>
#include <string>

#include "app/exit_status.h"
#include "catalogue/PointBase.h"
#include "catalogue/constants.h"
#include "catalogue/errors.h"
#include "scratch.h"

namespace {


void expect(bool condition, const char* what) {
  if (!condition) {
    std::fprintf(stderr, "sidecar_fuzz: expectation failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  scratch::open("cylmosaic-sidecar-fuzz", "snap_0001.json");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  scratch::write(data, size);
  std::ostream trace(nullptr);        // no buffer: every write is dropped
  std::ostream diagnostics(nullptr);
  PointBase base(trace, diagnostics);
  try {
    expect(base.load(scratch::directory) == 0, "a sidecar was found");
    expect(base.points.size() == 1 && base.summary.loaded == 1, "one position");
    expect(base.paths.size() == 1 && base.paths.begin()->second == scratch::file,
           "the position's path is the sidecar");
    const cv::Point2d position = base.points.front();
    // The angle is reduced into (-360, 360); an infinite or NaN angle reads as NaN.
    expect(std::isnan(position.x) || std::fabs(position.x) < cylmosaic::kFullTurn,
           "angle reduced to less than one turn");
    // What the tool does next: the lookup line and the extent.
    base.getPath(cylmosaic::kLookupX, cylmosaic::kLookupY);
    expect(base.getEdgeValues().size() == 4, "four extent values");
  } catch (const cylmosaic::RunError& e) {
    const std::string message = e.what();
    expect(e.failure() == cylmosaic::Failure::BadInput && cylmosaic::app::exitStatusOf(e) == cylmosaic::kExitBadInput,
           "bad input, status 2");
    expect(message.rfind(scratch::file + ": ", 0) == 0, "message starts with the sidecar path");
    expect(message.find('\n') == std::string::npos && message.find('\r') == std::string::npos,
           "one-line message");
  }
  return 0;
}
