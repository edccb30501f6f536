// Media through the application's URI schemes in a real web view.
#include <gtest/gtest.h>

#include <mutex>

#include "app_core/managed_states.h"
#include "app_core/media_server/local_file_scheme.h"
#include "app_core/media_server/local_server.h"
#include "app_core/media_server/served_file.h"
#include "gtk_test_support.h"
#include "support/generated_media.h"

namespace {

using gtk_test::GtkFixture;
using nlohmann::ordered_json;


// WebKitGTK's media player loads no custom scheme (its GStreamer source
// answers http(s) and blob only), so <video> plays from the loopback media
// server; `localfile` still answers the page's own range requests.
TEST(GtkMedia, VideoPlaysFromTheMediaServerAndLocalfileAnswersRanges) {
  GtkFixture f;
  // A file larger than one answer piece, so the player has to ask for ranges.
  auto video = (f.dir.path() / "clip.mp4").string();
  // Noise hardly compresses, so the encoder really uses its rate: 16 Mbit/s over 8 seconds is
  // about 16 MB. The check below makes sure this is more than one piece.
  ASSERT_TRUE(test_support::make_media({"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=8", "-vf",
                                        "noise=alls=100:allf=t", "-c:v", "libx264", "-preset", "ultrafast", "-b:v",
                                        "16M", "-maxrate", "16M", "-bufsize", "4M", "-pix_fmt", "yuv420p", video}));
  ASSERT_GT(std::filesystem::file_size(video), app_core::media_server::kLocalFilePieceBytes);

  auto files = std::make_shared<app_core::LocalFileMap>();
  // The page receives the same token in its address, which ties its requests to this file.
  files->write([&](auto& m) { m["tok123"] = app_core::media_server::registered_file(video); });
  auto real = app_core::media_server::localfile_protocol_closure(files, {"velmora://localhost"});
  // Guards both the recorded ranges and the report, which the handlers write and the test reads.
  std::mutex mutex;
  std::vector<std::string> ranges;
  f.app().register_scheme("localfile", [&, real](const shell::App& app, shell::SchemeRequest request,
                                                 shell::SchemeResponder responder) {
    {
      // The header is read before the request is moved on, and the lock ends with this block, so
      // the real handler runs without it.
      std::lock_guard lock(mutex);
      ranges.push_back(request.header("range").value_or("(none)"));
    }
    real(app, std::move(request), std::move(responder));
  });

  std::optional<ordered_json> report;
  f.app().set_invoke_handler([&](const shell::App&, shell::InvokeMessage m, shell::Resolver r) {
    if (m.command != "report") return false;
    std::lock_guard lock(mutex);
    report = m.args;
    r.resolve(nullptr);
    return true;
  });
  shell::WindowConfig config;
  auto server = app_core::media_server::start_local_server({{"velmora://localhost"}});
  ASSERT_TRUE(server) << server.error();
  auto src = app_core::media_server::register_local_server_file(**server, video);
  config.url = "video.html?token=tok123&src=" + src;
  ASSERT_TRUE(f.app().create_window("main", config));
  ASSERT_TRUE(f.gtk->start());
  ASSERT_TRUE(f.loop_until([&] {
    // Taken anew for each check and released between turns. Held across the loop, it would block
    // the handlers that deliver the report.
    std::lock_guard lock(mutex);
    return report.has_value();
  }, std::chrono::seconds(120)));

  std::lock_guard lock(mutex);
  std::string seen;
  for (const auto& r : ranges) seen += r + "; ";
  ASSERT_FALSE(report->contains("error")) << report->dump() << " ranges: " << seen;
  EXPECT_NEAR((*report)["duration"].get<double>(), 8.0, 0.2);
  EXPECT_EQ((*report)["width"], 640);
  EXPECT_NEAR((*report)["seekedAt"].get<double>(), 5.6, 0.5);
  EXPECT_EQ((*report)["fetchStatus"], 206);
  // Both ends of a byte range count, so 1000 to 1999 is 1000 bytes; 206 is the status for partial
  // content.
  EXPECT_EQ((*report)["fetchLength"], 1000);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. The
  // total after the slash depends on the encoder and is left open.
  EXPECT_EQ((*report)["fetchRange"].get<std::string>().rfind("bytes 1000-1999/", 0), 0u);
  // The request reached the scheme handler with its range header intact.
  EXPECT_NE(std::find(ranges.begin(), ranges.end(), "bytes=1000-1999"), ranges.end()) << seen;
}

}  // namespace
