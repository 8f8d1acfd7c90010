#pragma once
// Edge-map registration scores: the TM_CCOEFF template match of a frame's
// edge map inside a search window's edge map, and where it peaks.

#include <opencv2/core.hpp>

#include <memory>

namespace cylmosaic {

// Result of matching one frame edge map inside one window edge map.
struct MatchResult {
  cv::Point location;        // top-left of the frame in the window at the highest score
  double score = 0;          // the highest score
  bool informative = true;   // false when every score of the map is equal
  bool usedReference = true; // the location came from cv::matchTemplate
};

// cv::matchTemplate with TM_CCOEFF, then cv::minMaxLoc's maximum location.
// `scores`, when given, receives the score map.
MatchResult matchReference(const cv::Mat& windowEdges, const cv::Mat& frameEdges,
                           cv::Mat* scores = nullptr);

// Threads of the correlation for a requested count: 0 or less gives as many
// as there are cores, any other count is capped at the cores. The scores do
// not depend on it.
int correlationThreads(int requested, int cores);

// The FFT path's raw scores (H * W times the correlation, H x W the grid)
// on the valid region, a CV_32F map of (window - frame + 1) places; empty
// where match() would not take its FFT path. The same bits on any number of
// threads.
cv::Mat correlationScores(const cv::Mat& windowEdges, const cv::Mat& frameEdges, int threads);

// A frame's spectrum on the grid of one window size (opaque).
struct FrameSpectrum;

// Computes frame spectra ahead of their match, e.g. on the thread that
// prepares the next frame while the current one is matched. Alternates
// between two buffers: a spectrum stays valid until the second compute()
// after it. One thread at a time may call compute().
class FrameSpectra {
 public:
  explicit FrameSpectra(int threads);  // as EdgeCorrelator's, at most four
  ~FrameSpectra();
  FrameSpectra(const FrameSpectra&) = delete;
  FrameSpectra& operator=(const FrameSpectra&) = delete;

  // The spectrum of frameEdges for a window of windowSize, or null where
  // match() would not take its FFT path.
  const FrameSpectrum* compute(const cv::Size& windowSize, const cv::Mat& frameEdges);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Same location as matchReference on every input, computed by FFT
// cross-correlation; falls back to matchReference where the best score is
// too close to the runner-up for the FFT's rounding error to decide.
class EdgeCorrelator {
 public:
  explicit EdgeCorrelator(int threads);
  ~EdgeCorrelator();
  EdgeCorrelator(const EdgeCorrelator&) = delete;
  EdgeCorrelator& operator=(const EdgeCorrelator&) = delete;

  // `ahead`, when given, is used if it is the spectrum of frameEdges for
  // this window's size; the result is the same either way. `scores`, when
  // given, receives the score map (CV_32FC1, one score per place; the FFT's
  // within scoreTolerance of the reference's), for the previews: asking for
  // it changes nothing else.
  MatchResult match(const cv::Mat& windowEdges, const cv::Mat& frameEdges,
                    const FrameSpectrum* ahead = nullptr, cv::Mat* scores = nullptr);

  // Bound on the difference between match()'s FFT scores and
  // matchReference's scores at any one place, for these inputs. A fast-path
  // score lies within it of the reference's best; the fast path is taken
  // only when the best is more than twice this above every other score.
  static double scoreTolerance(const cv::Mat& windowEdges, const cv::Mat& frameEdges);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace cylmosaic
