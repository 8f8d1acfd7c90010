// Writing viewer/ whole: the DeepZoom pyramid, the page and OpenSeadragon,
// staged in a temporary folder and renamed into place.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "catalogue/errors.h"
#include "platform/temporaries.h"
#include "platform/vips.h"
#include "viewer/constants.h"
#include "viewer/errors.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;

namespace cylmosaic::viewer {

namespace {

bool holdsOpenSeadragon(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / kOpenSeadragonScript, ec) &&
         fs::is_directory(dir / kOpenSeadragonImages, ec);
}

[[noreturn]] void fail(const fs::path& path, const std::string& cause) {
  throw ViewerError(path.string(), cause);
}

void writeText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  out.close();
  if (!out) fail(file, "cannot write");
}

void copyOpenSeadragon(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (!ec) fs::copy_file(from / kOpenSeadragonScript, to / kOpenSeadragonScript, ec);
  if (!ec) fs::copy(from / kOpenSeadragonImages, to / kOpenSeadragonImages, fs::copy_options::recursive, ec);
  if (ec) fail(to, "cannot copy OpenSeadragon from " + from.string() + " (" + ec.message() + ")");
  if (fs::is_regular_file(from / kOpenSeadragonLicence, ec)) {
    fs::copy_file(from / kOpenSeadragonLicence, to / kOpenSeadragonLicence, ec);
    if (ec) fail(to / kOpenSeadragonLicence, "cannot copy (" + ec.message() + ")");
  }
}

void writePyramid(const vips::VImage& mosaic, const fs::path& base) {
  const std::string suffix = "." + std::string(kTileFormat) + "[Q=" + std::to_string(kJpegQuality) + "]";
  try {
    mosaic.dzsave(base.string().c_str(), vips::VImage::option()
                                             ->set("tile_size", kTileSize)
                                             ->set("overlap", kTileOverlap)
                                             ->set("suffix", suffix.c_str())
                                             ->set("skip_blanks", kBlankThreshold)
                                             ->set("background", std::vector<double>{kBlankBackground}));
  } catch (const vips::VError& e) {
    fail(base, "cannot write the tile pyramid (" + platform::vipsErrorText(e) + ")");
  }
}

}  // namespace

fs::path locateOpenSeadragon() {
  std::string looked;
  if (const char* set = std::getenv(kOpenSeadragonVariable); set && *set) {
    if (holdsOpenSeadragon(set)) return set;
    throw ViewerError(set, std::string("no ") + kOpenSeadragonScript + " with " + kOpenSeadragonImages +
                               "/ there (from $" + kOpenSeadragonVariable + ")");
  }
  std::vector<fs::path> candidates;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back(exe.parent_path() / kOpenSeadragonDir);
    candidates.push_back((exe.parent_path() / kInstalledOpenSeadragon).lexically_normal());
  }
#ifdef CYLMOSAIC_OPENSEADRAGON_BUILD_DIR
  candidates.emplace_back(CYLMOSAIC_OPENSEADRAGON_BUILD_DIR);
#endif
  for (const fs::path& c : candidates) {
    if (holdsOpenSeadragon(c)) return c;
    looked += (looked.empty() ? "" : ", ") + c.string();
  }
  throw ViewerError("", "OpenSeadragon not found (looked in " + looked +
                             "); scripts/deps fetches it, or set $" + kOpenSeadragonVariable);
}

void writeViewer(const vips::VImage& mosaic, const ViewerInput& input, const fs::path& outputDir,
                 const fs::path& openSeadragon) {
  platform::ensureVips();
  const fs::path base = outputDir.empty() ? fs::path(".") : outputDir;
  const fs::path target = base / kViewerDir;
  // The new viewer is built in a folder of a fresh name, made by mkdtemp:
  // nothing planted beside the output (a link, say) is ever written through.
  // A run ended by a signal takes its folders with it; those of a killed
  // run go now.
  const std::string stagingPrefix = std::string(".") + kViewerDir + ".tmp-";
  const std::string asidePrefix = std::string(".") + kViewerDir + ".old-";
  platform::sweepStaleTemporaryFolders(base.string(), {stagingPrefix, asidePrefix});
  std::string error;
  std::unique_ptr<platform::TemporaryFolder> stagingFolder =
      platform::TemporaryFolder::create(base.string(), stagingPrefix, error);
  if (!stagingFolder) fail(target, error);
  const fs::path staging = stagingFolder->path();
  std::error_code ec;
  try {
    writePyramid(mosaic, staging / kPyramidName);
    writeText(staging / kPageFile, pageHtml(input));
    copyOpenSeadragon(openSeadragon, staging / kOpenSeadragonDir);
    // Replace an earlier viewer: set it aside, move the new one in, drop the old.
    const bool hadOne = fs::exists(fs::symlink_status(target));
    std::unique_ptr<platform::TemporaryFolder> aside;
    fs::path previous;
    if (hadOne) {
      // An empty folder of a fresh name, which the rename replaces.
      aside = platform::TemporaryFolder::create(base.string(), asidePrefix, error);
      if (!aside) fail(target, error);
      previous = aside->path();
      fs::rename(target, previous, ec);
      if (ec) fail(target, "cannot move the earlier viewer aside (" + ec.message() + ")");
      aside->relock();
    }
    fs::rename(staging, target, ec);
    if (ec) {
      if (hadOne) {
        fs::rename(previous, target);
        aside->keep();
      }
      fail(target, "cannot rename " + staging.string() + " into place (" + ec.message() + ")");
    }
    stagingFolder->keep();
    aside.reset();  // the earlier viewer goes with it
  } catch (const std::runtime_error& e) {
    stagingFolder.reset();
    // Name the place the file would have had: the temporary folder is gone.
    std::string message = e.what();
    const std::string from = staging.string(), to = target.string();
    for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size())) {
      message.replace(at, from.size(), to);
    }
    throw ViewerError("", message);
  } catch (...) {
    stagingFolder.reset();
    throw;
  }
}

}  // namespace cylmosaic::viewer

namespace cylmosaic::viewer {

bool writeRunOutputs(const vips::VImage& mosaic, const std::vector<RegistrationRecord>& records,
                     const RunSummary& summary, const RunSettings& settings, const cv::Size& frame,
                     std::ostream& diagnostics) {
  const ViewerInput input = buildInput(records, summary, frame);
  const fs::path base = settings.outputDirectory;
  bool ok = true;
  auto attempt = [&](auto&& write) {
    try {
      write();
    } catch (const std::exception& e) {
      // The image library's messages run over several lines.
      diagnostics << "cylmosaic: error: " << oneLine(e.what()) << std::endl;
      ok = false;
    }
  };
  attempt([&] { writeOverview(mosaic, input, base / kOverviewFile); });
  if (settings.viewer) {
    attempt([&] {
      // Settings made in code may leave the copy to be found here.
      const fs::path copy = settings.openSeadragon.empty() ? locateOpenSeadragon() : settings.openSeadragon;
      writeViewer(mosaic, input, base, copy);
      diagnostics << "cylmosaic: viewer written to " << (base / kViewerDir / kPageFile).string()
                  << std::endl;
    });
  }
  return ok;
}

}  // namespace cylmosaic::viewer
