// Building the application context (what every launch pays before it looks
// at its arguments) against the previous implementation, kept here as the
// peer: the manifest table, the resolution and every grant's URL pattern
// compiled up front, one pattern per grant. The context now defers the
// permission model to the first plug-in call; the third benchmark charges
// that first call to the context to show the deferred total, and so does the
// closing line: what a launch that makes one plug-in call pays, against the
// eager build (ours against ours: no outside program builds this context;
// goal: at most 1).
#include <benchmark/benchmark.h>

#include <map>

#include "app_context/context.h"
#include "ratio_reporter.h"

namespace {

using namespace app_context;

// The context as it was built before: everything resolved and compiled, and
// a compiled URL pattern kept per remote grant.
struct PreviousContext {
  Context context;
  std::map<const CommandGrant*, UrlPattern> url_patterns;
};

runtime::Result<PreviousContext> build_previous_context(EmbeddedAssets assets) {
  const Endpoints endpoints = Endpoints::from_environment();
  PreviousContext out;
  Context& c = out.context;
  c.config = build_config(endpoints);
  c.assets = std::make_shared<const EmbeddedAssets>(std::move(assets));
  if (!parse_semver(c.config.version, c.package.version)) return runtime::Err("invalid version");
  c.capability = default_capability(endpoints);
  ManifestTable manifests = build_manifests();
  auto resolved = resolve_capability(c.capability, manifests, current_platform());
  if (!resolved) return tl::unexpected(resolved.error());
  auto model = PermissionModel::create(std::move(manifests), std::move(*resolved),
                                       c.capability.windows);
  if (!model) return tl::unexpected(model.error());
  c.permissions = std::make_shared<const PermissionModel>(std::move(*model));
  for (const auto* table : {&c.permissions->resolved().allowed, &c.permissions->resolved().denied})
    for (const auto& [key, grants] : *table)
      for (const auto& g : grants) {
        if (g.context.local) continue;
        auto compiled = UrlPattern::parse(g.context.remote_pattern);
        if (!compiled) return tl::unexpected(compiled.error());
        out.url_patterns.emplace(&g, std::move(*compiled));
      }
  return out;
}

void build_now() { benchmark::DoNotOptimize(build_context(EmbeddedAssets{})); }
void build_previous() { benchmark::DoNotOptimize(build_previous_context(EmbeddedAssets{})); }
void build_and_first_call() {
  auto ctx = build_context(EmbeddedAssets{});
  benchmark::DoNotOptimize(ctx && (*ctx).permissions->check("fs", "read_file", "main", {}, {true, {}}).allowed);
}

void BM_BuildContext(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = build_context(EmbeddedAssets{});
    if (!ctx) state.SkipWithError(ctx.error().c_str());
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_BuildContext)->Unit(benchmark::kMicrosecond);

void BM_PreviousEagerContext(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = build_previous_context(EmbeddedAssets{});
    if (!ctx) state.SkipWithError(ctx.error().c_str());
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_PreviousEagerContext)->Unit(benchmark::kMicrosecond);

// The context plus the first plug-in call, which builds the deferred model.
void BM_BuildContextAndFirstCall(benchmark::State& state) {
  for (auto _ : state) {
    auto ctx = build_context(EmbeddedAssets{});
    if (!ctx) state.SkipWithError(ctx.error().c_str());
    bool allowed = ctx && (*ctx).permissions->check("fs", "read_file", "main", {}, {true, {}}).allowed;
    if (!allowed) state.SkipWithError("the first call was refused");
    benchmark::DoNotOptimize(ctx);
  }
}
BENCHMARK(BM_BuildContextAndFirstCall)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  {
    auto ctx = build_context(EmbeddedAssets{});
    bench_support::check_result(ctx.has_value(), "build_context failed");
    bench_support::check_result((*ctx).permissions->check("fs", "read_file", "main", {}, {true, {}}).allowed,
                                "the first plug-in call was refused");
    bench_support::check_result(build_previous_context(EmbeddedAssets{}).has_value(), "the eager build failed");
  }
  const std::string peer = bench_support::own_peer("previous eager context");
  return run_with_ratios(argc, argv,
                         {{"build_context alone (the permission model deferred)", peer, build_now, build_previous, 200,
                           bench_support::time_at_most(1)},
                          {"build_context and the first plug-in call", peer, build_and_first_call, build_previous, 200,
                           bench_support::time_at_most(1)}});
}
