// Frame preparation for each group member.

#include "mosaic/frame.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <system_error>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "catalogue/constants.h"
#include "catalogue/errors.h"
#include "mosaic/edges.h"
#include "mosaic/geometry.h"
#include "mosaic/stage_times.h"
#include "mosaic/step.h"

namespace cylmosaic {

namespace {

std::uint32_t bigEndian(const unsigned char* b) {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         std::uint32_t{b[3]};
}

}  // namespace

bool pngDeclaredSize(const std::string& path, std::uint32_t& width, std::uint32_t& height) {
  // Signature, then the IHDR chunk: length 13, "IHDR", width, height.
  static constexpr unsigned char kHead[16] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                              0,    0,   0,   13,  'I',  'H',  'D',  'R'};
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat info {};
  unsigned char head[24] = {};
  const bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                  ::read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head) &&
                  std::memcmp(head, kHead, sizeof kHead) == 0;
  ::close(fd);
  if (!ok) return false;
  width = bigEndian(head + 16);
  height = bigEndian(head + 20);
  return true;
}

bool imageTooLarge(double width, double height, const cv::Size& frame) {
  const double framePixels = static_cast<double>(frame.width) * frame.height;
  return width * height > kMaxImageToFramePixels * framePixels;
}

namespace {

// Snapshots are PNG files, and only PNG is decoded. The image library picks
// its decoder by a file's first bytes, not its name, and some of the other
// decoders abort the whole process on a few broken bytes (a "DICM" marker at
// offset 128 reaches the DICOM reader, which fails an assertion). The file
// must also be a regular file: opening a FIFO would wait for a writer forever.
// A PNG that declares far more pixels than a frame is not decoded either.
bool isFramePng(const std::string& imagePath, const cv::Size& frameSize) {
  std::uint32_t width = 0, height = 0;
  return pngDeclaredSize(imagePath, width, height) &&
         !imageTooLarge(width, height, frameSize);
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

std::string imagePathOf(const std::string& sidecarPath) {
  std::string path = sidecarPath;
  path.erase(path.size() >= kSidecarEndingLength ? path.size() - kSidecarEndingLength : 0);
  return path + kImageEnding;
}

FramePrefetcher::~FramePrefetcher() {
  if (pending_.valid()) pending_.wait();
}

void FramePrefetcher::request(const std::string& imagePath, const cv::Size& frameSize,
                              const cv::Size& windowSize, int fftThreads) {
  if (pending_.valid()) pending_.wait();
  pendingPath_ = imagePath;
  pendingSize_ = frameSize;
  if (!windowSize.empty() && !spectra_) spectra_ = std::make_unique<FrameSpectra>(fftThreads);
  FrameSpectra* spectra = windowSize.empty() ? nullptr : spectra_.get();
  try {
    pending_ = std::async(std::launch::async, [imagePath, frameSize, windowSize, spectra] {
      Prepared p;
      p.frame = readFrame(imagePath, frameSize);
      if (p.frame.empty()) return p;
      // The edge map and its spectrum do not depend on the canvas: they are
      // ready when the member registers (and unused if it is placed).
      p.edges = edges::frameEdges(p.frame);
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
  return readFrame(imagePath, frameSize);
}

bool FramePrefetcher::isTaken(const cv::Mat& frame) const {
  return !taken_.frame.empty() && frame.data == taken_.frame.data && frame.size() == taken_.frame.size();
}

cv::Mat FramePrefetcher::edgesOf(const cv::Mat& frame) const {
  return isTaken(frame) ? taken_.edges : cv::Mat();
}

const FrameSpectrum* FramePrefetcher::spectrumOf(const cv::Mat& frame) const {
  return isTaken(frame) ? taken_.spectrum : nullptr;
}

namespace mosaic {

FrameSource::FrameSource(StepContext& run, WindowOfNext windowOfNext, Reader reader)
    : run_(run), windowOfNext_(std::move(windowOfNext)), reader_(std::move(reader)) {}

FrameSource::~FrameSource() = default;

void FrameSource::stop() { prefetcher_.reset(); }

cv::Mat FrameSource::edgesOf(const cv::Mat& frame) const {
  return prefetcher_ ? prefetcher_->edgesOf(frame) : cv::Mat();
}

const FrameSpectrum* FrameSource::spectrumOf(const cv::Mat& frame) const {
  return prefetcher_ ? prefetcher_->spectrumOf(frame) : nullptr;
}

cv::Mat FrameSource::prepare(const std::vector<cv::Point2d>& group, int memberIndex) {
  const cv::Point2d& member = group[static_cast<std::size_t>(memberIndex)];
  const std::string imagePath = imagePathOf(run_.sidecarOf(member));
  run_.trace << "file: " << imagePath << std::endl;

  const cv::Size frameSize = run_.geometry.frameSize;
  cv::Mat frame;
  if (reader_) {
    const stages::Timer timer(stages::Stage::FrameWait);
    frame = reader_(group, memberIndex, imagePath);
  } else if (run_.settings.overlap) {
    if (!prefetcher_) prefetcher_ = std::make_unique<FramePrefetcher>();
    try {
      const stages::Timer timer(stages::Stage::FrameWait);
      frame = prefetcher_->take(imagePath, frameSize);
    } catch (const std::exception& e) {
      // From the worker thread that prepares frames ahead.
      throw RunError(Failure::OutputFailed,
                     imagePath + ": output failure in the frame preparation stage (" +
                         oneLine(e.what()) + "); no mosaic written");
    }
    const std::size_t next = static_cast<std::size_t>(memberIndex) + 1;
    if (next < group.size()) {
      const cv::Size window = windowOfNext_ ? windowOfNext_(group[next]) : cv::Size();
      prefetcher_->request(imagePathOf(run_.sidecarOf(group[next])), frameSize, window,
                           run_.settings.threads);
    }
  } else {
    const stages::Timer timer(stages::Stage::FrameWait);
    frame = readFrame(imagePath, frameSize);
  }
  if (frame.empty()) {
    std::uint32_t width = 0, height = 0;
    if (pngDeclaredSize(imagePath, width, height) && imageTooLarge(width, height, frameSize)) {
      run_.warn(imagePath + ": image declares " + std::to_string(width) + " x " +
                std::to_string(height) + " pixels, more than " +
                std::to_string(static_cast<int>(kMaxImageToFramePixels)) + " times the " +
                std::to_string(frameSize.width) + " x " + std::to_string(frameSize.height) +
                " frame; member skipped");
    } else {
      run_.warn(imagePath + ": cannot read image; member skipped");
    }
    return {};
  }

  const std::vector<double>& extent = run_.geometry.extent;
  run_.trace << cv::typeToString(frame.type()) << extent[0] << "\n" << extent[2] << "\n"
             << geometry::roundHalfAway(member.y) * run_.geometry.rowScale << "\n";
  return frame;
}

}  // namespace mosaic

}  // namespace cylmosaic
