// cylmosaic-compare: sets a mosaic beside the true surface of a generated
// snapshot set and measures how well they agree.
//
//   cylmosaic-compare --truth ground-truth.json --mosaic result0GIOJSDFI.png
//                     [--picture side-by-side.png] [--width 1600]
//   cylmosaic-compare --truth ground-truth.json --registration registration.csv
//
// Prints the normalised cross-correlation of the mosaic with the surface
// over the pixels the mosaic covers. A mosaic of the default registration
// is anchored where the tool put its first frame (the seed's nominal
// place), so the surface is shifted by the seed's offset from its true
// place before comparing. A mosaic of the global registration (mosaic.json
// beside it says so) is anchored by all sidecars together: the surface is
// shifted by the frames' mean offset from their true places in the
// registration.csv beside it (none without one).

#include <CLI/CLI.hpp>
#include <json/json.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <vector>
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

std::vector<std::string> csvFields(const std::string& line);

// The anchoring of a global-mode mosaic: the mean of its frames' solved
// places less their true ones (rounded), from registration.csv.
cv::Point globalOffset(const Json::Value& truth, const fs::path& report, std::size_t& frames) {
  frames = 0;
  std::ifstream in(report);
  std::string line;
  if (!std::getline(in, line)) return {};
  const std::vector<std::string> header = csvFields(line);
  auto column = [&](const std::string& name) {
    const auto at = std::find(header.begin(), header.end(), name);
    return at == header.end() ? std::size_t(-1) : static_cast<std::size_t>(at - header.begin());
  };
  const std::size_t sidecar = column("sidecar"), x = column("matched_x"), y = column("matched_y");
  if (sidecar == std::size_t(-1) || x == std::size_t(-1) || y == std::size_t(-1)) return {};
  std::map<std::string, cv::Point2d> exact;
  for (const Json::Value& s : truth["snapshots"]) {
    const Json::Value& p = s.isMember("truthPixel") ? s["truthPixel"] : s["pixel"];
    exact[s["name"].asString()] = {p[0].asDouble(), p[1].asDouble()};
  }
  const double turn = 360.0 * truth["colScale"].asDouble();
  cv::Point2d sum;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = csvFields(line);
    if (f.size() < header.size()) continue;
    const auto found = exact.find(fs::path(f[sidecar]).stem().string());
    if (found == exact.end()) continue;
    cv::Point2d d = cv::Point2d(std::stod(f[x]), std::stod(f[y])) - found->second;
    d.x -= turn * std::round(d.x / turn);
    sum += d;
    ++frames;
  }
  if (frames == 0) return {};
  return {static_cast<int>(std::lround(sum.x / static_cast<double>(frames))),
          static_cast<int>(std::lround(sum.y / static_cast<double>(frames)))};
}

// The mode mosaic.json beside a mosaic names; "" without one.
std::string mosaicMode(const fs::path& mosaic) {
  std::ifstream in(mosaic.parent_path() / "mosaic.json");
  Json::Value map;
  if (!in) return "";
  try {
    in >> map;
  } catch (const Json::Exception&) {
    return "";
  }
  return map["mode"].asString();
}

// One CSV line split into fields ("" inside a quoted field is one quote).
std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
        fields.back() += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

struct Errors {
  double mean = 0;
  double max = 0;
};

Errors errorsOf(const std::vector<cv::Point2d>& errors, const cv::Point2d& removed) {
  Errors e;
  for (const cv::Point2d& d : errors) {
    const double n = cv::norm(d - removed);
    e.mean += n / static_cast<double>(errors.size());
    e.max = std::max(e.max, n);
  }
  return e;
}

// Every frame of a registration report against its true place: the error
// raw and with the one mean offset of all frames removed, and the mean error
// of the sidecar places themselves (what the input says, unrounded).
int compareRegistration(const Json::Value& truth, const std::string& reportPath) {
  std::ifstream in(reportPath);
  std::string line;
  if (!std::getline(in, line)) {
    std::cerr << "cylmosaic-compare: error: " << reportPath << ": cannot read\n";
    return 2;
  }
  const std::vector<std::string> header = csvFields(line);
  auto column = [&](const std::string& name) {
    const auto at = std::find(header.begin(), header.end(), name);
    return at == header.end() ? -1 : static_cast<int>(at - header.begin());
  };
  const int sidecarColumn = column("sidecar"), xColumn = column("matched_x"), yColumn = column("matched_y");
  const int rollColumn = column("rotation_deg");
  if (sidecarColumn < 0 || xColumn < 0 || yColumn < 0) {
    std::cerr << "cylmosaic-compare: error: " << reportPath << ": no sidecar, matched_x, matched_y columns\n";
    return 2;
  }
  const double colScale = truth["colScale"].asDouble(), rowScale = truth["rowScale"].asDouble();
  const double turn = 360.0 * colScale;
  std::map<std::string, const Json::Value*> byName;
  for (const Json::Value& s : truth["snapshots"]) byName[s["name"].asString()] = &s;
  auto exact = [](const Json::Value& s) {
    const Json::Value& p = s.isMember("truthPixel") ? s["truthPixel"] : s["pixel"];
    return cv::Point2d(p[0].asDouble(), p[1].asDouble());
  };
  // An error along the angle is taken the short way around the turn.
  auto wrapped = [turn](cv::Point2d d) {
    d.x -= turn * std::round(d.x / turn);
    return d;
  };
  std::vector<std::string> names;
  std::vector<cv::Point2d> errors, sidecarErrors, truths;
  std::vector<double> rollErrors;
  while (std::getline(in, line)) {
    const std::vector<std::string> f = csvFields(line);
    if (f.size() < header.size()) continue;
    const std::string name = fs::path(f[static_cast<std::size_t>(sidecarColumn)]).stem().string();
    const auto found = byName.find(name);
    if (found == byName.end()) continue;
    const Json::Value& s = *found->second;
    const cv::Point2d matched(std::stod(f[static_cast<std::size_t>(xColumn)]),
                              std::stod(f[static_cast<std::size_t>(yColumn)]));
    double sx = s["sidecar"][0].asDouble();
    if (sx < 0) sx += 360.0;
    const cv::Point2d sidecarPlace(sx * colScale, s["sidecar"][1].asDouble() * rowScale);
    names.push_back(name);
    errors.push_back(wrapped(matched - exact(s)));
    truths.push_back(exact(s));
    if (rollColumn >= 0) {
      const std::string& text = f[static_cast<std::size_t>(rollColumn)];
      rollErrors.push_back((text.empty() ? 0.0 : std::stod(text)) - s["rollDeg"].asDouble());
    }
    sidecarErrors.push_back(wrapped(sidecarPlace - exact(s)));
  }
  if (errors.empty()) {
    std::cerr << "cylmosaic-compare: error: " << reportPath << ": no frame of the set\n";
    return 2;
  }
  cv::Point2d mean, sidecarMean;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    mean += errors[i] * (1.0 / static_cast<double>(errors.size()));
    sidecarMean += sidecarErrors[i] * (1.0 / static_cast<double>(errors.size()));
  }
  std::cout << std::fixed << std::setprecision(4);
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const cv::Point2d r = errors[i] - mean;
    std::cout << "frame " << names[i] << " error " << errors[i].x << " " << errors[i].y
              << " relative " << r.x << " " << r.y << "\n";
  }
  const Errors raw = errorsOf(errors, {});
  const Errors relative = errorsOf(errors, mean);
  std::cout << "frames " << errors.size() << "\n";
  std::cout << "raw mean " << raw.mean << " max " << raw.max << "\n";
  std::cout << "relative mean " << relative.mean << " max " << relative.max << "\n";
  // The rotation of the whole that fits best removed too: a mosaic may
  // turn a little as a whole when nothing fixes its mean roll.
  cv::Point2d truthMean;
  for (const cv::Point2d& t : truths) truthMean += t * (1.0 / static_cast<double>(truths.size()));
  double sn = 0, cs = 0;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const cv::Point2d dt = truths[i] - truthMean, dm = truths[i] + errors[i] - truthMean - mean;
    sn += dt.x * dm.y - dt.y * dm.x;
    cs += dt.x * dm.x + dt.y * dm.y;
  }
  const double angle = std::atan2(sn, cs), c = std::cos(angle), sa = std::sin(angle);
  std::vector<cv::Point2d> unrotated;
  for (std::size_t i = 0; i < errors.size(); ++i) {
    const cv::Point2d dt = truths[i] - truthMean;
    const cv::Point2d turned(c * dt.x - sa * dt.y, sa * dt.x + c * dt.y);
    unrotated.push_back(errors[i] - mean - (turned - dt));
  }
  const Errors rotationFree = errorsOf(unrotated, {});
  const double degrees = angle * 180.0 / 3.14159265358979323846;
  std::cout << "rotation-free mean " << rotationFree.mean << " max " << rotationFree.max << "\n";
  std::cout << std::setprecision(6) << "best-fit rotation " << degrees << " deg\n" << std::setprecision(4);
  if (!rollErrors.empty()) {
    double meanRoll = 0, maxRoll = 0;
    for (double e : rollErrors) {
      meanRoll += std::fabs(e - degrees) / static_cast<double>(rollErrors.size());
      maxRoll = std::max(maxRoll, std::fabs(e - degrees));
    }
    std::cout << "roll error mean " << meanRoll << " max " << maxRoll << " deg\n";
  }
  std::cout << "mean offset " << mean.x << " " << mean.y << "\n";
  std::cout << "sidecar mean error " << sidecarMean.x << " " << sidecarMean.y << "\n";
  std::cout << "mean offset from sidecar mean " << cv::norm(mean - sidecarMean) << "\n";
  return 0;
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
  std::string reportPath;
  auto* mosaicOption = app.add_option("--mosaic", mosaicPath, "the mosaic");
  app.add_option("--registration", reportPath,
                 "registration.csv: print every frame's error against its true place instead")
      ->excludes(mosaicOption);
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
  if (!reportPath.empty()) return compareRegistration(truth, reportPath);
  if (mosaicPath.empty()) {
    std::cerr << "cylmosaic-compare: error: --mosaic or --registration is required\n";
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
  cv::Point anchor = seedOffset(truth);
  if (mosaicMode(mosaicPath) == "global") {
    std::size_t frames = 0;
    anchor = globalOffset(truth, fs::path(mosaicPath).parent_path() / "registration.csv", frames);
    std::cout << "anchor global, mean offset " << anchor.x << " " << anchor.y << " of " << frames << " frames\n";
  } else {
    std::cout << "anchor seed, offset " << anchor.x << " " << anchor.y << "\n";
  }
  const cv::Rect onCanvas = cv::Rect(origin + anchor, surface.size()) &
                            cv::Rect(0, 0, mosaic.cols, mosaic.rows);
  if (onCanvas.empty()) {
    std::cerr << "cylmosaic-compare: error: the surface lies outside the mosaic\n";
    return 2;
  }
  const cv::Mat part = mosaic(onCanvas);
  const cv::Mat truthPart = surface(onCanvas - (origin + anchor));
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
  const cv::Mat expected = truthCoverage(truth, onCanvas, anchor);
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
