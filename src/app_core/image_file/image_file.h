// Picture files decoded to 8-bit BGR (OpenCV's colour order) through
// OpenCV's image codecs, which are loaded the first time a picture is read:
// they pull in some 140 shared libraries that no start of the program should
// pay for.
#pragma once

#include <opencv2/core/mat.hpp>

#include <string>

#include "runtime/result.h"

namespace app_core::image_file {

// The decoded picture; an empty matrix when the file is no picture the
// codecs know. An error when the codecs cannot be loaded or the decoder
// fails (its own text).
runtime::Result<cv::Mat> read_color(const std::string& path);

}  // namespace app_core::image_file
