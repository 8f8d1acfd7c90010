#pragma once
// Preview windows: the one layer between the run and the window system,
// and the window server process that holds them.

#include <stdexcept>
#include <string>

#include "run/report.h"

namespace cylmosaic::platform {

// True when an X display is set and can be connected to. Without one the
// window system would abort the process at the first window.
bool displayAvailable();

// Shows each image in its named window and lets the window paint (1 ms).
// The windows live in a child process (the same executable, started with
// kServerVariable set), so that a display lost mid-run (the window system
// ends its process then) takes only the child: the function then throws
// DisplayLost. Without the child (it cannot be started) the windows open
// in this process.
DisplayFunction windowDisplay();

// Thrown by a display whose windows are gone; the message says why.
class DisplayLost : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The environment variable that makes the executable a window server on
// the socket whose descriptor it holds.
inline constexpr const char* kServerVariable = "CYLMOSAIC_PREVIEW_SOCKET";

// The window server: shows every image received on the socket until it
// closes; returns the exit status.
int serveWindows(int socket);

// Called by an executable whose main starts serveWindows when it finds
// kServerVariable; without it, windows open in the process itself.
void enableWindowServer();

}  // namespace cylmosaic::platform
