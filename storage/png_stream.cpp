#include "storage/png_stream.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <exception>
#include <new>

namespace cylmosaic::storage {

namespace {

// Rows read between two calls of `ahead`, and bytes handed on at a time.
constexpr int kRowsPerBand = 256;
constexpr std::size_t kSinkBytes = std::size_t{1} << 20;

// libpng is C: no exception may pass through its frames, and its long
// jump out of an error may skip no destructor. What the callbacks throw is
// kept here and reported once libpng is done.
struct Output {
  const std::function<std::string(const std::string&)>* sink = nullptr;
  std::string pending;
  std::string failure;
  std::exception_ptr thrown;

  bool failed() const { return !failure.empty() || thrown; }

  // Hands the pending bytes on; false when that failed. Never throws.
  bool flush() noexcept {
    if (pending.empty() || failed()) return !failed();
    try {
      failure = (*sink)(pending);
      pending.clear();
    } catch (...) {
      thrown = std::current_exception();
    }
    return !failed();
  }
};

void writeBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  bool ok = true;
  try {
    out->pending.append(reinterpret_cast<const char*>(data), length);
  } catch (...) {
    out->thrown = std::current_exception();
    ok = false;
  }
  if (ok && out->pending.size() >= kSinkBytes) ok = out->flush();
  // Every object of this frame is gone: the jump skips nothing.
  if (!ok) png_longjmp(png, 1);
}

void flushNothing(png_structp) {}

void onError(png_structp png, png_const_charp message) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  if (!out->failed()) {
    try {
      out->failure = std::string("PNG encoding failed (") + message + ")";
    } catch (...) {
      out->thrown = std::current_exception();
    }
  }
  png_longjmp(png, 1);
}

std::string describe(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return "PNG encoding failed (out of memory)";
  } catch (const std::exception& e) {
    return std::string("PNG encoding failed (") + e.what() + ")";
  } catch (...) {
    return "PNG encoding failed (an unknown exception)";
  }
}

void onWarning(png_structp, png_const_charp) {}

// Between setjmp and its jumps: what `ahead` throws is kept, not let through.
void callAhead(const RowsAhead& ahead, int top, int bottom, Output& out) noexcept {
  try {
    ahead(top, bottom);
  } catch (...) {
    out.thrown = std::current_exception();
  }
}

}  // namespace

std::string encodePngRows(const cv::Mat& image, const RowsAhead& ahead,
                          const std::function<std::string(const std::string& bytes)>& sink) {
  if (image.type() != CV_8UC1 || image.empty()) return "PNG encoding failed (not an 8-bit gray image)";
  Output out;
  out.sink = &sink;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &out, onError, onWarning);
  if (!png) return "PNG encoding failed (out of memory)";
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return "PNG encoding failed (out of memory)";
  }
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_write_fn(png, &out, writeBytes, flushNothing);
    // What the image library's encoder sets when given no parameters.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    png_set_compression_level(png, Z_BEST_SPEED);
    png_set_compression_strategy(png, Z_RLE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(image.cols), static_cast<png_uint_32>(image.rows),
                 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int top = 0; top < image.rows && !out.failed(); top += kRowsPerBand) {
      const int bottom = std::min(image.rows, top + kRowsPerBand);
      if (ahead) callAhead(ahead, top, bottom, out);
      if (out.failed()) break;
      for (int y = top; y < bottom; ++y) png_write_row(png, image.ptr(y));
    }
    if (!out.failed()) png_write_end(png, info);
  }
  png_destroy_write_struct(&png, &info);
  out.flush();
  return out.thrown ? describe(out.thrown) : out.failure;
}

}  // namespace cylmosaic::storage
