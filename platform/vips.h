#pragma once
// libvips for the large-image writers: started once per process.

namespace cylmosaic::platform {

// Starts libvips on first use; later calls do nothing. Throws
// std::runtime_error when the library cannot start.
void ensureVips();

// The threads libvips may use for one image, the calling one included: set
// where only a few threads can be started. Applies now and once started.
void limitVipsThreads(int threads);

}  // namespace cylmosaic::platform
