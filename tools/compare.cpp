// cylmosaic-compare: sets a mosaic beside the true surface of a generated
// snapshot set and measures how well they agree.
//
//   cylmosaic-compare --truth ground-truth.json --mosaic result0GIOJSDFI.png
//                     [--picture side-by-side.png] [--width 1600]
//
// Prints the normalised cross-correlation of the mosaic with the surface
// over the pixels the mosaic covers. The mosaic is anchored where the tool
// put its first frame (the seed's nominal place), so the surface is shifted
// by the seed's offset from its true place before comparing.

#include <CLI/CLI.hpp>
#include <json/json.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace fs = std::filesystem;

namespace {

// How far the mosaic is moved from the surface: the tool places the first
// snapshot of its order at its nominal place, not at its true one.
cv::Point seedOffset(const Json::Value& truth) {
  auto point = [](const Json::Value& pair) { return cv::Point(pair[0].asInt(), pair[1].asInt()); };
  for (const Json::Value& s : truth["snapshots"]) {
    if (s["name"] == truth["first"]) return point(s["nominal"]) - point(s["pixel"]);
  }
  return {};
}

// The pixels of `region` (canvas coordinates) that the snapshots without a
// fault cover at their true places, moved by `offset`, as a mask of the
// region's size.
cv::Mat truthCoverage(const Json::Value& truth, const cv::Rect& region, const cv::Point& offset) {
  cv::Mat mask = cv::Mat::zeros(region.size(), CV_8UC1);
  const cv::Size frame(truth["frameWidth"].asInt(), truth["frameHeight"].asInt());
  for (const Json::Value& s : truth["snapshots"]) {
    if (!s["faults"].empty()) continue;
    const cv::Rect placed(cv::Point(s["pixel"][0].asInt(), s["pixel"][1].asInt()) + offset, frame);
    const cv::Rect inside = placed & region;
    if (!inside.empty()) mask(inside - region.tl()).setTo(255);
  }
  return mask;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("Sets a mosaic beside the true surface and measures their agreement.",
               "cylmosaic-compare");
  std::string truthPath, mosaicPath, picturePath;
  int width = 1600;
  app.add_option("--truth", truthPath, "ground-truth.json of the snapshot set")->required();
  app.add_option("--mosaic", mosaicPath, "the mosaic")->required();
  app.add_option("--picture", picturePath, "write the two side by side here (PNG)");
  app.add_option("--width", width, "width of the picture in pixels")->check(CLI::Range(100, 20000));
  CLI11_PARSE(app, argc, argv);

  Json::Value truth;
  std::ifstream in(truthPath);
  try {
    in >> truth;
  } catch (const Json::Exception& e) {
    std::cerr << "cylmosaic-compare: error: " << truthPath << ": not valid JSON\n";
    return 2;
  }
  const fs::path surfacePath = fs::path(truthPath).parent_path() / "surface.png";
  const cv::Mat surface = cv::imread(surfacePath.string(), cv::IMREAD_GRAYSCALE);
  const cv::Mat mosaic = cv::imread(mosaicPath, cv::IMREAD_GRAYSCALE);
  if (surface.empty() || mosaic.empty()) {
    std::cerr << "cylmosaic-compare: error: cannot read " << (surface.empty() ? surfacePath.string() : mosaicPath)
              << "\n";
    return 2;
  }
  const cv::Point origin(truth["surfaceOrigin"][0].asInt(), truth["surfaceOrigin"][1].asInt());
  const cv::Rect onCanvas = cv::Rect(origin + seedOffset(truth), surface.size()) &
                            cv::Rect(0, 0, mosaic.cols, mosaic.rows);
  if (onCanvas.empty()) {
    std::cerr << "cylmosaic-compare: error: the surface lies outside the mosaic\n";
    return 2;
  }
  const cv::Mat part = mosaic(onCanvas);
  const cv::Mat truthPart = surface(onCanvas - (origin + seedOffset(truth)));
  const cv::Mat covered = part > 0;

  cv::Mat a, b;
  part.convertTo(a, CV_64F);
  truthPart.convertTo(b, CV_64F);
  const double meanA = cv::mean(a, covered)[0], meanB = cv::mean(b, covered)[0];
  a -= meanA;
  b -= meanB;
  a.setTo(0, ~covered);
  b.setTo(0, ~covered);
  const double ab = a.dot(b), aa = a.dot(a), bb = b.dot(b);
  const double ncc = aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
  std::cout << "ncc " << ncc << " covered " << cv::countNonZero(covered) << " of " << part.total()
            << "\n";
  // The score leaves uncovered pixels out, so a frame that vanished lowers
  // nothing: how much of what the frames cover in the truth is covered.
  const cv::Mat expected = truthCoverage(truth, onCanvas, seedOffset(truth));
  const int expectedPixels = cv::countNonZero(expected);
  const int coveredExpected = cv::countNonZero(expected & covered);
  std::cout << "coverage " << coveredExpected << " of " << expectedPixels << " "
            << (expectedPixels > 0 ? static_cast<double>(coveredExpected) / expectedPixels : 0.0)
            << "\n";

  if (!picturePath.empty()) {
    cv::Mat pair;
    cv::hconcat(part, truthPart, pair);
    const double scale = static_cast<double>(width) / pair.cols;
    cv::Mat small;
    cv::resize(pair, small, cv::Size(), scale, scale, cv::INTER_AREA);
    if (!cv::imwrite(picturePath, small)) {
      std::cerr << "cylmosaic-compare: error: cannot write " << picturePath << "\n";
      return 1;
    }
  }
  return 0;
}
