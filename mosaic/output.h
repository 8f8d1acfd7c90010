#pragma once
// Evaluation images: written as cv::imwrite writes them, in turn or
// behind on a worker thread.

#include <opencv2/core.hpp>

#include <functional>
#include <memory>
#include <string>

namespace cylmosaic::output {

// cv::imwrite that reports failure by its result only, never by throwing.
bool writeImage(const std::string& path, const cv::Mat& image);

// Writes images on worker threads, with the result ignored as for
// writeImage. Images are held by reference count: callers must not change
// them afterwards. One worker writes in the order given; several encode
// different files at once (each file's bytes are the same either way), and
// never two writes of one file at a time, so the newest image of a file is
// the last written. At most a few writes wait per worker; a write to a file
// that is still queued replaces the queued image, so only the newest is
// written. Nothing a worker meets escapes it: the first exception of a
// write is kept for finish(). Throws std::system_error when not even one
// worker can be started (fewer than asked for are used as they are).
class ImageWriter {
 public:
  using WriteFunction = std::function<bool(const std::string& path, const cv::Mat& image)>;

  explicit ImageWriter(WriteFunction writeFunction = writeImage, int workers = 1);
  ~ImageWriter();  // finishes every queued write
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;

  void write(const std::string& path, const cv::Mat& image);

  // Finishes every queued write and stops the worker. Returns the first
  // write that threw, as "<path>: <cause>", or an empty string.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace cylmosaic::output
