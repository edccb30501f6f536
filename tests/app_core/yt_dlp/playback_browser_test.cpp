// The whole road in a real browser: Debian's yt-dlp fetches an HEVC video
// served on 127.0.0.1 into the playback cache, the copy is converted to
// H.264, the media server serves it, and headless Chromium decodes it.
#include <gtest/gtest.h>

#include "app_core/media_server/local_server.h"
#include "app_core/yt_dlp/playback.h"
#include "fixture.h"
#include "support/headless_chromium.h"
#include "support/static_http_server.h"

using namespace app_core::yt_dlp;
using namespace ytdlp_test;

TEST(PlaybackBrowser, ADownloadedHevcVideoPlaysInChromium) {
  if (!test_support::chromium_present()) GTEST_SKIP() << "chromium missing";
  TempDir dir;
  const fs::path hevc = dir / "hevc.mp4";
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=2", "-f",
                                        "lavfi", "-i", "sine=duration=2", "-shortest", "-c:v", "libx265",
                                        "-x265-params", "log-level=error", "-pix_fmt", "yuv420p", "-c:a", "aac",
                                        hevc.string()}));
  test_support::StaticHttpServer site;
  site.serve_file("/bilibili.com/BVbrowser01/clip.mp4", hevc, "video/mp4");
  site.start();

  YtdlpContext ctx = test_context(dir / "data");
  ctx.cache_root = [&]() -> runtime::Result<fs::path> { return dir / "cache"; };
  for (std::string* source : {&ctx.settings.cdn_base, &ctx.settings.mirror_base, &ctx.settings.github_base,
                              &ctx.settings.ytdlp_checksum_url, &ctx.settings.deno_checksum_url})
    *source = "http://127.0.0.1:9";
  write_script(dir / "data" / "libs" / "deno", "echo deno 1\n");
  install_real_ytdlp(dir / "data");

  auto path = ytdlp_download_for_playback(ctx, site.url("/bilibili.com/BVbrowser01/clip.mp4"), std::nullopt,
                                          std::nullopt, std::nullopt);
  ASSERT_TRUE(path) << path.error();
  const auto streams = test_support::probe(*path)["streams"];
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams[0]["codec_name"], "h264");

  auto server = app_core::media_server::start_local_server({{}, {}, 0});
  ASSERT_TRUE(server) << server.error();
  const std::string media_url = app_core::media_server::register_local_server_file(**server, *path);
  const auto page = test_support::report_from_page(R"(<video id="v" muted preload="auto" src=")" + media_url +
                                                       R"("></video>
<script>
const v = document.getElementById("v");
v.addEventListener("loadeddata", () => report("PLAYED " + v.videoWidth + "x" + v.videoHeight));
v.addEventListener("error", () => report("ERROR " + (v.error && v.error.code)));
</script>)",
                                                   dir / "profile");
  EXPECT_EQ(page.state, "PLAYED 320x240") << page.dom;
}
