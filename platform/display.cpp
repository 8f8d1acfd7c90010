// Whether an X display can be reached, asked without linking Xlib.

#include "platform/windows.h"

#include <dlfcn.h>

#include <cstdlib>

namespace cylmosaic::platform {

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

}  // namespace cylmosaic::platform
