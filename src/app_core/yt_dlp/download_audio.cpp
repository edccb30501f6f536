// The sound of a link for transcription (cached per video, one download per
// link at a time, watched for hangs) and the sound taken from a playback copy.
#include "app_core/yt_dlp/download.h"

#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/ffmpeg_ops/output_file.h"
#include "app_core/ffprobe_ops/probes.h"
#include "app_core/file_ops/folders.h"
#include "app_core/yt_dlp/classify.h"
#include "app_core/yt_dlp/command.h"
#include "app_core/yt_dlp/cookie_arg.h"
#include "app_core/yt_dlp/download_shared.h"
#include "app_core/yt_dlp/install.h"
#include "app_core/yt_dlp/playback.h"
#include "app_core/yt_dlp/process_kill.h"
#include "app_core/yt_dlp/retry.h"
#include "app_core/yt_dlp/runner.h"
#include "app_core/yt_dlp/text_util.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "app_core/yt_dlp/work_output.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "text/lines.h"
#include "text/utf8.h"
#include "text/link_redaction.h"
#include "platform/created_files.h"
#include "platform/owned_folder.h"

namespace app_core::yt_dlp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = kDownloadTarget;
constexpr std::string_view kPlaybackTarget = "app_core::yt_dlp::playback";
constexpr std::string_view kAudioLocks = "audio";

std::string megabytes(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }

std::string optional_seconds(const std::optional<double>& d) {
  return d ? fmt::format("Some({})", *d) : std::string("None");
}

std::optional<double> probe_duration(const YtdlpContext& ctx, const fs::path& path) {
  return ffprobe_ops::probe_media_duration(ctx.tools, path.string());
}

}  // namespace

DownloadResult cancelled_audio_result() {
  DownloadResult r;
  r.error = std::string(kAudioCancelledText);
  return r;
}

AudioFailure read_audio_failure(std::string_view text) {
  AudioFailure f;
  const bool expired = text.find("page needs to be reloaded") != std::string_view::npos ||
                       text.find("unable to extract yt initial data") != std::string_view::npos;
  f.needs_auth = expired || text.find("Sign in to confirm") != std::string_view::npos ||
                 text.find("members-only") != std::string_view::npos || mentions_http_status(text, 429);
  if (f.needs_auth && expired) {
    f.message = "YouTube 授权已失效，请在设置中重新授权";
    return f;
  }
  for (auto line : text::split_lines(text)) {
    if (line.rfind("ERROR:", 0) == 0) {
      f.message = std::string(line);
      return f;
    }
  }
  f.message = "音频下载失败";
  return f;
}

namespace {

struct AudioAttempt {
  platform::ExitStatus status;
  std::string error_text;
  bool cancelled = false;
  bool early_fatal = false;
  // Ended by the watchdog after its file was finished: yt-dlp hung at the
  // end, the file may still be whole.
  bool hung_after_complete = false;
  // Exited 0 with an "ERROR:" line (a step it reports as failed).
  bool reported_error = false;
};

// Whether the attempt's run counts: it ended well and reported no failed
// step, or the watchdog ended it after its file was finished.
bool ran_well(const AudioAttempt& a) {
  return !a.cancelled && ((a.status.success() && !a.reported_error) || a.hung_after_complete);
}

Json audio_event(const std::string& url, std::string_view status, double progress, const std::string& message) {
  Json p = Json::object();
  p["url"] = url;
  p["status"] = status;
  if (progress == std::floor(progress)) {
    p["progress"] = static_cast<std::int64_t>(progress);
  } else {
    p["progress"] = progress;
  }
  p["message"] = message;
  return p;
}

// One yt-dlp run of the audio download, watched: progress from its output
// lines, an early stop on a sign-in or fatal line, and a watchdog that ends
// a process whose finished output stops changing or that runs past the limit.
runtime::Result<AudioAttempt> run_audio_attempt(const YtdlpContext& ctx, DownloadSession& session,
                                                const YtdlpCommand& cmd, const fs::path& output) {
  const std::string& url = session.url();
  auto shared = std::make_shared<std::mutex>();
  auto lines = std::make_shared<std::vector<std::string>>();
  auto early_fatal = std::make_shared<std::atomic<bool>>(false);
  auto last_percent = std::make_shared<double>(0.0);
  DownloadSession* s = &session;

  auto progress_line = [&ctx, url, shared, last_percent](std::string_view line) {
    if (line.find("[download]") == std::string_view::npos || line.find('%') == std::string_view::npos) return false;
    if (auto pct = percent_value(line)) {
      std::lock_guard lock(*shared);
      if (*pct >= 100.0 || std::fabs(*pct - *last_percent) >= 5.0) {
        *last_percent = *pct;
        Json p = Json::object();
        p["url"] = url;
        p["status"] = "downloading";
        p["progress"] = *pct;
        // Whole percent, halves to even as the playback progress rounds.
        p["message"] = fmt::format("下载音频 {}%", static_cast<long long>(std::nearbyint(*pct)));
        ctx.emit_event(kAudioProgressEvent, p);
      }
    }
    return true;
  };

  platform::SpawnOptions options;
  options.search_path = false;
  // A line that is not UTF-8 is no text of yt-dlp's: it is neither read
  // for progress, classified nor kept for the error text.
  options.on_stdout_line = [progress_line](std::string_view line) {
    if (text::utf8::is_valid(line)) (void)progress_line(line);
  };
  options.on_stderr_line = [progress_line, shared, lines, early_fatal, s](std::string_view line) {
    if (!text::utf8::is_valid(line)) return;
    if (progress_line(line)) return;
    if (text::utf8::trim(line).empty()) return;
    {
      std::lock_guard lock(*shared);
      lines->emplace_back(line);
    }
    if (classify_ytdlp_line(line) == ErrorClass::AuthOrFatal) {
      if (!early_fatal->exchange(true)) s->kill(KillReason::EarlyFatal);
    }
  };
  options.cancel = session.start_run();
  auto argv = cmd.argv();
  if (!argv) {
    session.end_run();
    return runtime::Err(argv.error());
  }
  auto child = platform::Process::spawn(*argv, options);
  if (!child) {
    session.end_run();
    if (session.cancel_requested()) return AudioAttempt{{}, "", true, false};
    return runtime::Err("Failed to spawn yt-dlp: " + child.error());
  }
  session.set_pid(child->pid());
  logging::info(kTarget, "[yt-dlp Audio] Tracking process {} for URL: {}", child->pid(), text::redact_link(url));

  const auto start = std::chrono::steady_clock::now();
  std::uint64_t last_size = 0;
  unsigned stable = 0;
  bool killed = false;
  bool hung_after_complete = false;
  std::optional<platform::ExitStatus> status;
  while (!(status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(ctx.settings.watchdog_tick)))) {
    if (killed) continue;
    const bool complete = is_complete_download(output);
    const std::uint64_t size = file_size_or_zero(output);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    bool end_it = false;
    if (elapsed >= ctx.settings.download_limit) {
      logging::warn(kTarget, "[yt-dlp Audio] hard timeout ({}), killing hung pid {}",
                    limit_text(ctx.settings.download_limit), child->pid());
      end_it = true;
    } else if (complete && size == last_size) {
      if (++stable >= 2) {
        logging::warn(kTarget, "[yt-dlp Audio] output stable ({} MB) but process still running, killing hung pid {}",
                      megabytes(size), child->pid());
        end_it = true;
        hung_after_complete = true;
      }
    } else if (complete) {
      last_size = size;
      stable = 0;
    } else {
      last_size = 0;
      stable = 0;
    }
    if (end_it) {
      session.kill(KillReason::HungAfterComplete);
      killed = true;
    }
  }
  session.end_run();
  AudioAttempt attempt;
  attempt.status = *status;
  {
    std::lock_guard lock(*shared);
    for (std::size_t i = 0; i < lines->size(); ++i) {
      if (i) attempt.error_text += '\n';
      attempt.error_text += (*lines)[i];
    }
  }
  attempt.cancelled = session.cancel_requested();
  attempt.early_fatal = early_fatal->load();
  attempt.hung_after_complete = hung_after_complete;
  return attempt;
}

}  // namespace

runtime::Result<DownloadResult> ytdlp_download_audio(const YtdlpContext& ctx, const std::string& url,
                                                     const std::optional<bool>& force_redownload) {
  const bool force = force_redownload.value_or(false);
  logging::info(kTarget, "[yt-dlp Audio] Starting audio download for transcription: {} (force: {})", text::redact_link(url), force);
  if (auto ok = check_media_url(url); !ok) return runtime::Err(ok.error());
  auto ytdlp = ensure_ytdlp_ready(ctx);
  if (!ytdlp) return runtime::Err(ytdlp.error());
  auto root = cache_folder(ctx);
  if (!root) return runtime::Err(root.error());
  auto audio_folder = file_ops::open_cache_subfolder(*root, "audio_transcription");
  if (!audio_folder) return runtime::Err("Failed to create audio dir: " + audio_folder.error());
  const fs::path folder = audio_folder->path();
  const std::optional<std::string> known_id = extract_video_id(url);
  const std::string stem = known_id.value_or(random_uuid());
  const fs::path output = folder / (stem + ".mp3");

  UrlLock lock = lock_url(kAudioLocks, url);
  logging::info(kTarget, "[yt-dlp Audio] acquired single-flight lock for {}", text::redact_link(url));

  auto finished = [&](const fs::path& file, bool from_cache, std::optional<double> duration) {
    const std::uint64_t size = file_size_or_zero(file);
    Json p = audio_event(url, "completed", 100,
                         from_cache ? fmt::format("使用本地缓存音频 ({} MB)", megabytes(size))
                                    : fmt::format("音频下载完成 ({} MB)", megabytes(size)));
    p["filePath"] = text::utf8::lossy(file.string());
    p["fileSize"] = size;
    if (from_cache) p["fromCache"] = true;
    ctx.emit_event(kAudioProgressEvent, p);
    DownloadResult r;
    r.success = true;
    r.file_path = text::utf8::lossy(file.string());
    r.duration = duration;
    r.file_size = size;
    return r;
  };

  if (entry_exists(output)) {
    if (!force) {
      // Only a file that reads back is a cached result: one left cut or
      // empty by another program, or by a run of an older version, is
      // fetched again.
      const std::uint64_t size = file_size_or_zero(output);
      // Only the user's own file: never one another user put in its place.
      const bool usable = platform::is_own_file(*audio_folder, output.filename().string()) && size > 100000 &&
                          non_empty_file(output) &&
                          ffmpeg::check_written_media(ctx.tools, output, ffmpeg::ExpectedMedia::any());
      const auto duration = usable ? probe_duration(ctx, output) : std::nullopt;
      if (usable) {
        logging::info(kTarget, "[yt-dlp Audio] ♻️ Reusing cached mp3: {} ({} MB, duration: {}s)", output.string(),
                      megabytes(size), optional_seconds(duration));
        return finished(output, true, duration);
      }
      logging::warn(kTarget, "[yt-dlp Audio] Cached mp3 looks invalid (size={}, duration={}), redownloading", size,
                    optional_seconds(duration));
    } else {
      logging::info(kTarget, "[yt-dlp Audio] 🗑️ Force redownload: deleting cached file: {}", output.string());
    }
    std::error_code ec;
    fs::remove(output, ec);
  }

  std::optional<fs::path> saved_cookies;
  if (auto dir = ctx.cookies_dir()) saved_cookies = existing_cookie_file_for_url(*dir, url);
  if (saved_cookies) logging::info(kTarget, "[yt-dlp Audio] Using cookies file: {}", saved_cookies->string());
  const CookieArg cookies = CookieArg::from_saved(saved_cookies);
  const auto ffmpeg = find_ffmpeg_location(ctx);
  ctx.emit_event(kAudioProgressEvent, audio_event(url, "starting", 0, "正在准备下载音频..."));
  const auto proxies = ytdlp_proxies_from_env();
  auto session = DownloadSession::begin(url);

  std::optional<AudioAttempt> last;
  // Each attempt writes in a fresh private folder beside the MP3 (the one
  // before goes with what it held); only the last one's file is judged.
  std::optional<YtdlpWork> work;
  std::uint32_t attempts = 0;
  for (std::uint32_t n = 1; n <= kMaxAttempts; ++n) {
    if (n >= 2) {
      logging::info(kTarget, "[yt-dlp Audio] 🔁 Retry attempt {}/{}", n, kMaxAttempts);
      Json p = audio_event(url, "retrying", 0, fmt::format("网络异常，正在重试（{}/{}）...", n, kMaxAttempts));
      p["attempt"] = n;
      ctx.emit_event(kAudioProgressEvent, p);
    }
    work.reset();
    auto fresh = YtdlpWork::beside(output);
    if (!fresh) return runtime::Err("Failed to create audio dir: " + fresh.error());
    work.emplace(std::move(*fresh));
    YtdlpCommand cmd = build_ytdlp_command(ctx, *ytdlp, url);
    for (const char* a : {"-f", "wa/w", "-x", "--audio-format", "mp3", "--no-playlist", "--newline", "--progress",
                          "--retries", "5", "--extractor-retries", "5", "--fragment-retries", "5", "--retry-sleep",
                          "3", "--socket-timeout", "30", "--no-continue"})
      cmd.arg(a);
    cmd.arg("-o").arg(work->output_template(stem, ".%(ext)s"));
    cmd.arg("--postprocessor-args").arg("ffmpeg:-nostdin");
    if (cookies.path()) cmd.arg("--cookies").arg(cookies.path()->string());
    if (ffmpeg) cmd.arg("--ffmpeg-location").arg(ffmpeg->string());
    const auto proxy = proxy_for_attempt(proxies, n);
    if (proxy) logging::info(kTarget, "[yt-dlp Audio] Using proxy for attempt {}: {}", n, mask_proxy(*proxy));
    const ProxyArg proxy_file = ProxyArg::for_proxy(proxy);
    proxy_file.add_to(cmd);
    work->add_records(cmd);
    cmd.link(url);
    logging::info(kTarget, "[yt-dlp Audio] Command (attempt {}/{}): {}", n, kMaxAttempts, cmd.render());

    const fs::path written = work->media(stem + ".mp3");
    auto attempt = run_audio_attempt(ctx, *session, cmd, written);
    if (!attempt) return runtime::Err(attempt.error());
    attempts = n;
    // A run that failed is a failure even when a file exists (yt-dlp's
    // converter leaves a cut MP3 when the disk fills); one the watchdog
    // ended after a finished file is judged by the file.
    if (auto error = reported_error_line(attempt->error_text); error && attempt->status.success()) {
      attempt->reported_error = true;
      logging::warn(kTarget, "[yt-dlp Audio] ended well but reported: {}", *error);
    }
    AttemptOutcome outcome;
    outcome.cancelled = attempt->cancelled;
    outcome.succeeded = ran_well(*attempt);
    outcome.login_required = attempt->early_fatal;
    outcome.error_class =
        outcome.succeeded ? ErrorClass::Other : classify_ytdlp_error(attempt->error_text);
    const RetryDecision decision = decide_retry(outcome, n);
    logging::warn(kTarget, "[yt-dlp Audio] Attempt {}/{} → {} (kind: {}, status: {})", n, kMaxAttempts,
                  to_string(decision), to_string(outcome.error_class), attempt->status.describe());
    last = std::move(*attempt);
    if (decision.kind != RetryDecision::Kind::Retry) break;
    logging::info(kTarget, "[yt-dlp Audio] 🌐 瞬时网络错误，{} 秒后重试", decision.backoff_secs);
    pause_unless_cancelled(ctx.settings.backoff_unit * static_cast<long>(decision.backoff_secs), session.get());
  }
  if (!last) return runtime::Err("retry loop must run at least once");

  // Nothing of a cancelled or failed run stands under the final name:
  // what it wrote goes with its folder.
  DownloadResult result;
  if (last->cancelled) return cancelled_audio_result();
  const fs::path written = work->media(stem + ".mp3");
  if (!ran_well(*last)) {
    logging::error(kTarget, "[yt-dlp Audio] ❌ Download failed after {} attempts with status: {}\n{}", attempts,
                   last->status.describe(), last->error_text);
    AudioFailure failure = read_audio_failure(last->error_text);
    // Ended by a signal of the system's (a file-size limit, a crash), not
    // the SIGKILL or SIGTERM we send: yt-dlp never said why, so its end does.
    if (platform::ended_by_system_signal(last->status) && !failure.needs_auth)
      failure.message += ": " + platform::describe_child_end(last->status, "");
    Json p = audio_event(url, failure.needs_auth ? "needs_auth" : "failed", 0, failure.message);
    p["needsAuth"] = failure.needs_auth;
    ctx.emit_event(kAudioProgressEvent, p);
    result.error = failure.needs_auth ? failure.message + "（建议在设置中重新授权 YouTube 账号）" : failure.message;
    return result;
  }
  if (!non_empty_file(written)) {
    logging::error(kTarget, "[yt-dlp Audio] ❌ Output file not found: {}", output.string());
    result.error = "音频文件未生成";
    return result;
  }
  // yt-dlp exits 0 after its FFmpeg cut the MP3 on a full disk; the header
  // may still give the whole length, or one estimated from the cut body:
  // the length the site gave before the download decides.
  if (auto readable = check_reported_media(ctx.tools, written, work->reported_duration()); !readable) {
    logging::error(kTarget, "[yt-dlp Audio] ❌ {} does not read back: {}", output.string(), readable.error());
    result.error = "音频文件不完整: " + readable.error();
    return result;
  }
  if (auto placed = work->put_in_place(written, output, /*user_file=*/false); !placed) {
    logging::error(kTarget, "[yt-dlp Audio] ❌ {} cannot take its name: {}", output.string(), placed.error());
    result.error = "音频文件保存失败: " + placed.error();
    return result;
  }
  const std::uint64_t size = file_size_or_zero(output);
  const auto duration = probe_duration(ctx, output);
  logging::info(kTarget, "[yt-dlp Audio] ✅ Downloaded: {} ({} MB, duration: {}s)", output.string(), megabytes(size),
                optional_seconds(duration));
  return finished(output, false, duration);
}

runtime::Result<DownloadResult> ytdlp_extract_audio_from_playback_cache(const YtdlpContext& ctx,
                                                                        const std::string& url) {
  logging::info(kPlaybackTarget, "[yt-dlp Audio Cache] Starting local audio extract from playback cache: {}", text::redact_link(url));
  DownloadResult result;
  auto id = extract_video_id(url);
  if (!id) {
    logging::info(kPlaybackTarget, "[yt-dlp Audio Cache] No video ID found for URL");
    result.error = "无法识别视频 ID";
    return result;
  }
  auto root = cache_folder(ctx);
  if (!root) return runtime::Err(root.error());
  const fs::path playback = playback_copy_path(*root, kPlaybackFolder, *id + ".mp4");
  if (!platform::is_own_file(playback)) {
    logging::info(kPlaybackTarget, "[yt-dlp Audio Cache] Playback cache not found: {}", playback.string());
    result.error = "未命中播放缓存";
    return result;
  }
  const std::uint64_t cached_size = file_size_or_zero(playback);
  if (cached_size <= 1000000) {
    logging::warn(kPlaybackTarget, "[yt-dlp Audio Cache] Playback cache too small, treat as invalid: {} ({} bytes)",
                  playback.string(), cached_size);
    result.error = "播放缓存文件疑似不完整";
    return result;
  }
  auto audio_folder = file_ops::open_cache_subfolder(*root, "audio_transcription");
  if (!audio_folder) return runtime::Err("Failed to create audio dir: " + audio_folder.error());
  const fs::path output = audio_folder->path() / (*id + ".mp3");
  // The audio download of the same link writes this very file: take turns.
  UrlLock lock = lock_url(kAudioLocks, url);
  if (entry_exists(output)) {
    logging::info(kPlaybackTarget, "[yt-dlp Audio Cache] Removing stale audio file: {}", output.string());
    std::error_code ec;
    fs::remove(output, ec);
  }
  const std::string input_text = text::utf8::lossy(playback.string());
  const std::string output_text = text::utf8::lossy(output.string());
  // FFmpeg writes beside the final name, which the sound download takes for
  // a finished file: only a complete file is renamed there, and what a
  // failed, stopped or killed run wrote never stands under it.
  auto partial = ffmpeg_ops::PartialOutput::beside(output);
  if (!partial) return runtime::Err(partial.error());
  // The copy's own sound, read before the run: the MP3 must hold all of it.
  const auto copy = ffmpeg::read_media_streams(ctx.tools, playback);
  logging::info(kPlaybackTarget, "[yt-dlp Audio Cache] Running ffmpeg sidecar extract from cached mp4");
  auto run = ffmpeg::run_ffmpeg_sidecar(ctx.tools,
                                        {"-y", "-i", input_text, "-ac", "1", "-ar", "16000", "-ab", "64k", "-vn",
                                         text::utf8::lossy(partial->path().string())},
                                        120);
  if (!run) return runtime::Err("Failed to execute FFmpeg sidecar: " + run.error());
  // The sound is kept once it reads back as long as the copy's sound (or,
  // when the copy could not be read, as long as FFmpeg says it wrote).
  const auto reported = ffmpeg::reported_output_seconds(run->stderr);
  const auto written = ffmpeg::ExpectedMedia::per_stream(
      copy && copy->sound ? ffmpeg::expect_whole(*copy, {.picture = false, .sound = true}, {0.3, 0.02})
                          : ffmpeg::expect_unknown(reported));
  if (run->success && partial->commit_media(ctx.tools, written) && entry_exists(output)) {
    const std::uint64_t size = file_size_or_zero(output);
    const auto duration = probe_duration(ctx, output);
    logging::info(kPlaybackTarget, "[yt-dlp Audio Cache] ✅ Extracted: {} ({} MB, duration: {}s)", output_text,
                  megabytes(size), optional_seconds(duration));
    result.success = true;
    result.file_path = output_text;
    result.duration = duration;
    result.file_size = size;
    return result;
  }
  const std::string message(text::utf8::trim(run->stderr));
  logging::warn(kPlaybackTarget, "[yt-dlp Audio Cache] Failed to extract audio from cache: {}", message);
  result.error = message.empty() ? std::string("从播放缓存提取音频失败") : "从播放缓存提取音频失败: " + message;
  return result;
}

}  // namespace app_core::yt_dlp
