#pragma once
// Set-up of the tool's process before a run: the heap's arenas and
// thresholds, quiet image libraries, SIGPIPE ignored, temporaries removed
// at a signal.

namespace cylmosaic::platform {

void setUpProcess();

}  // namespace cylmosaic::platform
