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

// Writes images on a worker thread, in the order given, with the result
// ignored as for writeImage. Images are held by reference count: callers
// must not change them afterwards. At most a few writes wait at a time; a
// write to a file that is still queued replaces the queued image, so only
// the newest is written. Nothing the worker meets escapes it: the first
// exception of a write is kept for finish().
class ImageWriter {
 public:
  using WriteFunction = std::function<bool(const std::string& path, const cv::Mat& image)>;

  explicit ImageWriter(WriteFunction writeFunction = writeImage);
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
