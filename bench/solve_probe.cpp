// The solve of a long survey on its own: a grid of frames N long, every
// candidate link measured as its true offset plus a small error, solved as
// the solve stage does. Prints frames, links, seconds and the peak memory.
//
//   cylmosaic-solve-probe FRAMES [AROUND]

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>

#include "bands/bands.h"
#include "global/constants.h"
#include "global/global.h"

namespace global = cylmosaic::global;

int main(int argc, char** argv) {
  const long frames = argc > 1 ? std::atol(argv[1]) : 1000000;
  const int around = argc > 2 ? std::atoi(argv[2]) : 30;
  const cv::Size frame(200, 160);
  // Steps shorter than the frame make neighbours overlap, by 120 of 200 columns sideways and 80 of
  // 160 rows downwards; 30 frames around make a turn of 2400 pixels.
  const double stepX = 80, stepY = 80, turn = stepX * around;
  cylmosaic::bands::Plan plan;
  plan.frame = frame;
  plan.options.frameSize = frame;
  // Must agree with turnPixels: 360 degrees times the x scale gives the turn back.
  plan.options.scale = {turn / 360.0, 8};
  plan.options.turnPixels = turn;
  plan.options.sensorError = global::kLargestSensorError;
  std::mt19937 random(7);
  std::uniform_real_distribution<double> error(-1, 1);
  std::vector<cv::Point2d> truth;
  for (long i = 0; i < frames; ++i) {
    // Row by row: with 30 around, frame 31 lies in column 1 of row 1, at (80, 80).
    const cv::Point2d t((i % around) * stepX, (i / around) * stepY);
    truth.push_back(t);
    // The plan gets only the jittered place, up to a pixel off per axis; the truth is kept aside
    // for the offsets.
    plan.snapshots.push_back({"", "", t + cv::Point2d(error(random), error(random))});
  }
  const auto start = std::chrono::steady_clock::now();
  std::vector<cv::Point2d> places;
  for (const auto& s : plan.snapshots) places.push_back(s.nominal);
  std::vector<global::Link> links = global::candidateLinks(places, frame, turn, global::kMinLinkOverlap);
  std::normal_distribution<double> noise(0, 0.05);
  for (global::Link& l : links) {
    // The turns carry a link across the seam: from column 29 (x 2320) to column 0 with turns 1, 0
    // - 2320 + 2400 gives 80, one step.
    const cv::Point2d d = truth[static_cast<std::size_t>(l.second)] - truth[static_cast<std::size_t>(l.first)] +
                          cv::Point2d(l.turns * turn, 0);
    l.offset = d + cv::Point2d(noise(random), noise(random));
    l.confidence = 0.9;
    l.texture = 30;
    l.weight = 0.5;
  }
  const auto linked = std::chrono::steady_clock::now();
  // The solve time includes sorting the links by frame numbers, which solveBands does first.
  const global::Registration r = cylmosaic::bands::solveBands(plan, std::move(links));
  const auto solved = std::chrono::steady_clock::now();
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // On Linux ru_maxrss is in kilobytes, and it is the peak of the whole process, candidate search
  // included.
  std::printf("frames %ld links %zu kept %zu candidates %.2f s solve %.2f s peak %.0f MB\n", frames, r.links.size(),
              r.kept, std::chrono::duration<double>(linked - start).count(),
              std::chrono::duration<double>(solved - linked).count(), usage.ru_maxrss / 1024.0);
  return 0;
}
