// The capability (which windows and pages hold which permissions), its
// resolution against the manifests into the access list, and the check the
// shell's permission model applies to every plug-in command call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_context/endpoints.h"
#include "app_context/manifests.h"
#include "runtime/result.h"

namespace app_context {

// One permission the capability names: "<manifest key>:<identifier>"
// ("fs:default", "core:window:allow-show"), with an optional scope of its own.
struct CapabilityPermission {
  std::string identifier;
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct Capability {
  std::string identifier = "default";
  bool local = true;                     // the application's own pages
  std::vector<std::string> remote_urls;  // URL patterns of remote pages
  std::vector<std::string> windows;      // window-label globs
  std::vector<std::string> webviews;     // web-view-label globs
  std::vector<CapabilityPermission> permissions;
};

struct CapabilityOptions {
  // Grants for the application plug-ins that exist only as data (no plug-in
  // answers them). Off in the shipped capability.
  bool grant_unregistered_app_plugins = false;
  // Remote pages on any port of localhost / 127.0.0.1. Off in the shipped
  // capability: only the configured development address is admitted.
  bool admit_any_loopback_port = false;
  // The shell plug-in's program list as first designed (sidecars, explorer,
  // osascript with any arguments). Off: only the opener with a checked URL.
  bool unrestricted_shell_programs = false;
};

// The application's capability with the given endpoints.
Capability default_capability(const Endpoints& endpoints, const CapabilityOptions& options = {});

// --- The resolved access list -------------------------------------------

struct GrantContext {
  bool local = true;
  std::string remote_pattern;  // source text of the URL pattern when !local
};

struct CommandGrant {
  GrantContext context;
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<uint64_t> scope_number;
};

struct AccessScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

struct ResolvedAccessList {
  // "plugin:<name>|<command>" to its grants.
  std::map<std::string, std::vector<CommandGrant>> allowed;
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<uint64_t, AccessScope> command_scopes;
  std::map<std::string, AccessScope> global_scopes;
  bool app_has_access_list = false;
};

// Expands the capability's permissions (sets, references, default sets) for
// the target platform. An unknown identifier is an error.
runtime::Result<ResolvedAccessList> resolve_capability(const Capability& capability,
                                                       const ManifestTable& manifests,
                                                       Platform target);

Platform current_platform();

// --- Matching ------------------------------------------------------------

// A glob over window labels: "*" matches any run of characters.
bool glob_match(std::string_view pattern, std::string_view text);

// The parts of a page URL the permission check looks at. Scheme and host in
// lower case, default ports dropped.
struct PageUrl {
  std::string scheme;
  std::string host;
  std::string port;  // empty: the scheme's default
  std::string path;  // path, query and fragment as written
};
// Strict: no credentials, no blanks or control characters, ASCII host.
std::optional<PageUrl> parse_page_url(std::string_view url);

// A URL pattern of the constructor-string form "https://*.example.com",
// "http://127.0.0.1:*"; a missing path, query or fragment matches any.
class UrlPattern {
 public:
  static runtime::Result<UrlPattern> parse(std::string_view text);
  bool matches(const PageUrl& url) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_, scheme_, host_, port_, path_;
};

// Where a call comes from: the application's own pages, or a remote page.
struct CallOrigin {
  bool local = true;
  std::string url;  // the page URL when remote
};

// The origins under which the shell serves the application's own pages.
const std::vector<std::string>& app_page_origins();
// Empty text or a URL on an application origin is local; anything else is
// remote with that URL (a URL that does not parse then matches nothing).
CallOrigin classify_origin(std::string_view page_url);

// Window labels as the shell creates them: letters, digits, "-", "/", ":", "_".
bool is_valid_label(std::string_view label);

// --- The permission model -------------------------------------------------

struct Admission {
  bool allowed = false;
  std::string denial;                  // "Command <key> not allowed by ACL"
  std::vector<uint64_t> scope_numbers;  // command scopes of the retained grants
};

class PermissionModel {
 public:
  // Compiles every window glob and URL pattern (each distinct URL pattern
  // once); fails on one that does not parse.
  static runtime::Result<PermissionModel> create(ManifestTable manifests,
                                                 ResolvedAccessList resolved,
                                                 std::vector<std::string> app_windows);
  // The model of `capability` on `target`, built on first use: the manifest
  // table, the resolution and the compilation wait for the first question
  // that needs them (thread-safe, once). The capability's URL patterns are
  // checked here, so a bad pattern fails now as with `create`. Should the
  // resolution fail later, the model admits no plug-in command.
  static runtime::Result<std::shared_ptr<const PermissionModel>> deferred(Capability capability,
                                                                          Platform target);

  // A plug-in command: plugin "fs" and command "read_file" make the key
  // "plugin:fs|read_file". `webview` may be empty (then only windows count).
  Admission check(std::string_view plugin, std::string_view command, std::string_view window,
                  std::string_view webview, const CallOrigin& origin) const;
  // The shell's hook form: nothing when allowed, else the denial text.
  std::optional<std::string> deny_reason(std::string_view plugin, std::string_view command,
                                         std::string_view window,
                                         std::string_view origin_url) const;
  // Application commands (bare names) are answered only for the application's
  // own pages in the granted windows. Never waits for a deferred build.
  bool admits_app_command(std::string_view window, const CallOrigin& origin) const;

  const AccessScope* command_scope(uint64_t number) const;
  const AccessScope* global_scope(std::string_view plugin) const;

  const ManifestTable& manifests() const;
  const ResolvedAccessList& resolved() const;
  std::size_t compiled_window_globs() const;
  // Remote grants, each answered by a compiled pattern.
  std::size_t compiled_url_patterns() const;
  // Distinct URL patterns actually compiled.
  std::size_t distinct_url_patterns() const;
  // False while a deferred model has not been built yet.
  bool is_built() const;

 private:
  struct Compiled;
  struct State;
  PermissionModel() = default;
  const Compiled& compiled() const;
  static runtime::Result<void> compile(Compiled& out, ManifestTable manifests,
                                       ResolvedAccessList resolved,
                                       std::vector<UrlPattern> known_patterns);

  std::shared_ptr<State> state_;
  std::vector<std::string> app_windows_;
};

// The scope check of the shell plug-in's execute command: `name` must be a
// program of one of the scopes, and its arguments must fit that program's
// argument rule (true: any; a list: by position, a text itself or a
// {"validator": regex} map matching the whole argument; absent: none).
bool shell_scope_admits(const std::vector<const AccessScope*>& scopes, std::string_view name,
                        const std::vector<std::string>& args);

}  // namespace app_context
