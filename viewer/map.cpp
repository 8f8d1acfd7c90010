// mosaic.json: pure arithmetic and its text.

#include "viewer/map.h"

#include <json/json.h>

#include <cmath>
#include <sstream>

#include "viewer/constants.h"

namespace cylmosaic::viewer {

// Plain scaling without wrapping: a column past one turn gives an angle past 360. With 20 pixels
// per degree and 10 degrees at the origin, column 100 is 10 + 100 / 20 = 15 degrees. Both scales
// must be non-zero; parseMap refuses any that is not positive.
cv::Point2d pipeOfPixel(const MosaicMap& map, const cv::Point2d& pixel) {
  return {map.angleAtOrigin + pixel.x / map.pixelsPerDegree,
          map.depthAtOrigin + pixel.y / map.pixelsPerDepthUnit};
}

cv::Point2d pixelOfPipe(const MosaicMap& map, const cv::Point2d& pipe) {
  return {(pipe.x - map.angleAtOrigin) * map.pixelsPerDegree,
          (pipe.y - map.depthAtOrigin) * map.pixelsPerDepthUnit};
}

double arcPerColumn(const MosaicMap& map) {
  // Negated comparisons, so that NaN ends here too. A diameter of 300 and 3600 columns per turn
  // give about 0.262 depth units per column.
  if (!(map.diameter > 0) || !(map.turnPixels > 0)) return 0;
  return M_PI * map.diameter / map.turnPixels;
}

cv::Point2d physicalResolution(double diameter, double pixelsPerDegree, double pixelsPerDepthUnit) {
  // An infinite diameter is turned away as well: it would give a column resolution of zero beside
  // a real row resolution.
  if (!(diameter > 0) || !std::isfinite(diameter)) return {};
  return {kFullTurnDegrees * pixelsPerDegree / (M_PI * diameter), pixelsPerDepthUnit};
}

cv::Rect contentBox(const std::vector<cv::Point>& places, const cv::Size& frame, const cv::Size& canvas) {
  cv::Rect box;
  const cv::Rect whole(cv::Point(), canvas);
  for (const cv::Point& p : places) {
    const cv::Rect r = cv::Rect(p, frame) & whole;
    if (r.empty()) continue;
    // The first visible frame replaces the empty box instead of being united with it, so the
    // corner at (0, 0) cannot be drawn in.
    box = box.empty() ? r : (box | r);
  }
  return box;
}

namespace {

// A JSON array of two numbers, whole numbers written as such.
template <class Number>
Json::Value pairOf(Number a, Number b) {
  Json::Value v(Json::arrayValue);
  v.append(a);
  v.append(b);
  return v;
}

}  // namespace

std::string mapText(const MosaicMap& map) {
  // Json::Value keeps object members sorted by name, so the order of the assignments below does
  // not show in the text.
  Json::Value root(Json::objectValue);
  root["format"] = kMapFormat;
  root["version"] = map.version;
  root["mode"] = map.mode;
  root["canvas"] = pairOf(map.canvas.width, map.canvas.height);
  root["frame"] = pairOf(map.frame.width, map.frame.height);
  root["pixelsPerDegree"] = map.pixelsPerDegree;
  root["pixelsPerDepthUnit"] = map.pixelsPerDepthUnit;
  root["origin"] = pairOf(map.angleAtOrigin, map.depthAtOrigin);
  root["turnPixels"] = map.turnPixels;
  Json::Value& content = root["content"];
  content["x"] = map.content.x;
  content["y"] = map.content.y;
  content["width"] = map.content.width;
  content["height"] = map.content.height;
  // Null stands for a diameter that was not given; parseMap turns it back into 0.
  if (map.diameter > 0) {
    root["diameter"] = map.diameter;
    root["arcPerColumn"] = arcPerColumn(map);
  } else {
    root["diameter"] = Json::Value::null;
    root["arcPerColumn"] = Json::Value::null;
  }
  Json::Value& options = root["options"] = Json::Value(Json::objectValue);
  for (const auto& [name, value] : map.options) options[name] = value;
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["precision"] = 15;
  return Json::writeString(builder, root) + "\n";
}

bool parseMap(const std::string& text, MosaicMap& map, std::string& error) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::istringstream in(text);
  std::string parseErrors;
  // Looking up a key in an array or a number would throw, so only an object goes on.
  if (!Json::parseFromStream(builder, in, &root, &parseErrors) || !root.isObject()) {
    error = "not valid JSON";
    return false;
  }
  // Leaves a and b untouched unless the value is an array of exactly two numbers; a missing key
  // reads as null and fails.
  auto pair = [&](const char* key, double& a, double& b) {
    const Json::Value& v = root[key];
    if (!v.isArray() || v.size() != 2 || !v[0].isNumeric() || !v[1].isNumeric()) return false;
    a = v[0].asDouble();
    b = v[1].asDouble();
    return true;
  };
  double cw = 0, ch = 0, fw = 0, fh = 0;
  // The origin is written straight into the map, so a later refusal leaves it partly filled: use
  // the map only after true.
  if (root["format"].asString() != kMapFormat || !pair("canvas", cw, ch) ||
      !pair("origin", map.angleAtOrigin, map.depthAtOrigin) || !root["pixelsPerDegree"].isNumeric() ||
      !root["pixelsPerDepthUnit"].isNumeric() || !root["turnPixels"].isNumeric()) {
    error = "not a mosaic map (format, canvas, origin, pixelsPerDegree, pixelsPerDepthUnit, turnPixels)";
    return false;
  }
  // The frame size is optional: without it both sides stay 0.
  pair("frame", fw, fh);
  map.canvas = {static_cast<int>(cw), static_cast<int>(ch)};
  map.frame = {static_cast<int>(fw), static_cast<int>(fh)};
  map.pixelsPerDegree = root["pixelsPerDegree"].asDouble();
  map.pixelsPerDepthUnit = root["pixelsPerDepthUnit"].asDouble();
  map.turnPixels = root["turnPixels"].asDouble();
  if (!(map.pixelsPerDegree > 0) || !(map.pixelsPerDepthUnit > 0) || !(map.turnPixels > 0)) {
    error = "scales must be positive";
    return false;
  }
  const Json::Value& c = root["content"];
  // Missing content reads as null, whose numbers are 0, and so becomes an empty box.
  map.content = {c["x"].asInt(), c["y"].asInt(), c["width"].asInt(), c["height"].asInt()};
  map.mode = root["mode"].asString();
  map.version = root["version"].asString();
  map.diameter = root["diameter"].isNumeric() ? root["diameter"].asDouble() : 0;
  map.options.clear();
  // Names come back sorted, not in the order the options were first given.
  for (const std::string& name : root["options"].getMemberNames()) {
    map.options.emplace_back(name, root["options"][name].asString());
  }
  return true;
}

}  // namespace cylmosaic::viewer
