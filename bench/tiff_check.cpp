// cylmosaic-tiff-check: opens a TIFF result with libvips and with the image
// library, for the long-survey benchmark. Prints the size, the pyramid's
// pages, the mean of every page (each a halving of the one before, so the
// means agree) and what the image library reads; exits 1 when a reader fails.
// With a second file, compares the two page by page, pixel by pixel (the
// files' bytes may differ: where tiles lie, what pads the edge tiles), and
// exits 1 when any page differs in size or pixels.
//   cylmosaic-tiff-check FILE [OTHER]

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <vips/vips8>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/vips.h"

namespace {

// The first page where the two differ, or -1; `what` says how.
int firstDifference(const char* a, const char* b, std::string& what) {
  const int pages = vips::VImage::tiffload(a).get_int("n-pages");
  const int others = vips::VImage::tiffload(b).get_int("n-pages");
  if (pages != others) {
    what = std::to_string(pages) + " pages against " + std::to_string(others);
    return 0;
  }
  for (int page = 0; page < pages; ++page) {
    const vips::VImage x = vips::VImage::tiffload(a, vips::VImage::option()->set("page", page));
    const vips::VImage y = vips::VImage::tiffload(b, vips::VImage::option()->set("page", page));
    if (x.width() != y.width() || x.height() != y.height()) {
      what = "page sizes differ";
      return page;
    }
    // The largest absolute difference, streamed: the pages may be large.
    if ((x - y).abs().max() != 0) {
      what = "pixels differ";
      return page;
    }
  }
  return -1;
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
