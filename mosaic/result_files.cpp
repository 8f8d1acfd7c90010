// Where the canvas lives (the heap or a file on disk) and the result files
// written from it.

#include <chrono>
#include <sstream>

#include "catalogue/PointBase.h"
#include "catalogue/errors.h"
#include "mosaic/geometry.h"
#include "mosaic/output.h"
#include "platform/resources.h"
#include "platform/temporaries.h"
#include "storage/canvas.h"
#include "storage/constants.h"
#include "storage/layout.h"
#include "viewer/map.h"

using namespace cylmosaic;

namespace {

std::string directoryText(const std::filesystem::path& dir) {
  return dir.empty() ? std::string(".") : dir.string();
}

// The canvas file's directory: --scratch-dir, or the output directory.
std::filesystem::path scratchOf(const RunSettings& settings) {
  return settings.scratchDirectory.empty() ? settings.outputDirectory : settings.scratchDirectory;
}

// The folder a directory that may not exist yet would be made in: the
// directory itself, or the nearest folder above it that is there ("" for
// the working directory, where a relative path without a parent starts).
std::filesystem::path nearestFolder(std::filesystem::path dir) {
  std::error_code ec;
  while (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    const std::filesystem::path parent = dir.parent_path();
    if (parent == dir) break;
    dir = parent;
  }
  return dir;
}

}  // namespace

bool PointBase::canvasGoesToDisk(double bytes) const {
  return storage::goesToDisk(bytes, memoryBudget_);
}

void PointBase::checkCanvasRoom(double rows, double cols, const std::string& source) {
  // The output directory is made only once the input has been read: until
  // then its room is that of the nearest folder that is there.
  const std::filesystem::path scratch = nearestFolder(scratchOf(settings));
  const std::string shortfall = storage::roomShortfall(scratch.string(), rows * cols);
  if (shortfall.empty()) return;
  std::ostringstream s;
  s << "canvas of " << numberText(cols) << " x " << numberText(rows) << " pixels (" << storage::byteText(rows * cols)
    << ", over the memory budget of " << storage::byteText(memoryBudget_)
    << ") cannot go to disk; footprint " << numberText(rectWidth) << " x " << numberText(rectHeight)
    << ", largest depth " << numberText(extent[3]) << ": " << shortfall;
  throw fileError(source, s.str());
}

std::unique_ptr<storage::CanvasStorage> PointBase::makeCanvas(const cv::Size& size) {
  const std::filesystem::path scratch = scratchOf(settings);
  // Canvas files of runs that were killed: the file system wants its room
  // back before a new one is sized.
  const int stale = storage::sweepStaleCanvasFiles(scratch.string());
  if (stale > 0) {
    diagnostics_ << "cylmosaic: note: removed " << stale << " canvas file"
                 << (stale == 1 ? "" : "s") << " left by an earlier run in "
                 << directoryText(scratch) << std::endl;
  }
  const double bytes = static_cast<double>(storage::canvasBytes(size.height, size.width));
  std::unique_ptr<storage::CanvasStorage> storage;
  if (canvasGoesToDisk(bytes)) {
    storage = storage::CanvasStorage::onDisk(size, scratch.string());
    diagnostics_ << "cylmosaic: note: the " << storage::byteText(bytes)
                 << " canvas is over the memory budget; it lives in " << storage->filePath()
                 << std::endl;
  } else {
    storage = storage::CanvasStorage::inMemory(size);
  }
  summary.canvasOnDisk = storage->onDisk();
  // Both steps write only rows they have used first: the rows never used
  // stay zero and the TIFF writer need not read them.
  storage->trackWrites();
  canvas = storage->mat();
  return storage;
}

void PointBase::writeResult(storage::CanvasStorage& storage, const PngWriter& writePng) {
  const std::string path = outputPath(kResultFile);
  summary.resultPath = path;
  const std::string failure = summary.canvasOnDisk ? storage::writePng(storage, path)
                              : writePng          ? writePng(path)
                                                  : platform::writePngAtomically(path, canvas);
  if (failure.empty()) {
    summary.resultWritten = true;
  } else {
    summary.writeFailed = true;
    diagnostics_ << "cylmosaic: error: " << path << ": " << failure << std::endl;
  }
}

void PointBase::writeResultFiles(storage::CanvasStorage& storage, const PngWriter& writePng) {
  const auto start = std::chrono::steady_clock::now();
  const storage::FormatChoice choice =
      storage::chooseFormats(settings.format, canvas.rows, canvas.cols);
  const std::string tiffPath = outputPath(storage::kTiffResultFile);
  if (choice.switched) {
    diagnostics_ << "cylmosaic: note: the " << canvas.cols << " x " << canvas.rows
                 << " canvas is too large for PNG (at most "
                 << static_cast<long long>(storage::kMaxPngSide) << " rows and columns); writing "
                 << tiffPath << " instead" << std::endl;
  }
  if (choice.png) writeResult(storage, writePng);
  if (choice.tiff && choice.png && !summary.resultWritten) {
    // The two are one result: a TIFF beside an earlier PNG (and an earlier
    // registration.csv) would describe another run than they do.
    diagnostics_ << "cylmosaic: error: " << tiffPath
                 << ": not written, as the PNG beside it could not be written; the earlier results stay as they were"
                 << std::endl;
  } else if (choice.tiff) {
    if (!choice.png) summary.resultPath = tiffPath;
    // The half-written TIFF of a run that was killed while writing it.
    platform::sweepStaleTemporaries(settings.outputDirectory.string(), {storage::kTiffResultFile});
    storage::WriteProgress report;
    if (progress) {
      report = [this, &tiffPath](int percent) {
        diagnostics_ << "\rwriting " << tiffPath << ": " << percent << " %\x1b[K" << std::flush;
      };
    }
    std::vector<std::string> notes;
    const std::string failure = storage::writeTiff(
        storage, tiffPath, report,
        viewer::physicalResolution(settings.diameter, geometry::pixelScale(frameWidth, rectWidth),
                                   geometry::pixelScale(frameHeight, rectHeight)),
        &notes);
    if (progress) diagnostics_ << "\n" << std::flush;
    for (const std::string& note : notes) diagnostics_ << "cylmosaic: note: " << tiffPath << ": " << note << std::endl;
    if (failure.empty()) {
      summary.tiffPath = tiffPath;
      summary.resultWritten = summary.resultWritten || !choice.png;
    } else {
      summary.writeFailed = true;
      diagnostics_ << "cylmosaic: error: " << tiffPath << ": " << failure << std::endl;
    }
  }
  summary.writeSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
