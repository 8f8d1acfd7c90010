// The window's edge map, classed in parts and traced, against the
// whole-image blur and Canny, for windows that are views into a canvas, at
// its edges and inside it; and made in parts before and after a change of
// the canvas near it.

#include "mosaic/edges.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "catalogue/constants.h"
#include "mosaic/ahead.h"

namespace cylmosaic::edges {
namespace {

cv::Mat wholeImageEdges(const cv::Mat& window) {
  cv::Mat e;
  cv::GaussianBlur(window, e, cv::Size(kBlurKernel, kBlurKernel), 0.0, 0.0, cv::BORDER_DEFAULT);
  cv::Canny(e, e, kCannyLow, kCannyHigh, kCannyAperture, false);
  return e;
}

TEST(WindowEdges, BandsGiveTheWholeImageEdgeMap) {
  cv::Mat canvas(900, 700, CV_8UC1);
  cv::RNG rng(9);
  rng.fill(canvas, cv::RNG::UNIFORM, 0, 256);
  cv::GaussianBlur(canvas, canvas, cv::Size(0, 0), 1.2);
  canvas(cv::Rect(0, 600, 700, 300)).setTo(0);  // uncovered canvas below
  const cv::Rect windows[] = {
      {0, 0, 700, 900},    {0, 0, 300, 200},   {400, 700, 300, 200}, {100, 100, 500, 701},
      {37, 550, 411, 333}, {5, 5, 690, 63},    {5, 5, 690, 64},      {5, 5, 690, 129},
      {200, 300, 1, 1},    {3, 598, 200, 3},     {0, 0, 700, 600},     {0, 0, 600, 900},
      {0, 100, 700, 800},  {100, 0, 600, 900},
  };
  for (const cv::Rect& w : windows) {
    SCOPED_TRACE(testing::Message() << w);
    const cv::Mat view = canvas(w);
    const cv::Mat got = windowEdges(view);
    const cv::Mat want = wholeImageEdges(view);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
  }
  // The frame's edge map is the plain one.
  const cv::Mat frame = canvas(cv::Rect(50, 50, 200, 150)).clone();
  EXPECT_EQ(cv::norm(frameEdges(frame), wholeImageEdges(frame), cv::NORM_INF), 0);
}

// A canvas of smooth noise (few strong edges, long weak chains) or of
// sharp noise (many short ones), with an uncovered band.
cv::Mat noiseCanvas(cv::Size size, double sigma, std::uint64_t seed) {
  cv::Mat canvas(size, CV_8UC1);
  cv::RNG rng(seed);
  rng.fill(canvas, cv::RNG::UNIFORM, 0, 256);
  if (sigma > 0) cv::GaussianBlur(canvas, canvas, cv::Size(0, 0), sigma);
  canvas(cv::Rect(0, size.height * 2 / 3, size.width / 2, size.height / 3)).setTo(0);
  return canvas;
}

TEST(WindowEdges, TracedClassesGiveCannyOnEveryTexture) {
  const double sigmas[] = {0.0, 0.8, 1.2, 2.0, 3.5};
  const cv::Rect windows[] = {
      {0, 0, 640, 480}, {13, 7, 401, 333}, {200, 150, 440, 330}, {1, 1, 2, 2}, {5, 100, 600, 1},
      {300, 5, 1, 300}, {0, 0, 3, 480},
  };
  for (double sigma : sigmas) {
    const cv::Mat canvas = noiseCanvas(cv::Size(640, 480), sigma, 17);
    for (const cv::Rect& w : windows) {
      SCOPED_TRACE(testing::Message() << "sigma " << sigma << " window " << w);
      const cv::Mat view = canvas(w);
      EXPECT_EQ(cv::norm(windowEdges(view), wholeImageEdges(view), cv::NORM_INF), 0);
    }
  }
}

// The classes of the parts a change inside `touched` cannot reach, made
// before the change, then the rest after it: the edge map of the changed
// window, bit for bit.
TEST(WindowEdges, PartsClassedBeforeAChangeNearThemGiveTheSameMap) {
  struct Case {
    cv::Rect window, touched;
  };
  const Case cases[] = {
      {{100, 80, 400, 300}, {}},                     // nothing touched
      {{100, 80, 400, 300}, {0, 0, 640, 480}},       // all of it
      {{100, 80, 400, 300}, {100, 80, 400, 300}},    // the window itself
      {{100, 80, 400, 300}, {200, 150, 120, 90}},    // inside
      {{100, 80, 400, 300}, {0, 0, 150, 130}},       // over the top left corner
      {{100, 80, 400, 300}, {450, 300, 190, 180}},   // over the bottom right corner
      {{100, 80, 400, 300}, {0, 200, 640, 50}},      // across, a band
      {{100, 80, 400, 300}, {250, 0, 40, 480}},      // across, a column
      {{100, 80, 400, 300}, {0, 0, 640, 78}},        // just above: its reach only
      {{100, 80, 400, 300}, {503, 80, 20, 300}},     // just right, reach into the window
      {{100, 80, 400, 300}, {510, 80, 20, 300}},     // beyond the reach
      {{0, 0, 640, 300}, {300, 200, 340, 280}},      // a window at the canvas edge
      {{0, 0, 640, 479}, {0, 0, 320, 100}},          // the canvas's whole width, rows at the top
      {{0, 240, 640, 240}, {0, 0, 640, 250}},        // touched from above, rows only
      {{300, 200, 340, 280}, {310, 210, 1, 1}},      // one pixel
  };
  for (double sigma : {0.8, 1.5}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "sigma " << sigma << " window " << c.window << " touched "
                                      << c.touched);
      cv::Mat canvas = noiseCanvas(cv::Size(640, 480), sigma, 5);
      EdgeClasses classes(c.window.size());
      for (const cv::Range& rows : untouchedRows(c.window, c.touched)) {
        classes.classify(canvas(c.window), rows);
      }
      // The change: other content inside the touched rectangle.
      const cv::Rect inside = c.touched & cv::Rect(0, 0, canvas.cols, canvas.rows);
      if (!inside.empty()) {
        cv::Mat other = noiseCanvas(inside.size(), sigma, 99);
        other.copyTo(canvas(inside));
      }
      classes.classifyInParallel(canvas(c.window), touchedRows(c.window, c.touched));
      const cv::Mat got = classes.trace();
      const cv::Mat want = wholeImageEdges(canvas(c.window));
      ASSERT_EQ(got.size(), want.size());
      EXPECT_EQ(cv::norm(got, want, cv::NORM_INF), 0);
    }
  }
}

TEST(WindowEdges, UntouchedAndTouchedRowsTileTheWindow) {
  cv::RNG rng(3);
  for (int i = 0; i < 2000; ++i) {
    const cv::Rect window(rng.uniform(0, 50), rng.uniform(0, 50), rng.uniform(1, 60),
                          rng.uniform(1, 60));
    const cv::Rect touched(rng.uniform(-20, 120), rng.uniform(-20, 120), rng.uniform(0, 70),
                           rng.uniform(0, 70));
    SCOPED_TRACE(testing::Message() << "window " << window << " touched " << touched);
    std::vector<cv::Range> bands = untouchedRows(window, touched);
    ASSERT_LE(bands.size(), 2u);
    for (const cv::Range& b : bands) {
      // No row it reads or depends on is a touched one.
      if (!touched.empty()) {
        const int first = window.y + b.start - kEdgeReach;
        const int end = window.y + b.end + kEdgeReach;
        EXPECT_TRUE(end <= touched.y || first >= touched.y + touched.height)
            << b.start << ".." << b.end;
      }
    }
    const cv::Range rest = touchedRows(window, touched);
    if (!rest.empty()) bands.push_back(rest);
    std::vector<int> cover(static_cast<std::size_t>(window.height), 0);
    for (const cv::Range& b : bands) {
      ASSERT_TRUE(b.start >= 0 && b.end <= window.height && b.start < b.end);
      for (int y = b.start; y < b.end; ++y) ++cover[static_cast<std::size_t>(y)];
    }
    // Every row in exactly one band.
    for (int c : cover) EXPECT_EQ(c, 1);
    if (touched.empty()) {
      EXPECT_TRUE(rest.empty());
    }
  }
}

// The next window's edge map begun on the worker, the canvas then changed
// in the current window's rows (as its blend writes them back), and taken:
// the changed window's edge map, whether the next window lies over the
// current one wholly, in part or not at all.
TEST(WindowEdgesAhead, TakenMapIsTheMapOfTheChangedWindow) {
  struct Case {
    const char* name;
    cv::Rect next, current;
    bool begun;  // false: every row of the next window is near the current one's
  };
  const Case cases[] = {
      {"the same window", {100, 100, 400, 300}, {100, 100, 400, 300}, false},
      {"inside the current one", {150, 150, 200, 150}, {100, 100, 400, 300}, false},
      {"partly, below", {100, 250, 400, 300}, {100, 100, 400, 300}, true},
      {"partly, above and left", {0, 0, 400, 300}, {100, 100, 400, 300}, true},
      {"the current inside it", {0, 0, 700, 560}, {100, 100, 400, 300}, true},
      {"not at all, below", {100, 420, 400, 180}, {100, 100, 400, 230}, true},
      {"beside it, the same rows", {520, 100, 180, 300}, {100, 100, 400, 300}, false},
      {"at the canvas edge", {0, 300, 700, 300}, {200, 0, 300, 310}, true},
  };
  mosaic::AheadWorker worker;
  edges::WindowEdgesAhead ahead(worker);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cv::Mat canvas = noiseCanvas(cv::Size(700, 600), 1.1, 21);
    ahead.start(canvas, c.next, c.current);
    cv::Mat written = noiseCanvas(c.current.size(), 1.1, 4);  // the blend's write-back
    written.copyTo(canvas(c.current));
    int rowsAhead = -1;
    const cv::Mat got = ahead.take(canvas, c.next, &rowsAhead);
    ASSERT_EQ(got.empty(), !c.begun);
    const std::vector<cv::Range> bands = untouchedRows(c.next, c.current);
    int rows = 0;
    for (const cv::Range& b : bands) rows += b.size();
    EXPECT_EQ(rowsAhead, c.begun ? rows : 0);
    if (got.empty()) continue;
    EXPECT_EQ(cv::norm(got, wholeImageEdges(canvas(c.next)), cv::NORM_INF), 0);
  }
  // Taken for another window (the next member skipped, the one after
  // elsewhere): nothing, and the map is made whole.
  cv::Mat canvas = noiseCanvas(cv::Size(700, 600), 1.1, 21);
  ahead.start(canvas, {0, 300, 500, 300}, {0, 0, 500, 200});
  EXPECT_TRUE(ahead.take(canvas, {10, 300, 500, 300}).empty());
  EXPECT_TRUE(ahead.take(canvas, {0, 300, 500, 300}).empty());  // used up by the miss
  // Dropped (a frame placed directly): nothing.
  ahead.start(canvas, {0, 300, 500, 300}, {0, 0, 500, 200});
  ahead.drop();
  EXPECT_TRUE(ahead.take(canvas, {0, 300, 500, 300}).empty());
  // The whole canvas as the window: the library blurs it otherwise; nothing begun.
  ahead.start(canvas, {0, 0, 700, 600}, {0, 0, 100, 100});
  EXPECT_TRUE(ahead.take(canvas, {0, 0, 700, 600}).empty());
}

TEST(AheadWorker, RunsJobsInTurnAndHandsOverTheirExceptions) {
  mosaic::AheadWorker worker;
  std::vector<int> order;
  std::vector<std::future<void>> done;
  for (int i = 0; i < 20; ++i) done.push_back(worker.post([&order, i] { order.push_back(i); }));
  std::future<void> failed = worker.post([] { throw std::runtime_error("job failed"); });
  std::atomic<bool> after{false};
  std::future<void> last = worker.post([&after] { after = true; });
  for (auto& d : done) d.get();
  EXPECT_THROW(failed.get(), std::runtime_error);
  last.get();
  EXPECT_TRUE(after);
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(WindowEdges, BandsCoverTheRowsInOrder) {
  for (int rows : {1, 7, 64, 1856}) {
    for (int count : {1, 3, 15}) {
      int next = 0;
      for (int b = 0; b < count; ++b) {
        const cv::Range r = band(rows, count, b);
        EXPECT_EQ(r.start, next);
        EXPECT_LE(r.start, r.end);
        next = r.end;
      }
      EXPECT_EQ(next, rows);
    }
  }
}

}  // namespace
}  // namespace cylmosaic::edges
