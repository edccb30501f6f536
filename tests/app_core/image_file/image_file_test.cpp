// Pictures decoded through the codecs module, which arrives with the first
// picture read and not before.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>
#include <tuple>

#include "app_core/image_file/image_file.h"
#include "support/declared_picture.h"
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
  ASSERT_EQ(red->width, 64);
  ASSERT_EQ(red->height, 48);
  ASSERT_EQ(red->channels, 3);
  const auto* px = red->row(10) + 10 * 3;  // blue, green, red
  EXPECT_LT(px[0], 16);
  EXPECT_LT(px[1], 16);
  EXPECT_GT(px[2], 240);

  auto blue = app_core::image_file::read_color(jpeg.string());
  ASSERT_TRUE(blue) << blue.error();
  EXPECT_EQ(blue->width, 40);
  EXPECT_GT((blue->row(15) + 20 * 3)[0], 200);

  // No picture, no file: an empty picture, not an error.
  for (const auto& name : {"notes.txt", "missing.png"}) {
    auto none = app_core::image_file::read_color((dir / name).string());
    ASSERT_TRUE(none) << name << ": " << none.error();
    EXPECT_TRUE(none->empty()) << name;
  }
}

std::span<const unsigned char> bytes_of(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

TEST(ImageFile, HeadersDeclareTheSizeOfEveryCommonFormat) {
  test_support::TempDir dir("velmora-image-size");
  for (const char* ext : {"png", "jpg", "bmp", "tiff", "ppm", "pgm", "webp", "ras"}) {
    const auto file = dir / (std::string("picture.") + ext);
    ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "testsrc=s=96x54", "-frames:v", "1", file.string()}))
        << ext;
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto size = app_core::image_file::declared_size(bytes_of(bytes));
    ASSERT_TRUE(size) << ext;
    EXPECT_EQ(size->width, 96u) << ext;
    EXPECT_EQ(size->height, 54u) << ext;
    // Cut short inside its header: no size, and no reading past the end.
    EXPECT_FALSE(app_core::image_file::declared_size(bytes_of(bytes.substr(0, 6)))) << ext;
  }
  const struct {
    const char* what;
    std::string bytes;
    std::uint64_t width, height;
  } made[] = {
      {"png", test_support::png_declaring(20000, 20000), 20000, 20000},
      // A JPEG frame whose height is declared later counts at the most it can be.
      {"jpeg, height later", std::string("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x0B\x08\x00\x00\x07\xD0\x01", 18),
       2000, 65535},
      {"bmp stored top down", std::string("BM") + std::string(12, '\0') + std::string("\x28\0\0\0", 4) +
                                  std::string("\x20\x4E\0\0\xE0\xB1\xFF\xFF", 8),
       20000, 20000},
      {"plain pnm with a comment", "P6\n# made by hand\n30000 20000\n255\n", 30000, 20000},
  };
  for (const auto& m : made) {
    const auto size = app_core::image_file::declared_size(bytes_of(m.bytes));
    ASSERT_TRUE(size) << m.what;
    EXPECT_EQ(size->width, m.width) << m.what;
    EXPECT_EQ(size->height, m.height) << m.what;
  }
  EXPECT_FALSE(app_core::image_file::declared_size(bytes_of("GIF89a")));
}

// A photograph whose orientation tag says "turned a quarter" is decoded
// upright, as the camera meant it.
TEST(ImageFile, PhotosAreTurnedAsTheirOrientationTagSays) {
  test_support::TempDir dir("velmora-image-turned");
  const auto plain = dir / "plain.jpg";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "color=red:s=64x32", "-frames:v", "1", plain.string()}));
  std::ifstream in(plain, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // APP1 "Exif": a big-endian TIFF block with one entry, Orientation (0x0112) = 6.
  const std::string exif = std::string("\xFF\xE1\x00\x22" "Exif\0\0" "MM\0*\0\0\0\x08" "\0\x01"
                                       "\x01\x12\0\x03\0\0\0\x01\0\x06\0\0" "\0\0\0\0", 36);
  test_support::write_file(dir / "turned.jpg", bytes.substr(0, 2) + exif + bytes.substr(2));
  for (const auto& [name, w, h] : {std::tuple{"plain.jpg", 64, 32}, std::tuple{"turned.jpg", 32, 64}}) {
    auto read = app_core::image_file::read_color((dir / name).string());
    ASSERT_TRUE(read) << name << ": " << read.error();
    EXPECT_EQ(read->width, w) << name;
    EXPECT_EQ(read->height, h) << name;
  }
}

// A small file that declares a huge picture is refused before anything is
// decoded; a FIFO is no picture and is not waited on.
TEST(ImageFile, HugeDeclaredPicturesAreRefusedBeforeDecoding) {
  test_support::TempDir dir("velmora-image-huge");
  const struct {
    std::uint32_t width, height;
    bool refused;
  } cases[] = {{20000, 20000, true}, {100000, 1001, true}, {100, 1, false}};
  for (const auto& c : cases) {
    const auto file = dir / ("declared-" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png");
    test_support::write_file(file, test_support::png_declaring(c.width, c.height));
    ASSERT_LT(std::filesystem::file_size(file), 1024u);
    auto read = app_core::image_file::read_color(file.string());
    if (c.refused) {
      ASSERT_FALSE(read) << file;
      EXPECT_EQ(read.error(), "picture too large: " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                  " pixels declared, at most 100000000 pixels are read");
    } else {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->width, static_cast<int>(c.width));
      EXPECT_EQ(read->height, static_cast<int>(c.height));
    }
  }
  const auto fifo = dir / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto none = app_core::image_file::read_color(fifo.string());
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->empty());
}

}  // namespace
