#pragma once
// What a real bore camera does to a snapshot, for sample sets with a known
// answer: a roll about the frame centre, the lens's radial-tangential
// distortion (a camera matrix and coefficients, as calibrations store them),
// exposure changes and vignetting, and motion blur along the depth; and
// marks of real pipe walls: grooves, weld seams, cross-hatching, patchy
// texture. Every value is a pure function of the seed and the snapshot's
// index or the canvas place, so the answer is reproducible.

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace sample {

struct CameraEffects {
  double rollDeg = 0;        // each frame rolled by a uniform angle in [-rollDeg, rollDeg]
  double distortionPx = 0;   // barrel distortion moving the frame corners inward by this many px
  double exposure = 0;       // gain uniform in [1 - exposure, 1 + exposure] per frame
  double vignetting = 0;     // corners darkened by this share
  double blurPx = 0;         // motion blur along the depth, length uniform in [blurPx / 3, blurPx]
};

struct WallMarks {
  bool grooves = false;      // fine circumferential grooves every few pixels of depth
  bool weld = false;         // wide weld seams across the whole turn
  bool crossHatch = false;   // two families of diagonal lines, strongly periodic
  bool patchy = false;       // texture only in patches, smooth between them
};

// A pinhole camera with OpenCV's radial-tangential model: fx, fy, cx, cy
// and k1, k2, p1, p2, k3.
struct Lens {
  cv::Matx33d matrix = cv::Matx33d::eye();
  cv::Vec<double, 5> coefficients{0, 0, 0, 0, 0};
};

// The lens of a frame whose corners move inward by `cornerPx` (k1 only;
// focal length the frame width, centre the frame's middle).
Lens lensForCorners(const cv::Size& frame, double cornerPx);

// Where an ideal (undistorted) pixel lands in the distorted image.
cv::Point2d distortPixel(const Lens& lens, const cv::Point2d& ideal);
// The ideal pixel that lands at `seen` (fixed-point iteration).
cv::Point2d undistortPixel(const Lens& lens, const cv::Point2d& seen);

// The per-frame values drawn for snapshot `index`.
struct FrameEffects {
  double rollDeg = 0;
  double gain = 1;
  double blurPx = 0;
};
FrameEffects frameEffects(const CameraEffects& effects, std::uint64_t seed, int index);

// Pixels the rolled and distorted frame reaches beyond its rectangle.
int effectMargin(const CameraEffects& effects, const cv::Size& frame);

// The frame of `frame` size whose centre lies at `centre` on `surface`
// (coordinates of that image), rolled, seen through the lens, blurred,
// exposed: bilinear weights in floating point, rounded once.
cv::Mat cameraShot(const cv::Mat& surface, const cv::Point2d& centre, const cv::Size& frame,
                   const CameraEffects& effects, const FrameEffects& drawn, const Lens& lens);

// The wall marks drawn over `image`, whose top-left is canvas pixel `origin`;
// periodic marks repeat exactly after `turnPixels` columns.
void drawWallMarks(cv::Mat& image, const cv::Point& origin, const WallMarks& marks,
                   std::uint64_t seed, int turnPixels);

bool anyEffect(const CameraEffects& effects);
bool anyMark(const WallMarks& marks);

}  // namespace sample
