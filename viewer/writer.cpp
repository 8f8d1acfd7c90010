// Writing viewer/ whole: the DeepZoom pyramid, the page and OpenSeadragon,
// staged in a temporary folder and renamed into place.

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <json/json.h>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "bounds/bounds.h"
#include "catalogue/constants.h"
#include "catalogue/errors.h"
#include "platform/isolated.h"
#include "platform/temporaries.h"
#include "platform/vips.h"
#include "viewer/constants.h"
#include "viewer/errors.h"
#include "viewer/pyramid.h"
#include "viewer/replace.h"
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
  // A link whose target is gone still exists by its own status, so it is reported as no regular
  // file rather than as missing.
  if (!fs::exists(status)) return "no " + std::string(kOpenSeadragonScript);
  if (!fs::is_regular_file(status)) return script.string() + " is not a regular file";
  std::ifstream in(script, std::ios::binary);
  // The buffer is cut to what was really read, so a script shorter than the probe is searched over
  // its own bytes and not over the padding.
  std::string head(kOpenSeadragonProbeBytes, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  if (head.empty()) return script.string() + " is empty";
  if (head.find(kOpenSeadragonName) == std::string::npos) {
    return script.string() + " is not OpenSeadragon's script (no \"" + kOpenSeadragonName + "\" in its first " +
           std::to_string(kOpenSeadragonProbeBytes) + " bytes)";
  }
  // The status is the entry's own, so a link to a folder of images is refused just as a link in
  // place of the script is.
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
    // The part below `from` is kept: with `from` at lib/images, the entry lib/images/a/b.png goes
    // to a/b.png under `to`. The iterator gives a folder before its contents, so the folder's copy
    // is made before its files are copied.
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
  // Closing flushes what is still buffered, so a write that fails late, on a full disk for
  // instance, shows in the stream's state before the test below.
  out.close();
  if (!out) fail(file, "cannot write");
}

void copyOpenSeadragon(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (!ec) fs::copy_file(from / kOpenSeadragonScript, to / kOpenSeadragonScript, ec);
  if (!ec) copyRegularFiles(from / kOpenSeadragonImages, to / kOpenSeadragonImages, ec);
  if (ec) fail(to, "cannot copy OpenSeadragon from " + from.string() + " (" + ec.message() + ")");
  // The licence is optional: openSeadragonProblem does not ask for it, and a copy without one is
  // taken without an error. Once it is found, failing to copy it is an error.
  if (fs::is_regular_file(fs::symlink_status(from / kOpenSeadragonLicence, ec))) {
    fs::copy_file(from / kOpenSeadragonLicence, to / kOpenSeadragonLicence, ec);
    if (ec) fail(to / kOpenSeadragonLicence, "cannot copy (" + ec.message() + ")");
  }
}

void writePyramid(const MosaicSource& mosaic, const fs::path& base, std::ostream* diagnostics,
                  const pyramid::KnownZeroRows& knownZero) {
  // The image library writes in a process of its own: on a full disk its
  // writers can abort the process they run in.
  const platform::IsolatedOutcome written = platform::runIsolated([&](platform::Notes& notes) {
    // The source is called inside this callback, so the image is opened in the process that writes
    // the tiles and not in the caller's. The thread count is read there too, and is at least 1.
    return bounds::writeWithImageLibraryThreads(
        {bounds::kPyramidThreadsPerWorker, bounds::kPyramidThreadsFixed},
        [&] {
          pyramid::write(mosaic(), base, pyramid::viewerSettings(std::max(vips_concurrency_get(), 1)), knownZero);
        },
        notes);
  });
  // Notes are printed before the failure is looked at, so they reach the user even when the
  // pyramid could not be written.
  if (diagnostics) {
    for (const std::string& note : written.notes) {
      *diagnostics << "cylmosaic: note: " << base.parent_path().string() << ": " << note << std::endl;
    }
  }
  // A failure comes back as text and not as an exception; here it becomes one, which writeViewer's
  // handlers then see.
  if (!written.failure.empty()) fail(base, "cannot write the tile pyramid (" + written.failure + ")");
}

// A picture downscaled to at most kFrameCopySide pixels a side, as JPEG.
void copyPicture(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) fail(to.parent_path(), "cannot create (" + ec.message() + ")");
  try {
    // With no height given the box is a square of this side, so the longer side is the one
    // limited. VIPS_SIZE_DOWN keeps a picture that already fits at its own size.
    vips::VImage small = vips::VImage::thumbnail(from.string().c_str(), kFrameCopySide,
                                                 vips::VImage::option()->set("size", VIPS_SIZE_DOWN));
    small.jpegsave(to.string().c_str(), vips::VImage::option()->set("Q", kJpegQuality));
  } catch (const vips::VError& e) {
    fail(from, "cannot copy into the viewer (" + platform::vipsErrorText(e) + ")");
  }
}

// Swaps the ending of the last path component for `ending`, or adds it when there is none. The dot
// must come after the last slash: with ".jpg", "a/b.tif" gives "a/b.jpg", while "run.1/frame"
// gives "run.1/frame.jpg" and keeps the dot of its folder.
std::string withEnding(std::string path, const std::string& ending) {
  const std::size_t dot = path.rfind('.');
  const std::size_t slash = path.rfind('/');
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) path.erase(dot);
  return path + ending;
}

// The page's links of every frame: the snapshot, the evaluation images
// where they were written; copied into the viewer with `files.copyFrames`.
void linkFiles(ViewerInput& input, const fs::path& outputDir, const fs::path& staging,
               const PageFiles& files) {
  std::error_code ec;
  // Links are worked out from the place the page will have after the rename, not from the staging
  // folder. Both sides are made absolute first, because a relative and an absolute path have no
  // lexical relation. For a viewer at /d/out/viewer, the file /d/in/1.png becomes
  // "../../in/1.png".
  const fs::path viewerDir = fs::absolute(outputDir / kViewerDir, ec).lexically_normal();
  const fs::path evaluation = outputDir / kEvaluationDir;
  auto relative = [&](const fs::path& file) {
    return fs::absolute(file, ec).lexically_normal().lexically_relative(viewerDir).generic_string();
  };
  for (FrameMark& m : input.frames) {
    const std::string shown = pagePath(m.sidecarPath, files.inputDirectory);
    // The image is looked for beside the sidecar under its original path, so this must come before
    // the mark's path is replaced by the shortened one for the page.
    const fs::path image = withEnding(m.sidecarPath, std::string(".") + kImageEnding);
    if (fs::is_regular_file(image, ec)) {
      if (files.copyFrames) {
        // The copy keeps the folders of the shown path below the frames folder, and copyPicture
        // makes them. The link is relative to the viewer, so it still holds after staging is
        // renamed.
        const std::string copy = std::string(kFramesDir) + "/" + withEnding(shown, ".jpg");
        copyPicture(image, staging / copy);
        m.snapshotLink = copy;
      } else {
        m.snapshotLink = relative(image);
      }
    }
    m.sidecarPath = shown;
    if (!m.evaluated || m.number < 0) continue;
    const std::string number = std::to_string(m.number);
    // Each file name is paired with the field that takes its link: frame 12 has 12src.png for
    // sourceLink and 12dst.png for blendLink. A file that is not there leaves its link empty,
    // which means that it was not written.
    for (const auto& [name, link] : {std::pair<std::string, std::string*>{number + "src.png", &m.sourceLink},
                                     {number + "dst.png", &m.blendLink}}) {
      const fs::path file = evaluation / name;
      if (!fs::is_regular_file(file, ec)) continue;
      if (files.copyFrames) {
        const std::string copy = std::string(kFramesDir) + "/" + kEvaluationCopies + "/" + withEnding(name, ".jpg");
        copyPicture(file, staging / copy);
        *link = copy;
      } else {
        *link = relative(file);
      }
    }
  }
}

// links.js: the links of a global registration, read when a frame is inspected.
std::string linksScript(const ViewerInput& input) {
  // The text is a script that assigns one array, a row per link: first, second, x, y, confidence,
  // residual or null, status. A kept link without a residual reads
  // [0,1,12.500,-3.000,0.9000,null,"kept"].
  std::string text = "mosaicLinks = [";
  char row[256];
  for (std::size_t i = 0; i < input.links.size(); ++i) {
    const MarkLink& l = input.links[i];
    // The temporary string behind the residual lives until this whole statement ends, so its
    // pointer is valid during the call. The first two numbers are indexes into the marks, so the
    // page has to list the frames in the same order.
    std::snprintf(row, sizeof row, "%s[%d,%d,%.3f,%.3f,%.4f,%s,", i ? "," : "", l.first, l.second,
                  l.offset.x, l.offset.y, l.confidence,
                  l.hasResidual ? std::to_string(l.residual).c_str() : "null");
    text += row;
    // The status is appended outside the fixed buffer, so its length is not bound by it, and it is
    // quoted and escaped so that any quote in it cannot end the string early.
    text += Json::valueToQuotedString(l.status.c_str());
    text += ']';
  }
  return text + "];\n";
}

}  // namespace

// The test goes by whole components and does not touch the disk: /a/b/c is within /a/b, /a/bc is
// not, and a folder is within itself. When one path is absolute and the other relative there is no
// relation, and the answer is false.
bool isWithin(const fs::path& path, const fs::path& folder) {
  const fs::path rest = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rest.empty() && *rest.begin() != "..";
}

vips::VImage oneTurn(const vips::VImage& mosaic, int turnPixels) {
  const int width = mosaic.width();
  // A turn of zero or less, or one at least as wide as the mosaic, leaves nothing to fold, and the
  // image is returned as it is.
  if (turnPixels <= 0 || turnPixels >= width) return mosaic;
  const vips::VImage start = mosaic.crop(0, 0, turnPixels, mosaic.height());
  // At most one further turn is folded. For a width of 1000 and a turn of 700, columns 700 to 999
  // land on 0 to 299; for a width of 1500, columns 1400 and up are left out.
  const int tail = std::min(width - turnPixels, turnPixels);
  // The strip is padded with zeros to the turn's width, since both branches of the choice below
  // must have the same size; right of the strip an empty pixel simply stays zero.
  vips::VImage folded = mosaic.crop(turnPixels, 0, tail, mosaic.height())
                            .embed(0, 0, turnPixels, mosaic.height());
  // Where the turn's start has nothing yet, the columns past it show.
  return (start == 0).ifthenelse(folded, start);
}

std::vector<std::string> tileMaps(const fs::path& tilesDir, const cv::Size& size, int tileSize) {
  // The highest level is the smallest power of two that covers the longer side: 3000 pixels give
  // 12, as 4096 is the first to reach it, and so 13 levels counting level 0.
  int levels = 0;
  while ((1LL << levels) < std::max(size.width, size.height)) ++levels;
  std::vector<std::string> maps;
  for (int level = 0; level <= levels; ++level) {
    // Rounding up once from the full size gives the same side as halving and rounding up level by
    // level, so these sizes agree with the pyramid's own: 3000 is 1500 at level 11 and 375 at
    // level 9.
    const double scale = std::ldexp(1.0, level - levels);
    const int w = std::max(1, static_cast<int>(std::ceil(size.width * scale)));
    const int h = std::max(1, static_cast<int>(std::ceil(size.height * scale)));
    const long long cols = (w + tileSize - 1) / tileSize, rows = (h + tileSize - 1) / tileSize;
    // Four tiles share a digit, rounded up, so the last digit may have unused bits, which stay 0.
    std::vector<unsigned char> nibbles(static_cast<std::size_t>((cols * rows + 3) / 4), 0);
    std::error_code ec;
    // A level whose folder cannot be opened is not an error here: its digits stay 0, as for a
    // level without tiles.
    for (fs::directory_iterator it(tilesDir / std::to_string(level), ec), end; !ec && it != end;
         it.increment(ec)) {
      int x = 0, y = 0;
      // Tile files are named column_row with an ending; a name that does not start with two such
      // numbers is passed over. The range check after it keeps the bit inside the digits.
      if (std::sscanf(it->path().filename().c_str(), "%d_%d", &x, &y) != 2) continue;
      if (x < 0 || y < 0 || x >= cols || y >= rows) continue;
      // With 6 columns, tile 2_1 is bit 1 * 6 + 2 = 8, the lowest bit of the third digit.
      const long long bit = static_cast<long long>(y) * cols + x;
      nibbles[static_cast<std::size_t>(bit / 4)] |= static_cast<unsigned char>(1 << (bit % 4));
    }
    std::string hex;
    hex.reserve(nibbles.size());
    for (unsigned char n : nibbles) hex += "0123456789abcdef"[n];
    maps.push_back(hex);
  }
  return maps;
}

fs::path locateOpenSeadragon() {
  std::string looked;
  // A variable that is set decides alone: a broken copy there is an error, and the other places
  // are not tried in its stead. An empty value counts as not set.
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
  // The build tree's copy serves the programs built there (the tests, the
  // benchmarks); an installed tool uses its own and never a build tree.
  const fs::path buildCopy(CYLMOSAIC_OPENSEADRAGON_BUILD_DIR);
  // The build tree is resolved because the executable's path is already free of links, and the two
  // are compared by their text. When either path cannot be found out, the build copy is tried all
  // the same, after the others.
  std::error_code unresolved;
  const fs::path buildTree = fs::weakly_canonical(buildCopy.parent_path(), unresolved);
  if (ec || unresolved || isWithin(exe, buildTree)) candidates.push_back(buildCopy);
#endif
  // The first sound copy wins, so the order in which the candidates were added is their
  // precedence.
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

void writeViewer(const vips::VImage& mosaic, const ViewerInput& marks, const fs::path& outputDir,
                 const fs::path& openSeadragon, const PageFiles& files) {
  ViewerInput input = marks;
  // The tile maps are laid out from the canvas size, so marks that carry none take the image's
  // own.
  if (input.canvas.area() == 0) input.canvas = {mosaic.width(), mosaic.height()};
  writeViewer([&mosaic] { return mosaic; }, input, outputDir, openSeadragon, files, nullptr);
}

void writeViewer(const MosaicSource& mosaic, const ViewerInput& marks, const fs::path& outputDir,
                 const fs::path& openSeadragon, const PageFiles& files, std::ostream* diagnostics,
                 const std::function<bool(int first, int last)>& knownZeroRows) {
  const fs::path base = outputDir.empty() ? fs::path(".") : outputDir;
  const fs::path target = base / kViewerDir;
  {
    // Only an earlier viewer (a folder) is replaced.
    std::error_code ec;
    // The entry itself is examined, so a link is refused even when it leads to a folder.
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
  // Putting the earlier viewer back before anything new is built means that a failure further down
  // still leaves it at the target. It also lets replaceFolder find it there and treat it as the
  // one to replace.
  const std::string asidePrefix = std::string(".") + kViewerDir + ".old-";
  // A run ended while the earlier viewer was set aside: it goes back first.
  restoreSetAside(base, target, asidePrefix);
  platform::sweepStaleTemporaryFolders(base.string(), {stagingPrefix, asidePrefix});
  std::string error;
  // The staging folder is made in the same directory as the target because a rename cannot cross
  // file systems.
  std::unique_ptr<platform::TemporaryFolder> stagingFolder =
      platform::TemporaryFolder::create(base.string(), stagingPrefix, error);
  if (!stagingFolder) fail(target, error);
  // The path is kept apart from the folder object because the handlers below still need it after
  // that object is reset.
  const fs::path staging = stagingFolder->path();
  try {
    // One turn is shown: the pyramid is made of it where the library writes.
    const int turn = static_cast<int>(std::lround(marks.map.turnPixels));
    // This must be the size of the image oneTurn returns, since tileMaps derives its levels and
    // columns from it. A canvas 10000 wide with a turn of 7200 is shown as 7200; without a shorter
    // turn the full width stands.
    const cv::Size shown(turn > 0 && turn < marks.canvas.width ? turn : marks.canvas.width, marks.canvas.height);
    // Folding moves pixels along their own rows, so what is known about zero rows of the canvas
    // holds for the single turn as well.
    writePyramid([&mosaic, turn] {
      const vips::VImage whole = mosaic();
      return oneTurn(whole, std::min(turn, whole.width()));
    }, staging / kPyramidName, diagnostics, knownZeroRows);
    // linkFiles rewrites paths and links in the marks, so it works on a copy and the caller's
    // input stays unchanged.
    ViewerInput input = marks;
    // The maps are read from the folders on disk, so the pyramid must be written first; the page
    // text comes after both maps and links because it is made from them.
    input.tileMaps = tileMaps(staging / (std::string(kPyramidName) + "_files"), shown, kTileSize);
    linkFiles(input, base, staging, files);
    writeText(staging / kPageFile, pageHtml(input));
    writeText(staging / kMapFile, mapText(input.map));
    if (input.summary.global) writeText(staging / kLinksScript, linksScript(input));
    copyOpenSeadragon(openSeadragon, staging / kOpenSeadragonDir);
    // Replace an earlier viewer, never losing it (viewer/replace.h).
    const Replacement replaced = replaceFolder(staging, target, asidePrefix);
    if (!replaced.error.empty()) fail(target, replaced.error);
    // After an exchange the staging name holds the earlier viewer, which has to go. Otherwise the
    // staged folder itself was moved and nothing of it is left at that name.
    if (replaced.exchanged) {
      stagingFolder.reset();  // the earlier viewer, now at the staging folder's name
    } else {
      stagingFolder->keep();
    }
  } catch (const std::runtime_error& e) {
    stagingFolder.reset();
    // Name the place the file would have had: the temporary folder is gone.
    std::string message = e.what();
    const std::string from = staging.string(), to = target.string();
    // The search goes on behind the inserted text, so a replacement is not scanned again. A
    // message about viewer.tmp/index.html, say, then speaks of viewer/index.html.
    for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size())) {
      message.replace(at, from.size(), to);
    }
    throw ViewerError("", message);
  } catch (...) {
    // Exceptions that are not runtime errors, such as std::bad_alloc, keep their type and text,
    // but the staging folder is dropped for them too.
    stagingFolder.reset();
    throw;
  }
}

}  // namespace cylmosaic::viewer

namespace cylmosaic::viewer {

bool writeMap(const std::vector<RegistrationRecord>& records, const RunSummary& summary,
              const RunSettings& settings, const cv::Size& frame, const RunContext& context,
              std::ostream& diagnostics) {
  ViewerInput input = buildInput(records, summary, frame);
  const fs::path file = settings.outputDirectory / kMapFile;
  // An empty string means that the file was written. The text comes from the same mapText as the
  // viewer's own copy, but this function needs no viewer and builds its input afresh from the
  // records.
  const std::string failure = platform::writeFileAtomically(file.string(), mapText(mapOf(input, context, settings)));
  if (failure.empty()) return true;
  diagnostics << "cylmosaic: error: " << file.string() << ": " << failure << std::endl;
  return false;
}

bool writeRunOutputs(const vips::VImage& mosaic, const std::vector<RegistrationRecord>& records,
                     const RunSummary& summary, const RunSettings& settings, const cv::Size& frame,
                     std::ostream& diagnostics, const RunContext& context) {
  return writeRunOutputs([&mosaic] { return mosaic; }, records, summary, settings, frame, diagnostics, context);
}

bool writeRunOutputs(const MosaicSource& mosaic, const std::vector<RegistrationRecord>& records,
                     const RunSummary& summary, const RunSettings& settings, const cv::Size& frame,
                     std::ostream& diagnostics, const RunContext& context) {
  ViewerInput input = buildInput(records, summary, frame, context.global);
  // The map is made from the marks just built, and must be set before the outputs below:
  // writeViewer takes the width of a turn from it.
  input.map = mapOf(input, context, settings);
  const fs::path base = settings.outputDirectory;
  bool ok = true;
  // Each output is tried by itself, so an overview that fails is reported and does not keep the
  // viewer from being written; the result is false if either fails.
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
    // Looking for OpenSeadragon is part of the attempt, so a copy that cannot be found becomes a
    // line of diagnostics and not an exception to the caller.
    attempt([&] {
      // Settings made in code may leave the copy to be found here.
      const fs::path copy = settings.openSeadragon.empty() ? locateOpenSeadragon() : settings.openSeadragon;
      writeViewer(mosaic, input, base, copy, {settings.inputDirectory, settings.viewerFrames}, &diagnostics,
                  context.knownZeroRows);
      // writeViewer reports failure by throwing, so this line is reached only once the new viewer
      // stands at its place.
      diagnostics << "cylmosaic: viewer written to " << (base / kViewerDir / kPageFile).string()
                  << std::endl;
    });
  }
  return ok;
}

}  // namespace cylmosaic::viewer
