#pragma once
// Global registration for real cameras: lens undistortion with exact
// weights, links as grids of patch correspondences (symmetric affine
// Lucas-Kanade), a whole-overlap coarse search that ignores a periodic
// texture, and a Gauss-Newton solve of a centre and a roll per frame.
// Pure functions over images, correspondences and places.

#include <opencv2/core.hpp>

#include <stdexcept>
#include <string>
#include <vector>

#include "global/global.h"
#include "global/settings.h"

namespace cylmosaic::global {

// ---- lens.cpp -------------------------------------------------------------

// A calibration that cannot be used; the message names the file and why.
class CameraFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A pinhole camera with the radial-tangential model (k1, k2, p1, p2, k3,
// k4, k5, k6; missing ones are 0).
struct Lens {
  cv::Matx33d matrix = cv::Matx33d::eye();
  double k[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  cv::Size imageSize;   // empty when the file does not say
};

// Reads camera_matrix, distortion_coefficients and, when present,
// image_width/image_height from a cv::FileStorage file (YAML or XML).
Lens readLens(const std::string& path);

// Where an ideal pixel lands in the distorted image.
cv::Point2d distortPixel(const Lens& lens, const cv::Point2d& ideal);

// The lens for a frame of `frame` size when the calibration was made at the
// lens's image size (matrix scaled per axis).
Lens lensForFrame(const Lens& lens, const cv::Size& frame);

// The undistorted frame: the same size and camera matrix, every pixel
// sampled from the distorted one with exact bilinear weights; pixels whose
// source lies outside become 0. 8-bit in, 8-bit out.
cv::Mat undistortFrame(const cv::Mat& frame, const Lens& lens);

// ---- exact sampling (patches.cpp) ------------------------------------------

// Bilinear value of an 8-bit image at (x, y), both within the image.
double bilinearAt(const cv::Mat& frame, double x, double y);

// Bilinear value of a float image at (x, y), edges repeated.
float sampleAt(const cv::Mat1f& image, double x, double y);

// The frame rolled by `rollRad` about its centre and moved by `fraction`,
// laid on a frame-sized layer: layer(q) = frame(h + R^-1 (q - fraction - h)),
// exact bilinear weights, 0 where the source lies outside.
cv::Mat rolledFrameAt(const cv::Mat& frame, const cv::Point2d& fraction, double rollRad);

// ---- coarse.cpp -----------------------------------------------------------

// Whole-pixel offsets of B relative to A within `radius` of `nominal`:
// the strongest peaks of the phase correlation of the two whole frames
// (a periodic texture's strongest spectral peaks notched out), each checked
// by the NCC of the overlap; the best first. Empty when none.
struct Candidate {
  cv::Point offset;
  double ncc = 0;
};
std::vector<Candidate> coarseCandidates(const cv::Mat1f& featuresA, const cv::Mat1f& featuresB,
                                        const cv::Point2d& nominal, const cv::Point2d& radius);

// Zeroes the strongest isolated peaks of a power spectrum (a periodic
// texture), leaving the centre alone; returns how many were notched.
int notchPeriodicPeaks(cv::Mat1f& power);

// ---- patches.cpp ----------------------------------------------------------

// Aligns the patch of `side` px around `centre` of A with B, where B's
// pixel for A's `centre` is first guessed at centre - offset: symmetric
// affine Lucas-Kanade on the two feature images with exact bilinear
// weights. Fills the correspondence; false when it did not converge.
bool alignPatch(const cv::Mat1f& a, const cv::Mat1f& b, const cv::Point2d& centre,
                const cv::Point2d& offset, int side, PatchMatch& match);

// A grid of patches over the overlap of A and B at `offset` (B's top-left
// relative to A's), each searched by NCC of the features within a radius
// growing with its distance from the overlap's middle and then aligned on
// the intensities (the features' peaks move when the two frames are blurred
// unlike); those that disagree with a rigid motion fitted to all are dropped.
std::vector<PatchMatch> patchGrid(const cv::Mat1f& featuresA, const cv::Mat1f& featuresB,
                                  const cv::Mat1f& intensityA, const cv::Mat1f& intensityB,
                                  const cv::Point2d& offset);

// ---- rigid.cpp ------------------------------------------------------------

struct RigidOptions {
  bool rigid = true;             // false: rolls held at the mean roll
  double meanRollRad = 0;        // the gauge when no ring fixes the roll
  double priorWeight = 0;        // per axis, relative to a full-weight link
  cv::Point2d priorWeights;      // per axis; overrides priorWeight when > 0
  bool fitDepthScale = false;
  double huberDelta = 0;
  double maxResidual = 0;
  double turnPixels = 0;
  cv::Point2d half;              // the frame's centre, frame pixels
  int iterations = 0;
  int maxRounds = 0;
};

struct RigidSolution {
  std::vector<cv::Point2d> places;   // top-left of each unrolled frame
  std::vector<double> rolls;         // radians
  double depthScale = 1;             // sidecar depth per true depth
  double depthScaleError = 0;        // its standard error
  bool ringFixesRoll = false;
};

// Centres and rolls of all frames from the kept links' patch
// correspondences (Huber loss), each frame pulled toward its nominal place;
// links whose RMS residual stays above maxResidual are dropped and the
// solve repeated. Fills every link's residual and patch RMS.
RigidSolution solveRigid(const std::vector<cv::Point2d>& nominal, std::vector<Link>& links,
                         const RigidOptions& options);

// The canvas place of frame pixel q of a frame at `place` rolled by `roll`.
cv::Point2d canvasPoint(const cv::Point2d& place, double roll, const cv::Point2d& half,
                        const cv::Point2d& q);

// ---- lens estimate (lens.cpp) ----------------------------------------------

// k1 that best explains the kept links' patch residuals about the solve,
// with its standard error; false when there is nothing to fit.
bool estimateK1(const std::vector<Link>& links, const RigidSolution& solution,
                const cv::Size& frame, double focal, double& k1, double& error);

}  // namespace cylmosaic::global
