// Fuzz target: arbitrary bytes as a snapshot image, through frame preparation
// at the run's working frame size (770 x 605). A PNG whose chunk checksums
// do not match is prepared a second time with them made right.
//
// The frame comes out prepared (8-bit gray of exactly that size) or empty,
// and the member would then be skipped with a warning. A crash, a hang, an
// oversized allocation or a sanitizer report is a finding.

#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <string>
#include <vector>

#include "catalogue/constants.h"
#include "scratch.h"
#include "mosaic/frame.h"

namespace {

const cv::Size kFrameSize(cylmosaic::kRequestedFrameWidth, cylmosaic::kRequestedFrameHeight);


// The decoders live in libraries built without coverage, so every input
// looks alike to the fuzzer and the seeds of all but a few formats would be
// dropped. A branch per format family and outcome keeps one of each.
enum class Family { Png, Jpeg, Bmp, Tiff, Webp, Pxm, Other };

Family familyOf(const std::uint8_t* data, std::size_t size) {
  auto starts = [&](const char* magic, std::size_t n) {
    return size >= n && std::memcmp(data, magic, n) == 0;
  };
  if (starts("\x89PNG", 4)) return Family::Png;
  if (starts("\xff\xd8", 2)) return Family::Jpeg;
  if (starts("BM", 2)) return Family::Bmp;
  if (starts("II*", 3) || starts("MM\0*", 4)) return Family::Tiff;
  if (starts("RIFF", 4)) return Family::Webp;
  if (size >= 2 && data[0] == 'P' && data[1] >= '1' && data[1] <= '7') return Family::Pxm;
  return Family::Other;
}

volatile int preparedCount[7];
volatile int emptyCount[7];

template <int Slot>
void count(bool prepared) {
  if (prepared) {
    preparedCount[Slot] = preparedCount[Slot] + 1;
  } else {
    emptyCount[Slot] = emptyCount[Slot] + 1;
  }
}

volatile int pngLayouts;

// PNG layouts apart: colour type, bit depth and interlacing from the header.
void notePngLayout(const std::uint8_t* data, std::size_t size) {
  if (size < 29) return;
  switch (data[25]) {
    case 0: pngLayouts = pngLayouts + 1; break;
    case 2: pngLayouts = pngLayouts + 2; break;
    case 3: pngLayouts = pngLayouts + 3; break;
    case 4: pngLayouts = pngLayouts + 4; break;
    case 6: pngLayouts = pngLayouts + 5; break;
    default: pngLayouts = pngLayouts + 6; break;
  }
  switch (data[24]) {
    case 1: pngLayouts = pngLayouts + 7; break;
    case 2: pngLayouts = pngLayouts + 8; break;
    case 4: pngLayouts = pngLayouts + 9; break;
    case 8: pngLayouts = pngLayouts + 10; break;
    case 16: pngLayouts = pngLayouts + 11; break;
    default: pngLayouts = pngLayouts + 12; break;
  }
  if (data[28] != 0) pngLayouts = pngLayouts + 13;
}

void note(Family family, bool prepared) {
  switch (family) {
    case Family::Png: count<0>(prepared); break;
    case Family::Jpeg: count<1>(prepared); break;
    case Family::Bmp: count<2>(prepared); break;
    case Family::Tiff: count<3>(prepared); break;
    case Family::Webp: count<4>(prepared); break;
    case Family::Pxm: count<5>(prepared); break;
    case Family::Other: count<6>(prepared); break;
  }
}

// A copy of a PNG with the checksum of every whole chunk made right. Almost
// every mutation of a PNG breaks a chunk's CRC, and the decoder stops at the
// first bad one; the repaired copy takes the mutation on into the decoder.
// Returns false when the copy would equal the input.
bool repairChecksums(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& copy) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (size < sizeof kSignature || std::memcmp(data, kSignature, sizeof kSignature) != 0) return false;
  copy.assign(data, data + size);
  bool changed = false;
  std::size_t at = 8;  // after the signature: length, type, data, CRC
  while (size - at >= 12) {
    const std::uint32_t length = (std::uint32_t{copy[at]} << 24) | (std::uint32_t{copy[at + 1]} << 16) |
                                 (std::uint32_t{copy[at + 2]} << 8) | std::uint32_t{copy[at + 3]};
    if (length > size - at - 12) break;
    std::uint32_t crc = 0xffffffffu;
    for (std::size_t i = at + 4; i < at + 8 + length; ++i) {
      crc = table[(crc ^ copy[i]) & 0xff] ^ (crc >> 8);
    }
    crc ^= 0xffffffffu;
    std::uint8_t* stored = &copy[at + 8 + length];
    const std::uint8_t want[4] = {static_cast<std::uint8_t>(crc >> 24), static_cast<std::uint8_t>(crc >> 16),
                                  static_cast<std::uint8_t>(crc >> 8), static_cast<std::uint8_t>(crc)};
    if (std::memcmp(stored, want, 4) != 0) {
      std::memcpy(stored, want, 4);
      changed = true;
    }
    at += 12 + length;
  }
  return changed;
}

// Prepares the bytes as the snapshot image and checks the outcome.
void prepare(const std::uint8_t* data, std::size_t size) {
  scratch::write(data, size);
  const cv::Mat frame = cylmosaic::readFrame(scratch::file, kFrameSize);
  if (!frame.empty() && (frame.type() != CV_8UC1 || frame.size() != kFrameSize)) {
    std::fprintf(stderr, "frame_fuzz: prepared frame is %s %d x %d, not CV_8UC1 %d x %d\n",
                 cv::typeToString(frame.type()).c_str(), frame.cols, frame.rows, kFrameSize.width,
                 kFrameSize.height);
    std::abort();
  }
  const Family family = familyOf(data, size);
  note(family, !frame.empty());
  if (family == Family::Png) notePngLayout(data, size);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // As in the tool: the library's own warnings stay quiet. One thread keeps
  // every execution alike and the process small.
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  cv::setNumThreads(1);
  scratch::open("cylmosaic-frame-fuzz", "snap_0001.png");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  prepare(data, size);
  std::vector<std::uint8_t> repaired;
  if (repairChecksums(data, size, repaired)) prepare(repaired.data(), repaired.size());
  return 0;
}
