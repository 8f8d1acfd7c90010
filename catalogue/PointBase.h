#pragma once
// The one object of a run: the snapshot catalogue, the grouping queues and
// the run over them. Member definitions are split by subsystem:
//   catalogue/  ordering, path lookup, extent, loading
//   grouping/   neighbour search, group walk and its logs
//   mosaic/     the run: checks, canvas, the member step it builds, result
//               files; the blend
// The member steps themselves are objects of their own (mosaic/step.h).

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

#include "catalogue/constants.h"
#include "run/report.h"

// Strict order of position keys: x first, then y.
struct ComparePoints {
  bool operator()(const cv::Point& a, const cv::Point& b) const;
};

namespace cylmosaic::grouping {
class NeighbourIndex;
}
namespace cylmosaic::platform {
class RunOutputs;
class RunLock;
}
namespace cylmosaic::global {
struct RegistrationPlan;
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
  // mosaic/dt_blend.cpp: distance-transform feathering blend of two 8-bit images.
  cv::Mat dtBlend(cv::Mat imageA, cv::Mat imageB, bool show);
  // catalogue/extent.cpp: minX, maxX, minY, maxY of the positions in points.
  std::vector<double> getEdgeValues();
  // mosaic/run.cpp: builds the mosaic from the catalogue.
  void patternMatchTry(int width, int height);

  // grouping/walk.cpp: the group walk, handing each member to a step.
  void walkGroups(const cylmosaic::MemberStep& step);

  // mosaic/preview.cpp: every preview goes through here.
  void show(const std::string& window, const cv::Mat& image);

  // Settings and results of the run.
  cylmosaic::RunSettings settings;
  cylmosaic::RunSummary summary;
  std::vector<cylmosaic::RegistrationRecord> registrations;
  cylmosaic::DisplayFunction display;         // previews; empty: none
  cylmosaic::ProgressFunction progress;       // empty: none
  int registrationCount = 0;       // registered frames so far; names logs and evaluation images

  // Mosaic state of the current patternMatchTry call.
  int frameWidth = 0;
  int frameHeight = 0;
  std::vector<double> extent;
  cv::Mat canvas;

  // Path of an output file in the output directory.
  std::string outputPath(const std::string& name) const;

  // mosaic/run_lock.cpp: holds the output directory, once it is there, for
  // the rest of the run; throws RunError (bad input) when another run does.
  void holdOutputDirectory();

 private:
  std::ostream& trace_;
  std::ostream& diagnostics_;
  std::unique_ptr<cylmosaic::platform::RunOutputs> outputs_;  // logs and images: links, FIFOs refused
  std::string lastSidecar_;  // the sidecar read last, for footprint errors
  // What the run decided: the memory budget taken once (a share of the
  // memory usable at its start, unless the settings give one).
  double memoryBudget_ = 0;
  // Global mode: its links and batches, planned with the memory check and
  // handed to its step.
  std::unique_ptr<cylmosaic::global::RegistrationPlan> globalPlan_;
  std::unique_ptr<cylmosaic::platform::RunLock> runLock_;  // this run's hold on its output directory

  // grouping/walk.cpp
  std::vector<cv::Point2d> takeNeighbours(const cv::Point2d& position, cylmosaic::grouping::NeighbourIndex* index);
  void appendRecord(std::ostream& log, const cv::Point2d& position);

  // mosaic/result_files.cpp: where the canvas lives, and the result files.
  bool canvasGoesToDisk(double bytes) const;
  void checkCanvasRoom(double rows, double cols, const std::string& source);
  std::unique_ptr<cylmosaic::storage::CanvasStorage> makeCanvas(const cv::Size& size);
  // `writePng` (may be empty): writes the PNG result of a canvas in memory
  // to the path it is given, "" or the cause (a step that encoded it ahead).
  using PngWriter = std::function<std::string(const std::string& path)>;
  void writeResultFiles(cylmosaic::storage::CanvasStorage& storage, const PngWriter& writePng = {});
  void writeResult(cylmosaic::storage::CanvasStorage& storage, const PngWriter& writePng);

  // mosaic/run.cpp
  // The footprint, the canvas size and every canvas place; the run's room
  // between the size and the places.
  void checkGeometry();
  // The run's estimated memory peak against what the process may use, and
  // a canvas file's room on disk; `sizes` ends each message.
  void checkRoom(double rows, double cols, const std::string& blamed, const std::string& sizes);
  std::string deepestSidecar(const std::string& fallback);  // the sidecar of the largest depth
  cv::Size canvasWindow(const cv::Size& canvasSize) const;   // largest search window on a canvas
  void warn(const std::string& message);
  // mosaic/global_plan.cpp: the plan stage of the global mode, once the catalogue is checked.
  void writeGlobalPlan();
};
