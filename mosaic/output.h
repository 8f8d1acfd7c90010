#pragma once
// Writing result files whole or not at all.

#include <opencv2/core.hpp>

#include <string>

namespace cylmosaic::output {

// Writes bytes to a temporary file beside `path` and renames it into place.
// On failure the temporary file is removed, `path` is left as it was, and
// the cause is returned; an empty string means success.
std::string writeAtomically(const std::string& path, const std::string& bytes);

// Encodes an image as PNG and writes it with writeAtomically.
std::string writePngAtomically(const std::string& path, const cv::Mat& image);

// cv::imwrite that reports failure by its result only, never by throwing.
bool writeImage(const std::string& path, const cv::Mat& image);

}  // namespace cylmosaic::output
