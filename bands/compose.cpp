// Composition of a run of canvas rows from the frames that touch it.

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <numeric>

#include "bands/bands.h"
#include "bands/constants.h"
#include "catalogue/constants.h"

namespace cylmosaic::bands {

// Turns solved frame positions into blended rows of gray pixels. placeFrames must run first,
// because composeRows finds the frames that touch a run of rows by binary search in the top-row
// order it builds. composeRows takes laid frames from the cache or reads them in parallel, sums
// weighted grays row by row, and falls back to emptyRows where no frame lies. composeCanvas drives
// this over the bands from top to bottom with a single cache, so a frame crossing the edge of a
// run or a band is not read again.
Placements placeFrames(const Plan& plan, const std::vector<cv::Point2d>& solved) {
  Placements p;
  const std::size_t n = solved.size();
  p.inside.assign(n, 0);
  p.wrapped.resize(n);
  p.places.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    cv::Rect visible;
    p.inside[i] = canvasPlace(solved[i], plan.frame, plan.canvas, plan.options.turnPixels, p.wrapped[i],
                              p.places[i], visible);
    if (p.inside[i]) p.byTop.push_back(i);
  }
  // Frame numbers were pushed in ascending order, so a stable sort keeps that order among frames
  // with equal top rows.
  std::stable_sort(p.byTop.begin(), p.byTop.end(), [&](std::size_t a, std::size_t b) {
    return p.places[a].whole.y < p.places[b].whole.y;
  });
  return p;
}

cv::Mat emptyRows(const Band& band, int cols) {
  // The corner marker of an empty canvas, drawn as on the whole canvas.
  const int markRows = kMarkerTo.y + 2 * kMarkerThickness + 1;
  cv::Mat top = cv::Mat::zeros(markRows, cols, CV_8UC1);
  cv::rectangle(top, kMarkerFrom, kMarkerTo, kMarkerColour, kMarkerThickness, kMarkerLineType, kMarkerShift);
  cv::Mat rows = cv::Mat::zeros(band.bottom - band.top, cols, CV_8UC1);
  // Canvas row r lands in band row r - band.top; a band that starts at or below markRows copies
  // nothing and stays zero.
  for (int r = band.top; r < std::min(band.bottom, markRows); ++r) top.row(r).copyTo(rows.row(r - band.top));
  return rows;
}

cv::Mat composeRows(const Plan& plan, const Placements& placements, const Band& rows,
                    const global::FrameReader& read, LaidCache* cache, const FrameLayer& lay) {
  const int h = plan.frame.height, w = plan.frame.width, cols = plan.canvas.width;
  // The frames whose rows meet these: top rows in (rows.top - h, rows.bottom).
  const auto& byTop = placements.byTop;
  const auto topOf = [&](std::size_t i) { return placements.places[i].whole.y; };
  // A frame with top row t covers [t, t + h). With h = 100 and rows.top = 1024 the first match is
  // t = 925, whose last row is 1024; t = 924 ends one row too early.
  const auto first = std::lower_bound(byTop.begin(), byTop.end(), rows.top - h + 1,
                                      [&](std::size_t i, int row) { return topOf(i) < row; });
  const auto last = std::lower_bound(first, byTop.end(), rows.bottom,
                                     [&](std::size_t i, int row) { return topOf(i) < row; });
  const std::vector<std::size_t> touching(first, last);
  std::vector<cv::Mat> laid(touching.size());
  std::vector<std::size_t> toLay;
  for (std::size_t k = 0; k < touching.size(); ++k) {
    bool cached = false;
    if (cache) {
      const auto at = std::find(cache->frames.begin(), cache->frames.end(), touching[k]);
      if (at != cache->frames.end()) {
        // Copying a cv::Mat shares its pixels. An empty one also counts as cached, so a frame that
        // could not be used is not read a second time.
        laid[k] = cache->laid[static_cast<std::size_t>(at - cache->frames.begin())];
        cached = true;
      }
    }
    if (!cached) toLay.push_back(k);
  }
  // Each task writes only its own laid[k], so no lock is needed, but `read` and `lay` are called
  // from several threads at once.
  cv::parallel_for_(cv::Range(0, static_cast<int>(toLay.size())), [&](const cv::Range& range) {
    for (int q = range.start; q < range.end; ++q) {
      const std::size_t k = toLay[static_cast<std::size_t>(q)];
      const std::size_t i = touching[k];
      const cv::Mat frame = read(plan.snapshots[i].imagePath);
      // A frame of another size, or an empty one, leaves laid[k] empty and adds nothing to the
      // sums.
      if (frame.size() != plan.frame) continue;
      const cv::Point2d& fraction = placements.places[i].fraction;
      laid[k] = lay ? lay(i, frame, fraction) : global::frameAtFraction(frame, fraction);
    }
  });

  const cv::Mat background = emptyRows(rows, cols);
  cv::Mat out(rows.bottom - rows.top, cols, CV_8UC1);
  // Row by row on all cores; each row's sums are its own.
  cv::parallel_for_(cv::Range(rows.top, rows.bottom), [&](const cv::Range& range) {
    // A frame with a shorter side of 1000 pixels adds at most 500 * 255 = 127500 to a pixel, so 32
    // bits hold over 33000 such frames on one spot.
    std::vector<std::uint32_t> weighted(static_cast<std::size_t>(cols)), weights(static_cast<std::size_t>(cols));
    for (int r = range.start; r < range.end; ++r) {
      std::fill(weighted.begin(), weighted.end(), 0u);
      std::fill(weights.begin(), weights.end(), 0u);
      for (std::size_t k = 0; k < touching.size(); ++k) {
        if (laid[k].empty()) continue;
        const cv::Point whole = placements.places[touching[k]].whole;
        const int y = r - whole.y;
        if (y < 0 || y >= h) continue;
        const std::uint8_t* src = laid[k].ptr<std::uint8_t>(y);
        // Cropped to the canvas's columns: a frame may reach past either edge.
        const int from = std::max(0, -whole.x), to = std::min(w, cols - whole.x);
        for (int x = from; x < to; ++x) {
          // The weight comes from the position in the uncropped frame, so a cut at the canvas edge
          // does not change it.
          const std::uint32_t weight = borderWeight(x, y, w, h);
          const std::size_t c = static_cast<std::size_t>(whole.x + x);
          weighted[c] += weight * src[x];
          weights[c] += weight;
        }
      }
      const std::uint8_t* back = background.ptr<std::uint8_t>(r - rows.top);
      std::uint8_t* dst = out.ptr<std::uint8_t>(r - rows.top);
      for (int c = 0; c < cols; ++c) {
        // Grays 10 and 13, each of weight 1, give (2 * 23 + 2) / (2 * 2) = 12, the mean 11.5
        // rounded up.
        dst[c] = weightedMean(weighted[static_cast<std::size_t>(c)], weights[static_cast<std::size_t>(c)], back[c]);
      }
    }
  });

  if (cache) {
    // Only the frames that reach below these rows are needed again.
    LaidCache next;
    for (std::size_t k = 0; k < touching.size(); ++k) {
      // A frame that ends exactly at rows.bottom has no row in the next run and is let go.
      if (placements.places[touching[k]].whole.y + h > rows.bottom) {
        next.frames.push_back(touching[k]);
        next.laid.push_back(laid[k]);
      }
    }
    *cache = std::move(next);
  }
  return out;
}

// The canvas must already have the plan's size and hold 8-bit gray, since each run is copied into
// a view of its rows.
void composeCanvas(const Plan& plan, const std::vector<cv::Point2d>& solved, const global::FrameReader& read,
                   const FrameLayer& lay, cv::Mat& canvas, const std::function<void(int, int)>& use) {
  const Placements placements = placeFrames(plan, solved);
  LaidCache cache;
  for (const Band& band : plan.bands) {
    for (int top = band.top; top < band.bottom; top += kComposeRows) {
      const Band rows{top, std::min(band.bottom, top + kComposeRows)};
      if (use) use(rows.top, rows.bottom);
      composeRows(plan, placements, rows, read, &cache, lay).copyTo(canvas.rowRange(rows.top, rows.bottom));
    }
  }
}

}  // namespace cylmosaic::bands
