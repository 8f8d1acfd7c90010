#include "storage/png_stream.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>

namespace cylmosaic::storage {

namespace {

// Rows read between two calls of `ahead`, and bytes handed on at a time.
constexpr int kRowsPerBand = 256;
constexpr std::size_t kSinkBytes = std::size_t{1} << 20;

struct Output {
  const std::function<std::string(const std::string&)>* sink = nullptr;
  std::string pending;
  std::string failure;

  void flush() {
    if (pending.empty() || !failure.empty()) return;
    failure = (*sink)(pending);
    pending.clear();
  }
};

void writeBytes(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  out->pending.append(reinterpret_cast<const char*>(data), length);
  if (out->pending.size() >= kSinkBytes) out->flush();
}

void flushNothing(png_structp) {}

void onError(png_structp png, png_const_charp message) {
  auto* out = static_cast<Output*>(png_get_io_ptr(png));
  if (out->failure.empty()) out->failure = std::string("PNG encoding failed (") + message + ")";
  png_longjmp(png, 1);
}

void onWarning(png_structp, png_const_charp) {}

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
    for (int top = 0; top < image.rows && out.failure.empty(); top += kRowsPerBand) {
      const int bottom = std::min(image.rows, top + kRowsPerBand);
      if (ahead) ahead(top, bottom);
      for (int y = top; y < bottom; ++y) png_write_row(png, image.ptr(y));
    }
    if (out.failure.empty()) png_write_end(png, info);
  }
  png_destroy_write_struct(&png, &info);
  out.flush();
  return out.failure;
}

}  // namespace cylmosaic::storage
