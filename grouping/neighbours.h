#pragma once
// Which snapshots overlap: the neighbour test and a grid index over the
// catalogue that finds the same neighbours without scanning it all.

#include <opencv2/core.hpp>

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace cylmosaic::grouping {

// p is a neighbour of q when both offsets are strictly inside the bounds:
// depth 0.9 x footprint height, angle 0.45 x footprint width. No wrap at
// 360 degrees; a NaN anywhere makes it false.
bool isAdjacent(const cv::Point2d& q, const cv::Point2d& p, double rectWidth, double rectHeight);

// Live entries of a fixed, ordered list of positions, bucketed by cells of
// the neighbour bounds. take() returns what a full scan of the live entries
// in list order would take: every live neighbour, in list order.
class NeighbourIndex {
 public:
  NeighbourIndex(const std::vector<cv::Point2d>& positions, double rectWidth, double rectHeight);

  // Takes every live neighbour of q, in list order.
  std::vector<std::size_t> take(const cv::Point2d& q);
  // Takes one entry (a seed).
  void remove(std::size_t i);
  // Smallest live index, or the list's size when none is left.
  std::size_t front();
  bool empty() { return front() == positions_.size(); }

 private:
  // Unsigned arithmetic: the product wraps instead of overflowing.
  struct CellHash {
    std::size_t operator()(const std::pair<std::int64_t, std::int64_t>& c) const {
      const std::uint64_t mixed =
          static_cast<std::uint64_t>(c.first) * 1000003u + static_cast<std::uint64_t>(c.second);
      return std::hash<std::uint64_t>()(mixed);
    }
  };
  using Cell = std::pair<std::int64_t, std::int64_t>;

  bool cellOf(const cv::Point2d& p, Cell& cell) const;

  const std::vector<cv::Point2d>& positions_;
  double rectWidth_;
  double rectHeight_;
  double cellWidth_;
  double cellHeight_;
  bool gridUsable_ = false;        // false: every query scans the live entries
  std::vector<char> live_;
  std::size_t front_ = 0;
  std::unordered_map<Cell, std::vector<std::size_t>, CellHash> cells_;
  std::vector<std::size_t> loose_;  // finite entries too far out for a cell
};

}  // namespace cylmosaic::grouping
