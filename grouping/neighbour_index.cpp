#include <algorithm>
#include <cmath>

#include "catalogue/constants.h"
#include "grouping/neighbours.h"

namespace cylmosaic::grouping {

namespace {
// Cells further out than this are not indexed (their coordinates would not
// fit the cell key); such entries are scanned on every query instead.
constexpr double kMaxCell = 1e15;
// Cells per side of the catalogue's extent at most: a footprint far smaller
// than the distances between positions would otherwise make cell numbers
// beyond any range. A cell larger than the neighbour bound still finds every
// neighbour, only among more candidates.
constexpr double kMaxCellsPerSide = 1 << 30;

// The larger of the neighbour bound and the extent's share per cell.
double cellSide(double bound, const std::vector<cv::Point2d>& positions, double cv::Point2d::*axis) {
  if (!(bound > 0)) return bound;  // a degenerate footprint: no grid
  double largest = 0;
  for (const cv::Point2d& p : positions) {
    const double v = std::abs(p.*axis);
    if (std::isfinite(v) && v > largest) largest = v;
  }
  return std::max(bound, largest / kMaxCellsPerSide);
}
}  // namespace

NeighbourIndex::NeighbourIndex(const std::vector<cv::Point2d>& positions, double rectWidth,
                               double rectHeight)
    : positions_(positions),
      rectWidth_(rectWidth),
      rectHeight_(rectHeight),
      cellWidth_(cellSide(kAngleAdjacency * rectWidth, positions, &cv::Point2d::x)),
      cellHeight_(cellSide(kDepthAdjacency * rectHeight, positions, &cv::Point2d::y)),
      live_(positions.size(), 1) {
  gridUsable_ = std::isfinite(cellWidth_) && std::isfinite(cellHeight_) && cellWidth_ > 0 &&
                cellHeight_ > 0;
  if (!gridUsable_) return;
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    const cv::Point2d& p = positions_[i];
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) continue;  // never anyone's neighbour
    Cell cell;
    if (cellOf(p, cell)) {
      cells_[cell].push_back(i);
    } else {
      loose_.push_back(i);
    }
  }
}

bool NeighbourIndex::cellOf(const cv::Point2d& p, Cell& cell) const {
  const double cx = std::floor(p.x / cellWidth_);
  const double cy = std::floor(p.y / cellHeight_);
  if (!(std::abs(cx) < kMaxCell) || !(std::abs(cy) < kMaxCell)) return false;
  cell = {static_cast<std::int64_t>(cx), static_cast<std::int64_t>(cy)};
  return true;
}

std::vector<std::size_t> NeighbourIndex::take(const cv::Point2d& q) {
  std::vector<std::size_t> found;
  if (!gridUsable_) {
    // Degenerate footprint: no cells; test every live entry.
    for (std::size_t i = front(); i < positions_.size(); ++i) {
      if (live_[i] && isAdjacent(q, positions_[i], rectWidth_, rectHeight_)) found.push_back(i);
    }
  } else if (std::isfinite(q.x) && std::isfinite(q.y)) {
    Cell centre;
    if (cellOf(q, centre)) {
      // A neighbour lies less than one cell away; two cells on each side
      // also cover the rounding of the cell division.
      for (std::int64_t dy = -2; dy <= 2; ++dy) {
        for (std::int64_t dx = -2; dx <= 2; ++dx) {
          auto it = cells_.find({centre.first + dx, centre.second + dy});
          if (it == cells_.end()) continue;
          for (std::size_t i : it->second) {
            if (live_[i] && isAdjacent(q, positions_[i], rectWidth_, rectHeight_)) found.push_back(i);
          }
        }
      }
    } else {
      for (auto& [cell, members] : cells_) {
        for (std::size_t i : members) {
          if (live_[i] && isAdjacent(q, positions_[i], rectWidth_, rectHeight_)) found.push_back(i);
        }
      }
    }
    for (std::size_t i : loose_) {
      if (live_[i] && isAdjacent(q, positions_[i], rectWidth_, rectHeight_)) found.push_back(i);
    }
  }
  std::sort(found.begin(), found.end());
  for (std::size_t i : found) remove(i);
  return found;
}

void NeighbourIndex::remove(std::size_t i) {
  if (!live_[i]) return;
  live_[i] = 0;
  if (!gridUsable_) return;
  const cv::Point2d& p = positions_[i];
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return;
  Cell cell;
  if (cellOf(p, cell)) {
    auto it = cells_.find(cell);
    auto& members = it->second;
    members.erase(std::find(members.begin(), members.end(), i));
    if (members.empty()) cells_.erase(it);
  } else {
    loose_.erase(std::find(loose_.begin(), loose_.end(), i));
  }
}

std::size_t NeighbourIndex::front() {
  while (front_ < live_.size() && !live_[front_]) ++front_;
  return front_;
}

}  // namespace cylmosaic::grouping
