#pragma once

#include <cstddef>
// Fixed values of the viewer and the overview, named by what they are for.

#include <opencv2/core.hpp>

namespace cylmosaic::viewer {

inline constexpr double kFullTurnDegrees = 360.0;

// Output names, relative to the output directory.
inline constexpr const char* kViewerDir = "viewer";
inline constexpr const char* kOverviewFile = "overview.png";
inline constexpr const char* kMapFile = "mosaic.json";       // beside the result and in viewer/
inline constexpr const char* kMapFormat = "cylmosaic-map-1";   // the map's format name
inline constexpr const char* kFramesDir = "frames";          // viewer/frames/ with --viewer-frames
inline constexpr const char* kEvaluationCopies = "evaluation";  // viewer/frames/evaluation/
inline constexpr int kFrameCopySide = 1000;                   // longest side of a copied picture
inline constexpr const char* kLinksScript = "links.js";       // the global links, loaded on demand
inline constexpr const char* kPageFile = "index.html";
inline constexpr const char* kPyramidName = "mosaic";      // mosaic.dzi, mosaic_files/
inline constexpr const char* kOpenSeadragonDir = "openseadragon";
inline constexpr const char* kOpenSeadragonScript = "openseadragon.min.js";
inline constexpr const char* kOpenSeadragonLicence = "LICENSE.txt";
inline constexpr const char* kOpenSeadragonImages = "images";
inline constexpr const char* kOpenSeadragonVariable = "CYLMOSAIC_OPENSEADRAGON";
inline constexpr const char* kInstalledOpenSeadragon = "../share/cylmosaic/openseadragon";

// The pyramid: tile side and overlap in pixels, JPEG quality, and blank
// tiles (every pixel within kBlankThreshold of the black canvas) skipped.
inline constexpr int kTileSize = 510;
inline constexpr int kTileOverlap = 1;
inline constexpr int kJpegQuality = 85;
inline constexpr const char* kTileFormat = "jpg";
inline constexpr int kBlankThreshold = 0;
inline constexpr double kBlankBackground = 0;

// Colour of a registered frame by its score relative to the run's median:
// below kFairScore fair, below kPoorScore poor.
inline constexpr double kFairScore = 0.5;
inline constexpr double kPoorScore = 0.25;
// ... and by how far registration moved it, as a fraction of the frame's
// width or height: beyond kFairOffset fair, beyond kPoorOffset poor.
inline constexpr double kFairOffset = 0.25;
inline constexpr double kPoorOffset = 0.5;
// Global registration: by the largest residual of its links, in pixels.
inline constexpr double kFairResidual = 1.0;
inline constexpr double kPoorResidual = 3.0;

// Rank of problem frames: a frame that kept no link above every skipped
// one, a skipped one above every weak or far one (those rank about 1).
inline constexpr double kUnlinkedBadness = 2000;
inline constexpr double kSkippedBadness = 1000;

// The overview: longest side in pixels, outline thickness.
inline constexpr int kOverviewLongSide = 4000;
inline constexpr int kOverviewLine = 1;
// A content box more than kFoldRatio times taller than wide is folded into
// columns of about that shape; labels: room left and above, tick spacing
// and text size.
inline constexpr double kFoldRatio = 3.0;
inline constexpr int kOverviewLabelWidth = 44;
inline constexpr int kOverviewLabelHeight = 16;
inline constexpr int kOverviewGap = 8;
inline constexpr double kOverviewTickSpacing = 80;
inline constexpr double kOverviewFontScale = 0.35;

// Outline colours (BGR), the page's colours in the same order as FrameClass.
inline const cv::Scalar kGoodColour(64, 204, 46);
inline const cv::Scalar kFairColour(0, 176, 255);
inline const cv::Scalar kPoorColour(42, 42, 255);
inline const cv::Scalar kNominalColour(245, 169, 63);
inline const cv::Scalar kPlacedColour(224, 224, 224);
inline const cv::Scalar kSkippedColour(255, 0, 255);

// The OpenSeadragon script names its library within its first bytes.
inline constexpr const char* kOpenSeadragonName = "OpenSeadragon";
inline constexpr std::size_t kOpenSeadragonProbeBytes = 4096;

}  // namespace cylmosaic::viewer
