#include "platform/vips.h"

#include <vips/vips8>

#include <mutex>
#include <stdexcept>

namespace cylmosaic::platform {

void ensureVips() {
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] { started = VIPS_INIT("cylmosaic") == 0; });
  if (!started) throw std::runtime_error("libvips cannot start: " + std::string(vips_error_buffer()));
}

}  // namespace cylmosaic::platform
