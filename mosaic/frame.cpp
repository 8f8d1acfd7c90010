// Frame preparation for each group member.

#include "mosaic/frame.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "catalogue/PointBase.h"
#include "mosaic/geometry.h"

namespace cylmosaic {

cv::Mat readFrame(const std::string& imagePath, const cv::Size& frameSize) {
  try {
    cv::Mat frame = cv::imread(imagePath, cv::IMREAD_GRAYSCALE);
    if (frame.empty()) return {};
    cv::resize(frame, frame, frameSize, 1.0, 0.0, cv::INTER_LINEAR);
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(kClaheClipLimit, cv::Size(kClaheTiles, kClaheTiles));
    clahe->apply(frame, frame);
    return frame;
  } catch (const cv::Exception&) {
    return {};
  }
}

}  // namespace cylmosaic

FramePrefetcher::~FramePrefetcher() {
  if (pending_.valid()) pending_.wait();
}

void FramePrefetcher::request(const std::string& imagePath, const cv::Size& frameSize) {
  if (pending_.valid()) pending_.wait();
  pendingPath_ = imagePath;
  pendingSize_ = frameSize;
  pending_ = std::async(std::launch::async, cylmosaic::readFrame, imagePath, frameSize);
}

cv::Mat FramePrefetcher::take(const std::string& imagePath, const cv::Size& frameSize) {
  if (pending_.valid() && pendingPath_ == imagePath && pendingSize_ == frameSize) {
    return pending_.get();
  }
  return cylmosaic::readFrame(imagePath, frameSize);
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
    frame = prefetcher_->take(imagePath, frameSize);
    const std::size_t next = static_cast<std::size_t>(memberIndex) + 1;
    if (next < group.size()) prefetcher_->request(imagePathOf(group[next]), frameSize);
  } else {
    frame = cylmosaic::readFrame(imagePath, frameSize);
  }
  if (frame.empty()) {
    warn(imagePath + ": cannot read image; member skipped");
    return {};
  }

  const int rowScale = static_cast<int>(cylmosaic::geometry::pixelScale(frameHeight, rectHeight));
  trace_ << cv::typeToString(frame.type()) << extent[0] << "\n" << extent[2] << "\n"
         << cylmosaic::geometry::roundHalfAway(member.y) * rowScale << "\n";
  return frame;
}
