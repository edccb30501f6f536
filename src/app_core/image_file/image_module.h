// The table of libvelm_images.so, the module that carries OpenCV (see
// image_file.h). Each entry answers what the function of the same name in
// image_file.h answers; what OpenCV throws comes back as the error.
#pragma once

#include <cstddef>

#include "app_core/image_file/image_file.h"

namespace app_core::image_file {

struct ImagesModuleTable {
  std::size_t size = sizeof(ImagesModuleTable);
  runtime::Result<Picture> (*decode_color)(std::span<const unsigned char> bytes) = nullptr;
  runtime::Result<void> (*decode_rgba_into)(std::span<const unsigned char> bytes, Picture& out) = nullptr;
  runtime::Result<void> (*shrink_rgba)(PictureView in, Picture& out) = nullptr;
  runtime::Result<Picture> (*resize_picture)(PictureView in, int width, int height, Resample how) = nullptr;
  runtime::Result<Picture> (*straighten_quad)(PictureView in, const Quad& corners, int width, int height) = nullptr;
  runtime::Result<void> (*turn_picture)(Picture& picture, Turn turn) = nullptr;
  runtime::Result<std::vector<Quad>> (*text_boxes)(const float* probabilities, int width, int height,
                                                   const TextBoxSettings& settings) = nullptr;
};

}  // namespace app_core::image_file
