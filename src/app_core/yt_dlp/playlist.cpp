#include "app_core/yt_dlp/playlist.h"

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app_core/command_utils.h"
#include "text/lines.h"
#include "text/utf8.h"
#include "app_core/yt_dlp/cookie_arg.h"
#include "app_core/yt_dlp/json_records.h"
#include "app_core/yt_dlp/runner.h"
#include "app_core/yt_dlp/text_util.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "text/link_redaction.h"

namespace app_core::yt_dlp {
namespace {

constexpr std::string_view kTarget = "app_core::yt_dlp::playlist";

constexpr std::array<std::string_view, 14> kLoginMarkers = {
    "Sign in", "sign in", "Login required", "login required", "Private video", "Members-only", "members-only",
    "requires authentication", "Authentication required", "HTTP Error 401", "HTTP Error 403", "登录",
    "需要登录", "充电专属"};

// A platform id names a file: no separators, no drive colon.
bool plain_platform_id(std::string_view id) {
  return !id.empty() && id.find_first_of("/\\:") == std::string_view::npos && id != "." && id != "..";
}

}  // namespace

bool playlist_needs_auth(std::string_view stderr_text) {
  for (auto marker : kLoginMarkers)
    if (stderr_text.find(marker) != std::string_view::npos) return true;
  return false;
}

runtime::Result<PlaylistResult> ytdlp_list_playlist_videos(const YtdlpContext& ctx, const std::string& url,
                                                           bool use_cookies,
                                                           const std::optional<std::string>& platform,
                                                           const std::optional<std::uint32_t>& limit) {
  if (auto ok = check_media_url(url); !ok) return runtime::Err(ok.error());
  if (platform && !plain_platform_id(*platform)) return runtime::Err("Invalid platform: " + *platform);
  if (ctx.app_data_dir.empty()) return runtime::Err("Failed to get app data directory");
  auto ytdlp = command_utils::require_ytdlp_exe(ctx.app_data_dir);
  if (!ytdlp) return runtime::Err(ytdlp.error());

  logging::info(kTarget, "[ytdlp_list_playlist_videos] url={} use_cookies={} platform={} limit={}", text::redact_link(url),
                use_cookies, option_text(platform), option_number(limit));

  std::optional<std::filesystem::path> saved_cookies;
  if (use_cookies && platform) {
    auto dir = ctx.cookies_dir();
    if (!dir) return runtime::Err(dir.error());
    auto file = platform_cookie_file(*dir, *platform);
    if (entry_exists(file)) {
      saved_cookies = file;
    } else {
      logging::warn(kTarget,
                    "[ytdlp_list_playlist_videos] use_cookies=true but cookies file missing for platform={}",
                    *platform);
    }
  }
  const bool used_cookies = saved_cookies.has_value();
  const CookieArg cookies = CookieArg::from_saved(saved_cookies);

  RunOptions options;
  options.label = "ListPlaylistVideos";
  auto run = run_ytdlp_with_retry(ctx, options, [&] {
    YtdlpCommand cmd = build_ytdlp_command(ctx, *ytdlp, url);
    for (const char* a : {"--flat-playlist", "--dump-json", "--skip-download", "--no-warnings", "--retries", "3",
                          "--extractor-retries", "3", "--socket-timeout", "30"})
      cmd.arg(a);
    if (limit && *limit >= 1) cmd.arg("--lazy-playlist").arg("--playlist-end").arg(std::to_string(*limit));
    if (cookies.path()) cmd.arg("--cookies").arg(cookies.path()->string());
    cmd.link(url);
    return cmd;
  });
  if (!run) return runtime::Err(run.error());

  const std::string out = text::utf8::lossy(run->stdout_text);
  const std::string err = text::utf8::lossy(run->stderr_text);
  const std::string_view err_trimmed = text::utf8::trim(err);
  if (!err_trimmed.empty())
    logging::info(kTarget, "[ytdlp_list_playlist_videos] stderr head: {}", text::utf8::head_chars(err, 500));

  PlaylistResult result;
  result.used_cookies = used_cookies;
  std::size_t unreadable = 0;
  for (std::string_view raw : text::split_lines(out)) {
    std::string_view line = text::utf8::trim(raw);
    if (line.empty()) continue;
    nlohmann::json value;
    try {
      value = nlohmann::json::parse(line);
    } catch (const nlohmann::json::exception& e) {
      logging::warn(kTarget, "[ytdlp_list_playlist_videos] failed to parse JSON line ({}): {}", e.what(),
                    text::utf8::head_chars(line, 120));
      ++unreadable;
      continue;
    }
    if (auto video = parse_playlist_entry(value)) result.videos.push_back(std::move(*video));
  }

  const bool exited_ok = run->status.success() && !run->timed_out;
  // A listing is whole only when yt-dlp ran to its end and every line it
  // wrote reads: entries written before a failure, or a last line cut, are
  // part of a list. They are kept for the interface, under the failure.
  if (!result.videos.empty() && (!run->success() || unreadable > 0)) {
    const std::string read = std::to_string(result.videos.size()) + " entries read";
    if (!run->success()) {
      std::string why = run->timed_out ? std::string("yt-dlp timed out")
                                       : platform::with_child_end(run->status, err_trimmed);
      if (run->timed_out && !err_trimmed.empty()) why += ": " + std::string(err_trimmed);
      result.error = "yt-dlp stopped before the listing ended (" + read + "): " + why;
    } else {
      result.error = "yt-dlp's listing is cut: " + std::to_string(unreadable) + " lines do not read (" + read + ")";
    }
    result.needs_auth = playlist_needs_auth(err);
    logging::warn(kTarget, "[ytdlp_list_playlist_videos] {}", text::utf8::head_chars(*result.error, 200));
    return result;
  }
  if (!result.videos.empty()) {
    logging::info(kTarget, "[ytdlp_list_playlist_videos] OK videos={} used_cookies={}", result.videos.size(),
                  used_cookies);
    result.success = true;
    return result;
  }
  // A signal of the system's is named before yt-dlp's words: it could not
  // say why it stopped. The one we send at the time limit is ours to tell.
  std::string error = exited_ok       ? std::string("yt-dlp returned no entries")
                      : run->timed_out ? std::string(err_trimmed)
                                       : platform::with_child_end(run->status, err_trimmed);
  if (run->timed_out && error.empty()) error = "yt-dlp timed out";
  result.needs_auth = playlist_needs_auth(err);
  logging::warn(kTarget, "[ytdlp_list_playlist_videos] empty result needs_auth={} used_cookies={} error={}",
                result.needs_auth, used_cookies, text::utf8::head_chars(error, 200));
  result.error = std::move(error);
  return result;
}

}  // namespace app_core::yt_dlp
