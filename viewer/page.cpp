// index.html of the viewer: the page template with the run's data inline.

#include <json/json.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <utility>

#include "viewer/constants.h"
#include "viewer/page_assets.h"
#include "viewer/viewer.h"

namespace cylmosaic::viewer {

namespace {

std::string hexColour(const cv::Scalar& bgr) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(bgr[2]) & 0xff,
                static_cast<int>(bgr[1]) & 0xff, static_cast<int>(bgr[0]) & 0xff);
  return text;
}

// The outline and legend colours, from the same constants as the overview's.
std::string colourRules() {
  std::string css;
  for (const FrameClass c : {FrameClass::Good, FrameClass::Fair, FrameClass::Poor,
                             FrameClass::Nominal, FrameClass::Placed, FrameClass::Skipped}) {
    const std::string name = className(c);
    const std::string colour = hexColour(outlineColour(c));
    css += "#outlines rect." + name + " { stroke: " + colour + "; }\n";
    css += "#legend .swatch." + name + " { border-color: " + colour + "; }\n";
  }
  return css;
}

const char* kindCode(FrameKind kind) {
  switch (kind) {
    case FrameKind::Placed: return "p";
    case FrameKind::Registered: return "r";
    case FrameKind::Skipped: return "s";
  }
  return "r";
}

Json::Value pageData(const ViewerInput& input) {
  Json::Value data(Json::objectValue);
  data["canvas"].append(input.canvas.width);
  data["canvas"].append(input.canvas.height);
  data["frame"].append(input.frame.width);
  data["frame"].append(input.frame.height);
  Json::Value& tiles = data["tiles"];
  tiles["url"] = std::string(kPyramidName) + "_files/";
  tiles["format"] = kTileFormat;
  tiles["size"] = kTileSize;
  tiles["overlap"] = kTileOverlap;
  data["median"] = input.medianScore;
  Json::Value& summary = data["summary"];
  summary["loaded"] = Json::UInt64(input.summary.loaded);
  summary["groups"] = Json::UInt64(input.summary.groups);
  summary["singletons"] = Json::UInt64(input.summary.singletons);
  summary["placed"] = Json::UInt64(input.summary.placed);
  summary["registered"] = Json::UInt64(input.summary.registered);
  summary["skipped"] = Json::UInt64(input.summary.skipped);
  if (input.closureErrors) {
    data["closure"] = Json::Value(Json::arrayValue);
    for (double e : *input.closureErrors) data["closure"].append(e);
  } else {
    data["closure"] = Json::Value::null;
  }
  Json::Value& frames = data["frames"];
  frames = Json::Value(Json::arrayValue);
  for (const FrameMark& m : input.frames) {
    Json::Value f(Json::objectValue);
    f["k"] = kindCode(m.kind);
    f["c"] = className(m.colour);
    f["n"] = m.number;
    f["e"] = m.evaluated ? 1 : 0;
    f["s"] = m.sidecarPath;
    f["nx"] = m.nominal.x;
    f["ny"] = m.nominal.y;
    f["x"] = m.place.x;
    f["y"] = m.place.y;
    if (m.kind == FrameKind::Registered) {
      f["sc"] = m.score;
      f["kn"] = m.keptNominal ? 1 : 0;
    }
    if (m.hasResidual) f["r"] = m.largestResidual;
    if (!m.cause.empty()) f["cause"] = m.cause;
    frames.append(f);
  }
  return data;
}

// JSON that is safe inside a script element: no "</" can close it.
std::string scriptJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["precision"] = 12;
  std::string text = Json::writeString(builder, value);
  std::string safe;
  safe.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '<' && i + 1 < text.size() && text[i + 1] == '/') {
      safe += "<\\/";
      ++i;
    } else {
      safe += text[i];
    }
  }
  return safe;
}

// The template with each placeholder replaced once, by its text.
std::string fill(const std::string& page, const std::vector<std::pair<std::string, std::string>>& parts) {
  std::string out;
  std::size_t from = 0;
  while (true) {
    std::size_t next = std::string::npos;
    const std::pair<std::string, std::string>* which = nullptr;
    for (const auto& part : parts) {
      const std::size_t at = page.find(part.first, from);
      if (at < next) {
        next = at;
        which = &part;
      }
    }
    if (!which) break;
    out.append(page, from, next - from);
    out += which->second;
    from = next + which->first.size();
  }
  out.append(page, from, std::string::npos);
  return out;
}

}  // namespace

cv::Scalar outlineColour(FrameClass colour) {
  switch (colour) {
    case FrameClass::Good: return kGoodColour;
    case FrameClass::Fair: return kFairColour;
    case FrameClass::Poor: return kPoorColour;
    case FrameClass::Nominal: return kNominalColour;
    case FrameClass::Placed: return kPlacedColour;
    case FrameClass::Skipped: return kSkippedColour;
  }
  return kGoodColour;
}

std::string pageHtml(const ViewerInput& input) {
  return fill(kPageTemplate, {{"@COLOURS@", colourRules()},
                              {"@STYLE@", kPageStyle},
                              {"@DATA@", scriptJson(pageData(input))},
                              {"@SCRIPT@", kPageScript}});
}

}  // namespace cylmosaic::viewer
