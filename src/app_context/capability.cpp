/*
 * Turns a list of permission identifiers into lookup tables and answers from them whether a window
 * or page may call a plug-in command. A capability names windows, remote URLs and permissions;
 * resolving it against the plug-in manifests yields grants keyed "plugin:<name>|<command>", and
 * the permission model compiles the URL patterns those grants refer to. The model is filled either
 * at once or on the first query that needs the tables, and a failed late build leaves them empty.
 * Scope numbers link the steps: the resolver hands them out, an admitted call collects them, and
 * each number leads back to its allow and deny entries, which the shell rule check at the end can
 * take.
 */
#include "app_context/capability.h"

#include <fmt/core.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <charconv>
#include <regex>

#include "runtime/log.h"
#include "text/ascii.h"

namespace app_context {
namespace {

constexpr std::string_view kTarget = "app_core::permissions";

// Arguments the opener accepts from the interface: one web or mail link,
// printable ASCII only (so never an option, never a second argument).
constexpr const char* kOpenerUrlValidator = "^(https?://|mailto:)[!-~]+$";

std::vector<ScopeValue> url_values(std::initializer_list<std::string> urls) {
  return scope_entries("url", urls);
}

std::vector<ScopeValue> path_values(std::initializer_list<std::string> paths) {
  return scope_entries("path", paths);
}

// A null cmd or null args leaves that key out of the entry. The difference matters for args:
// shell_scope_admits reads a missing "args" as "no arguments at all".
ScopeValue program(const char* name, const char* cmd, bool sidecar, ScopeValue args) {
  ScopeValue v = {{"name", name}, {"sidecar", sidecar}};
  if (cmd) v["cmd"] = cmd;
  if (!args.is_null()) v["args"] = std::move(args);
  return v;
}

std::vector<ScopeValue> shell_programs(bool unrestricted) {
  ScopeValue url_arg = ScopeValue::array({ScopeValue{{"validator", kOpenerUrlValidator}}});
  if (!unrestricted)
    return {program("xdg-open", "xdg-open", false, url_arg),
            program("open", "open", false, url_arg)};
  ScopeValue any_arg = ScopeValue::array({ScopeValue{{"validator", ".*"}}});
  // An args value of true admits any argument list, while an array fixes count and order:
  // "explorer" takes "/select," and then one argument matching ".*". The three sidecar entries
  // carry neither cmd nor args, so shell_scope_admits accepts them without arguments only.
  return {program("binaries/ffmpeg", nullptr, true, nullptr),
          program("binaries/ffprobe", nullptr, true, nullptr),
          program("binaries/kelpdock", nullptr, true, nullptr),
          program("open", "open", false, true),
          program("explorer", "explorer", false,
                  ScopeValue::array({"/select,", ScopeValue{{"validator", ".*"}}})),
          program("xdg-open", "xdg-open", false, any_arg),
          program("osascript", "osascript", false, true),
          program("osascript-bin", "/usr/bin/osascript", false, true)};
}

std::vector<ScopeValue> http_urls(const Endpoints& e) {
  return url_values({"https://*." + e.auth_service_domain + "/*", "https://*.aliyuncs.com/*",
                     "https://evermeet.cx/*", "https://github.com/*",
                     "https://johnvansickle.com/*", "https://*." + e.main_web_domain + "/*",
                     "https://" + e.second_web_domain + "/*", "http://localhost:3000/*",
                     "http://127.0.0.1:6806/*", "https://*.baidu.com/*",
                     "https://d.pcs.baidu.com/*", "https://*.aliyundrive.com/*",
                     "https://*.alicdn.com/*", "https://*.zoom.us/*", "https://*.google.com/*",
                     "https://*.googleapis.com/*", "https://*.dropbox.com/*",
                     "https://*.dropboxusercontent.com/*", "https://*.onedrive.com/*",
                     "https://*.sharepoint.com/*", "https://images.weserv.nl/*",
                     "https://*." + e.further_web_domain + "/*", "https://*.hdslb.com/*",
                     "https://*.ytimg.com/*", "https://*.googleusercontent.com/*",
                     "https://*.douyinpic.com/*", "https://*.tiktokcdn.com/*",
                     "https://*.tiktokcdn-us.com/*", "https://*.fbcdn.net/*",
                     "https://*.baidupcs.com/*", "https://api.elevenlabs.io/*",
                     "https://*.elevenlabs.io/*"});
}

// "http://localhost:3000/" -> "http://localhost:3000"
std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  // Text without "://" comes back unchanged, so a malformed development URL is not hidden here; it
  // reaches the pattern parser as it stands.
  if (scheme_end == std::string::npos) return url;
  // The search starts behind "://", or the scheme's own slashes would end the origin. "?" and "#"
  // end it too, for a URL that has no path.
  auto path = url.find_first_of("/?#", scheme_end + 3);
  return path == std::string::npos ? url : url.substr(0, path);
}

// Upper case is missing because split_authority lowers the host before it asks. Brackets are not
// accepted either, so a bracketed IPv6 address is no valid host here.
bool host_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

std::string default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  // Other schemes have no default. The caller compares this with a port of at least one digit, so
  // an explicit port on such a scheme is kept.
  return "";
}

// Splits "scheme://authority rest"; the authority is cut at "/", "?" or "#".
bool split_url(std::string_view text, std::string& scheme, std::string_view& authority,
               std::string_view& rest) {
  auto sep = text.find("://");
  // A separator at position 0 means an empty scheme; refusing it here is also what makes reading
  // s[0] below valid.
  if (sep == std::string_view::npos || sep == 0) return false;
  std::string_view s = text.substr(0, sep);
  if (!((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return false;
  // The scheme is stored in lower case because UrlPattern::matches and classify_origin compare it
  // with plain equality.
  scheme = text::ascii_lower(s);
  std::string_view after = text.substr(sep + 3);
  auto end = after.find_first_of("/?#");
  authority = after.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view{} : after.substr(end);
  return true;
}

// "host[:port]" with the port normalised (no leading zeros, default dropped).
bool split_authority(std::string_view authority, const std::string& scheme, bool allow_wildcards,
                     std::string& host, std::string& port) {
  if (authority.find('@') != std::string_view::npos) return false;
  // The last colon is the split point. In "host:80:90" the host part becomes "host:80", which the
  // character check then rejects.
  auto colon = authority.rfind(':');
  std::string_view h = authority.substr(0, colon);
  std::string_view p = colon == std::string_view::npos ? std::string_view{} : authority.substr(colon + 1);
  host = text::ascii_lower(h);
  // Empty labels are refused, so ".a", "a." and "a..b" all fail instead of becoming further
  // spellings of one host.
  if (host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string::npos)
    return false;
  for (char c : host)
    if (!host_char(c) && !(allow_wildcards && c == '*')) return false;
  // The star is stored literally and UrlPattern::matches tests for it. Page URLs are parsed
  // without wildcards, so a "*" port there fails as a number.
  if (allow_wildcards && p == "*") {
    port = "*";
    return true;
  }
  // "host:" is treated like "host": an empty port stands for the scheme's default.
  if (p.empty()) {
    port.clear();
    return true;
  }
  // Five characters bound the number before it is parsed. For http, "00080" becomes 80 and is then
  // dropped as the default, while "000080" is refused for its length and "65536" for its value.
  if (p.size() > 5) return false;
  unsigned value = 0;
  auto r = std::from_chars(p.data(), p.data() + p.size(), value);
  if (r.ec != std::errc() || r.ptr != p.data() + p.size() || value > 65535) return false;
  port = std::to_string(value);
  if (port == default_port(scheme)) port.clear();
  return true;
}

}  // namespace

Capability default_capability(const Endpoints& e, const CapabilityOptions& options) {
  Capability c;
  c.windows = {"velm-pet", "capsule-*", "floating-input", "main", "main-*", "recording-waveform"};
  c.remote_urls = {"https://*." + e.main_web_domain,    "https://" + e.main_web_domain,
                   "https://" + e.further_web_domain,   "https://" + e.second_web_domain,
                   "https://" + e.sibling_web_domain,   "https://*." + e.sibling_web_domain};
  // Cutting the URL to its origin drops the path, and a pattern without a path matches every path,
  // so the whole development server is covered.
  const std::string dev = origin_of(e.development_url);
  c.remote_urls.push_back(dev);
  if (options.admit_any_loopback_port) {
    for (const char* u : {"http://127.0.0.1:3000", "http://127.0.0.1:*", "http://localhost:*"})
      if (dev != u) c.remote_urls.emplace_back(u);
  }

  // Each identifier must be known to the manifests: resolve_capability stops with an error at the
  // first one it cannot find, and then the whole capability is lost. The order of the list also
  // decides the scope numbers.
  auto& p = c.permissions;
  auto add = [&](std::initializer_list<const char*> ids) {
    for (const char* id : ids) p.push_back({id, {}, {}});
  };
  add({"core:default", "core:event:default", "core:resources:default", "core:app:allow-app-show",
       "core:window:allow-available-monitors"});
  for (const char* w : {"close", "hide", "set-always-on-top", "set-background-color",
                        "set-decorations", "set-focus", "set-fullscreen", "set-position",
                        "set-shadow", "set-size", "set-skip-taskbar", "show", "start-dragging"})
    p.push_back({std::string("core:window:allow-") + w, {}, {}});
  add({"core:webview:allow-create-webview-window", "core:webview:allow-set-webview-background-color",
       "core:webview:allow-set-webview-zoom"});

  add({"autostart:default", "autostart:allow-enable", "autostart:allow-disable",
       "autostart:allow-is-enabled", "cli:default", "clipboard-next:default", "deep-link:default",
       "deep-link:allow-register", "dialog:default", "dialog:allow-open", "dialog:allow-save"});
  add({"fs:default", "fs:allow-resource-read-recursive", "fs:read-dirs", "fs:allow-exists",
       "fs:allow-read-dir", "fs:allow-read-file", "fs:allow-read-text-file", "fs:allow-stat",
       "fs:allow-mkdir", "fs:allow-remove", "fs:allow-watch", "fs:allow-write-file",
       "fs:allow-write-text-file"});
  // Scope entries given here are added to those the permission itself holds. If the identifier
  // stands for a set, every member of that set receives them.
  p.push_back({"fs:scope",
               path_values({"$APPDATA/**", "$APPDATA/.*", "$HOME/**", "$HOME/.*", "$HOME/.claude",
                            "$HOME/.claude/**", "$HOME/.claude/projects",
                            "$HOME/.claude/projects/**", "$HOME/.gemini", "$HOME/.gemini/**",
                            "$HOME/.codex", "$HOME/.codex/**", "$HOME/.cursor",
                            "$HOME/.cursor/**", "$HOME/.opencode", "$HOME/.opencode/**",
                            "$DOCUMENT/**", "$DOCUMENT/.*", "$DOCUMENT/**/.mcp.json",
                            "$DOCUMENT/**/.claude.json", "$DOCUMENT/**/.settings.json",
                            "$DESKTOP/**", "$VIDEO/**", "$DOWNLOAD/**", "$TEMP/**", "**", "**/*",
                            "/**/*"}),
               {}});
  add({"global-shortcut:allow-is-registered", "global-shortcut:allow-register",
       "global-shortcut:allow-unregister", "global-shortcut:allow-unregister-all"});
  add({"shell:default", "shell:allow-open"});
  p.push_back({"shell:allow-execute", shell_programs(options.unrestricted_shell_programs), {}});
  add({"opener:default"});
  p.push_back({"opener:allow-open-path",
               path_values({"$HOME/**", "$DOCUMENT/**", "$DESKTOP/**", "$VIDEO/**",
                            "$DOWNLOAD/**", "$TEMP/**"}),
               {}});
  p.push_back({"opener:allow-open-url",
               url_values({"obsidian:*", "logseq:*", "siyuan:*", "notion:*", "vscode:*",
                           "web+velmora:*", "mailto:*"}),
               {}});
  add({"opener:allow-reveal-item-in-dir"});
  p.push_back({"http:default", http_urls(e), {}});
  add({"http:default", "notification:default", "oauth:allow-start", "oauth:allow-cancel",
       "os:default", "process:default", "process:allow-exit", "process:allow-restart",
       "store:default", "updater:default", "updater:allow-check", "window-state:default"});
  // A manifest key without a registered plug-in gets its default permission only when the option
  // asks for it.
  for (const auto& key : app_manifest_keys())
    if (is_registered_app_plugin(key) || options.grant_unregistered_app_plugins)
      p.push_back({key + ":default", {}, {}});
  return c;
}

Platform current_platform() {
#if defined(_WIN32)
  return Platform::Windows;
#elif defined(__APPLE__)
  return Platform::MacOS;
#else
  return Platform::Linux;
#endif
}

namespace {

struct Resolver {
  // A reference, not a copy: the leaves that expand collects point into this table, so it must
  // outlive them and stay unmoved while they are in use.
  const ManifestTable& manifests;

  // Appends the permissions `identifier` stands for, sets expanded in order.
  runtime::Result<void> expand(const std::string& manifest_key, const std::string& id,
                               std::vector<std::pair<std::string, const Permission*>>& out,
                               int depth) {
    // The caller starts at depth 0, so levels 0 to 16 pass and 17 fails. This also ends the
    // recursion when sets contain each other.
    if (depth > 16) return runtime::Err(fmt::format("permission set {}:{} nests too deep", manifest_key, id));
    const Manifest* m = find_manifest(manifests, manifest_key);
    if (!m) return runtime::Err(fmt::format("unknown plug-in manifest {}", manifest_key));
    // A single permission is looked up before a set, so it wins if both carry the same name.
    // Nothing removes duplicates: a permission reached through two sets is appended twice.
    if (const Permission* perm = m->permission(id)) {
      out.emplace_back(manifest_key, perm);
      return {};
    }
    const PermissionSet* set = m->set(id);
    if (!set) return runtime::Err(fmt::format("unknown permission {}:{}", manifest_key, id));
    for (const auto& member : set->permissions) {
      // The last colon separates manifest from name, as manifest keys may contain one:
      // "core:window:default" gives "core:window" and "default". A member without a colon belongs
      // to the manifest of the set that lists it.
      auto colon = member.rfind(':');
      auto r = colon == std::string::npos
                   ? expand(manifest_key, member, out, depth + 1)
                   : expand(member.substr(0, colon), member.substr(colon + 1), out, depth + 1);
      if (!r) return r;
    }
    return {};
  }
};

// Core manifests lose their prefix, so "core:window" becomes "window" and its commands get keys
// such as "plugin:window|close". The callers of check and global_scope must use this short name.
std::string plugin_name(const std::string& manifest_key) {
  constexpr std::string_view core = "core:";
  return manifest_key.rfind(core, 0) == 0 ? manifest_key.substr(core.size()) : manifest_key;
}

}  // namespace

// Expands each entry to single permissions and writes one grant per command and calling context.
// The result holds copies of scopes, names and patterns and no pointers into the manifests, so
// these may be moved afterwards.
runtime::Result<ResolvedAccessList> resolve_capability(const Capability& cap,
                                                       const ManifestTable& manifests,
                                                       Platform target) {
  ResolvedAccessList out;
  Resolver resolver{manifests};
  std::vector<GrantContext> contexts;
  // Each command gets one grant per context: a local capability with seven remote URLs gives eight
  // grants for every command a permission lists.
  if (cap.local) contexts.push_back({true, {}});
  for (const auto& u : cap.remote_urls) contexts.push_back({false, u});
  uint64_t next_scope = 1;

  for (const auto& entry : cap.permissions) {
    auto colon = entry.identifier.rfind(':');
    if (colon == std::string::npos)
      return runtime::Err(fmt::format("permission {} names no plug-in", entry.identifier));
    std::vector<std::pair<std::string, const Permission*>> leaves;
    auto r = resolver.expand(entry.identifier.substr(0, colon), entry.identifier.substr(colon + 1),
                             leaves, 0);
    if (!r) return tl::unexpected(r.error());
    for (const auto& [key, perm] : leaves) {
      // No platform list means every platform; a list without the target skips this permission but
      // not the rest of the set.
      if (perm->platforms &&
          std::find(perm->platforms->begin(), perm->platforms->end(), target) ==
              perm->platforms->end())
        continue;
      AccessScope scope;
      if (perm->scope_allow) scope.allow = *perm->scope_allow;
      if (perm->scope_deny) scope.deny = *perm->scope_deny;
      scope.allow.insert(scope.allow.end(), entry.allow.begin(), entry.allow.end());
      scope.deny.insert(scope.deny.end(), entry.deny.begin(), entry.deny.end());
      // Taken before the scope is moved into the table below, since a moved-from scope could no
      // longer tell.
      const bool has_scope = !scope.allow.empty() || !scope.deny.empty();
      const std::string plugin = plugin_name(key);

      // A permission that names no commands has nothing to grant. Its scope, if it has one, joins
      // the scope of the whole plug-in, where the entries of several such permissions pile up.
      if (perm->allowed_commands.empty() && perm->denied_commands.empty()) {
        if (has_scope) {
          auto& g = out.global_scopes[plugin];
          g.allow.insert(g.allow.end(), scope.allow.begin(), scope.allow.end());
          g.deny.insert(g.deny.end(), scope.deny.begin(), scope.deny.end());
        }
        continue;
      }
      // All allowed commands of one permission share one number, counted from 1 in the order of
      // the list. Without scope entries no number is used up.
      std::optional<uint64_t> number;
      if (has_scope) {
        number = next_scope++;
        out.command_scopes[*number] = std::move(scope);
      }
      auto grant = [&](const std::string& command, auto& table, std::optional<uint64_t> n) {
        auto& list = table["plugin:" + plugin + "|" + command];
        list.reserve(list.size() + contexts.size());
        for (const auto& ctx : contexts)
          list.push_back(CommandGrant{ctx, cap.windows, cap.webviews, n});
      };
      for (const auto& c : perm->allowed_commands) grant(c, out.allowed, number);
      // Denials carry no scope number: check refuses on them outright, so there is no call a scope
      // could narrow.
      for (const auto& c : perm->denied_commands) grant(c, out.denied, std::nullopt);
    }
  }
  return out;
}

// The pattern must cover the whole text. "*" stands for any run of characters, the empty one, "."
// and "/" included; no other character is special.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and where its run began, and first tries an empty run.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more character and matching resumes behind it.
      // With "*ab" on "aab" the first try fails at the second "a"; mark moves from 0 to 1 and "ab"
      // then fits. Going back to earlier stars is not needed, as a shorter run there leaves the
      // later parts the most text.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars have been skipped as empty runs, so "main-*" accepts "main-". Any other pattern
  // character left over means the text ended too early.
  return p == pattern.size();
}

std::optional<PageUrl> parse_page_url(std::string_view url) {
  if (url.empty() || url.size() > 8192) return std::nullopt;
  // Spaces, control characters, non-ASCII bytes and backslashes are refused rather than rewritten,
  // so the parts compared later are those of the URL as given.
  for (unsigned char c : url)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  PageUrl out;
  std::string_view authority, rest;
  if (!split_url(url, out.scheme, authority, rest)) return std::nullopt;
  if (!split_authority(authority, out.scheme, false, out.host, out.port)) return std::nullopt;
  out.path = rest.empty() ? "/" : std::string(rest);
  return out;
}

runtime::Result<UrlPattern> UrlPattern::parse(std::string_view text) {
  UrlPattern p;
  // The source text is kept unchanged because grants find their compiled pattern by this text.
  p.text_ = std::string(text);
  std::string_view authority, rest;
  auto bad = [&] { return runtime::Err(fmt::format("invalid URL pattern {}", text)); };
  if (!split_url(text, p.scheme_, authority, rest)) return bad();
  if (!split_authority(authority, p.scheme_, true, p.host_, p.port_)) return bad();
  // Only the path part of the rest counts; a missing path (or "/") is any.
  std::string_view path = rest.substr(0, rest.find_first_of("?#"));
  // A path without a star is exact: "/app" matches neither "/app/" nor "/app/x".
  p.path_ = (path.empty() || path == "/") ? "*" : std::string(path);
  return p;
}

bool UrlPattern::matches(const PageUrl& url) const {
  if (url.scheme != scheme_ || !glob_match(host_, url.host)) return false;
  if (port_ != "*" && port_ != url.port) return false;
  std::string_view path = url.path;
  return glob_match(path_, path.substr(0, path.find_first_of("?#")));
}

const std::vector<std::string>& app_page_origins() {
  static const std::vector<std::string> origins = {"velmora://localhost",
                                                   "https://velmora.localhost"};
  return origins;
}

CallOrigin classify_origin(std::string_view page_url) {
  // An empty URL counts as a call from the application itself, so a caller that has a page must
  // pass its URL.
  if (page_url.empty()) return {true, {}};
  if (auto u = parse_page_url(page_url)) {
    std::string origin = u->scheme + "://" + u->host + (u->port.empty() ? "" : ":" + u->port);
    for (const auto& o : app_page_origins())
      if (o == origin) return {true, {}};
  }
  // A URL that cannot be parsed ends up here as well. It counts as remote, and check then finds no
  // grant for it.
  return {false, std::string(page_url)};
}

bool is_valid_label(std::string_view label) {
  if (label.empty() || label.size() > 256) return false;
  for (char c : label) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// What check reads. Once filled it is no longer changed, so calls may read it without a lock.
struct PermissionModel::Compiled {
  std::shared_ptr<const ManifestTable> manifests;
  std::shared_ptr<const ResolvedAccessList> resolved;
  std::vector<UrlPattern> url_patterns;  // distinct by source text
  // Counts grants, not patterns: one URL pattern granted to ten commands adds ten here but a
  // single entry to url_patterns.
  std::size_t remote_grants = 0;
  std::size_t window_globs = 0;
};

struct PermissionModel::State {
  std::once_flag once;
  // Kept apart from the once flag so that is_built can answer without setting off the build.
  std::atomic<bool> built{false};
  // A deferred model: what to build from, and the capability's URL patterns
  // compiled when it was made.
  std::optional<Capability> pending;
  Platform target = Platform::Linux;
  std::vector<UrlPattern> checked;
  Compiled compiled;
};

namespace {

const UrlPattern* find_pattern(const std::vector<UrlPattern>& patterns, std::string_view text) {
  for (const auto& p : patterns)
    if (p.text() == text) return &p;
  return nullptr;
}

// Appends `text` compiled unless a pattern with that text is already there.
runtime::Result<void> add_pattern(std::vector<UrlPattern>& patterns, std::string_view text) {
  if (find_pattern(patterns, text)) return {};
  auto compiled = UrlPattern::parse(text);
  if (!compiled) return tl::unexpected(compiled.error());
  patterns.push_back(std::move(*compiled));
  return {};
}

}  // namespace

runtime::Result<void> PermissionModel::compile(Compiled& out, ManifestTable manifests,
                                               ResolvedAccessList resolved,
                                               std::vector<UrlPattern> known_patterns) {
  out.url_patterns = std::move(known_patterns);
  // Denied grants need their patterns too: check finds them by text, and a denial whose pattern
  // was absent would not apply.
  for (const auto* table : {&resolved.allowed, &resolved.denied}) {
    for (const auto& [key, grants] : *table) {
      for (const auto& g : grants) {
        out.window_globs += g.window_patterns.size() + g.webview_patterns.size();
        if (g.context.local) continue;
        // An early return leaves out half filled; create discards it with its model, and
        // compiled() replaces it with an empty one.
        if (auto r = add_pattern(out.url_patterns, g.context.remote_pattern); !r) return r;
        ++out.remote_grants;
      }
    }
  }
  out.manifests = std::make_shared<const ManifestTable>(std::move(manifests));
  out.resolved = std::make_shared<const ResolvedAccessList>(std::move(resolved));
  return {};
}

runtime::Result<PermissionModel> PermissionModel::create(ManifestTable manifests,
                                                         ResolvedAccessList resolved,
                                                         std::vector<std::string> app_windows) {
  PermissionModel m;
  m.state_ = std::make_shared<State>();
  m.app_windows_ = std::move(app_windows);
  auto r = compile(m.state_->compiled, std::move(manifests), std::move(resolved), {});
  if (!r) return tl::unexpected(r.error());
  // No capability is pending in this model, so the first query finds nothing to build and uses
  // these tables as they are.
  m.state_->built.store(true, std::memory_order_release);
  return m;
}

runtime::Result<std::shared_ptr<const PermissionModel>> PermissionModel::deferred(
    Capability capability, Platform target) {
  auto state = std::make_shared<State>();
  // Parsing the patterns here reports a bad remote URL to the caller now, instead of only in the
  // log at the first query.
  for (const auto& u : capability.remote_urls)
    if (auto r = add_pattern(state->checked, u); !r) return tl::unexpected(r.error());
  PermissionModel m;
  // Copied before the capability is moved away below. It lets admits_app_command answer without
  // building the tables.
  m.app_windows_ = capability.windows;
  state->target = target;
  state->pending = std::move(capability);
  m.state_ = std::move(state);
  return std::make_shared<const PermissionModel>(std::move(m));
}

const PermissionModel::Compiled& PermissionModel::compiled() const {
  State& s = *state_;
  // The first caller builds, and callers on other threads wait until it is done. The flag is then
  // spent, so a failed build is not tried again.
  std::call_once(s.once, [&s] {
    if (!s.pending) return;
    Capability cap = std::move(*s.pending);
    s.pending.reset();
    ManifestTable manifests = build_manifests();
    auto resolved = resolve_capability(cap, manifests, s.target);
    runtime::Result<void> r = resolved ? compile(s.compiled, std::move(manifests),
                                                       std::move(*resolved), std::move(s.checked))
                                       : tl::unexpected(resolved.error());
    if (!r) {
      // Fail closed: an empty model admits no plug-in command.
      logging::error(kTarget, "the permission model could not be built: {}", r.error());
      s.compiled = Compiled{};
      // Empty tables instead of null pointers, because the accessors and check dereference both
      // without asking.
      s.compiled.manifests = std::make_shared<const ManifestTable>();
      s.compiled.resolved = std::make_shared<const ResolvedAccessList>();
    }
    s.built.store(true, std::memory_order_release);
  });
  return s.compiled;
}

const ManifestTable& PermissionModel::manifests() const { return *compiled().manifests; }
const ResolvedAccessList& PermissionModel::resolved() const { return *compiled().resolved; }
std::size_t PermissionModel::compiled_window_globs() const { return compiled().window_globs; }
std::size_t PermissionModel::compiled_url_patterns() const { return compiled().remote_grants; }
std::size_t PermissionModel::distinct_url_patterns() const { return compiled().url_patterns.size(); }
bool PermissionModel::is_built() const { return state_->built.load(std::memory_order_acquire); }

namespace {

bool any_glob(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns)
    if (glob_match(p, label)) return true;
  return false;
}

}  // namespace

Admission PermissionModel::check(std::string_view plugin, std::string_view command,
                                 std::string_view window, std::string_view webview,
                                 const CallOrigin& origin) const {
  Admission a;
  const std::string key = fmt::format("plugin:{}|{}", plugin, command);
  // The refusal is filled in first, so each early return below is a denial with its reason; the
  // text is cleared once a grant fits.
  a.denial = fmt::format("Command {} not allowed by ACL", key);
  // The webview label may be empty, meaning none was given; the window label may not.
  if (!is_valid_label(window) || (!webview.empty() && !is_valid_label(webview))) {
    logging::debug(kTarget, "refusing {}: malformed window label", key);
    return a;
  }
  const Compiled& model = compiled();
  std::optional<PageUrl> url;
  if (!origin.local) url = parse_page_url(origin.url);
  // Local grants serve local calls and remote grants serve remote ones, with no crossing over. A
  // remote call whose URL did not parse matches neither kind.
  auto context_matches = [&](const CommandGrant& g) {
    if (g.context.local) return origin.local;
    if (origin.local || !url) return false;
    const UrlPattern* p = find_pattern(model.url_patterns, g.context.remote_pattern);
    return p && p->matches(*url);
  };
  // Denials come first and look at the origin alone: the window and webview patterns stored with
  // them are not consulted.
  if (auto d = model.resolved->denied.find(key); d != model.resolved->denied.end())
    for (const auto& g : d->second)
      if (context_matches(g)) return a;
  auto it = model.resolved->allowed.find(key);
  if (it == model.resolved->allowed.end()) return a;
  for (const auto& g : it->second) {
    if (!context_matches(g)) continue;
    // Either label is enough: a fitting webview pattern admits the call even if no window pattern
    // does.
    bool label_ok = (!webview.empty() && any_glob(g.webview_patterns, webview)) ||
                    any_glob(g.window_patterns, window);
    if (!label_ok) continue;
    a.allowed = true;
    if (g.scope_number && std::find(a.scope_numbers.begin(), a.scope_numbers.end(),
                                    *g.scope_number) == a.scope_numbers.end())
      a.scope_numbers.push_back(*g.scope_number);
  }
  if (a.allowed) a.denial.clear();
  return a;
}

std::optional<std::string> PermissionModel::deny_reason(std::string_view plugin,
                                                        std::string_view command,
                                                        std::string_view window,
                                                        std::string_view origin_url) const {
  // No webview label is passed, so the window patterns alone decide.
  Admission a = check(plugin, command, window, {}, classify_origin(origin_url));
  if (a.allowed) return std::nullopt;
  return a.denial;
}

bool PermissionModel::admits_app_command(std::string_view window, const CallOrigin& origin) const {
  return origin.local && is_valid_label(window) && any_glob(app_windows_, window);
}

// The pointer leads into the model's own table and is null for an unknown number, which
// shell_scope_admits skips.
const AccessScope* PermissionModel::command_scope(uint64_t number) const {
  const auto& scopes = compiled().resolved->command_scopes;
  auto it = scopes.find(number);
  return it == scopes.end() ? nullptr : &it->second;
}

const AccessScope* PermissionModel::global_scope(std::string_view plugin) const {
  const auto& scopes = compiled().resolved->global_scopes;
  auto it = scopes.find(std::string(plugin));
  return it == scopes.end() ? nullptr : &it->second;
}

bool shell_scope_admits(const std::vector<const AccessScope*>& scopes, std::string_view name,
                        const std::vector<std::string>& args) {
  auto names = [&](const ScopeValue& v) {
    return v.is_object() && v.contains("name") && v["name"].is_string() &&
           v["name"].get<std::string>() == name;
  };
  auto args_fit = [&](const ScopeValue& v) {
    // A missing rule and false both mean no arguments, and true means any. An array must have as
    // many elements as there are arguments, compared position by position.
    if (!v.contains("args")) return args.empty();
    const ScopeValue& rule = v["args"];
    if (rule.is_boolean()) return rule.get<bool>() || args.empty();
    if (!rule.is_array() || rule.size() != args.size()) return false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      const ScopeValue& r = rule[i];
      if (r.is_string()) {
        if (r.get<std::string>() != args[i]) return false;
      } else if (r.is_object() && r.contains("validator") && r["validator"].is_string()) {
        try {
          // The expression has to match the whole argument, not a part of it. One that does not
          // compile refuses the call instead of throwing out of the check.
          if (!std::regex_match(args[i], std::regex(r["validator"].get<std::string>())))
            return false;
        } catch (const std::regex_error&) {
          return false;
        }
      } else {
        return false;
      }
    }
    return true;
  };
  // Not returned at the first fit, since a later scope may still deny the program.
  bool admitted = false;
  for (const AccessScope* s : scopes) {
    if (!s) continue;
    // A deny entry works by name alone, whatever its args say, and overrides allow entries of
    // every scope in the list.
    for (const auto& v : s->deny)
      if (names(v)) return false;
    for (const auto& v : s->allow)
      if (names(v) && args_fit(v)) admitted = true;
  }
  return admitted;
}

}  // namespace app_context
