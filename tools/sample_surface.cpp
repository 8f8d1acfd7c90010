// Rendering of the synthetic pipe surface.
//
// The surface is low-frequency shading (value noise with a quintic fade, so
// it has no creases) plus marks with hard, anti-aliased borders:
//   - rings: thin dark lines across the whole angle range at some depths,
//   - weld seams: bright bands across the whole width with dark borders and
//     a ripple of bead arcs whose spacing jitters,
//   - per 128-pixel cell: scratches (bent polylines at any angle), pits
//     (small dark ellipses, some with a bright rim) and larger blobs.
// Each cell, depth band and bead draws its values from its own hash of the
// seed and its index, so nothing repeats and nothing depends on the region.

#include "sample_surface.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <vector>

#include "sample_random.h"

namespace sample {

namespace {

// Salts that keep the hash streams of the different kinds of content apart.
enum Salt : std::int64_t {
  kSaltShading = 0x5348,
  kSaltCell = 0x43454c4c,
  kSaltRing = 0x52494e47,
  kSaltWeld = 0x57454c44,
  kSaltBead = 0x42454144,
};

struct Octave {
  double wavelength;  // lattice spacing, pixels
  double amplitude;   // lattice values lie in [-amplitude, amplitude]
};

// Mid gray the shading varies around.
constexpr double kBaseGray = 128.0;
// Textured shading: at most about 0.7 gray levels per pixel.
constexpr Octave kTexturedShading[] = {{700.0, 34.0}, {260.0, 16.0}, {90.0, 6.0}};
// Smooth shading: under 0.25 gray levels per pixel, far from any edge even
// after local contrast equalisation.
constexpr Octave kSmoothShading[] = {{900.0, 30.0}, {380.0, 10.0}};

constexpr int kCellSize = 128;
// Farthest a cell's mark reaches outside its cell.
constexpr int kCellReach = 280;
constexpr int kRingBand = 420;
constexpr int kWeldBand = 1700;

// Drawing uses 4 fractional bits.
constexpr int kShift = 4;
constexpr double kShiftScale = 16.0;

double fade(double t) { return t * t * t * (t * (t * 6.0 - 15.0) + 10.0); }

int floorDiv(int value, int divisor) {
  return static_cast<int>(std::floor(static_cast<double>(value) / divisor));
}

void addOctave(cv::Mat1f& acc, const cv::Rect& region, const Octave& octave, std::int64_t key,
               std::uint64_t seed) {
  const double inv = 1.0 / octave.wavelength;
  const int gx0 = static_cast<int>(std::floor(region.x * inv));
  const int gy0 = static_cast<int>(std::floor(region.y * inv));
  const int gx1 = static_cast<int>(std::floor((region.x + region.width - 1) * inv)) + 1;
  const int gy1 = static_cast<int>(std::floor((region.y + region.height - 1) * inv)) + 1;

  cv::Mat1f lattice(gy1 - gy0 + 1, gx1 - gx0 + 1);
  for (int j = 0; j < lattice.rows; ++j) {
    for (int i = 0; i < lattice.cols; ++i) {
      const double u = unitFromHash(hashKeys(seed, kSaltShading + key, gx0 + i, gy0 + j));
      lattice(j, i) = static_cast<float>((2.0 * u - 1.0) * octave.amplitude);
    }
  }

  std::vector<int> cellOfColumn(static_cast<size_t>(region.width));
  std::vector<float> weightOfColumn(static_cast<size_t>(region.width));
  for (int c = 0; c < region.width; ++c) {
    const double u = (region.x + c) * inv;
    const double g = std::floor(u);
    cellOfColumn[static_cast<size_t>(c)] = static_cast<int>(g) - gx0;
    weightOfColumn[static_cast<size_t>(c)] = static_cast<float>(fade(u - g));
  }

  cv::parallel_for_(cv::Range(0, region.height), [&](const cv::Range& rows) {
    for (int r = rows.start; r < rows.end; ++r) {
      const double v = (region.y + r) * inv;
      const double g = std::floor(v);
      const float wy = static_cast<float>(fade(v - g));
      const float* top = lattice[static_cast<int>(g) - gy0];
      const float* bottom = lattice[static_cast<int>(g) - gy0 + 1];
      float* out = acc[r];
      for (int c = 0; c < region.width; ++c) {
        const int i = cellOfColumn[static_cast<size_t>(c)];
        const float wx = weightOfColumn[static_cast<size_t>(c)];
        const float upper = top[i] + (top[i + 1] - top[i]) * wx;
        const float lower = bottom[i] + (bottom[i + 1] - bottom[i]) * wx;
        out[c] += upper + (lower - upper) * wy;
      }
    }
  });
}

// Canvas point to a shifted point of an image whose top-left canvas pixel is
// the corner of `area`.
cv::Point toRegion(const cv::Point2d& p, const cv::Rect& area) {
  return {static_cast<int>(std::lround((p.x - area.x) * kShiftScale)),
          static_cast<int>(std::lround((p.y - area.y) * kShiftScale))};
}

cv::Size toShifted(double a, double b) {
  return {static_cast<int>(std::lround(a * kShiftScale)),
          static_cast<int>(std::lround(b * kShiftScale))};
}

// Pixels that a mark around `centre` reaching `radius` can touch.
cv::Rect boundsAround(const cv::Point2d& centre, double radius) {
  const int x0 = static_cast<int>(std::floor(centre.x - radius)) - 2;
  const int y0 = static_cast<int>(std::floor(centre.y - radius)) - 2;
  const int x1 = static_cast<int>(std::ceil(centre.x + radius)) + 3;
  const int y1 = static_cast<int>(std::ceil(centre.y + radius)) + 3;
  return {x0, y0, x1 - x0, y1 - y0};
}

cv::Rect boundsOf(const std::vector<cv::Point2d>& points, double reach) {
  cv::Rect bounds = boundsAround(points.front(), reach);
  for (const cv::Point2d& p : points) bounds |= boundsAround(p, reach);
  return bounds;
}

// Draws one mark lying inside `bounds` (canvas pixels). OpenCV clips a shape
// at the image border before rasterising it, which moves anti-aliased pixels
// slightly; so the mark is drawn whole on a tile of its own and only the part
// inside the region is kept. That way a pixel does not depend on the region.
template <typename Draw>
void paintMark(cv::Mat& image, const cv::Rect& region, const cv::Rect& bounds, Draw draw) {
  const cv::Rect visible = bounds & region;
  if (visible.empty()) return;
  cv::Mat tile(bounds.size(), CV_8UC1, cv::Scalar(0));
  image(visible - region.tl()).copyTo(tile(visible - bounds.tl()));
  draw(tile, bounds);
  tile(visible - bounds.tl()).copyTo(image(visible - region.tl()));
}

// A horizontal line across the whole region, centred on canvas row `row`,
// `thickness` rows thick. Drawn by hand with the exact area each pixel row
// shares with the line, so it is the same in every column and every region.
void fullWidthLine(cv::Mat& image, const cv::Rect& region, double row, int gray,
                   double thickness) {
  const double top = row - thickness / 2.0;
  const double bottom = row + thickness / 2.0;
  const int first = static_cast<int>(std::floor(top + 0.5));
  const int last = static_cast<int>(std::ceil(bottom - 0.5));
  for (int r = first; r <= last; ++r) {
    // Pixel centres sit on whole coordinates: row r spans [r - 0.5, r + 0.5].
    const double cover = std::min(bottom, r + 0.5) - std::max(top, r - 0.5);
    const int y = r - region.y;
    if (cover <= 0 || y < 0 || y >= image.rows) continue;
    uchar* p = image.ptr<uchar>(y);
    for (int c = 0; c < image.cols; ++c) {
      p[c] = cv::saturate_cast<uchar>(p[c] * (1.0 - cover) + gray * cover);
    }
  }
}

}  // namespace

cv::Mat1f Surface::shading(const cv::Rect& region) const {
  cv::Mat1f acc(region.size(), static_cast<float>(kBaseGray));
  std::int64_t key = smooth_ ? 100 : 0;
  if (smooth_) {
    for (const Octave& o : kSmoothShading) addOctave(acc, region, o, key++, seed_);
  } else {
    for (const Octave& o : kTexturedShading) addOctave(acc, region, o, key++, seed_);
  }
  return acc;
}

void Surface::drawRingsAndWelds(cv::Mat& image, const cv::Rect& region) const {
  const int top = region.y - 64;
  const int bottom = region.y + region.height + 64;

  for (int band = floorDiv(top, kWeldBand); band <= floorDiv(bottom, kWeldBand); ++band) {
    Rng rng(hashKeys(seed_, kSaltWeld, band));
    if (!rng.chance(0.7)) continue;
    const int half = rng.between(10, 22);
    const int centre = band * kWeldBand + rng.between(half + 8, kWeldBand - half - 8);
    const int fill = rng.between(178, 212);
    const int border = rng.between(22, 60);
    const int ripple = fill - rng.between(40, 70);
    const int spacing = rng.between(9, 15);
    if (centre + half + 4 < top || centre - half - 4 > bottom) continue;

    cv::rectangle(image, cv::Point(0, centre - half - region.y),
                  cv::Point(region.width - 1, centre + half - region.y), cv::Scalar(fill),
                  cv::FILLED);
    const int firstBead = floorDiv(region.x, spacing) - 2;
    const int lastBead = floorDiv(region.x + region.width, spacing) + 2;
    for (int k = firstBead; k <= lastBead; ++k) {
      Rng bead(hashKeys(seed_, kSaltBead, band, k));
      const cv::Point2d at(k * spacing + bead.uniform(0.0, spacing / 2.5), centre);
      const double reach = half - 3 - bead.uniform(0.0, 3.0);
      const double bow = spacing * bead.uniform(0.45, 0.8);
      paintMark(image, region, boundsAround(at, std::max(bow, reach) + 1),
                [&](cv::Mat& tile, const cv::Rect& area) {
                  cv::ellipse(tile, toRegion(at, area), toShifted(bow, reach), 0.0, -75.0, 75.0,
                              cv::Scalar(ripple), 1, cv::LINE_AA, kShift);
                });
    }
    fullWidthLine(image, region, centre - half, border, 2);
    fullWidthLine(image, region, centre + half, border, 2);
  }

  for (int band = floorDiv(top, kRingBand); band <= floorDiv(bottom, kRingBand); ++band) {
    Rng rng(hashKeys(seed_, kSaltRing, band));
    if (!rng.chance(0.55)) continue;
    const double row = band * kRingBand + rng.uniform(0.0, kRingBand);
    const int thickness = rng.between(2, 5);
    const int gray = rng.between(18, 60);
    const bool bright = rng.chance(0.5);
    const int brightGray = rng.between(200, 236);
    fullWidthLine(image, region, row, gray, thickness);
    if (bright) fullWidthLine(image, region, row + thickness + 2.5, brightGray, 1);
  }
}

void Surface::drawCellMarks(cv::Mat& image, const cv::Rect& region) const {
  const int firstX = floorDiv(region.x - kCellReach, kCellSize);
  const int lastX = floorDiv(region.x + region.width + kCellReach, kCellSize);
  const int firstY = floorDiv(region.y - kCellReach, kCellSize);
  const int lastY = floorDiv(region.y + region.height + kCellReach, kCellSize);

  for (int cy = firstY; cy <= lastY; ++cy) {
    for (int cx = firstX; cx <= lastX; ++cx) {
      Rng rng(hashKeys(seed_, kSaltCell, cx, cy));
      const cv::Point2d corner(static_cast<double>(cx) * kCellSize,
                               static_cast<double>(cy) * kCellSize);
      auto inCell = [&] {
        const double dx = rng.uniform(0.0, kCellSize);
        const double dy = rng.uniform(0.0, kCellSize);
        return corner + cv::Point2d(dx, dy);
      };

      // A large blob under the finer marks.
      if (rng.chance(0.35)) {
        const cv::Point2d centre = inCell();
        const double a = rng.uniform(14.0, 55.0);
        const double b = a * rng.uniform(0.4, 1.0);
        const double angle = rng.uniform(0.0, 180.0);
        const int gray = rng.chance(0.5) ? rng.between(35, 75) : rng.between(180, 225);
        paintMark(image, region, boundsAround(centre, a), [&](cv::Mat& tile, const cv::Rect& area) {
          cv::ellipse(tile, toRegion(centre, area), toShifted(a, b), angle, 0.0, 360.0,
                      cv::Scalar(gray), cv::FILLED, cv::LINE_AA, kShift);
        });
      }

      // Scratches: bent polylines.
      const int scratches = rng.between(1, 3);
      for (int s = 0; s < scratches; ++s) {
        cv::Point2d p = inCell();
        double angle = rng.uniform(0.0, CV_PI);
        const double length = rng.uniform(30.0, 240.0);
        const int segments = rng.between(1, 3);
        const int thickness = rng.between(1, 3);
        const int gray = rng.chance(0.65) ? rng.between(12, 60) : rng.between(195, 240);
        std::vector<cv::Point2d> path{p};
        for (int k = 0; k < segments; ++k) {
          if (k > 0) angle += rng.uniform(-0.3, 0.3);
          p += cv::Point2d(std::cos(angle), std::sin(angle)) * (length / segments);
          path.push_back(p);
        }
        paintMark(image, region, boundsOf(path, thickness), [&](cv::Mat& tile, const cv::Rect& area) {
          std::vector<cv::Point> line;
          for (const cv::Point2d& q : path) line.push_back(toRegion(q, area));
          cv::polylines(tile, line, false, cv::Scalar(gray), thickness, cv::LINE_AA, kShift);
        });
      }

      // Pits, some with a bright raised rim.
      const int pits = rng.between(0, 3);
      for (int k = 0; k < pits; ++k) {
        const cv::Point2d centre = inCell();
        const double a = rng.uniform(3.0, 16.0);
        const double b = a * rng.uniform(0.5, 1.0);
        const double angle = rng.uniform(0.0, 180.0);
        const int gray = rng.between(10, 55);
        const bool rim = rng.chance(0.4);
        const int rimGray = rng.between(185, 230);
        paintMark(image, region, boundsAround(centre, a + 2.5),
                  [&](cv::Mat& tile, const cv::Rect& area) {
                    if (rim) {
                      cv::ellipse(tile, toRegion(centre, area), toShifted(a + 2.5, b + 2.5),
                                  angle, 0.0, 360.0, cv::Scalar(rimGray), cv::FILLED,
                                  cv::LINE_AA, kShift);
                    }
                    cv::ellipse(tile, toRegion(centre, area), toShifted(a, b), angle, 0.0,
                                360.0, cv::Scalar(gray), cv::FILLED, cv::LINE_AA, kShift);
                  });
      }
    }
  }
}

cv::Mat Surface::render(const cv::Rect& region) const {
  CV_Assert(region.x >= 0 && region.y >= 0 && region.width > 0 && region.height > 0);
  cv::Mat image;
  shading(region).convertTo(image, CV_8U);
  if (!smooth_) {
    drawRingsAndWelds(image, region);
    drawCellMarks(image, region);
  }
  return image;
}

}  // namespace sample
