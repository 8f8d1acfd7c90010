// The one entry that runs the tool, and the one place that gives a run's
// outcomes and failures their exit status.

#include "app/run.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "app/exit_status.h"
#include "app/progress.h"
#include "bands/bands.h"
#include "bounds/bounds.h"
#include "catalogue/PointBase.h"
#include "catalogue/errors.h"
#include "global/camera.h"
#include "mosaic/stage_times.h"
#include "global/constants.h"
#include "platform/stale_outputs.h"
#include "storage/constants.h"
#include "storage/errors.h"
#include "viewer/constants.h"

namespace cylmosaic::app {

int exitStatusOf(const RunSummary& summary) {
  int status = kExitOk;
  if (!summary.composed) status = kExitNothingComposed;
  if (summary.skipped > 0 || summary.shadowed > 0) status = std::max(status, kExitMembersSkipped);
  // Global mode: a frame whose measured links were all dropped, blocks that
  // dropped links split, a broken ring or too many links dropped.
  if (summary.registrationTrouble) status = std::max(status, kExitMembersSkipped);
  if (summary.writeFailed) status = std::max(status, kExitWriteFailed);
  return status;
}

int exitStatusOf(const std::exception& error) {
  if (const auto* run = dynamic_cast<const RunError*>(&error)) {
    switch (run->failure()) {
      case Failure::BadInput:
        return kExitBadInput;
      case Failure::OutOfMemory:
        // Once the run has begun writing, logs and evaluation images are
        // there: the outputs are incomplete, whatever stopped it.
        return kExitWriteFailed;
      case Failure::OutputFailed:
        return kExitWriteFailed;
    }
  }
  // A calibration that does not fit is found before anything is written.
  if (dynamic_cast<const global::CameraFileError*>(&error) != nullptr) return kExitBadInput;
  if (const auto* canvas = dynamic_cast<const storage::StorageError*>(&error)) {
    // No room for the canvas file is found before anything is written.
    return canvas->kind() == storage::StorageError::Kind::NoRoom ? kExitBadInput : kExitWriteFailed;
  }
  // Anything else ends a run before it wrote: a library's rejection of its
  // input, or an allocation that failed while it read and checked it.
  return kExitBadInput;
}

namespace {

// A stage of the global mode that needs no catalogue, or the plan, which
// reads it and writes only its plan: no trace, no summary line.
int runStage(const RunSettings& settings, std::ostream& err) {
  try {
    const bands::StageRequest& r = settings.stage;
    if (r.stage == bands::Stage::Links) bands::runLinksStage(r.work, r.band, err);
    if (r.stage == bands::Stage::Solve) bands::runSolveStage(r.work, err);
    if (r.stage == bands::Stage::Compose) bands::runComposeStage(r.work, r.band, err);
    if (r.stage == bands::Stage::Plan) {
      std::ostringstream none;
      PointBase base(none, err);
      base.settings = settings;
      if (base.load(settings.inputDirectory) != 0) {
        err << "cylmosaic: error: " << settings.inputDirectory << ": no snapshots to plan" << std::endl;
        return kExitNothingComposed;
      }
      base.patternMatchTry(settings.requestedWidth, settings.requestedHeight);
    }
    return kExitOk;
  } catch (const std::exception& e) {
    const bool typed = dynamic_cast<const RunError*>(&e) != nullptr;
    err << "cylmosaic: error: " << (typed ? std::string(e.what()) : settings.stage.work.string() + ": " + oneLine(e.what()))
        << std::endl;
    return typed ? exitStatusOf(e) : kExitWriteFailed;
  }
}

std::string staleNote(const std::string& directory, const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "" : ", ") + name;
  return "cylmosaic: note: " + (directory.empty() ? std::string(".") : directory) +
         ": left from an earlier run, not describing this result: " + list;
}

}  // namespace

int runTool(const RunSettings& settings, std::ostream& trace, std::ostream& err) {
  if (settings.stage.stage != bands::Stage::All && settings.stage.stage != bands::Stage::Finish) {
    return runStage(settings, err);
  }
  const auto start = std::chrono::steady_clock::now();
  stages::reset();
  bool loaded = false;
  try {
    MessageBuffer messageBuffer(err);
    std::ostream messages(&messageBuffer);
    PointBase base(trace, messages);
    base.settings = settings;
    const std::string threadNote =
        bounds::limitThreadsToStartable(base.settings.threads, base.settings.overlap,
                                        bounds::threadsForWrites(settings.viewer, settings.overview,
                                                                 settings.format != storage::ResultFormat::Png));
    if (!threadNote.empty()) err << "cylmosaic: note: " << threadNote << std::endl;
    // A run already writing into the output directory turns this one away.
    base.holdOutputDirectory();
    base.load(settings.inputDirectory);
    loaded = true;
    trace << base.getPath(settings.lookupX, settings.lookupY) << '\n';

    const bool terminal = ::isatty(STDERR_FILENO) == 1 && &err == &std::cerr;
    ProgressLine line(err, base.points.size());
    if (terminal) {
      base.progress = [&line](std::size_t done, std::size_t group) { line.update(done, group); };
      messageBuffer.attach(&line);
    }
    const std::vector<std::string> outputNames{kResultFile, storage::kTiffResultFile, kReportFile,
                                               global::kLinksFile, viewer::kOverviewFile, viewer::kViewerDir};
    const std::vector<platform::OutputStamp> earlier =
        platform::stampOutputs(settings.outputDirectory.string(), outputNames);
    base.patternMatchTry(settings.requestedWidth, settings.requestedHeight);
    messageBuffer.attach(nullptr);
    line.finish();
    messages.flush();
    messageBuffer.finish();
    if (base.summary.resultWritten) {
      const std::vector<std::string> stale = platform::untouchedOutputs(settings.outputDirectory.string(), earlier);
      if (!stale.empty()) err << staleNote(settings.outputDirectory.string(), stale) << std::endl;
    }
    trace.flush();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    err << summaryLine(base.summary, seconds) << std::endl;
    if (settings.stageTimes) stages::print(err, base.summary.registered, seconds);
    return exitStatusOf(base.summary);
  } catch (const std::exception& e) {
    trace.flush();
    const auto* library = dynamic_cast<const cv::Exception*>(&e);
    const bool typed = dynamic_cast<const RunError*>(&e) != nullptr ||
                       dynamic_cast<const storage::StorageError*>(&e) != nullptr ||
                       dynamic_cast<const global::CameraFileError*>(&e) != nullptr;
    if (typed) {
      // Says already what failed, and where.
      err << "cylmosaic: error: " << e.what() << std::endl;
    } else if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr ||
               (library != nullptr && library->code == cv::Error::StsNoMem)) {
      err << "cylmosaic: error: " << settings.inputDirectory << ": "
          << bounds::failureCause(e, loaded ? "preparing the run" : "reading its sidecars") << std::endl;
    } else {
      err << "cylmosaic: error: " << oneLine(e.what()) << std::endl;
    }
    return exitStatusOf(e);
  }
}

}  // namespace cylmosaic::app
