#pragma once
// Preview windows: the one layer between the run and the window system.

#include <string>

#include "catalogue/PointBase.h"

namespace cylmosaic::preview {

// True when an X display is set and can be connected to. Without one the
// window system would abort the process at the first window.
bool displayAvailable();

// Shows each image in its named window and lets the window paint (1 ms).
DisplayFunction windowDisplay();

}  // namespace cylmosaic::preview
