#pragma once
// libvips for the large-image writers: started once per process.

namespace cylmosaic::platform {

// Starts libvips on first use; later calls do nothing. Throws
// std::runtime_error when the library cannot start.
void ensureVips();

}  // namespace cylmosaic::platform
