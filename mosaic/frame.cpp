// Frame preparation for each group member.

#include "mosaic/frame.h"

#include <cstdint>
#include <new>
#include <system_error>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "bounds/bounds.h"
#include "catalogue/PointBase.h"
#include "catalogue/errors.h"
#include "mosaic/edges.h"
#include "mosaic/geometry.h"
#include "mosaic/stage_times.h"

namespace cylmosaic {

namespace {

// Snapshots are PNG files, and only PNG is decoded. The image library picks
// its decoder by a file's first bytes, not its name, and some of the other
// decoders abort the whole process on a few broken bytes (a "DICM" marker at
// offset 128 reaches the DICOM reader, which fails an assertion). The file
// must also be a regular file: opening a FIFO would wait for a writer forever.
// A PNG that declares far more pixels than a frame is not decoded either.
bool isFramePng(const std::string& imagePath, const cv::Size& frameSize) {
  std::uint32_t width = 0, height = 0;
  return bounds::pngDeclaredSize(imagePath, width, height) &&
         !bounds::imageTooLarge(width, height, frameSize);
}

}  // namespace

cv::Mat readFrame(const std::string& imagePath, const cv::Size& frameSize) {
  try {
    if (!isFramePng(imagePath, frameSize)) return {};
    cv::Mat frame = cv::imread(imagePath, cv::IMREAD_GRAYSCALE);
    if (frame.empty()) return {};
    cv::resize(frame, frame, frameSize, 1.0, 0.0, cv::INTER_LINEAR);
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(kClaheClipLimit, cv::Size(kClaheTiles, kClaheTiles));
    clahe->apply(frame, frame);
    return frame;
  } catch (const cv::Exception&) {
    return {};
  } catch (const std::bad_alloc&) {
    return {};  // an image too large to decode here: skipped like a broken one
  }
}

}  // namespace cylmosaic

FramePrefetcher::~FramePrefetcher() {
  if (pending_.valid()) pending_.wait();
}

void FramePrefetcher::request(const std::string& imagePath, const cv::Size& frameSize,
                              const cv::Size& windowSize, int fftThreads) {
  if (pending_.valid()) pending_.wait();
  pendingPath_ = imagePath;
  pendingSize_ = frameSize;
  if (!windowSize.empty() && !spectra_) spectra_ = std::make_unique<cylmosaic::FrameSpectra>(fftThreads);
  cylmosaic::FrameSpectra* spectra = windowSize.empty() ? nullptr : spectra_.get();
  try {
    pending_ = std::async(std::launch::async, [imagePath, frameSize, windowSize, spectra] {
      Prepared p;
      p.frame = cylmosaic::readFrame(imagePath, frameSize);
      if (p.frame.empty()) return p;
      // The edge map and its spectrum do not depend on the canvas: they are
      // ready when the member registers (and unused if it is placed).
      p.edges = cylmosaic::edges::frameEdges(p.frame);
      if (spectra != nullptr) p.spectrum = spectra->compute(windowSize, p.edges);
      return p;
    });
  } catch (const std::system_error&) {
    // No thread to be had now: take() reads the frame when its turn comes.
    pending_ = {};
  }
}

cv::Mat FramePrefetcher::take(const std::string& imagePath, const cv::Size& frameSize) {
  taken_ = Prepared{};
  if (pending_.valid() && pendingPath_ == imagePath && pendingSize_ == frameSize) {
    taken_ = pending_.get();
    return taken_.frame;
  }
  return cylmosaic::readFrame(imagePath, frameSize);
}

bool FramePrefetcher::isTaken(const cv::Mat& frame) const {
  return !taken_.frame.empty() && frame.data == taken_.frame.data && frame.size() == taken_.frame.size();
}

cv::Mat FramePrefetcher::edgesOf(const cv::Mat& frame) const {
  return isTaken(frame) ? taken_.edges : cv::Mat();
}

const cylmosaic::FrameSpectrum* FramePrefetcher::spectrumOf(const cv::Mat& frame) const {
  return isTaken(frame) ? taken_.spectrum : nullptr;
}

std::string PointBase::imagePathOf(const cv::Point2d& member) {
  std::string path = paths[member];
  path.erase(path.size() >= cylmosaic::kSidecarEndingLength
                 ? path.size() - cylmosaic::kSidecarEndingLength
                 : 0);
  return path + cylmosaic::kImageEnding;
}

cv::Mat PointBase::prepareFrame(const std::vector<cv::Point2d>& group, int memberIndex) {
  const cv::Point2d& member = group[static_cast<std::size_t>(memberIndex)];
  const std::string imagePath = imagePathOf(member);
  trace_ << "file: " << imagePath << std::endl;

  const cv::Size frameSize(frameWidth, frameHeight);
  cv::Mat frame;
  if (settings.overlap) {
    if (!prefetcher_) prefetcher_ = std::make_unique<FramePrefetcher>();
    try {
      const cylmosaic::stages::Timer timer(cylmosaic::stages::Stage::FrameWait);
      frame = prefetcher_->take(imagePath, frameSize);
    } catch (const std::exception& e) {
      // From the worker thread that prepares frames ahead.
      throw cylmosaic::RunError(cylmosaic::kExitWriteFailed,
                                imagePath + ": output failure in the frame preparation stage (" +
                                    cylmosaic::oneLine(e.what()) + "); no mosaic written");
    }
    const std::size_t next = static_cast<std::size_t>(memberIndex) + 1;
    if (next < group.size()) {
      // The next member's search window, should it be registered by FFT.
      cv::Size window;
      if (settings.fastCorrelation && !display) {
        window = cylmosaic::geometry::searchWindow(nominalOf(group[next]), frameSize, canvas.size()).size();
      }
      prefetcher_->request(imagePathOf(group[next]), frameSize, window, settings.threads);
    }
  } else {
    const cylmosaic::stages::Timer timer(cylmosaic::stages::Stage::FrameWait);
    frame = cylmosaic::readFrame(imagePath, frameSize);
  }
  if (frame.empty()) {
    std::uint32_t width = 0, height = 0;
    if (cylmosaic::bounds::pngDeclaredSize(imagePath, width, height) &&
        cylmosaic::bounds::imageTooLarge(width, height, frameSize)) {
      warn(imagePath + ": image declares " + std::to_string(width) + " x " +
           std::to_string(height) + " pixels, more than " +
           std::to_string(static_cast<int>(cylmosaic::bounds::kMaxImageToFramePixels)) +
           " times the " + std::to_string(frameWidth) + " x " + std::to_string(frameHeight) +
           " frame; member skipped");
    } else {
      warn(imagePath + ": cannot read image; member skipped");
    }
    return {};
  }

  const int rowScale = static_cast<int>(cylmosaic::geometry::pixelScale(frameHeight, rectHeight));
  trace_ << cv::typeToString(frame.type()) << extent[0] << "\n" << extent[2] << "\n"
         << cylmosaic::geometry::roundHalfAway(member.y) * rowScale << "\n";
  return frame;
}
