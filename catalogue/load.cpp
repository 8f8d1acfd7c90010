// Loading the catalogue from a snapshot directory.

#include <json/json.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "catalogue/shared_keys.h"
#include "catalogue/PointBase.h"
#include "catalogue/errors.h"

namespace fs = std::filesystem;
using namespace cylmosaic;

namespace {

std::string describe(const fs::filesystem_error& e) {
  // The code's message alone: the path is named by the caller.
  return e.code() ? e.code().message() : oneLine(e.what());
}

// A sidecar is a regular file (after links) whose own name holds ".json".
bool isSidecar(const fs::path& canonicalPath) {
  if (canonicalPath.filename().string().find(kSidecarMarker) == std::string::npos) return false;
  std::error_code ec;
  return fs::is_regular_file(canonicalPath, ec);
}

std::string tooLarge(std::uintmax_t bytes) {
  return "sidecar of " + std::to_string(bytes) + " bytes is larger than the " +
         std::to_string(kMaxSidecarBytes) + " bytes a sidecar may have";
}

Json::Value parseSidecar(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream.is_open()) {
    throw fileError(path, std::string("cannot be opened (") + std::strerror(errno) + ")");
  }
  // The size first (a sparse file may declare gigabytes), then at most one
  // byte more than a sidecar may have, in case it grows while it is read.
  std::error_code ec;
  const std::uintmax_t declared = fs::file_size(path, ec);
  if (!ec && declared > kMaxSidecarBytes) throw fileError(path, tooLarge(declared));
  std::string text;
  char chunk[4096];
  while (text.size() <= kMaxSidecarBytes && stream) {
    stream.read(chunk, sizeof chunk);
    text.append(chunk, static_cast<std::size_t>(stream.gcount()));
  }
  if (stream.bad()) throw fileError(path, "cannot be read");
  if (text.size() > kMaxSidecarBytes) {
    throw fileError(path, "sidecar of more than " + std::to_string(kMaxSidecarBytes) +
                              " bytes (it grew while it was read) is larger than a sidecar may have");
  }
  std::istringstream in(text);
  Json::Value root;
  try {
    in >> root;
  } catch (const Json::Exception& e) {
    throw fileError(path, "not valid JSON (" + oneLine(e.what()) + ")");
  }
  return root;
}

// "outer" -> "inner" as a double; missing members and null read as 0.
double readNumber(Json::Value& root, const char* outer, const char* inner,
                  const std::string& path) {
  try {
    return root[outer][inner].asDouble();
  } catch (const Json::Exception& e) {
    throw fileError(path, std::string("\"") + outer + "\" -> \"" + inner + "\" is not a number (" +
                              oneLine(e.what()) + ")");
  }
}

// A path for a message line: line breaks as \n and \r.
std::string escapedLineBreaks(const std::string& path) {
  std::string out;
  for (char c : path) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

int PointBase::load(std::string directory) {
  const fs::path dir(directory);
  std::vector<std::pair<cv::Point, std::string>> readOrder;
  try {
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
      const fs::path entry = it->path();
      fs::path resolved;
      try {
        resolved = fs::canonical(entry);
      } catch (const fs::filesystem_error& e) {
        throw fileError(fs::absolute(entry).lexically_normal().string(), "cannot resolve path (" + describe(e) + ")");
      }
      if (!isSidecar(resolved)) continue;

      const std::string sidecar = resolved.string();
      // A group log holds one path a line: a name with a line break in it
      // would split its record.
      if (sidecar.find_first_of("\n\r") != std::string::npos) {
        warn(escapedLineBreaks(sidecar) + ": its name holds a line break, which the group logs cannot hold; "
                                          "snapshot left out");
        ++summary.skipped;
        continue;
      }
      Json::Value root = parseSidecar(sidecar);
      const double y = readNumber(root, kPositionMember, "y", sidecar);
      double x = readNumber(root, kPositionMember, "x", sidecar);
      x = std::fmod(x, kFullTurn);
      const cv::Point2d position(x, y);
      paths[position] = sidecar;
      readOrder.emplace_back(position, sidecar);
      points.push_back(position);
      rectWidth = readNumber(root, kFootprintMember, "w", sidecar);
      rectHeight = readNumber(root, kFootprintMember, "h", sidecar);
      lastSidecar_ = sidecar;
    }
  } catch (const fs::filesystem_error& e) {
    throw fileError(dir.string(), "cannot list directory (" + describe(e) + ")");
  }

  // One path per key: a snapshot whose key a later sidecar takes is never read.
  for (const catalogue::Shadowed& s : catalogue::shadowedSidecars(readOrder)) {
    warn(s.sidecar + ": its position has the catalogue key (" + std::to_string(s.key.x) + ", " +
         std::to_string(s.key.y) + ") of " + s.shadowedBy +
         ", read later, whose image stands for both; snapshot left out");
    ++summary.shadowed;
  }
  summary.loaded = points.size();
  if (points.empty()) {
    trace_ << kNoPointsMessage;
    return -1;
  }
  std::sort(points.begin(), points.end(), ComparePoints());
  return 0;
}
