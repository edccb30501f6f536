// HLS playlist URLs as text: recognition, pairing, heights, and the master
// playlist that binds a video and an audio playlist.
#include <gtest/gtest.h>

#include "app_core/net/hls.h"

using namespace app_core::net;

namespace {

TEST(Hls, IsM3u8Url) {
  struct Case {
    const char* url;
    bool yes;
  } cases[] = {
      {"/hls/index.m3u8", true},      {"/hls/index.m3u8?token=1", true}, {"/next?u=a.m3u8?x", true},
      {"/hls/index.m3u8#t=10", false}, {"/hls/INDEX.M3U8", false},       {"/hls/index.m3u8/", false},
      {"/hls/index.m3u8x", false},     {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_m3u8_url(c.url), c.yes) << c.url;
}

TEST(Hls, SeparateUrlsAndPicking) {
  EXPECT_FALSE(are_separate_hls_urls(std::nullopt, "v.m3u8"));
  EXPECT_FALSE(are_separate_hls_urls("a.m3u8", std::nullopt));
  EXPECT_FALSE(are_separate_hls_urls("same.m3u8", "same.m3u8"));
  EXPECT_FALSE(are_separate_hls_urls("audio.mp4", "v.m3u8"));
  EXPECT_TRUE(are_separate_hls_urls("A.m3u8", "a.m3u8"));
  EXPECT_EQ(pick_better_hls_url("v_720p.m3u8", "a_1080p.m3u8"), "a_1080p.m3u8");
  EXPECT_EQ(pick_better_hls_url("v_1080p.m3u8", "a_720p.m3u8"), "v_1080p.m3u8");
  EXPECT_EQ(pick_better_hls_url("v.m3u8", "a.m3u8"), "v.m3u8");
  EXPECT_EQ(pick_better_hls_url("v_720p.m3u8", "a_720p.m3u8"), "v_720p.m3u8");
  EXPECT_EQ(pick_better_hls_url("v_720p.m3u8", std::nullopt), "v_720p.m3u8");
}

TEST(Hls, ResolutionFromUrl) {
  struct Case {
    std::string url;
    int height;
  } cases[] = {
      {"/1280x720/v_480p.m3u8", 480},
      {"/1280x720/index.m3u8", 720},
      {"/1080p60/index.m3u8", 1080},
      {"/index.m3u8", 0},
      {"/99999999999p/1280x720.m3u8", 0},
      {"/\xD9\xA7\xD9\xA2\xD9\xA0p/1280x720.m3u8", 0},  // Arabic-Indic digits: matched, unreadable
      {"/v_0720p.m3u8", 720},
  };
  for (const auto& c : cases) EXPECT_EQ(resolution_from_url(c.url), c.height) << c.url;
}

TEST(Hls, CombinedPlaylistAttributes) {
  struct Case {
    std::string video;
    std::string bandwidth, resolution, codec;
  } cases[] = {
      {"https://c/v/720p_1500/i.m3u8", "1500000", "1280x720", "avc1.64001E"},
      {"https://c/v/540p_900/i.m3u8", "900000", "960x540", "avc1.64001E"},
      {"https://c/v/480p_800/i.m3u8", "800000", "854x480", "avc1.64001E"},
      {"https://c/v/1440p_9000/i.m3u8", "9000000", "2560x1440", "avc1.64001E"},
      {"https://c/v/99999999999p_2000/i.m3u8", "2000000", "1920x1080", "avc1.64001E"},
      {"https://c/v/2160p_99999999999/i.m3u8", "5000000", "3840x2160", "avc1.64001E"},
      {"https://c/hevc/720p_1500/i.m3u8", "1500000", "1280x720", "avc1.64001E"},
      {"https://c/v/0854x0480/i.m3u8", "2500000", "854x480", "avc1.64001E"},
      {"https://c/v/i.m3u8?q=0x1", "1000000", "0x1", "avc1.64001E"},
      {"https://c/v/720p/i.m3u8", "8000000", "1920x1080", "avc1.64001E"},
      {"https://c/hevc/i.m3u8", "8000000", "1920x1080", "hvc1.1.6.L150.B0"},
      {"https://c/hvc1/i.m3u8", "8000000", "1920x1080", "hvc1.1.6.L150.B0"},
      {"https://c/v/i.m3u8", "8000000", "1920x1080", "avc1.64001E"},
      {"https://c/479/1x479/i.m3u8", "1000000", "1x479", "avc1.64001E"},
      {"https://c/1x480/i.m3u8", "2500000", "1x480", "avc1.64001E"},
      {"https://c/1x719/i.m3u8", "2500000", "1x719", "avc1.64001E"},
      {"https://c/1x720/i.m3u8", "5000000", "1x720", "avc1.64001E"},
      {"https://c/1x1079/i.m3u8", "5000000", "1x1079", "avc1.64001E"},
      {"https://c/1x1080/i.m3u8", "8000000", "1x1080", "avc1.64001E"},
      {"https://c/1x2159/i.m3u8", "8000000", "1x2159", "avc1.64001E"},
      {"https://c/1x2160/i.m3u8", "25000000", "1x2160", "avc1.64001E"},
  };
  for (const auto& c : cases) {
    std::string want = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n\n"
                       "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"audio\",NAME=\"Main Audio\",DEFAULT=YES,AUTOSELECT=YES,"
                       "URI=\"https://c/a_1080p_9/a.m3u8\"\n\n"
                       "#EXT-X-STREAM-INF:BANDWIDTH=" + c.bandwidth + ",RESOLUTION=" + c.resolution +
                       ",AUDIO=\"audio\",CODECS=\"" + c.codec + ",mp4a.40.2\"\n" + c.video + "\n";
    EXPECT_EQ(build_combined_hls_playlist(c.video, "https://c/a_1080p_9/a.m3u8"), want) << c.video;
  }
}

TEST(Hls, CombinedPlaylistCannotBeBrokenOutOf) {
  std::string text = build_combined_hls_playlist("https://v/i.m3u8\n#EXT-X-ENDLIST", "https://a/\"x\r\ny.m3u8");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8);
  EXPECT_NE(text.find("URI=\"https://a/%22x%0D%0Ay.m3u8\""), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("https://v/i.m3u8%0A#EXT-X-ENDLIST\n")) << text;
}

}  // namespace
