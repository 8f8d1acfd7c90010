// The blend's distance transform on the box of a mask's content, against the
// library's transform of the whole mask: the same floats bit for bit.

#include "mosaic/distance.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <string>
#include <vector>

#include "mosaic/blend.h"
#include "support/skips.h"

namespace cylmosaic::blend {
namespace {

bool sameBits(const cv::Mat& a, const cv::Mat& b) {
  if (a.size() != b.size() || a.type() != b.type()) return false;
  for (int y = 0; y < a.rows; ++y)
    if (std::memcmp(a.ptr(y), b.ptr(y), static_cast<std::size_t>(a.cols) * a.elemSize()) != 0) return false;
  return true;
}

cv::Mat blobs(cv::Size size, cv::Rect where, uint64_t seed) {
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  cv::RNG rng(seed);
  cv::Mat noise(where.size(), CV_32F);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 1);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3);
  cv::Mat inside;
  cv::threshold(noise, inside, 0.5, 255, cv::THRESH_BINARY);
  inside.convertTo(mask(where), CV_8U);
  return mask;
}

cv::Mat filled(cv::Size size, cv::Rect where) {
  cv::Mat mask = cv::Mat::zeros(size, CV_8UC1);
  mask(where).setTo(255);
  return mask;
}

TEST(BoundedDistanceTransform, SameFloatsAsTheWholeMask) {
  const cv::Size size(157, 113);
  const struct {
    const char* name;
    cv::Mat mask;
  } cases[] = {
      {"all zero", cv::Mat::zeros(size, CV_8UC1)},
      {"all content", cv::Mat(size, CV_8UC1, cv::Scalar(255))},
      {"one pixel", filled(size, {70, 40, 1, 1})},
      {"a frame inside", filled(size, {30, 20, 77, 61})},
      {"a frame on the top-left corner", filled(size, {0, 0, 60, 50})},
      {"a frame on the bottom-right corner", filled(size, {90, 60, 67, 53})},
      {"a frame one pixel from the left edge", filled(size, {1, 10, 40, 90})},
      {"a frame across the full height", filled(size, {50, 0, 40, 113})},
      {"a frame across the full width", filled(size, {0, 30, 157, 20})},
      {"content with holes inside", blobs(size, {20, 15, 100, 80}, 3)},
      {"content with holes on an edge", blobs(size, {0, 40, 90, 73}, 4)},
      {"content everywhere with holes", blobs(size, {0, 0, 157, 113}, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat want;
    cv::distanceTransform(c.mask, want, cv::DIST_L2, 3, CV_32F);
    for (const DistanceThreads threads : {DistanceThreads::Library, DistanceThreads::Calling}) {
      SCOPED_TRACE(threads == DistanceThreads::Library ? "library's threads" : "calling thread");
      cv::Mat got(size, CV_32FC1, cv::Scalar(-1));  // no value left over
      boundedDistanceTransform(c.mask, got, threads);
      EXPECT_TRUE(sameBits(got, want));
    }
    // Told a rectangle the content lies in: exactly its box, that grown by
    // one (the mask outside it never read), one reaching past the image,
    // and the whole image.
    const cv::Rect content = cv::boundingRect(c.mask);
    const cv::Rect whole(0, 0, size.width, size.height);
    const cv::Rect grown = cv::Rect(content.x - 1, content.y - 1, content.width + 2,
                                    content.height + 2) & whole;
    const cv::Rect withins[] = {content, grown, {-20, -20, size.width + 40, size.height + 40}, whole};
    for (const cv::Rect& within : withins) {
      SCOPED_TRACE(testing::Message() << "within " << within);
      cv::Mat mask = c.mask.clone();
      if (within == grown && !grown.empty()) {
        cv::Mat outside(size, CV_8UC1, cv::Scalar(255));
        c.mask(grown).copyTo(outside(grown));
        mask = outside;
      }
      for (const DistanceThreads threads : {DistanceThreads::Library, DistanceThreads::Calling}) {
        cv::Mat gotWithin(size, CV_32FC1, cv::Scalar(-1));
        EXPECT_EQ(boundedDistanceTransform(mask, gotWithin, within, threads), zeroBorderedBox(c.mask));
        EXPECT_TRUE(sameBits(gotWithin, want));
      }
    }
  }
}

TEST(BoundedDistanceTransform, BoxIsTheContentGrownByOneAndClipped) {
  const cv::Size size(50, 40);
  EXPECT_TRUE(zeroBorderedBox(cv::Mat::zeros(size, CV_8UC1)).empty());
  EXPECT_EQ(zeroBorderedBox(filled(size, {10, 5, 20, 10})), cv::Rect(9, 4, 22, 12));
  EXPECT_EQ(zeroBorderedBox(filled(size, {0, 0, 20, 10})), cv::Rect(0, 0, 21, 11));
  EXPECT_EQ(zeroBorderedBox(filled(size, {30, 30, 20, 10})), cv::Rect(29, 29, 21, 11));
}

// The fused blend falls back to the step-by-step blend when its arithmetic
// probe fails; the bit-identity tests would then compare the reference with
// itself. On x86-64 with AVX2 and FMA the vector passes must run.
TEST(FastBlendPath, TheFusedVectorPassesRunWhereTheCpuHasThem) {
#if defined(__x86_64__) && defined(__GNUC__)
  if (!__builtin_cpu_supports("avx2") || !__builtin_cpu_supports("fma")) {
    SKIP_NOT_RUNNABLE() << "no AVX2 and FMA on this CPU";
  }
  EXPECT_EQ(fastPath(), FastPath::FusedAvx2) << fastPathName(fastPath());
#else
  SKIP_NOT_RUNNABLE() << "not an x86-64 build";
#endif
}

}  // namespace
}  // namespace cylmosaic::blend

namespace cylmosaic::blend {
namespace {

// The window's distance map made ahead on another thread gives the blend's
// floats bit for bit; one made for another image is not used.
TEST(WindowDistanceAhead, SameBlendAsWithoutAndAStaleOneIsIgnored) {
  cv::Mat canvas(300, 400, CV_8UC1);
  cv::RNG rng(21);
  rng.fill(canvas, cv::RNG::UNIFORM, 2, 256);
  canvas(cv::Rect(250, 0, 150, 300)).setTo(0);  // uncovered on the right
  const cv::Mat window = canvas(cv::Rect(20, 10, 360, 280));
  cv::Mat layer = cv::Mat::zeros(window.size(), CV_8UC1);
  canvas(cv::Rect(0, 0, 120, 90)).copyTo(layer(cv::Rect(200, 100, 120, 90)));

  const cv::Mat want = referenceBlend(window, layer);
  WindowDistanceAhead ahead;
  ahead.start(window);
  const WindowDistance* distance = ahead.take(window);
  ASSERT_NE(distance, nullptr);
  EXPECT_TRUE(sameBits(fastBlend(window, layer, distance), want));

  // Started for another window: take() offers nothing, and a distance of
  // another image passed in is not used.
  const cv::Mat other = canvas(cv::Rect(0, 0, 360, 280));
  ahead.start(other);
  EXPECT_EQ(ahead.take(window), nullptr);
  ahead.start(other);
  const WindowDistance* stale = ahead.take(other);
  ASSERT_NE(stale, nullptr);
  EXPECT_TRUE(sameBits(fastBlend(window, layer, stale), want));
}

// The strip wavefront against the library's own transform: random masks of
// every density (from all zero to no zero at all, whose distances grow from
// the image's border), thin and wide shapes, strip counts from one to one a
// row, step widths down to a single column, and the library on one thread
// and on several.
TEST(StripDistanceTransform, SameBitsAsTheLibraryOnAnySplit) {
  struct Mask {
    std::string name;
    cv::Mat mask;
  };
  std::vector<Mask> masks;
  cv::RNG rng(77);
  for (const cv::Size size : {cv::Size(1, 1), cv::Size(1, 37), cv::Size(53, 1), cv::Size(7, 5),
                              cv::Size(64, 48), cv::Size(331, 257), cv::Size(600, 97)}) {
    for (double density : {0.0, 0.02, 0.5, 0.98, 1.0}) {
      cv::Mat noise(size, CV_32F), mask;
      rng.fill(noise, cv::RNG::UNIFORM, 0, 1);
      cv::threshold(noise, mask, 1.0 - density, 255, cv::THRESH_BINARY);
      mask.convertTo(mask, CV_8U);
      if (density == 1.0) mask.setTo(255);
      masks.push_back({std::to_string(size.width) + "x" + std::to_string(size.height) + " density " +
                           std::to_string(density), mask});
    }
  }
  masks.push_back({"blobs", blobs(cv::Size(500, 400), cv::Rect(20, 30, 460, 350), 5)});
  const int threadsBefore = cv::getNumThreads();
  for (int libraryThreads : {1, 4}) {
    cv::setNumThreads(libraryThreads);
    for (const Mask& m : masks) {
      cv::Mat expected;
      cv::distanceTransform(m.mask, expected, cv::DIST_L2, 3, CV_32F);
      for (int strips : {0, 1, 2, 3, 7, m.mask.rows}) {
        for (int step : {0, 1, 3, 64}) {
          cv::Mat dist(m.mask.size(), CV_32FC1, cv::Scalar(-1));
          const uchar* data = dist.data;
          stripDistanceTransform(m.mask, dist, strips, step);
          EXPECT_EQ(dist.data, data);  // in place
          EXPECT_TRUE(sameBits(dist, expected))
              << m.name << ", " << strips << " strips, steps of " << step << ", " << libraryThreads << " threads";
        }
      }
    }
  }
  cv::setNumThreads(threadsBefore);
}

}  // namespace
}  // namespace cylmosaic::blend
