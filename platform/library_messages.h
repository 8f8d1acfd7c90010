#pragma once
// The image library's own messages. The run reports every frame it cannot
// read in one warning of its own; what the libraries would print about it
// (OpenCV's log, libpng's "libpng warning:" and "libpng error:" lines) is
// kept off standard error.

namespace cylmosaic::platform {

// Quiets the libraries for the rest of the process. Only the executable
// calls it: linking it in also replaces libpng's default message handlers
// for every PNG the image library reads.
void quietImageLibraries();

}  // namespace cylmosaic::platform
