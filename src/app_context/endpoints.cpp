#include "app_context/endpoints.h"

#include <cstdlib>
#include <string_view>

#include "runtime/log.h"

namespace app_context {
namespace {

constexpr std::string_view kTarget = "app_core::context";

bool is_http_url(std::string_view url) {
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.substr(0, scheme.size()) == scheme && url.size() > scheme.size()) {
      for (unsigned char c : url)
        if (c <= 0x20 || c >= 0x7f) return false;
      return true;
    }
  }
  return false;
}

void override_host(const char* env, std::string& slot) {
  const char* v = std::getenv(env);
  if (!v || !*v) return;
  if (is_plain_host(v))
    slot = v;
  else
    logging::warn(kTarget, "ignoring {}: not a host name: {}", env, logging::quoted(v));
}

}  // namespace

bool is_plain_host(const std::string& text) {
  if (text.empty() || text.size() > 253 || text.front() == '.' || text.back() == '.') return false;
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Endpoints Endpoints::from_environment() {
  Endpoints e;
  override_host("VELMORA_WEB_DOMAIN", e.main_web_domain);
  override_host("VELMORA_WEB_DOMAIN_2", e.second_web_domain);
  override_host("VELMORA_AUTH_HOST", e.auth_host);
  if (const char* v = std::getenv("VELMORA_DEV_URL"); v && *v) {
    if (is_http_url(v))
      e.development_url = v;
    else
      logging::warn(kTarget, "ignoring VELMORA_DEV_URL: not an http(s) URL: {}", logging::quoted(v));
  }
  if (const char* v = std::getenv("VELMORA_UPDATER_ENDPOINTS"); v && *v) {
    std::vector<std::string> list;
    std::string_view rest = v;
    bool ok = true;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      if (!is_http_url(item)) ok = false;
      list.emplace_back(item);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    }
    if (ok && !list.empty())
      e.updater_endpoints = std::move(list);
    else
      logging::warn(kTarget, "ignoring VELMORA_UPDATER_ENDPOINTS: not a list of http(s) URLs");
  }
  if (const char* v = std::getenv("VELMORA_UPDATER_PUBKEY"); v && *v) e.updater_pubkey = v;
  return e;
}

}  // namespace app_context
