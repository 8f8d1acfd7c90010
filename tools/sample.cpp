// cylmosaic-sample: writes a snapshot directory of a synthetic pipe with a
// known answer, for the end-to-end tests, the demo and the benchmark.
//
//   cylmosaic-sample --out DIR [--cols N] [--rows M] [--start X,Y]
//                    [--step DX,DY] [--perturb DX,DY] [--footprint WxH]
//                    [--frame WxH] [--camera WxH] [--seed N] [--smooth]
//                    [--missing-image K]... [--broken-sidecar K]...
//                    [--subpixel] [--wrap] [--contrast F]
//                    [--clusters N --cluster-gap DY]
//                    [--roll DEG] [--distortion PX] [--exposure F] [--vignetting F]
//                    [--blur PX] [--drift F] [--sensor-error X,Y]
//                    [--grooves] [--weld] [--cross-hatch] [--patchy]
//
// With --distortion, DIR's parent also gets camera.yaml, the lens as a
// calibration file (camera matrix and distortion coefficients).
// DIR gets snap_NNNN.png and snap_NNNN.json per snapshot; DIR's parent gets
// ground-truth.json and surface.png (the true surface under all snapshots).
// Exit status: 0 done, 1 a file could not be written, 2 a bad request.

#include <CLI/CLI.hpp>
#include <json/json.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "sample_camera.h"
#include "sample_layout.h"
#include "sample_long.h"
#include "sample_surface.h"

namespace fs = std::filesystem;
using sample::UsageError;

namespace {

// Shared by the help text and by every message on stderr, so both show one name.
constexpr const char* kProgram = "cylmosaic-sample";
constexpr const char* kGroundTruthFile = "ground-truth.json";
constexpr const char* kSurfaceFile = "surface.png";
constexpr const char* kCalibrationFile = "camera.yaml";

// What the camera and the wall add to a set.
struct Realism {
  sample::CameraEffects camera;
  sample::WallMarks marks;
  sample::Lens lens;
  // True sends writeSet through the camera simulation and makes main refuse repeated grids.
  // Encoder drift is not counted: it sits in the set's config and changes no pixels here.
  bool any() const { return sample::anyEffect(camera) || sample::anyMark(marks); }
};

// Also returned for exceptions that are neither a usage nor a write error.
constexpr int kExitWriteFailed = 1;
constexpr int kExitUsage = 2;

// A type of its own, because the workers in writeSnapshots catch exactly this one and hand its
// text back to the calling thread.
class WriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Messages from OpenCV and the parser may span lines; each line break becomes a space and trailing
// spaces go, so "a\nb\n" ends as "a b".
std::string oneLine(std::string text) {
  for (char& ch : text) {
    if (ch == '\n' || ch == '\r') ch = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// A whole string as a double.
bool toDouble(const std::string& text, double& value) {
  // strtod would skip leading blanks, and for an empty string it stops at the start, which is also
  // the end, so the test below would accept it as 0.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return false;
  char* end = nullptr;
  value = std::strtod(text.c_str(), &end);
  // The parse must use up the whole string, so "12px" fails. The finite test turns away "nan",
  // "inf" and overflow such as "1e999".
  return end == text.c_str() + text.size() && std::isfinite(value);
}

bool toInt(const std::string& text, int& value) {
  double d = 0;
  if (!toDouble(text, d) || d != std::trunc(d) || std::fabs(d) > 1e9) return false;
  value = static_cast<int>(d);
  return true;
}

// "A<sep>B" as two doubles.
cv::Point2d parsePair(const std::string& text, char sep, const char* option, const char* form) {
  const auto at = text.find(sep);
  double a = 0, b = 0;
  if (at == std::string::npos || !toDouble(text.substr(0, at), a) ||
      !toDouble(text.substr(at + 1), b)) {
    throw UsageError(std::string(option) + ": expected " + form + ", got \"" + text + "\"");
  }
  return {a, b};
}

// "WxH" as two integers.
cv::Size parseSize(const std::string& text, const char* option) {
  // Same split as parsePair but with toInt on both halves, so "770x605" gives 770 and 605 and
  // "770x60.5" is refused.
  const auto at = text.find('x');
  int a = 0, b = 0;
  if (at == std::string::npos || !toInt(text.substr(0, at), a) ||
      !toInt(text.substr(at + 1), b)) {
    throw UsageError(std::string(option) + ": expected WxH in whole pixels, got \"" + text +
                     "\"");
  }
  return {a, b};
}

// The output directory, absolute, without a trailing separator.
fs::path outputDirectory(const std::string& text) {
  if (text.empty()) throw UsageError("--out: empty path");
  // Normalizing resolves "." and ".." by text alone, so the path need not exist yet.
  fs::path p = fs::absolute(fs::path(text)).lexically_normal();
  // "out/set/" has an empty last component. Left in, parent_path() would return the snapshot
  // directory itself, and ground-truth.json would land among the snapshots.
  if (!p.has_filename()) p = p.parent_path();
  // The root has no parent directory to take the files that go beside the snapshots.
  if (p == p.root_path()) throw UsageError("--out: cannot be the root directory");
  std::error_code ec;
  // With an error code, a path that does not exist comes back as a status rather than an
  // exception, and is accepted. Nothing is created here; writeSnapshots does that.
  const auto status = fs::status(p, ec);
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) throw UsageError("--out: " + p.string() + " is not a directory");
    // A directory that cannot be listed is refused too, since is_empty returns false on an error.
    if (!fs::is_empty(p, ec) || ec) throw UsageError("--out: " + p.string() + " is not empty");
  }
  return p;
}

// A two-element JSON array [a, b], the form the ground truth uses for positions and sizes.
Json::Value pair(double a, double b) {
  Json::Value v(Json::arrayValue);
  v.append(a);
  v.append(b);
  return v;
}

// Without this overload pixel counts would convert to double and be stored as JSON reals instead
// of integers.
Json::Value pair(int a, int b) {
  Json::Value v(Json::arrayValue);
  v.append(a);
  v.append(b);
  return v;
}

// The writer adds no final newline, so one is appended. JsonCpp keeps object members sorted by
// key, so the text does not follow the order of assignment; sidecarText relies on "x" coming
// before "y".
std::string toText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  return Json::writeString(builder, value) + "\n";
}

// Binary mode keeps line ends the same on every platform. An existing file is overwritten.
void writeFile(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary);
  out << text;
  // Closing flushes the buffer, so the test after it also sees a disk that filled up late. A
  // failed open shows there as well, because the stream stays in its failed state.
  out.close();
  if (!out) throw WriteError("cannot write " + file.string());
}

// imwrite can fail by returning false or by throwing; both become a WriteError, so callers handle
// one type. The file extension picks the format.
void writePng(const fs::path& file, const cv::Mat& image) {
  bool ok = false;
  try {
    ok = cv::imwrite(file.string(), image);
  } catch (const cv::Exception& e) {
    throw WriteError("cannot write " + file.string() + " (" + oneLine(e.what()) + ")");
  }
  if (!ok) throw WriteError("cannot write " + file.string());
}

// Stores the position with its error (`sidecar`), not the true one, which goes only to the ground
// truth. For a broken sidecar the text ends right after the key "y": find gives its opening quote
// and 3 more characters keep the quoted key, leaving no value and open braces.
std::string sidecarText(const sample::SnapshotPlan& s, const sample::SetConfig& c) {
  Json::Value root;
  root["depthPos"]["x"] = s.sidecar.x;
  root["depthPos"]["y"] = s.sidecar.y;
  root["rectangle"]["w"] = c.footprint.width;
  root["rectangle"]["h"] = c.footprint.height;
  root["snapshot"] = s.name;
  const std::string text = toText(root);
  if (!s.brokenSidecar) return text;
  // A sidecar cut off while being written.
  return text.substr(0, text.find("\"y\"") + 3);
}

// Collects what a test needs to judge a result. Repeated sets pass no realism, so their effects
// are recorded with the default values.
Json::Value groundTruth(const sample::SetPlan& plan, const Realism& realism = {}) {
  const sample::SetConfig& c = plan.config;
  Json::Value root;
  // The factor from true depth to sidecar depth: a drift of 0.02 gives 1.02.
  root["depthScale"] = 1.0 + c.drift;
  const sample::CameraEffects& e = realism.camera;
  root["effects"]["rollDeg"] = e.rollDeg;
  root["effects"]["distortionPx"] = e.distortionPx;
  root["effects"]["exposure"] = e.exposure;
  root["effects"]["vignetting"] = e.vignetting;
  root["effects"]["blurPx"] = e.blurPx;
  root["effects"]["grooves"] = realism.marks.grooves;
  root["effects"]["weld"] = realism.marks.weld;
  root["effects"]["crossHatch"] = realism.marks.crossHatch;
  root["effects"]["patchy"] = realism.marks.patchy;
  // The "lens" entry is absent without distortion, so readers must not count on it. The focal
  // length is the first entry of the camera matrix.
  if (e.distortionPx != 0) {
    root["lens"]["k1"] = realism.lens.coefficients[0];
    root["lens"]["focal"] = realism.lens.matrix(0, 0);
  }
  root["frameWidth"] = c.frame.width;
  root["frameHeight"] = c.frame.height;
  root["colScale"] = plan.colScale;
  root["rowScale"] = plan.rowScale;
  root["footprint"] = pair(c.footprint.width, c.footprint.height);
  root["surfaceOrigin"] = pair(plan.surfaceRect.x, plan.surfaceRect.y);
  root["surfaceSize"] = pair(plan.surfaceRect.width, plan.surfaceRect.height);
  root["canvas"] = pair(plan.canvas.width, plan.canvas.height);
  root["camera"] = pair(c.camera.width, c.camera.height);
  root["grid"] = pair(c.cols, c.rows);
  // The explicit type settles which of the Json::Value constructors is meant.
  root["seed"] = Json::UInt64(c.seed);
  root["smooth"] = c.smooth;
  root["subpixel"] = c.subpixel;
  root["wrap"] = c.wrap;
  root["contrast"] = c.contrast;
  root["turnPixels"] = plan.turnPixels;
  // A negative index means there is no first snapshot and is written as null; otherwise the index
  // is replaced by the snapshot's name.
  root["first"] = plan.first < 0 ? Json::Value() : Json::Value(plan.snapshots[plan.first].name);
  // Assigning an array first makes an empty set come out as [] rather than null. The reference
  // stays tied to the entry in `root`.
  Json::Value& list = root["snapshots"] = Json::Value(Json::arrayValue);
  // Must iterate by reference: the index below is the distance of `s` from the start of the
  // vector.
  for (const sample::SnapshotPlan& s : plan.snapshots) {
    Json::Value item;
    item["name"] = s.name;
    item["sidecar"] = pair(s.sidecar.x, s.sidecar.y);
    item["truth"] = pair(s.truth.x, s.truth.y);
    item["pixel"] = pair(s.pixel.x, s.pixel.y);
    item["truthPixel"] = pair(s.truthPixel.x, s.truthPixel.y);
    item["nominal"] = pair(s.nominal.x, s.nominal.y);
    item["grid"] = pair(s.grid.x, s.grid.y);
    // The frame rolls about its centre; its top-left above is where the
    // unrolled frame's corner would lie.
    const int index = static_cast<int>(&s - plan.snapshots.data());
    // Drawn again from the same camera settings, seed and index as in writeSet, so the recorded
    // roll is the one used for the image. Change the arguments in both places together.
    item["rollDeg"] = sample::frameEffects(realism.camera, c.seed, index).rollDeg;
    // Pixel centres lie on whole coordinates, so a frame 770 wide has its centre 384.5 right of
    // its top-left pixel. writeSet uses the same offset.
    item["centre"] = pair(s.truthPixel.x + (c.frame.width - 1) / 2.0,
                          s.truthPixel.y + (c.frame.height - 1) / 2.0);
    Json::Value faults(Json::arrayValue);
    // A snapshot can carry both faults; an intact one gets an empty array.
    if (s.missingImage) faults.append("missing-image");
    if (s.brokenSidecar) faults.append("broken-sidecar");
    item["faults"] = faults;
    list.append(item);
  }
  return root;
}

// The surface of a set: repeated after one turn when the set wraps, with
// its contrast around mid gray scaled as asked.
// `margin` more pixels on every side (canvas top-left `origin`), for frames
// that roll or see through a lens.
cv::Mat renderSurface(const sample::SetPlan& plan, int margin = 0, const Realism& realism = {},
                      cv::Point* origin = nullptr) {
  const sample::SetConfig& c = plan.config;
  const sample::Surface surface(c.seed, c.smooth);
  cv::Mat image;
  // The rectangle grows by `margin` but stops at canvas edge 0. The right and bottom edges come
  // from the original rectangle, so clamping does not shift them: x 5, width 100 and margin 20
  // give x 0 and width 125.
  cv::Rect r = plan.surfaceRect;
  r.x = std::max(0, r.x - margin);
  r.y = std::max(0, r.y - margin);
  r.width = plan.surfaceRect.br().x + margin - r.x;
  r.height = plan.surfaceRect.br().y + margin - r.y;
  // Renders exactly one turn from column 0 and builds the rest by copying, so the pixels past the
  // seam equal those at the start. Callers that subtract surfaceRect.tl() rely on a wrapped
  // surface starting at column 0.
  if (c.wrap) {
    cv::Mat turn = surface.render(cv::Rect(0, r.y, plan.turnPixels, r.height));
    // Marks go on before the turn is copied, so they repeat with it.
    if (sample::anyMark(realism.marks)) {
      sample::drawWallMarks(turn, {0, r.y}, realism.marks, c.seed, plan.turnPixels);
    }
    cv::Mat repeated;
    // The end of the turn before angle 0, the turn, and its start again.
    std::vector<cv::Mat> parts;
    // The columns left of angle 0 are the last ones of the turn. The margin must not exceed one
    // turn.
    if (margin > 0) parts.push_back(turn(cv::Rect(plan.turnPixels - margin, 0, margin, r.height)));
    parts.push_back(turn);
    // Fills up to the surface's right edge plus the margin. With a turn of 1000, a surface of 1200
    // and a margin of 20, the parts are 20, 1000 and 220 wide, 1240 in all.
    parts.push_back(turn(cv::Rect(0, 0, plan.surfaceRect.width - plan.turnPixels + margin, r.height)));
    cv::hconcat(parts, repeated);
    image = repeated;
    // Replaces the clamped value from above: a wrapped image really does begin `margin` columns
    // before angle 0.
    r.x = -margin;
  } else {
    image = surface.render(r);
    if (sample::anyMark(realism.marks)) {
      sample::drawWallMarks(image, r.tl(), realism.marks, c.seed, plan.turnPixels);
    }
  }
  // Callers need the actual corner, since clamping may have left less margin than they asked for.
  if (origin != nullptr) *origin = r.tl();
  // Computes v * contrast + 128 * (1 - contrast), which leaves 128 in place: at 0.5, 200 becomes
  // 164 and 28 becomes 78. It runs last, so wall marks are scaled too.
  if (c.contrast != 1.0) image.convertTo(image, CV_8U, c.contrast, 128.0 * (1.0 - c.contrast));
  return image;
}

// A frame whose top-left lies at `place` (sub-pixel) on the image: bilinear
// weights in floating point, rounded once.
cv::Mat bilinearCut(const cv::Mat& image, const cv::Point2d& place, const cv::Size& size) {
  // Splits the place into a whole pixel and a fraction. For (12.25, 7.5) the block starts at (12,
  // 7), and the four weights below are 0.375, 0.125, 0.375 and 0.125, which add up to 1.
  const double x0 = std::floor(place.x), y0 = std::floor(place.y);
  const double ax = place.x - x0, ay = place.y - y0;
  cv::Mat block;
  // One extra column and row serve as right and lower neighbours. They must lie inside `image`
  // even when the fraction is 0, or OpenCV throws.
  image(cv::Rect(static_cast<int>(x0), static_cast<int>(y0), size.width + 1, size.height + 1))
      .convertTo(block, CV_64F);
  // Views into the block shifted by one pixel, not copies.
  auto at = [&](int dx, int dy) { return block(cv::Rect(dx, dy, size.width, size.height)); };
  const cv::Mat sum = at(0, 0) * ((1 - ax) * (1 - ay)) + at(1, 0) * (ax * (1 - ay)) +
                      at(0, 1) * ((1 - ax) * ay) + at(1, 1) * (ax * ay);
  cv::Mat out;
  // Rounding happens only here, so the four products add no errors of their own.
  sum.convertTo(out, CV_8U);
  return out;
}

// One snapshot's sidecar and, unless it is to be missing, its image cut
// from the surface at its true place (`shot`), saved at the camera's size.
void writeSnapshotFiles(const fs::path& dir, const sample::SnapshotPlan& s,
                        const sample::SetConfig& c, cv::Mat shot) {
  // Comes before the early return, because a snapshot with a missing image still gets its sidecar.
  writeFile(dir / (s.name + ".json"), sidecarText(s, c));
  if (s.missingImage) return;
  // Equal sizes skip resampling, so the saved pixels are exactly those cut from the surface.
  if (c.camera != c.frame) {
    cv::Mat resized;
    // Area averaging needs both axes to shrink, where it avoids aliasing. From 770x605, a camera
    // of 385x302 uses it, while 1540x302 falls back to linear.
    const bool shrink = c.camera.width < c.frame.width && c.camera.height < c.frame.height;
    cv::resize(shot, resized, c.camera, 0, 0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
    shot = resized;
  }
  writePng(dir / (s.name + ".png"), shot);
}

// Every snapshot's files, in parallel, into a new directory; `shotOf` cuts
// or renders a snapshot's image.
void writeSnapshots(const sample::SetPlan& plan, const fs::path& dir,
                    const std::function<cv::Mat(const sample::SnapshotPlan&)>& shotOf) {
  // A directory that already exists is no error. It must be in place before the workers start.
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw WriteError("cannot create " + dir.string() + " (" + ec.message() + ")");

  // Workers record a failure here instead of throwing. The first one recorded is kept, and the
  // remaining snapshots are still attempted.
  std::mutex failureLock;
  std::string failure;
  // `shotOf` runs on several threads at once, so it may only read what it shares.
  cv::parallel_for_(cv::Range(0, static_cast<int>(plan.snapshots.size())), [&](const cv::Range& r) {
    for (int k = r.start; k < r.end; ++k) {
      // A reference, not a copy: the callback in writeSet derives the snapshot's index from this
      // address.
      const sample::SnapshotPlan& s = plan.snapshots[static_cast<size_t>(k)];
      try {
        writeSnapshotFiles(dir, s, plan.config, shotOf(s));
      } catch (const WriteError& e) {
        std::lock_guard<std::mutex> lock(failureLock);
        if (failure.empty()) failure = e.what();
      }
    }
  });
  // No lock needed, as parallel_for_ returns only after all its work is done.
  if (!failure.empty()) throw WriteError(failure);
}

// A long survey: each snapshot rendered on its own (the surface under the
// whole set would be as large as the canvas); no surface.png.
void writeRepeatedSet(const sample::SetPlan& plan, const fs::path& dir) {
  // Built once and read by all workers; each call renders just one frame at its whole-pixel place.
  const sample::Surface surface(plan.config.seed, plan.config.smooth);
  writeSnapshots(plan, dir, [&](const sample::SnapshotPlan& s) {
    return surface.render(cv::Rect(s.pixel, plan.config.frame));
  });
  writeFile(dir.parent_path() / kGroundTruthFile, toText(groundTruth(plan)));
}

// The lens as OpenCV's calibration files store it.
void writeCalibration(const fs::path& file, const sample::Lens& lens, const cv::Size& size) {
  try {
    // Inside this block `fs` is the storage object and hides the namespace alias. The file
    // extension selects YAML.
    cv::FileStorage fs(file.string(), cv::FileStorage::WRITE);
    if (!fs.isOpened()) throw WriteError("cannot write " + file.string());
    fs << "image_width" << size.width << "image_height" << size.height;
    fs << "camera_matrix" << cv::Mat(lens.matrix);
    // A Mat made from the coefficients is a column; the transpose makes it a row, and the outer
    // Mat evaluates that expression so it can be written.
    fs << "distortion_coefficients" << cv::Mat(cv::Mat(lens.coefficients).t());
    // Finishes the file while still inside the try, so an OpenCV exception from it becomes a
    // WriteError.
    fs.release();
  } catch (const cv::Exception& e) {
    throw WriteError("cannot write " + file.string() + " (" + oneLine(e.what()) + ")");
  }
}

// The snapshots come first because writeSnapshots creates the directory and with it the parent
// that takes the other files. The ground truth is last, so it is written only if nothing before it
// threw.
void writeSet(const sample::SetPlan& plan, const fs::path& dir, const Realism& realism) {
  const sample::SetConfig& c = plan.config;
  const fs::path parent = dir.parent_path();
  if (realism.any()) {
    // The extra border gives rolled or distorted frames real surface to look at beyond their own
    // edges.
    const int margin = sample::effectMargin(realism.camera, c.frame);
    cv::Point origin;
    const cv::Mat image = renderSurface(plan, margin, realism, &origin);
    // Offset from a frame's top-left pixel centre to its middle, as cameraShot is given the
    // frame's centre.
    const cv::Point2d half((c.frame.width - 1) / 2.0, (c.frame.height - 1) / 2.0);
    writeSnapshots(plan, dir, [&](const sample::SnapshotPlan& s) {
      const int index = static_cast<int>(&s - plan.snapshots.data());
      const sample::FrameEffects drawn = sample::frameEffects(realism.camera, c.seed, index);
      // Moves from canvas to image coordinates, then to the centre: truthPixel (100, 50) with
      // origin (80, 30) and a 770x605 frame gives (404.5, 322).
      return sample::cameraShot(image, s.truthPixel - cv::Point2d(origin) + half, c.frame,
                                realism.camera, drawn, realism.lens);
    });
    // Cuts the margin off again so that surface.png matches surfaceOrigin and surfaceSize in the
    // ground truth.
    const cv::Rect inner(plan.surfaceRect.tl() - origin, plan.surfaceRect.size());
    writePng(parent / kSurfaceFile, image(inner));
    if (realism.camera.distortionPx != 0) writeCalibration(parent / kCalibrationFile, realism.lens, c.frame);
  } else {
    const cv::Mat image = renderSurface(plan);
    writeSnapshots(plan, dir, [&](const sample::SnapshotPlan& s) {
      // Without --subpixel the shot is a view of the shared surface at a whole pixel, with no copy
      // and no interpolation.
      return c.subpixel ? bilinearCut(image, s.truthPixel - cv::Point2d(plan.surfaceRect.tl()), c.frame)
                        : image(cv::Rect(s.pixel - plan.surfaceRect.tl(), c.frame));
    });
    writePng(parent / kSurfaceFile, image);
  }
  writeFile(parent / kGroundTruthFile, toText(groundTruth(plan, realism)));
}

}  // namespace

// Options are parsed, then the plan is made, then the output path and the option combinations are
// checked, and only then is anything written. A bad request therefore leaves no files behind.
int main(int argc, char** argv) {
  CLI::App app{"Writes a snapshot directory of a synthetic pipe surface with a known answer.\n"
               "DIR gets snap_NNNN.png and snap_NNNN.json per snapshot; DIR's parent gets "
               "ground-truth.json and surface.png.",
               kProgram};

  sample::SetConfig config;
  // Pairs and sizes arrive as text and are parsed after CLI11 is done. An empty `step`, `camera`
  // or `sensorError` means the option was not given.
  std::string out, start = "10,10", step, perturb = "1,1", footprint = "30x20",
                   frame = "770x605", camera;
  app.add_option("--out", out, "Snapshot directory to create (absent or empty)")
      ->required()
      ->type_name("DIR");
  app.add_option("--cols", config.cols, "Grid positions along the angle")->capture_default_str();
  app.add_option("--rows", config.rows, "Grid positions along the depth")->capture_default_str();
  app.add_option("--start", start, "First grid position X,Y (degrees, depth units)")
      ->type_name("X,Y")
      ->capture_default_str();
  app.add_option("--step", step, "Grid step DX,DY (default 0.3 w, 0.5 h)")->type_name("DX,DY");
  app.add_option("--perturb", perturb,
                 "Bound of the uniform sidecar position error DX,DY. The tool places by "
                 "rounded positions: on a whole-number grid an error under 0.5 moves nothing")
      ->type_name("DX,DY")
      ->capture_default_str();
  app.add_option("--footprint", footprint, "Snapshot footprint WxH (degrees x depth units)")
      ->type_name("WxH")
      ->capture_default_str();
  app.add_option("--frame", frame, "The tool's working frame size WxH in pixels")
      ->type_name("WxH")
      ->capture_default_str();
  app.add_option("--camera", camera, "Saved image size WxH (default: the frame size)")
      ->type_name("WxH");
  app.add_option("--seed", config.seed, "Seed of the surface and the position errors")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_flag("--smooth", config.smooth, "Gentle shading only, without any edges");
  app.add_flag("--subpixel", config.subpixel,
               "Move each true position by up to half a unit per axis and cut its frame at the "
               "exact sub-pixel place (bilinear)");
  app.add_flag("--wrap", config.wrap,
               "Angles past a full turn wrap around (the set may cross the 0/360 seam; the "
               "surface repeats after one turn)");
  app.add_option("--contrast", config.contrast, "Contrast of the surface around mid gray, in (0, 1]")
      ->capture_default_str();
  int clusters = 1;
  double clusterGap = 0;
  app.add_option("--clusters", clusters,
                 "Repeat the grid this many times down the pipe, for long sparse surveys "
                 "(then no surface.png)")
      ->capture_default_str();
  app.add_option("--cluster-gap", clusterGap,
                 "Depth units from one repeated grid to the next (whole number)");
  Realism realism;
  std::string sensorError;
  // A value outside a range check is a parse error, so it ends with the usage status like other
  // bad requests.
  app.add_option("--roll", realism.camera.rollDeg, "Roll each frame about its centre by up to DEG degrees")
      ->type_name("DEG")->check(CLI::Range(0.0, 10.0));
  app.add_option("--distortion", realism.camera.distortionPx,
                 "Barrel lens distortion moving the frame corners inward by PX pixels; writes "
                 "camera.yaml beside ground-truth.json")
      ->type_name("PX")->check(CLI::Range(0.0, 50.0));
  app.add_option("--exposure", realism.camera.exposure, "Frame gain varies by up to this share")
      ->type_name("F")->check(CLI::Range(0.0, 0.5));
  app.add_option("--vignetting", realism.camera.vignetting, "Frame corners darker by this share")
      ->type_name("F")->check(CLI::Range(0.0, 0.9));
  app.add_option("--blur", realism.camera.blurPx, "Motion blur along the depth of up to PX pixels")
      ->type_name("PX")->check(CLI::Range(0.0, 64.0));
  // Bound to the set's config, not to `realism`, so drift alone does not switch on the camera
  // simulation.
  app.add_option("--drift", config.drift, "Encoder drift: sidecar depths are the true ones times (1 + F)")
      ->type_name("F");
  app.add_option("--sensor-error", sensorError,
                 "Sidecar errors of any size, up to X,Y units (as --perturb, without the default "
                 "mode's neighbour test)")
      ->type_name("X,Y");
  app.add_flag("--grooves", realism.marks.grooves, "Fine circumferential grooves");
  app.add_flag("--weld", realism.marks.weld, "Wide weld seams across the turn");
  app.add_flag("--cross-hatch", realism.marks.crossHatch, "A strongly periodic cross-hatched texture");
  app.add_flag("--patchy", realism.marks.patchy, "Texture in patches only, smooth between them");
  app.add_option("--missing-image", config.missingImages,
                 "Snapshot K gets its sidecar but no image (repeatable)")
      ->type_name("K");
  app.add_option("--broken-sidecar", config.brokenSidecars,
                 "Snapshot K's sidecar is cut off and is not JSON (repeatable)")
      ->type_name("K");

  try {
    // The inner try turns CLI11's exceptions into UsageError, leaving one place that prints the
    // message and help. The help request is itself a ParseError, so it must be caught first; it
    // prints to stdout and exits with 0.
    try {
      app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
      std::cout << app.help();
      return 0;
    } catch (const CLI::ParseError& e) {
      throw UsageError(e.what());
    }
    config.start = parsePair(start, ',', "--start", "X,Y");
    if (!step.empty()) {
      config.step = parsePair(step, ',', "--step", "DX,DY");
      // Tells planning that the step was asked for, as opposed to the default derived from the
      // footprint.
      config.stepGiven = true;
    }
    config.perturb = parsePair(perturb, ',', "--perturb", "DX,DY");
    // Overrides --perturb when both are given, though --perturb must still parse.
    if (!sensorError.empty()) {
      config.perturb = parsePair(sensorError, ',', "--sensor-error", "X,Y");
      config.anyError = true;
    }
    // Read as doubles, so a footprint such as 30.5x20 is accepted, unlike the pixel sizes.
    const cv::Point2d fp = parsePair(footprint, 'x', "--footprint", "WxH");
    config.footprint = {fp.x, fp.y};
    config.frame = parseSize(frame, "--frame");
    if (!camera.empty()) config.camera = parseSize(camera, "--camera");

    const sample::SetPlan plan = sample::planSet(config);
    const fs::path dir = outputDirectory(out);
    // camera.yaml describes the lens at the frame size; resized images would no longer fit its
    // matrix.
    if (realism.camera.distortionPx != 0 && plan.config.camera != plan.config.frame) {
      throw UsageError("--distortion: the saved image size must be the frame size");
    }
    // Needs the planned frame size and must be set before writeSet, which uses the lens for the
    // shots, the calibration file and the ground truth.
    realism.lens = sample::lensForCorners(plan.config.frame, realism.camera.distortionPx);
    // The repeated path renders the bare surface and would drop these effects without notice.
    if ((clusters > 1 || clusterGap != 0) && realism.any()) {
      throw UsageError("--clusters: not with camera effects or wall marks");
    }
    // A gap alone is enough to take this path, even with one cluster, and then no surface.png is
    // written.
    if (clusters > 1 || clusterGap != 0) {
      const sample::SetPlan repeated = sample::repeatDownThePipe(plan, clusters, clusterGap);
      writeRepeatedSet(repeated, dir);
      std::cerr << kProgram << ": wrote " << repeated.snapshots.size() << " snapshots (" << clusters
                << " x " << config.cols << " x " << config.rows << ", canvas "
                << repeated.canvas.width << " x " << repeated.canvas.height << ") to "
                << dir.string() << ", " << kGroundTruthFile << " to "
                << dir.parent_path().string() << "\n";
      return 0;
    }
    writeSet(plan, dir, realism);
    // Progress goes to stderr; stdout carries nothing but requested help.
    std::cerr << kProgram << ": wrote " << plan.snapshots.size() << " snapshots ("
              << config.cols << " x " << config.rows << ") to " << dir.string() << ", "
              << kGroundTruthFile << " and " << kSurfaceFile << " to "
              << dir.parent_path().string() << "\n";
    return 0;
  } catch (const UsageError& e) {
    // Only a bad request repeats the help after the message.
    std::cerr << kProgram << ": " << oneLine(e.what()) << "\n" << app.help();
    return kExitUsage;
  } catch (const WriteError& e) {
    std::cerr << kProgram << ": " << oneLine(e.what()) << "\n";
    return kExitWriteFailed;
  } catch (const std::exception& e) {
    // Other failures, such as an OpenCV exception while rendering, share the write-failure status.
    std::cerr << kProgram << ": " << oneLine(e.what()) << "\n";
    return kExitWriteFailed;
  }
}
