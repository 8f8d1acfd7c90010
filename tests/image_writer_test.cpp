// The evaluation image writer: order, superseded writes, and failures handed
// to the caller rather than ending the process.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "mosaic/output.h"

namespace cylmosaic::output {
namespace {

// A write function that records what it writes and holds the first write
// until released, so that the queue fills behind it.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  bool released = false;
  std::vector<std::pair<std::string, int>> written;  // path, the image's one value

  bool write(const std::string& path, const cv::Mat& image) {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [this] { return released; });
    if (path == "throws") throw std::runtime_error("encoder gave up");
    if (path == "no-memory") throw std::bad_alloc();
    written.emplace_back(path, image.at<uint8_t>(0, 0));
    return true;
  }
  void release() {
    std::lock_guard<std::mutex> lock(m);
    released = true;
    cv.notify_all();
  }
};

cv::Mat image(int value) { return cv::Mat(2, 2, CV_8UC1, cv::Scalar(value)); }

TEST(ImageWriter, AQueuedWriteToTheSameFileTakesTheNewestImage) {
  Recorder r;
  ImageWriter writer([&r](const std::string& p, const cv::Mat& m) { return r.write(p, m); });
  writer.write("0src.png", image(1));   // taken by the worker, held
  writer.write("roiafter.jpg", image(2));
  writer.write("roiafter.jpg", image(3));  // supersedes the queued one
  writer.write("roiafter.jpg", image(4));
  r.release();
  writer.write("1src.png", image(5));
  EXPECT_EQ(writer.finish(), "");
  ASSERT_GE(r.written.size(), 3u);
  EXPECT_EQ(r.written.front(), std::make_pair(std::string("0src.png"), 1));
  EXPECT_EQ(r.written.back(), std::make_pair(std::string("1src.png"), 5));
  // roiafter.jpg was written once, with the newest image.
  int roi = 0;
  for (const auto& [path, value] : r.written) {
    if (path != "roiafter.jpg") continue;
    ++roi;
    EXPECT_EQ(value, 4);
  }
  EXPECT_EQ(roi, 1);
}

// Before, an exception on the writer's thread reached std::terminate.
TEST(ImageWriter, AThrowingWriteIsKeptForTheCallerAndTheRestAreWritten) {
  for (const char* failing : {"throws", "no-memory"}) {
    SCOPED_TRACE(failing);
    Recorder r;
    r.release();
    ImageWriter writer([&r](const std::string& p, const cv::Mat& m) { return r.write(p, m); });
    writer.write("a.png", image(1));
    writer.write(failing, image(2));
    writer.write("b.png", image(3));
    writer.write("throws", image(4));  // a second failure: the first is reported
    const std::string failure = writer.finish();
    EXPECT_EQ(failure, std::string(failing) + ": " +
                           (std::string(failing) == "throws" ? "encoder gave up" : "out of memory"));
    ASSERT_EQ(r.written.size(), 2u);
    EXPECT_EQ(r.written[1].first, "b.png");
  }
}

}  // namespace
}  // namespace cylmosaic::output
