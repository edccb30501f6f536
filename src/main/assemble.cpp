#include "main/assemble.h"

#include "app_context/context.h"
#include "app_core/lib/setup.h"
#include "app_core/managed_states.h"
#include "shell/app.h"

namespace velmora {
namespace {

shell::WindowConfig main_window_config(const app_context::Config& config) {
  shell::WindowConfig window;
  for (const auto& w : config.windows) {
    if (w.label != "main") continue;
    window.url = w.url;
    window.title = w.title;
    window.width = w.width;
    window.height = w.height;
    window.resizable = w.resizable;
    window.decorations = w.decorations;
    window.visible = w.visible;
    window.browser_args = w.additional_browser_args;
  }
  return window;
}

}  // namespace

shell::AppConfig shell_config(const app_context::Context& context) {
  shell::AppConfig config;
  config.identifier = context.config.identifier;
  config.product_name = context.config.product_name;
  config.version = context.config.version;
  return config;
}

runtime::Result<void> assemble_windowed_app(const app_context::Context& context, const shell::App& app,
                                            std::vector<std::string> argv) {
  // The managed states, one instance each, reached by type.
  app.manage(std::make_shared<app_core::ProxyUrlMap>());
  app.manage(std::make_shared<app_core::LocalFileMap>());
  // The loopback media server is not started yet: its state stays empty.
  app.manage(std::make_shared<app_core::LocalServerState>());
  app.manage(std::make_shared<app_core::cli::CLIArgsState>());

  app_core::set_launch_argv(std::move(argv));
  app.set_setup_hook(app_core::setup_app);
  // The configuration's main window exists before the setup step runs.
  if (auto window = app.create_window("main", main_window_config(context.config)); !window) {
    return runtime::Err(window.error());
  }
  return {};
}

}  // namespace velmora
