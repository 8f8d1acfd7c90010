#include "platform/vips.h"

#include <vips/vips8>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>

namespace cylmosaic::platform {

namespace {

std::atomic<int> threadLimit{0};  // 0: the library's own choice
std::atomic<bool> vipsStarted{false};

}  // namespace

void ensureVips() {
  static std::once_flag once;
  std::call_once(once, [] {
    vipsStarted = VIPS_INIT("cylmosaic") == 0;
    if (vipsStarted && threadLimit > 0) vips_concurrency_set(threadLimit);
  });
  if (!vipsStarted) throw std::runtime_error("libvips cannot start: " + std::string(vips_error_buffer()));
}

void limitVipsThreads(int threads) {
  threadLimit = std::max(threads, 1);
  if (vipsStarted) vips_concurrency_set(threadLimit);
}

std::string vipsErrorText(const std::exception& error) {
  std::string text = error.what();
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  vips_error_clear();
  return text;
}

}  // namespace cylmosaic::platform
