// The manifest table. Most manifests follow one rule: each command has an
// "allow-" and a "deny-" permission naming it alone, and the default set
// lists some of the "allow-" permissions. The file system, dialog, opener and
// core manifests add permissions and sets of other kinds.
#include "app_context/manifests.h"

#include <algorithm>
#include <initializer_list>

namespace app_context {
namespace {

using Names = std::initializer_list<const char*>;

struct RuleManifest {
  const char* key;
  Names commands;      // every command (order does not matter)
  Names default_cmds;  // commands whose "allow-" permission is in the default set, in order
  bool has_default = true;
};

// The application's own plug-ins: the default set grants every command, in
// the order given.
const RuleManifest kAppManifests[] = {
    {"agent",
     {"detect_agent_runtime", "execute_local_agent", "execute_local_agent_streaming",
      "install_claude_code", "install_agent", "get_agent_status", "execute_shell_command",
      "stop_local_agent"},
     {}},
    {"kelpdock", {"serve_info", "relay_status", "configure_relay"}, {}},
    {"agent-session",
     {"scan_agent_sessions", "scan_all_agent_sessions", "resume_agent_session",
      "load_session_index", "save_session_index", "upsert_session", "remove_session"},
     {}},
    {"agent-stats", {"check_ccusage_status", "install_ccusage", "get_agent_cli_usage"}, {}},
    {"claude-code-skills", {"claude_code_skills_scan"}, {}},
    {"computer-use",
     {"cu_start_task", "cu_approve_step", "cu_reject_step", "cu_emergency_stop", "cu_get_status"},
     {}},
    {"daily-brief",
     {"daily_brief_get_config", "daily_brief_save_config", "daily_brief_get_status",
      "daily_brief_trigger_now"},
     {}},
    {"env-installer",
     {"detect_environment_status", "install_environment_item", "install_all_environments",
      "set_env_vars", "get_env_vars"},
     {}},
    {"finder-ext",
     {"check_finder_extension_installed", "install_finder_extension",
      "uninstall_finder_extension", "open_finder_toolbar_customization"},
     {}},
    {"live-api",
     {"live_start", "live_stop", "live_send_text", "live_is_active", "live_enable_mic",
      "live_disable_mic", "live_mic_is_on", "live_flush_speaker", "live_enable_screen",
      "live_disable_screen", "live_screen_is_on", "live_get_resumption_handle",
      "live_activity_start", "live_activity_end", "live_send_tool_response"},
     {}},
    {"llm",
     {"llm_chat_text", "llm_chat_text_stream", "llm_cancel", "llm_status", "llm_model_status",
      "llm_ensure_model", "llm_model_location"},
     {}},
    {"local-index",
     {"local_index_folder", "local_search_folder", "local_folder_status",
      "local_delete_folder_index"},
     {}},
    {"mcp",
     {"get_mcp_servers", "add_mcp_server", "remove_mcp_server", "update_mcp_server",
      "test_mcp_connection", "get_mcp_presets", "get_project_mcp_servers",
      "save_project_mcp_servers", "add_project_mcp_server", "remove_project_mcp_server",
      "get_merged_mcp_servers"},
     {}},
    {"pkm",
     {"pkm_open_brain", "pkm_brain_info", "pkm_home", "pkm_get_plex", "pkm_get_thought",
      "pkm_create_thought", "pkm_update_thought", "pkm_delete_thought", "pkm_link", "pkm_unlink",
      "pkm_create_linked", "pkm_set_link_label", "pkm_set_pinned", "pkm_set_forgotten",
      "pkm_set_private", "pkm_random_thought", "pkm_expand_preview", "pkm_halo_preview",
      "pkm_forest", "pkm_set_area", "pkm_tree", "pkm_find_by_name", "pkm_merge_thoughts",
      "pkm_touch_visit", "pkm_list_pins", "pkm_recent_visits", "pkm_list_cards",
      "pkm_import_outline", "pkm_scan_vault", "pkm_import_vault", "pkm_search"},
     {}},
    {"pty", {"pty_spawn", "pty_spawn_agent", "pty_write", "pty_resize", "pty_kill"}, {}},
    {"session-watcher", {"watch_session", "unwatch_session", "stop_all_watchers"}, {}},
    {"skills",
     {"scan_skills_directory", "install_skill_from_github", "copy_skill_folder", "remove_skill",
      "validate_skill_folder", "get_skill_repos", "add_skill_repo", "remove_skill_repo",
      "discover_available_skills", "fetch_popular_skills", "search_skills_sh",
      "install_skill_from_skills_sh"},
     {}},
    {"terminal-apps", {"list_terminal_apps", "open_in_terminal_app"}, {}},
    {"vault", {"vault_get_config", "vault_save_config", "vault_list_notes", "vault_read_note"}, {}},
    {"vision",
     {"vision_embed_image", "vision_get_model_status", "vision_index_folder",
      "vision_cancel_index", "vision_clear_library", "vision_remove_paths",
      "vision_reindex_paths", "vision_library_stats", "vision_search_by_image",
      "vision_search_by_text", "vision_library_aesthetics", "vision_set_asset_meta",
      "vision_ask_asset", "vision_start_folder_watch", "vision_stop_folder_watch",
      "vision_find_visual_duplicates", "vision_tag_top_frames", "vision_vlm_stats",
      "vision_vlm_backend_status", "vision_vlm_set_backend", "vision_debug_list_frames",
      "vision_index_transcripts", "vision_clear_transcripts", "vision_transcript_stats",
      "vision_search_by_transcript", "vision_get_transcript_by_asset",
      "vision_ensure_transcript_fts_index", "studio_segment_text", "studio_segment_srt",
      "studio_auto_fill", "studio_new_plan", "studio_save_plan", "studio_load_plan",
      "studio_list_plans", "studio_delete_plan", "studio_export_edl", "studio_export_fcpxml",
      "studio_export_capcut", "studio_render_mp4", "vision_search_hybrid",
      "vision_compute_layout", "vision_extract_frame", "vision_warmup_text_encoder"},
     {}},
    {"youtube-subs",
     {"youtube_subs_get_config", "youtube_subs_save_config", "youtube_subs_get_status",
      "youtube_subs_trigger_now"},
     {}},
};

// The shell's core areas and stock plug-ins that follow the command rule.
const RuleManifest kStockManifests[] = {
    {"autostart", {"disable", "enable", "is_enabled"}, {"enable", "disable", "is_enabled"}},
    {"cli", {"cli_matches"}, {"cli_matches"}},
    {"clipboard-next",
     {"clear", "get_file_path", "get_text", "has_files", "has_html", "has_image", "has_rtf",
      "has_text", "read_files", "read_html", "read_image", "read_rtf", "read_text", "start_watch",
      "stop_watch", "write_files", "write_html", "write_image", "write_rtf", "write_text"},
     {"start_watch", "stop_watch", "has_text", "has_rtf", "has_html", "has_image", "has_files",
      "read_text", "read_rtf", "read_html", "read_image", "read_files", "write_text", "write_rtf",
      "write_html", "write_image", "write_files", "clear", "get_file_path"}},
    {"core:app",
     {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
      "fetch_data_store_identifiers", "identifier", "name", "register_listener",
      "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
      "supports_multiple_windows", "shell_version", "version"},
     {"version", "name", "shell_version", "identifier", "bundle_type", "register_listener",
      "remove_listener", "supports_multiple_windows"}},
    {"core:event", {"emit", "emit_to", "listen", "unlisten"}, {"listen", "unlisten", "emit", "emit_to"}},
    {"core:image",
     {"from_bytes", "from_path", "new", "rgba", "size"},
     {"new", "from_bytes", "from_path", "rgba", "size"}},
    {"core:menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
      "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text", "is_enabled",
      "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
      "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"}},
    {"core:path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"},
     {"resolve_directory", "resolve", "normalize", "join", "dirname", "extname", "basename",
      "is_absolute"}},
    {"core:resources", {"close"}, {"close"}},
    {"core:tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"},
     {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
      "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
      "set_show_menu_on_left_click"}},
    {"core:webview",
     {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
      "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
      "set_webview_background_color", "set_webview_focus", "set_webview_position",
      "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
      "webview_position", "webview_show", "webview_size"},
     {"get_all_webviews", "webview_position", "webview_size", "internal_toggle_devtools"}},
    {"core:window",
     {"activity_name", "available_monitors", "center", "close", "create", "current_monitor",
      "cursor_position", "destroy", "get_all_windows", "hide", "inner_position", "inner_size",
      "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated",
      "is_enabled", "is_focused", "is_fullscreen", "is_maximizable", "is_maximized",
      "is_minimizable", "is_minimized", "is_resizable", "is_visible", "maximize", "minimize",
      "monitor_from_point", "outer_position", "outer_size", "primary_monitor",
      "request_user_attention", "scale_factor", "scene_identifier", "set_always_on_bottom",
      "set_always_on_top", "set_background_color", "set_badge_count", "set_badge_label",
      "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
      "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects",
      "set_enabled", "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor",
      "set_icon", "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size",
      "set_minimizable", "set_overlay_icon", "set_position", "set_progress_bar",
      "set_resizable", "set_shadow", "set_simple_fullscreen", "set_size",
      "set_size_constraints", "set_skip_taskbar", "set_theme", "set_title",
      "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
      "start_resize_dragging", "theme", "title", "toggle_maximize", "unmaximize", "unminimize"},
     {"get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size",
      "outer_size", "is_fullscreen", "is_minimized", "is_maximized", "is_focused",
      "is_decorated", "is_resizable", "is_maximizable", "is_minimizable", "is_closable",
      "is_visible", "is_enabled", "title", "current_monitor", "primary_monitor",
      "monitor_from_point", "available_monitors", "cursor_position", "theme",
      "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"}},
    {"deep-link", {"get_current", "is_registered", "register", "unregister"}, {"get_current"}},
    {"global-shortcut",
     {"is_registered", "register", "register_all", "unregister", "unregister_all"},
     {}},
    {"http",
     {"fetch", "fetch_cancel", "fetch_cancel_body", "fetch_read_body", "fetch_send"},
     {"fetch", "fetch_cancel", "fetch_send", "fetch_read_body", "fetch_cancel_body"}},
    {"notification",
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "remove_listener",
      "request_permission", "show"},
     {"is_permission_granted", "request_permission", "notify", "register_action_types",
      "register_listener", "remove_listener", "cancel", "get_pending", "remove_active",
      "get_active", "check_permissions", "show", "batch", "list_channels", "delete_channel",
      "create_channel", "permission_state"}},
    {"oauth", {"cancel", "start"}, {}, /*has_default=*/false},
    {"os",
     {"arch", "exe_extension", "family", "hostname", "locale", "os_type", "platform", "version"},
     {"arch", "exe_extension", "family", "locale", "os_type", "platform", "version"}},
    {"process", {"exit", "restart"}, {"exit", "restart"}},
    {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}, {"open"}},
    {"store",
     {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload",
      "reset", "save", "set", "values"},
     {"load", "get_store", "set", "get", "has", "delete", "clear", "reset", "keys", "values",
      "entries", "length", "reload", "save"}},
    {"updater",
     {"check", "download", "download_and_install", "install"},
     {"check", "download", "install", "download_and_install"}},
    {"window-state",
     {"filename", "restore_state", "save_window_state"},
     {"filename", "restore_state", "save_window_state"}},
};

std::string allow_id(std::string_view command) { return "allow-" + command_permission_form(command); }
std::string deny_id(std::string_view command) { return "deny-" + command_permission_form(command); }

void add(Manifest& m, Permission p) {
  std::string id = p.identifier;
  m.permissions.emplace(std::move(id), std::move(p));
}

void add_set(Manifest& m, std::string id, std::vector<std::string> members) {
  m.permission_sets.emplace(id, PermissionSet{id, "", std::move(members)});
}

// "allow-x" / "deny-x" for every command.
void add_command_pairs(Manifest& m, Names commands) {
  for (const char* c : commands) {
    add(m, Permission{allow_id(c), {}, {c}, {}, {}, {}, {}, {}});
    add(m, Permission{deny_id(c), {}, {}, {c}, {}, {}, {}, {}});
  }
}

PermissionSet default_set(std::vector<std::string> members) {
  return PermissionSet{"default", "", std::move(members)};
}

Manifest rule_manifest(const RuleManifest& r, bool default_is_every_command) {
  Manifest m;
  add_command_pairs(m, r.commands);
  if (r.has_default) {
    std::vector<std::string> members;
    for (const char* c : default_is_every_command ? r.commands : r.default_cmds)
      members.push_back(allow_id(c));
    m.default_set = default_set(std::move(members));
  }
  return m;
}

std::vector<ScopeValue> path_values(std::initializer_list<std::string> paths) {
  return scope_entries("path", paths);
}

Manifest core_manifest() {
  Manifest m;
  m.default_set = default_set({"core:path:default", "core:event:default", "core:window:default",
                               "core:webview:default", "core:app:default", "core:image:default",
                               "core:resources:default", "core:menu:default",
                               "core:tray:default"});
  return m;
}

Manifest dialog_manifest() {
  Manifest m;
  add_command_pairs(m, {"message", "open", "save"});
  for (const char* extra : {"ask", "confirm"}) {
    add(m, Permission{std::string("allow-") + extra, {}, {"message"}, {}, {}, {}, {}, {}});
    add(m, Permission{std::string("deny-") + extra, {}, {}, {"message"}, {}, {}, {}, {}});
  }
  m.default_set = default_set({"allow-message", "allow-save", "allow-open"});
  return m;
}

Manifest opener_manifest() {
  Manifest m;
  add_command_pairs(m, {"open_path", "open_url", "reveal_item_in_dir"});
  std::vector<ScopeValue> urls;
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"})
    urls.push_back(scope_entry("url", u));
  Permission p{"allow-default-urls", {}, {}, {}, urls, {}, {}, {}};
  add(m, std::move(p));
  m.default_set = default_set({"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  return m;
}

Manifest fs_manifest() {
  Manifest m;
  static const Names kCommands = {
      "copy_file", "create", "exists", "fstat", "ftruncate", "lstat", "mkdir", "open", "read",
      "read_dir", "read_file", "read_text_file", "read_text_file_lines",
      "read_text_file_lines_next", "remove", "rename", "seek", "size",
      "start_accessing_security_scoped_resource", "stat",
      "stop_accessing_security_scoped_resource", "truncate", "unwatch", "watch", "write",
      "write_file", "write_text_file"};
  add_command_pairs(m, kCommands);
  m.permissions["allow-read-text-file-lines"].allowed_commands = {"read_text_file_lines",
                                                                  "read_text_file_lines_next"};
  m.permissions["allow-write-file"].allowed_commands = {"write_file", "open", "write"};

  auto group = [&](const char* id, std::vector<std::string> commands) {
    add(m, Permission{id, {}, std::move(commands), {}, {}, {}, {}, {}});
  };
  group("read-all", {"read_dir", "read_file", "read", "open", "read_text_file",
                     "read_text_file_lines", "read_text_file_lines_next", "seek", "stat", "lstat",
                     "fstat", "exists", "watch", "unwatch"});
  group("read-dirs", {"read_dir", "stat", "lstat", "fstat", "exists"});
  group("read-files", {"read_file", "read", "open", "read_text_file", "read_text_file_lines",
                       "read_text_file_lines_next", "seek", "stat", "lstat", "fstat", "exists"});
  group("read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"});
  group("scope", {});

  static const char* kDirs[] = {"app",      "appcache", "appconfig", "appdata", "applocaldata",
                                "applog",   "audio",    "cache",     "config",  "data",
                                "desktop",  "document", "download",  "exe",     "font",
                                "home",     "localdata", "log",      "picture", "public",
                                "resource", "runtime",  "temp",      "template", "video"};
  for (const char* d : kDirs) {
    std::vector<std::string> vars;
    if (std::string_view(d) == "app") {
      vars = {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"};
    } else {
      std::string v = "$";
      for (const char* c = d; *c; ++c) v += static_cast<char>(*c - 'a' + 'A');
      vars = {v};
    }
    std::vector<ScopeValue> plain, index, recursive;
    for (const auto& v : vars) {
      plain.push_back(scope_entry("path", v));
      plain.push_back(scope_entry("path", v + "/*"));
      index.push_back(scope_entry("path", v));
      recursive.push_back(scope_entry("path", v));
      recursive.push_back(scope_entry("path", v + "/**"));
    }
    std::string base = std::string("scope-") + d;
    add(m, Permission{base, {}, {}, {}, plain, {}, {}, {}});
    add(m, Permission{base + "-index", {}, {}, {}, index, {}, {}, {}});
    add(m, Permission{base + "-recursive", {}, {}, {}, recursive, {}, {}, {}});

    std::string allow = std::string("allow-") + d;
    add_set(m, allow + "-meta", {"read-meta", base + "-index"});
    add_set(m, allow + "-meta-recursive", {"read-meta", base + "-recursive"});
    add_set(m, allow + "-read", {"read-all", base});
    add_set(m, allow + "-read-recursive", {"read-all", base + "-recursive"});
    add_set(m, allow + "-write", {"write-all", base});
    add_set(m, allow + "-write-recursive", {"write-all", base + "-recursive"});
  }

  add(m, Permission{"deny-webview-data-linux", {}, {}, {}, {},
                    path_values({"$APPLOCALDATA/CacheStorage/**", "$APPLOCALDATA/cookies",
                                 "$APPLOCALDATA/hsts-storage.sqlite",
                                 "$APPLOCALDATA/serviceworkers/**", "$APPLOCALDATA/WebKitCache/**",
                                 "$APPLOCALDATA/databases/**", "$APPLOCALDATA/localstorage/**",
                                 "$APPLOCALDATA/mediakeys/**", "$APPLOCALDATA/storage/**"}),
                    std::vector<Platform>{Platform::Linux}, {}});
  add(m, Permission{"deny-webview-data-windows", {}, {}, {}, {},
                    path_values({"$APPLOCALDATA/EBWebView/**"}),
                    std::vector<Platform>{Platform::Windows}, {}});

  std::vector<std::string> write_all = {"allow-mkdir",    "allow-create",    "allow-copy-file",
                                        "allow-remove",   "allow-rename",    "allow-truncate",
                                        "allow-ftruncate", "allow-write",    "allow-write-file",
                                        "allow-write-text-file"};
  add_set(m, "write-all", write_all);
  write_all.erase(write_all.begin());
  add_set(m, "write-files", write_all);
  add_set(m, "create-app-specific-dirs", {"allow-mkdir", "scope-app-index"});
  add_set(m, "read-app-specific-dirs-recursive",
          {"allow-read-dir", "allow-read-file", "allow-read-text-file",
           "allow-read-text-file-lines", "allow-read-text-file-lines-next", "allow-exists",
           "scope-app-recursive"});
  add_set(m, "deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"});
  m.default_set = default_set(
      {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"});
  return m;
}

}  // namespace

ScopeValue scope_entry(const char* key, std::string value) {
  // Built as a map directly: the initializer-list form of the JSON library
  // first checks whether the list reads as an object, which costs several
  // times as much.
  ScopeValue::object_t entry;
  entry.emplace(key, std::move(value));
  return ScopeValue(std::move(entry));
}

std::vector<ScopeValue> scope_entries(const char* key, std::initializer_list<std::string> values) {
  std::vector<ScopeValue> out;
  out.reserve(values.size());
  for (const auto& v : values) out.push_back(scope_entry(key, v));
  return out;
}

const Permission* Manifest::permission(std::string_view id) const {
  auto it = permissions.find(std::string(id));
  return it == permissions.end() ? nullptr : &it->second;
}

const PermissionSet* Manifest::set(std::string_view id) const {
  if (id == "default") return default_set ? &*default_set : nullptr;
  auto it = permission_sets.find(std::string(id));
  return it == permission_sets.end() ? nullptr : &it->second;
}

std::string command_permission_form(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

bool is_registered_app_plugin(std::string_view key) { return key == "llm" || key == "finder-ext"; }

const std::vector<std::string>& app_manifest_keys() {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (const auto& r : kAppManifests) k.emplace_back(r.key);
    return k;
  }();
  return keys;
}

const std::vector<std::string>& stock_plugin_names() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& r : kStockManifests) {
      std::string_view key = r.key;
      if (key.rfind("core:", 0) == 0) key.remove_prefix(5);
      n.emplace_back(key);
    }
    for (const char* core : {"path", "window", "webview", "image", "menu", "tray", "dialog", "opener", "fs"})
      if (std::find(n.begin(), n.end(), core) == n.end()) n.emplace_back(core);
    return n;
  }();
  return names;
}

ManifestTable build_manifests() {
  ManifestTable t;
  for (const auto& r : kAppManifests) t.emplace(r.key, rule_manifest(r, true));
  for (const auto& r : kStockManifests) t.emplace(r.key, rule_manifest(r, false));
  t.emplace("core", core_manifest());
  t.emplace("dialog", dialog_manifest());
  t.emplace("opener", opener_manifest());
  t.emplace("fs", fs_manifest());
  return t;
}

const Manifest* find_manifest(const ManifestTable& table, std::string_view key) {
  auto it = table.find(key);
  return it == table.end() ? nullptr : &it->second;
}

}  // namespace app_context
