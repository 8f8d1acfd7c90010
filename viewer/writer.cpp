// Writing viewer/ whole: the DeepZoom pyramid, the page and OpenSeadragon,
// staged in a temporary folder and renamed into place.

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "bounds/bounds.h"
#include "catalogue/errors.h"
#include "platform/isolated.h"
#include "platform/temporaries.h"
#include "platform/vips.h"
#include "viewer/constants.h"
#include "viewer/errors.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;

namespace cylmosaic::viewer {

namespace {

// Why `dir` is no OpenSeadragon copy; "" when it is one: its script a
// regular file (not a link) that names the library, its images a folder.
std::string openSeadragonProblem(const fs::path& dir) {
  std::error_code ec;
  const fs::path script = dir / kOpenSeadragonScript;
  const fs::file_status status = fs::symlink_status(script, ec);
  if (!fs::exists(status)) return "no " + std::string(kOpenSeadragonScript);
  if (!fs::is_regular_file(status)) return script.string() + " is not a regular file";
  std::ifstream in(script, std::ios::binary);
  std::string head(kOpenSeadragonProbeBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.empty()) return script.string() + " is empty";
  if (head.find(kOpenSeadragonName) == std::string::npos) {
    return script.string() + " is not OpenSeadragon's script (no \"" + kOpenSeadragonName + "\" in its first " +
           std::to_string(kOpenSeadragonProbeBytes) + " bytes)";
  }
  if (!fs::is_directory(fs::symlink_status(dir / kOpenSeadragonImages, ec))) {
    return "no " + std::string(kOpenSeadragonImages) + "/ folder";
  }
  return {};
}


// Copies the regular files below `from` to `to`, folders made as needed;
// links and anything else are not followed or copied.
void copyRegularFiles(const fs::path& from, const fs::path& to, std::error_code& ec) {
  fs::create_directories(to, ec);
  if (ec) return;
  for (fs::recursive_directory_iterator it(from, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return;
    const fs::path target = to / fs::relative(it->path(), from);
    if (fs::is_directory(status)) {
      fs::create_directories(target, ec);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target, ec);
    }
  }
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
  if (!ec) copyRegularFiles(from / kOpenSeadragonImages, to / kOpenSeadragonImages, ec);
  if (ec) fail(to, "cannot copy OpenSeadragon from " + from.string() + " (" + ec.message() + ")");
  if (fs::is_regular_file(fs::symlink_status(from / kOpenSeadragonLicence, ec))) {
    fs::copy_file(from / kOpenSeadragonLicence, to / kOpenSeadragonLicence, ec);
    if (ec) fail(to / kOpenSeadragonLicence, "cannot copy (" + ec.message() + ")");
  }
}

void writePyramid(const MosaicSource& mosaic, const fs::path& base, std::ostream* diagnostics) {
  const std::string suffix = "." + std::string(kTileFormat) + "[Q=" + std::to_string(kJpegQuality) + "]";
  // The image library writes in a process of its own: on a full disk its
  // folder writer can abort the process it runs in.
  const platform::IsolatedOutcome written = platform::runIsolated([&](platform::Notes& notes) {
    return bounds::writeWithImageLibraryThreads(
        {bounds::kPyramidThreadsPerWorker, bounds::kPyramidThreadsFixed},
        [&] {
          mosaic().dzsave(base.string().c_str(), vips::VImage::option()
                                                     ->set("tile_size", kTileSize)
                                                     ->set("overlap", kTileOverlap)
                                                     ->set("suffix", suffix.c_str())
                                                     ->set("skip_blanks", kBlankThreshold)
                                                     ->set("background", std::vector<double>{kBlankBackground}));
        },
        notes);
  });
  if (diagnostics) {
    for (const std::string& note : written.notes) {
      *diagnostics << "cylmosaic: note: " << base.parent_path().string() << ": " << note << std::endl;
    }
  }
  if (!written.failure.empty()) fail(base, "cannot write the tile pyramid (" + written.failure + ")");
}

}  // namespace

fs::path locateOpenSeadragon() {
  std::string looked;
  if (const char* set = std::getenv(kOpenSeadragonVariable); set && *set) {
    const std::string problem = openSeadragonProblem(set);
    if (problem.empty()) return set;
    throw ViewerError(set, "not an OpenSeadragon copy: " + problem + " (from $" + kOpenSeadragonVariable + ")");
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
    const std::string problem = openSeadragonProblem(c);
    if (problem.empty()) return c;
    looked += (looked.empty() ? "" : ", ") + c.string();
    // A copy that is there but broken says why.
    if (fs::exists(fs::symlink_status(c / kOpenSeadragonScript, ec))) looked += " (" + problem + ")";
  }
  throw ViewerError("", "OpenSeadragon not found (looked in " + looked +
                             "); scripts/deps fetches it, or set $" + kOpenSeadragonVariable);
}

void writeViewer(const vips::VImage& mosaic, const ViewerInput& input, const fs::path& outputDir,
                 const fs::path& openSeadragon) {
  writeViewer([&mosaic] { return mosaic; }, input, outputDir, openSeadragon, nullptr);
}

void writeViewer(const MosaicSource& mosaic, const ViewerInput& input, const fs::path& outputDir,
                 const fs::path& openSeadragon, std::ostream* diagnostics) {
  const fs::path base = outputDir.empty() ? fs::path(".") : outputDir;
  const fs::path target = base / kViewerDir;
  {
    // Only an earlier viewer (a folder) is replaced.
    std::error_code ec;
    const fs::file_status standing = fs::symlink_status(target, ec);
    if (fs::exists(standing) && !fs::is_directory(standing)) {
      fail(target, std::string(fs::is_symlink(standing) ? "a symbolic link" : "a file") +
                       " stands at this name, not an earlier viewer; it is left as it is and no viewer is written");
    }
  }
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
    writePyramid(mosaic, staging / kPyramidName, diagnostics);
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
  return writeRunOutputs([&mosaic] { return mosaic; }, records, summary, settings, frame, diagnostics);
}

bool writeRunOutputs(const MosaicSource& mosaic, const std::vector<RegistrationRecord>& records,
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
      writeViewer(mosaic, input, base, copy, &diagnostics);
      diagnostics << "cylmosaic: viewer written to " << (base / kViewerDir / kPageFile).string()
                  << std::endl;
    });
  }
  return ok;
}

}  // namespace cylmosaic::viewer
