// Icon pictures to RGBA: PNG through the codecs, ICO through our reader,
// and the bounds that hold before anything is allocated.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "app_core/image_file/icon_image.h"
#include "support/icon_files.h"

namespace {

using app_core::image_file::decode_icon_rgba;
using test_support::IcoImage;
using test_support::rgba_pixels;

// Builds PNG and ICO files in memory, hands them to decode_icon_rgba as a borrowed view of a
// string, and compares size, pixels or error text. The good cases share one gradient from which
// the opaque and masked expectations are derived, so a channel or row mix-up shows as a pixel
// difference. The bad cases compare the start of the message, and the last test repeats oversized
// pictures in a child process with little address space. The view owns nothing, so the string has
// to outlive the call.
std::span<const std::uint8_t> span_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A picture whose every pixel differs, so an order or row mix-up shows.
std::vector<std::uint8_t> gradient(std::uint32_t w, std::uint32_t h) {
  // Widening the first factor makes the whole product std::size_t instead of 32-bit arithmetic
  // that could wrap. For 20x12 this gives 960 bytes.
  std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = px.data() + (std::size_t{y} * w + x) * 4;
      // At 20x12 no channel wraps: x * 7 reaches 133 and y * 5 reaches 55, so red tells the column
      // and green the row. Pixel (3, 2) becomes 21, 10, 5 with alpha 128 + 1 = 129.
      p[0] = static_cast<std::uint8_t>(x * 7);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = static_cast<std::uint8_t>(x + y);
      // Alpha stays within 128 to 255, so the gradient by itself does not trigger the rule for
      // bitmaps whose alpha is 0 throughout.
      p[3] = static_cast<std::uint8_t>(128 + (x ^ y) % 128);
    }
  return px;
}

TEST(IconDecode, PngAndIcoImagesComeOutAsTheirPixels) {
  const auto px = gradient(20, 12);
  const auto png = test_support::png_file(px, 20, 12);
  // 24-bit bitmap: alpha from the AND mask (the first and the last pixel transparent).
  std::vector<bool> holes(20 * 12);
  // One flag per pixel in row order: the front is (0, 0), the back (19, 11). Flipping only the
  // rows or only the columns of the mask would move both holes.
  holes.front() = holes.back() = true;
  auto opaque = px;
  for (std::size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 255;
  auto masked = opaque;
  // These are bytes 3 and 959, the alpha of the two holes. Their colours stay in the expectation,
  // so the decoder may not clear them.
  masked[3] = masked[masked.size() - 1] = 0;
  // 32-bit bitmap whose alpha bytes are all 0: the mask decides too.
  auto zero_alpha = px;
  for (std::size_t i = 3; i < zero_alpha.size(); i += 4) zero_alpha[i] = 0;

  const struct {
    const char* what;
    std::string bytes;
    std::vector<std::uint8_t> want;
  } cases[] = {
      {"png", png, px},
      {"png without alpha", test_support::png_file(px, 20, 12, 0, 0, /*without_alpha=*/true), opaque},
      {"ico with a png", test_support::ico_file({{20, 12, png}}), px},
      {"ico with a 32-bit bitmap", test_support::ico_file({{20, 12, test_support::bmp_image(px, 20, 12, 32)}}), px},
      {"ico with a 24-bit bitmap and mask",
       test_support::ico_file({{20, 12, test_support::bmp_image(px, 20, 12, 24, holes), 24}}), masked},
      {"ico with a 32-bit bitmap without alpha",
       test_support::ico_file({{20, 12, test_support::bmp_image(zero_alpha, 20, 12, 32, holes)}}), masked},
      {"ico with a 32-bit bitmap with BITFIELDS masks",
       test_support::ico_file({{20, 12, [&] {
                                  auto b = test_support::bmp_image(px, 20, 12, 32);
                                  b[16] = 3;  // BI_BITFIELDS: red, green and blue masks after the header
                                  // The explicit length keeps the zero bytes, at which a plain C
                                  // string would end. Offset 40 is right behind the bitmap header
                                  // and before the pixels.
                                  return b.insert(40, std::string("\0\0\xFF\0\0\xFF\0\0\xFF\0\0\0", 12));
                                }()}}),
       px},
      {"the largest image of several",
       test_support::ico_file({{8, 8, test_support::png_file(rgba_pixels(8, 8, 0xFF0000FF), 8, 8)},
                               {20, 12, test_support::bmp_image(px, 20, 12, 32)},
                               {12, 12, test_support::png_file(rgba_pixels(12, 12, 0x00FF00FF), 12, 12)}}),
       px},
  };
  for (const auto& c : cases) {
    auto image = decode_icon_rgba(span_of(c.bytes));
    // A failure has to leave the test here, because the lines below dereference the image.
    ASSERT_TRUE(image) << c.what << ": " << image.error();
    EXPECT_EQ(image->width, 20u) << c.what;
    EXPECT_EQ(image->height, 12u) << c.what;
    EXPECT_EQ(image->pixels, c.want) << c.what;
  }
}

TEST(IconDecode, BadInputFailsWithTheDecodersText) {
  const auto good = test_support::png_file(rgba_pixels(16, 16, 0x336699FF), 16, 16);
  std::string past_end = test_support::ico_file({{16, 16, good}});
  // Offset 18 is the 6-byte file header plus 12 bytes into the first entry, where the low byte of
  // the data offset stands.
  past_end[18] = '\x7F';  // the entry's offset, far beyond the file
  // A 0 in the directory stands for 256, so the entry itself is within bounds. The PNG inside
  // declares 512x512 over one real pixel, which shows that its own header is checked too.
  std::string huge_entry = test_support::ico_file({{0, 0, test_support::png_file(rgba_pixels(1, 1, 0), 1, 1, 512, 512)}});
  const struct {
    const char* what;
    std::string bytes;
    std::string error;  // start of the text
  } cases[] = {
      {"the four ICO bytes alone", std::string("\0\0\1\0", 4), "the ICO header is cut short"},
      {"an ICO without entries", std::string("\0\0\1\0\0\0", 6), "the ICO file holds no image"},
      {"an ICO whose directory is cut", std::string("\0\0\1\0\2\0", 6) + std::string(20, '\0'),
       "the ICO directory is cut short"},
      {"an entry offset past the end", past_end, "ICO image 0 lies outside the file"},
      {"an ICO image over 256x256", huge_entry, "ICO image 0 declares 512x512 pixels, more than 256x256"},
      {"a truncated PNG", good.substr(0, good.size() - 30), "the PNG data is broken or cut short"},
      {"a PNG cut inside its header", good.substr(0, 20), "the PNG header is cut short"},
      {"a PNG of 100000x100000", test_support::png_file(rgba_pixels(1, 1, 0), 1, 1, 100000, 100000),
       "the PNG declares 100000x100000 pixels, more than the decoder may allocate (512 MiB)"},
      {"a PNG 4294967295 pixels wide", test_support::png_file(rgba_pixels(1, 1, 0), 1, 1, 0xFFFFFFFF, 0),
       "the PNG declares 4294967295x1"},
      {"a JPEG", std::string("\xFF\xD8\xFF\xE0", 4) + std::string(100, 'x'), "neither a PNG nor an ICO file"},
      {"an 8-bit bitmap only",
       test_support::ico_file({{4, 4, [] {
                                  auto b = test_support::bmp_image(rgba_pixels(4, 4, 0), 4, 4, 24);
                                  // The helper writes a 24-bit bitmap; changing the bit count in
                                  // its header makes it claim 8 bits, as the directory entry does.
                                  b[14] = 8;
                                  return b;
                                }(), 8}}),
       "the ICO file holds no image of a kind that is decoded"},
  };
  for (const auto& c : cases) {
    auto image = decode_icon_rgba(span_of(c.bytes));
    ASSERT_FALSE(image) << c.what;
    // Comparing a prefix lets a case stop early, as "the PNG declares 4294967295x1" does. A
    // message shorter than the prefix simply compares unequal.
    EXPECT_EQ(image.error().substr(0, c.error.size()), c.error) << c.what << ": " << image.error();
  }
}

// The refusal comes before any allocation: a child whose address space
// leaves no room for even one such buffer still answers with the error.
TEST(IconDecode, AHugeDeclaredSizeFailsWithoutAllocating) {
  // At four bytes a pixel this would need 40,000,000,000 bytes, and the 60000x60000 one below
  // 14,400,000,000.
  const auto bomb = test_support::png_file(rgba_pixels(1, 1, 0), 1, 1, 100000, 100000);
  const auto ico_bomb = test_support::ico_file({{0, 0, test_support::png_file(rgba_pixels(1, 1, 0), 1, 1, 60000, 60000)}});
  // Load the codecs first, as a running program has them.
  ASSERT_TRUE(decode_icon_rgba(span_of(test_support::png_file(rgba_pixels(2, 2, 0), 2, 2))));
  // The limit is set in a child because it holds for the whole process and would starve the tests
  // that follow.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::ifstream status("/proc/self/status");
    std::string line;
    unsigned long long vm_kb = 0;
    // VmSize is given in kB. The 7 skips the label, and stoull passes over the blanks and stops
    // before the unit.
    while (std::getline(status, line))
      if (line.rfind("VmSize:", 0) == 0) vm_kb = std::stoull(line.substr(7));
    const rlim_t limit = (vm_kb + 64 * 1024) * 1024;  // 64 MiB of room
    const rlimit r{limit, limit};
    ::setrlimit(RLIMIT_AS, &r);
    // Both results are judged in the child, which reports through its exit status: 0 for two
    // refusals, 3 otherwise. Leaving with _exit skips the exit handlers inherited from the test
    // program.
    auto a = decode_icon_rgba(span_of(bomb));
    auto b = decode_icon_rgba(span_of(ico_bomb));
    ::_exit(!a && !b && a.error().find("more than the decoder may allocate") != std::string::npos ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only after a normal exit, so death by a signal is ruled out
  // first.
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
