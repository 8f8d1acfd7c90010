#include "platform/library_messages.h"

#include <dlfcn.h>
#include <png.h>

#include <cstdlib>
#include <opencv2/core/utils/logger.hpp>

namespace cylmosaic::platform {

void quietImageLibraries() {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
}

}  // namespace cylmosaic::platform

// OpenCV creates its PNG readers without handlers of its own, so libpng
// prints each warning and error on standard error before the reader fails.
// This definition stands in front of libpng's (the executable is searched
// first) and hands the reader silent handlers; an error still ends the
// read, by libpng's own long jump, so the frame is reported unreadable.
namespace {

[[noreturn]] void silentError(png_structp png, png_const_charp) {
  using Jump = void (*)(png_const_structrp, int);
  static const Jump jump = reinterpret_cast<Jump>(::dlsym(RTLD_DEFAULT, "png_longjmp"));
  if (jump) jump(png, 1);
  std::abort();  // unreachable: png_longjmp does not return
}

void silentWarning(png_structp, png_const_charp) {}

}  // namespace

extern "C" png_structp png_create_read_struct(png_const_charp version, png_voidp errorPointer,
                                              png_error_ptr onError, png_error_ptr onWarning) {
  using Create = png_structp (*)(png_const_charp, png_voidp, png_error_ptr, png_error_ptr);
  static const Create next = reinterpret_cast<Create>(::dlsym(RTLD_NEXT, "png_create_read_struct"));
  if (!next) return nullptr;
  return next(version, errorPointer, onError ? onError : silentError,
              onWarning ? onWarning : silentWarning);
}
