#include "app_context/config.h"

#include <fmt/core.h>

#include <charconv>

namespace app_context {
namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

std::map<std::string, std::string> build_csp(const Endpoints& e) {
  const std::string main = e.main_web_domain, second = e.second_web_domain,
                    storage = e.object_storage_domain;
  std::vector<std::string> connect = {"ipc:", "http://ipc.localhost", "blob:", "localfile:",
                                      "'self'", "*",
                                      "https://*." + main, "https://*." + second,
                                      "https://" + main, "https://*." + storage,
                                      "https://" + main};
  for (const auto& d : e.mind_map_domains) connect.push_back("https://*." + d);
  for (const char* s : {"http://localhost:3000", "http://127.0.0.1:*", "ws://*", "wss://*"})
    connect.emplace_back(s);
  std::vector<std::string> def = {"'self'", "*", "'unsafe-inline'", "'unsafe-eval'", "data:",
                                  "blob:", "asset:", "localfile:", "https://asset.localhost",
                                  "https://*." + storage, "https://*." + main,
                                  "https://*." + second, "https://" + main,
                                  "http://localhost:3000", "http://127.0.0.1:*", "ws://*",
                                  "wss://*"};
  std::map<std::string, std::string> csp;
  csp["connect-src"] = join(connect);
  csp["default-src"] = join(def);
  csp["font-src"] = "'self' * data:";
  csp["frame-src"] = "*";
  csp["img-src"] = "'self' * data: blob: asset: localfile: http://127.0.0.1:*";
  csp["media-src"] =
      "'self' * blob: data: asset: localfile: https://asset.localhost http://127.0.0.1:* "
      "http://localhost:*";
  csp["script-src"] = "'self' * 'unsafe-inline' 'unsafe-eval' blob:";
  csp["style-src"] = "'self' * 'unsafe-inline'";
  csp["worker-src"] = "'self' blob:";
  return csp;
}

nlohmann::json cli_settings() {
  using nlohmann::json;
  json input = {{"description", "URL or file path to summarize (positional argument)"},
                {"index", 1},
                {"name", "input"},
                {"required", false},
                {"takesValue", true}};
  json url = {{"description", "Open and summarize a video/audio URL"},
              {"name", "url"},
              {"short", "u"},
              {"takesValue", true}};
  json file = {{"description", "Open and summarize a local file"},
               {"name", "file"},
               {"short", "f"},
               {"takesValue", true}};
  json summarize_input = {{"description", "URL or file path to summarize"},
                          {"index", 1},
                          {"name", "input"},
                          {"required", true},
                          {"takesValue", true}};
  json summarize = {{"args", json::array({summarize_input})},
                    {"description", "Summarize a video or audio"}};
  return {{"args", json::array({input, url, file})},
          {"description", "Velmora Desktop - AI Video/Audio Summary Assistant"},
          {"subcommands", {{"summarize", summarize}}}};
}

}  // namespace

bool parse_semver(const std::string& text, SemVer& out) {
  unsigned long long parts[3];
  const char* p = text.data();
  const char* end = text.data() + text.size();
  for (int i = 0; i < 3; ++i) {
    if (p == end || *p < '0' || *p > '9') return false;
    if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return false;  // no leading 0
    auto r = std::from_chars(p, end, parts[i]);
    if (r.ec != std::errc()) return false;
    p = r.ptr;
    if (i < 2) {
      if (p == end || *p != '.') return false;
      ++p;
    }
  }
  if (p != end) return false;
  out = {parts[0], parts[1], parts[2]};
  return true;
}

std::string csp_header_value(const SecurityConfig& security) {
  std::string out;
  for (const auto& [directive, sources] : security.csp) {
    if (!out.empty()) out += "; ";
    out += directive;
    out += ' ';
    out += sources;
  }
  return out;
}

Config build_config(const Endpoints& e) {
  using nlohmann::json;
  Config c;
  c.windows.push_back(WindowConfig{});
  c.security.csp = build_csp(e);
  c.security.headers = {
      {"Access-Control-Allow-Credentials", "true"},
      {"Access-Control-Allow-Headers", "*"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Cross-Origin-Embedder-Policy", "credentialless"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "cross-origin"},
      {"Permissions-Policy", "fullscreen=*, autoplay=*, picture-in-picture=*, microphone=*"},
  };
  c.build.dev_url = e.development_url;

  c.plugins["cli"] = cli_settings();
  c.plugins["deep-link"] = {
      {"desktop", {{"schemes", json::array({"velmora-desktop", "velm"})}}},
      {"mobile", json::array({json{{"host", e.main_web_domain}, {"pathPrefix", json::array({"/open"})}},
                              json{{"host", e.mobile_link_host}}})}};
  c.plugins["oauth"] = {{"domains", json::array({e.auth_host})},
                        {"schemes", json::array({"http", "https"})}};
  c.plugins["updater"] = {{"endpoints", e.updater_endpoints},
                          {"pubkey", e.updater_pubkey},
                          {"windows", {{"installMode", "passive"}}}};
  return c;
}

}  // namespace app_context
