// The peak memory of a run, from its parts.

#include <algorithm>
#include <cstdio>
#include <new>

#include "bounds/bounds.h"
#include "catalogue/errors.h"

namespace cylmosaic::bounds {

// Adds up a run's memory estimate and words the messages about it. estimatePeak fills the parts
// from pixel counts, peakBytes combines them, and memoryShortfall compares the result with the
// limit. The walk and the result writer never count together: with a walk of 200 MB and a writer
// of 300 MB, only the 300 is added.
double peakBytes(const PeakParts& parts) {
  // Global registration's tables stay through the walk and the write.
  const double walk = parts.searchWindows + parts.frames + parts.queuedImages;
  return parts.canvas + parts.registration + std::max(walk, parts.resultWriter) + parts.base;
}

double tiffWriterBytes(double cols) { return cols * kTiffWriterBytesPerColumn; }

// Leaves registration and resultWriter at 0; a caller that wants them counted sets them
// afterwards. A 770 x 605 frame adds 465,850 * 16 bytes, about 7.1 MB.
PeakParts estimatePeak(double canvasBytes, const cv::Size& frame, const cv::Size& window,
                       bool writeBehind) {
  const double framePixels = static_cast<double>(frame.width) * frame.height;
  const double windowPixels = static_cast<double>(window.width) * window.height;
  PeakParts parts;
  parts.canvas = canvasBytes;
  parts.searchWindows = windowPixels * kWindowBytesPerPixel;
  parts.frames = framePixels * kFrameBytesPerPixel;
  if (writeBehind) parts.queuedImages = windowPixels * kQueuedBytesPerWindowPixel;
  parts.base = kBaseBytes;
  return parts;
}

std::string memoryShortfall(const PeakParts& parts, double usable, const std::string& usableSource) {
  const double peak = peakBytes(parts);
  // A peak equal to the limit still fits.
  if (usable <= 0 || peak <= usable) return {};
  return "needs about " + megabytes(peak) + " at its peak (canvas " + megabytes(parts.canvas) +
         ", search windows " + megabytes(parts.searchWindows) + ", frames " +
         megabytes(parts.frames) + ", queued images " + megabytes(parts.queuedImages) +
         ", libraries and threads " + megabytes(parts.base) +
         (parts.registration > 0 ? ", global registration " + megabytes(parts.registration) : std::string()) +
         (parts.resultWriter > 0 ? "; then the TIFF writer " + megabytes(parts.resultWriter) : std::string()) +
         "), more than the " +
         megabytes(usable) + " this process may use (" + usableSource + ")";
}

std::string sizeText(const cv::Size& size) {
  return std::to_string(size.width) + " x " + std::to_string(size.height);
}

// The pointer casts yield null on a mismatch instead of throwing. For a cv::Exception the bare err
// text is used, because what() also carries the source location.
std::string failureCause(const std::exception& e, const std::string& doing) {
  const auto* library = dynamic_cast<const cv::Exception*>(&e);
  if (dynamic_cast<const std::bad_alloc*>(&e) || (library && library->code == cv::Error::StsNoMem)) {
    return "out of memory while " + doing;
  }
  return oneLine(library ? library->err : std::string(e.what())) + " while " + doing;
}

std::string megabytes(double bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%.1f MB", bytes / (1 << 20));
  return text;
}

}  // namespace cylmosaic::bounds
