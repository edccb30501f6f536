#include "main/assemble.h"

#include "app_context/context.h"
#include "app_context/shell_hook.h"
#include "app_core/deep_links.h"
#include "app_core/lib/dispatch.h"
#include "app_core/lib/setup.h"
#include "app_core/managed_states.h"
#include "app_core/media_server/asset_scheme.h"
#include "app_core/media_server/local_file_scheme.h"
#include "app_core/media_server/local_server.h"
#include "app_core/media_server/oauth_server.h"
#include "app_core/scap_audio_capture/scap_audio_capture.h"
#include "app_core/scap_capture/scap_capture.h"
#include "app_core/screen_capture/screen_capture.h"
#include "app_core/window_icon.h"
#include "app_core/net/video_proxy_scheme.h"
#include "app_context/capability.h"
#include "app_context/manifests.h"
#include "main/stock_plugins.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "shell/page_events.h"

#include <algorithm>
#include <cstdio>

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
    window.maximized = w.maximized;
    window.browser_args = w.additional_browser_args;
  }
  return window;
}

// Page origins the media server and the `localfile` scheme trust in their
// CORS answers: the interface's own.
std::vector<std::string> trusted_page_origins() { return app_context::app_page_origins(); }

// The configured asset scope, less the web views' own data folders (their
// caches, cookies and storage), which no page reads.
app_core::media_server::AssetScope asset_scope(const app_context::Context& context, const shell::App& app) {
  app_core::media_server::AssetScope scope;
  scope.allow = context.config.security.asset_scope_allow;
  scope.deny = context.config.security.asset_scope_deny;
  const auto& paths = app.path().paths();
  for (const auto& folder : {paths.app_data / "webview", paths.app_cache / "webview", paths.app_data / "webview-login",
                             paths.app_cache / "webview-login"}) {
    scope.deny.push_back(folder.string());
    scope.deny.push_back(folder.string() + "/**");
  }
  for (const char* data : {"CacheStorage/**", "cookies", "hsts-storage.sqlite", "serviceworkers/**", "WebKitCache/**",
                           "databases/**", "localstorage/**", "mediakeys/**", "storage/**"})
    scope.deny.push_back((paths.app_data / data).string());
  return scope;
}

}  // namespace

std::shared_ptr<app_core::LocalServerState> start_local_media_server() {
  auto state = std::make_shared<app_core::LocalServerState>();
  app_core::media_server::LocalServerOptions options;
  options.trusted_origins = trusted_page_origins();
  if (auto started = app_core::media_server::start_local_server(std::move(options))) {
    state->server = *started;
  } else {
    logging::warn("app_core", "[Main] Failed to start local server: {}", started.error());
    std::fprintf(stderr, "local media server not started: %s\n", started.error().c_str());
  }
  return state;
}

shell::AppConfig shell_config(const app_context::Context& context) {
  shell::AppConfig config;
  config.identifier = context.config.identifier;
  config.product_name = context.config.product_name;
  config.version = context.config.version;
  // Every window shows the application's icon until the user picks another.
  config.default_window_icon = app_core::bundled_window_icon();
  // The deep-link plug-in answers its desktop schemes; the window-state
  // plug-in keeps the kinds of state its flags name, in its file.
  for (const auto& plugin : stock_plugins(context.config)) {
    const auto& settings = plugin.settings;
    if (plugin.name == "window-state") config.window_state = window_state_settings(settings);
    if (plugin.name != "deep-link" || !settings.contains("desktop") || !settings["desktop"].contains("schemes")) continue;
    for (const auto& scheme : settings["desktop"]["schemes"])
      if (scheme.is_string()) config.deep_link_schemes.push_back(scheme.template get<std::string>());
  }
  return config;
}

runtime::Result<void> assemble_windowed_app(const app_context::Context& context, const shell::App& app,
                                            std::vector<std::string> argv,
                                            std::shared_ptr<app_core::LocalServerState> local_server) {
  // In the order the shell is built: the single instance first, then the
  // system's own plug-ins, the URI schemes, the managed states, the setup
  // hook, and the command handler last.
  app.on_second_instance(app_core::on_second_instance);
  if (auto plugins = app_core::dispatch::register_program_plugins(app); !plugins) return plugins;

  // The scheme handler holds the same map object as the managed state, so a
  // token registered by a command is found by the next request.
  auto local_files = std::make_shared<app_core::LocalFileMap>();
  app.register_scheme("localfile", app_core::media_server::localfile_protocol_closure(local_files, trusted_page_origins()));
  auto proxy_urls = std::make_shared<app_core::ProxyUrlMap>();
  app.register_scheme("videoproxy", app_core::videoproxy_protocol_closure(proxy_urls));
  app.manage(proxy_urls);
  app.manage(local_files);
  app.manage(local_server ? std::move(local_server) : std::make_shared<app_core::LocalServerState>());
  app.manage(app_core::screen_capture::ScreenCaptureState::make());
  app.manage(std::make_shared<app_core::scap_capture::ScapCaptureState>());
  app.manage(std::make_shared<app_core::scap_audio_capture::ScapAudioCaptureState>());
  app.manage(std::make_shared<app_core::cli::CLIArgsState>());
  // The event group pages listen and emit through; its listeners are kept
  // per window for the back end that runs the pages.
  auto page_listeners = std::make_shared<shell::PageListeners>();
  app.manage(page_listeners);
  if (auto events = app.add_plugin(shell::event_plugin(page_listeners)); !events) return events;
  // The shell's stock plug-ins in their order, with their settings (of them
  // this build has the sign-in listener's cancel), then the shell's other
  // groups. What is not built answers a call the permission model lets
  // through clearly; the updater and global shortcuts come after the setup step.
  if (auto stock = add_stock_plugins(app, stock_plugins(context.config), {app_core::media_server::oauth_plugin()}); !stock)
    return stock;
  const auto later = run_time_plugins(context.config);
  for (const auto& name : app_context::stock_plugin_names()) {
    if (app.has_plugin(name) || std::any_of(later.begin(), later.end(), [&](const auto& p) { return p.name == name; }))
      continue;
    if (auto added = app.add_plugin(unbuilt_plugin({name})); !added) return added;
  }

  app_core::set_launch_argv(std::move(argv));
  app.set_setup_hook(then_add_run_time_plugins(app_core::setup_app, context.config));
  // Application commands answer only the application's own pages in its own
  // windows; third-party pages (sign-in windows) get no command channel.
  app.set_invoke_handler(app_core::dispatch::make_invoke_handler(
      [permissions = context.permissions](const std::string& window, const std::string& origin) {
        return permissions->admits_app_command(window, app_context::classify_origin(origin));
      }));

  // Building the application with the context: plug-in commands pass its
  // permission model, its pages come through the page protocol, and the
  // configuration's main window exists before the setup step runs.
  app.set_permission_check(app_context::make_permission_check(context.permissions));
  app.register_scheme("velmora", app_context::make_page_protocol_handler(context.assets, context.config.security));
  app.register_scheme("asset", app_core::media_server::asset_protocol_closure(asset_scope(context, app),
                                                                              trusted_page_origins()));
  if (auto window = app.create_window("main", main_window_config(context.config)); !window) {
    return runtime::Err(window.error());
  }
  return {};
}

}  // namespace velmora
