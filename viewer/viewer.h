#pragma once
// The browser viewer and the overview picture of a finished mosaic: plain
// marks built from the run's records, a DeepZoom pyramid with a static page
// over it, and a downscaled picture with the same coloured outlines.

#include <opencv2/core.hpp>
#include <vips/vips8>

#include <filesystem>
#include <map>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "run/report.h"
#include "viewer/map.h"

namespace cylmosaic::global {
struct Registration;
}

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
  bool unlinked = false;      // global registration: measured links, all dropped (a fault)
  bool hasResidual = false;   // colour by largestResidual, not by score
  double largestResidual = 0;
  std::string cause;          // why a skipped member was skipped
  std::string reason;         // what its colour says about it, in words
  double badness = 0;         // rank among the problem frames: larger is worse
  int linksKept = -1;         // global registration: its links kept and rejected; -1: none counted
  int linksRejected = 0;
  // Links of the page, relative to viewer/; empty: not written.
  std::string snapshotLink, sourceLink, blendLink;
};

// One link of the global registration, between two marks.
struct MarkLink {
  int first = 0, second = 0;  // indexes into ViewerInput::frames
  cv::Point2d offset;         // measured, of the second's top-left from the first's
  double confidence = 0;
  bool hasResidual = false;
  double residual = 0;
  std::string status;         // "kept" or why it was not used
};

// The links of one frame of a global registration.
struct LinkTally {
  std::size_t kept = 0;
  std::size_t rejected = 0;
  std::map<std::string, std::size_t> reasons;  // rejected links by why
};

// Every snapshot's links by its sidecar path.
std::map<std::string, LinkTally> tallyLinks(const global::Registration& registration);

// A frame that had links and kept none: "no link kept: N rejected, REASON"
// with its most common reason; empty when it kept a link or had none.
std::string noKeptLinkReason(const LinkTally& tally);

// The figures of the run's summary line.
struct SummaryFigures {
  std::size_t loaded = 0, groups = 0, singletons = 0;
  std::size_t placed = 0, registered = 0, skipped = 0;
  bool global = false;  // global registration: its links too
  std::size_t linksKept = 0, linksDropped = 0;
  std::size_t blocks = 0, unlinked = 0, brokenRings = 0;
  double droppedShare = 0;
};

// Everything the page and the overview show.
struct ViewerInput {
  cv::Size canvas;
  cv::Size frame;
  std::vector<FrameMark> frames;  // placed, then registered, then skipped
  SummaryFigures summary;
  double medianScore = 0;         // of the registered frames with a match
  std::optional<std::vector<double>> closureErrors;  // global registration only
  MosaicMap map;
  std::vector<MarkLink> links;    // global registration: for the frame inspector
  std::vector<std::string> tileMaps;  // per pyramid level, the tiles written (hex bits, row by row)
};

// What the run adds to the records for the map and the page.
struct RunContext {
  double pixelsPerDegree = 1;
  double pixelsPerDepthUnit = 1;
  const global::Registration* global = nullptr;  // global registration, when it ran
  // Whether rows [first, last) of the canvas are known to be zero (never
  // written): the pyramid does not read them. Empty: nothing is known.
  std::function<bool(int first, int last)> knownZeroRows;
};

// The map of a run's mosaic: scales, origin and content box from the run,
// the options from its settings.
MosaicMap mapOf(const ViewerInput& input, const RunContext& context, const RunSettings& settings);

// The problem frames (poor or skipped), worst first: indexes into input.frames.
std::vector<std::size_t> problemOrder(const ViewerInput& input);

// A sidecar path as the page shows it: relative to the input directory
// when it lies inside it, else its file name.
std::string pagePath(const std::string& sidecarPath, const std::string& inputDirectory);

// The median of the scores of frames that had something to match against; 0 when none.
double medianScore(const std::vector<RegistrationRecord>& records);

// The colour of a registered frame: poor when it is unlinked; by its
// largest residual where it has one, else by its score relative to the run's median and by how far
// registration moved it, as a fraction of the frame size.
FrameClass classify(const RegistrationRecord& record, double medianScore, const cv::Size& frame);

// The marks of a run: its registration records, and the placed and
// skipped members and the figures of its summary.
ViewerInput buildInput(const std::vector<RegistrationRecord>& records, const RunSummary& summary,
                       const cv::Size& frame, const global::Registration* global = nullptr);

// The CSS class name of an outline's colour ("good", "poor", ...).
const char* className(FrameClass colour);

// The colour of an outline (BGR), on the page and in the overview.
cv::Scalar outlineColour(FrameClass colour);

// index.html of the viewer: the tile source, the marks and the panel inline.
std::string pageHtml(const ViewerInput& input);

// Finds the OpenSeadragon copy (a folder holding openseadragon.min.js and
// images/): $CYLMOSAIC_OPENSEADRAGON when set, else openseadragon/ beside
// the executable, ../share/cylmosaic/openseadragon from it, and, for an
// executable inside the build tree, the build tree's copy. Throws
// ViewerError naming the places looked at.
std::filesystem::path locateOpenSeadragon();

// Whether `path` lies inside `folder` (both taken as written).
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder);

// One turn of the mosaic: its first `turnPixels` columns, with the columns
// past the turn folded onto the start where the start is empty.
vips::VImage oneTurn(const vips::VImage& mosaic, int turnPixels);

// Which tiles of a DeepZoom pyramid of `size` exist, per level: bit
// (row * columns + column) of a string of hex digits, four tiles a digit,
// the lowest bit first.
std::vector<std::string> tileMaps(const std::filesystem::path& tilesDir, const cv::Size& size, int tileSize);

// Where the page finds the snapshots and the evaluation images.
struct PageFiles {
  std::string inputDirectory;     // the sidecars' directory as the run was given it
  bool copyFrames = false;        // --viewer-frames: into viewer/frames/
};

// The mosaic as libvips reads it, made where it is used: a libvips write
// may run in a process of its own (platform/isolated.h), and the library
// starts there.
using MosaicSource = std::function<vips::VImage()>;

// Writes <outputDir>/viewer/ whole: a temporary folder renamed into place,
// replacing an earlier viewer. Throws ViewerError naming the path and
// the cause; nothing is left behind then.
void writeViewer(const vips::VImage& mosaic, const ViewerInput& input,
                 const std::filesystem::path& outputDir, const std::filesystem::path& openSeadragon,
                 const PageFiles& files = {});
// The same from a source; notes (fewer threads) go to `diagnostics` when given.
// Rows `knownZeroRows` says are zero are not read (RunContext).
void writeViewer(const MosaicSource& mosaic, const ViewerInput& input, const std::filesystem::path& outputDir,
                 const std::filesystem::path& openSeadragon, const PageFiles& files, std::ostream* diagnostics,
                 const std::function<bool(int first, int last)>& knownZeroRows = {});

// The overview's size: the mosaic's, scaled down so that its long side is
// at most `longSide`; never scaled up.
cv::Size overviewSize(const cv::Size& mosaic, int longSide);

// How overview.png lays out a content box: cut into `columns` segments of
// `segment` rows set side by side (a long survey), each scaled by `scale`,
// with room for the labels.
struct OverviewLayout {
  cv::Rect content;
  int columns = 1;
  int segment = 0;          // content rows per column
  double scale = 1;
  int columnWidth = 0, segmentHeight = 0;  // scaled
  cv::Size size;            // the whole picture
};
OverviewLayout overviewLayout(const cv::Rect& content, int longSide);

// The mosaic's content box downscaled, folded into columns when it is a
// long survey, with the coloured outlines and angle and depth labels (BGR).
cv::Mat overviewImage(const vips::VImage& mosaic, const ViewerInput& input);

// Writes overviewImage to `path` atomically. Throws ViewerError.
void writeOverview(const vips::VImage& mosaic, const ViewerInput& input,
                   const std::filesystem::path& path);
// The same from a source: the downscale runs in a process of its own where
// it can, the outlines and the PNG here.
void writeOverview(const MosaicSource& mosaic, const ViewerInput& input, const std::filesystem::path& path);

// What --viewer and --overview add after the mosaic: overview.png, and
// viewer/ with --viewer, into the run's output directory. Errors go to
// `diagnostics` as one line each, naming the path and the cause, and
// make it return false; a note says where the viewer is.
bool writeRunOutputs(const vips::VImage& mosaic, const std::vector<RegistrationRecord>& records,
                     const RunSummary& summary, const RunSettings& settings, const cv::Size& frame,
                     std::ostream& diagnostics, const RunContext& context = {});
bool writeRunOutputs(const MosaicSource& mosaic, const std::vector<RegistrationRecord>& records,
                     const RunSummary& summary, const RunSettings& settings, const cv::Size& frame,
                     std::ostream& diagnostics, const RunContext& context = {});

// Writes mosaic.json beside the result; false (with one line to
// `diagnostics`) when it cannot.
bool writeMap(const std::vector<RegistrationRecord>& records, const RunSummary& summary,
              const RunSettings& settings, const cv::Size& frame, const RunContext& context,
              std::ostream& diagnostics);

}  // namespace cylmosaic::viewer
