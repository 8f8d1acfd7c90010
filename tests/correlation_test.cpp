// EdgeCorrelator against cv::matchTemplate: same location on every input.

#include "mosaic/correlation.h"
#include "support/names.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fixtures.h"

namespace cylmosaic {
namespace {

using fixtures::randomEdges;

// Canny edges of blurred noise: thin connected curves like a real surface's.
cv::Mat textureEdges(cv::Size size, double blur, uint64_t seed) {
  cv::RNG rng(seed);
  cv::Mat noise(size, CV_32F);
  rng.fill(noise, cv::RNG::NORMAL, 0, 1);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), blur);
  cv::normalize(noise, noise, 0, 255, cv::NORM_MINMAX);
  cv::Mat gray, edges;
  noise.convertTo(gray, CV_8U);
  cv::Canny(gray, edges, 40, 100);
  return edges;
}

// Flips a fraction of the pixels, as lighting and viewpoint change edges.
cv::Mat perturbed(const cv::Mat& edges, double fraction, std::mt19937& rng) {
  cv::Mat m = edges.clone();
  std::bernoulli_distribution flip(fraction);
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x)
      if (flip(rng)) m.at<uint8_t>(y, x) ^= 255;
  return m;
}

cv::Mat stripes(cv::Size size, int periodX, int periodY, int phase) {
  cv::Mat m(size, CV_8UC1, cv::Scalar(0));
  for (int y = 0; y < m.rows; ++y)
    for (int x = 0; x < m.cols; ++x)
      if ((x + phase) % periodX == 0 || (periodY > 0 && (y + phase) % periodY == 0)) m.at<uint8_t>(y, x) = 255;
  return m;
}

void paste(cv::Mat& window, const cv::Mat& frame, cv::Point at) {
  frame.copyTo(window(cv::Rect(at, frame.size())));
}

struct Case {
  std::string name;
  cv::Mat window, frame;
  std::optional<cv::Point> cutAt;  // where the frame was cut from, if it was
};

std::vector<Case> differentialCases() {
  std::vector<Case> cases;
  std::mt19937 rng(20240611);
  auto add = [&](std::string name, cv::Mat window, cv::Mat frame, std::optional<cv::Point> cutAt = {}) {
    cases.push_back({std::move(name), std::move(window), std::move(frame), cutAt});
  };

  // Random maps over sizes from tiny to a fifth of a run's window, odd and
  // even, frames from one row or column short of the window to small.
  const std::vector<std::pair<cv::Size, cv::Size>> sizes = {
      {{9, 7}, {3, 2}},         {{40, 30}, {39, 30}},     {{64, 48}, {16, 12}},    {{97, 61}, {31, 60}},
      {{200, 150}, {60, 45}},   {{331, 257}, {97, 83}},   {{300, 200}, {300, 120}}, {{256, 256}, {255, 1}},
      {{480, 380}, {160, 125}}, {{620, 470}, {200, 160}}, {{400, 300}, {1, 300}}};
  for (const auto& [window, frame] : sizes)
    for (double density : {0.003, 0.08, 0.5}) {
      const std::string size = std::to_string(window.width) + "x" + std::to_string(window.height) + " / " +
                               std::to_string(frame.width) + "x" + std::to_string(frame.height);
      add("random " + size + " density " + std::to_string(density), randomEdges(window, density, rng),
          randomEdges(frame, density, rng));
    }

  // Frames cut out of textured windows, as consecutive snapshots overlap,
  // exactly and with a fifth of a percent of the pixels changed.
  for (uint64_t seed = 1; seed <= 4; ++seed) {
    const cv::Mat window = textureEdges({420 + 16 * static_cast<int>(seed), 330}, 1.0 + seed, seed);
    const cv::Rect cut(37 * static_cast<int>(seed), 19 * static_cast<int>(seed), 140, 110);
    add("texture cut " + std::to_string(seed), window, window(cut).clone(), cut.tl());
    add("texture cut, perturbed " + std::to_string(seed), window, perturbed(window(cut), 0.002, rng), cut.tl());
  }

  // A window that is a view into a larger canvas, not a copy.
  {
    const cv::Mat canvas = textureEdges({600, 450}, 2.0, 31);
    add("window viewing a larger canvas", canvas(cv::Rect(50, 40, 480, 360)),
        canvas(cv::Rect(260, 190, 150, 120)).clone(), cv::Point(210, 150));
  }

  // Two copies of the frame: an exact tie, and a near tie one edge pixel
  // apart in either order.
  {
    const cv::Mat frame = randomEdges({50, 40}, 0.1, rng);
    cv::Mat window = randomEdges({300, 220}, 0.02, rng);
    paste(window, frame, {200, 30});
    paste(window, frame, {20, 150});
    add("two copies", window, frame);

    cv::Mat lessFirst = window.clone(), lessSecond = window.clone();
    cv::Point edge;
    cv::minMaxLoc(frame, nullptr, nullptr, nullptr, &edge);  // some edge pixel of the frame
    lessFirst.at<uint8_t>(30 + edge.y, 200 + edge.x) = 0;
    lessSecond.at<uint8_t>(150 + edge.y, 20 + edge.x) = 0;
    add("two copies, first one pixel short", lessFirst, frame);
    add("two copies, second one pixel short", lessSecond, frame);
  }

  // Periodic patterns: every period repeats the best score.
  add("vertical stripes", stripes({240, 160}, 7, 0, 0), stripes({60, 50}, 7, 0, 3));
  add("grid", stripes({256, 200}, 8, 6, 0), stripes({64, 48}, 8, 6, 1));
  add("grid, frame off period", stripes({256, 200}, 8, 6, 0), stripes({61, 47}, 9, 5, 2));
  {
    const cv::Mat tile = randomEdges({23, 17}, 0.2, rng);
    cv::Mat window, frame;
    cv::repeat(tile, 12, 14, window);
    cv::repeat(tile, 3, 3, frame);
    add("tiled texture", window, frame(cv::Rect(5, 4, 60, 45)).clone());
  }

  // Very sparse maps: a few edge pixels in all.
  {
    cv::Mat window(180, 240, CV_8UC1, cv::Scalar(0)), frame(40, 50, CV_8UC1, cv::Scalar(0));
    for (cv::Point p : {cv::Point(10, 10), cv::Point(100, 20), cv::Point(200, 150), cv::Point(30, 160)})
      window.at<uint8_t>(p) = 255;
    frame.at<uint8_t>(3, 4) = 255;
    add("one frame edge pixel, four window edge pixels", window, frame.clone());
    frame.at<uint8_t>(30, 40) = 255;
    add("two frame edge pixels, four window edge pixels", window, frame);
  }
  add("sparse window, dense frame", randomEdges({300, 240}, 0.001, rng), randomEdges({90, 70}, 0.6, rng));

  // A frame half over canvas still empty, as at the mosaic's border.
  {
    cv::Mat window = textureEdges({400, 300}, 2.0, 9);
    window(cv::Rect(0, 0, 400, 140)).setTo(0);
    add("half-empty window", window, window(cv::Rect(150, 100, 120, 90)).clone(), cv::Point(150, 100));
  }

  // Other gray levels than 0 and 255.
  {
    cv::Mat window(150, 200, CV_8UC1), frame(40, 60, CV_8UC1);
    cv::RNG gray(3);
    gray.fill(window, cv::RNG::UNIFORM, 0, 256);
    gray.fill(frame, cv::RNG::UNIFORM, 0, 256);
    add("gray levels", window, frame);
  }

  // A run's size: an interior window and a window at the canvas edge.
  {
    const cv::Mat canvas = textureEdges({2600, 1900}, 2.5, 42);
    const cv::Mat window = canvas(cv::Rect(0, 0, 2368, 1856)).clone();
    add("run size 2368x1856 / 770x605", window, perturbed(canvas(cv::Rect(912, 641, 770, 605)), 0.001, rng),
        cv::Point(912, 641));
    add("run size 1844x1856 / 770x605", canvas(cv::Rect(700, 40, 1844, 1856)),
        perturbed(canvas(cv::Rect(1660, 1200, 770, 605)), 0.001, rng), cv::Point(960, 1160));
  }
  return cases;
}

class DifferentialTest : public ::testing::TestWithParam<int> {};

TEST_P(DifferentialTest, LocationMatchesReference) {
  EdgeCorrelator correlator(GetParam());
  int fallbacks = 0, total = 0;
  for (const Case& c : differentialCases()) {
    SCOPED_TRACE(c.name);
    const MatchResult want = matchReference(c.window, c.frame);
    const MatchResult got = correlator.match(c.window, c.frame);
    EXPECT_EQ(got.location, want.location);
    if (c.cutAt) {
      EXPECT_EQ(want.location, *c.cutAt);
    }
    EXPECT_EQ(got.informative, want.informative);
    if (got.usedReference)
      EXPECT_EQ(got.score, want.score);
    else
      EXPECT_NEAR(got.score, want.score, EdgeCorrelator::scoreTolerance(c.window, c.frame));
    fallbacks += got.usedReference;
    ++total;
  }
  RecordProperty("matches", total);
  RecordProperty("fallbacks", fallbacks);
}

// One thread, and more bands than the small maps have rows for.
INSTANTIATE_TEST_SUITE_P(Threads, DifferentialTest, ::testing::Values(1, 3),
                         fixtures::nameFrom([](int n) { return "threads" + std::to_string(n); }));

TEST(EdgeCorrelator, DegenerateInputsGiveTheReferenceResult) {
  std::mt19937 rng(5);
  const cv::Mat window = randomEdges({120, 90}, 0.1, rng);
  const cv::Mat frame = randomEdges({40, 30}, 0.1, rng);
  const struct {
    const char* name;
    cv::Mat window, frame;
  } cases[] = {
      {"all-zero frame", window, cv::Mat::zeros(frame.size(), CV_8UC1)},
      {"all-edge frame", window, cv::Mat(frame.size(), CV_8UC1, cv::Scalar(255))},
      {"single-pixel frame", window, frame(cv::Rect(0, 0, 1, 1)).clone()},
      {"all-zero window", cv::Mat::zeros(window.size(), CV_8UC1), frame},
      {"all-edge window", cv::Mat(window.size(), CV_8UC1, cv::Scalar(255)), frame},
      {"frame as large as the window", frame, randomEdges(frame.size(), 0.1, rng)},
  };
  EdgeCorrelator correlator(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MatchResult want = matchReference(c.window, c.frame);
    const MatchResult got = correlator.match(c.window, c.frame);
    EXPECT_EQ(got.location, want.location);
    EXPECT_EQ(got.score, want.score);
    EXPECT_EQ(std::signbit(got.score), std::signbit(want.score));
    EXPECT_EQ(got.informative, want.informative);
    // A map without an edge is flat and skips the correlation altogether.
    const bool flat = cv::countNonZero(c.frame) == 0 || cv::countNonZero(c.window) == 0;
    EXPECT_EQ(got.usedReference, !flat);
  }
}

TEST(EdgeCorrelator, FallsBackOnTiesOnly) {
  const cv::Mat texture = textureEdges({520, 400}, 2.0, 17);
  const cv::Mat frame = texture(cv::Rect(300, 210, 150, 120)).clone();

  // A clear match: the FFT decides, at the place the frame was cut from.
  EdgeCorrelator correlator(1);
  const MatchResult clear = correlator.match(texture, frame);
  EXPECT_FALSE(clear.usedReference);
  EXPECT_EQ(clear.location, cv::Point(300, 210));

  // The same frame twice: the exact scores tie, so the reference decides,
  // and where its own map ties too, the first place in row-major order wins.
  cv::Mat twice = texture.clone();
  paste(twice, frame, {40, 60});
  const MatchResult tie = correlator.match(twice, frame);
  EXPECT_TRUE(tie.usedReference);
  EXPECT_EQ(tie.location, matchReference(twice, frame).location);
  cv::Mat scores;
  cv::matchTemplate(twice, frame, scores, cv::TM_CCOEFF);
  if (scores.at<float>(60, 40) == scores.at<float>(210, 300)) {
    EXPECT_EQ(tie.location, cv::Point(40, 60));
  }
}

TEST(EdgeCorrelator, SameFrameAgainstChangingWindows) {
  // Sizes change between calls and the frame's spectrum is kept between
  // calls with the same frame; neither may leak into the next result.
  std::mt19937 rng(12);
  const cv::Mat texture = textureEdges({700, 500}, 1.5, 23);
  const cv::Mat frame = texture(cv::Rect(400, 300, 120, 90)).clone();
  const cv::Rect windows[] = {{0, 0, 700, 500}, {200, 100, 400, 300}, {0, 0, 700, 500},
                              {350, 250, 300, 200}, {200, 100, 400, 300}};
  EdgeCorrelator correlator(2);
  for (const cv::Rect& w : windows) {
    SCOPED_TRACE(testing::Message() << w);
    const cv::Mat window = perturbed(texture(w), 0.001, rng);
    const MatchResult got = correlator.match(window, frame);
    EXPECT_EQ(got.location, matchReference(window, frame).location);
    EXPECT_EQ(got.location, cv::Point(400 - w.x, 300 - w.y));
  }
  // A different frame of the same size right after.
  const cv::Mat other = texture(cv::Rect(100, 80, 120, 90)).clone();
  EXPECT_EQ(correlator.match(texture, other).location, cv::Point(100, 80));
}

}  // namespace
}  // namespace cylmosaic

namespace cylmosaic {
namespace {

// A spectrum computed ahead (on another thread, as the frame reader does)
// gives the same location and the same score bits as the correlator's own;
// one for another frame or another window size is not taken.
TEST(FrameSpectra, AheadGivesTheSameResultAndAWrongOneIsIgnored) {
  const cv::Mat texture = textureEdges({700, 500}, 1.5, 31);
  const cv::Mat frame = texture(cv::Rect(250, 180, 160, 120)).clone();
  const cv::Mat other = texture(cv::Rect(40, 60, 160, 120)).clone();
  const cv::Mat window = texture(cv::Rect(100, 50, 500, 400));
  FrameSpectra spectra(2);
  const FrameSpectrum* ahead = nullptr;
  std::thread worker([&] { ahead = spectra.compute(window.size(), frame); });
  worker.join();
  ASSERT_NE(ahead, nullptr);
  EdgeCorrelator plain(2), withAhead(2);
  const MatchResult want = plain.match(window, frame);
  const MatchResult got = withAhead.match(window, frame, ahead);
  EXPECT_EQ(got.location, want.location);
  EXPECT_EQ(got.location, cv::Point(150, 130));
  EXPECT_EQ(std::memcmp(&got.score, &want.score, sizeof got.score), 0);

  // The same spectrum offered for another frame, or another window size.
  EdgeCorrelator fresh(2);
  EXPECT_EQ(fresh.match(window, other, ahead).location, plain.match(window, other).location);
  const cv::Mat smaller = texture(cv::Rect(200, 150, 300, 200));
  EXPECT_EQ(fresh.match(smaller, frame, ahead).location, cv::Point(50, 30));
  // A frame that does not fit its window has no spectrum.
  EXPECT_EQ(spectra.compute(cv::Size(100, 100), frame), nullptr);
}

TEST(CorrelationThreads, DefaultIsEveryCoreAndACountIsCappedAtTheCores) {
  const struct {
    int requested, cores, want;
  } cases[] = {{0, 1, 1}, {0, 2, 2}, {0, 4, 4}, {0, 15, 15}, {-3, 8, 8},
               {1, 15, 1}, {8, 15, 8}, {64, 15, 15}, {256, 2, 2}, {3, 0, 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(correlationThreads(c.requested, c.cores), c.want) << c.requested << " on " << c.cores;
  }
}

}  // namespace
}  // namespace cylmosaic
