// The internet hosts the network commands name. Each has the system's
// default and an environment override, so tests and users behind a mirror
// can point them elsewhere (VELMORA_CONNECT_TO routes the connections;
// these change the names themselves).
#pragma once

#include <string>

namespace app_core::net::hosts {

// VELMORA_YOUTUBE_DOMAIN (default "youtube.com"): the YouTube domain; its
// "www." and "m." sub-domains are accepted too.
std::string youtube_domain();
// VELMORA_XIAOHONGSHU_DOMAIN (default "xiaohongshu.com").
std::string xiaohongshu_domain();
// The site's base URL: "https://www." + the domain + "/".
std::string xiaohongshu_base_url();
// VELMORA_BILIBILI_API_HOST (default "api.bilibili.com").
std::string bilibili_api_host();
// VELMORA_BILIBILI_REFERER (default "https://www.bilibili.com/").
std::string bilibili_referer();
// VELMORA_HF_HUB_URL (default "https://huggingface.co") and
// VELMORA_HF_MIRROR_URL (default "https://hf-mirror.com"): the model hub and
// its public mirror, without a trailing "/".
std::string hf_hub_url();
std::string hf_mirror_url();

}  // namespace app_core::net::hosts
