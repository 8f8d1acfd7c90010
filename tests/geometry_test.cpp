// Pixel geometry: roundings, frame size, canvas size, places and windows.

#include <gtest/gtest.h>

#include <climits>

#include "mosaic/geometry.h"
#include "support/names.h"

namespace g = cylmosaic::geometry;

namespace {

TEST(Geometry, RoundsHalvesAwayFromZero) {
  // The pair on both sides of each boundary, negatives included.
  EXPECT_EQ(g::roundHalfAway(5.4999), 5);
  EXPECT_EQ(g::roundHalfAway(5.5), 6);
  EXPECT_EQ(g::roundHalfAway(206.5), 207);
  EXPECT_EQ(g::roundHalfAway(2.5), 3);
  EXPECT_EQ(g::roundHalfAway(-5.4999), -5);
  EXPECT_EQ(g::roundHalfAway(-5.5), -6);
  EXPECT_EQ(g::roundHalfAway(-0.5), -1);
}

struct FrameCase {
  int width, height, frameWidth, frameHeight;
};

class FrameSize : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FrameSize, ScalesWideRequestsOnTheWidthAlone) {
  const FrameCase& c = GetParam();
  EXPECT_EQ(g::workingFrameSize(c.width, c.height), cv::Size(c.frameWidth, c.frameHeight));
}

INSTANTIATE_TEST_SUITE_P(Cases, FrameSize,
                         ::testing::Values(FrameCase{770, 605, 770, 605},
                                           FrameCase{1000, 605, 1000, 605},
                                           FrameCase{1001, 605, 400, 242},
                                           FrameCase{2000, 1500, 800, 600},
                                           FrameCase{1920, 1080, 768, 432},
                                           FrameCase{1200, 2000, 480, 800},
                                           FrameCase{900, 3000, 900, 3000}),
                         fixtures::nameFrom([](const FrameCase& c) {
                           return std::to_string(c.width) + "x" + std::to_string(c.height);
                         }));

TEST(Geometry, CanvasOfTheWorkedExample) {
  EXPECT_EQ(g::canvasRows(605, 20, 1051), 33002);
  EXPECT_EQ(g::canvasCols(770, 30), 10010);
  EXPECT_EQ(g::pixelScale(770, 30), 25);
  EXPECT_EQ(g::pixelScale(605, 20), 30);
  // 360 / 4.4 in floating point makes this one column short of a frame at 360.
  EXPECT_EQ(g::canvasCols(770, 4.4), 63769);
}

TEST(Geometry, WindowSidesAreMultiplesOf64) {
  EXPECT_EQ(g::windowSide(770), 2368);
  EXPECT_EQ(g::windowSide(605), 1856);
  EXPECT_EQ(g::windowSide(64), 256);
  EXPECT_EQ(g::windowSide(1), 64);
  // 3 * side was taken in int: past a third of the int range it overflowed.
  EXPECT_EQ(g::windowSide(800000000), 2400000064);
  EXPECT_EQ(g::windowSide(INT_MAX), 6442450944);
}

struct WindowCase {
  const char* name;
  cv::Point2d position;
  cv::Point nominal;
  cv::Size canvas;
  cv::Rect window;
};

class SearchWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(SearchWindow, PlacesAndClamps) {
  const WindowCase& c = GetParam();
  const cv::Point2d place = g::nominalPlace(c.position, 25, 30);
  EXPECT_EQ(cv::Point(int(place.x), int(place.y)), c.nominal);
  EXPECT_EQ(g::searchWindow(c.nominal, {770, 605}, c.canvas), c.window);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SearchWindow,
    ::testing::Values(
        WindowCase{"Middle", {206.5, 1051}, {5175, 31530}, {10010, 33002}, {4405, 30925, 2368, 1856}},
        WindowCase{"RightEdge", {359.6, 1051}, {9000, 31530}, {10010, 33002}, {8166, 30925, 1844, 1856}},
        WindowCase{"TopLeft", {10, 0}, {250, 0}, {10010, 33002}, {0, 0, 2368, 1856}},
        // A negative angle is the same place one turn on.
        WindowCase{"NegativeAngle", {-10, 1051}, {8750, 31530}, {10010, 33002}, {7916, 30925, 2094, 1856}},
        // Every depth 0: the canvas is 1210 rows, less than a window; the
        // bottom clamp would push the origin to -64.
        WindowCase{"ShallowCanvas", {100, 0}, {2500, 0}, {10010, 1210}, {1730, 0, 2368, 1210}},
        WindowCase{"Outside", {100, 2000}, {2500, 60000}, {10010, 33002}, {}}),
    fixtures::ByName());

TEST(Geometry, PlacementIsCutToTheCanvas) {
  const cv::Size frame(770, 605), canvas(63769, 2000);
  EXPECT_EQ(g::placement({100, 200}, frame, canvas), cv::Rect(100, 200, 770, 605));
  // A frame at 360 degrees on the one-column-short canvas loses a column.
  EXPECT_EQ(g::placement({63000, 0}, frame, canvas), cv::Rect(63000, 0, 769, 605));
  EXPECT_EQ(g::placement({-770, 0}, frame, canvas), cv::Rect());
  EXPECT_EQ(g::placement({-10, -5}, frame, canvas), cv::Rect(0, 0, 760, 600));
}

TEST(Geometry, ClampIntoScoreMap) {
  EXPECT_EQ(g::clampInto({-4, 9}, {5, 5}), cv::Point(0, 4));
  EXPECT_EQ(g::clampInto({3, 2}, {5, 5}), cv::Point(3, 2));
}

}  // namespace
