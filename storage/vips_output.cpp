// The canvas as a libvips image, and the TIFF result written from it.

#include <sys/statvfs.h>
#include <vips/vips8>

#include <algorithm>

#include "bounds/bounds.h"
#include "platform/isolated.h"
#include "platform/temporaries.h"
#include "platform/vips.h"
#include "storage/canvas.h"
#include "storage/constants.h"
#include "storage/layout.h"

namespace cylmosaic::storage {

namespace {

struct ProgressState {
  CanvasStorage* storage = nullptr;
  int width = 1;
  int last = -1;
};

// The writer goes down the canvas a strip of tiles at a time: rows more
// than two strips above what it has done are not read again.
void onEval(VipsImage*, VipsProgress* progress, void* data) {
  auto* state = static_cast<ProgressState*>(data);
  if (progress->percent == state->last) return;
  state->last = progress->percent;
  const auto rowsDone = static_cast<long long>(progress->npels / state->width);
  state->storage->dropCachedRowsAbove(static_cast<int>(std::max(0LL, rowsDone - 2 * kTiffTile)));
  platform::reportProgress(progress->percent);
}

// Where a failed write's file system is (nearly) full, it says so: the
// image library's own text may not.
std::string fullDiskNote(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash);
  struct statvfs space {};
  if (::statvfs(dir.c_str(), &space) != 0) return {};
  const double available = static_cast<double>(space.f_bavail) * static_cast<double>(space.f_frsize);
  if (available >= kSpareDiskBytes) return {};
  return "; the file system of " + dir + " has " + byteText(available) + " free";
}

}  // namespace

vips::VImage canvasImage(CanvasStorage& storage) {
  platform::ensureVips();
  cv::Mat& canvas = storage.mat();
  if (storage.onDisk()) {
    storage.flush();
    // Read from the file, not through the mapping: libvips then maps small
    // windows of it as it goes instead of faulting in the whole canvas.
    VipsImage* image =
        vips_image_new_from_file_raw(storage.filePath().c_str(), canvas.cols, canvas.rows, 1, 0);
    if (!image) throw vips::VError();
    return vips::VImage(image);
  }
  return platform::vipsView(canvas);
}

std::string writeTiff(CanvasStorage& storage, const std::string& path, const WriteProgress& progress,
                      const cv::Point2d& pixelsPerMillimetre, std::vector<std::string>* notes) {
  std::string error;
  std::unique_ptr<platform::TemporaryFile> file = platform::TemporaryFile::create(path, error);
  if (!file) return error;
  // A canvas on disk is read from its file: every change is there first.
  storage.flush();
  const platform::IsolatedOutcome written = platform::runIsolated([&](platform::Notes& said) {
    ProgressState state;
    state.storage = &storage;
    return bounds::writeWithImageLibraryThreads(
        {bounds::kTiffThreadsPerWorker, bounds::kTiffThreadsFixed},
        [&] {
          vips::VImage image = canvasImage(storage);
          if (pixelsPerMillimetre.x > 0 && pixelsPerMillimetre.y > 0) {
            // A copy, so that the canvas's own image keeps its header.
            image = image.copy(vips::VImage::option()
                                   ->set("xres", pixelsPerMillimetre.x)
                                   ->set("yres", pixelsPerMillimetre.y));
          }
          state.width = std::max(1, image.width());
          state.last = -1;
          vips_image_set_progress(image.get_image(), TRUE);
          g_signal_connect(image.get_image(), "eval", G_CALLBACK(onEval), &state);
          image.tiffsave(file->path().c_str(),
                         vips::VImage::option()
                             ->set("tile", true)
                             ->set("tile_width", kTiffTile)
                             ->set("tile_height", kTiffTile)
                             ->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE)
                             ->set("pyramid", true)
                             ->set("bigtiff", true));
          // The last strip's evaluation may end before it reports all of it.
          if (state.last < 100) platform::reportProgress(100);
        },
        said);
  }, progress);
  if (notes) notes->insert(notes->end(), written.notes.begin(), written.notes.end());
  if (!written.failure.empty()) return "TIFF writing failed (" + written.failure + ")" + fullDiskNote(path);
  return file->commit();
}

}  // namespace cylmosaic::storage
