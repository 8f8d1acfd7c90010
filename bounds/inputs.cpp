// Inputs far larger than a snapshot, recognised before they are read.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bounds/bounds.h"

namespace cylmosaic::bounds {

namespace {

// Learns a PNG's declared size from its first 24 bytes, without decoding it, and separately weighs
// an image's pixel count against the working frame's. The byte helper serves both header fields:
// 0, 0, 3, 2 gives 770.
std::uint32_t bigEndian(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

bool pngDeclaredSize(const std::string& path, std::uint32_t& width, std::uint32_t& height) {
  // Signature, then the IHDR chunk: length 13, "IHDR", width, height.
  static constexpr unsigned char kHead[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                              0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here; the S_ISREG test then
  // turns it away before the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  unsigned char head[24] = {};
  const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                  ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                  std::memcmp(head, kHead, sizeof kHead) == 0;
  ::close(fd);
  // On failure width and height keep the caller's values.
  if (!ok) return false;
  width = bigEndian(head + 16);
  height = bigEndian(head + 20);
  return true;
}

// Products are taken in double, so large sides cannot overflow an int; an image exactly at the
// limit passes.
bool imageTooLarge(double width, double height, const cv::Size& frame) {
  const double framePixels = static_cast<double>(frame.width) * frame.height;
  return width * height > kMaxImageToFramePixels * framePixels;
}

}  // namespace cylmosaic::bounds
