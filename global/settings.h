#pragma once
// What a global run is told about the camera: its frame model, its lens,
// the size of the sidecars' errors and whether the encoder's scale is fitted.
// Plain values; the defaults are the global run without these options.

#include <string>

namespace cylmosaic::global {

enum class FrameModel {
  Pairwise,     // one offset per link, a translation per frame (no option)
  Translation,  // links as grids of patch correspondences, a centre per frame
  Rigid,        // the same, with a roll per frame
};

struct CameraSettings {
  FrameModel model = FrameModel::Pairwise;
  std::string cameraFile;          // calibration to undistort by; empty: none
  bool estimateLens = false;       // report k1 from the links (never applied)
  bool hasSensorError = false;     // otherwise the fixed largest error
  double sensorErrorX = 0;         // sidecar units
  double sensorErrorY = 0;
  bool fitEncoderScale = false;    // one unknown scale of the depth axis
  bool hasCameraRoll = false;      // mean roll given, degrees
  double cameraRollDeg = 0;

  // Whether any of these asks for the camera path of the registration.
  bool any() const {
    return model != FrameModel::Pairwise || !cameraFile.empty() || estimateLens || hasSensorError ||
           fitEncoderScale || hasCameraRoll;
  }
};

}  // namespace cylmosaic::global
