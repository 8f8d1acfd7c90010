// cylmosaic-viewer-page: the viewer's page for a synthetic long survey of
// FRAMES frames (20 a turn, a ring every 150 rows), with no pyramid: the
// page asks for no tile, so that a browser's time goes to the page itself.
//   cylmosaic-viewer-page OUTDIR FRAMES

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "viewer/constants.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;
namespace viewer = cylmosaic::viewer;

// Checks the arguments, fills one ViewerInput with made-up frames laid out ring by ring, and has
// pageHtml turn it into the page. The canvas size comes first, since the map and the level count
// are derived from it. The script library is copied beside the page last, and the page's path goes
// to standard output.
int main(int argc, char** argv) {
  if (argc != 3 || std::atol(argv[2]) <= 0) {
    std::cerr << "usage: cylmosaic-viewer-page OUTDIR FRAMES\n";
    return 2;
  }
  const fs::path out = argv[1];
  const long frames = std::atol(argv[2]);
  constexpr int kPerTurn = 20, kRing = 150, kPerDegree = 12, kPerDepth = 15;
  const cv::Size frame(385, 302);
  viewer::ViewerInput input;
  const int turn = 360 * kPerDegree;
  // Rounded up, so a part-filled last ring still gets its rows: 45 frames make 3 rings.
  const long rings = (frames + kPerTurn - 1) / kPerTurn;
  input.canvas = {turn + frame.width, static_cast<int>(rings * kRing + 2 * frame.height)};
  input.frame = frame;
  input.summary.loaded = input.summary.registered = static_cast<std::size_t>(frames);
  input.summary.groups = 1;
  // The seed is fixed, so repeated runs of one build give the same places and classes.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> jitter(-3, 3), draw(0, 9999);
  input.frames.reserve(static_cast<std::size_t>(frames));
  for (long i = 0; i < frames; ++i) {
    viewer::FrameMark m;
    m.number = static_cast<int>(i);
    m.sidecarPath = "survey/snap_" + std::to_string(i) + ".json";
    // Frame 45 sits in column 5 of ring 2: x = 5 * 216 = 1080, y = 2 * 150 = 300.
    m.nominal = {static_cast<int>(i % kPerTurn) * (turn / kPerTurn), static_cast<int>(i / kPerTurn) * kRing};
    m.place = m.nominal + cv::Point(jitter(random), jitter(random));
    const int d = draw(random);
    // Of 10,000 equally likely draws, 10 give Poor and 70 give Fair; a Poor frame's badness falls
    // from 4.0 at draw 0 to 3.1 at draw 9.
    m.colour = d < 10 ? viewer::FrameClass::Poor : d < 80 ? viewer::FrameClass::Fair : viewer::FrameClass::Good;
    m.reason = d < 10 ? "match score 0.10 of the run's median" : "clear match";
    m.badness = d < 10 ? 4.0 - d * 0.1 : 0;
    m.score = 1;
    input.frames.push_back(m);
  }
  input.map.canvas = input.canvas;
  input.map.frame = frame;
  input.map.pixelsPerDegree = kPerDegree;
  input.map.pixelsPerDepthUnit = kPerDepth;
  input.map.turnPixels = turn;
  input.map.content = {0, 0, turn + frame.width, input.canvas.height};
  input.map.mode = "canvas";
  // The smallest power of two that covers the larger side: a height of 8104 gives 13, hence 14
  // entries for levels 0 to 13.
  int levels = 0;
  while ((1LL << levels) < std::max(turn, input.canvas.height)) ++levels;
  input.tileMaps.assign(static_cast<std::size_t>(levels + 1), "");  // no tile at all
  fs::create_directories(out / viewer::kViewerDir);
  std::ofstream(out / viewer::kViewerDir / viewer::kPageFile) << viewer::pageHtml(input);
  const fs::path osd = viewer::locateOpenSeadragon();
  fs::copy(osd, out / viewer::kViewerDir / viewer::kOpenSeadragonDir,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::cout << (out / viewer::kViewerDir / viewer::kPageFile).string() << "\n";
  return 0;
}
