#pragma once
// Every fixed value of a run, named by what it is for.

#include <cstdint>
#include <opencv2/core.hpp>

#include <cstddef>

namespace cylmosaic {

// Inputs of a run without options.
inline constexpr const char* kInputDirectory = "../155/2022-11-15_07-18-56/snapshots/";
inline constexpr double kLookupX = 206.5;
inline constexpr double kLookupY = 1051;
inline constexpr int kRequestedFrameWidth = 770;
inline constexpr int kRequestedFrameHeight = 605;

// Sidecar members.
inline constexpr const char* kPositionMember = "depthPos";
inline constexpr const char* kFootprintMember = "rectangle";
inline constexpr const char* kSidecarMarker = ".json";
inline constexpr const char* kImageEnding = "png";
inline constexpr std::size_t kSidecarEndingLength = 4;

// Angle of one full turn, in degrees.
inline constexpr double kFullTurn = 360.0;

// Neighbour test: fractions of the footprint.
inline constexpr double kDepthAdjacency = 0.9;
inline constexpr double kAngleAdjacency = 0.45;

// Largest requested frame side, in pixels: the image reader's own limit per
// side (2^20), and small enough for every sum of a few frame sides in int.
inline constexpr int kMaxFrameSide = 1 << 20;

// Working frame size: wide requests are scaled down.
inline constexpr int kFrameScaleThreshold = 1000;
inline constexpr double kFrameScale = 0.4;

// Frame equalisation.
inline constexpr double kClaheClipLimit = 4.0;
inline constexpr int kClaheTiles = 8;

// Edge maps.
inline constexpr int kBlurKernel = 3;
inline constexpr double kCannyLow = 100.0;
inline constexpr double kCannyHigh = 200.0;
inline constexpr int kCannyAperture = 3;

// Search window sizes are multiples of this, and clamped windows move by it.
inline constexpr int kWindowAlign = 64;

// Drawing: the canvas marker and the preview overlays.
inline const cv::Scalar kMarkerColour(128, 128, 0, 0);
inline constexpr int kMarkerThickness = 2;
inline constexpr int kMarkerLineType = 2;
inline constexpr int kMarkerShift = 0;
inline const cv::Point kMarkerFrom(3, 3);
inline const cv::Point kMarkerTo(15, 15);

// Blend: a pixel above this is content.
inline constexpr double kContentThreshold = 1;


// Output files and folders, relative to the output directory.
inline constexpr const char* kResultFile = "result0GIOJSDFI.png";
inline constexpr const char* kSingletonsLog = "singletons.log";
inline constexpr const char* kGroupLogEnding = ".log";
inline constexpr const char* kEvaluationDir = "hodnotenie/";
inline constexpr const char* kSourceEnding = "src.png";
inline constexpr const char* kBlendedEnding = "dst.png";
inline constexpr const char* kBlendPreviewFile = "roiafter.jpg";
inline constexpr const char* kReportFile = "registration.csv";

// Preview windows.
inline constexpr const char* kScoreWindow = "matchResult";
inline constexpr const char* kWindowOverlayWindow = "roiWithLocation";
inline constexpr const char* kFrameOverlayWindow = "chosenSmallRoiImg";
inline constexpr const char* kWindowBeforeWindow = "roiorig";
inline constexpr const char* kFrameWindow = "imgSmall";
inline constexpr const char* kBlendWindow = "newRoi";

// Console texts.
inline constexpr const char* kNoPointsMessage = "No points detected, check path \n";
inline constexpr const char* kPlacedMessage = "DINGUS WAS PLACED \n";

// A sidecar holds four numbers; one larger than this is not a sidecar.
inline constexpr std::uintmax_t kMaxSidecarBytes = 1u << 20;

// An image may declare at most this many times the working frame's pixels:
// it is shrunk to the frame anyway, and a larger one costs gigabytes to decode.
inline constexpr double kMaxImageToFramePixels = 64;

// Warnings of one kind shown before the rest are only counted.
inline constexpr std::size_t kWarningsShownPerKind = 20;

}  // namespace cylmosaic
