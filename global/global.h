#pragma once
// Global registration: every overlapping pair of snapshots is registered to a
// fraction of a pixel (a link), and all positions are solved together by
// weighted sparse least squares with a robust loss. Pure functions over
// frames and positions; the run only reads the frames and composes.

#include <opencv2/core.hpp>

#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "global/constants.h"
#include "global/settings.h"

namespace cylmosaic::global {

// Why a link was not used; Kept when it was.
enum class LinkStatus { Kept, NoImage, NoTexture, LowConfidence, FarFromNominal, LargeResidual };
const char* statusText(LinkStatus status);

// One patch of a link: A's pixel `a` shows what B's pixel `b` shows.
struct PatchMatch {
  cv::Point2d a;
  cv::Point2d b;
  double weight = 0;
  double ncc = 0;
};

// One overlapping pair. Offsets are of the second frame's top-left corner
// relative to the first's, in canvas pixels, with the second frame moved by
// `turns` whole turns so that pairs across the 0/360 degree seam are near.
struct Link {
  int first = 0;
  int second = 0;
  int turns = 0;
  cv::Point2d nominalOffset;
  cv::Point2d offset;          // measured
  double confidence = 0;
  double texture = 0;          // mean gradient magnitude of the overlap
  double weight = 0;
  LinkStatus status = LinkStatus::Kept;
  bool hasResidual = false;
  double residual = 0;         // |solved offset - measured offset|, px
  bool hasClosure = false;     // the link crosses the seam and closes a ring
  double closure = 0;          // closure error of that ring, px
  std::vector<PatchMatch> patches;  // the camera path's correspondences
  double patchRms = 0;         // RMS of their residuals about the solve, px
};

// ---- links.cpp ------------------------------------------------------------

// Pairs of nominal places (top-left corners of frameSize frames) that
// overlap by at least minOverlap pixels along both axes, the angle taken
// modulo turnPixels. first < second; sorted. With perDirection > 0 each
// frame keeps only the perDirection neighbours it overlaps most in each of
// kLinkDirections directions, and a pair is linked when either keeps the
// other: at most kLinkDirections * perDirection links a frame on average
// (twice that for one frame), however dense the set; 0: every pair.
std::vector<Link> candidateLinks(const std::vector<cv::Point2d>& places, const cv::Size& frameSize,
                                 double turnPixels, double minOverlap,
                                 std::size_t perDirection = kLinksPerDirection);

// Gradient magnitude (3x3 Sobel after a Gaussian of `sigma`) of an 8-bit
// frame, as float.
cv::Mat features(const cv::Mat& frame, double sigma);

// `image` resampled (bilinear, edges repeated) so that out(p) = image(p + shift).
cv::Mat shifted(const cv::Mat& image, const cv::Point2d& shift);

// What measuring one link gave.
struct Measurement {
  bool found = false;          // false: no overlap big enough to search
  cv::Point2d offset;
  double confidence = 0;       // NCC of the features over the overlap after the shift
  double texture = 0;          // mean gradient magnitude over the overlap
  double weight = 0;
};

// Offset of frame B relative to frame A from their feature images, searched
// within `radius` pixels per axis of the nominal offset: a coarse NCC search,
// then a fine one of +-3 px with a parabola per axis, repeated once after
// shifting both by the fractional part.
Measurement measureOffset(const cv::Mat& featuresA, const cv::Mat& featuresB,
                          const cv::Point2d& nominalOffset, const cv::Point2d& radius);

// Sub-pixel peak of three samples around a maximum at the middle one, in
// [-0.5, 0.5]: the vertex of the parabola through them.
double parabolaPeak(double left, double centre, double right);

// ---- solve.cpp ------------------------------------------------------------

// The solve's settings; a default-made one is the run's solve without a
// turn (no seam).
struct SolveOptions {
  double priorWeight = kPriorWeight;
  double huberDelta = kHuberDelta;
  double maxResidual = kMaxResidual;
  double turnPixels = 0;
  int reweightings = kReweightings;
  int maxRounds = kMaxSolveRounds;
  // Empty when the settings can solve; else what is wrong with them.
  std::string problem() const;
};
SolveOptions defaultSolveOptions(double turnPixels);

// The solve could not be done: settings that cannot solve, or a system the
// factorisation refused or that gave places that are not finite.
class SolveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Positions of all frames: each kept link pulls its pair to its measured
// offset (Huber loss), each frame is pulled weakly toward its nominal place.
// Links whose residual stays above maxResidual are marked LargeResidual and
// the solve repeated. Fills the residual of every link that was measured
// (kept, or dropped for its confidence, its distance from nominal or its
// residual); links without an image or a texture get none. Returns the
// positions. Throws SolveError when the options cannot solve or the solve
// fails.
std::vector<cv::Point2d> solvePositions(const std::vector<cv::Point2d>& nominal,
                                        std::vector<Link>& links, const SolveOptions& options);

// For every kept link across the seam that closes a ring of kept links
// around the turn: the measured offsets summed around the ring, minus the
// whole turn (its length, px). Sets hasClosure/closure; returns them all.
std::vector<double> closureErrors(std::vector<Link>& links, std::size_t frames,
                                  double turnPixels);

// ---- graph.cpp ------------------------------------------------------------

// Whether a link had something to measure: both images and texture.
bool measured(const Link& link);

// How a frame stands in the link graph.
enum class FrameLinks {
  Linked,          // at least one kept link
  Unlinked,        // measured links, all dropped: its place is only its sidecar's, maybe far off
  NothingToMatch,  // links without texture or image only: kept at its sidecar place
  NoNeighbour      // no overlapping frame at all
};
const char* frameLinkText(FrameLinks state);

// A ring of measured links around the turn that the kept links no longer
// close: the runs of canvas columns [from, to) (to may pass the turn) that
// measured links crossed and no kept link crosses.
struct BrokenRing {
  std::vector<std::pair<long long, long long>> tears;
};

// The link graph of a registration.
struct LinkGraph {
  std::vector<int> block;           // per frame: its block, from 0; -1 without a kept link
  std::vector<FrameLinks> state;    // per frame
  std::size_t blocks = 0;           // sets of frames joined by kept links
  std::size_t measuredBlocks = 0;   // sets the measured links join those frames into
  std::size_t withoutKeptLink = 0;  // frames not Linked
  std::size_t unlinked = 0;         // frames Unlinked
  std::size_t measuredLinks = 0;
  std::size_t droppedLinks = 0;     // of the measured ones
  double droppedShare = 0;          // droppedLinks / measuredLinks; 0 when none was measured
  std::vector<BrokenRing> brokenRings;

  // An unlinked frame, blocks that dropped links split apart (more blocks
  // than measuredBlocks), a broken ring or more than kMaxDroppedShare of
  // the measured links dropped.
  bool troubled() const;
};

// From the links after the solve, the frames' nominal places (top-left),
// the frame width and the turn (px; 0: no ring is looked for).
LinkGraph linkGraph(const std::vector<Link>& links, const std::vector<cv::Point2d>& places, int frameWidth,
                    double turnPixels);

// ---- register.cpp ---------------------------------------------------------

// One snapshot to register: its nominal top-left (unrounded) and its image.
struct Snapshot {
  std::string sidecar;
  std::string imagePath;
  cv::Point2d nominal;
};

// Reads and prepares one frame; empty when it cannot. Called from many threads.
using FrameReader = std::function<cv::Mat(const std::string& imagePath)>;

// The whole registration of a set of snapshots.
struct Registration {
  std::vector<Snapshot> snapshots;
  std::vector<cv::Point2d> solved;           // per snapshot
  std::vector<Link> links;
  std::vector<double> closures;              // one per ring around the turn
  std::map<std::string, std::size_t> bySidecar;
  std::size_t kept = 0;
  std::size_t dropped = 0;
  LinkGraph graph;
  // The camera path: links of patches, a roll per frame (radians), the
  // fitted depth scale of the sidecars with its standard error.
  bool patchLinks = false;
  bool rigid = false;
  std::vector<double> rolls;
  bool hasDepthScale = false;
  double depthScale = 1;
  double depthScaleError = 0;
  std::string lensReport;   // the k1 estimate, when asked for

  // Per snapshot, from one pass over the links (indexLinks).
  struct FrameLinks {
    bool any = false;          // has a kept link
    double residual = 0;       // the largest residual of its kept links
    double confidence = 0;     // the best confidence of its kept links
  };
  std::vector<FrameLinks> perFrame;
  void indexLinks();

  // The largest residual of a snapshot's kept links; false when it has none.
  bool largestResidual(std::size_t snapshot, double& residual) const;
  // The best confidence of a snapshot's kept links, 0 when none.
  double bestConfidence(std::size_t snapshot) const;
};

struct RegisterOptions {
  cv::Size frameSize;
  cv::Point2d scale;           // canvas pixels per footprint unit, per axis
  double turnPixels = 0;       // one full turn, px
  double sensorError = 0;      // largest sidecar error, footprint units
  CameraSettings camera;       // the camera path, when camera.any()
};

// The links in batches down the depth: a link goes with the batch of the
// shallower of its two frames, counted framesPerBatch frames at a time in
// depth order; lastBatch is, per frame, the last batch that needs it (-1:
// none), after which its images can go.
struct LinkSchedule {
  std::vector<std::vector<std::size_t>> batches;
  std::vector<int> lastBatch;
  std::vector<std::vector<std::size_t>> releasedAfter;  // per batch, the frames whose last it is
};
LinkSchedule scheduleLinks(const std::vector<Link>& links, const std::vector<cv::Point2d>& places,
                           std::size_t framesPerBatch);

// Measures the links batch by batch (each on all cores), reading the frames
// they need, so that only a band of frames is held at a time.
void measureLinks(std::vector<Link>& links, const std::vector<Snapshot>& snapshots,
                  const RegisterOptions& options, const FrameReader& read);

// Solves the measured links of a registration whose snapshots and links are
// set: positions, residuals, ring closures, counts and per-frame figures.
void solveRegistration(Registration& r, const RegisterOptions& options);

// The most frames a schedule holds at once: those read by a batch or an
// earlier one and needed by it or a later one.
std::size_t peakHeldFrames(const LinkSchedule& schedule, const std::vector<Link>& links);

// What a registration is to do, known before any frame is read: its
// snapshots, their links and the batches that measure them.
struct RegistrationPlan {
  std::vector<Snapshot> snapshots;
  std::vector<cv::Point2d> nominal;
  std::vector<Link> links;
  LinkSchedule schedule;
  std::size_t heldFrames = 0;  // peakHeldFrames of the schedule
};
RegistrationPlan planRegistration(std::vector<Snapshot> snapshots, const RegisterOptions& options);

// What a registration holds at its peak, in bytes: the tables of frames and
// links with the reports made of them, the frames and features held while
// the links are measured (with each thread's work), and the solve.
struct RegistrationMemory {
  double tables = 0;
  double frames = 0;
  double solve = 0;
  double total() const { return tables + frames + solve; }
};
RegistrationMemory registrationMemory(const RegistrationPlan& plan, const cv::Size& frameSize, int threads);

// Reads the frames and measures the links batch by batch (each on all
// cores), so that only a band of frames is held at a time; then solves.
Registration registerSnapshots(RegistrationPlan plan, const RegisterOptions& options, const FrameReader& read);
Registration registerSnapshots(std::vector<Snapshot> snapshots, const RegisterOptions& options,
                               const FrameReader& read);

// Unrounded nominal top-left of a position: x (one turn on when negative)
// and y times the scales.
cv::Point2d unroundedPlace(const cv::Point2d& position, const cv::Point2d& scale);

// ---- placement.cpp --------------------------------------------------------

// A solved place split into the whole pixel that places the frame (floor)
// and the fraction in [0, 1) applied by resampling.
struct SplitPlace {
  cv::Point whole;
  cv::Point2d fraction;
};
SplitPlace splitPlace(const cv::Point2d& place);

// An angle place moved by a whole turn when that makes a frame of
// frameWidth fit in the canvas's columns and it did not before (a frame
// solved just past the last whole turn), or show at all. A frame solved
// just before 0 degrees stays there, to be cropped at the canvas edge.
double wrapIntoCanvas(double x, int frameWidth, int canvasWidth, double turnPixels);

// The frame resampled (bilinear) so that laid at the whole pixel it shows
// what it would at whole + fraction.
cv::Mat frameAtFraction(const cv::Mat& frame, const cv::Point2d& fraction);

// ---- report.cpp -----------------------------------------------------------

// links.csv: one row per link.
std::string linksTable(const Registration& registration);

// One warning per unlinked frame (naming its sidecar), one for a graph of
// more than one block, one per broken ring (naming its columns) and one
// for a dropped share above kMaxDroppedShare; none when all is well.
std::vector<std::string> linkGraphWarnings(const Registration& registration);

}  // namespace cylmosaic::global
