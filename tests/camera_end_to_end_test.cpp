// The real executable's camera path on small generated sets, one per
// effect of a real camera or pipe wall: accuracy against the ground truth
// with the whole's best-fit rotation removed, the reports' new columns,
// the fitted depth scale, the lens estimate, and bad requests refused.

#include <gtest/gtest.h>
#include <json/json.h>

#include <fstream>
#include <sstream>

#include "global/camera.h"
#include "support/fixtures.h"

namespace fs = std::filesystem;
using fixtures::ProcessResult;
using fixtures::figure;

namespace {

// A generated set of 400 x 300 frames under <root>/155/x/snapshots.
struct CameraSet {
  // Members are initialised in the order they are declared, and base and work are built from root,
  // so root must stay first. The generator is given base/snapshots; ground-truth.json and
  // camera.yaml are then looked for beside that directory, in base.
  fixtures::TempDir root{"cylmosaic-camera"};
  fs::path base = root / "155/x";
  fs::path work = root / "run";

  // Generates the set at once, so a constructed CameraSet has its input in place; run() and then
  // compare() work on it in that order.
  explicit CameraSet(const std::vector<std::string>& options) {
    std::vector<std::string> args{CYLMOSAIC_SAMPLE_EXE, "--out", (base / "snapshots").string(), "--subpixel",
                                  "--frame", "400x300"};
    args.insert(args.end(), options.begin(), options.end());
    const ProcessResult r = fixtures::runProcess(args, root.path());
    // ASSERT macros return from the function and cannot be used in a constructor, so a failed
    // generator throws, which ends the test before it works on an incomplete set.
    if (r.status != 0) throw std::runtime_error("generator failed: " + r.err);
  }

  // Each run on a set uses the same work directory, so a test that compares two runs must read the
  // first run's reports before starting the second.
  ProcessResult run(const std::vector<std::string>& options) const {
    std::vector<std::string> args{CYLMOSAIC_EXE, "--no-preview", "--input", (base / "snapshots").string(),
                                  "--frame-size", "400x300", "--registration", "global"};
    args.insert(args.end(), options.begin(), options.end());
    // Also creates work itself, in which the process is started, and succeeds when both exist
    // already, as on a second run.
    fs::create_directories(work / "hodnotenie");
    return fixtures::runProcess(args, work);
  }

  // Needs a finished run(), whose registration.csv it compares with the truth. The status check is
  // non-fatal because ASSERT cannot be used in a function that returns a value, so the output is
  // returned even when the comparison failed.
  std::string compare() const {
    const ProcessResult r = fixtures::runProcess(
        {CYLMOSAIC_COMPARE_EXE, "--truth", (base / "ground-truth.json").string(), "--registration",
         (work / "registration.csv").string()},
        root.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

// Splits the first line at each comma without regard to quotes, so a column name must not contain
// one.
std::vector<std::string> header(const fs::path& csv) {
  std::istringstream in(fixtures::readText(csv));
  std::string line, field;
  std::getline(in, line);
  std::vector<std::string> fields;
  std::stringstream s(line);
  while (std::getline(s, field, ',')) fields.push_back(field);
  return fields;
}

struct EffectCase {
  const char* name;
  std::vector<std::string> generator;
  std::vector<std::string> tool;   // "CAL" stands for the set's calibration file
  // Bounds a little above what was measured on the very set (in brackets).
  double mean, max;
};

class CameraEffect : public testing::TestWithParam<EffectCase> {};

TEST_P(CameraEffect, EveryFrameToAFractionOfAPixel) {
  const EffectCase c = GetParam();
  std::vector<std::string> generator{"--cols", "5", "--rows", "3"};
  generator.insert(generator.end(), c.generator.begin(), c.generator.end());
  CameraSet set(generator);
  std::vector<std::string> tool = c.tool;
  // The calibration's path lies in a temporary directory and is known only once the set is
  // generated, so the case table holds a placeholder that is replaced here in place.
  for (std::string& t : tool) {
    if (t == "CAL") t = (set.base / "camera.yaml").string();
  }
  const ProcessResult r = set.run(tool);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string figures = set.compare();
  // 5 columns by 3 rows make 15 frames. Without this check a comparison over fewer frames could
  // meet the bounds below.
  EXPECT_EQ(figure(figures, R"(frames (\d+))"), 15);
  EXPECT_LE(figure(figures, R"(rotation-free mean ([0-9.]+))"), c.mean) << figures;
  // The pattern steps over the mean to capture the maximum printed after it. For roll1 the
  // measured 0.0270 has to stay within 0.06.
  EXPECT_LE(figure(figures, R"(rotation-free mean [0-9.]+ max ([0-9.]+))"), c.max) << figures;
  // The reports carry the frame's roll and each link's patches.
  const std::vector<std::string> reg = header(set.work / "registration.csv");
  // The columns are checked by their place at the end of the line, so a column appended to either
  // report needs a change here.
  EXPECT_EQ(reg.back(), "rotation_deg");
  const std::vector<std::string> links = header(set.work / "links.csv");
  // Fatal, because the index below is unsigned: with one field, size() - 2 would wrap round to a
  // huge number.
  ASSERT_GE(links.size(), 2u);
  EXPECT_EQ(links[links.size() - 2], "patches");
  EXPECT_EQ(links.back(), "patch_rms");
}

// In each case the generator's options come first, then the tool's. Only the cases with roll use
// the rigid model, and a sensor error is told to both programs with the same values. The combined
// case has the least room: 0.0493 measured against a mean bound of 0.06.
INSTANTIATE_TEST_SUITE_P(
    Effects, CameraEffect,
    testing::Values(
        // Rotation-free mean/max measured: 0.0131/0.0270.
        EffectCase{"roll1", {"--perturb", "0.5,0.5", "--roll", "1", "--seed", "3"}, {"--frame-model", "rigid"}, 0.03, 0.06},
        // 0.0167/0.0513.
        EffectCase{"distortion5", {"--perturb", "0.5,0.5", "--distortion", "5", "--seed", "4"},
                   {"--frame-model", "translation", "--camera", "CAL"}, 0.03, 0.07},
        // 0.0202/0.0350.
        EffectCase{"sidecarErrors3", {"--step", "7,10", "--sensor-error", "3,3", "--seed", "5"},
                   {"--frame-model", "translation", "--sensor-error", "3,3"}, 0.05, 0.12},
        // 0.0291/0.0623.
        EffectCase{"crossHatch", {"--perturb", "0.5,0.5", "--cross-hatch", "--seed", "6"},
                   {"--frame-model", "translation"}, 0.05, 0.12},
        // 0.0286/0.0580.
        EffectCase{"grooves", {"--perturb", "0.5,0.5", "--grooves", "--seed", "8"}, {"--frame-model", "translation"}, 0.05, 0.12},
        // 0.0275/0.0783.
        EffectCase{"weld", {"--perturb", "0.5,0.5", "--weld", "--seed", "9", "--start", "10,25"},
                   {"--frame-model", "translation"}, 0.05, 0.12},
        // 0.0493/0.0933 (the whole turned by the mean roll, 0.19 deg).
        EffectCase{"combined",
                   {"--step", "7,10", "--sensor-error", "2,2", "--roll", "0.5", "--distortion", "3", "--exposure", "0.1",
                    "--vignetting", "0.2", "--blur", "8", "--seed", "10"},
                   {"--frame-model", "rigid", "--camera", "CAL", "--sensor-error", "2,2"}, 0.06, 0.12}),
    [](const testing::TestParamInfo<EffectCase>& p) { return std::string(p.param.name); });

TEST(CameraDrift, FitsTheEncoderScale) {
  // A drift of 0.002 means a depth scale of 1 + 0.002 = 1.002, the value the fit is held to.
  // Sixteen rows give it a long range of depths.
  CameraSet set({"--cols", "3", "--rows", "16", "--perturb", "0.5,0.5", "--drift", "0.002", "--seed", "7"});
  const ProcessResult r = set.run({"--frame-model", "translation", "--fit-encoder-scale"});
  ASSERT_EQ(r.status, 0) << r.err;
  const double scale = figure(r.err, R"(depth scale of the sidecars ([0-9.]+) \+- )");
  // The reported error sets the tolerance below: 0.00181 allows 2.5 * 0.00181, about 0.0045, while
  // the measured scale is 0.0003 off. The floor of 0.0005 takes over for errors under 0.0002.
  const double error = figure(r.err, R"(depth scale of the sidecars [0-9.]+ \+- ([0-9.]+))");
  // Measured: 1.00170 +- 0.00181.
  EXPECT_NEAR(scale, 1.002, std::max(0.0005, 2.5 * error)) << r.err;
  EXPECT_GT(error, 0);
  // Limits the tolerance above too, which grows with the error: below 0.003 it stays under 0.0075.
  EXPECT_LT(error, 0.003);
  // Standard output carries only the trace.
  EXPECT_EQ(r.out.find("depth scale"), std::string::npos);
}

TEST(CameraLensEstimate, ReportedAndNotApplied) {
  CameraSet set({"--cols", "4", "--rows", "2", "--perturb", "0.5,0.5", "--distortion", "5", "--seed", "4"});
  // The set is distorted but no --camera is given, so the distortion is still in the images for
  // the estimate to find.
  const ProcessResult estimated = set.run({"--frame-model", "translation", "--estimate-lens"});
  ASSERT_EQ(estimated.status, 0) << estimated.err;
  EXPECT_NE(estimated.err.find("lens estimate from the links: k1 "), std::string::npos) << estimated.err;
  // Read now, since the plain run below writes its report to the same path.
  const std::string withEstimate = fixtures::readText(set.work / "registration.csv");
  const ProcessResult plain = set.run({"--frame-model", "translation"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  // Compares the whole text, so the estimate may not change a single digit of a position. This
  // also relies on two runs over one set giving the same report.
  EXPECT_EQ(fixtures::readText(set.work / "registration.csv"), withEstimate);
}

TEST(CameraSampleFiles, CalibrationAndTruthOfEveryFrame) {
  CameraSet set({"--cols", "3", "--rows", "2", "--distortion", "4", "--roll", "0.5", "--drift", "0.01", "--seed", "2"});
  const cylmosaic::global::Lens lens = cylmosaic::global::readLens((set.base / "camera.yaml").string());
  Json::Value truth;
  std::ifstream(set.base / "ground-truth.json") >> truth;
  EXPECT_DOUBLE_EQ(lens.k[0], truth["lens"]["k1"].asDouble());
  EXPECT_EQ(lens.imageSize, cv::Size(400, 300));
  // The corner moves inward by the asked 4 px.
  const cv::Point2d corner = cylmosaic::global::distortPixel(lens, {0, 0});
  EXPECT_NEAR(cv::norm(corner - cv::Point2d(0, 0)), 4.0, 0.1);
  EXPECT_DOUBLE_EQ(truth["depthScale"].asDouble(), 1.01);
  // Rolls that were all zero would pass the limit of 0.5 in the loop, so at least one frame must
  // really be turned.
  bool rolled = false;
  for (const Json::Value& s : truth["snapshots"]) {
    EXPECT_LE(std::fabs(s["rollDeg"].asDouble()), 0.5);
    rolled = rolled || s["rollDeg"].asDouble() != 0;
    // The centre of a 400 pixel wide frame lies (400 - 1) / 2 = 199.5 from its first column,
    // counting from pixel centres.
    EXPECT_DOUBLE_EQ(s["centre"][0].asDouble(), s["truthPixel"][0].asDouble() + 199.5);
    // The sidecar's depth drifts with the truth's (error up to 1 unit).
    EXPECT_NEAR(s["sidecar"][1].asDouble(), s["truth"][1].asDouble() * 1.01, 1.0);
  }
  EXPECT_TRUE(rolled);
}

// The message is looked for as a part of standard error, so it need hold only the words that tell
// this cause from others.
struct RefusedCase {
  const char* name;
  std::vector<std::string> options;   // "CAL": a calibration for other images
  const char* message;
};

class CameraRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(CameraRefused, ExitTwoNamingTheCauseAndNoMosaic) {
  const RefusedCase c = GetParam();
  CameraSet set({"--cols", "2", "--rows", "2", "--seed", "1"});
  const fs::path other = set.root / "other.yaml";
  // A complete calibration whose centre, 319.5 and 239.5, suits 640 x 480 images, so that only its
  // image size disagrees with the 400 x 300 snapshots.
  fixtures::writeText(other,
                      "%YAML:1.0\n---\nimage_width: 640\nimage_height: 480\ncamera_matrix: !!opencv-matrix\n"
                      "   rows: 3\n   cols: 3\n   dt: d\n   data: [ 640., 0., 319.5, 0., 640., 239.5, 0., 0., 1. ]\n");
  // Readable as YAML, but it ends before any camera_matrix.
  fixtures::writeText(set.root / "broken.yaml", "%YAML:1.0\n---\nimage_width: 640\n");
  // Built here and not through CameraSet::run(), which adds --registration global to every call;
  // the notGlobal case needs it absent.
  std::vector<std::string> args{CYLMOSAIC_EXE, "--no-preview", "--input", (set.base / "snapshots").string(),
                                "--frame-size", "400x300"};
  for (const std::string& o : c.options) {
    // CAL means the calibration for other images here, unlike in CameraEffect, where it is the
    // set's own; BROKEN is the incomplete one.
    args.push_back(o == "CAL" ? other.string() : o == "BROKEN" ? (set.root / "broken.yaml").string() : o);
  }
  fs::create_directories(set.work / "hodnotenie");
  const ProcessResult r = fixtures::runProcess(args, set.work);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(set.work / "result0GIOJSDFI.png"));
}

INSTANTIATE_TEST_SUITE_P(
    Requests, CameraRefused,
    testing::Values(
        RefusedCase{"notGlobal", {"--frame-model", "rigid"}, "only with --registration global"},
        RefusedCase{"rollWithoutRigid", {"--registration", "global", "--camera-roll", "0.5"}, "--camera-roll: only with"},
        RefusedCase{"sensorErrorOneNumber", {"--registration", "global", "--sensor-error", "3"}, "--sensor-error: expected X,Y"},
        RefusedCase{"sensorErrorNegative", {"--registration", "global", "--sensor-error", "-1,2"}, "--sensor-error: expected X,Y"},
        RefusedCase{"brokenCalibration", {"--registration", "global", "--camera", "BROKEN"}, "no camera_matrix"},
        RefusedCase{"calibrationOfOtherImages", {"--registration", "global", "--camera", "CAL"},
                    "calibrated for images of 640 x 480, the snapshots are 400 x 300"}),
    [](const testing::TestParamInfo<RefusedCase>& p) { return std::string(p.param.name); });

}  // namespace
