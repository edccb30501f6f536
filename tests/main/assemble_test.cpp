// The windowed face as `run` assembles it, in-process on the headless shell:
// the start-up registrations that only work when wired to each other.
#include <gtest/gtest.h>

#include <chrono>

#include "app_context/context.h"
#include "app_context/ui_assets.h"
#include "app_core/managed_states.h"
#include "main/assemble.h"
#include "shell/headless.h"

namespace {

using namespace std::chrono_literals;

TEST(Assemble, ProxyTokenOfTheManagedMapReachesTheScheme) {
  auto context = app_context::build_context(app_context::embedded_web_assets());
  ASSERT_TRUE(context) << context.error();
  shell::HeadlessApp headless(velmora::shell_config(*context), shell::Paths::under("/tmp/velmora-assemble-test"));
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
