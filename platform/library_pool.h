#pragma once
// The image library's parallel loops on a pool of the run's own, whose idle
// threads sleep.

namespace cylmosaic::platform {

// Makes the image library run its parallel loops on a band pool instead of
// its built-in scheduler, whose idle workers spin in sched_yield between
// loops and so take cores from the run's other threads (the correlation's,
// the frame reader's). The loops get the same thread count and the same
// stripes, so every result is the same. Call once, before any other thread
// starts.
void useOwnLibraryPool();

}  // namespace cylmosaic::platform
