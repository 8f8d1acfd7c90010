#pragma once
// The global mode as stages over depth bands: a plan cuts the canvas into
// bands of whole tile rows; each band's links are measured on their own;
// one solve places every frame; each band's rows are composed on their own;
// a finish joins them. The same functions serve one process (every band in
// turn, each on all cores) and a batch system (one task per band, files in
// a work directory between the stages).

#include <opencv2/core.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bands/request.h"
#include "global/global.h"

namespace cylmosaic::bands {

// Rows [top, bottom) of the canvas.
struct Band {
  int top = 0;
  int bottom = 0;
};

// Everything the stages after the plan need to know of the survey.
struct Plan {
  cv::Size canvas;
  cv::Size frame;
  global::RegisterOptions options;
  std::vector<global::Snapshot> snapshots;
  std::vector<Band> bands;
};

// ---- layout.cpp: pure geometry of the bands ---------------------------------

// `count` bands of whole tiles of `tileRows` rows over `rows` rows, as even
// as the tiles allow; with fewer tile rows than bands, one tile row each and
// the rest without rows.
std::vector<Band> cutBands(int rows, int count, int tileRows);

// The band count of a run in one process: bands of at least `minRows` rows.
int bandsForOneProcess(int rows, int minRows, int tileRows);

// The band that owns a frame whose nominal top row is `y` (clamped).
std::size_t bandOf(const std::vector<Band>& bands, double y);

// Feathering weight of pixel (x, y) of a w x h frame: its distance to the
// frame's border, 1 on the outermost pixels.
inline std::uint32_t borderWeight(int x, int y, int w, int h) {
  const int d = std::min(std::min(x + 1, w - x), std::min(y + 1, h - y));
  return static_cast<std::uint32_t>(d < 1 ? 1 : d);
}

// A frame at its solved place (wrapped into the canvas's columns), split
// into the whole pixel and the fraction, and the part of it on the canvas
// (canvas pixels); false when none of it is (then not composed). A frame
// partly outside is composed cropped to the canvas.
bool canvasPlace(const cv::Point2d& solved, const cv::Size& frame, const cv::Size& canvas,
                 double turnPixels, cv::Point2d& wrapped, global::SplitPlace& place, cv::Rect& visible);

// ---- links.cpp ----------------------------------------------------------------

// The links whose shallower frame the band owns, measured; frames are read
// with `read`. The links carry the survey's own frame numbers.
std::vector<global::Link> measureBand(const Plan& plan, std::size_t band, const global::FrameReader& read);
// The same, handed on run by run (kLinkRunFrames frames down the depth at a
// time), so that a band never holds all its links.
using LinkSink = std::function<void(std::vector<global::Link>&& links)>;
void measureBand(const Plan& plan, std::size_t band, const global::FrameReader& read, const LinkSink& sink,
                 std::size_t runFrames);

// All bands' links in one list (sorted by frame pair), solved: the survey's
// registration.
global::Registration solveBands(const Plan& plan, std::vector<global::Link> links);

// ---- compose.cpp --------------------------------------------------------------

// Where every frame goes: its whole-pixel place and fraction, whether any
// of it lies on the canvas (only then is it composed, cropped to the
// canvas), and the frames in the order of their top rows.
struct Placements {
  std::vector<char> inside;
  std::vector<cv::Point2d> wrapped;
  std::vector<global::SplitPlace> places;
  std::vector<std::size_t> byTop;   // frames inside, by top row, then number
};
Placements placeFrames(const Plan& plan, const std::vector<cv::Point2d>& solved);

// Laid frames kept from one run of rows to the next, so that a frame
// reaching over their edge is read and resampled once.
struct LaidCache {
  std::vector<std::size_t> frames;
  std::vector<cv::Mat> laid;   // empty: the frame could not be read
};

// Rows [rows.top, rows.bottom) of the mosaic: at every pixel that a frame
// covers, the mean of the frames' gray levels weighted by each frame's own
// distance to its border (borderWeight), summed exactly in integers and
// rounded, so that it depends neither on the order of the frames nor on
// where the rows were cut; elsewhere the empty canvas. Frames are read and
// resampled on all cores; `cache` (may be null) carries laid frames on.
// `lay` (may be empty: global::frameAtFraction) lays frame `index`, as
// read, for its whole-pixel place: a frame of the same size.
using FrameLayer = std::function<cv::Mat(std::size_t index, const cv::Mat& frame, const cv::Point2d& fraction)>;
cv::Mat composeRows(const Plan& plan, const Placements& placements, const Band& rows,
                    const global::FrameReader& read, LaidCache* cache, const FrameLayer& lay = {});

// The whole canvas, band by band in runs of kComposeRows rows, from the
// frames at their solved places; `use` (may be empty) is told the canvas
// rows before they are written.
void composeCanvas(const Plan& plan, const std::vector<cv::Point2d>& solved, const global::FrameReader& read,
                   const FrameLayer& lay, cv::Mat& canvas, const std::function<void(int, int)>& use);

// The weighted mean of one pixel, rounded half up; `fallback` when nothing covers it.
inline std::uint8_t weightedMean(std::uint64_t weighted, std::uint64_t weights, std::uint8_t fallback) {
  if (weights == 0) return fallback;
  return static_cast<std::uint8_t>((2 * weighted + weights) / (2 * weights));
}

// ---- files.cpp: the work directory --------------------------------------------

// A 64-bit hash of bytes, for the inputs a stage's output was made from.
std::uint64_t hashBytes(const std::string& bytes, std::uint64_t seed = 0);

std::string planBytes(const Plan& plan);
Plan readPlan(const std::filesystem::path& file, std::string* bytes = nullptr);

inline constexpr const char* kPlanFile = "plan.bin";
std::string linksFile(std::size_t band);
std::string partFile(std::size_t band);
inline constexpr const char* kSolveFile = "solve.bin";

// One stage run on files in `work`: its output is written atomically and a
// stage whose output exists, is complete and was made from the same inputs
// does nothing. Notes go to `err`. Throw RunError on failures.
void runLinksStage(const std::filesystem::path& work, std::size_t band, std::ostream& err);
void runSolveStage(const std::filesystem::path& work, std::ostream& err);
void runComposeStage(const std::filesystem::path& work, std::size_t band, std::ostream& err);

// The finish's side: the solve's registration and the composed parts.
global::Registration readSolve(const std::filesystem::path& work, const Plan& plan);
// Copies every band's part into the canvas rows.
// `use(top, bottom)` is told the rows before they are written.
void readParts(const std::filesystem::path& work, const Plan& plan, cv::Mat& canvas,
               const std::function<void(int, int)>& use);

// Writes the plan when the work directory has no plan of the same bytes.
void writePlan(const std::filesystem::path& work, const Plan& plan, std::ostream& err);

// The empty canvas's rows of a band (zeros and the corner marker).
cv::Mat emptyRows(const Band& band, int cols);

// ---- process.cpp: the run's side -----------------------------------------------

// How the catalogue names a position's snapshot and its image.
struct SnapshotNames {
  std::function<std::string(const cv::Point2d& position)> sidecarOf;
  std::function<std::string(const cv::Point2d& position)> imageOf;
};

// The plan of a survey as loaded: every position's snapshot at its
// unrounded nominal place (scale: canvas pixels per unit), bands of whole
// tile rows over the canvas.
Plan planOf(const std::vector<cv::Point2d>& positions, const SnapshotNames& names, const cv::Size& frame,
            const cv::Size& canvas, const cv::Point2d& scale, int bandCount);

// The bands of a run in one process: up to kOneProcessBands, each at least
// kOneProcessBandFrames frames high.
int oneProcessBands(const cv::Size& canvas, const cv::Size& frame);

// The finish of stages that ran elsewhere on the plan `own`: the solve and
// the parts in request.work, checked to be of the same plan. The canvas
// gets the mosaic; `use` (may be empty) is told the canvas rows before
// they are written.
global::Registration finishStages(const StageRequest& request, const Plan& own, cv::Mat& canvas,
                                  const std::function<void(int, int)>& use);

}  // namespace cylmosaic::bands
