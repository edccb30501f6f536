// The windowed face as `run` assembles it, in-process on the headless shell:
// the start-up registrations that only work when wired to each other.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "app_context/context.h"
#include "app_context/manifests.h"
#include "app_context/ui_assets.h"
#include "app_core/content_windows.h"
#include "app_core/managed_states.h"
#include "main/assemble.h"
#include "main/stock_plugins.h"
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
      "state shell::PageListeners",
      "plugin event",
      // the stock plug-ins in their order
      "plugin os",
      "plugin fs",
      "plugin http",
      "plugin dialog",
      "plugin shell",
      "plugin opener",
      "plugin store",
      "plugin deep-link",
      "plugin process",
      "plugin oauth",
      "plugin notification",
      "plugin clipboard-next",
      "plugin window-state",
      "plugin autostart",
      "plugin cli",
  };
  // Then the shell's groups this build does not have; the updater and global
  // shortcuts wait for the setup step.
  for (const auto& name : app_context::stock_plugin_names())
    if (std::find(expected.begin(), expected.end(), "plugin " + name) == expected.end() && name != "updater" &&
        name != "global-shortcut")
      expected.push_back("plugin " + name);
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

// The stock plug-ins carry the settings they were added with; those that
// change the desktop's behaviour reach the shell's own settings, and a
// command of one this build lacks is answered clearly.
TEST(Assemble, StockPluginsCarryTheirSettingsAndAnswerClearly) {
  auto context = app_context::build_context(app_context::embedded_web_assets());
  ASSERT_TRUE(context) << context.error();
  test_support::TempDir home;
  const auto config = velmora::shell_config(*context);
  shell::HeadlessApp headless(config, shell::Paths::under(home.path()));
  const auto& app = headless.app();
  ASSERT_TRUE(velmora::assemble_windowed_app(*context, app, {"velmora"}));

  const auto& plugins = context->config.plugins;
  const nlohmann::json empty = nlohmann::json::object();
  struct Case {
    std::string name;
    nlohmann::json settings;
  };
  const Case cases[] = {
      {"os", empty},
      {"fs", empty},
      {"http", empty},
      {"dialog", empty},
      {"shell", empty},
      {"opener", empty},
      {"store", empty},
      {"deep-link", plugins.at("deep-link")},
      {"process", empty},
      {"oauth", plugins.at("oauth")},
      {"notification", empty},
      {"clipboard-next", empty},
      {"window-state",
       {{"stateFlags", {"size", "position", "maximized", "visible", "decorations", "fullscreen"}},
        {"filename", ".window-state.json"}}},
      {"autostart", {{"args", nlohmann::json::array()}}},
      {"cli", plugins.at("cli")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(app.plugin_settings(c.name), c.settings);
  }
  EXPECT_EQ(app.plugin_settings("updater"), std::nullopt);  // not before the setup step

  // What the shell applies: every kind of window state, in its default file,
  // and the desktop schemes of the deep-link settings.
  EXPECT_EQ(config.window_state.kinds, shell::kAllWindowStateKinds);
  EXPECT_EQ(config.window_state.file, ".window-state.json");
  EXPECT_EQ(config.deep_link_schemes, (std::vector<std::string>{"velmora-desktop", "velm"}));

  // A page-facing command of a stock plug-in without code here, and one
  // that a plug-in built only in part (the sign-in server's `cancel` is
  // built, its `start` is not) lacks: the same clear answer.
  for (const auto& [command, answer] : {
           std::pair{"plugin:os|platform", "plugin `os`: command `platform` is not available in this build"},
           std::pair{"plugin:oauth|start", "plugin `oauth`: command `start` is not available in this build"},
       }) {
    SCOPED_TRACE(command);
    auto reply = app.invoke(shell::InvokeMessage::from_wire(command)).wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), answer);
  }
  // The built command still answers for itself.
  auto cancel = app.invoke(shell::InvokeMessage::from_wire("plugin:oauth|cancel", {{"port", 9u}}))
                    .wait_for(std::chrono::seconds(10));
  ASSERT_TRUE(cancel);
  ASSERT_FALSE(*cancel);
  EXPECT_EQ(cancel->error(), "No OAuth server is listening on port 9");
}

// The window-state flags by name: the kinds named are kept, an unknown name
// keeps nothing, no flags at all keeps every kind.
TEST(Assemble, WindowStateFlagsNameTheKindsKept) {
  struct Case {
    const char* name;
    nlohmann::json settings;
    unsigned kinds;
    std::string file;
  };
  const Case cases[] = {
      {"no settings", nlohmann::json::object(), shell::kAllWindowStateKinds, ".window-state.json"},
      {"size and position",
       {{"stateFlags", {"size", "position"}}, {"filename", "w.json"}},
       shell::kWindowStateSize | shell::kWindowStatePosition,
       "w.json"},
      {"maximised only", {{"stateFlags", {"maximized"}}}, shell::kWindowStateMaximized, ".window-state.json"},
      {"unknown and wrong types", {{"stateFlags", {"colour", 3}}, {"filename", 7}}, 0u, ".window-state.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = velmora::window_state_settings(c.settings);
    EXPECT_EQ(got.kinds, c.kinds);
    EXPECT_EQ(got.file, c.file);
  }
}

// The updater and global shortcuts are added after the setup step, with their
// settings; one that cannot be added fails the start, and a failed setup step
// adds neither.
TEST(Assemble, RunTimePluginsFollowTheSetupStep) {
  auto context = app_context::build_context(app_context::embedded_web_assets());
  ASSERT_TRUE(context) << context.error();
  test_support::TempDir home;
  struct Case {
    const char* name;
    bool setup_fails;
    bool updater_taken;
    bool starts;
  };
  for (const Case& c : {Case{"plain", false, false, true}, Case{"setup fails", true, false, false},
                        Case{"updater name taken", false, true, false}}) {
    SCOPED_TRACE(c.name);
    shell::HeadlessApp headless({}, shell::Paths::under(home.path() / c.name));
    const auto& app = headless.app();
    if (c.updater_taken) {
      ASSERT_TRUE(app.add_plugin(shell::Plugin{.name = "updater"}));
    }
    app.set_setup_hook(velmora::then_add_run_time_plugins(
        [&](const shell::App&) -> runtime::Result<void> {
          if (c.setup_fails) return runtime::Err("setup failed");
          return {};
        },
        context->config));
    EXPECT_EQ(static_cast<bool>(headless.start()), c.starts);
    EXPECT_EQ(app.has_plugin("global-shortcut"), c.starts);
    if (!c.starts) continue;
    EXPECT_EQ(app.plugin_settings("updater"), context->config.plugins.at("updater"));
    EXPECT_EQ(app.plugin_settings("global-shortcut"), (nlohmann::json{{"shortcuts", nlohmann::json::array()}}));
    auto reply = app.invoke(shell::InvokeMessage::from_wire("plugin:updater|check")).wait_for(std::chrono::seconds(10));
    ASSERT_TRUE(reply);
    ASSERT_FALSE(*reply);
    EXPECT_EQ(reply->error(), "plugin `updater`: command `check` is not available in this build");
  }
}

}  // namespace
