/*
 * Turns the command line into settings for a run, or into a status to exit with at once. The
 * leading stage words are read and cut out by hand, CLI11 parses what remains, and then the texts
 * it stored are converted and checked. Checks on combinations come last, because they depend on
 * the stage and the registration mode being settled. A refusal writes an error and the usage to
 * the error stream and sets kExitBadInput.
 */
#include "app/options.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cmath>
#include <map>
#include <regex>
#include <sstream>

#include "app/exit_status.h"
#include "bands/request.h"
#include "app/version.h"
#include "catalogue/errors.h"
#include "global/camera.h"
#include "viewer/viewer.h"

namespace fs = std::filesystem;

namespace cylmosaic::app {

namespace {

// The whole text has to match, spaces aside: " 640 x 480 " gives 640 and 480, while "640x480px"
// fails. At most nine digits are accepted, so std::stoi cannot overflow an int (999999999 is below
// 2147483647). "0x480" matches the pattern and is refused by the last test, after both outputs
// have been written.
bool parseSize(const std::string& text, int& width, int& height) {
  static const std::regex pattern(R"(^\s*(\d{1,9})\s*[xX]\s*(\d{1,9})\s*$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return false;
  width = std::stoi(m[1]);
  height = std::stoi(m[2]);
  return width > 0 && height > 0;
}

// Accepts one finite number with nothing but white space around it. For "1.5 " std::stod uses 3
// characters and the loop steps over the space, so used reaches the size, 4; for "1.5mm" it stays
// at 3 and the text is refused.
bool parseNumber(const std::string& text, double& value) {
  std::size_t used = 0;
  try {
    value = std::stod(text, &used);
  } catch (const std::exception&) {
    // std::stod throws when there is no number to read and when the value is out of range for a
    // double.
    return false;
  }
  while (used < text.size() && std::isspace(static_cast<unsigned char>(text[used]))) ++used;
  // std::stod also reads "inf" and "nan", which isfinite turns away.
  return used == text.size() && std::isfinite(value);
}

// Splits at the first comma: "206.5,1051" gives 206.5 and 1051. A second comma stays in the right
// half, where parseNumber stops at it, so "1,2,3" fails. x may already be changed when y is
// refused.
bool parsePosition(const std::string& text, double& x, double& y) {
  const auto comma = text.find(',');
  if (comma == std::string::npos) return false;
  return parseNumber(text.substr(0, comma), x) && parseNumber(text.substr(comma + 1), y);
}

}  // namespace

// The result starts as a run with status 0, so each early return has to set run to false, or main
// would start the tool.
ParsedOptions parseOptions(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  ParsedOptions parsed;
  RunSettings& s = parsed.settings;
  CLI::App cli("Builds one unrolled grayscale mosaic from overlapping snapshots of a bore.\n"
               "Without options it reads ../155/2022-11-15_07-18-56/snapshots/ and writes\n"
               "into the working directory.",
               "cylmosaic");
  // Built from the default settings, so the help shows them and an absent option goes through the
  // same check as a given one.
  std::string frameSize = std::to_string(s.requestedWidth) + "x" + std::to_string(s.requestedHeight);
  std::string lookup;
  std::string outputDir;
  std::string correlation = "fft";
  std::string blendKind = "fast";
  std::string registration = "canvas";
  bool noPreview = false, noOverlap = false, version = false, scanNeighbours = false;
  cli.add_option("--input", s.inputDirectory, "snapshot directory")->capture_default_str();
  cli.add_option("--frame-size", frameSize, "requested frame size WxH")->capture_default_str();
  cli.add_option("--lookup", lookup, "position X,Y whose sidecar path is printed first (default 206.5,1051)");
  cli.add_option("--output-dir", outputDir, "where all outputs go (default: the working directory)");
  cli.add_flag("--no-preview", noPreview, "never open preview windows");
  cli.add_option("--correlation", correlation, "registration scores: fft or reference")
      ->check(CLI::IsMember({"fft", "reference"}))
      ->capture_default_str();
  cli.add_option("--blend", blendKind, "blend: fast or reference")
      ->check(CLI::IsMember({"fast", "reference"}))
      ->capture_default_str();
  cli.add_option("--registration", registration,
                 "canvas: each frame against the canvas; global: all pairs, solved together")
      ->check(CLI::IsMember({"canvas", "global"}))
      ->capture_default_str();
  std::string frameModel, cameraFile, sensorError;
  double cameraRoll = 0;
  bool estimateLens = false, fitEncoderScale = false;
  cli.add_option("--frame-model", frameModel,
                 "global: translation or rigid (a roll per frame), links as grids of patches")
      ->check(CLI::IsMember({"translation", "rigid"}));
  cli.add_option("--camera", cameraFile,
                 "global: calibration (OpenCV YAML or XML); frames undistorted on reading");
  cli.add_flag("--estimate-lens", estimateLens, "global: report k1 estimated from the links (not applied)");
  cli.add_option("--sensor-error", sensorError,
                 "global: largest sidecar error X,Y in sidecar units (default 1,1); wider searches");
  cli.add_flag("--fit-encoder-scale", fitEncoderScale,
               "global: fit one scale of the depth axis and report it");
  // The option is kept, not only its value, because a roll of 0 can be given on purpose and looks
  // the same as the initial value.
  auto* rollOption = cli.add_option("--camera-roll", cameraRoll, "global, rigid: mean roll of the frames, degrees")
                         ->check(CLI::Range(-45.0, 45.0));
  cli.add_flag("--no-overlap", noOverlap, "prepare frames one after another, not ahead");
  cli.add_flag("--scan-neighbours", scanNeighbours, "find neighbours by scanning the whole catalogue");
  cli.add_option("--threads", s.threads,
                 "correlation threads, at most the cores the process may use (0: the cores)")
      ->check(CLI::Range(0, 256))
      ->capture_default_str();
  cli.add_flag("--viewer", s.viewer, "write viewer/, a page for the browser, and overview.png");
  cli.add_flag("--viewer-frames", s.viewerFrames,
               "with --viewer: copy the snapshots (JPEG, at most 1000 px) into viewer/frames/");
  cli.add_option("--diameter", s.diameter,
                 "pipe diameter in the sidecars' depth units: arc lengths in mosaic.json, the viewer and the TIFF")
      ->check(CLI::PositiveNumber);
  cli.add_flag("--overview", s.overview, "write overview.png, the mosaic downscaled with its frames");
  cli.add_flag("--stage-times", s.stageTimes,
               "print each stage's time per registered frame on standard error");
  std::string memoryBudget, scratchDir, format = "png";
  // Kept for its count: 0 is a budget with a meaning of its own and must be told apart from no
  // budget at all.
  CLI::Option* budgetOption = cli.add_option("--memory-budget", memoryBudget,
                 "canvas bytes kept in memory (K, M, G, T); a larger canvas goes to a file on "
                 "disk; 0: always in memory (default: a quarter of the usable memory)");
  cli.add_option("--scratch-dir", scratchDir, "where a canvas on disk goes (default: the output directory)");
  cli.add_option("--format", format, "result: png, tiff or both (png switches to tiff when too large)")
      ->check(CLI::IsMember({"png", "tiff", "both"}))
      ->capture_default_str();
  cli.add_flag("--version", version, "print the version and the commit it was built from, and exit");
  std::string work;
  int bandCount = 0;
  cli.add_option("--work", work, "with `stage`: the work directory of the stages' files");
  // The range starts at 1, which leaves 0 free to mean that the option was not given.
  cli.add_option("--bands", bandCount, "with `stage plan`: how many bands to cut the survey into")
      ->check(CLI::Range(1, 1000000));
  cli.footer(
      "Stages of the global mode, one at a time (the same options, and --work, for each):\n"
      "  cylmosaic stage plan --work DIR --bands N [options]\n"
      "  cylmosaic stage links K --work DIR [options]     (each band K in 0..N-1)\n"
      "  cylmosaic stage solve --work DIR [options]\n"
      "  cylmosaic stage compose K --work DIR [options]   (each band K)\n"
      "  cylmosaic stage finish --work DIR [options]      (the outputs of one run)");

  // `stage NAME [K]` in front of the options picks one stage.
  std::vector<const char*> args(argv, argv + argc);
  // A reference into the parsed settings, so what is stored through it below needs no copying
  // back.
  bands::StageRequest& request = s.stage;
  if (args.size() > 1 && std::string(args[1]) == "stage") {
    // A missing name becomes empty text, which is not in the map and so ends in the same error as
    // an unknown name.
    const std::string name = args.size() > 2 ? args[2] : "";
    static const std::map<std::string, bands::Stage> names{{"plan", bands::Stage::Plan},
                                                           {"links", bands::Stage::Links},
                                                           {"solve", bands::Stage::Solve},
                                                           {"compose", bands::Stage::Compose},
                                                           {"finish", bands::Stage::Finish}};
    const auto it = names.find(name);
    if (it == names.end()) {
      err << "cylmosaic: error: stage: expected plan, links K, solve, compose K or finish, got \"" << name
          << "\"\n" << cli.help();
      parsed.run = false;
      parsed.status = kExitBadInput;
      return parsed;
    }
    request.stage = it->second;
    // Index of the first argument after the stage words: 3 after a name alone, 4 when a band
    // number follows.
    std::size_t used = 3;
    if (request.stage == bands::Stage::Links || request.stage == bands::Stage::Compose) {
      const std::string k = args.size() > 3 ? args[3] : "";
      // Nine digits at most keep std::stoul within range; a sign, a space or a missing number does
      // not match.
      static const std::regex number(R"(^\d{1,9}$)");
      if (!std::regex_match(k, number)) {
        err << "cylmosaic: error: stage " << name << ": expected a band number, got \"" << k << "\"\n"
            << cli.help();
        parsed.run = false;
        parsed.status = kExitBadInput;
        return parsed;
      }
      request.band = static_cast<std::size_t>(std::stoul(k));
      used = 4;
    }
    // CLI11 must not see the stage words. With "cylmosaic stage links 3 --work d", used is 4 and
    // elements 1 to 3 go, leaving "cylmosaic --work d". Element 0 stays because the parser takes
    // it as the program name. The refusals above ensure that the erased elements exist.
    args.erase(args.begin() + 1, args.begin() + static_cast<std::ptrdiff_t>(used));
  }

  try {
    cli.parse(static_cast<int>(args.size()), args.data());
  } catch (const CLI::CallForHelp&) {
    // CallForHelp derives from ParseError, so its handler has to come first, or asking for help
    // would count as an error.
    out << cli.help();
    parsed.run = false;
    parsed.status = 0;
    return parsed;
  } catch (const CLI::ParseError& e) {
    err << "cylmosaic: error: " << oneLine(e.what()) << "\n" << cli.help();
    parsed.run = false;
    parsed.status = kExitBadInput;
    return parsed;
  }
  // Marks the result as refused and returns a copy of it, so a check can end parsing with a single
  // return statement.
  auto fail = [&](const std::string& message) {
    err << "cylmosaic: error: " << message << "\n" << cli.help();
    parsed.run = false;
    parsed.status = kExitBadInput;
    return parsed;
  };
  // Comes before the checks below, so a malformed frame size does not stop the version from being
  // printed. Values that CLI11 itself rejects, and a wrong stage, have already ended parsing. The
  // status stays 0.
  if (version) {
    out << versionLine() << "\n";
    parsed.run = false;
    return parsed;
  }
  if (!parseSize(frameSize, s.requestedWidth, s.requestedHeight)) {
    return fail("--frame-size: expected WxH with positive whole numbers, got \"" + frameSize + "\"");
  }
  if (s.requestedWidth > kMaxFrameSide || s.requestedHeight > kMaxFrameSide) {
    return fail("--frame-size: " + frameSize + " has a side of more than " + std::to_string(kMaxFrameSide) +
                " pixels");
  }
  // Without the option the default position in the settings stays.
  if (!lookup.empty() && !parsePosition(lookup, s.lookupX, s.lookupY)) {
    return fail("--lookup: expected X,Y with two finite numbers, got \"" + lookup + "\"");
  }
  if (s.inputDirectory.empty()) return fail("--input: empty path");
  if (!outputDir.empty()) {
    // The error code overload reports a failure without throwing. A path that does not exist yet
    // passes; only something there that is not a directory is refused.
    std::error_code ec;
    const fs::file_status status = fs::status(outputDir, ec);
    if (fs::exists(status) && !fs::is_directory(status)) {
      return fail("--output-dir: " + outputDir + " exists and is not a directory");
    }
    s.outputDirectory = outputDir;
  }
  // Refuses infinity and NaN, whatever the option's own check lets through.
  if (!std::isfinite(s.diameter)) return fail("--diameter: expected a positive finite number");
  // Has to come before the test of s.viewer, so that asking for frames alone also looks up the
  // viewer's library.
  if (s.viewerFrames) s.viewer = true;
  if (s.viewer) {
    try {
      // Looked up while parsing, so a failure ends the tool before the run starts.
      s.openSeadragon = viewer::locateOpenSeadragon();
    } catch (const std::exception& e) {
      return fail(std::string("--viewer: ") + e.what());
    }
  }
  if (budgetOption->count() > 0) {
    const std::optional<double> budget = storage::parseByteSize(memoryBudget);
    if (!budget) {
      return fail("--memory-budget: expected a size such as 0, 512M or 4G, got \"" + memoryBudget + "\"");
    }
    s.memoryBudget = *budget;
  }
  if (!scratchDir.empty()) {
    std::error_code ec;
    // Unlike the output directory, this one has to exist already.
    if (!fs::is_directory(scratchDir, ec)) return fail("--scratch-dir: " + scratchDir + " is not a directory");
    s.scratchDirectory = scratchDir;
  }
  // The parser has limited the text to three values, so the last branch can only be png.
  s.format = format == "tiff"   ? storage::ResultFormat::Tiff
             : format == "both" ? storage::ResultFormat::Both
                                : storage::ResultFormat::Png;
  s.preview = !noPreview;
  s.overlap = !noOverlap;
  s.fastCorrelation = correlation == "fft";
  s.fastBlend = blendKind == "fast";
  s.fastNeighbours = !scanNeighbours;
  s.globalRegistration = registration == "global";
  // A stage belongs to the global mode, so it overrides the registration option, even an explicit
  // canvas. This has to happen before the camera checks below, which read globalRegistration.
  if (request.stage != bands::Stage::All) {
    if (work.empty()) return fail("stage: --work DIR is required");
    s.globalRegistration = true;
  } else if (!work.empty() || bandCount != 0) {
    // Refused rather than ignored, since a run without a stage has no use for them.
    return fail("--work and --bands: only with `stage`");
  }
  request.work = work;
  // No band count given means one band.
  request.bands = bandCount == 0 ? 1 : bandCount;
  global::CameraSettings& cam = s.camera;
  // An absent option leaves the model at its default in the settings.
  if (!frameModel.empty()) {
    cam.model = frameModel == "rigid" ? global::FrameModel::Rigid : global::FrameModel::Translation;
  }
  cam.cameraFile = cameraFile;
  cam.estimateLens = estimateLens;
  cam.fitEncoderScale = fitEncoderScale;
  if (!sensorError.empty()) {
    double x = 0, y = 0;
    // Parsed into locals first, so refused text leaves the settings unchanged. Both halves must be
    // above zero: "1,0" parses as a position but fails here.
    if (!parsePosition(sensorError, x, y) || !(x > 0 && y > 0)) {
      return fail("--sensor-error: expected X,Y with two positive numbers, got \"" + sensorError + "\"");
    }
    cam.hasSensorError = true;
    cam.sensorErrorX = x;
    cam.sensorErrorY = y;
  }
  if (rollOption->count() > 0) {
    // Relies on the model having been set above, wherever the two options stand on the command
    // line.
    if (cam.model != global::FrameModel::Rigid) return fail("--camera-roll: only with --frame-model rigid");
    cam.hasCameraRoll = true;
    cam.cameraRollDeg = cameraRoll;
  }
  if (cam.any() && !s.globalRegistration) {
    return fail("--frame-model, --camera, --estimate-lens, --sensor-error and --fit-encoder-scale "
                "work only with --registration global");
  }
  // Reached only when global registration is on, so what is left to refuse is the combination with
  // a stage.
  if (cam.any() && request.stage != bands::Stage::All) {
    return fail("stage: --frame-model, --camera, --estimate-lens, --sensor-error, --fit-encoder-scale and "
                "--camera-roll work only in a single-process run (--registration global without `stage`)");
  }
  // The lens read here is discarded; reading it now reports an unusable calibration file before
  // the run starts.
  if (!cam.cameraFile.empty()) {
    try {
      (void)global::readLens(cam.cameraFile);
    } catch (const global::CameraFileError& e) {
      return fail(std::string("--camera: ") + e.what());
    }
  }
  return parsed;
}

}  // namespace cylmosaic::app
