#include "app_context/context.h"

#include <fmt/core.h>

namespace app_context {

runtime::Result<Context> build_context(EmbeddedAssets assets) {
  return build_context(std::move(assets), Endpoints::from_environment());
}

runtime::Result<Context> build_context(EmbeddedAssets assets, const Endpoints& endpoints,
                                       const CapabilityOptions& options) {
  Context c;
  c.config = build_config(endpoints);
  c.assets = std::make_shared<const EmbeddedAssets>(std::move(assets));
  if (!parse_semver(c.config.version, c.package.version))
    return runtime::Err(fmt::format("invalid version {}", c.config.version));
  c.capability = default_capability(endpoints, options);
  ManifestTable manifests = build_manifests();
  auto resolved = resolve_capability(c.capability, manifests, current_platform());
  if (!resolved) return tl::unexpected(resolved.error());
  auto model = PermissionModel::create(std::move(manifests), std::move(*resolved),
                                       c.capability.windows);
  if (!model) return tl::unexpected(model.error());
  c.permissions = std::make_shared<const PermissionModel>(std::move(*model));
  return c;
}

}  // namespace app_context
