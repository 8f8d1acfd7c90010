#pragma once
// The browser viewer and the overview picture of a finished mosaic: plain
// marks built from the run's records, a DeepZoom pyramid with a static page
// over it, and a downscaled picture with the same coloured outlines.

#include <opencv2/core.hpp>
#include <vips/vips8>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "run/report.h"

namespace cylmosaic::viewer {

// How a frame came onto the canvas.
enum class FrameKind { Placed, Registered, Skipped };

// What its outline's colour says.
enum class FrameClass {
  Good,     // registered with a clear match
  Fair,     // a weaker match, or a larger move than usual
  Poor,     // a weak match or a move far from its place: worth a look
  Nominal,  // nothing to match against: kept at its nominal place
  Placed,   // first of its group, put at its nominal place
  Skipped   // not composed
};

// One outline of the viewer and the overview.
struct FrameMark {
  FrameKind kind = FrameKind::Registered;
  FrameClass colour = FrameClass::Good;
  int number = -1;            // evaluation number; -1: none
  bool evaluated = false;     // evaluation images exist under number
  std::string sidecarPath;
  cv::Point nominal;          // canvas pixel of the nominal top-left
  cv::Point place;            // canvas pixel of the final top-left
  double score = 0;
  bool keptNominal = false;
  bool hasResidual = false;   // colour by largestResidual, not by score
  double largestResidual = 0;
  std::string cause;          // why a skipped member was skipped
};

// The figures of the run's summary line.
struct SummaryFigures {
  std::size_t loaded = 0, groups = 0, singletons = 0;
  std::size_t placed = 0, registered = 0, skipped = 0;
  bool global = false;  // global registration: its links too
  std::size_t linksKept = 0, linksDropped = 0;
};

// Everything the page and the overview show.
struct ViewerInput {
  cv::Size canvas;
  cv::Size frame;
  std::vector<FrameMark> frames;  // placed, then registered, then skipped
  SummaryFigures summary;
  double medianScore = 0;         // of the registered frames with a match
  std::optional<std::vector<double>> closureErrors;  // global registration only
};

// The median of the scores of frames that had something to match against; 0 when none.
double medianScore(const std::vector<RegistrationRecord>& records);

// The colour of a registered frame: by its largest residual where it has
// one, else by its score relative to the run's median and by how far
// registration moved it, as a fraction of the frame size.
FrameClass classify(const RegistrationRecord& record, double medianScore, const cv::Size& frame);

// The marks of a run: its registration records, and the placed and
// skipped members and the figures of its summary.
ViewerInput buildInput(const std::vector<RegistrationRecord>& records, const RunSummary& summary,
                       const cv::Size& frame);

// The CSS class name of an outline's colour ("good", "poor", ...).
const char* className(FrameClass colour);

// The colour of an outline (BGR), on the page and in the overview.
cv::Scalar outlineColour(FrameClass colour);

// index.html of the viewer: the tile source, the marks and the panel inline.
std::string pageHtml(const ViewerInput& input);

// Finds the OpenSeadragon copy (a folder holding openseadragon.min.js and
// images/): $CYLMOSAIC_OPENSEADRAGON when set, else openseadragon/ beside
// the executable, ../share/cylmosaic/openseadragon from it, and the build
// tree's copy. Throws ViewerError naming the places looked at.
std::filesystem::path locateOpenSeadragon();

// Writes <outputDir>/viewer/ whole: a temporary folder renamed into place,
// replacing an earlier viewer. Throws ViewerError naming the path and
// the cause; nothing is left behind then.
void writeViewer(const vips::VImage& mosaic, const ViewerInput& input,
                 const std::filesystem::path& outputDir, const std::filesystem::path& openSeadragon);

// The overview's size: the mosaic's, scaled down so that its long side is
// at most `longSide`; never scaled up.
cv::Size overviewSize(const cv::Size& mosaic, int longSide);

// The mosaic downscaled with the coloured outlines drawn on it (BGR).
cv::Mat overviewImage(const vips::VImage& mosaic, const ViewerInput& input);

// Writes overviewImage to `path` atomically. Throws ViewerError.
void writeOverview(const vips::VImage& mosaic, const ViewerInput& input,
                   const std::filesystem::path& path);

// What --viewer and --overview add after the mosaic: overview.png, and
// viewer/ with --viewer, into the run's output directory. Errors go to
// `diagnostics` as one line each, naming the path and the cause, and
// make it return false; a note says where the viewer is.
bool writeRunOutputs(const vips::VImage& mosaic, const std::vector<RegistrationRecord>& records,
                     const RunSummary& summary, const RunSettings& settings, const cv::Size& frame,
                     std::ostream& diagnostics);

}  // namespace cylmosaic::viewer
