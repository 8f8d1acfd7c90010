#pragma once
// mosaic.json: the map from the mosaic's pixels to the pipe. Written beside
// the result and into viewer/; the viewer and cylmosaic-compare read it.

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

namespace cylmosaic::viewer {

// What a pixel of the mosaic stands for on the pipe.
struct MosaicMap {
  cv::Size canvas;
  cv::Size frame;
  double pixelsPerDegree = 1;      // along the columns
  double pixelsPerDepthUnit = 1;   // down the rows, in the sidecars' depth units
  double angleAtOrigin = 0;        // degrees at pixel column 0
  double depthAtOrigin = 0;        // depth at pixel row 0
  double turnPixels = 0;           // one whole turn, in columns; 0: the canvas width
  cv::Rect content;                // the frames' union, cut to the canvas
  std::string mode;                // "canvas" or "global"
  double diameter = 0;             // pipe diameter in depth units; 0: not given
  std::vector<std::pair<std::string, std::string>> options;  // as given, in order
  std::string version;
};

// Angle (degrees) and depth of a pixel position (columns and rows may be fractional).
cv::Point2d pipeOfPixel(const MosaicMap& map, const cv::Point2d& pixel);
// The pixel position of an angle and a depth (inverse of pipeOfPixel).
cv::Point2d pixelOfPipe(const MosaicMap& map, const cv::Point2d& pipe);
// Arc length of one column in depth units; 0 without a diameter.
double arcPerColumn(const MosaicMap& map);

// The TIFF's resolution in pixels per millimetre (columns, rows), the
// depth unit taken as a millimetre: along the columns one turn over the
// circumference, down the rows the depth scale. Zero without a diameter.
cv::Point2d physicalResolution(double diameter, double pixelsPerDegree, double pixelsPerDepthUnit);

// The union of frames of `frame` size at `places`, cut to the canvas; empty when none.
cv::Rect contentBox(const std::vector<cv::Point>& places, const cv::Size& frame, const cv::Size& canvas);

// The file's text (JSON, keys in a fixed order).
std::string mapText(const MosaicMap& map);
// Reads a map from its text; false (with `error`) when it is not one.
bool parseMap(const std::string& text, MosaicMap& map, std::string& error);

}  // namespace cylmosaic::viewer
