#pragma once
// The edge maps registration matches: a small Gaussian blur, then Canny.
//
// A window's edge map is made in two steps. First every pixel is classed
// (no edge, a weak or a strong candidate) by the blur, the gradient and the
// suppression of non-maxima along it; a pixel's class depends only on the
// canvas pixels within kEdgeReach of it, so the classes of any part of the
// window can be made apart from the rest, and before the rest of the
// window is final. Then the weak candidates connected to strong ones are
// traced over the whole window, which is what makes the map Canny's.

#include <opencv2/core.hpp>

#include <future>
#include <memory>
#include <mutex>
#include <vector>

namespace cylmosaic::mosaic {
class AheadWorker;
}

namespace cylmosaic::edges {

// How far a pixel's class reaches into the canvas: one pixel for the blur,
// one for the gradient, one for the comparison with the neighbours'
// gradients.
inline constexpr int kEdgeReach = 3;

// The edge map of a frame (an image of its own, not a view).
cv::Mat frameEdges(const cv::Mat& frame);

// The edge map of a search window, bit for bit the whole-image blur and
// Canny of it. The window may be a view into the canvas: the blur then
// reads the canvas rows and columns around it, as the library does for
// views. A window that is a whole image of its own is blurred in one piece:
// the library blurs such an image with other roundings than a view into it.
cv::Mat windowEdges(const cv::Mat& window);

// A window's edge map in the making: the classes of its pixels, made in
// bands of whole rows, then traced into the edge map. Only for a window
// that is a view into a larger image (see windowEdges). Bands of whole rows:
// the library's blur rounds a pixel by where it lies in the row it blurs.
class EdgeClasses {
 public:
  // Allocates the map for a window of this size (on the calling thread).
  explicit EdgeClasses(const cv::Size& window);
  EdgeClasses(const EdgeClasses&) = delete;
  EdgeClasses& operator=(const EdgeClasses&) = delete;

  // Classes the pixels of the window's rows `rows` from the window's
  // pixels, and traces the edges as far as they stay inside each strip of
  // them. Reads the canvas rows within kEdgeReach of them only. Bands
  // classed at once by several threads must not overlap.
  void classify(const cv::Mat& window, const cv::Range& rows);
  // The same, the rows cut into strips, on the library's threads.
  void classifyInParallel(const cv::Mat& window, const cv::Range& rows);

  // Once every pixel is classed: the edge map, bit for bit Canny's, the
  // tracing finished across the strips. The classes are used up.
  cv::Mat trace();

  cv::Size size() const { return map_.size(); }

  struct Pixel {
    int x, y;
  };

 private:
  void classifyStrip(const cv::Mat& window, const cv::Range& rows);

  cv::Mat map_;  // a class per pixel, then the edge map
  std::mutex crossingMutex_;
  std::vector<Pixel> crossing_;  // edges on a strip's first or last row, not yet traced on
};

// The rows of `window` whose classes a change of the canvas rows of
// `touched` cannot alter and whose classing reads none of them: the window's
// rows farther than kEdgeReach from the touched rows, at most two bands (the
// one above first), in window coordinates. Both rectangles are in canvas
// coordinates; only their rows count.
std::vector<cv::Range> untouchedRows(const cv::Rect& window, const cv::Rect& touched);

// The rest of the window's rows, in window coordinates: one band, or empty.
cv::Range touchedRows(const cv::Rect& window, const cv::Rect& touched);

// The next window's edge map begun on a worker while the canvas changes
// elsewhere: the bands of its rows that the change cannot reach are classed
// there, the rest when it is taken.
class WindowEdgesAhead {
 public:
  explicit WindowEdgesAhead(mosaic::AheadWorker& worker) : worker_(worker) {}
  ~WindowEdgesAhead();  // waits for the worker
  WindowEdgesAhead(const WindowEdgesAhead&) = delete;
  WindowEdgesAhead& operator=(const WindowEdgesAhead&) = delete;

  // Begins the edge map of the canvas's window `next`, for its rows that
  // stay as they are while the canvas rows of `touched` change. Until it is
  // taken or dropped, nothing outside those rows may change, and the worker
  // reads none of them. Nothing is begun for a window that is the whole
  // canvas or whose rows are all near the touched ones.
  void start(const cv::Mat& canvas, const cv::Rect& next, const cv::Rect& touched);
  // The edge map of the canvas's window `window`, bit for bit windowEdges':
  // finished from what was begun when it was begun for this window, else
  // empty. Waits for the worker; an exception there leaves it empty too,
  // to be made whole by the caller. `rowsAhead`, when given, gets how many
  // of its rows were classed ahead.
  cv::Mat take(const cv::Mat& canvas, const cv::Rect& window, int* rowsAhead = nullptr);
  // Waits for the worker and forgets what it began; before any other
  // change of the canvas.
  void drop();

 private:
  mosaic::AheadWorker& worker_;
  cv::Rect window_, touched_;
  std::unique_ptr<EdgeClasses> classes_;
  std::future<void> pending_;
  int rowsBegun_ = 0;
};

// The rows [first, end) of `rows` split into `count` bands, band b.
cv::Range band(int rows, int count, int b);

}  // namespace cylmosaic::edges
