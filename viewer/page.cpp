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

// OpenCV scalars hold blue first, so the channels are read backwards: (0, 128, 255) becomes
// #ff8000. The masks keep each channel to two digits, which makes the text fill the 8 bytes
// exactly, terminator included.
std::string hexColour(const cv::Scalar& bgr) {
  char text[8];
  std::snprintf(text, sizeof text, "#%02x%02x%02x", static_cast<int>(bgr[2]) & 0xff,
                static_cast<int>(bgr[1]) & 0xff, static_cast<int>(bgr[0]) & 0xff);
  return text;
}

// The outline and legend colours, from the same constants as the overview's.
std::string colourRules() {
  // Each class gets two rules, a text colour and a legend border, named by className(). The same
  // name goes into each frame's "c" member, so a renamed class changes both together.
  std::string css;
  for (const FrameClass c : {FrameClass::Good, FrameClass::Fair, FrameClass::Poor,
                             FrameClass::Nominal, FrameClass::Placed, FrameClass::Skipped}) {
    const std::string name = className(c);
    const std::string colour = hexColour(outlineColour(c));
    css += ".colour-" + name + " { color: " + colour + "; }\n";
    css += "#legend .swatch." + name + " { border-color: " + colour + "; }\n";
  }
  return css;
}

// The code is repeated in each frame's object, so a single letter keeps the page small.
const char* kindCode(FrameKind kind) {
  switch (kind) {
    case FrameKind::Placed: return "p";
    case FrameKind::Registered: return "r";
    case FrameKind::Skipped: return "s";
  }
  return "r";
}

// Builds everything except the frames, which pageJson() adds to the text afterwards. The object is
// never empty, and pageJson() depends on that when it puts a comma before "frames".
Json::Value pageData(const ViewerInput& input) {
  Json::Value data(Json::objectValue);
  // Appending to a member that does not exist yet makes it an array, here [width, height].
  data["canvas"].append(input.canvas.width);
  data["canvas"].append(input.canvas.height);
  data["frame"].append(input.frame.width);
  data["frame"].append(input.frame.height);
  Json::Value& tiles = data["tiles"];
  // A relative address: the pyramid writer puts its tiles in a folder named after the base with
  // "_files" added.
  tiles["url"] = std::string(kPyramidName) + "_files/";
  tiles["format"] = kTileFormat;
  tiles["size"] = kTileSize;
  tiles["overlap"] = kTileOverlap;
  data["median"] = input.medianScore;
  for (const FrameClass c : {FrameClass::Good, FrameClass::Fair, FrameClass::Poor, FrameClass::Nominal,
                             FrameClass::Placed, FrameClass::Skipped}) {
    data["colours"][className(c)] = hexColour(outlineColour(c));
  }
  data["mode"] = input.summary.global ? "global" : "canvas";
  {
    // The map is written out by mapText() and parsed back, so the page sees the same member names
    // and number formatting as that text.
    Json::Value map;
    Json::CharReaderBuilder reader;
    std::istringstream in(mapText(input.map));
    std::string ignored;
    Json::parseFromStream(reader, in, &map, &ignored);
    data["map"] = map;
  }
  // Set to an empty array first, so the member exists even without problems. The entries are
  // indices into the frames, which pageJson() writes in input order; reordering them there would
  // break these references.
  data["problems"] = Json::Value(Json::arrayValue);
  for (const std::size_t i : problemOrder(input)) data["problems"].append(Json::UInt64(i));
  // Only tells whether there are links; the links themselves are not put in the page.
  data["links"] = !input.links.empty();
  data["tileMaps"] = Json::Value(Json::arrayValue);
  for (const std::string& m : input.tileMaps) data["tileMaps"].append(m);
  Json::Value& summary = data["summary"];
  summary["loaded"] = Json::UInt64(input.summary.loaded);
  summary["groups"] = Json::UInt64(input.summary.groups);
  summary["singletons"] = Json::UInt64(input.summary.singletons);
  summary["placed"] = Json::UInt64(input.summary.placed);
  summary["registered"] = Json::UInt64(input.summary.registered);
  summary["skipped"] = Json::UInt64(input.summary.skipped);
  // The link and block counts are written for a global run only; otherwise the members are absent,
  // not zero.
  if (input.summary.global) {
    summary["linksKept"] = Json::UInt64(input.summary.linksKept);
    summary["linksDropped"] = Json::UInt64(input.summary.linksDropped);
    summary["blocks"] = Json::UInt64(input.summary.blocks);
    summary["unlinked"] = Json::UInt64(input.summary.unlinked);
    summary["brokenRings"] = Json::UInt64(input.summary.brokenRings);
    summary["droppedShare"] = input.summary.droppedShare;
  }
  // Null says that no closure errors were supplied, while an empty array says they were supplied
  // and there are none.
  if (input.closureErrors) {
    data["closure"] = Json::Value(Json::arrayValue);
    for (double e : *input.closureErrors) data["closure"].append(e);
  } else {
    data["closure"] = Json::Value::null;
  }
  return data;
}

std::string jsonText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  // No indentation puts the text on one line with no trailing newline, so its last character is
  // the closing brace that pageJson() removes.
  builder["indentation"] = "";
  builder["precision"] = 12;
  return Json::writeString(builder, value);
}

// JSON that is safe inside a script element: no "<" at all, so neither
// "</script" nor "<!--" (whose escaped state swallows the rest of the page)
// can appear. JSON holds "<" only inside strings, where \u003c reads back
// the same.
std::string scriptSafe(const std::string& text) {
  std::string safe;
  safe.reserve(text.size());
  for (const char c : text) {
    if (c == '<') {
      safe += "\\u003c";
    } else {
      safe += c;
    }
  }
  return safe;
}

// One frame's object, written directly: a long pipe has hundreds of
// thousands of them, too many for a document tree.
void appendFrame(std::string& out, const FrameMark& m) {
  // Writes its comma first, so it can only follow an earlier member. The value must already be
  // JSON: strings have to be quoted by the caller.
  auto member = [&](const char* key, const std::string& value) {
    out += ",\"";
    out += key;
    out += "\":";
    out += value;
  };
  auto number = [&](const char* key, long long value) { member(key, Json::valueToString(Json::LargestInt(value))); };
  auto real = [&](const char* key, double value) {
    // Twelve significant digits, the same precision as jsonText() uses for the other members.
    member(key, Json::valueToString(value, 12, Json::PrecisionType::significantDigits));
  };
  // The first three members are written by hand because the object has to open without a comma.
  // The path is quoted by jsoncpp, which escapes quotes and backslashes in it.
  out += "{\"k\":\"";
  out += kindCode(m.kind);
  out += "\",\"c\":\"";
  out += className(m.colour);
  out += "\",\"s\":";
  out += Json::valueToQuotedString(m.sidecarPath.c_str());
  number("n", m.number);
  number("e", m.evaluated ? 1 : 0);
  number("nx", m.nominal.x);
  number("ny", m.nominal.y);
  number("x", m.place.x);
  number("y", m.place.y);
  // Members that do not apply are left out, here and below, which saves much text over many
  // frames. A reader has to take a missing "ul" as not unlinked and a missing "cause" as no cause.
  if (m.kind == FrameKind::Registered) {
    real("sc", m.score);
    number("kn", m.keptNominal ? 1 : 0);
    if (m.unlinked) number("ul", 1);
  }
  if (m.hasResidual) real("r", m.largestResidual);
  if (!m.cause.empty()) member("cause", Json::valueToQuotedString(m.cause.c_str()));
  if (!m.reason.empty()) member("w", Json::valueToQuotedString(m.reason.c_str()));
  // A negative count means there is no link count for this frame, and both members are dropped;
  // zero is a real count and is written.
  if (m.linksKept >= 0) {
    number("lk", m.linksKept);
    number("lr", m.linksRejected);
  }
  if (!m.snapshotLink.empty()) member("img", Json::valueToQuotedString(m.snapshotLink.c_str()));
  if (!m.sourceLink.empty()) member("es", Json::valueToQuotedString(m.sourceLink.c_str()));
  if (!m.blendLink.empty()) member("ed", Json::valueToQuotedString(m.blendLink.c_str()));
  out += '}';
}

// The page's data: the small members through jsoncpp, then the frames.
std::string pageJson(const ViewerInput& input) {
  std::string text = jsonText(pageData(input));
  // The object is reopened by dropping its brace, and closed again after the frames.
  text.pop_back();  // the closing brace
  text += ",\"frames\":[";
  for (std::size_t i = 0; i < input.frames.size(); ++i) {
    if (i > 0) text += ',';
    appendFrame(text, input.frames[i]);
  }
  text += "]}";
  return text;
}

// The template with each placeholder replaced once, by its text.
std::string fill(const std::string& page, const std::vector<std::pair<std::string, std::string>>& parts) {
  // Each round looks for the placeholder nearest after `from`, copies the page up to it and adds
  // its text. The search runs over the template only, so inserted text that happens to contain
  // "@SCRIPT@" stays untouched, and the order of the parts does not matter.
  std::string out;
  std::size_t from = 0;
  while (true) {
    std::size_t next = std::string::npos;
    const std::pair<std::string, std::string>* which = nullptr;
    for (const auto& part : parts) {
      const std::size_t at = page.find(part.first, from);
      // npos is the largest value of its type, so a placeholder that is not found never wins.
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

// The one source of class colours for both the overview and the page. The values are in OpenCV's
// blue, green, red order, as hexColour() expects.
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
  // Only the data passes through scriptSafe(), since it carries paths and messages from the run;
  // the style and the script are constants and go in unchanged.
  return fill(kPageTemplate, {{"@COLOURS@", colourRules()},
                              {"@STYLE@", kPageStyle},
                              {"@DATA@", scriptSafe(pageJson(input))},
                              {"@SCRIPT@", kPageScript}});
}

}  // namespace cylmosaic::viewer
