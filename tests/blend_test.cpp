// The feathering blend: what counts as content, what the caller gets back,
// the flat-map stretch, NaN where neither image has content, and the fast
// blend against the step-by-step one bit for bit.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "mosaic/blend.h"

namespace {

using cylmosaic::blend::fastBlend;
using cylmosaic::blend::referenceBlend;
using cylmosaic::blend::stretch;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr double kTolerance = 1e-4;  // the float stretch is exact to about 1e-6

using BlendFunction = std::function<cv::Mat(const cv::Mat&, const cv::Mat&)>;

struct NamedBlend {
  const char* name;
  BlendFunction blend;
};

const std::vector<NamedBlend>& bothBlends() {
  static const std::vector<NamedBlend> blends = {
      {"reference", [](const cv::Mat& a, const cv::Mat& b) { return referenceBlend(a, b); }},
      {"fast", [](const cv::Mat& a, const cv::Mat& b) { return fastBlend(a, b); }},
  };
  return blends;
}

// A smooth random texture of content values, 2..255.
cv::Mat texture(cv::Size size, cv::RNG& rng) {
  cv::Mat noise(size, CV_32F);
  rng.fill(noise, cv::RNG::UNIFORM, 0.0, 1.0);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  cv::normalize(noise, noise, 2, 255, cv::NORM_MINMAX);
  cv::Mat out;
  noise.convertTo(out, CV_8U);
  return out;
}

// A zero layer with a textured frame laid at `place`.
cv::Mat frameLayer(cv::Size size, const cv::Rect& place, cv::RNG& rng) {
  cv::Mat layer = cv::Mat::zeros(size, CV_8UC1);
  texture(place.size(), rng).copyTo(layer(place));
  return layer;
}

// Sets a random share of the pixels to 0 or 1, the two empty values.
void sprinkleEmpty(cv::Mat& image, double share, cv::RNG& rng) {
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      if (rng.uniform(0.0, 1.0) < share) image.at<uchar>(y, x) = static_cast<uchar>(rng.uniform(0, 2));
    }
  }
}

// Equal floats bit for bit; two NaN at the same place count as equal.
::testing::AssertionResult sameFloats(const cv::Mat& a, const cv::Mat& b) {
  if (a.type() != CV_32FC1 || b.type() != CV_32FC1 || a.size() != b.size()) {
    return ::testing::AssertionFailure() << "type or size differs";
  }
  for (int y = 0; y < a.rows; ++y) {
    const float* p = a.ptr<float>(y);
    const float* q = b.ptr<float>(y);
    for (int x = 0; x < a.cols; ++x) {
      if (std::isnan(p[x]) && std::isnan(q[x])) continue;
      if (std::memcmp(&p[x], &q[x], sizeof(float)) != 0) {
        return ::testing::AssertionFailure()
               << "at (" << x << ", " << y << "): " << p[x] << " vs " << q[x] << " (of "
               << a.cols << " x " << a.rows << ")";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// Smallest and largest number of a float image, NaN left out.
void numberRange(const cv::Mat& image, const cv::Mat& where, double& lo, double& hi) {
  lo = std::numeric_limits<double>::infinity();
  hi = -lo;
  for (int y = 0; y < image.rows; ++y) {
    for (int x = 0; x < image.cols; ++x) {
      const float v = image.at<float>(y, x);
      if (std::isnan(v) || (!where.empty() && !where.at<uchar>(y, x))) continue;
      lo = std::min(lo, static_cast<double>(v));
      hi = std::max(hi, static_cast<double>(v));
    }
  }
}

cv::Mat to8bit(const cv::Mat& blended) {
  cv::Mat out;
  blended.convertTo(out, CV_8U);
  return out;
}

// ---------------------------------------------------------------------------

TEST(BlendStretch, CasesOnWideRows) {
  struct Case {
    const char* name;
    std::vector<float> pattern;
    double lo, hi;
    std::vector<float> expected;  // empty: whatever cv::normalize gives
  };
  const std::vector<Case> cases = {
      {"all equal above zero go to hi", {3, 3, 3}, 0, 1, {1, 1, 1}},
      {"all equal zero go to lo", {0, 0, 0}, 0, 255, {0, 0, 0}},
      {"all equal below zero go to lo", {-2, -2}, 0, 255, {0, 0}},
      {"NaN kept beside equal numbers", {kNaN, 2, kNaN, 2}, 0, 255, {kNaN, 255, kNaN, 255}},
      {"NaN kept beside equal zeros", {0, kNaN}, 0, 1, {0, kNaN}},
      {"no numbers left as they are", {kNaN, kNaN}, 0, 255, {kNaN, kNaN}},
      {"a normal map", {1, 3, 7, 4}, 0, 255, {}},
      {"a normal map with NaN", {1, kNaN, 3, 7}, 0, 255, {}},
      {"a weight-like map", {0.25f, 0.5f, 1, 0}, 0, 255, {}},
  };
  // Tiled to rows wider than any vector register of the library.
  constexpr int kCols = 67;
  constexpr int kRows = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int n = static_cast<int>(c.pattern.size());
    cv::Mat image(kRows, kCols, CV_32FC1);
    cv::Mat expected(kRows, kCols, CV_32FC1);
    for (int i = 0; i < kRows * kCols; ++i) {
      image.at<float>(i / kCols, i % kCols) = c.pattern[static_cast<std::size_t>(i % n)];
      if (!c.expected.empty()) {
        expected.at<float>(i / kCols, i % kCols) = c.expected[static_cast<std::size_t>(i % n)];
      }
    }
    if (c.expected.empty()) {
      cv::normalize(image, expected, c.lo, c.hi, cv::NORM_MINMAX, -1, cv::noArray());
      double lo = 0, hi = 0;
      numberRange(expected, cv::Mat(), lo, hi);
      EXPECT_NEAR(lo, c.lo, kTolerance);
      EXPECT_NEAR(hi, c.hi, kTolerance);
    }
    stretch(image, c.lo, c.hi);
    EXPECT_TRUE(sameFloats(image, expected));
  }
}

TEST(Blend, OneIsEmptyAndTwoIsContentInEitherImage) {
  // A square of value v laid into one image where the other has content:
  // if v is empty the result is the same as with 0 there, bit for bit; if v
  // is content the square takes weight and the result changes.
  const cv::Size size(48, 40);
  const cv::Rect square(18, 14, 12, 10);
  for (const NamedBlend& blend : bothBlends()) {
    for (int inB = 0; inB < 2; ++inB) {
      for (const int value : {1, 2}) {
        SCOPED_TRACE(std::string(blend.name) + (inB ? ", square in the frame layer" : ", square in the window") +
                     ", value " + std::to_string(value));
        cv::RNG rng(7);
        cv::Mat window = texture(size, rng);
        window(cv::Rect(0, 0, 16, size.height)).setTo(0);
        cv::Mat layer = frameLayer(size, cv::Rect(4, 4, 36, 32), rng);
        // The square goes where only the other image has content.
        cv::Mat& target = inB ? layer : window;
        cv::Mat& other = inB ? window : layer;
        target(square).setTo(0);
        other(square).setTo(200);

        const cv::Mat withZero = blend.blend(window, layer);
        target(square).setTo(value);
        const cv::Mat withValue = blend.blend(window, layer);
        if (value == 1) {
          EXPECT_TRUE(sameFloats(withValue, withZero));
        } else {
          EXPECT_FALSE(sameFloats(withValue, withZero));
          // Two images of content share the square: neither takes all the weight.
          EXPECT_NE(to8bit(withValue).at<uchar>(19, 23), to8bit(withZero).at<uchar>(19, 23));
        }
      }
    }
  }
}

TEST(Blend, LeavesTheCallersImagesUnchanged) {
  cv::RNG rng(11);
  cv::Mat canvas = texture(cv::Size(130, 90), rng);
  canvas(cv::Rect(80, 0, 50, 90)).setTo(0);
  const cv::Rect window(20, 10, 96, 64);
  const cv::Mat layer = frameLayer(window.size(), cv::Rect(40, 20, 40, 30), rng);
  const cv::Mat canvasBefore = canvas.clone();
  const cv::Mat layerBefore = layer.clone();
  for (const NamedBlend& blend : bothBlends()) {
    SCOPED_TRACE(blend.name);
    const cv::Mat view = canvas(window);
    const cv::Mat result = blend.blend(view, layer);
    EXPECT_NE(result.data, view.data);
    EXPECT_EQ(cv::norm(canvas, canvasBefore, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(layer, layerBefore, cv::NORM_INF), 0);
  }
}

TEST(Blend, ResultIsFloatOfTheWindowSizeStretchedTo0And255) {
  cv::RNG rng(3);
  cv::Mat canvas = texture(cv::Size(160, 120), rng);
  canvas(cv::Rect(100, 0, 60, 120)).setTo(0);
  const cv::Rect window(8, 4, 140, 100);
  const cv::Mat layer = frameLayer(window.size(), cv::Rect(60, 30, 60, 45), rng);
  for (const NamedBlend& blend : bothBlends()) {
    SCOPED_TRACE(blend.name);
    const cv::Mat result = blend.blend(canvas(window), layer);
    EXPECT_EQ(result.type(), CV_32FC1);
    EXPECT_EQ(result.size(), window.size());
    double lo = 0, hi = 0;
    numberRange(result, cv::Mat(), lo, hi);
    EXPECT_NEAR(lo, 0, kTolerance);
    EXPECT_NEAR(hi, 255, kTolerance);
  }
  // The sum handed to showSum is stretched to 0..1.
  int calls = 0;
  referenceBlend(canvas(window), layer, [&](const cv::Mat& sum) {
    ++calls;
    EXPECT_EQ(sum.type(), CV_32FC1);
    double lo = 0, hi = 0;
    numberRange(sum, cv::Mat(), lo, hi);
    EXPECT_NEAR(lo, 0, kTolerance);
    EXPECT_NEAR(hi, 1, kTolerance);
  });
  EXPECT_EQ(calls, 1);
}

TEST(Blend, PixelsWithoutContentComeOutZeroWithoutShiftingTheOthers) {
  // Content on the left in the window, a frame on the right, a gap of
  // pixels empty in both in between (0 and 1 mixed).
  const cv::Size size(90, 50);
  const cv::Rect gap(40, 0, 12, 50);
  cv::RNG rng(5);
  cv::Mat window = cv::Mat::zeros(size, CV_8UC1);
  texture(cv::Size(40, 50), rng).copyTo(window(cv::Rect(0, 0, 40, 50)));
  cv::Mat layer = frameLayer(size, cv::Rect(52, 0, 38, 50), rng);
  window(gap).setTo(1);
  window(cv::Rect(gap.x, 0, gap.width / 2, gap.height)).setTo(0);
  cv::Mat outsideGap(size, CV_8UC1, cv::Scalar(255));
  outsideGap(gap).setTo(0);

  for (const NamedBlend& blend : bothBlends()) {
    SCOPED_TRACE(blend.name);
    const cv::Mat result = blend.blend(window, layer);
    for (int y = 0; y < size.height; ++y) {
      for (int x = 0; x < size.width; ++x) {
        ASSERT_EQ(std::isnan(result.at<float>(y, x)), gap.contains(cv::Point(x, y))) << x << ", " << y;
      }
    }
    EXPECT_EQ(cv::countNonZero(to8bit(result)(gap)), 0);
    // The darkest and brightest content pixels still span the whole range.
    double lo = 0, hi = 0;
    numberRange(result, outsideGap, lo, hi);
    EXPECT_NEAR(lo, 0, kTolerance);
    EXPECT_NEAR(hi, 255, kTolerance);
  }
}

TEST(Blend, KeepsContentOfCoveredAndEmptyWindows) {
  struct Case {
    const char* name;
    bool covered;  // window fully covered by content, else empty
  };
  const cv::Size size(120, 96);
  const cv::Rect place(30, 20, 64, 48);
  cv::Mat outside(size, CV_8UC1, cv::Scalar(255));
  outside(place).setTo(0);
  for (const Case& c : {Case{"fully covered window", true}, Case{"empty window", false}}) {
    for (const NamedBlend& blend : bothBlends()) {
      SCOPED_TRACE(std::string(c.name) + ", " + blend.name);
      cv::RNG rng(9);
      const cv::Mat window = c.covered ? texture(size, rng) : cv::Mat::zeros(size, CV_8UC1);
      const cv::Mat layer = frameLayer(size, place, rng);
      const cv::Mat result = to8bit(blend.blend(window, layer));
      // The frame is there, not vanished.
      EXPECT_GT(cv::countNonZero(result(place)), place.area() * 95 / 100);
      if (c.covered) {
        // The earlier content around it is kept, not written back black.
        EXPECT_GT(cv::countNonZero(result & outside), (size.area() - place.area()) * 95 / 100);
      } else {
        EXPECT_EQ(cv::countNonZero(result & outside), 0);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// The fast blend against the step-by-step blend.

enum class Scene { PartlyCovered, FullyCovered, EmptyWindow, BothEmpty, Scattered, Holes };

const char* nameOf(Scene scene) {
  switch (scene) {
    case Scene::PartlyCovered: return "partly covered window";
    case Scene::FullyCovered: return "fully covered window";
    case Scene::EmptyWindow: return "empty window";
    case Scene::BothEmpty: return "nothing in either";
    case Scene::Scattered: return "scattered values 0..3";
    case Scene::Holes: return "0 and 1 scattered in content";
  }
  return "";
}

struct Pair {
  cv::Mat canvas;  // the window is a view into it
  cv::Mat window;
  cv::Mat layer;
  cv::Rect frame;  // the layer is zero outside it
};

Pair makePair(Scene scene, cv::Size size, cv::Size frame, cv::RNG& rng) {
  Pair pair;
  const int margin = rng.uniform(0, 5);
  pair.canvas = cv::Mat::zeros(size.height + 2 * margin, size.width + 2 * margin, CV_8UC1);
  pair.window = pair.canvas(cv::Rect(margin, margin, size.width, size.height));
  frame.width = std::min(frame.width, size.width);
  frame.height = std::min(frame.height, size.height);
  const cv::Rect place(rng.uniform(0, size.width - frame.width + 1),
                       rng.uniform(0, size.height - frame.height + 1), frame.width, frame.height);
  pair.frame = place;
  switch (scene) {
    case Scene::PartlyCovered:
    case Scene::Holes: {
      texture(pair.canvas.size(), rng).copyTo(pair.canvas);
      const int kept = rng.uniform(0, size.width + 1);
      pair.window(cv::Rect(kept, 0, size.width - kept, size.height)).setTo(0);
      pair.layer = frameLayer(size, place, rng);
      if (scene == Scene::Holes) {
        sprinkleEmpty(pair.window, 0.05, rng);
        sprinkleEmpty(pair.layer, 0.05, rng);
      }
      break;
    }
    case Scene::FullyCovered:
      texture(pair.canvas.size(), rng).copyTo(pair.canvas);
      pair.layer = frameLayer(size, place, rng);
      break;
    case Scene::EmptyWindow:
      pair.layer = frameLayer(size, place, rng);
      break;
    case Scene::BothEmpty:
      pair.layer = cv::Mat::zeros(size, CV_8UC1);
      break;
    case Scene::Scattered:
      rng.fill(pair.canvas, cv::RNG::UNIFORM, 0, 4);
      pair.layer.create(size, CV_8UC1);
      rng.fill(pair.layer, cv::RNG::UNIFORM, 0, 4);
      pair.frame = cv::Rect(0, 0, size.width, size.height);
      break;
  }
  return pair;
}

constexpr Scene kScenes[] = {Scene::PartlyCovered, Scene::FullyCovered, Scene::EmptyWindow,
                             Scene::BothEmpty,     Scene::Scattered,    Scene::Holes};

TEST(FastBlend, MatchesReferenceBitForBitOnSmallWindows) {
  for (int seed = 0; seed < 60; ++seed) {
    for (const Scene scene : kScenes) {
      cv::RNG rng(static_cast<uint64>(seed) * 977 + static_cast<uint64>(scene));
      // Narrow rows too, below and around the vector widths.
      const cv::Size size(rng.uniform(1, seed % 3 == 0 ? 12 : 90), rng.uniform(1, 60));
      const cv::Size frame(rng.uniform(1, size.width + 1), rng.uniform(1, size.height + 1));
      const Pair pair = makePair(scene, size, frame, rng);
      SCOPED_TRACE(std::string(nameOf(scene)) + ", seed " + std::to_string(seed));
      const cv::Mat want = referenceBlend(pair.window, pair.layer);
      ASSERT_TRUE(sameFloats(fastBlend(pair.window, pair.layer), want));
      // Told where the frame lies in its layer, with the window's map made
      // apart or not.
      ASSERT_TRUE(sameFloats(fastBlend(pair.window, pair.layer, nullptr, pair.frame), want));
      for (const auto threads : {cylmosaic::blend::DistanceThreads::Library,
                                 cylmosaic::blend::DistanceThreads::Calling}) {
        cylmosaic::blend::WindowDistance ahead = cylmosaic::blend::windowDistanceBuffers(pair.window);
        ahead.compute(threads);
        ASSERT_TRUE(sameFloats(fastBlend(pair.window, pair.layer, &ahead, pair.frame), want));
      }
    }
  }
}

TEST(FastBlend, MatchesReferenceBitForBitAtTheRunsSize) {
  const cv::Size size(2368, 1856);
  const cv::Size frame(770, 605);
  for (const Scene scene : {Scene::PartlyCovered, Scene::Holes}) {
    SCOPED_TRACE(nameOf(scene));
    cv::RNG rng(static_cast<uint64>(scene) + 101);
    const Pair pair = makePair(scene, size, frame, rng);
    const cv::Mat want = referenceBlend(pair.window, pair.layer);
    EXPECT_TRUE(sameFloats(fastBlend(pair.window, pair.layer), want));
    EXPECT_TRUE(sameFloats(fastBlend(pair.window, pair.layer, nullptr, pair.frame), want));
    // The window's map made on one thread, as beside a registration.
    cylmosaic::blend::WindowDistance ahead = cylmosaic::blend::windowDistanceBuffers(pair.window);
    ahead.compute(cylmosaic::blend::DistanceThreads::Calling);
    EXPECT_TRUE(sameFloats(fastBlend(pair.window, pair.layer, &ahead, pair.frame), want));
  }
}

}  // namespace
