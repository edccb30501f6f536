/*
 * Installs, checks and updates yt-dlp, reports which platforms have saved cookies, and asks yt-dlp
 * for a link's direct media addresses. A playback lookup checks the link, makes the tools ready,
 * chooses cookies, runs yt-dlp and hands its JSON to the picker, which ranks the formats under a
 * height limit. Nothing is cached in memory here: each call looks at the files again through the
 * context it is given. Failures travel back as error text, except where a lesser step is logged
 * and passed over.
 */
#include "app_core/yt_dlp/lib.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app_core/command_utils.h"
#include "app_core/net/cookies.h"
#include "text/utf8.h"
#include "app_core/yt_dlp/command.h"
#include "app_core/yt_dlp/cookie_arg.h"
#include "app_core/yt_dlp/install.h"
#include "app_core/yt_dlp/json_records.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "text/link_redaction.h"

namespace app_core::yt_dlp {
namespace {

constexpr std::string_view kTarget = "app_core::yt_dlp::lib";

// The platform's saved cookie file holds something other than white space.
runtime::Result<bool> saved_cookies_not_blank(const YtdlpContext& ctx, const std::string& platform) {
  auto dir = ctx.cookies_dir();
  if (!dir) return runtime::Err(dir.error());
  const auto file = platform_cookie_file(*dir, platform);
  std::error_code ec;
  // A file that is missing, or whose status cannot be read, counts as no login; only a failed read
  // of an existing file is an error.
  if (!std::filesystem::exists(std::filesystem::status(file, ec))) return false;
  auto text = net::read_cookie_file(file);
  if (!text) return runtime::Err(text.error());
  return !text::utf8::trim(*text).empty();
}

// A login check supplied by the context replaces the file test entirely. Without one, any text in
// the cookie file passes, whether or not the site would accept it.
runtime::Result<bool> validate_platform_login(const YtdlpContext& ctx, const std::string& platform) {
  if (ctx.validate_login) return ctx.validate_login(platform);
  return saved_cookies_not_blank(ctx, platform);
}

// Finds the qualifying format with the highest key, or null when none qualifies. The result points
// into the vector, so the vector must not change while it is in use.
template <class Key>
const VideoFormat* pick(const std::vector<VideoFormat>& formats, bool (*qualifies)(const VideoFormat&, std::int32_t),
                        std::int32_t limit, Key key) {
  const VideoFormat* best = nullptr;
  for (const auto& f : formats) {
    if (!qualifies(f, limit)) continue;
    // On equal keys the later entry wins: keys 5, 7, 7 give the third format.
    if (!best || !(key(*best) > key(f))) best = &f;
  }
  return best;
}

// Takes the unused limit so that it fits the signature pick expects.
bool audio_only(const VideoFormat& f, std::int32_t) { return is_audio_only_format(f); }

}  // namespace

// ---- install, check, update ----

runtime::Result<std::string> install_ytdlp(const YtdlpContext& ctx) {
  auto installed = install_ytdlp_internal(ctx);
  // yt-dlp is the required part: when it fails, Deno is not attempted.
  if (!installed) return installed;
  auto deno = ctx.deno_path();
  if (deno && tool_present(*deno)) {
    logging::info(kTarget, "[install_ytdlp] Deno already installed at {}", deno->string());
    return installed;
  }
  logging::info(kTarget, "[install_ytdlp] Deno not found, installing...");
  if (auto d = install_deno(ctx)) {
    logging::info(kTarget, "[install_ytdlp] Deno installed at: {}", *d);
  } else {
    logging::warn(kTarget, "[install_ytdlp] Failed to install Deno (YouTube support may be limited): {}", d.error());
  }
  return installed;
}

bool check_ytdlp_installed(const YtdlpContext& ctx) {
  auto path = ctx.ytdlp_path();
  // The order matters: the file must pass the ownership and permission test before it is executed
  // for its version.
  return path && tool_present(*path) && answers_version(ctx, *path).has_value();
}

runtime::Result<std::string> update_ytdlp(const YtdlpContext& ctx) {
  if (ctx.app_data_dir.empty()) return runtime::Err("Failed to get app data directory");
  auto path = command_utils::require_ytdlp_exe(ctx.app_data_dir);
  if (!path) return runtime::Err(path.error());
  logging::info(kTarget, "Updating yt-dlp via -U...");
  platform::SpawnOptions options;
  options.search_path = false;
  auto run = platform::run_captured({path->string(), "-U"}, options, ctx.settings.update_limit);
  // A program that cannot be started ends the update here; the re-download below is reached only
  // after a run that did start.
  if (!run) return runtime::Err("Failed to update video downloader: " + platform::start_failure_reason(run.error(), path->string()));
  // yt-dlp rewrites itself: its exit status says it tried, and only a
  // program that still answers "--version" afterwards is an update (a full
  // disk can cut the new program short while -U ends well).
  std::optional<std::string> after_update;
  if (run->status.success() && !run->timed_out) {
    std::string out = text::utf8::lossy(run->stdout_text);
    logging::info(kTarget, "yt-dlp update result: {}", out);
    auto runs = answers_version(ctx, *path);
    if (runs) return out;
    after_update = "the updated program does not run: " + runs.error();
  }
  std::string err = text::utf8::lossy(run->stderr_text);
  // The reasons are joined by line breaks, so standard error "X" followed by a timeout reads "X",
  // then "yt-dlp -U timed out" on the next line.
  if (run->timed_out) err += (err.empty() ? "" : "\n") + std::string("yt-dlp -U timed out");
  if (after_update) err += (err.empty() ? "" : "\n") + *after_update;
  logging::warn(kTarget, "yt-dlp -U failed: {}, falling back to re-download...", err);
  auto installed = install_ytdlp_internal(ctx);
  if (!installed)
    return runtime::Err("Update failed: -U: " + std::string(text::utf8::trim(err)) + " | re-download: " + installed.error());
  logging::info(kTarget, "yt-dlp re-download succeeded: {}", *installed);
  // On this route the answer is a message ending in the path, while a working -U answers yt-dlp's
  // own output, so callers cannot treat the result as a path.
  return "重新下载更新完成: " + *installed;
}

// ---- state ----

runtime::Result<std::vector<std::string>> list_cookie_platforms(const YtdlpContext& ctx) {
  std::vector<std::string> out;
  auto dir = ctx.cookies_dir();
  if (!dir) return runtime::Err(dir.error());
  if (!entry_exists(*dir)) return out;
  std::error_code ec;
  std::filesystem::directory_iterator it(*dir, ec), end;
  if (ec) return runtime::Err("Failed to read cookies directory: " + ec.message());
  // A failed increment turns the iterator into the end, so a read error midway keeps the platforms
  // found so far instead of failing the call.
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // Only the platforms' own files count: a save's temporary file
    // (".youtube.txt.<pid>-<n>", left for good by a crash), a backup or a
    // note beside them names no platform.
    auto platform = platform_of_cookie_file(it->path().filename().string());
    // A separate error code keeps one entry with an unreadable type from ending the walk.
    std::error_code type_ec;
    if (platform && it->is_regular_file(type_ec)) out.push_back(std::move(*platform));
  }
  return out;
}

runtime::Result<YtdlpState> get_ytdlp_state(const YtdlpContext& ctx) {
  YtdlpState state;
  auto path = ctx.ytdlp_path();
  // Only the file is tested; the program is not run, so this can be true where
  // check_ytdlp_installed is false.
  state.installed = path && tool_present(*path);
  auto platforms = list_cookie_platforms(ctx);
  if (!platforms) return runtime::Err(platforms.error());
  for (const auto& platform : *platforms) {
    auto valid = validate_platform_login(ctx, platform);
    if (!valid) {
      logging::warn(kTarget, "[get_ytdlp_state] Failed to validate {} cookies: {}", platform, valid.error());
    }
    // A check that failed outright counts as not valid, so one unreadable cookie file does not
    // cost the caller the whole state.
    state.validated_platforms[platform] = valid.value_or(false);
  }
  // Moved only after the loop above has finished reading the list.
  state.saved_platforms = std::move(*platforms);
  return state;
}

// ---- playback URLs ----

std::int32_t quality_height_limit(const std::optional<std::string>& quality) {
  if (quality == "720p") return 720;
  if (quality == "480p") return 480;
  if (quality == "360p") return 360;
  return 1080;
}

// Height outweighs bitrate in ordinary cases: 1080 at 1500.7 gives 1081500, above 720 at 4000 with
// 724000. An infinite bitrate goes to the matching 32-bit limit, and NaN leaves it at 0.
std::int32_t format_rank(const VideoFormat& f) {
  double tbr = f.tbr.value_or(0.0);
  std::int64_t bitrate = 0;
  if (std::isfinite(tbr)) {
    tbr = std::trunc(tbr);
    // Clamped while still a double, because converting an out-of-range double to an integer is
    // undefined behaviour.
    tbr = std::clamp(tbr, static_cast<double>(std::numeric_limits<std::int32_t>::min()),
                     static_cast<double>(std::numeric_limits<std::int32_t>::max()));
    bitrate = static_cast<std::int64_t>(tbr);
  } else if (tbr > 0) {
    bitrate = std::numeric_limits<std::int32_t>::max();
  } else if (tbr < 0) {
    bitrate = std::numeric_limits<std::int32_t>::min();
  }
  // Summed in 64 bits so that a huge height cannot overflow: 3000000 gives 3000000000, which the
  // next step cuts to 2147483647.
  const std::int64_t rank = static_cast<std::int64_t>(f.height.value_or(0)) * 1000 + bitrate;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(rank, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// Tolerates any document: one that is not an object, or lacks members, leaves the matching fields
// at their defaults.
PlaybackUrlInfo playback_info_from_document(const nlohmann::json& doc, std::int32_t limit) {
  PlaybackUrlInfo info;
  auto member = [&](const char* key) -> const nlohmann::json* {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
  };
  if (auto* t = member("title"); t && t->is_string()) info.title = t->get<std::string>();
  if (auto* d = member("duration"); d && d->is_number()) {
    const double v = d->get<double>();
    if (std::isfinite(v)) info.duration = v;
  }
  if (auto* t = member("thumbnail"); t && t->is_string()) info.thumbnail = t->get<std::string>();
  if (auto* formats = member("formats"); formats && formats->is_array()) {
    for (const auto& element : *formats)
      if (auto f = parse_video_format(element)) info.formats.push_back(std::move(*f));
  }
  // The picks start only once the format list is complete, since a later push_back could move the
  // elements they point at.
  if (auto* v = pick(info.formats, fits_video_format, limit, format_rank)) info.video_url = v->url;
  // Audio is ranked by its untruncated bitrate, with a missing one as 0; the height limit plays no
  // part.
  if (auto* a = pick(info.formats, audio_only, limit, [](const VideoFormat& f) { return f.tbr.value_or(0.0); }))
    info.audio_url = a->url;
  if (auto* b = pick(info.formats, fits_combined_format, limit, format_rank)) {
    info.best_url = b->url;
  } else if (auto* u = member("url"); u && u->is_string()) {
    info.best_url = u->get<std::string>();
  }
  return info;
}

runtime::Result<PlaybackUrlInfo> ytdlp_get_playback_url(const YtdlpContext& ctx, const std::string& url,
                                                        const std::optional<std::string>& quality,
                                                        const std::optional<std::string>& cookies_file) {
  logging::info(kTarget, "Getting playback URL for: {}", text::redact_link(url));
  // Checked before the tools are made ready, so a refused link never sets off an installation.
  if (auto ok = check_media_url(url); !ok) return runtime::Err(ok.error());
  auto ytdlp = ensure_ytdlp_ready(ctx);
  if (!ytdlp) return runtime::Err(ytdlp.error());
  auto cookies_dir = ctx.cookies_dir();
  if (!cookies_dir) return runtime::Err(cookies_dir.error());

  CookieArg cookies;
  // A file named by the caller takes precedence, and an unusable one fails the call. Otherwise the
  // platform's saved file is used if it exists, and the lookup goes ahead without cookies if not.
  if (cookies_file) {
    auto arg = CookieArg::from_user_path(*cookies_file);
    if (!arg) return runtime::Err(arg.error());
    cookies = std::move(*arg);
  } else {
    std::optional<std::string_view> platform;
    if (is_youtube_url_exact(url)) {
      platform = "youtube";
    } else if (url.find(kBilibiliDomain) != std::string::npos) {
      platform = "bilibili";
    }
    if (platform) {
      auto saved = platform_cookie_file(*cookies_dir, *platform);
      if (entry_exists(saved)) cookies = CookieArg::from_saved(saved);
    }
  }

  YtdlpCommand cmd = build_ytdlp_command(ctx, *ytdlp, url);
  // --dump-json prints one object per video, and --no-playlist keeps a video link that also names
  // a playlist to a single one; two objects would not parse as one document.
  cmd.arg("--dump-json").arg("--no-download").arg("--no-warnings").arg("--no-playlist");
  if (cookies.path()) cmd.arg("--cookies").arg(cookies.path()->string());
  cmd.link(url);

  platform::SpawnOptions options;
  options.search_path = false;
  auto argv = cmd.argv();
  if (!argv) return runtime::Err("Failed to get video info: " + argv.error());
  auto run = platform::run_captured(*argv, options, ctx.settings.query_limit);
  if (!run) return runtime::Err("Failed to execute yt-dlp: " + run.error());
  // Tested before the exit status, so that a run that hit the limit is reported as a timeout.
  if (run->timed_out) return runtime::Err("Failed to get video info: yt-dlp timed out");
  if (!run->status.success()) {
    const std::string err = platform::with_child_end(run->status, text::utf8::lossy(run->stderr_text));
    logging::error(kTarget, "yt-dlp failed: {}", err);
    return runtime::Err("Failed to get video info: " + err);
  }
  nlohmann::json doc;
  try {
    // Invalid UTF-8 would make the parser throw, so bad bytes are replaced first. Empty output
    // still throws and becomes the error below.
    doc = nlohmann::json::parse(text::utf8::lossy(run->stdout_text));
  } catch (const nlohmann::json::exception& e) {
    return runtime::Err(std::string("Failed to parse JSON: ") + e.what());
  }
  // Quality enters only here: yt-dlp is not asked to filter, and the answer lists every format
  // with a link while the limit steers the picks.
  return playback_info_from_document(doc, quality_height_limit(quality));
}

}  // namespace app_core::yt_dlp
