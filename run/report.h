#pragma once
// The plain data of a run: what it is asked to do (its settings, read-only
// once it starts), what it reports (the summary and one record per composed
// frame), and the callbacks a caller may hand it. Every room that reads or
// reports on a run includes this header, not the run object's.

#include <opencv2/core.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bands/request.h"
#include "catalogue/constants.h"
#include "global/settings.h"
#include "storage/layout.h"

namespace cylmosaic {

// What one run is asked to do. The defaults are the run without options.
struct RunSettings {
  std::string inputDirectory = kInputDirectory;
  std::filesystem::path outputDirectory;  // empty: the working directory
  double lookupX = kLookupX;
  double lookupY = kLookupY;
  int requestedWidth = kRequestedFrameWidth;
  int requestedHeight = kRequestedFrameHeight;
  bool preview = true;           // previews wanted; still off without a display
  bool fastCorrelation = true;   // FFT correlation, checked against the reference near ties
  bool fastBlend = true;         // fused blend passes, same output as the step-by-step blend
  bool overlap = true;           // prepare the next frame while this one registers
  bool fastNeighbours = true;    // grid-indexed neighbour search in the walk
  bool writeReport = true;       // registration.csv
  int threads = 0;               // correlation threads; 0: as many as the machine has
  bool viewer = false;           // viewer/ and overview.png
  bool overview = false;         // overview.png
  std::filesystem::path openSeadragon;  // the viewer's OpenSeadragon copy, found when asked for
  bool viewerFrames = false;     // snapshots copied into viewer/frames/
  double diameter = 0;           // pipe diameter in depth units; 0: not given
  bool globalRegistration = false;  // all overlapping pairs linked and solved together
  cylmosaic::bands::StageRequest stage;  // the global mode's stage run by this process
  global::CameraSettings camera;    // the global mode's camera path
  bool stageTimes = false;       // print each stage's time per frame on standard error
  // Canvas storage: bytes a canvas may take in memory before it goes to a
  // file on disk (0: always in memory; below 0: a share of usable memory),
  // the directory of that file (empty: the output directory), the result files.
  double memoryBudget = -1;
  std::filesystem::path scratchDirectory;
  storage::ResultFormat format = storage::ResultFormat::Png;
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
  // Its link graph: blocks of frames joined by kept links, frames without
  // a kept link (those whose measured links were all dropped: unlinked),
  // rings around the turn the dropped links broke, the share of the
  // measured links dropped; and whether any of it ends the run with status 3.
  std::size_t linkBlocks = 0;
  std::size_t framesWithoutKeptLink = 0;
  std::size_t unlinkedFrames = 0;
  std::size_t brokenRings = 0;
  double droppedLinkShare = 0;
  bool registrationTrouble = false;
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
  // Global registration: the frame's block of the link graph (-1: no kept
  // link), how it stands there ("linked", "unlinked", "nothing to match",
  // "no neighbour"), and whether that is a fault: measured links, all dropped.
  int block = -1;
  std::string linkStatus;
  bool unlinked = false;
};

// How a member step dealt with one group member.
enum class MemberOutcome { Placed, Registered, Skipped };

// A member step; the walk calls it with the whole group, the member's
// index and whether the member is to be placed directly.
using MemberStep = std::function<MemberOutcome(const std::vector<cv::Point2d>& group,
                                               int memberIndex, bool placeDirectly)>;

// Receives every preview image; absent when previews are off.
using DisplayFunction = std::function<void(const std::string& window, const cv::Mat& image)>;

// Called after each processed member: members done so far, the current group.
using ProgressFunction = std::function<void(std::size_t done, std::size_t group)>;

}  // namespace cylmosaic
