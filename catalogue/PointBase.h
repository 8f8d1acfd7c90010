#pragma once
// The one object of a run: the snapshot catalogue, the grouping queues and
// the mosaic steps. Member definitions are split by subsystem:
//   catalogue/  ordering, path lookup, extent, loading
//   grouping/   neighbour search, group walk and its logs
//   mosaic/     frame preparation, placement, registration, compositing, blend

#include <opencv2/core.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "bands/request.h"
#include "catalogue/constants.h"
#include "mosaic/correlation.h"
#include "storage/layout.h"

// Strict order of position keys: x first, then y.
struct ComparePoints {
  bool operator()(const cv::Point& a, const cv::Point& b) const;
};

// What one run is asked to do. The defaults are the run without options.
struct RunSettings {
  std::string inputDirectory = cylmosaic::kInputDirectory;
  std::filesystem::path outputDirectory;  // empty: the working directory
  double lookupX = cylmosaic::kLookupX;
  double lookupY = cylmosaic::kLookupY;
  int requestedWidth = cylmosaic::kRequestedFrameWidth;
  int requestedHeight = cylmosaic::kRequestedFrameHeight;
  bool preview = true;           // previews wanted; still off without a display
  bool fastCorrelation = true;   // FFT correlation, checked against the reference near ties
  bool fastBlend = true;         // fused blend passes, same output as the step-by-step blend
  bool overlap = true;           // prepare the next frame while this one registers
  bool fastNeighbours = true;    // grid-indexed neighbour search in the walk
  bool writeReport = true;       // registration.csv
  int threads = 0;               // correlation threads; 0: as many as the machine has, up to 4
  bool viewer = false;           // viewer/ and overview.png
  bool overview = false;         // overview.png
  std::filesystem::path openSeadragon;  // the viewer's OpenSeadragon copy, found when asked for
  bool globalRegistration = false;  // all overlapping pairs linked and solved together
  cylmosaic::bands::StageRequest stage;  // the global mode's stage run by this process
  bool stageTimes = false;       // print each stage's time per frame on standard error
  // Canvas storage: bytes a canvas may take in memory before it goes to a
  // file on disk (0: always in memory; below 0: a share of usable memory),
  // the directory of that file (empty: the output directory), the result files.
  double memoryBudget = -1;
  std::filesystem::path scratchDirectory;
  cylmosaic::storage::ResultFormat format = cylmosaic::storage::ResultFormat::Png;
};

// A group member that was not registered: placed first of its group, or
// skipped (with the cause), at its nominal canvas place.
struct MemberPlace {
  std::string sidecarPath;
  cv::Point nominal;
  std::string cause;
};

// Counters and facts of a run, for the summary line and the exit status.
struct RunSummary {
  std::size_t loaded = 0;
  std::size_t groups = 0;
  std::size_t singletons = 0;
  std::size_t placed = 0;
  std::size_t registered = 0;
  std::size_t skipped = 0;
  std::size_t shadowed = 0;   // snapshots left out: a later sidecar took their catalogue key
  cv::Size canvasSize;
  bool composed = false;      // a canvas was made
  bool resultWritten = false;
  bool writeFailed = false;
  std::filesystem::path resultPath;
  std::vector<MemberPlace> placedMembers;
  std::vector<MemberPlace> skippedMembers;
  // Global registration: links kept and dropped, the closure error of each
  // ring of frames around the turn (px).
  bool globalRegistration = false;
  std::size_t linksKept = 0;
  std::size_t linksDropped = 0;
  std::vector<double> closureErrors;
  std::filesystem::path tiffPath;   // the TIFF result, when one was written
  bool canvasOnDisk = false;
  double writeSeconds = 0;          // the final write of the result files
};

// One composed frame: a row of registration.csv, and what the overview and
// the viewer draw for it.
struct RegistrationRecord {
  int number = 0;
  bool evaluated = true;       // has evaluation images under `number`
  std::string sidecarPath;
  cv::Point nominal;
  cv::Point matched;
  double score = 0;
  bool keptNominal = false;    // nothing to match against: left at its nominal place
  // Global registration: the solved top-left corner (sub-pixel) and the
  // largest residual of the frame's kept links, in pixels.
  cv::Point2d solved;
  bool hasResidual = false;
  double largestResidual = 0;
};


// How the mosaic steps dealt with one group member.
enum class MemberOutcome { Placed, Registered, Skipped };

// The mosaic steps for one member; the walk calls this with the whole group,
// the member's index and whether the member is to be placed directly.
using MemberStep = std::function<MemberOutcome(const std::vector<cv::Point2d>& group,
                                               int memberIndex, bool placeDirectly)>;

// Receives every preview image; absent when previews are off.
using DisplayFunction = std::function<void(const std::string& window, const cv::Mat& image)>;

// Called after each processed member: members done so far, the current group.
using ProgressFunction = std::function<void(std::size_t done, std::size_t group)>;

class FramePrefetcher;
namespace cylmosaic::output {
class ImageWriter;
}
namespace cylmosaic::grouping {
class NeighbourIndex;
}
namespace cylmosaic::platform {
class RunOutputs;
}
namespace cylmosaic::global {
struct Registration;
}
namespace cylmosaic::bands {
struct Plan;
}
namespace cylmosaic::blend {
class WindowDistanceAhead;
}
namespace cylmosaic::storage {
class CanvasStorage;
}

class PointBase {
 public:
  // Catalogue: the loaded state.
  std::vector<cv::Point2d> points;       // positions not yet taken into a group
  std::vector<cv::Point2d> adjacents;    // found, not yet expanded
  std::map<cv::Point2d, std::string, ComparePoints> paths;  // sidecar path per key
  double rectWidth = 0;                  // footprint of one snapshot, angle
  double rectHeight = 0;                 // footprint of one snapshot, depth

  explicit PointBase(std::ostream& trace = std::cout, std::ostream& diagnostics = std::cerr);
  ~PointBase();
  PointBase(const PointBase&) = delete;
  PointBase& operator=(const PointBase&) = delete;

  // catalogue/load.cpp: reads every sidecar of a directory; 0, or -1 when none.
  int load(std::string directory);
  // catalogue/ordering.cpp: the sidecar path stored under the key of (x, y).
  std::string getPath(double x, double y);
  // grouping/neighbours.cpp: moves the neighbours of a position onto adjacents.
  std::vector<cv::Point2d> getAdjacents(cv::Point2d position);
  // mosaic/blend.cpp: distance-transform feathering blend of two 8-bit images.
  cv::Mat dtBlend(cv::Mat imageA, cv::Mat imageB, bool show);
  // catalogue/extent.cpp: minX, maxX, minY, maxY of the positions in points.
  std::vector<double> getEdgeValues();
  // mosaic/run.cpp: builds the mosaic from the catalogue.
  void patternMatchTry(int width, int height);

  // grouping/walk.cpp: the group walk, handing each member to a step.
  void walkGroups(const MemberStep& step);

  // mosaic/preview.cpp: every preview goes through here.
  void show(const std::string& window, const cv::Mat& image);

  // Settings and results of the run.
  RunSettings settings;
  RunSummary summary;
  std::vector<RegistrationRecord> registrations;
  DisplayFunction display;         // previews; empty: none
  ProgressFunction progress;       // empty: none
  int registrationCount = 0;       // registered frames so far; names logs and evaluation images

  // Mosaic state of the current patternMatchTry call.
  int frameWidth = 0;
  int frameHeight = 0;
  std::vector<double> extent;
  cv::Mat canvas;

  // Exit status of the run so far: the highest that applies.
  int exitStatus() const;

  // Path of an output file in the output directory.
  std::string outputPath(const std::string& name) const;

  // mosaic/frame.cpp: the image path of a member, from its sidecar path.
  std::string imagePathOf(const cv::Point2d& member);

 private:
  std::ostream& trace_;
  std::ostream& diagnostics_;
  std::unique_ptr<FramePrefetcher> prefetcher_;
  std::unique_ptr<cylmosaic::output::ImageWriter> writer_;  // evaluation images, when overlapping
  std::unique_ptr<cylmosaic::EdgeCorrelator> correlator_;
  std::unique_ptr<cylmosaic::platform::RunOutputs> outputs_;  // logs and images: links, FIFOs refused
  std::unique_ptr<cylmosaic::blend::WindowDistanceAhead> blendAhead_;  // the window's distance map, ahead
  std::string lastSidecar_;  // the sidecar read last, for footprint errors
  std::unique_ptr<cylmosaic::global::Registration> global_;  // global registration mode
  std::unique_ptr<cylmosaic::storage::CanvasStorage> canvasStorage_;  // owns the canvas's pixels

  // grouping/walk.cpp
  std::vector<cv::Point2d> takeNeighbours(const cv::Point2d& position, cylmosaic::grouping::NeighbourIndex* index);
  void appendRecord(std::ostream& log, const cv::Point2d& position);

  // mosaic/canvas_storage.cpp: where the canvas lives, and the result files.
  bool canvasGoesToDisk(double bytes);
  void checkCanvasRoom(double rows, double cols, const std::string& source);
  void makeCanvas(const cv::Size& size);
  void useCanvasRows(const cv::Point2d& member);
  void writeResultFiles();

  // mosaic/run.cpp
  void checkGeometry();
  std::string deepestSidecar(const std::string& fallback);  // the sidecar of the largest depth
  cv::Size canvasWindow(const cv::Size& canvasSize) const;   // largest search window on a canvas
  void writeResult();
  void writeReport();
  void warn(const std::string& message);
  void writeEvaluationImage(const std::string& name, const cv::Mat& image);

  // mosaic/placement.cpp: canvas place of a member at its position.
  cv::Point nominalOf(const cv::Point2d& member) const;
  // mosaic/placement.cpp: false, with a warning, when a frame at a place lies wholly outside the canvas.
  bool onCanvas(const cv::Point2d& member, const cv::Point& nominal, const cv::Size& frame);

  // mosaic/*.cpp: the steps of one member.
  MemberOutcome processMember(const std::vector<cv::Point2d>& group, int memberIndex,
                              bool placeDirectly);
  cv::Mat prepareFrame(const std::vector<cv::Point2d>& group, int memberIndex);
  bool placeDirect(const cv::Point2d& member, const cv::Mat& frame);
  bool registerAndComposite(const cv::Point2d& member, const cv::Mat& frame);
  cylmosaic::MatchResult registerFrame(const cv::Mat& windowView, const cv::Mat& frame, const cv::Rect& window,
                            const cv::Point& nominal);
  void composite(const cv::Point2d& member, const cv::Mat& frame, const cv::Rect& window,
                 const cylmosaic::MatchResult& match, const cv::Point& nominal);

  // global/steps.cpp: global registration of the whole catalogue, and a
  // member composed at its solved place.
  void registerGlobally();
  void writeGlobalPlan();
  cylmosaic::bands::Plan globalPlan(int bandCount);
  bool composeSolved(const cv::Point2d& member, const cv::Mat& frame, bool first);
  void writeGlobalReports();
};
