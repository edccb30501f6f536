// Builds a table image in memory from (key, content) pairs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app_context/embedded_assets.h"
#include "image_builder.h"

namespace app_context_test {

// The table points into bytes, so whoever takes assets out must keep bytes alive as well. Copies
// of an Image share one buffer.
struct Image {
  std::shared_ptr<std::string> bytes;
  app_context::EmbeddedAssets assets;
};

inline Image make_image(std::vector<embed_assets::AssetFile> files, int quality = 5) {
  embed_assets::BuildOptions options;
  options.quality = quality;
  auto built = embed_assets::build_image(std::move(files), options);
  EXPECT_TRUE(built) << built.error();
  Image img;
  // The string reaches its final place before the table is opened on it; moving a short string
  // afterwards would change the address of its characters.
  img.bytes = std::make_shared<std::string>(built ? std::move(*built) : std::string());
  auto assets = app_context::EmbeddedAssets::from_image(img.bytes->data(), img.bytes->size());
  EXPECT_TRUE(assets) << assets.error();
  if (assets) img.assets = std::move(*assets);
  return img;
}

}  // namespace app_context_test
