// The application context the shell starts from: configuration, package
// information, the embedded interface files and the permission model built
// from the manifests and the resolved capability.
//
//   // main thread
//   app_context::EmbeddedAssets assets = app_context::embedded_web_assets();
//   // context-creation thread (8 MiB stack)
//   auto ctx = app_context::build_context(std::move(assets));
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app_context/capability.h"
#include "app_context/config.h"
#include "app_context/embedded_assets.h"
#include "app_context/endpoints.h"
#include "app_context/manifests.h"
#include "runtime/result.h"

namespace app_context {

struct Context {
  Config config;
  std::shared_ptr<const EmbeddedAssets> assets;  // the asset provider
  // The executable's own icon; Linux executables carry none (the desktop
  // entry names the icon), so this stays empty here.
  std::optional<std::string> default_window_icon;
  PackageInfo package;
  Capability capability;
  // Holds the manifest table and the resolved access list, both built on the
  // first plug-in call (PermissionModel::deferred).
  std::shared_ptr<const PermissionModel> permissions;
};

// Endpoints from the environment (Endpoints::from_environment), the shipped
// capability for the running platform. Fails only when a pattern of the
// capability does not compile, which the shipped values never do.
runtime::Result<Context> build_context(EmbeddedAssets assets);
runtime::Result<Context> build_context(EmbeddedAssets assets, const Endpoints& endpoints,
                                       const CapabilityOptions& options = {});

}  // namespace app_context
