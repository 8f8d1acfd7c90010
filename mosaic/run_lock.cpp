// The run's hold on its output directory.

#include <filesystem>

#include "catalogue/PointBase.h"
#include "catalogue/errors.h"
#include "platform/run_lock.h"

using namespace cylmosaic;

// Takes the output directory's lock once and keeps it in runLock_; a later call then returns at
// once, while a lock held by another throws.
void PointBase::holdOutputDirectory() {
  if (runLock_) return;
  std::error_code ec;
  if (!settings.outputDirectory.empty() && !std::filesystem::is_directory(settings.outputDirectory, ec)) {
    return;  // made later, and held then
  }
  platform::RunLock::Outcome taken = platform::RunLock::take(settings.outputDirectory.string());
  if (taken.heldByAnother) {
    throw RunError(Failure::BadInput, platform::lockRefusal(settings.outputDirectory.string(), taken.holder));
  }
  // Set only here, so after the early return above a later call tries again.
  runLock_ = std::move(taken.lock);
}
