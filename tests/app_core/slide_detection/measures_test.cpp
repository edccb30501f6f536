// The picture measures on pictures written here (PNG and JPEG).
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "app_core/slide_detection/measures.h"
#include "support/declared_picture.h"
#include "support/rendered_text.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace sd = app_core::slide_detection;

namespace {

// Gives each test its own temporary directory, because the measures take a file path and so must
// read and decode real picture files.
class Measures : public ::testing::Test {
 protected:
  // The extension in name picks the codec. A failed write marks the test as failed but still
  // returns the path, so the caller carries on.
  fs::path write(const std::string& name, const cv::Mat& img) {
    fs::path p = dir_.path() / name;
    EXPECT_TRUE(cv::imwrite(p.string(), img));
    return p;
  }
  // Brightness falling steadily from left to right (or rising).
  static cv::Mat ramp(int w, int h, bool falling) {
    cv::Mat img(h, w, CV_8UC3);
    for (int x = 0; x < w; ++x) {
      // Dividing by w - 1 makes the ramp reach both 0 and 255, so w must be at least 2. With w =
      // 320 and falling, column 0 gets 255 and column 319 gets 0.
      auto v = static_cast<uint8_t>(255.0 * (falling ? w - 1 - x : x) / (w - 1));
      img.col(x).setTo(cv::Scalar(v, v, v));
    }
    return img;
  }
  test_support::TempDir dir_{"velmora-slide-measures"};
};

TEST_F(Measures, UnreadableAndTooSmallPicturesGiveNothing) {
  // The name says JPEG but the content is text, so the measures have to cope with a failed decode.
  test_support::write_file(dir_.path() / "note.jpg", "plain text, not a picture");
  test_support::write_file(dir_.path() / "huge.png", test_support::png_declaring(20000, 20000));
  // cv::Mat takes rows before columns: narrow.png is 31 wide and 200 high, low.png the reverse.
  // Each falls one pixel short of the 32 minimum on a single side, so both sides are checked.
  const fs::path cases[] = {
      dir_.path() / "missing.png",
      dir_.path() / "note.jpg",
      dir_.path() / "huge.png",  // declares far more pixels than are read
      write("narrow.png", cv::Mat(200, 31, CV_8UC3, cv::Scalar(10, 200, 30))),
      write("low.png", cv::Mat(31, 200, CV_8UC3, cv::Scalar(10, 200, 30))),
  };
  for (const auto& p : cases) {
    EXPECT_FALSE(sd::compute_dhash(p)) << p;
    EXPECT_FALSE(sd::edge_density(p)) << p;
    EXPECT_FALSE(sd::measure_picture(p, true)) << p;
  }
  // The smallest picture measured: 32 x 32.
  auto tiny = write("tiny.png", ramp(32, 32, true));
  EXPECT_TRUE(sd::compute_dhash(tiny));
  EXPECT_TRUE(sd::edge_density(tiny));
}

TEST_F(Measures, KnownPicturesGiveKnownValues) {
  struct Case {
    const char* name;
    cv::Mat img;
    uint64_t hash;
    bool edges;
  };
  // Brightness falling to the right is expected to set all 64 hash bits; rising or even brightness
  // sets none.
  const Case cases[] = {
      {"plain.png", cv::Mat(180, 320, CV_8UC3, cv::Scalar(40, 90, 200)), 0, false},
      {"falling.png", ramp(320, 180, true), ~uint64_t{0}, false},
      {"rising.png", ramp(320, 180, false), 0, false},
      {"falling.jpg", ramp(1920, 1080, true), ~uint64_t{0}, false},
  };
  for (const auto& c : cases) {
    auto p = write(c.name, c.img);
    // An empty result is unequal to any value, so an expected 0 also proves that the picture was
    // measured.
    EXPECT_EQ(sd::compute_dhash(p), c.hash) << c.name;
    EXPECT_EQ(sd::edge_density(p), 0.0) << c.name;
  }
  // Sharp vertical stripes: edges all over the centre.
  cv::Mat stripes(180, 320, CV_8UC3, cv::Scalar(0, 0, 0));
  // Stripes 8 pixels wide, repeated every 16, put a black-white border at every eighth column.
  for (int x = 0; x < 320; x += 16) stripes.colRange(x, x + 8).setTo(cv::Scalar(255, 255, 255));
  auto density = sd::edge_density(write("stripes.png", stripes));
  ASSERT_TRUE(density);
  EXPECT_GT(*density, 0.3);
  EXPECT_LE(*density, 1.0);
}

TEST_F(Measures, OnlyTheCentreCounts) {
  cv::Mat base(1080, 1920, CV_8UC3);
  // Noise gives the centre detail everywhere, so the hash, edges and mean all have something to
  // measure.
  cv::randu(base, cv::Scalar::all(0), cv::Scalar::all(255));
  cv::Mat framed = base.clone();
  // Everything outside the centre rectangle (192,108)-(1727,971) repainted.
  framed.colRange(0, 192).setTo(cv::Scalar(0, 0, 255));
  // The margins are a tenth of each side, 192 of 1920 and 108 of 1080. Range ends are exclusive,
  // so column 1728 is the first one right of the centre.
  framed.colRange(1728, 1920).setTo(cv::Scalar(255, 0, 0));
  framed.rowRange(0, 108).setTo(cv::Scalar(0, 255, 0));
  framed.rowRange(972, 1080).setTo(cv::Scalar(255, 255, 255));
  // PNG is lossless, which keeps the centres identical. JPEG could let the repainted border alter
  // pixels inside.
  auto a = write("base.png", base), b = write("framed.png", framed);
  EXPECT_EQ(sd::compute_dhash(a), sd::compute_dhash(b));
  EXPECT_EQ(sd::edge_density(a), sd::edge_density(b));
  auto ma = sd::measure_picture(a, false), mb = sd::measure_picture(b, false);
  ASSERT_TRUE(ma && mb);
  EXPECT_EQ(ma->mean_rgb, mb->mean_rgb);
  // Passing false as the second argument leaves edges unset.
  EXPECT_FALSE(ma->edges);
  // A change inside the centre does count.
  cv::Mat inside = base.clone();
  // Covers columns 300 to 999 and rows 200 to 699, wholly within the centre.
  inside(cv::Rect(300, 200, 700, 500)).setTo(cv::Scalar(0, 0, 0));
  EXPECT_NE(sd::compute_dhash(write("inside.png", inside)), sd::compute_dhash(a));
}

TEST_F(Measures, MeanColourTellsPlainSlidesApart) {
  // OpenCV stores blue first, so Scalar(0, 0, 255) is red, while mean_rgb has red at index 0 and
  // blue at index 2.
  auto red = sd::measure_picture(write("red.png", cv::Mat(90, 160, CV_8UC3, cv::Scalar(0, 0, 255))), true);
  auto blue = sd::measure_picture(write("blue.png", cv::Mat(90, 160, CV_8UC3, cv::Scalar(255, 0, 0))), true);
  ASSERT_TRUE(red && blue);
  EXPECT_EQ(red->dhash, blue->dhash);  // the hash alone cannot tell them apart
  EXPECT_NEAR(red->mean_rgb[0], 255, 0.5);
  EXPECT_NEAR(blue->mean_rgb[2], 255, 0.5);
  EXPECT_EQ(sd::hash_distance(0, ~uint64_t{0}), 64);
  // The distance counts differing bits: 1011 and 0001 differ in two places.
  EXPECT_EQ(sd::hash_distance(0b1011, 0b0001), 2);
}

// Light pages keep a thumbnail fine enough to see a line of text: one more
// line, or one line rewritten, is far above the text-change share at the
// usual slide sizes, while the same page through a lossy codec stays below
// it. Colour and dark pictures are no pages.
TEST_F(Measures, LightPagesSeeALineOfText) {
  const std::vector<std::string> base{"Sorting algorithms", "Insertion sort works in place",
                                      "Merge sort splits the list in halves"};
  for (const auto& [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}, std::pair{854, 480}}) {
    const std::string tag = std::to_string(w) + "x" + std::to_string(h);
    // Draws the lines, saves them under the size tag plus name, and measures the file. The tag
    // keeps the three sizes from overwriting each other.
    auto page = [&](const std::string& name, const std::vector<std::string>& lines) {
      std::vector<test_support::TextLine> drawn;
      for (std::size_t i = 0; i < lines.size(); ++i)
        drawn.push_back({lines[i], w / 12, h / 8 + static_cast<int>(i) * h / 9, i == 0 ? h / 12 : h / 18});
      const fs::path p = dir_.path() / (tag + name + ".png");
      EXPECT_TRUE(test_support::render_text_image(p, drawn, w, h));
      return sd::measure_picture(p, false);
    };
    auto more = base, rewritten = base;
    more.push_back("Quick sort picks a pivot");
    // The line count and the opening words stay the same, so only the rest of one line differs.
    rewritten[2] = "Merge sort joins sorted runs";
    const auto a = page("a", base), b = page("b", more), c = page("c", rewritten);
    ASSERT_TRUE(a && b && c && a->page && b->page && c->page) << tag;
    // Real changes must exceed three times the threshold and codec noise stay within a quarter of
    // it, leaving a factor of twelve between them.
    EXPECT_GT(sd::page_difference(*a->page, *b->page), 3 * sd::kPageTextChange) << tag << ": one more line";
    EXPECT_GT(sd::page_difference(*a->page, *c->page), 3 * sd::kPageTextChange) << tag << ": a line rewritten";
    // Re-encodes the a.png that the page lambda saved, so any difference comes from JPEG
    // compression alone.
    const auto jpeg = write(tag + "a.jpg", cv::imread((dir_.path() / (tag + "a.png")).string()));
    const auto noisy = sd::measure_picture(jpeg, false);
    ASSERT_TRUE(noisy && noisy->page) << tag;
    EXPECT_LE(sd::page_difference(*a->page, *noisy->page), sd::kPageTextChange / 4) << tag << ": the same page";
  }
  // A full red channel is not enough for a page, nor is even dark grey; near-white without any
  // text is.
  EXPECT_FALSE(sd::measure_picture(write("red.png", cv::Mat(90, 160, CV_8UC3, cv::Scalar(0, 0, 255))), false)->page);
  EXPECT_FALSE(sd::measure_picture(write("dark.png", cv::Mat(90, 160, CV_8UC3, cv::Scalar(40, 40, 40))), false)->page);
  EXPECT_TRUE(sd::measure_picture(write("white.png", cv::Mat(90, 160, CV_8UC3, cv::Scalar(250, 250, 250))), false)->page);
}

}  // namespace
