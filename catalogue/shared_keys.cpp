// Snapshots left out because a later one shares their catalogue key.

#include <map>

#include "catalogue/shared_keys.h"

namespace cylmosaic::catalogue {

std::vector<Shadowed> shadowedSidecars(
    const std::vector<std::pair<cv::Point, std::string>>& readOrder) {
  auto less = [](const cv::Point& a, const cv::Point& b) {
    return a.x < b.x || (a.x == b.x && a.y < b.y);
  };
  std::map<cv::Point, std::string, decltype(less)> standing(less);
  // Overwriting leaves the last sidecar read for each key, so this pass must finish before the
  // comparison below.
  for (const auto& [key, sidecar] : readOrder) standing[key] = sidecar;
  std::vector<Shadowed> out;
  for (const auto& [key, sidecar] : readOrder) {
    const std::string& last = standing.at(key);
    // With A, B, C on one key, A and B are both listed under C; a repeated path equal to C is not.
    if (sidecar != last) out.push_back({key, sidecar, last});
  }
  return out;
}

}  // namespace cylmosaic::catalogue
