// The camera path's solve: a centre and a roll per frame from every kept
// link's patch correspondences, by Gauss-Newton with Huber weights, each
// frame pulled toward its sidecar place by the ratio of the link's and the
// sidecar's variances, optionally one unknown scale of the depth axis.

#include <Eigen/SparseCholesky>
#include <Eigen/SparseCore>

#include <algorithm>
#include <cmath>

#include "global/camera.h"
#include "global/camera_constants.h"

namespace cylmosaic::global {

// Fits frame places and rolls to patch correspondences by repeated linearised steps. The solve
// starts at the nominal places with the mean roll; each step maps both ends of a correspondence
// onto the canvas, gathers the differences into one sparse system and adds the solution to the
// shared state. After a round of steps, links whose rms is too large are marked as dropped and a
// further round starts from the state reached. The order of the unknowns is fixed in one layout,
// which the assembly and the update must both use.
cv::Point2d canvasPoint(const cv::Point2d& place, double roll, const cv::Point2d& half,
                        const cv::Point2d& q) {
  const double c = std::cos(roll), s = std::sin(roll);
  const cv::Point2d d = q - half;
  // The turn is about the frame's centre, while the place is its unrotated top left corner; a roll
  // of 0 gives place + q.
  return place + half + cv::Point2d(c * d.x - s * d.y, s * d.x + c * d.y);
}

namespace {

// Order of the unknowns: x, y and, with three per frame, the roll of each frame in turn, then the
// depth scale last. With 3 per frame, 4 frames and a scale, the size is 13, frame 2's roll is at 8
// and the scale at 12.
struct Layout {
  int perFrame;
  int frames;
  bool scale;
  int size() const { return perFrame * frames + (scale ? 1 : 0); }
  int at(int frame, int k) const { return frame * perFrame + k; }
  int scaleAt() const { return perFrame * frames; }
};

// The residual of one correspondence at the current state.
cv::Point2d residualOf(const Link& l, const PatchMatch& p, const RigidSolution& s, const RigidOptions& o) {
  const std::size_t i = static_cast<std::size_t>(l.first), j = static_cast<std::size_t>(l.second);
  // The second frame is moved by whole turns, so that a link across the seam compares points on
  // the same unrolled canvas.
  const cv::Point2d turn(l.turns * o.turnPixels, 0);
  return canvasPoint(s.places[i], s.rolls[i], o.half, p.a) -
         canvasPoint(s.places[j] + turn, s.rolls[j], o.half, p.b);
}

double patchWeightSum(const Link& l) {
  double sum = 0;
  for (const PatchMatch& p : l.patches) sum += p.weight;
  return sum;
}

// Weighted rms over the patches, without the Huber factor, so outliers show in full: lengths 3 and
// 4 with equal weights give sqrt(12.5), about 3.54. Without positive weight the result is 0.
double linkRms(const Link& l, const RigidSolution& s, const RigidOptions& o) {
  double sum = 0, weights = 0;
  for (const PatchMatch& p : l.patches) {
    const cv::Point2d r = residualOf(l, p, s, o);
    sum += p.weight * r.dot(r);
    weights += p.weight;
  }
  return weights > 0 ? std::sqrt(sum / weights) : 0;
}

bool ringAroundTheTurn(const std::vector<Link>& links) {
  for (const Link& l : links) {
    if (l.status == LinkStatus::Kept && l.turns != 0) return true;
  }
  return false;
}

// One Gauss-Newton step with Huber weights; returns the solver's success.
bool step(const std::vector<cv::Point2d>& nominal, const std::vector<Link>& links,
          RigidSolution& s, double& u, const RigidOptions& o, const Layout& lay, bool gauge,
          double* scaleVariance) {
  const int n = lay.frames;
  std::vector<Eigen::Triplet<double>> h;
  Eigen::VectorXd g = Eigen::VectorXd::Zero(lay.size());
  // Entries may repeat a position; setFromTriplets sums them, so each term can be added on its
  // own.
  auto add = [&](int a, int b, double v) { h.emplace_back(a, b, v); };
  // Weights per axis win if their x is positive; otherwise one weight serves both axes.
  const cv::Point2d wp = o.priorWeights.x > 0 ? o.priorWeights : cv::Point2d(o.priorWeight, o.priorWeight);

  for (const Link& l : links) {
    if (l.status != LinkStatus::Kept || l.patches.empty()) continue;
    const double total = patchWeightSum(l);
    // Written as a negation so that NaN is skipped too; the total is divided by below.
    if (!(total > 0)) continue;
    const int i = l.first, j = l.second;
    const double ci = std::cos(s.rolls[static_cast<std::size_t>(i)]), si = std::sin(s.rolls[static_cast<std::size_t>(i)]);
    const double cj = std::cos(s.rolls[static_cast<std::size_t>(j)]), sj = std::sin(s.rolls[static_cast<std::size_t>(j)]);
    for (const PatchMatch& p : l.patches) {
      const cv::Point2d r = residualOf(l, p, s, o);
      const double norm = std::hypot(r.x, r.y);
      // The link's weight is shared out among its patches, so more patches don't make a link count
      // for more: link weight 2 over patch weights 1, 1 and 2 gives 0.5, 0.5 and 1.
      double w = l.weight * p.weight / total;
      // Beyond the threshold the pull stops growing with distance: length 6 at a threshold of 2
      // keeps a third of the weight.
      if (norm > o.huberDelta) w *= o.huberDelta / norm;
      const cv::Point2d da = p.a - o.half, db = p.b - o.half;
      // d r / d(roll_i) and d r / d(roll_j).
      const cv::Point2d ti(-si * da.x - ci * da.y, ci * da.x - si * da.y);
      // Signs are opposite to those of the first frame, because the second point is subtracted in
      // the residual.
      const cv::Point2d tj(sj * db.x + cj * db.y, -cj * db.x + sj * db.y);
      // Columns and their Jacobian entries, per residual axis.
      int cols[6];
      double jx[6], jy[6];
      int m = 0;
      cols[m] = lay.at(i, 0); jx[m] = 1; jy[m] = 0; ++m;
      cols[m] = lay.at(i, 1); jx[m] = 0; jy[m] = 1; ++m;
      cols[m] = lay.at(j, 0); jx[m] = -1; jy[m] = 0; ++m;
      cols[m] = lay.at(j, 1); jx[m] = 0; jy[m] = -1; ++m;
      if (o.rigid) {
        cols[m] = lay.at(i, 2); jx[m] = ti.x; jy[m] = ti.y; ++m;
        cols[m] = lay.at(j, 2); jx[m] = tj.x; jy[m] = tj.y; ++m;
      }
      // Adds w * J^T r to the gradient and w * J^T J to the matrix, a 4 x 4 block, or 6 x 6 with
      // rolls.
      for (int a = 0; a < m; ++a) {
        g(cols[a]) += w * (jx[a] * r.x + jy[a] * r.y);
        for (int b = 0; b < m; ++b) add(cols[a], cols[b], w * (jx[a] * jx[b] + jy[a] * jy[b]));
      }
    }
  }
  // The pull toward the sidecar place goes to every frame, linked or not; with positive weights it
  // gives a frame without kept links a definite place.
  for (int i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    const double rx = s.places[k].x - nominal[k].x;
    const double ry = s.places[k].y - u * nominal[k].y;
    add(lay.at(i, 0), lay.at(i, 0), wp.x);
    g(lay.at(i, 0)) += wp.x * rx;
    add(lay.at(i, 1), lay.at(i, 1), wp.y);
    g(lay.at(i, 1)) += wp.y * ry;
    if (lay.scale) {
      const int c = lay.scaleAt();
      // The depth residual changes by -nominal.y per unit of scale, which couples each frame's y
      // with the scale. Both mirrored entries are needed to keep the matrix symmetric.
      add(lay.at(i, 1), c, -wp.y * nominal[k].y);
      add(c, lay.at(i, 1), -wp.y * nominal[k].y);
      add(c, c, wp.y * nominal[k].y * nominal[k].y);
      g(c) += -wp.y * nominal[k].y * ry;
    }
    if (o.rigid) {
      add(lay.at(i, 2), lay.at(i, 2), kRollPriorWeight);
      g(lay.at(i, 2)) += kRollPriorWeight * (s.rolls[k] - o.meanRollRad);
    }
  }
  Eigen::SparseMatrix<double> normal(lay.size(), lay.size());
  normal.setFromTriplets(h.begin(), h.end());
  Eigen::SimplicialLDLT<Eigen::SparseMatrix<double>> solver(normal);
  // Nothing has been changed yet, so on failure the caller keeps the last good state; the
  // finiteness check further down also comes before the update for this reason.
  if (solver.info() != Eigen::Success) return false;
  Eigen::VectorXd delta = solver.solve(-g);
  if (gauge && o.rigid && n > 0) {
    // The mean roll held at its value: the rank-one term W/n (sum of the
    // rolls - n * mean)^2 added by Sherman-Morrison, so the matrix stays sparse.
    Eigen::VectorXd v = Eigen::VectorXd::Zero(lay.size());
    double meanNow = 0;
    for (int i = 0; i < n; ++i) {
      v(lay.at(i, 2)) = 1.0;
      meanNow += s.rolls[static_cast<std::size_t>(i)] / n;
    }
    const double weight = kRollGaugeWeight / n;
    // Gradient of the gauge term: weight * n * (mean - value) * v.
    const Eigen::VectorXd rhs = -g - weight * n * (meanNow - o.meanRollRad) * v;
    // Both solves reuse the factorisation at hand. Storing the gauge term itself would fill an
    // entry for every pair of rolls.
    const Eigen::VectorXd x0 = solver.solve(rhs);
    const Eigen::VectorXd z = solver.solve(v);
    delta = x0 - z * (weight * v.dot(x0) / (1.0 + weight * v.dot(z)));
  }
  if (!delta.allFinite()) return false;
  for (int i = 0; i < n; ++i) {
    const std::size_t k = static_cast<std::size_t>(i);
    s.places[k].x += delta(lay.at(i, 0));
    s.places[k].y += delta(lay.at(i, 1));
    if (o.rigid) s.rolls[k] += delta(lay.at(i, 2));
  }
  if (lay.scale) u += delta(lay.scaleAt());
  if (scaleVariance != nullptr && lay.scale) {
    // Solving for the unit vector gives one column of the inverse matrix; its entry at the scale
    // is the scale's variance in the units of the weights.
    Eigen::VectorXd e = Eigen::VectorXd::Zero(lay.size());
    e(lay.scaleAt()) = 1;
    *scaleVariance = solver.solve(e)(lay.scaleAt());
  }
  return true;
}

}  // namespace

// Returns the places and rolls, and writes status, patch rms and residual back into the links.
// With no frames it returns at once and leaves the links untouched.
RigidSolution solveRigid(const std::vector<cv::Point2d>& nominal, std::vector<Link>& links,
                         const RigidOptions& o) {
  RigidSolution s;
  const std::size_t n = nominal.size();
  s.places = nominal;
  s.rolls.assign(n, o.meanRollRad);
  if (n == 0) return s;
  const Layout lay{o.rigid ? 3 : 2, static_cast<int>(n), o.fitDepthScale};
  double u = 1;
  double scaleVariance = 0;
  for (int round = 0; round < o.maxRounds; ++round) {
    // Looked up anew each round, since dropping a link may open the ring. Without a ring, the mean
    // roll is held by the gauge term instead.
    s.ringFixesRoll = ringAroundTheTurn(links);
    for (int it = 0; it < o.iterations; ++it) {
      // The variance costs a further solve, so only the last iteration asks for it.
      const bool last = it + 1 == o.iterations;
      if (!step(nominal, links, s, u, o, lay, !s.ringFixesRoll, last ? &scaleVariance : nullptr)) break;
    }
    bool dropped = false;
    for (Link& l : links) {
      if (l.status == LinkStatus::Kept && linkRms(l, s, o) > o.maxResidual) {
        // All links over the limit go in the same round; the next one continues from the present
        // places and rolls, not from the nominal ones.
        l.status = LinkStatus::LargeResidual;
        dropped = true;
      }
    }
    if (!dropped) break;
  }
  // Measured against the final state. Links dropped for other reasons get a patch rms but no
  // residual here.
  for (Link& l : links) {
    if (l.patches.empty()) continue;
    l.patchRms = linkRms(l, s, o);
    if (l.status == LinkStatus::Kept || l.status == LinkStatus::LargeResidual) {
      l.hasResidual = true;
      l.residual = l.patchRms;
    }
  }
  if (o.fitDepthScale) {
    // The unknown multiplies the nominal depths and the reported scale is its inverse: 1.25 gives
    // 0.8. The error of an inverse is the error divided by u squared, and the max keeps a variance
    // rounded below zero out of the square root.
    s.depthScale = 1.0 / u;
    // The normal matrix is in units of a full-weight link, whose variance
    // is kLinkSigma^2.
    s.depthScaleError = std::sqrt(std::max(0.0, scaleVariance)) * kLinkSigma / (u * u);
  }
  return s;
}

}  // namespace cylmosaic::global
