// Internet addresses the application context names: the maker's web domains
// (remote pages that may call plug-in commands, policy sources), the updater's
// release manifests and key, the sign-in back end.
//
// Every value has the shipped default and an environment override so that
// tests point them at stand-in servers on 127.0.0.1. An override that is not
// a plain host name (or an http/https URL where a URL is expected) is ignored
// with a warning: these values end up in security policies and URL patterns.
#pragma once

#include <string>
#include <vector>

namespace app_context {

struct Endpoints {
  std::string main_web_domain = "velmora.app";        // VELMORA_WEB_DOMAIN
  std::string second_web_domain = "velmora.ai";       // VELMORA_WEB_DOMAIN_2
  std::string further_web_domain = "velmora.cn";      // download mirrors, update endpoints
  std::string sibling_web_domain = "marbleops.com";   // the sibling product
  std::string object_storage_domain = "aliyuncs.com";  // hosts the release manifests
  std::string auth_service_domain = "supabase.co";
  std::string auth_host = "velmora.supabase.co";     // VELMORA_AUTH_HOST
  std::string mobile_link_host = "velmora.link";
  std::vector<std::string> mind_map_domains = {"xmind.app", "xmind.net", "xmind.cn"};
  // Where a development build loads the interface; its origin is the one
  // loopback page that may call plug-in commands.  VELMORA_DEV_URL
  std::string development_url = "http://localhost:3000/";
  // VELMORA_UPDATER_ENDPOINTS: comma-separated list.
  std::vector<std::string> updater_endpoints = {
      "https://velmora-releases.oss-accelerate.aliyuncs.com/desktop-releases/latest.json",
      "https://download.velmora.cn/desktop-releases/latest.json"};
  // Base64 of the two-line minisign public-key file.  VELMORA_UPDATER_PUBKEY
  std::string updater_pubkey =
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgRDdBMjBENTY1Qjc2MEI2QwpSV1JzQzNaYlZnMmk"
      "xL2UyZEhadEZUWERuR1VyYXZpbTdXYlliZmV2SHVYVXE1OWJ0T3VML2paRgo=";

  // The defaults with the environment's overrides applied.
  static Endpoints from_environment();
};

// Host names only: letters, digits, "-" and "." (no wildcard, port or path).
bool is_plain_host(const std::string& text);

}  // namespace app_context
