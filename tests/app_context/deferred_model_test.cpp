// The permission model built on first use: it must answer exactly as the
// model compiled up front, build once under concurrent first calls, and fail
// closed when the capability does not resolve.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app_context/capability.h"
#include "app_context/context.h"

using namespace app_context;

namespace {

// Does at once what the deferred model puts off: resolves the capability against the manifests,
// then creates the model with its own set of them. EXPECT is used because gtest's fatal assertions
// work only in functions returning void.
PermissionModel eager(const Capability& cap) {
  auto r = resolve_capability(cap, build_manifests(), Platform::Linux);
  EXPECT_TRUE(r) << r.error();
  auto m = PermissionModel::create(build_manifests(), std::move(*r), cap.windows);
  EXPECT_TRUE(m) << m.error();
  return std::move(*m);
}

// Returns null when the capability is refused up front, so callers assert the pointer before using
// it.
std::shared_ptr<const PermissionModel> deferred(const Capability& cap) {
  auto m = PermissionModel::deferred(cap, Platform::Linux);
  EXPECT_TRUE(m) << m.error();
  return m ? *m : nullptr;
}

}  // namespace

TEST(DeferredModel, AnswersEveryCallAsTheEagerModel) {
  for (const CapabilityOptions& options :
       {CapabilityOptions{}, CapabilityOptions{true, true, true}}) {
    const Capability cap = default_capability(Endpoints{}, options);
    const PermissionModel now = eager(cap);
    auto later = deferred(cap);
    ASSERT_TRUE(later);
    EXPECT_FALSE(later->is_built());

    // One local call, then remote URLs on different hosts, and last a text that is no URL at all.
    const std::vector<CallOrigin> origins = {
        {true, {}},
        {false, "https://velmora.app/x"},
        {false, "https://a.marbleops.com/"},
        {false, "http://localhost:3000/"},
        {false, "http://127.0.0.1:9/"},
        {false, "https://evil.example/"},
        {false, "not a url"}};
    std::size_t calls = 0, allowed = 0;
    for (const auto& [key, grants] : now.resolved().allowed) {
      auto bar = key.find('|');
      // Keys look like "plugin:fs|read_file": 7 skips "plugin:" and the bar is at 9, so the
      // plug-in is the 9 - 7 = 2 characters "fs" and the command is "read_file".
      std::string plugin = key.substr(7, bar - 7), command = key.substr(bar + 1);
      // Each command is tried with 5 labels and 7 origins, 35 calls. "ma*in" has a glob character
      // in the label itself, which both models must treat alike.
      for (const char* window : {"main", "main-2", "capsule-x", "login", "ma*in"})
        for (const auto& origin : origins) {
          Admission a = now.check(plugin, command, window, {}, origin);
          Admission b = later->check(plugin, command, window, {}, origin);
          ASSERT_EQ(a.allowed, b.allowed) << key << " " << window << " " << origin.url;
          ASSERT_EQ(a.denial, b.denial);
          ASSERT_EQ(a.scope_numbers, b.scope_numbers) << key;
          ++calls;
          allowed += a.allowed;
        }
    }
    // Two models that both refuse everything, or both admit everything, would also agree, so the
    // calls must include both outcomes.
    EXPECT_GT(allowed, 0u);
    EXPECT_LT(allowed, calls);
    EXPECT_TRUE(later->is_built());
    EXPECT_EQ(later->compiled_window_globs(), now.compiled_window_globs());
    EXPECT_EQ(later->compiled_url_patterns(), now.compiled_url_patterns());
    // One compiled pattern per distinct remote URL of the capability.
    EXPECT_EQ(later->distinct_url_patterns(), cap.remote_urls.size());
    EXPECT_EQ(now.distinct_url_patterns(), cap.remote_urls.size());
    EXPECT_EQ(later->resolved().command_scopes.size(), now.resolved().command_scopes.size());
    EXPECT_EQ(later->manifests().size(), now.manifests().size());
    ASSERT_TRUE(later->command_scope(1));
    EXPECT_EQ(later->command_scope(1)->allow, now.command_scope(1)->allow);
  }
}

TEST(DeferredModel, ContextLeavesTheModelForTheFirstPluginCall) {
  auto ctx = build_context(EmbeddedAssets{}, Endpoints{});
  ASSERT_TRUE(ctx) << ctx.error();
  const auto& model = *(*ctx).permissions;
  EXPECT_FALSE(model.is_built());
  // Application commands need only the window globs.
  EXPECT_TRUE(model.admits_app_command("main", classify_origin("")));
  EXPECT_FALSE(model.admits_app_command("login-1", classify_origin("")));
  EXPECT_FALSE(model.is_built());
  // No reason means the call is admitted. This first plug-in call is what builds the model.
  EXPECT_EQ(model.deny_reason("window", "show", "main", ""), std::nullopt);
  EXPECT_TRUE(model.is_built());
}

TEST(DeferredModel, ConcurrentFirstCallsBuildOnce) {
  auto model = deferred(default_capability(Endpoints{}));
  ASSERT_TRUE(model);
  std::atomic<int> go{0}, admitted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      // Each thread reports in and spins until all 8 have, so that the first calls to check()
      // overlap. Without this, an early thread could finish the build before the others start.
      go.fetch_add(1);
      while (go.load() < 8) std::this_thread::yield();
      if (model->check("fs", "read_file", "main", {}, {true, {}}).allowed) ++admitted;
      // Odd threads ask as main and even ones as velm-pet; the command is refused for both labels,
      // so all 8 count.
      if (!model->check("fs", "rename", i % 2 ? "main" : "velm-pet", {}, {true, {}}).allowed)
        ++refused;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 8);
  EXPECT_EQ(refused.load(), 8);
  EXPECT_EQ(model->resolved().allowed.size(), 230u);
}

// URL patterns are checked when the deferred model is created, but permission names are resolved
// only at first use. The first capability therefore fails in deferred(), while the second yields a
// model that refuses its plug-in calls.
TEST(DeferredModel, BadPatternFailsAtOnceUnresolvableCapabilityFailsClosed) {
  Capability bad_url = default_capability(Endpoints{});
  bad_url.remote_urls.push_back("https://a b");
  auto r = PermissionModel::deferred(bad_url, Platform::Linux);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "invalid URL pattern https://a b");

  Capability unknown = default_capability(Endpoints{});
  unknown.permissions.push_back({"fs:allow-teleport", {}, {}});
  auto m = PermissionModel::deferred(unknown, Platform::Linux);
  ASSERT_TRUE(m) << m.error();
  // The unaltered capability admits this same call, so the refusal comes from the one unknown
  // permission.
  Admission a = (*m)->check("fs", "read_file", "main", {}, {true, {}});
  EXPECT_FALSE(a.allowed);
  EXPECT_EQ(a.denial, "Command plugin:fs|read_file not allowed by ACL");
  EXPECT_TRUE((*m)->resolved().allowed.empty());
  EXPECT_TRUE((*m)->manifests().empty());
  EXPECT_FALSE((*m)->command_scope(1));
  EXPECT_FALSE((*m)->global_scope("fs"));
  // Application commands do not depend on the plug-in manifests.
  EXPECT_TRUE((*m)->admits_app_command("main", {true, {}}));
}
