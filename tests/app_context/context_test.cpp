/*
 * Builds whole contexts and checks the configuration, package data, assets and permission model
 * they hold. The first test builds on a separate thread with a larger stack and moves the result
 * back to the test thread; the second passes no endpoints, so the environment decides them.
 */
#include "app_context/context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include "app_context/page_protocol.h"
#include "image_fixture.h"

using namespace app_context;

namespace {

// Runs `fn` on a thread with an 8 MiB stack, as the entry point does.
template <class Fn>
void on_context_thread(Fn fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t t;
  auto body = [](void* arg) -> void* {
    (*static_cast<Fn*>(arg))();
    return nullptr;
  };
  // fn lives in this frame and the thread gets only its address, so the join must come before the
  // return.
  ASSERT_EQ(pthread_create(&t, &attr, body, &fn), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

}  // namespace

TEST(Context, BuiltOnTheContextThreadAndHandedBack) {
  auto img = app_context_test::make_image({{"/index.html", "<p>main</p>"}});
  std::optional<runtime::Result<Context>> result;
  on_context_thread([&] { result = build_context(std::move(img.assets), Endpoints{}); });
  // The first operand asks whether the thread stored a result at all, the second whether the build
  // succeeded.
  ASSERT_TRUE(result && *result) << (result ? result->error() : "");
  Context ctx = std::move(**result);
  EXPECT_EQ(ctx.config.identifier, "co.velmora.desktop");
  EXPECT_EQ(ctx.package.name, "Velmora");
  EXPECT_EQ(ctx.package.package_name, "app");
  EXPECT_EQ(ctx.package.version.minor, 843u);
  EXPECT_FALSE(ctx.default_window_icon);
  ASSERT_TRUE(ctx.assets);
  ASSERT_TRUE(ctx.permissions);
  // This is the model's first use, so the count is right only if manifests() builds it too.
  EXPECT_EQ(ctx.permissions->manifests().size(), 48u);
  EXPECT_EQ(ctx.permissions->resolved().allowed.size(), 230u);
  EXPECT_TRUE(ctx.permissions->check("fs", "read_file", "main", {}, {true, {}}).allowed);

  // The main window's page is served from the context's asset provider.
  auto page = serve_page(*ctx.assets, ctx.config.security, "/" + ctx.config.windows[0].url);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, "<p>main</p>");
}

TEST(Context, EnvironmentOverridesReachTheCapability) {
  setenv("VELMORA_WEB_DOMAIN", "example.test", 1);
  auto ctx = build_context(EmbeddedAssets{});
  unsetenv("VELMORA_WEB_DOMAIN");
  ASSERT_TRUE(ctx);
  EXPECT_TRUE((*ctx).permissions->check("window", "show", "main", {}, {false, "https://example.test/"}).allowed);
  // The override replaces the default domain instead of being added to it.
  EXPECT_FALSE((*ctx).permissions->check("window", "show", "main", {}, {false, "https://velmora.app/"}).allowed);
}
