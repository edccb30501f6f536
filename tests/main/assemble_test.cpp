// The windowed face as `run` assembles it, in-process on the headless shell:
// the start-up registrations that only work when wired to each other.
#include <gtest/gtest.h>

#include <chrono>

#include "app_context/context.h"
#include "app_context/ui_assets.h"
#include "app_core/content_windows.h"
#include "app_core/managed_states.h"
#include "main/assemble.h"
#include "shell/headless.h"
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
  EXPECT_EQ(app.registrations(), (std::vector<std::string>{
                                     "single instance",
                                     "plugin llm",
                                     "plugin finder-ext",
                                     "plugin velm-pet",
                                     "scheme videoproxy",
                                     "state app_core::ProxyUrlMap",
                                     "state app_core::LocalFileMap",
                                     "state app_core::LocalServerState",
                                     "state app_core::cli::CLIArgsState",
                                     "setup hook",
                                     "invoke handler",
                                     "permission check",
                                     "scheme velmora",
                                 }));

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

}  // namespace
