#pragma once
// Snapshots left out because a later one shares their catalogue key.

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace cylmosaic::catalogue {

// A sidecar whose image is never read: another sidecar, read later, has the
// same catalogue key and stands in its place.
struct Shadowed {
  cv::Point key;
  std::string sidecar;
  std::string shadowedBy;
};

// From the (key, sidecar) pairs in the order they were read, every sidecar
// that a later different sidecar with the same key replaced, with the one
// that stands at the end, in reading order.
std::vector<Shadowed> shadowedSidecars(const std::vector<std::pair<cv::Point, std::string>>& readOrder);

}  // namespace cylmosaic::catalogue
