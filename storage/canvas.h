#pragma once
// The canvas's storage and its large-image output.
//
// A canvas is a cv::Mat of one byte per pixel with rows of exactly `cols`
// bytes, whoever owns the memory: the heap, or, for a canvas larger than the
// memory budget, a shared mapping of a file on disk (reserved in full before
// the walk, so that a full disk cannot stop the run halfway). Bands of the
// file that the walk has left behind go back to the file as it moves on, so
// neither the process nor the page cache grows with the canvas; reading a
// released band reads it back in.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vips {
class VImage;
}

namespace cylmosaic::storage {

class CanvasStorage {
 public:
  // An all-zero canvas on the heap.
  static std::unique_ptr<CanvasStorage> inMemory(const cv::Size& size);
  // An all-zero canvas in a new file in `directory` ("" for the working
  // directory). Throws StorageError (NoRoom) with the text of
  // roomShortfall() when there is no room for it, (FileFailed) when the file
  // cannot be made.
  static std::unique_ptr<CanvasStorage> onDisk(const cv::Size& size, const std::string& directory);

  ~CanvasStorage();  // unmaps and removes the file
  CanvasStorage(const CanvasStorage&) = delete;
  CanvasStorage& operator=(const CanvasStorage&) = delete;

  // The canvas: a header onto the storage's pixels.
  cv::Mat& mat() { return canvas_; }
  bool onDisk() const { return mapped_ != nullptr; }
  // The canvas file; empty for a heap canvas.
  const std::string& filePath() const;
  std::uint64_t bytes() const;

  // The walk is about to read and write rows [firstRow, lastRow). Their
  // bands count as in use; beyond the resident bound, the bands used least
  // recently are written back and dropped from memory and the page cache
  // (nothing more for a heap canvas). The rows count as written.
  void use(int firstRow, int lastRow);
  // The same for a reader: the rows do not count as written.
  void useToRead(int firstRow, int lastRow);
  // From now on every write into the canvas goes through use() first (the
  // canvas is all zero until then). Until this is called nothing is known.
  void trackWrites();
  // Whether rows [firstRow, lastRow) are known to be zero: writes are
  // tracked and none of the rows' blocks (kWrittenBlockRows) was used.
  bool knownZero(int firstRow, int lastRow) const;
  // Writes every changed page to the file and drops the pages from memory:
  // what a reader of the file sees is then the canvas. Nothing for a heap
  // canvas. Throws StorageError (FileFailed) on an I/O error.
  void flush();
  // Drops the file's cached pages above `row` from the page cache, and the
  // bands wholly above it from memory: for a reader that has passed them
  // (through useToRead or a mapping of its own, whose pages stay). Nothing
  // for a heap canvas.
  void dropCachedRowsAbove(int row);
  // Bands written back and dropped so far.
  std::size_t releasedBands() const { return released_; }

 private:
  struct File;
  CanvasStorage() = default;
  void release(std::size_t band);
  void keepResident(int firstRow, int lastRow);

  cv::Mat canvas_;
  std::unique_ptr<File> file_;
  unsigned char* mapped_ = nullptr;
  std::uint64_t mappedBytes_ = 0;
  std::vector<std::pair<std::size_t, std::uint64_t>> resident_;  // band, last use
  std::uint64_t tick_ = 0;
  std::size_t released_ = 0;
  std::uint64_t droppedBelow_ = 0;  // bytes of the file already dropped from the page cache
  bool tracked_ = false;
  std::vector<bool> written_;  // per block of kWrittenBlockRows rows, once tracked
};

// Why a canvas file of `bytes` cannot go into `directory` ("" for the
// working directory): too little free space, a memory file system, or too
// little address space for its mapping; "" when it can. The text names the
// directory and the sizes.
std::string roomShortfall(const std::string& directory, double bytes);

// Removes canvas files that runs killed without a chance to clean up left in
// `directory`; files of live runs stay. Returns how many were removed.
int sweepStaleCanvasFiles(const std::string& directory);

// The canvas as a libvips image: read from the canvas file after a flush
// when it is on disk, the heap pixels without a copy otherwise. The image
// reads the storage's pixels: keep the storage alive while it is in use.
vips::VImage canvasImage(CanvasStorage& storage);

// Writes the canvas to `path` as the image library writes a PNG (the same
// bytes), row by row, so that a canvas on disk is read band by band and
// released behind; through a temporary file renamed into place. "" or the
// cause.
std::string writePng(CanvasStorage& storage, const std::string& path);

// Percent done of a long write.
using WriteProgress = std::function<void(int percent)>;

// Writes the canvas to `path` as a tiled (256 x 256), deflate-compressed,
// pyramidal BigTIFF (storage/tiff_writer.h) through a temporary file
// beside it that is renamed into place: the whole file or nothing. Rows
// known to be zero (knownZero) are not read, and every all-zero tile is
// stored once. The write runs in a process of its own where it can
// (platform/isolated.h): a crash there is a failure like any other. "" or
// the cause; notes on the way (fewer threads) are added to `notes`. A
// positive `pixelsPerMillimetre` (columns, rows) is stored as its
// resolution.
std::string writeTiff(CanvasStorage& storage, const std::string& path, const WriteProgress& progress,
                      const cv::Point2d& pixelsPerMillimetre = {}, std::vector<std::string>* notes = nullptr);

}  // namespace cylmosaic::storage
