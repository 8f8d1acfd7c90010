/*
 * Starts libvips at most once per process and wraps OpenCV pixels for it without a copy. The
 * started flag and thread limit are shared atomics, so a limit can be set before or after the
 * start.
 */
#include "platform/vips.h"

#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace cylmosaic::platform {

namespace {

std::atomic<int> threadLimit{0};  // 0: the library's own choice
std::atomic<bool> libraryStarted{false};

}  // namespace

void ensureVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    libraryStarted = VIPS_INIT("cylmosaic") == 0;
    // The flag is set before the limit is read; limitVipsThreads does the reverse, so a concurrent
    // limit is not lost.
    if (libraryStarted && threadLimit > 0) vips_concurrency_set(threadLimit);
  });
  // A failed start is not retried: later calls throw here again.
  if (!libraryStarted) throw std::runtime_error("libvips cannot start: " + std::string(vips_error_buffer()));
}

bool vipsStarted() { return libraryStarted; }

void limitVipsThreads(int threads) {
  // At least 1, since 0 means no limit was set.
  threadLimit = std::max(threads, 1);
  if (libraryStarted) vips_concurrency_set(threadLimit);
}

std::string vipsErrorText(const std::exception& error) {
  std::string text = error.what();
  for (char& c : text) {
    // "a\nb\n" becomes "a b " here, then "a b" below.
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  vips_error_clear();
  return text;
}

vips::VImage vipsView(const cv::Mat& canvas) {
  CV_Assert(canvas.type() == CV_8UC1 && canvas.step[1] == 1);
  ensureVips();
  // Rows may be padded: view the whole rows, then crop to the columns.
  const int stride = static_cast<int>(canvas.step[0]);
  const std::size_t bytes = canvas.step[0] * static_cast<std::size_t>(canvas.rows);
  vips::VImage rows = vips::VImage::new_from_memory(canvas.data, bytes, stride, canvas.rows, 1,
                                                    VIPS_FORMAT_UCHAR);
  // With 1000 columns and a stride of 1024, the crop drops the last 24 bytes of each row.
  return stride == canvas.cols ? rows : rows.crop(0, 0, canvas.cols, canvas.rows);
}

}  // namespace cylmosaic::platform
