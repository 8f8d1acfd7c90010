// The bands' geometry: tile-aligned cuts, owners, a frame's canvas place.

#include <algorithm>
#include <cmath>

#include "bands/bands.h"
#include "mosaic/geometry.h"

namespace cylmosaic::bands {

std::vector<Band> cutBands(int rows, int count, int tileRows) {
  std::vector<Band> bands;
  const int tiles = (std::max(rows, 0) + tileRows - 1) / tileRows;
  const int n = std::min(std::max(count, 1), std::max(tiles, 1));
  for (int k = 0; k < n; ++k) {
    // Tiles [k * tiles / n, (k + 1) * tiles / n): every band gets its share.
    const long long first = static_cast<long long>(k) * tiles / n;
    const long long last = static_cast<long long>(k + 1) * tiles / n;
    Band b;
    b.top = static_cast<int>(first * tileRows);
    b.bottom = static_cast<int>(std::min<long long>(last * tileRows, rows));
    bands.push_back(b);
  }
  // Beyond the tile rows, bands without rows: every band number asked for
  // exists, and its stages have nothing to do.
  for (int k = n; k < count; ++k) bands.push_back({std::max(rows, 0), std::max(rows, 0)});
  return bands;
}

int bandsForOneProcess(int rows, int minRows, int tileRows) {
  const int side = std::max(minRows, tileRows);
  return std::max(1, rows / side);
}

std::size_t bandOf(const std::vector<Band>& bands, double y) {
  const double row = std::floor(y);
  // The first band whose bottom lies below the row.
  const auto it = std::upper_bound(bands.begin(), bands.end(), row,
                                   [](double r, const Band& b) { return r < b.bottom; });
  if (it != bands.end()) return static_cast<std::size_t>(it - bands.begin());
  // Past the last row: the last band with rows.
  std::size_t last = bands.empty() ? 0 : bands.size() - 1;
  while (last > 0 && bands[last].top == bands[last].bottom) --last;
  return last;
}

bool canvasPlace(const cv::Point2d& solved, const cv::Size& frame, const cv::Size& canvas,
                 double turnPixels, cv::Point2d& wrapped, global::SplitPlace& place, cv::Rect& visible) {
  wrapped = solved;
  wrapped.x = global::wrapIntoCanvas(solved.x, frame.width, canvas.width, turnPixels);
  place = global::splitPlace(wrapped);
  visible = geometry::placement(place.whole, frame, canvas);
  return !visible.empty();
}

}  // namespace cylmosaic::bands
