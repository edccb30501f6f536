/*
 * Builds host names and base URLs from environment variables with built-in defaults. The
 * environment is read again on each call and nothing is cached, so a changed variable shows in the
 * next result.
 */
#include "app_core/net/hosts.h"

#include <cstdlib>

namespace app_core::net::hosts {
namespace {

std::string setting(const char* env, const char* fallback) {
  // A variable that is set but empty counts as unset.
  const char* v = std::getenv(env);
  return v && *v ? std::string(v) : std::string(fallback);
}

std::string without_trailing_slash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string youtube_domain() { return setting("VELMORA_YOUTUBE_DOMAIN", "youtube.com"); }
std::string xiaohongshu_domain() { return setting("VELMORA_XIAOHONGSHU_DOMAIN", "xiaohongshu.com"); }
std::string xiaohongshu_base_url() { return "https://www." + xiaohongshu_domain() + "/"; }
std::string bilibili_api_host() { return setting("VELMORA_BILIBILI_API_HOST", "api.bilibili.com"); }
std::string bilibili_referer() { return setting("VELMORA_BILIBILI_REFERER", "https://www.bilibili.com/"); }
std::string hf_hub_url() { return without_trailing_slash(setting("VELMORA_HF_HUB_URL", "https://huggingface.co")); }
std::string hf_mirror_url() {
  return without_trailing_slash(setting("VELMORA_HF_MIRROR_URL", "https://hf-mirror.com"));
}

}  // namespace app_core::net::hosts
