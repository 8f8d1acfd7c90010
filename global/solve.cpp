// Solving all positions together: weighted sparse least squares over the
// kept links with a Huber loss (iteratively reweighted), a weak pull of each
// frame toward its nominal place, and links that stay far off dropped.

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <string>

#include "global/constants.h"
#include "global/global.h"

namespace cylmosaic::global {

SolveOptions defaultSolveOptions(double turnPixels) {
  SolveOptions o;
  o.turnPixels = turnPixels;
  return o;
}

std::string SolveOptions::problem() const {
  // The prior keeps the normal matrix positive definite: without it a frame
  // without a kept link has no place.
  if (!(priorWeight > 0 && std::isfinite(priorWeight))) return "the prior weight is not positive";
  if (!(huberDelta > 0 && std::isfinite(huberDelta))) return "the Huber threshold is not positive";
  if (!(maxResidual > 0)) return "the largest residual is not positive";
  if (!(turnPixels >= 0 && std::isfinite(turnPixels))) return "the turn is not a finite length";
  if (reweightings < 0) return "the number of reweightings is negative";
  if (maxRounds < 1) return "no solve round";
  return {};
}

namespace {

// The offset a link asks for between the two frames' own places.
cv::Point2d target(const Link& link, double turnPixels) {
  return link.offset - cv::Point2d(link.turns * turnPixels, 0);
}

double residualOf(const Link& link, const std::vector<cv::Point2d>& p, double turnPixels) {
  const cv::Point2d r = p[static_cast<std::size_t>(link.second)] -
                        p[static_cast<std::size_t>(link.first)] - target(link, turnPixels);
  return std::hypot(r.x, r.y);
}

// One weighted least-squares solve; both axes share the normal matrix.
std::vector<cv::Point2d> solveWeighted(const std::vector<cv::Point2d>& nominal,
                                       const std::vector<Link>& links,
                                       const std::vector<double>& weights, const SolveOptions& o) {
  const int n = static_cast<int>(nominal.size());
  std::vector<Eigen::Triplet<double>> entries;
  Eigen::MatrixXd rhs(n, 2);
  for (int i = 0; i < n; ++i) {
    entries.emplace_back(i, i, o.priorWeight);
    rhs(i, 0) = o.priorWeight * nominal[static_cast<std::size_t>(i)].x;
    rhs(i, 1) = o.priorWeight * nominal[static_cast<std::size_t>(i)].y;
  }
  for (std::size_t k = 0; k < links.size(); ++k) {
    const double w = weights[k];
    if (w <= 0) continue;
    const int i = links[k].first, j = links[k].second;
    const cv::Point2d d = target(links[k], o.turnPixels);
    entries.emplace_back(i, i, w);
    entries.emplace_back(j, j, w);
    entries.emplace_back(i, j, -w);
    entries.emplace_back(j, i, -w);
    rhs(i, 0) -= w * d.x;
    rhs(i, 1) -= w * d.y;
    rhs(j, 0) += w * d.x;
    rhs(j, 1) += w * d.y;
  }
  Eigen::SparseMatrix<double> normal(n, n);
  normal.setFromTriplets(entries.begin(), entries.end());
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(normal);
  if (solver.info() != Eigen::Success) {
    throw SolveError("the solve of " + std::to_string(n) + " places failed: the factorisation of its " +
                     "normal matrix did not succeed (a link weight or offset that is not finite)");
  }
  const Eigen::MatrixXd x = solver.solve(rhs);
  if (solver.info() != Eigen::Success || !x.allFinite()) {
    throw SolveError("the solve of " + std::to_string(n) + " places failed: it gave places that are " +
                     "not finite (a link weight or offset that is not finite)");
  }
  std::vector<cv::Point2d> p(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) p[static_cast<std::size_t>(i)] = {x(i, 0), x(i, 1)};
  return p;
}

}  // namespace

std::vector<cv::Point2d> solvePositions(const std::vector<cv::Point2d>& nominal,
                                        std::vector<Link>& links, const SolveOptions& o) {
  const std::string problem = o.problem();
  if (!problem.empty()) throw SolveError("cannot solve the places: " + problem);
  std::vector<cv::Point2d> p = nominal;
  if (nominal.empty()) return p;
  for (int round = 0; round < o.maxRounds; ++round) {
    std::vector<double> weights(links.size(), 0.0);
    for (std::size_t k = 0; k < links.size(); ++k) {
      if (links[k].status == LinkStatus::Kept) weights[k] = links[k].weight;
    }
    p = solveWeighted(nominal, links, weights, o);
    for (int it = 0; it < o.reweightings; ++it) {
      std::vector<double> robust = weights;
      for (std::size_t k = 0; k < links.size(); ++k) {
        const double r = residualOf(links[k], p, o.turnPixels);
        if (r > o.huberDelta) robust[k] *= o.huberDelta / r;
      }
      p = solveWeighted(nominal, links, robust, o);
    }
    bool dropped = false;
    for (Link& link : links) {
      if (link.status == LinkStatus::Kept && residualOf(link, p, o.turnPixels) > o.maxResidual) {
        link.status = LinkStatus::LargeResidual;
        dropped = true;
      }
    }
    if (!dropped) break;
  }
  for (Link& link : links) {
    if (link.status == LinkStatus::Kept || link.status == LinkStatus::LargeResidual ||
        link.status == LinkStatus::LowConfidence || link.status == LinkStatus::FarFromNominal) {
      link.hasResidual = true;
      link.residual = residualOf(link, p, o.turnPixels);
    }
  }
  return p;
}

std::vector<double> closureErrors(std::vector<Link>& links, std::size_t frames,
                                  double turnPixels) {
  // Kept links that do not cross the seam, both ways; a link costs the
  // inverse of its weight (about its variance).
  struct Edge {
    std::size_t to;
    cv::Point2d offset;
    double cost;
  };
  std::vector<std::vector<Edge>> graph(frames);
  for (const Link& l : links) {
    if (l.status != LinkStatus::Kept || l.turns != 0 || !(l.weight > 0)) continue;
    const double cost = 1.0 / l.weight;
    graph[static_cast<std::size_t>(l.first)].push_back({static_cast<std::size_t>(l.second), l.offset, cost});
    graph[static_cast<std::size_t>(l.second)].push_back({static_cast<std::size_t>(l.first), -l.offset, cost});
  }
  std::vector<double> closures;
  // One set of per-frame arrays for all searches; each search resets only
  // the frames it reached, so a ring costs what its search visits.
  std::vector<double> cost(frames, std::numeric_limits<double>::infinity());
  std::vector<cv::Point2d> sum(frames);
  std::vector<char> seen(frames, 0);
  std::vector<std::size_t> touched;
  for (Link& l : links) {
    if (l.status != LinkStatus::Kept || l.turns == 0) continue;
    for (std::size_t t : touched) {
      cost[t] = std::numeric_limits<double>::infinity();
      sum[t] = cv::Point2d();
      seen[t] = 0;
    }
    touched.clear();
    // The most certain path from the second frame back to the first, not
    // across the seam: with the seam link itself, once around the turn.
    const std::size_t from = static_cast<std::size_t>(l.second);
    const std::size_t to = static_cast<std::size_t>(l.first);
    using Entry = std::pair<double, std::size_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> queue;
    cost[from] = 0;
    touched.push_back(from);
    queue.push({0.0, from});
    while (!queue.empty()) {
      const std::size_t at = queue.top().second;
      queue.pop();
      if (seen[at]) continue;
      seen[at] = 1;
      if (at == to) break;
      for (const Edge& e : graph[at]) {
        if (cost[at] + e.cost < cost[e.to]) {
          if (cost[e.to] == std::numeric_limits<double>::infinity()) touched.push_back(e.to);
          cost[e.to] = cost[at] + e.cost;
          sum[e.to] = sum[at] + e.offset;
          queue.push({cost[e.to], e.to});
        }
      }
    }
    if (!seen[to]) continue;
    // Around the ring: the seam link (first to second), then back.
    const cv::Point2d around = l.offset + sum[to] - cv::Point2d(l.turns * turnPixels, 0);
    l.hasClosure = true;
    l.closure = std::hypot(around.x, around.y);
    closures.push_back(l.closure);
  }
  return closures;
}

}  // namespace cylmosaic::global
