// The help texts of the verbs that have their own (`velm auth --help`, ...),
// each ending with a line end. Addresses come from addresses.h.
#pragma once

#include <string>

namespace app_core::cli_mode {

std::string auth_help_text();
std::string call_help_text();
std::string skill_help_text();
std::string summarize_help_text();

// The example addresses the help texts show.
inline constexpr const char* kExampleYoutubeUrl = "https://www.youtube.com/watch?v=xxxxx";
inline constexpr const char* kExampleBilibiliUrl = "https://www.bilibili.com/video/BVxxxxx";

}  // namespace app_core::cli_mode
