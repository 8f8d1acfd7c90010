#pragma once
// libvips for the large-image writers: started once per process.

#include <vips/vips8>

#include <exception>
#include <opencv2/core.hpp>
#include <string>

namespace cylmosaic::platform {

// Starts libvips on first use; later calls do nothing. Throws
// std::runtime_error when the library cannot start.
void ensureVips();

// Whether libvips has started in this process.
bool vipsStarted();

// A view of an 8-bit one-channel image (rows may be padded) as a libvips
// image, without a copy: the image must outlive every use of the view.
vips::VImage vipsView(const cv::Mat& image);

// The threads libvips may use for one image, the calling one included: set
// where only a few threads can be started. Applies now and once started.
void limitVipsThreads(int threads);

// A libvips error as one line without trailing blanks; clears the
// library's error buffer, which a later error would otherwise repeat.
std::string vipsErrorText(const std::exception& error);

}  // namespace cylmosaic::platform
