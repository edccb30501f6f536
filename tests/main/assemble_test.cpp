// The windowed face as `run` assembles it, in-process on the headless shell:
// the start-up registrations that only work when wired to each other.
#include <gtest/gtest.h>

#include <chrono>

#include "app_context/context.h"
#include "app_context/manifests.h"
#include "app_context/ui_assets.h"
#include "app_core/content_windows.h"
#include "app_core/managed_states.h"
#include "main/assemble.h"
#include "shell/headless.h"
#include "support/loopback_http.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

TEST(Assemble, RegistrationOrderAndTheMaximisedMainWindow) {
  auto context = app_context::build_context(app_context::embedded_web_assets());
  ASSERT_TRUE(context) << context.error();
  test_support::TempDir home;
  shell::HeadlessApp headless(velmora::shell_config(*context), shell::Paths::under(home.path()));
  const auto& app = headless.app();
  ASSERT_TRUE(velmora::assemble_windowed_app(*context, app, {"velmora"}));

  // single instance, the system's plug-ins, the schemes, the states, the
  // setup hook before the command handler
  std::vector<std::string> expected = {
      "single instance",
      "plugin llm",
      "plugin finder-ext",
      "plugin velm-pet",
      "scheme localfile",
      "scheme videoproxy",
      "state app_core::ProxyUrlMap",
      "state app_core::LocalFileMap",
      "state app_core::LocalServerState",
      "state app_core::screen_capture::ScreenCaptureState",
      "state app_core::scap_capture::ScapCaptureState",
      "state app_core::scap_audio_capture::ScapAudioCaptureState",
      "state app_core::cli::CLIArgsState",
      "plugin oauth",
      "state shell::PageListeners",
      "plugin event",
  };
  // Then the shell's groups and stock plug-ins this build does not have.
  for (const auto& name : app_context::stock_plugin_names())
    if (name != "oauth" && name != "event") expected.push_back("plugin " + name);
  for (const char* last : {"setup hook", "invoke handler", "permission check", "scheme velmora", "scheme asset"})
    expected.push_back(last);
  EXPECT_EQ(app.registrations(), expected);

  // A granted call to one of them is answered, naming the plug-in and the command.
  auto reply = app.invoke(shell::InvokeMessage::from_wire("plugin:app|app_show")).wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(reply);
  ASSERT_FALSE(*reply);
  EXPECT_EQ(reply->error(), "plugin `app`: command `app_show` is not available in this build");

  // The main window opens maximised, as configured; the next content window
  // gets the size given beside a maximised window.
  auto main = app.window("main");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->is_maximized().value_or(false), true);
  auto next = app_core::build_content_window(app, std::nullopt);
  ASSERT_TRUE(next) << next.error();
  auto record = headless.window_record(next->label());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->config.width, 1100);
  EXPECT_EQ(record->config.height, 760);

  // Both show the application's own icon: a valid, opaque-centred picture
  // with see-through corners.
  for (const auto& label : {std::string("main"), next->label()}) {
    auto icon = headless.window_record(label)->window_icon;
    ASSERT_TRUE(icon) << label;
    EXPECT_TRUE(shell::check_window_icon(*icon)) << label;
    EXPECT_EQ(*icon, *app.default_window_icon());
    auto alpha = [&](unsigned x, unsigned y) { return icon->rgba[(std::size_t{y} * icon->width + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(icon->width / 2, icon->height / 2), 255);
  }
}

TEST(Assemble, ProxyTokenOfTheManagedMapReachesTheScheme) {
  auto context = app_context::build_context(app_context::embedded_web_assets());
  ASSERT_TRUE(context) << context.error();
  test_support::TempDir home;
  shell::HeadlessApp headless(velmora::shell_config(*context), shell::Paths::under(home.path()));
  const auto& app = headless.app();
  ASSERT_TRUE(velmora::assemble_windowed_app(*context, app, {"velmora"}));

  auto request = [&](const std::string& token) {
    shell::SchemeRequest r;
    r.uri = "videoproxy://localhost/" + token;
    auto answer = app.dispatch_scheme_request("videoproxy", r).wait_for(60s);
    EXPECT_TRUE(answer.has_value());
    return answer ? *answer : shell::SchemeResponse{};
  };
  EXPECT_EQ(request("tok-1").status, 404);
  // What a command registers in the managed map, the next request finds:
  // the scheme holds the same map object. (Nothing listens on port 9 of
  // 127.0.0.1, so the fetch itself fails.)
  app.state<app_core::ProxyUrlMap>()->write([](auto& m) { m["tok-1"] = "http://127.0.0.1:9/v.mp4"; });
  auto found = request("tok-1");
  EXPECT_EQ(found.status, 502);
  EXPECT_EQ(found.body.rfind("Proxy Error: ", 0), 0u) << found.body;
}

// Local files: with the media server started as `run` starts it, a
// registration gives its URL and the server serves the bytes; without it,
// the `localfile` scheme serves them.
TEST(Assemble, LocalFilesReachTheMediaServerOrTheLocalfileScheme) {
  auto context = app_context::build_context(app_context::embedded_web_assets());
  ASSERT_TRUE(context) << context.error();
  test_support::TempDir dir;
  test_support::write_file(dir / "clip.mp4", "local bytes");
  for (bool with_server : {true, false}) {
    SCOPED_TRACE(with_server);
    shell::HeadlessApp headless(velmora::shell_config(*context), shell::Paths::under(dir / (with_server ? "a" : "b")));
    const auto& app = headless.app();
    ASSERT_TRUE(velmora::assemble_windowed_app(*context, app, {"velmora"},
                                               with_server ? velmora::start_local_media_server() : nullptr));
    auto reply = app.invoke(shell::InvokeMessage::from_wire("register_local_file", {{"filePath", (dir / "clip.mp4").string()}}))
                     .wait_for(60s);
    ASSERT_TRUE(reply && *reply);
    const std::string url = (**reply).value().get<std::string>();
    if (with_server) {
      const auto port = app.state<app_core::LocalServerState>()->server->port;
      ASSERT_EQ(url.rfind("http://127.0.0.1:" + std::to_string(port) + "/video/", 0), 0u) << url;
      auto answer = test_support::http_exchange(port, "GET " + url.substr(url.find("/video/")) + " HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "local bytes");
    } else {
      EXPECT_FALSE(app.state<app_core::LocalServerState>()->server);
      ASSERT_EQ(url.rfind("localfile://localhost/", 0), 0u) << url;
      shell::SchemeRequest r;
      r.uri = url;
      auto answer = app.dispatch_scheme_request("localfile", r).wait_for(60s);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->body, "local bytes");
    }
  }
}

}  // namespace
