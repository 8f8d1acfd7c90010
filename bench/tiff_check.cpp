// cylmosaic-tiff-check: opens a TIFF result with libvips and with the image
// library, for the long-survey benchmark. Prints the size, the pyramid's
// pages, the mean of every page (each a halving of the one before, so the
// means agree) and what the image library reads; exits 1 when a reader fails.
// With a second file, compares the two page by page, pixel by pixel (the
// files' bytes may differ: where tiles lie, what pads the edge tiles), tile
// by tile, and exits 1 when any page differs in size or pixels.
//   cylmosaic-tiff-check FILE [OTHER]

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <tiffio.h>
#include <vips/vips8>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/vips.h"

namespace {

// The first page where the two differ, or -1; `what` says how. Tile by
// tile through libtiff (both files are tiled alike), only the pixels
// inside the image compared.
int firstDifference(const char* a, const char* b, std::string& what) {
  TIFFSetWarningHandler(nullptr);
  TIFF* x = TIFFOpen(a, "r");
  TIFF* y = TIFFOpen(b, "r");
  if (!x || !y) {
    what = "cannot open";
    if (x) TIFFClose(x);
    if (y) TIFFClose(y);
    return 0;
  }
  int page = 0;
  int differs = -1;
  for (;; ++page) {
    std::uint32_t w[2] = {0, 0}, h[2] = {0, 0}, tw[2] = {0, 0}, th[2] = {0, 0};
    TIFF* files[2] = {x, y};
    for (int i = 0; i < 2; ++i) {
      TIFFGetField(files[i], TIFFTAG_IMAGEWIDTH, &w[i]);
      TIFFGetField(files[i], TIFFTAG_IMAGELENGTH, &h[i]);
      TIFFGetField(files[i], TIFFTAG_TILEWIDTH, &tw[i]);
      TIFFGetField(files[i], TIFFTAG_TILELENGTH, &th[i]);
    }
    if (w[0] != w[1] || h[0] != h[1] || tw[0] != tw[1] || th[0] != th[1] || tw[0] == 0 || th[0] == 0) {
      what = "page sizes or tiles differ";
      differs = page;
      break;
    }
    const std::size_t tileBytes = static_cast<std::size_t>(tw[0]) * th[0];
    std::vector<unsigned char> p(tileBytes), q(tileBytes);
    const std::uint32_t across = (w[0] + tw[0] - 1) / tw[0];
    const std::uint32_t tiles = TIFFNumberOfTiles(x);
    std::vector<unsigned char> rawX, rawY;
    std::uint64_t* countsX = nullptr;
    std::uint64_t* countsY = nullptr;
    TIFFGetField(x, TIFFTAG_TILEBYTECOUNTS, &countsX);
    TIFFGetField(y, TIFFTAG_TILEBYTECOUNTS, &countsY);
    for (std::uint32_t t = 0; t < tiles && differs < 0; ++t) {
      // The same deflated bytes are the same pixels: most tiles need no decoding.
      rawX.resize(countsX ? static_cast<std::size_t>(countsX[t]) : 0);
      rawY.resize(countsY ? static_cast<std::size_t>(countsY[t]) : 0);
      if (!rawX.empty() && rawX.size() == rawY.size() &&
          TIFFReadRawTile(x, t, rawX.data(), static_cast<tmsize_t>(rawX.size())) == static_cast<tmsize_t>(rawX.size()) &&
          TIFFReadRawTile(y, t, rawY.data(), static_cast<tmsize_t>(rawY.size())) == static_cast<tmsize_t>(rawY.size()) &&
          rawX == rawY) {
        continue;
      }
      if (TIFFReadEncodedTile(x, t, p.data(), static_cast<tmsize_t>(tileBytes)) < 0 ||
          TIFFReadEncodedTile(y, t, q.data(), static_cast<tmsize_t>(tileBytes)) < 0) {
        what = "tile " + std::to_string(t) + " does not read";
        differs = page;
        break;
      }
      const std::uint32_t x0 = (t % across) * tw[0], y0 = (t / across) * th[0];
      const std::uint32_t cols = std::min(tw[0], w[0] - x0), rows = std::min(th[0], h[0] - y0);
      for (std::uint32_t r = 0; r < rows; ++r) {
        if (std::memcmp(p.data() + r * tw[0], q.data() + r * tw[0], cols) != 0) {
          what = "pixels differ in tile " + std::to_string(t);
          differs = page;
          break;
        }
      }
    }
    if (differs >= 0) break;
    const int more = TIFFReadDirectory(x) + TIFFReadDirectory(y);
    if (more == 1) {
      what = "the page counts differ";
      differs = page + 1;
      break;
    }
    if (more == 0) break;
  }
  TIFFClose(x);
  TIFFClose(y);
  return differs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: cylmosaic-tiff-check FILE [OTHER]\n");
    return 2;
  }
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
  const char* path = argv[1];
  try {
    cylmosaic::platform::ensureVips();
    if (argc == 3) {
      std::string what;
      const int page = firstDifference(path, argv[2], what);
      if (page >= 0) {
        std::printf("page %d: %s\n", page, what.c_str());
        return 1;
      }
      std::printf("same pixels at every level (%d pages)\n", vips::VImage::tiffload(path).get_int("n-pages"));
      return 0;
    }
    const vips::VImage full = vips::VImage::tiffload(path);
    const int pages = full.get_int("n-pages");
    std::printf("libvips: %d x %d, %d pages\n", full.width(), full.height(), pages);
    int readable = -1;  // the first page the image library may decode whole
    for (int page = 0; page < pages; ++page) {
      const vips::VImage level =
          vips::VImage::tiffload(path, vips::VImage::option()->set("page", page));
      std::printf("  page %d: %d x %d, mean %.4f\n", page, level.width(), level.height(),
                  level.avg());
      if (readable < 0 && static_cast<double>(level.width()) * level.height() <= (1 << 30)) {
        readable = page;
      }
    }
    if (readable < 0) return 1;
    std::vector<cv::Mat> mats;
    if (!cv::imreadmulti(path, mats, readable, 1, cv::IMREAD_UNCHANGED) || mats.empty()) {
      std::printf("image library: cannot read page %d\n", readable);
      return 1;
    }
    std::printf("image library: page %d read, %d x %d, mean %.4f\n", readable, mats[0].cols,
                mats[0].rows, cv::mean(mats[0])[0]);
    return 0;
  } catch (const vips::VError& e) {
    std::printf("libvips: %s\n", e.what());
    return 1;
  } catch (const cv::Exception& e) {
    std::printf("image library: %s\n", e.what());
    return 1;
  }
}
