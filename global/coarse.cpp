// The whole-overlap coarse search: phase correlation of the two frames'
// features (a periodic texture's strongest spectral peaks notched out), its
// strongest peaks near the nominal offset checked by NCC.

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

#include "global/camera.h"
#include "global/camera_constants.h"
#include "global/constants.h"

namespace cylmosaic::global {

namespace {

// Signed frequency of bin k of n.
int signedBin(int k, int n) { return k <= n / 2 ? k : k - n; }

// The mean goes before the window is applied, or the window's own shape would correlate at zero
// offset. The window fades the borders, whose step down to the zero padding would otherwise add
// strong frequencies of its own.
cv::Mat1f prepared(const cv::Mat1f& features, const cv::Size& padded) {
  cv::Mat1f small;
  cv::resize(features, small, cv::Size(), kCoarseShrink, kCoarseShrink, cv::INTER_AREA);
  small -= cv::mean(small)[0];
  cv::Mat1f window;
  cv::createHanningWindow(window, small.size(), CV_32F);
  small = small.mul(window);
  cv::Mat1f out = cv::Mat1f::zeros(padded);
  small.copyTo(out(cv::Rect(0, 0, small.cols, small.rows)));
  return out;
}

// NCC of the two images where they overlap, with b's corner at `offset` in a. For two 100 x 80
// images and offset (30, -10), a gives the 70 x 70 rectangle at (30, 0) and b the one at (0, 10).
// Both sides have the same size, so the match map is a single value.
double overlapNcc(const cv::Mat1f& a, const cv::Mat1f& b, const cv::Point& offset) {
  const cv::Rect inA = cv::Rect(0, 0, a.cols, a.rows) & (cv::Rect(0, 0, b.cols, b.rows) + offset);
  // At least 8 shrunk pixels per axis, which is 32 at full size.
  if (inA.width < kMinTemplateSide / 4 || inA.height < kMinTemplateSide / 4) return -1;
  cv::Mat map;
  cv::matchTemplate(a(inA), b(inA - offset), map, cv::TM_CCOEFF_NORMED);
  const double v = map.at<float>(0, 0);
  // A flat side may give no finite NCC; -1 makes the caller drop it.
  return std::isfinite(v) ? v : -1;
}

}  // namespace

// Changes `power` in place and returns the number of notches. Medians and peaks are all taken from
// the untouched spectrum before the first bin is zeroed, so one notch cannot influence the choice
// of another.
int notchPeriodicPeaks(cv::Mat1f& power) {
  const int rows = power.rows, cols = power.cols;
  // The median power of each ring of frequencies.
  auto ringOf = [&](int r, int c) {
    const double fy = static_cast<double>(signedBin(r, rows)) / rows;
    const double fx = static_cast<double>(signedBin(c, cols)) / cols;
    // Frequencies are divided by each axis's length first, so a ring holds equal spatial
    // frequencies even when the spectrum is not square. With 100 rows and 200 columns, column bin
    // 20 is 0.1 cycles per pixel and falls in ring 10.
    return static_cast<int>(std::lround(std::hypot(fx, fy) * std::min(rows, cols)));
  };
  // The farthest corner lies at about 0.71 of the shorter side, so every ring index fits.
  const int rings = std::min(rows, cols) + 2;
  std::vector<std::vector<float>> values(static_cast<std::size_t>(rings));
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) values[static_cast<std::size_t>(ringOf(r, c))].push_back(power(r, c));
  }
  std::vector<float> median(static_cast<std::size_t>(rings), 0);
  for (std::size_t k = 0; k < values.size(); ++k) {
    std::vector<float>& v = values[k];
    if (v.empty()) continue;
    std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
    median[k] = v[v.size() / 2];
  }
  struct Peak {
    float value;
    int r, c;
  };
  std::vector<Peak> peaks;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      const int ring = ringOf(r, c);
      if (ring < kNotchInner) continue;
      const float v = power(r, c);
      // Written as a negation so that a NaN is skipped too.
      if (!(v > kNotchRatio * median[static_cast<std::size_t>(ring)])) continue;
      bool top = true;
      for (int dr = -1; dr <= 1 && top; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          // The spectrum is periodic, so neighbours wrap round the edges.
          if ((dr != 0 || dc != 0) && power((r + dr + rows) % rows, (c + dc + cols) % cols) > v) top = false;
        }
      }
      if (top) peaks.push_back({v, r, c});
    }
  }
  std::sort(peaks.begin(), peaks.end(), [](const Peak& x, const Peak& y) { return x.value > y.value; });
  if (peaks.size() > static_cast<std::size_t>(kMaxNotches)) peaks.resize(static_cast<std::size_t>(kMaxNotches));
  for (const Peak& p : peaks) {
    for (int dr = -kNotchRadius; dr <= kNotchRadius; ++dr) {
      for (int dc = -kNotchRadius; dc <= kNotchRadius; ++dc) {
        // With a radius of 2 the disc covers 13 bins.
        if (dr * dr + dc * dc > kNotchRadius * kNotchRadius) continue;
        power((p.r + dr + rows) % rows, (p.c + dc + cols) % cols) = 0;
      }
    }
  }
  return static_cast<int>(peaks.size());
}

std::vector<Candidate> coarseCandidates(const cv::Mat1f& featuresA, const cv::Mat1f& featuresB,
                                        const cv::Point2d& nominal, const cv::Point2d& radius) {
  cv::Mat1f smallA, smallB;
  cv::resize(featuresA, smallA, cv::Size(), kCoarseShrink, kCoarseShrink, cv::INTER_AREA);
  cv::resize(featuresB, smallB, cv::Size(), kCoarseShrink, kCoarseShrink, cv::INTER_AREA);
  // Padded to twice the size: every offset of the frames has one place.
  const cv::Size padded(cv::getOptimalDFTSize(2 * smallA.cols), cv::getOptimalDFTSize(2 * smallA.rows));
  cv::Mat fa, fb;
  cv::dft(prepared(featuresA, padded), fa, cv::DFT_COMPLEX_OUTPUT);
  cv::dft(prepared(featuresB, padded), fb, cv::DFT_COMPLEX_OUTPUT);
  cv::Mat cross;
  // The second spectrum is conjugated, which puts the peak at B's corner relative to A; swapping
  // the two would flip the offset's sign.
  cv::mulSpectrums(fa, fb, cross, 0, true);
  std::vector<cv::Mat1f> parts(2);
  cv::split(cross, parts);
  cv::Mat1f magnitude;
  cv::magnitude(parts[0], parts[1], magnitude);
  // The power both frames share; a periodic texture's peaks go.
  cv::Mat1f power = magnitude.clone();
  notchPeriodicPeaks(power);
  for (int r = 0; r < magnitude.rows; ++r) {
    for (int c = 0; c < magnitude.cols; ++c) {
      const float m = magnitude(r, c);
      // Dividing by the magnitude leaves phase only, so every surviving bin counts alike. Notched
      // bins, and those without power, get zero, which also avoids a division by zero.
      const float keep = power(r, c) > 0 && m > 0 ? 1.0f / m : 0.0f;
      parts[0](r, c) *= keep;
      parts[1](r, c) *= keep;
    }
  }
  cv::merge(parts, cross);
  cv::Mat1f surface;
  cv::idft(cross, surface, cv::DFT_REAL_OUTPUT | cv::DFT_SCALE);
  // Peaks within the radius of the nominal offset, strongest first.
  struct Peak {
    float value;
    cv::Point at;
  };
  std::vector<Peak> peaks;
  const cv::Point2d centre = nominal * kCoarseShrink;
  // One shrunk pixel more than the radius allows for rounding: a radius of 40 px reaches 11 here.
  const cv::Point2d reach = radius * kCoarseShrink + cv::Point2d(1, 1);
  for (int r = 0; r < surface.rows; ++r) {
    for (int c = 0; c < surface.cols; ++c) {
      // Negative offsets sit in the upper half of each axis: of 256 columns, column 250 means -6.
      const cv::Point s(signedBin(c, surface.cols), signedBin(r, surface.rows));
      if (std::fabs(s.x - centre.x) > reach.x || std::fabs(s.y - centre.y) > reach.y) continue;
      const float v = surface(r, c);
      bool top = true;
      // Neighbours outside the reach count as well, so a slope cut off by the search limit is not
      // taken for a peak.
      for (int dr = -1; dr <= 1 && top; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          if ((dr != 0 || dc != 0) &&
              surface((r + dr + surface.rows) % surface.rows, (c + dc + surface.cols) % surface.cols) > v) {
            top = false;
          }
        }
      }
      if (top) peaks.push_back({v, s});
    }
  }
  std::sort(peaks.begin(), peaks.end(), [](const Peak& x, const Peak& y) { return x.value > y.value; });
  if (peaks.size() > static_cast<std::size_t>(kCoarseCandidates)) {
    peaks.resize(static_cast<std::size_t>(kCoarseCandidates));
  }
  std::vector<Candidate> out;
  for (const Peak& p : peaks) {
    Candidate c;
    // Measured on the plain shrunk features, since the window in prepared() would distort the NCC.
    c.ncc = overlapNcc(smallA, smallB, p.at);
    // Back to full-size pixels, in steps of 4: (-6, 3) becomes (-24, 12). The caller has to refine
    // it.
    c.offset = cv::Point(static_cast<int>(std::lround(p.at.x / kCoarseShrink)),
                         static_cast<int>(std::lround(p.at.y / kCoarseShrink)));
    if (c.ncc > 0) out.push_back(c);
  }
  // Phase correlation only chose which peaks to check; the NCC sets the order returned. The list
  // may be empty.
  std::sort(out.begin(), out.end(), [](const Candidate& x, const Candidate& y) { return x.ncc > y.ncc; });
  return out;
}

}  // namespace cylmosaic::global
