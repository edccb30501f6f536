// Pictures decoded through the codecs module, which arrives with the first
// picture read and not before.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "app_core/image_file/image_file.h"
#include "support/generated_media.h"
#include "support/temp_dir.h"

namespace {

bool codecs_loaded() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libopencv_imgcodecs") != std::string::npos;
}

TEST(ImageFile, CodecsArriveWithTheFirstPictureAndDecodeIt) {
  test_support::TempDir dir("velmora-image-file");
  const auto png = dir / "red.png", jpeg = dir / "blue.jpg";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "color=red:s=64x48", "-frames:v", "1", png.string()}));
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "color=blue:s=40x30", "-frames:v", "1", jpeg.string()}));
  test_support::write_file(dir / "notes.txt", "not a picture\n");

  EXPECT_FALSE(codecs_loaded());
  auto red = app_core::image_file::read_color(png.string());
  ASSERT_TRUE(red) << red.error();
  EXPECT_TRUE(codecs_loaded());
  ASSERT_EQ(red->cols, 64);
  ASSERT_EQ(red->rows, 48);
  ASSERT_EQ(red->channels(), 3);
  const auto& px = red->at<cv::Vec3b>(10, 10);  // blue, green, red
  EXPECT_LT(px[0], 16);
  EXPECT_LT(px[1], 16);
  EXPECT_GT(px[2], 240);

  auto blue = app_core::image_file::read_color(jpeg.string());
  ASSERT_TRUE(blue) << blue.error();
  EXPECT_EQ(blue->cols, 40);
  EXPECT_GT(blue->at<cv::Vec3b>(15, 20)[0], 200);

  // No picture, no file: an empty picture, not an error.
  for (const auto& name : {"notes.txt", "missing.png"}) {
    auto none = app_core::image_file::read_color((dir / name).string());
    ASSERT_TRUE(none) << name << ": " << none.error();
    EXPECT_TRUE(none->empty()) << name;
  }
}

}  // namespace
