#include "mosaic/preview.h"

#include "catalogue/PointBase.h"

#include <dlfcn.h>

#include <cstdlib>
#include <opencv2/highgui.hpp>

namespace cylmosaic::preview {

bool displayAvailable() {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) return false;
  // Ask Xlib directly, without linking it: the window system's own
  // connection failure is fatal rather than reported.
  void* xlib = ::dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
  if (!xlib) return false;
  using OpenDisplay = void* (*)(const char*);
  using CloseDisplay = int (*)(void*);
  auto open = reinterpret_cast<OpenDisplay>(::dlsym(xlib, "XOpenDisplay"));
  auto close = reinterpret_cast<CloseDisplay>(::dlsym(xlib, "XCloseDisplay"));
  bool ok = false;
  if (open && close) {
    if (void* display = open(name)) {
      close(display);
      ok = true;
    }
  }
  ::dlclose(xlib);
  return ok;
}

}  // namespace cylmosaic::preview

void PointBase::show(const std::string& window, const cv::Mat& image) {
  if (!display) return;
  try {
    display(window, image);
  } catch (const cylmosaic::preview::DisplayLost& e) {
    // The mosaic does not need the windows: the run goes on without them.
    warn(std::string(e.what()) + "; previews off");
    display = nullptr;
  }
}
