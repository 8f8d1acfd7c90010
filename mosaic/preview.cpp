// Every preview of the run goes through PointBase::show.

#include "catalogue/PointBase.h"
#include "platform/windows.h"

void PointBase::show(const std::string& window, const cv::Mat& image) {
  if (!display) return;
  try {
    display(window, image);
  } catch (const cylmosaic::platform::DisplayLost& e) {
    // The mosaic does not need the windows: the run goes on without them.
    warn(std::string(e.what()) + "; previews off");
    display = nullptr;
  }
}
