// `velm summarize` with a YouTube or Bilibili link: the running window first
// (over the loopback bridge), then local extraction with yt-dlp, and only
// when that fails the cloud flows with the link itself.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_core/cli_mode/cli_config.h"
#include "app_core/cli_mode/grammar.h"
#include "app_core/yt_dlp/records.h"

namespace app_core::cli_mode {

// The link's host is youtube.com, youtu.be, bilibili.com or b23.tv or a
// sub-domain of one (ASCII case ignored). Only an http(s) link without
// white space or control characters, in UTF-8 and not naming an option,
// counts: anything else never reaches yt-dlp.
bool is_video_site_link(std::string_view text);
bool is_youtube_link(std::string_view text);

// A video-site link typed without a scheme ("www.youtube.com/watch?v=1",
// "youtu.be/x", "b23.tv/x"): a host of one of those sites (letters, digits,
// "." and "-" only), a "/" and a path. Gives the same link with "https://"
// in front; nothing for any other text.
std::optional<std::string> video_site_link_with_scheme(std::string_view text);

// {"text","startTime","end","index"} per entry, in order.
nlohmann::ordered_json subtitles_to_json(const std::vector<yt_dlp::SubtitleEntry>& entries);
// One line per cue, or with `json` the subtitle document. Returns 0.
int print_subtitles(const std::vector<yt_dlp::SubtitleEntry>& entries, bool json, Console& console);

// The whole road for a video-site link; returns the exit code.
int summarize_video_link(const CliConfig& config, const SummarizeCommand& command, Console& console);

}  // namespace app_core::cli_mode
