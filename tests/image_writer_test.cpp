// The evaluation image writer: order, superseded writes, several encoders
// at once, and failures handed to the caller rather than ending the process.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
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

// Several workers: every file written with its newest image, never two
// writes of one file at a time, so that a write queued behind one still
// being encoded ends last (a file written twice at once could keep the
// older image).
TEST(ImageWriter, SeveralWorkersWriteEveryFileOnceAtATimeAndTheNewestLast) {
  for (int workers : {1, 2, 4}) {
    SCOPED_TRACE(workers);
    std::mutex m;
    std::map<std::string, int> busy, last, writes;
    int most = 0, atOnce = 0;
    bool overlapped = false;
    ImageWriter writer(
        [&](const std::string& path, const cv::Mat& img) {
          {
            std::lock_guard<std::mutex> lock(m);
            if (++busy[path] > 1) overlapped = true;
            most = std::max(most, ++atOnce);
          }
          // The file written again and again takes longest, so that its next write waits.
          std::this_thread::sleep_for(std::chrono::milliseconds(path == "roiafter.jpg" ? 10 : 1));
          std::lock_guard<std::mutex> lock(m);
          --busy[path];
          --atOnce;
          last[path] = img.at<uint8_t>(0, 0);
          ++writes[path];
          return true;
        },
        workers);
    for (int k = 0; k < 40; ++k) {
      writer.write(std::to_string(k) + "src.png", image(k));
      // The same file again and again, often while it is being written.
      writer.write("roiafter.jpg", image(100 + k));
    }
    EXPECT_EQ(writer.finish(), "");
    EXPECT_FALSE(overlapped);
    EXPECT_LE(most, workers);
    for (int k = 0; k < 40; ++k) {
      const std::string name = std::to_string(k) + "src.png";
      EXPECT_EQ(writes[name], 1) << name;
      EXPECT_EQ(last[name], k) << name;
    }
    EXPECT_EQ(last["roiafter.jpg"], 139);
  }
}

}  // namespace
}  // namespace cylmosaic::output
