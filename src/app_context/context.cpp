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
  // The manifest table, the resolution and the compiled patterns wait for
  // the first plug-in call: a launch that never makes one (`--version`, the
  // command-line face) does not pay for them.
  auto model = PermissionModel::deferred(c.capability, current_platform());
  if (!model) return tl::unexpected(model.error());
  c.permissions = std::move(*model);
  return c;
}

}  // namespace app_context
