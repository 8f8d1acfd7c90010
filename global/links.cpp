// Links: which snapshots overlap, and the sub-pixel offset of each pair.

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <numeric>

#include "global/constants.h"
#include "global/global.h"

namespace cylmosaic::global {

const char* statusText(LinkStatus status) {
  switch (status) {
    case LinkStatus::Kept: return "kept";
    case LinkStatus::NoImage: return "no image";
    case LinkStatus::NoTexture: return "no texture";
    case LinkStatus::LowConfidence: return "low confidence";
    case LinkStatus::FarFromNominal: return "far from nominal";
    case LinkStatus::LargeResidual: return "large residual";
  }
  return "";
}

namespace {

// The offset of frame j's place from frame i's (i < j), the second moved
// by whole turns to lie near the first; the turns.
cv::Point2d pairOffset(const std::vector<cv::Point2d>& places, std::size_t i, std::size_t j, double turnPixels,
                       int& turns) {
  double dx = places[j].x - places[i].x;
  turns = 0;
  if (turnPixels > 0) {
    turns = -static_cast<int>(std::lround(dx / turnPixels));
    dx += turns * turnPixels;
  }
  return {dx, places[j].y - places[i].y};
}

// Which of kLinkDirections sectors around a frame an offset points into.
int directionOf(const cv::Point2d& offset) {
  const double sector = 2 * M_PI / kLinkDirections;
  const int k = static_cast<int>(std::floor((std::atan2(offset.y, offset.x) + sector / 2) / sector));
  return ((k % kLinkDirections) + kLinkDirections) % kLinkDirections;
}

}  // namespace

std::vector<Link> candidateLinks(const std::vector<cv::Point2d>& places, const cv::Size& frameSize,
                                 double turnPixels, double minOverlap, std::size_t perDirection) {
  // By depth, so that each frame looks only at the ones close to it.
  std::vector<std::size_t> order(places.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return places[a].y < places[b].y; });
  const double reachX = frameSize.width - minOverlap;
  const double reachY = frameSize.height - minOverlap;
  auto overlapping = [&](std::size_t i, std::size_t j, cv::Point2d& offset, int& turns) {
    if (i > j) std::swap(i, j);
    offset = pairOffset(places, i, j, turnPixels, turns);
    return !(std::fabs(offset.x) > reachX || std::fabs(offset.y) > reachY);
  };
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  if (perDirection == 0) {
    // Every overlapping pair.
    for (std::size_t a = 0; a < order.size(); ++a) {
      for (std::size_t b = a + 1; b < order.size(); ++b) {
        if (places[order[b]].y - places[order[a]].y > reachY) break;
        cv::Point2d offset;
        int turns = 0;
        if (overlapping(order[a], order[b], offset, turns)) {
          pairs.emplace_back(std::min(order[a], order[b]), std::max(order[a], order[b]));
        }
      }
    }
  } else {
    // Each frame keeps, in each direction, the neighbours it overlaps most;
    // a pair is linked when either frame keeps the other. A dense set then
    // has a few links a frame instead of every overlapping pair.
    struct Near {
      double overlap;
      std::size_t other;
    };
    std::vector<std::vector<Near>> sectors(static_cast<std::size_t>(kLinkDirections));
    std::size_t lo = 0;
    for (std::size_t a = 0; a < order.size(); ++a) {
      const std::size_t i = order[a];
      while (places[i].y - places[order[lo]].y > reachY) ++lo;
      for (auto& s : sectors) s.clear();
      for (std::size_t b = lo; b < order.size(); ++b) {
        if (b == a) continue;
        const std::size_t j = order[b];
        if (places[j].y - places[i].y > reachY) break;
        cv::Point2d offset;
        int turns = 0;
        if (!overlapping(i, j, offset, turns)) continue;
        if (j < i) offset = -offset;  // from i's place to j's
        const double area = (frameSize.width - std::fabs(offset.x)) * (frameSize.height - std::fabs(offset.y));
        sectors[static_cast<std::size_t>(directionOf(offset))].push_back({area, j});
      }
      for (auto& s : sectors) {
        const std::size_t keep = std::min(perDirection, s.size());
        std::partial_sort(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(keep), s.end(),
                          [](const Near& x, const Near& y) {
                            return x.overlap != y.overlap ? x.overlap > y.overlap : x.other < y.other;
                          });
        for (std::size_t k = 0; k < keep; ++k) pairs.emplace_back(std::min(i, s[k].other), std::max(i, s[k].other));
      }
    }
  }
  std::sort(pairs.begin(), pairs.end());
  pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
  std::vector<Link> links;
  links.reserve(pairs.size());
  for (const auto& [i, j] : pairs) {
    Link link;
    link.first = static_cast<int>(i);
    link.second = static_cast<int>(j);
    link.nominalOffset = pairOffset(places, i, j, turnPixels, link.turns);
    links.push_back(link);
  }
  return links;
}

cv::Mat features(const cv::Mat& frame, double sigma) {
  cv::Mat f, gx, gy, magnitude;
  frame.convertTo(f, CV_32F);
  cv::GaussianBlur(f, f, cv::Size(0, 0), sigma, sigma, cv::BORDER_REFLECT);
  cv::Sobel(f, gx, CV_32F, 1, 0, 3, 1.0, 0.0, cv::BORDER_REFLECT);
  cv::Sobel(f, gy, CV_32F, 0, 1, 3, 1.0, 0.0, cv::BORDER_REFLECT);
  cv::magnitude(gx, gy, magnitude);
  return magnitude;
}

cv::Mat shifted(const cv::Mat& image, const cv::Point2d& shift) {
  // Exact bilinear weights in floating point (the library's warps round
  // their coefficients to 1/32 px).
  const double fx0 = std::floor(shift.x), fy0 = std::floor(shift.y);
  const double ax = shift.x - fx0, ay = shift.y - fy0;
  const int ix = static_cast<int>(fx0), iy = static_cast<int>(fy0);
  const int margin = std::max({std::abs(ix), std::abs(iy), std::abs(ix + 1), std::abs(iy + 1)});
  cv::Mat source, padded;
  image.convertTo(source, CV_32F);
  cv::copyMakeBorder(source, padded, margin, margin, margin, margin, cv::BORDER_REPLICATE);
  auto at = [&](int dx, int dy) {
    return padded(cv::Rect(margin + ix + dx, margin + iy + dy, image.cols, image.rows));
  };
  cv::Mat out = at(0, 0) * ((1 - ax) * (1 - ay));
  cv::scaleAdd(at(1, 0), ax * (1 - ay), out, out);
  cv::scaleAdd(at(0, 1), (1 - ax) * ay, out, out);
  cv::scaleAdd(at(1, 1), ax * ay, out, out);
  return out;
}

double parabolaPeak(double left, double centre, double right) {
  const double curvature = left - 2 * centre + right;
  if (!(curvature < 0)) return 0;
  return std::clamp(0.5 * (left - right) / curvature, -0.5, 0.5);
}

namespace {

cv::Rect rectOf(const cv::Mat& m) { return {0, 0, m.cols, m.rows}; }

cv::Rect shrunk(const cv::Rect& r, int x, int y) {
  return {r.x + x, r.y + y, r.width - 2 * x, r.height - 2 * y};
}

cv::Mat nccMap(const cv::Mat& image, const cv::Mat& templ) {
  cv::Mat map;
  cv::matchTemplate(image, templ, map, cv::TM_CCOEFF_NORMED);
  cv::patchNaNs(map, -1);
  return map;
}

cv::Point2d toPoint2d(const cv::Point& p) { return {static_cast<double>(p.x), static_cast<double>(p.y)}; }

struct Peak {
  bool found = false;
  bool interior = false;
  cv::Point2d offset;
  double value = 0;
  cv::Rect templ;   // the part of A compared, in A's pixels
};

// NCC over the whole overlap for every whole offset within `radius` of
// `around`, with a parabola fitted per axis through the best one.
Peak fineSearch(const cv::Mat& a, const cv::Mat& b, const cv::Point& around, int radius) {
  Peak peak;
  const cv::Rect overlap = rectOf(a) & (rectOf(b) + around);
  const cv::Rect templ = shrunk(overlap, radius, radius);
  if (templ.width < kMinTemplateSide || templ.height < kMinTemplateSide) return peak;
  const cv::Rect search(templ.x - around.x - radius, templ.y - around.y - radius,
                        templ.width + 2 * radius, templ.height + 2 * radius);
  const cv::Mat1f map = nccMap(b(search), a(templ));
  double best = 0;
  cv::Point at;
  cv::minMaxLoc(map, nullptr, &best, nullptr, &at);
  const int last = 2 * radius;
  peak.interior = at.x > 0 && at.x < last && at.y > 0 && at.y < last;
  cv::Point2d sub = toPoint2d(at);
  if (peak.interior) {
    sub.x += parabolaPeak(map(at.y, at.x - 1), map(at.y, at.x), map(at.y, at.x + 1));
    sub.y += parabolaPeak(map(at.y - 1, at.x), map(at.y, at.x), map(at.y + 1, at.x));
  }
  peak.found = true;
  peak.value = best;
  peak.offset = toPoint2d(templ.tl() - search.tl()) - sub;
  peak.templ = templ;
  return peak;
}

cv::Point roundPoint(const cv::Point2d& p) {
  return {static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))};
}

// Whole-pixel offset of B relative to A by NCC of a shrunk copy of A's
// overlap inside B's overlap widened by the radius.
bool coarseSearch(const cv::Mat& a, const cv::Mat& b, const cv::Point2d& nominal,
                  const cv::Point2d& radius, cv::Point& offset) {
  const cv::Point start = roundPoint(nominal);
  const cv::Rect overlap = rectOf(a) & (rectOf(b) + start);
  const int rx = static_cast<int>(std::ceil(radius.x));
  const int ry = static_cast<int>(std::ceil(radius.y));
  const int sx = std::clamp(rx, 0, std::max(0, (overlap.width - kMinTemplateSide) / 2));
  const int sy = std::clamp(ry, 0, std::max(0, (overlap.height - kMinTemplateSide) / 2));
  const cv::Rect templ = shrunk(overlap, sx, sy);
  if (templ.width < kMinTemplateSide || templ.height < kMinTemplateSide) return false;
  const cv::Rect inB = templ - start;
  const cv::Rect search = cv::Rect(inB.x - rx, inB.y - ry, inB.width + 2 * rx, inB.height + 2 * ry) &
                          rectOf(b);
  cv::Mat smallT, smallS;
  cv::resize(a(templ), smallT, cv::Size(), kCoarseScale, kCoarseScale, cv::INTER_AREA);
  cv::resize(b(search), smallS, cv::Size(), kCoarseScale, kCoarseScale, cv::INTER_AREA);
  if (smallS.cols < smallT.cols || smallS.rows < smallT.rows) return false;
  cv::Point at;
  cv::minMaxLoc(nccMap(smallS, smallT), nullptr, nullptr, nullptr, &at);
  const cv::Point2d inSearch = toPoint2d(at) * (1.0 / kCoarseScale);
  offset = templ.tl() - (search.tl() + roundPoint(inSearch));
  return true;
}

}  // namespace

Measurement measureOffset(const cv::Mat& featuresA, const cv::Mat& featuresB,
                          const cv::Point2d& nominalOffset, const cv::Point2d& radius) {
  Measurement m;
  cv::Point coarse;
  if (!coarseSearch(featuresA, featuresB, nominalOffset, radius, coarse)) return m;
  Peak peak = fineSearch(featuresA, featuresB, coarse, kFineRadius);
  if (peak.found && !peak.interior) {
    // The coarse peak was off by more than the fine radius: once more
    // around the best fine one.
    peak = fineSearch(featuresA, featuresB, roundPoint(peak.offset), kFineRadius);
  }
  if (!peak.found) return m;
  // Shift both frames by half the fraction, in opposite directions, so that
  // the rest of the offset is whole and both are resampled alike; then
  // measure once more.
  cv::Point2d estimate = peak.offset;
  Peak refined;
  cv::Point whole;
  for (int pass = 0; pass < kRefinements; ++pass) {
    whole = roundPoint(estimate);
    const cv::Point2d fraction = estimate - toPoint2d(whole);
    // Only the overlap is resampled, with a pixel around it for the weights.
    const cv::Rect overlap = rectOf(featuresA) & (rectOf(featuresB) + whole);
    const cv::Rect cropA = cv::Rect(overlap.x - 1, overlap.y - 1, overlap.width + 2, overlap.height + 2) &
                           rectOf(featuresA);
    const cv::Rect cropB = (cropA - whole) & rectOf(featuresB);
    const cv::Mat a = shifted(featuresA(cropA), fraction * 0.5);
    const cv::Mat b = shifted(featuresB(cropB), fraction * -0.5);
    const cv::Point inCrops = whole - cropA.tl() + cropB.tl();
    refined = fineSearch(a, b, inCrops, kFineRadius);
    if (!refined.found) return m;
    refined.templ += cropA.tl();
    estimate = refined.offset + toPoint2d(cropA.tl() - cropB.tl()) + fraction;
  }
  m.found = true;
  m.offset = estimate;
  m.confidence = refined.value;
  const double textureA = cv::mean(featuresA(refined.templ))[0];
  const double textureB = cv::mean(featuresB(refined.templ - whole))[0];
  m.texture = std::min(textureA, textureB);
  const double area = static_cast<double>(refined.templ.area()) /
                      (static_cast<double>(featuresA.cols) * featuresA.rows);
  const double conf = std::max(0.0, m.confidence);
  m.weight = conf * conf * area * std::min(1.0, m.texture / kFullWeightTexture);
  return m;
}

}  // namespace cylmosaic::global
