// The application's configuration: identity, the main window, the security
// policy and response headers, build and bundle settings, and the settings
// handed to the shell's command-line, deep-link, sign-in and updater plug-ins.
// Built once at start; read-only afterwards.
#pragma once

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app_context/endpoints.h"

namespace app_context {

inline constexpr const char* kProductName = "Velmora";
inline constexpr const char* kVersion = "4.843.0";
inline constexpr const char* kIdentifier = "co.velmora.desktop";

// The one configured window. Only keys the configuration sets are here;
// everything else keeps the shell's behaviour for an absent value.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title = "Velmora · AI 影音笔记伙伴";
  double width = 1440.0;
  double height = 960.0;
  bool create = true;
  bool maximized = true;
  // WebView2 browser-process arguments: kept as data, no effect on Linux.
  std::string additional_browser_args =
      "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-quic";
  bool use_https_scheme = true;
  bool hidden_title = true;                  // macOS only
  std::string title_bar_style = "overlay";   // macOS only
  bool resizable = true, maximizable = true, minimizable = true, closable = true, focus = true,
       focusable = true, visible = true, decorations = true, shadow = true,
       drag_drop_enabled = true, allow_link_preview = true, general_autofill_enabled = true;
  bool center = false, fullscreen = false, transparent = false, always_on_bottom = false,
       always_on_top = false, visible_on_all_workspaces = false, content_protected = false,
       skip_taskbar = false, no_redirection_bitmap = false, accept_first_mouse = false,
       incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false,
       javascript_disabled = false, disable_input_accessory_view = false,
       limit_navigations_to_app_bound_domains = false;
  std::string scroll_bar_style = "default";
};

struct SecurityConfig {
  // Directive name to its source text (sources joined by one blank).
  std::map<std::string, std::string> csp;
  bool has_dev_csp = false;
  // Directives the shell leaves as configured: no hashes or nonces added.
  std::vector<std::string> dangerous_disable_asset_csp_modification = {"script-src", "style-src"};
  std::vector<std::string> asset_scope_allow = {"**"};
  std::vector<std::string> asset_scope_deny;
  // Added, in this order, to every response of the page protocol.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct BuildConfig {
  std::string frontend_dist = "../../velmora-core/out";
  std::string dev_url = "http://localhost:3000/";
};

struct BundleConfig {
  std::vector<std::string> icons = {"icons/32x32.png", "icons/128x128.png",
                                    "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};
  std::vector<std::string> external_bin = {"./bin/ffmpeg", "./bin/ffprobe", "./bin/llama-server"};
};

struct SemVer {
  unsigned long long major = 0, minor = 0, patch = 0;
};

struct PackageInfo {
  std::string name = kProductName;
  SemVer version;
  std::string authors = "The Velmora team";
  std::string description = "Velmora desktop: turns video and audio into text, notes and summaries";
  std::string package_name = "app";
};

struct Config {
  std::string product_name = kProductName;
  std::string main_binary_name = kProductName;
  std::string version = kVersion;
  std::string identifier = kIdentifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  // Plug-in name to the JSON value handed to that plug-in when it loads.
  std::map<std::string, nlohmann::json> plugins;
};

Config build_config(const Endpoints& endpoints);

// The policy text for one page: "directive sources; directive sources".
std::string csp_header_value(const SecurityConfig& security);

// "4.843.0" -> {4, 843, 0}; an error for anything else.
bool parse_semver(const std::string& text, SemVer& out);

}  // namespace app_context
