// The canvas as a libvips image, and the TIFF result written from it.

#include <sys/statvfs.h>
#include <vips/vips8>

#include <algorithm>
#include <stdexcept>

#include "bounds/bounds.h"
#include "platform/isolated.h"
#include "platform/temporaries.h"
#include "platform/vips.h"
#include "storage/canvas.h"
#include "storage/constants.h"
#include "storage/layout.h"
#include "storage/tiff_writer.h"

namespace cylmosaic::storage {

namespace {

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
  // A canvas on disk is written back and dropped from memory first: the
  // writer then faults in only the strips it reads.
  storage.flush();
  const platform::IsolatedOutcome written = platform::runIsolated([&](platform::Notes& said) {
    return bounds::writeWithImageLibraryThreads(
        {bounds::kTiffThreadsPerWorker, bounds::kTiffThreadsFixed},
        [&] {
          const cv::Mat& canvas = storage.mat();
          int reported = -1;
          tiff::RowSource source;
          source.size = canvas.size();
          source.rows = [&](int first, int last) {
            storage.useToRead(first, last);
            return canvas.ptr(first);
          };
          source.knownZero = [&](int first, int last) { return storage.knownZero(first, last); };
          source.done = [&](int row) {
            // The rows above are not read again.
            storage.dropCachedRowsAbove(row);
            const int percent = static_cast<int>(100LL * row / std::max(1, canvas.rows));
            if (percent != reported) platform::reportProgress(reported = percent);
          };
          tiff::WriteOptions options;
          if (pixelsPerMillimetre.x > 0 && pixelsPerMillimetre.y > 0) options.pixelsPerMillimetre = pixelsPerMillimetre;
          options.threads = std::clamp(vips_concurrency_get(), 1, kTiffDeflateThreads);
          const std::string failure = tiff::writePyramid(source, options, file->fd());
          if (!failure.empty()) throw std::runtime_error(failure);
          if (reported < 100) platform::reportProgress(100);
        },
        said);
  }, progress);
  if (notes) notes->insert(notes->end(), written.notes.begin(), written.notes.end());
  if (!written.failure.empty()) return "TIFF writing failed (" + written.failure + ")" + fullDiskNote(path);
  return file->commit();
}

}  // namespace cylmosaic::storage
