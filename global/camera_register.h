#pragma once
// The camera path of a global registration: links measured as patch grids
// (with a whole-overlap coarse search and, when asked or needed, a second
// pass around the first solve), then the centre-and-roll solve.

#include <functional>
#include <vector>

#include "global/global.h"

namespace cylmosaic::global {

// Sets a link's offset, figures and status from one measurement (no image,
// no texture, low confidence, far from nominal, or kept).
void keepOrReject(Link& link, const Measurement& m, const cv::Point2d& radius);

// Runs `measure` on every link with the frames and features it needs.
using LinkPass = std::function<void(
    const std::function<void(Link&, const std::vector<cv::Mat>&, const std::vector<cv::Mat>&)>&)>;

// Measures, solves, and fills the registration's solved places, rolls,
// depth scale, closures and counts.
void registerCameraLinks(Registration& r, const std::vector<cv::Point2d>& nominal,
                         const RegisterOptions& options, const cv::Point2d& radius, const LinkPass& pass);

}  // namespace cylmosaic::global
