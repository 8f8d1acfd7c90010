// The group walk: seeds, breadth-first expansion, group logs and singletons.

#include <cmath>
#include <memory>

#include "catalogue/PointBase.h"
#include "grouping/neighbours.h"
#include "platform/output_files.h"

using cylmosaic::grouping::NeighbourIndex;

void PointBase::appendRecord(std::ostream& log, const cv::Point2d& position) {
  log << "x: " << position.x << std::endl;
  log << "y: " << position.y << std::endl;
  log << paths[position] << std::endl;
}

std::vector<cv::Point2d> PointBase::takeNeighbours(const cv::Point2d& position,
                                                   NeighbourIndex* index) {
  if (!index) return getAdjacents(position);
  std::vector<cv::Point2d> taken;
  for (std::size_t i : index->take(position)) {
    taken.push_back(points[i]);
    adjacents.push_back(points[i]);
  }
  return taken;
}

void PointBase::walkGroups(const cylmosaic::MemberStep& step) {
  if (extent.size() != 4) extent = getEdgeValues();
  // The spans of the whole catalogue as loaded: the same for every group.
  const long long spanX = std::llround(extent[1]) - std::llround(extent[0]);
  const long long spanY = std::llround(extent[3]) - std::llround(extent[2]);

  // With the index, points stays whole during the walk and the index keeps
  // track of what is left; it is emptied at the end.
  std::unique_ptr<NeighbourIndex> index;
  if (settings.fastNeighbours) {
    index = std::make_unique<NeighbourIndex>(points, rectWidth, rectHeight);
  }
  std::size_t membersDone = 0;

  for (;;) {
    cv::Point2d seed;
    if (index) {
      if (index->empty()) break;
      const std::size_t s = index->front();
      seed = points[s];
      index->remove(s);
    } else {
      if (points.empty()) break;
      seed = points.front();
      points.erase(points.begin());
    }

    std::vector<cv::Point2d> group{seed};
    takeNeighbours(seed, index.get());
    if (adjacents.empty()) {
      const auto singletons = outputs_->openLog(outputPath(cylmosaic::kSingletonsLog), true);
      if (singletons) appendRecord(*singletons, seed);
      ++summary.singletons;
      ++membersDone;
      if (progress) progress(membersDone, summary.groups);
      continue;
    }
    // First in, first out: seed, its neighbours, theirs, and so on.
    for (std::size_t head = 0; head < adjacents.size(); ++head) {
      const cv::Point2d next = adjacents[head];
      group.push_back(next);
      takeNeighbours(next, index.get());
    }
    adjacents.clear();
    ++summary.groups;

    trace_ << spanX << "\n" << spanY << "\n";
    // A group whose registrations were all skipped leaves the count as it
    // was, so the next group's log has the same name: it is appended to.
    // Written whole: renamed into place once the group is done.
    const auto log =
        outputs_->openWholeLog(outputPath(std::to_string(registrationCount) + cylmosaic::kGroupLogEnding));
    bool placed = false;
    for (std::size_t memberIndex = 0; memberIndex < group.size(); ++memberIndex) {
      const cv::Point2d& member = group[memberIndex];
      if (log) appendRecord(*log, member);
      trace_ << "x: " << member.x << std::endl;
      trace_ << "y: " << member.y << std::endl;
      const cylmosaic::MemberOutcome outcome = step(group, static_cast<int>(memberIndex), !placed);
      if (outcome == cylmosaic::MemberOutcome::Placed) placed = true;
      ++membersDone;
      if (progress) progress(membersDone, summary.groups);
    }
  }
  points.clear();
  adjacents.clear();
}
