// The camera path of global registration on small synthetic images and
// correspondences: the calibration file, the lens model and the exact
// undistortion, frames laid rolled, patch alignment, the periodic notch and
// the coarse search, and the centre-and-roll solve with its gauges.

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <random>

#include "global/camera.h"
#include "global/camera_constants.h"
#include "support/fixtures.h"

namespace global = cylmosaic::global;

namespace {

// A textured 8-bit image: blurred noise with some blobs, the same for a seed.
cv::Mat texture(const cv::Size& size, unsigned seed) {
  // Noise, blur and blobs come from one generator in a fixed sequence, so inserting another random
  // draw changes every image made from the same seed.
  cv::Mat1f noise(size);
  cv::RNG rng(seed);
  rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
  cv::GaussianBlur(noise, noise, cv::Size(0, 0), 2.0);
  cv::Mat out;
  // The blur pulls the noise towards its mean, so the range is stretched back to 20..235 before
  // rounding to 8 bits, or the texture would have little contrast.
  cv::normalize(noise, noise, 20, 235, cv::NORM_MINMAX);
  noise.convertTo(out, CV_8U);
  // One blob for every 800 pixels: a 120 x 90 image gets 10800 / 800 = 13. The blob levels 15 and
  // 240 lie just outside the noise range, so blobs stand out from it.
  for (int k = 0; k < size.area() / 800; ++k) {
    cv::circle(out, {rng.uniform(0, size.width), rng.uniform(0, size.height)}, rng.uniform(2, 9),
               cv::Scalar(rng.uniform(0, 2) ? 15 : 240), cv::FILLED, cv::LINE_AA);
  }
  return out;
}

// ---- the calibration file ----------------------------------------------------

struct LensFileCase {
  const char* name;
  const char* suffix;
  const char* text;
  const char* error;   // empty: reads
};

// Holds no state; it ties the suite name to the parameter type. Each case writes its own file in a
// temporary directory of its own.
class LensFile : public testing::TestWithParam<LensFileCase> {};

// An empty error text selects the reading branch, and another text must occur in the message of
// the exception. All reading cases share the expected numbers below, so a new one must hold the
// same matrix and coefficients.
TEST_P(LensFile, ReadsOrNamesTheCause) {
  const LensFileCase c = GetParam();
  fixtures::TempDir dir("cylmosaic-lens");
  const auto file = dir / (std::string("camera") + c.suffix);
  fixtures::writeText(file, c.text);
  if (std::string(c.error).empty()) {
    const global::Lens lens = global::readLens(file.string());
    EXPECT_DOUBLE_EQ(lens.matrix(0, 0), 400);
    // The entry for the vertical centre differs from the horizontal one, 199.5, so a matrix read
    // transposed or with its axes swapped fails here.
    EXPECT_DOUBLE_EQ(lens.matrix(1, 2), 149.5);
    EXPECT_DOUBLE_EQ(lens.k[0], -0.05);
    // The fourth coefficient is the second tangential one in OpenCV's order k1, k2, p1, p2, k3.
    // Checking it along with the first shows that the order survives reading.
    EXPECT_DOUBLE_EQ(lens.k[3], 0.001);
    return;
  }
  try {
    global::readLens(file.string());
    // Reached only when nothing was thrown. FAIL records the failure and returns, so the handler
    // below cannot take it for the expected error. An exception of another type passes the handler
    // and fails the test.
    FAIL() << "read";
  } catch (const global::CameraFileError& e) {
    // The message has to give both the path and the cause, so that a user with several calibration
    // files knows which one to mend.
    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
  }
}

constexpr const char* kMatrix =
    "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n   data: [ 400., 0., 199.5, 0., 400., 149.5, 0., 0., 1. ]\n";

// The two reading cases differ in more than format: the YAML one has a row of five coefficients
// and an image size, the XML one a column of five and no size, so both layouts must read and the
// size is optional. In the failing cases the last string is a fragment of the message, not the
// whole of it. Case names become part of the test names and have to be unique.
INSTANTIATE_TEST_SUITE_P(
    Files, LensFile,
    testing::Values(
        LensFileCase{"yaml", ".yaml",
                     "%YAML:1.0\n---\nimage_width: 400\nimage_height: 300\n"
                     "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                     "   data: [ 400., 0., 199.5, 0., 400., 149.5, 0., 0., 1. ]\n"
                     "distortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 5\n   dt: d\n"
                     "   data: [ -0.05, 0., 0., 0.001, 0. ]\n",
                     ""},
        LensFileCase{"xml", ".xml",
                     "<?xml version=\"1.0\"?>\n<opencv_storage>\n<camera_matrix type_id=\"opencv-matrix\">"
                     "<rows>3</rows><cols>3</cols><dt>d</dt><data>400. 0. 199.5 0. 400. 149.5 0. 0. 1.</data>"
                     "</camera_matrix>\n<distortion_coefficients type_id=\"opencv-matrix\"><rows>5</rows>"
                     "<cols>1</cols><dt>d</dt><data>-0.05 0. 0. 0.001 0.</data></distortion_coefficients>\n"
                     "</opencv_storage>\n",
                     ""},
        LensFileCase{"noMatrix", ".yaml", "%YAML:1.0\n---\nimage_width: 400\n", "no camera_matrix"},
        LensFileCase{"notAMatrix", ".yaml",
                     "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 2\n   cols: 2\n   dt: d\n"
                     "   data: [ 1., 0., 0., 1. ]\n",
                     "not 3 x 3"},
        LensFileCase{"sixCoefficients", ".yaml",
                     "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                     "   data: [ 400., 0., 199.5, 0., 400., 149.5, 0., 0., 1. ]\n"
                     "distortion_coefficients: !!opencv-matrix\n   rows: 1\n   cols: 6\n   dt: d\n"
                     "   data: [ 0., 0., 0., 0., 0., 0. ]\n",
                     "has 6 values"},
        LensFileCase{"widthWithoutHeight", ".yaml",
                     "%YAML:1.0\n---\nimage_width: 400\n"
                     "camera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                     "   data: [ 400., 0., 199.5, 0., 400., 149.5, 0., 0., 1. ]\n",
                     "image_width and image_height"},
        LensFileCase{"negativeFocal", ".yaml",
                     "%YAML:1.0\n---\ncamera_matrix: !!opencv-matrix\n   rows: 3\n   cols: 3\n   dt: d\n"
                     "   data: [ -400., 0., 199.5, 0., 400., 149.5, 0., 0., 1. ]\n",
                     "not a camera matrix"},
        LensFileCase{"garbage", ".yaml", "this is not a calibration\n", "calibration file"}),
    [](const testing::TestParamInfo<LensFileCase>& p) { return std::string(p.param.name); });

// A path that cannot be opened gives the same exception type as a file with bad contents, so
// callers need one handler for both.
TEST(LensFileMissing, NamesTheFile) {
  EXPECT_THROW(global::readLens("/nonexistent/camera.yaml"), global::CameraFileError);
}

// ---- the lens model --------------------------------------------------------

global::Lens lensK1(double k1, const cv::Size& size = {400, 300}) {
  // Builds a lens with one radial coefficient. The focal length is the image width on both axes,
  // and the centre is the middle in pixel-centre coordinates: 400 x 300 gives 199.5 and 149.5.
  // Dividing by 2.0 rather than 2 keeps the half.
  global::Lens lens;
  lens.matrix = cv::Matx33d(size.width, 0, (size.width - 1) / 2.0, 0, size.width, (size.height - 1) / 2.0, 0, 0, 1);
  lens.k[0] = k1;
  lens.imageSize = size;
  return lens;
}

// Works the model out by hand for one pixel and compares. The four terms differ in size and sign,
// so a swapped p1 and p2 or a wrong sign shows up far above the tolerance.
TEST(LensModel, RadialAndTangentialTermsAsOpenCVDefinesThem) {
  global::Lens lens = lensK1(-0.05);
  lens.k[2] = 0.001;   // p1
  lens.k[3] = -0.002;  // p2
  const cv::Point2d ideal(350, 40);
  // Normalised coordinates: pixel minus centre, over the focal length. Here x = 0.37625, y =
  // -0.27375 and r2 is about 0.2165, so the radial term moves x by about 1.6 px and the p2 term by
  // about 0.4 px.
  const double x = (350 - 199.5) / 400, y = (40 - 149.5) / 400, r2 = x * x + y * y;
  const double xd = x * (1 - 0.05 * r2) + 2 * 0.001 * x * y - 0.002 * (r2 + 2 * x * x);
  const double yd = y * (1 - 0.05 * r2) + 0.001 * (r2 + 2 * y * y) + 2 * -0.002 * x * y;
  const cv::Point2d seen = global::distortPixel(lens, ideal);
  EXPECT_NEAR(seen.x, 400 * xd + 199.5, 1e-9);
  EXPECT_NEAR(seen.y, 400 * yd + 149.5, 1e-9);
  // The centre does not move.
  EXPECT_NEAR(global::distortPixel(lens, {199.5, 149.5}).x, 199.5, 1e-12);
}

// Halving a frame halves the focal length, but the centre scales about pixel centres: (399.5 +
// 0.5) / 2 - 0.5 = 199.5, where plain halving would give 199.75. The distortion coefficients act
// on normalised coordinates and so stay as they are.
TEST(LensModel, ScaledToTheFrameSizeByPixelCentres) {
  const global::Lens lens = global::lensForFrame(lensK1(-0.05, {800, 600}), {400, 300});
  EXPECT_DOUBLE_EQ(lens.matrix(0, 0), 400);
  EXPECT_DOUBLE_EQ(lens.matrix(0, 2), 199.5);
  EXPECT_DOUBLE_EQ(lens.matrix(1, 2), 149.5);
  EXPECT_DOUBLE_EQ(lens.k[0], -0.05);
}

TEST(Undistortion, WithoutDistortionEveryPixelStaysExactly) {
  const cv::Mat frame = texture({120, 90}, 1);
  const cv::Mat out = global::undistortFrame(frame, lensK1(0, {120, 90}));
  // The largest difference must be 0, so even one gray level of interpolation error in one pixel
  // fails.
  EXPECT_EQ(cv::norm(out, frame, cv::NORM_INF), 0);
}

TEST(Undistortion, UndoesTheLensOnASmoothImage) {
  // A smooth image seen through the lens, then undistorted: back within a
  // gray level away from the border.
  const cv::Size size(200, 150);
  const global::Lens lens = lensK1(-0.08, size);
  // The pattern runs from 68 to 188, so no value saturates, and its slope is at most about 60 / 9
  // = 6.7 levels per pixel, which keeps interpolation errors small.
  auto ideal = [](double x, double y) { return 128 + 60 * std::sin(x / 9.0) * std::cos(y / 11.0); };
  cv::Mat seen(size, CV_8U), truth(size, CV_8U);
  for (int v = 0; v < size.height; ++v) {
    for (int u = 0; u < size.width; ++u) {
      truth.at<uchar>(v, u) = cv::saturate_cast<uchar>(ideal(u, v));
      // The ideal pixel that lands at (u, v): fixed-point iteration.
      cv::Point2d p(u, v);
      // The distortion has no closed inverse, so p is corrected by the miss between the wanted
      // pixel and where p lands. Once p lands on (u, v) the correction is zero and p stays. This
      // converges because the lens moves points little: a corner of this frame shifts by under 4
      // px.
      for (int k = 0; k < 30; ++k) p += cv::Point2d(u, v) - global::distortPixel(lens, p);
      seen.at<uchar>(v, u) = cv::saturate_cast<uchar>(ideal(p.x, p.y));
    }
  }
  const cv::Mat out = global::undistortFrame(seen, lens);
  // Leaves out 10 px along every edge and compares the remaining 180 x 130 pixels.
  const cv::Rect inner(10, 10, size.width - 20, size.height - 20);
  cv::Mat diff;
  cv::absdiff(out(inner), truth(inner), diff);
  double worst = 0;
  cv::minMaxLoc(diff, nullptr, &worst);
  // Three levels correspond to roughly half a pixel at the steepest slope. The bound on the mean
  // catches a small error spread over the whole image that the worst pixel alone would let
  // through.
  EXPECT_LE(worst, 3.0);
  EXPECT_LE(cv::mean(diff)[0], 0.8);
}

// ---- frames laid rolled ------------------------------------------------------

TEST(RolledFrame, NoRollNoFractionIsTheFrame) {
  const cv::Mat frame = texture({81, 61}, 2);
  // With nothing to turn or shift, the result must equal the input bit for bit, without any
  // smoothing from resampling.
  EXPECT_EQ(cv::norm(global::rolledFrameAt(frame, {0, 0}, 0), frame, cv::NORM_INF), 0);
}

TEST(RolledFrame, HalfATurnIsTheFrameUpsideDown) {
  // Odd sides: the centre is a pixel, and half a turn maps pixels onto pixels.
  const cv::Mat frame = texture({81, 61}, 3);
  // Flip code -1 mirrors both axes, which is half a turn: pixel (u, v) goes to (80 - u, 60 - v).
  // One level is allowed because the sine of CV_PI is not exactly zero in floating point.
  cv::Mat flipped;
  cv::flip(frame, flipped, -1);
  EXPECT_LE(cv::norm(global::rolledFrameAt(frame, {0, 0}, CV_PI), flipped, cv::NORM_INF), 1);
}

TEST(RolledFrame, CornersOutsideTheSourceAreEmpty) {
  const cv::Mat frame(61, 81, CV_8U, cv::Scalar(100));
  // The corner lies (-40, -30) from the centre. A turn of 0.2 rad brings it to about y = -7.3 or x
  // = -5.2, depending on the direction, so either way it falls outside the source and must read 0.
  const cv::Mat out = global::rolledFrameAt(frame, {0, 0}, 0.2);
  // Indices are row, then column: (30, 40) is the centre pixel, which the roll leaves in place.
  EXPECT_EQ(out.at<uchar>(0, 0), 0);
  EXPECT_EQ(out.at<uchar>(30, 40), 100);
}

// ---- patch alignment -----------------------------------------------------------

struct PatchCase {
  const char* name;
  cv::Point2d shift;   // B's top-left relative to A's
  double rollDeg;      // B turned about the middle
};

class PatchAlignment : public testing::TestWithParam<PatchCase> {};

// Both images are sampled from one surface with a known motion, so the true partner of any point
// of A can be computed and compared with what patchGrid reports.
TEST_P(PatchAlignment, FindsTheSubPixelMotionOfEveryPatch) {
  const PatchCase c = GetParam();
  // The surface is larger than a frame so that a shifted B still has texture under it: with a
  // shift of 60, B spans x from 100 to 399 of 420.
  const cv::Mat big = texture({420, 340}, 7);
  cv::Mat1f surface;
  big.convertTo(surface, CV_32F);
  const cv::Size size(300, 240);
  // A at (40, 40) of the surface, B at (40, 40) + shift, turned by the roll
  // about the surface point under B's middle.
  const double r = c.rollDeg * CV_PI / 180, cs = std::cos(r), sn = std::sin(r);
  // The middle in pixel-centre coordinates, (149.5, 119.5). The roll turns about this point, and
  // the expected position below has to use the same one.
  const cv::Point2d half((size.width - 1) / 2.0, (size.height - 1) / 2.0);
  cv::Mat1f a(size), b(size);
  for (int v = 0; v < size.height; ++v) {
    for (int u = 0; u < size.width; ++u) {
      a(v, u) = global::sampleAt(surface, 40 + u, 40 + v);
      const cv::Point2d d(u - half.x, v - half.y);
      // Maps a pixel of B to the surface: turn its offset from the middle by the roll, then add
      // the middle and B's position.
      b(v, u) = global::sampleAt(surface, 40 + c.shift.x + half.x + cs * d.x - sn * d.y,
                                 40 + c.shift.y + half.y + sn * d.x + cs * d.y);
    }
  }
  cv::Mat1f fa, fb;
  cv::GaussianBlur(a, fa, cv::Size(0, 0), 1.0);
  cv::GaussianBlur(b, fb, cv::Size(0, 0), 1.0);
  // Only the shift is passed on, not the roll. At 1 degree a point 149.5 px from the middle is
  // displaced by about 2.6 px, which the patch search has to find by itself.
  const std::vector<global::PatchMatch> matches = global::patchGrid(fa, fb, a, b, c.shift);
  // Must be fatal and come before the loop, since an empty result would otherwise pass without
  // checking a single patch.
  ASSERT_GE(matches.size(), 4u);
  for (const global::PatchMatch& m : matches) {
    // Where A's point lies in B's frame.
    const cv::Point2d onSurface = cv::Point2d(40, 40) + m.a;
    // Reverses the mapping used to draw B, hence the opposite signs of the sine in the next line.
    // Without roll it reduces to m.a minus the shift: for the shift (60.37, -20.81), the point
    // (200, 100) of A is expected at (139.63, 120.81) in B.
    const cv::Point2d d = onSurface - cv::Point2d(40, 40) - c.shift - half;
    const cv::Point2d expected(half.x + cs * d.x + sn * d.y, half.y - sn * d.x + cs * d.y);
    EXPECT_NEAR(m.b.x, expected.x, 0.03) << m.a;
    EXPECT_NEAR(m.b.y, expected.y, 0.03) << m.a;
    EXPECT_GT(m.ncc, 0.9);
  }
}

// Shifts and rolls occur with both signs, so a sign error in either cannot cancel out over the
// cases.
INSTANTIATE_TEST_SUITE_P(
    Motions, PatchAlignment,
    testing::Values(PatchCase{"whole", {60, 30}, 0}, PatchCase{"fraction", {60.37, -20.81}, 0},
                    PatchCase{"rolled", {50.5, 25.25}, 1.0}, PatchCase{"rolledBack", {-40.2, 10.7}, -0.8}),
    [](const testing::TestParamInfo<PatchCase>& p) { return std::string(p.param.name); });

// ---- periodic textures and the coarse search --------------------------------

TEST(PeriodicNotch, NotchesAnIsolatedPeakAndNothingOfASmoothSpectrum) {
  cv::Mat1f smooth(64, 64);
  for (int r = 0; r < 64; ++r) {
    for (int c = 0; c < 64; ++c) {
      // Indices above 32 stand for negative frequencies, as in an unshifted Fourier spectrum: row
      // 63 is -1. The values therefore fall off smoothly from index (0, 0) across the wrapped
      // edges as well.
      const double fy = r <= 32 ? r : r - 64, fx = c <= 32 ? c : c - 64;
      smooth(r, c) = static_cast<float>(1000.0 / (1.0 + fx * fx + fy * fy));
    }
  }
  // The notch works in place, so the untouched copy stays as the reference for the comparison.
  cv::Mat1f power = smooth.clone();
  EXPECT_EQ(global::notchPeriodicPeaks(power), 0);
  EXPECT_EQ(cv::norm(power, smooth, cv::NORM_INF), 0);
  // The smooth value here is 1000 / (1 + 400 + 100), about 2, so 5000 stands out clearly. A real
  // image has a symmetric spectrum, so its peaks come in mirrored pairs, and the returned count
  // includes both.
  power(10, 20) = 5000;
  power(64 - 10, 64 - 20) = 5000;  // its mirror
  EXPECT_EQ(global::notchPeriodicPeaks(power), 2);
  EXPECT_EQ(power(10, 20), 0);
  // The bin beside the peak is cleared too, since a notch covers a small neighbourhood. The bin
  // ten rows away has to survive.
  EXPECT_EQ(power(10, 21), 0);
  EXPECT_GT(power(20, 20), 0);
}

struct CoarseCase {
  const char* name;
  cv::Point offset;
  bool hatched;
};

class CoarseSearch : public testing::TestWithParam<CoarseCase> {};

// Cuts two windows from one image, so the true offset is known exactly, then starts the search
// from a wrong nominal offset.
TEST_P(CoarseSearch, BestCandidateNearTheTruthFarFromTheNominal) {
  const CoarseCase c = GetParam();
  cv::Mat big = texture({800, 650}, 11);
  if (c.hatched) {
    // A strong cross-hatch of 24 px over faint marks.
    for (int y = 0; y < big.rows; ++y) {
      for (int x = 0; x < big.cols; ++x) {
        // Two families of diagonal lines, each with a period of 24 in x + y or x - y; the maximum
        // joins them. Adding 2400, a hundred periods, keeps x - y positive without moving the
        // lines, since fmod of a negative number would be negative.
        const double h = std::max(std::exp(-std::pow(std::fmod(x + y, 24.0) - 12, 2) / 4.5),
                                  std::exp(-std::pow(std::fmod(x - y + 2400, 24.0) - 12, 2) / 4.5));
        // The hatch repeats under a shift of (12, 12), so it fits equally well at many offsets.
        // The texture, kept at 30 percent, is what singles out the true one.
        big.at<uchar>(y, x) = cv::saturate_cast<uchar>(0.3 * big.at<uchar>(y, x) + 0.7 * (128 + 70 * (h - 0.3)));
      }
    }
  }
  const cv::Size size(400, 300);
  const cv::Mat a = big(cv::Rect(150, 150, size.width, size.height));
  // Pixel p of b shows what a has at p + offset. The window has to stay inside the 800 x 650
  // image, or cv::Mat throws, which limits the offsets a new case may use.
  const cv::Mat b = big(cv::Rect(150 + c.offset.x, 150 + c.offset.y, size.width, size.height));
  cv::Mat1f fa = global::features(a, 1.0), fb = global::features(b, 1.0);
  // The nominal offset is 60 px off along each axis; the radius allows 80.
  const cv::Point2d nominal(c.offset.x - 60, c.offset.y + 60);
  const std::vector<global::Candidate> candidates = global::coarseCandidates(fa, fb, nominal, {80, 80});
  ASSERT_FALSE(candidates.empty());
  // Five pixels is enough for a coarse stage, yet less than the 12 px step of the hatch, so a
  // match one repeat off still fails.
  EXPECT_LE(std::abs(candidates[0].offset.x - c.offset.x), 5) << candidates[0].offset;
  EXPECT_LE(std::abs(candidates[0].offset.y - c.offset.y), 5) << candidates[0].offset;
}

INSTANTIATE_TEST_SUITE_P(Offsets, CoarseSearch,
                         testing::Values(CoarseCase{"plain", {150, 40}, false},
                                         CoarseCase{"back", {-120, 90}, false},
                                         CoarseCase{"crossHatched", {130, -50}, true}),
                         [](const testing::TestParamInfo<CoarseCase>& p) { return std::string(p.param.name); });

// ---- the centre-and-roll solve --------------------------------------------------

// Frames on a grid at known places and rolls; each neighbouring pair linked
// by correspondences made exactly from the truth.
struct Scene {
  // Places and rolls share one index, row by row over the grid, and the links refer to it. A place
  // is the top-left corner before rolling; half is the middle of a 200 x 150 frame, about which it
  // rolls.
  std::vector<cv::Point2d> places;
  std::vector<double> rolls;
  std::vector<global::Link> links;
  cv::Point2d half{99.5, 74.5};
};

Scene scene(int cols, int rows, double rollBound, unsigned seed, double turnPixels = 0) {
  Scene s;
  std::mt19937 rng(seed);
  // A bound of 0 is valid and makes every roll 0, which the tests of the translation model use.
  std::uniform_real_distribution<double> roll(-rollBound, rollBound), jitter(-3, 3);
  for (int j = 0; j < rows; ++j) {
    for (int i = 0; i < cols; ++i) {
      s.places.emplace_back(i * 120 + jitter(rng), j * 100 + jitter(rng));
      s.rolls.push_back(roll(rng));
    }
  }
  const int n = cols * rows;
  for (int a = 0; a < n; ++a) {
    for (int b = a + 1; b < n; ++b) {
      // Column and row distance of the two frames. Diagonal neighbours are linked as well; in a
      // grid of 5 columns, frames 4 and 5 are not, as they lie 4 columns apart.
      const int da = std::abs(a % cols - b % cols), db = std::abs(a / cols - b / cols);
      // A single row with a turn length gets one more link, from frame 0 to the last frame, which
      // closes the ring.
      const bool ring = turnPixels > 0 && rows == 1 && a == 0 && b == n - 1;
      if (!ring && (da > 1 || db > 1)) continue;
      global::Link l;
      l.first = a;
      l.second = b;
      l.turns = ring ? 1 : 0;
      l.weight = 1;
      for (int k = 0; k < 6; ++k) {
        // A point of frame a, and where frame b sees it.
        const cv::Point2d pa(ring ? 10 + 5 * k : 30 + 25 * k, 20 + 20 * (k % 3));
        const cv::Point2d canvas = global::canvasPoint(s.places[static_cast<std::size_t>(a)],
                                                       s.rolls[static_cast<std::size_t>(a)], s.half, pa);
        const cv::Point2d shifted = canvas - cv::Point2d(l.turns * turnPixels, 0) - s.places[static_cast<std::size_t>(b)] - s.half;
        // The frame's roll is undone about its middle, so the opposite angle is used. With true
        // places and rolls the correspondences then agree to rounding, and any larger residual
        // comes from the solver.
        const double r = -s.rolls[static_cast<std::size_t>(b)];
        const cv::Point2d pb = s.half + cv::Point2d(std::cos(r) * shifted.x - std::sin(r) * shifted.y,
                                                    std::sin(r) * shifted.x + std::cos(r) * shifted.y);
        l.patches.push_back({pa, pb, 1.0, 1.0});
      }
      s.links.push_back(l);
    }
  }
  return s;
}

global::RigidOptions rigidOptions(const Scene& s, bool rigid) {
  global::RigidOptions o;
  o.rigid = rigid;
  // The pull towards the nominal places is tiny beside the link weight of 1: the links decide the
  // shape, and the prior settles where the whole lies. The mean roll, turn length and depth scale
  // keep their defaults unless a test sets them.
  o.priorWeights = {1e-6, 1e-6};
  o.huberDelta = global::kRigidHuberDelta;
  o.maxResidual = global::kRigidMaxResidual;
  o.half = s.half;
  o.iterations = global::kRigidIterations;
  o.maxRounds = global::kRigidRounds;
  return o;
}

double meanOf(const std::vector<double>& v) {
  double m = 0;
  // Dividing term by term avoids a division by zero: an empty vector gives 0.
  for (double x : v) m += x / static_cast<double>(v.size());
  return m;
}

TEST(RigidSolve, RecoversRollsAndPlacesWithTheMeanRollHeld) {
  Scene s = scene(5, 4, 0.02, 5);
  // Sidecar places: the truth a few px off, rolled whole by the mean roll.
  std::vector<cv::Point2d> nominal = s.places;
  // Moves each place by -4, 0 or 4 px in x and by 2 px up or down in y; frame 5 gets (4, 2). The
  // floating constants make the subtraction happen in double, as the unsigned index would wrap
  // below zero.
  for (std::size_t i = 0; i < nominal.size(); ++i) nominal[i] += cv::Point2d((i % 3) - 1.0, (i % 2) - 0.5) * 4;
  global::RigidOptions o = rigidOptions(s, true);
  // Links show how frames roll relative to each other, while a common turn of the whole leaves
  // them satisfied. The mean must therefore be given.
  o.meanRollRad = meanOf(s.rolls);
  const global::RigidSolution r = global::solveRigid(nominal, s.links, o);
  EXPECT_FALSE(r.ringFixesRoll);
  EXPECT_NEAR(meanOf(r.rolls), o.meanRollRad, 1e-6);
  // A common shift is likewise invisible to the links, so the offset of frame 0 is taken as the
  // reference and all other frames must share it.
  cv::Point2d shift = r.places[0] - s.places[0];
  for (std::size_t i = 0; i < s.places.size(); ++i) {
    EXPECT_NEAR(r.rolls[i], s.rolls[i], 1e-5) << i;
    EXPECT_NEAR(r.places[i].x - s.places[i].x, shift.x, 0.01) << i;
    EXPECT_NEAR(r.places[i].y - s.places[i].y, shift.y, 0.01) << i;
  }
  for (const global::Link& l : s.links) {
    // The solver writes status and residual back into the links it is given, which is why the
    // scene is not const.
    EXPECT_EQ(l.status, global::LinkStatus::Kept);
    EXPECT_LT(l.patchRms, 1e-3);
  }
}

TEST(RigidSolve, TranslationModelKeepsEveryRollAtTheMean) {
  Scene s = scene(4, 3, 0.0, 6);
  global::RigidOptions o = rigidOptions(s, false);
  const global::RigidSolution r = global::solveRigid(s.places, s.links, o);
  for (std::size_t i = 0; i < s.places.size(); ++i) {
    // Compared exactly: without the rigid model the rolls are not fitted but set to the mean roll,
    // here left at its default.
    EXPECT_EQ(r.rolls[i], 0.0);
    EXPECT_NEAR(r.places[i].x, s.places[i].x, 1e-6);
    EXPECT_NEAR(r.places[i].y, s.places[i].y, 1e-6);
  }
}

TEST(RigidSolve, AWrongLinkIsDroppedAndTheRestHold) {
  Scene s = scene(4, 3, 0.01, 7);
  // One link told 12 px wrong (a false texture match).
  for (global::PatchMatch& p : s.links[3].patches) p.b.x += 12;
  const global::RigidSolution r = global::solveRigid(s.places, s.links, rigidOptions(s, true));
  EXPECT_EQ(s.links[3].status, global::LinkStatus::LargeResidual);
  for (std::size_t i = 0; i < s.places.size(); ++i) {
    EXPECT_NEAR(r.places[i].x - r.places[0].x, s.places[i].x - s.places[0].x, 0.05) << i;
  }
}

TEST(RigidSolve, FitsTheDepthScaleOfDriftedSidecars) {
  Scene s = scene(3, 12, 0.0, 8);
  std::vector<cv::Point2d> nominal = s.places;
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> error(-8, 8);
  // The stretch adds only about 2.2 px at the last row, less than the random error of up to 8 px,
  // so it shows only in the fit over all 36 frames.
  for (cv::Point2d& p : nominal) p = {p.x + error(rng), p.y * 1.002 + error(rng)};
  global::RigidOptions o = rigidOptions(s, false);
  // 3 / 64 is one over the variance of an error spread evenly over -8..8, which is 8 * 8 / 3.
  o.priorWeights = {0.0025 * 3 / 64, 0.0025 * 3 / 64};
  o.fitDepthScale = true;
  const global::RigidSolution r = global::solveRigid(nominal, s.links, o);
  // The tolerance follows the error the solver itself reports. The two checks below keep that
  // error positive and under 0.01, so a huge estimate cannot make this one pass.
  EXPECT_NEAR(r.depthScale, 1.002, 3 * r.depthScaleError + 1e-4);
  EXPECT_GT(r.depthScaleError, 0);
  EXPECT_LT(r.depthScaleError, 0.01);
}

TEST(RigidSolve, ARingAroundTheTurnFixesTheRollWithoutTheGauge) {
  // Eight frames around a 960 px turn, the last linked across the seam.
  Scene s = scene(8, 1, 0.01, 9, 960);
  global::RigidOptions o = rigidOptions(s, true);
  o.turnPixels = 960;
  // Turning the whole row by 0.3 rad would lift its end by hundreds of pixels over 960, which the
  // seam link contradicts. The true rolls are within 0.01, so obeying the given mean would fail
  // clearly.
  o.meanRollRad = 0.3;  // a wrong mean roll must not win over the ring
  const global::RigidSolution r = global::solveRigid(s.places, s.links, o);
  EXPECT_TRUE(r.ringFixesRoll);
  for (std::size_t i = 0; i < s.places.size(); ++i) EXPECT_NEAR(r.rolls[i], s.rolls[i], 1e-3) << i;
}

}  // namespace
