// A real browser plays and seeks generated media through the media server:
// headless Chromium loads a page from another loopback origin whose <video>
// points at a registered MP4, seeks to the middle once the metadata is in,
// and reports the outcome to the page's server. A script the page server
// holds back until that report keeps the page loading meanwhile, since
// `--dump-dom` ends the browser once the page has loaded.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>

#include "app_core/media_server/local_server.h"
#include "runtime/log.h"
#include "support/generated_media.h"
#include "support/temp_dir.h"

namespace {

using namespace app_core::media_server;
using test_support::TempDir;
namespace fs = std::filesystem;

std::string page_for(const std::string& media_url) {
  return R"(<!DOCTYPE html><html><head><title>player</title></head><body>
<video id="v" muted preload="metadata" src=")" +
         media_url + R"("></video>
<pre id="result">WAITING</pre>
<script>
const v = document.getElementById("v");
const out = document.getElementById("result");
let seeked = false;
const report = (text) => { out.textContent = text; fetch("/report?state=" + encodeURIComponent(text)); };
v.addEventListener("loadedmetadata", () => { v.currentTime = v.duration / 2; });
v.addEventListener("seeked", () => {
  report("SEEKED " + v.currentTime.toFixed(1) + " OF " + v.duration.toFixed(1));
});
v.addEventListener("error", () => { report("ERROR " + (v.error && v.error.code)); });
</script>
<script src="/hold"></script></body></html>)";
}

TEST(Browser, ChromiumPlaysAndSeeksAGeneratedMp4) {
  if (!fs::exists("/usr/bin/chromium") || !fs::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "chromium or ffmpeg missing";
  TempDir dir;
  const fs::path clip = dir / "clip.mp4";
  // Twenty seconds with a key frame every second, the index at the front.
  std::string made = test_support::command_output(
      "ffmpeg -nostdin -v error -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440 -t 20 "
      "-c:v libx264 -preset ultrafast -g 25 -b:v 3M -pix_fmt yuv420p -c:a aac -movflags +faststart -y '" +
      clip.string() + "' 2>&1");
  ASSERT_TRUE(fs::exists(clip)) << made;

  logging::reset_logger_for_tests();
  ASSERT_TRUE(logging::install_file_logger((dir / "server.log").string(), logging::Filter::parse("info")));
  auto server = start_local_server({{}, {}, 0});
  ASSERT_TRUE(server) << server.error();
  const std::string media_url = register_local_server_file(**server, clip.string());

  // The page comes from another loopback origin (its own port).
  std::mutex mutex;
  std::condition_variable reported;
  std::string state;
  httplib::Server pages;
  pages.Get("/", [&](const httplib::Request&, httplib::Response& res) { res.set_content(page_for(media_url), "text/html"); });
  pages.Get("/report", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    state = req.get_param_value("state");
    reported.notify_all();
    res.set_content("", "text/plain");
  });
  pages.Get("/hold", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(mutex);
    reported.wait_for(lock, std::chrono::seconds(40), [&] { return !state.empty(); });
    res.set_content("", "text/javascript");
  });
  const int page_port = pages.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { pages.listen_after_bind(); });

  const std::string dom = test_support::command_output(
      "timeout 60 /usr/bin/chromium --headless --no-sandbox --disable-gpu --disable-background-networking "
      "--no-first-run --mute-audio --user-data-dir='" +
      (dir / "profile").string() + "' --dump-dom 'http://127.0.0.1:" + std::to_string(page_port) + "/' 2>/dev/null");
  pages.stop();
  serving.join();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(state, m, std::regex(R"(SEEKED ([0-9.]+) OF ([0-9.]+))")))
      << state << "\n" << dom << test_support::read_file(dir / "server.log");
  const double at = std::stod(m[1]), duration = std::stod(m[2]);
  EXPECT_NEAR(duration, 20.0, 0.2);
  EXPECT_GE(at, duration / 2 - 0.5);

  // The seek went out as a range that starts inside the file.
  const std::string log = test_support::read_file(dir / "server.log");
  std::smatch r;
  bool inner_range = false;
  for (auto it = log.cbegin(); std::regex_search(it, log.cend(), r, std::regex(R"(Range: bytes (\d+)-(\d+)/(\d+))"));
       it = r.suffix().first) {
    if (std::stoull(r[1]) > 0) inner_range = true;
  }
  EXPECT_TRUE(inner_range) << log;
  logging::reset_logger_for_tests();
}

}  // namespace
