// The system's proxy, read once by the shell and handed to each website data
// manager. Left to itself, a network process looks the proxy up on its first
// connection through GIO's default resolver, which reads GSettings over dconf
// on GLib's shared session-bus connection; that connection ends the process
// when the bus ends. Told the proxy here, the network process asks no one,
// but GIO still makes its default resolver for every connection that may go
// through a proxy (each address enumerator starts with it, before it takes
// the one WebKit gave), and making glib-networking's joins the bus. So the
// program's environment, which WebKit's processes inherit, names GIO's
// dummy resolver too, once the proxy is settled here.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "runtime/log.h"
#include "shell/gtk/gtk_internal.h"

namespace shell {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";

struct SchemeProxy {
  std::string scheme;
  std::string uri;
};

// What the shell hands to WebKit. `automatic`: an automatic set-up (a PAC
// file or WPAD), which only WebKit's default resolver can follow.
struct SystemProxy {
  bool automatic = false;
  std::string fallback;  // for every scheme not named below
  std::vector<SchemeProxy> schemes;
  std::vector<std::string> ignore_hosts;

  bool any() const { return !fallback.empty() || !schemes.empty(); }
};

// GSettings aborts when asked for a schema it does not have: looked up first.
GSettings* proxy_settings(const char* schema) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return nullptr;
  GSettingsSchema* found = g_settings_schema_source_lookup(source, schema, TRUE);
  if (!found) return nullptr;
  g_settings_schema_unref(found);
  return g_settings_new(schema);
}

std::string get_string(GSettings* settings, const char* key) {
  gchar* value = g_settings_get_string(settings, key);
  std::string text = value ? value : "";
  g_free(value);
  return text;
}

std::string escaped(const std::string& text) {
  gchar* e = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string out = e;
  g_free(e);
  return out;
}

// "kind://[user:password@]host:port" for one of org.gnome.system.proxy's
// children (http, https, socks); empty when it names no host.
std::string manual_proxy(const char* child, const char* kind) {
  GSettings* settings = proxy_settings((std::string(kProxySchema) + "." + child).c_str());
  if (!settings) return {};
  std::string host = get_string(settings, "host");
  const int port = g_settings_get_int(settings, "port");
  std::string uri;
  if (!host.empty() && port > 0) {
    std::string user;
    if (std::string(child) == "http" && g_settings_get_boolean(settings, "use-authentication")) {
      user = escaped(get_string(settings, "authentication-user"));
      if (!user.empty()) user += ":" + escaped(get_string(settings, "authentication-password")) + "@";
    }
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";  // IPv6
    uri = std::string(kind) + "://" + user + host + ":" + std::to_string(port);
  }
  g_object_unref(settings);
  return uri;
}

// GIO follows the GNOME proxy settings only on a desktop that says it is
// GNOME (or like it); elsewhere they may be left over from another session.
bool on_a_gnome_desktop() {
  const char* desktops = std::getenv("XDG_CURRENT_DESKTOP");
  return desktops && std::string(desktops).find("GNOME") != std::string::npos;
}

// The desktop's proxy settings; nullopt when they say none (or do not exist).
std::optional<SystemProxy> proxy_from_settings() {
  if (!on_a_gnome_desktop()) return std::nullopt;
  GSettings* settings = proxy_settings(kProxySchema);
  if (!settings) return std::nullopt;
  const std::string mode = get_string(settings, "mode");
  SystemProxy proxy;
  if (mode == "auto") {
    proxy.automatic = true;
  } else if (mode == "manual") {
    if (auto http = manual_proxy("http", "http"); !http.empty()) proxy.schemes.push_back({"http", http});
    if (auto https = manual_proxy("https", "http"); !https.empty()) proxy.schemes.push_back({"https", https});
    proxy.fallback = manual_proxy("socks", "socks");
    gchar** hosts = g_settings_get_strv(settings, "ignore-hosts");
    for (gchar** h = hosts; h && *h; ++h) proxy.ignore_hosts.emplace_back(*h);
    g_strfreev(hosts);
  }
  g_object_unref(settings);
  if (!proxy.automatic && !proxy.any()) return std::nullopt;
  return proxy;
}

std::string environment(const char* lower_name, const char* upper_name) {
  const char* value = std::getenv(lower_name);
  if (!value || !*value) value = std::getenv(upper_name);
  return value ? value : "";
}

// A proxy variable's value as a URI: "host:port" means an HTTP proxy.
std::string as_proxy_uri(const std::string& value) {
  if (value.empty() || value.find("://") != std::string::npos) return value;
  return "http://" + value;
}

// The environment's proxy (http_proxy, https_proxy, all_proxy, no_proxy).
std::optional<SystemProxy> proxy_from_environment() {
  SystemProxy proxy;
  proxy.fallback = as_proxy_uri(environment("all_proxy", "ALL_PROXY"));
  if (auto http = as_proxy_uri(environment("http_proxy", "HTTP_PROXY")); !http.empty())
    proxy.schemes.push_back({"http", http});
  if (auto https = as_proxy_uri(environment("https_proxy", "HTTPS_PROXY")); !https.empty())
    proxy.schemes.push_back({"https", https});
  const std::string none = environment("no_proxy", "NO_PROXY");
  if (none == "*") return std::nullopt;  // no host goes through a proxy
  gchar** hosts = g_strsplit(none.c_str(), ",", -1);
  for (gchar** h = hosts; h && *h; ++h) {
    std::string host = g_strstrip(*h);
    if (!host.empty()) proxy.ignore_hosts.push_back(host);
  }
  g_strfreev(hosts);
  if (!proxy.any()) return std::nullopt;
  return proxy;
}

constexpr const char* kResolverVariable = "GIO_USE_PROXY_RESOLVER";

// Whether this program named GIO's dummy resolver in its environment.
bool& resolver_named_here() {
  static bool named = false;
  return named;
}

// Read once: a change of the system's proxy is followed from the next start.
const std::optional<SystemProxy>& system_proxy() {
  static const std::optional<SystemProxy> proxy = [] {
    auto found = proxy_from_settings();
    if (!found) found = proxy_from_environment();
    if (found && found->automatic)
      logging::info(kGtkLog, "the system's proxy is set up automatically: the pages' network processes look it up "
                             "themselves (over the session bus)");
    return found;
  }();
  return proxy;
}

}  // namespace

void GtkBackend::settle_the_system_proxy() {
  const auto& proxy = system_proxy();
  // An automatic set-up is run by GIO's own resolvers only; a resolver the
  // user named is theirs.
  if ((proxy && proxy->automatic) || std::getenv(kResolverVariable)) return;
  ::setenv(kResolverVariable, "dummy", 1);
  resolver_named_here() = true;
}

void GtkBackend::leave_out_the_dummy_resolver(GAppLaunchContext* context) {
  if (resolver_named_here() && context) g_app_launch_context_unsetenv(context, kResolverVariable);
}

void hand_the_system_proxy_to(WebKitWebsiteDataManager* data) {
  const auto& proxy = system_proxy();
  if (!proxy) {
    webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  if (proxy->automatic) return;  // WebKit's default: its own resolver
  std::vector<const gchar*> ignore;
  for (const auto& host : proxy->ignore_hosts) ignore.push_back(host.c_str());
  ignore.push_back(nullptr);
  WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(
      proxy->fallback.empty() ? nullptr : proxy->fallback.c_str(), ignore.data());
  for (const auto& s : proxy->schemes)
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, s.scheme.c_str(), s.uri.c_str());
  webkit_website_data_manager_set_network_proxy_settings(data, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
  webkit_network_proxy_settings_free(settings);
}

}  // namespace shell
