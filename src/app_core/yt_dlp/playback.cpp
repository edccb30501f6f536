#include "app_core/yt_dlp/playback.h"

#include <sys/stat.h>

#include <cmath>
#include <fmt/format.h>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app_core/ffmpeg/encoder.h"
#include "app_core/ffmpeg/ffprobe.h"
#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/media_streams.h"
#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/ffmpeg_ops/encoding.h"
#include "app_core/ffmpeg_ops/output_file.h"
#include "app_core/file_ops/folders.h"
#include "text/utf8.h"
#include "app_core/yt_dlp/classify.h"
#include "app_core/yt_dlp/command.h"
#include "app_core/yt_dlp/cookie_arg.h"
#include "app_core/yt_dlp/download.h"
#include "app_core/yt_dlp/install.h"
#include "app_core/yt_dlp/lib.h"
#include "app_core/yt_dlp/process_kill.h"
#include "app_core/yt_dlp/retry.h"
#include "app_core/yt_dlp/runner.h"
#include "app_core/yt_dlp/text_util.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "app_core/yt_dlp/work_output.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "text/link_redaction.h"
#include "platform/created_files.h"
#include "platform/owned_folder.h"

namespace app_core::yt_dlp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "app_core::yt_dlp::playback";
constexpr std::string_view kPlaybackLocks = "playback";

std::uint64_t size_or_zero(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? 0 : size;
}

std::string mb1(std::uint64_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }
std::string mb2(std::uint64_t bytes) { return fmt::format("{:.2f}", static_cast<double>(bytes) / 1048576.0); }

Json event(const std::string& url, const std::string& video_id, std::string_view status, int progress,
           std::string_view message) {
  Json p = Json::object();
  p["url"] = url;
  p["videoId"] = video_id;
  p["status"] = status;
  p["progress"] = progress;
  p["message"] = message;
  return p;
}

void emit(const YtdlpContext& ctx, const Json& payload) { ctx.emit_event(kPlaybackProgressEvent, payload); }

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The line with every leading "[download]" removed, then trimmed.
std::string progress_detail(std::string_view line) {
  std::string_view rest = line;
  while (rest.rfind("[download]", 0) == 0) rest.remove_prefix(std::string_view("[download]").size());
  return mask_secrets(text::utf8::trim(rest));
}

// "Object {"url": String("…"), "progress": Number(2.0)}" of a payload.
std::string debug_payload(const Json& payload) {
  std::string out = "Object {";
  bool first = true;
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (!first) out += ", ";
    first = false;
    out += "\"" + it.key() + "\": ";
    const auto& v = it.value();
    if (v.is_string()) out += "String(" + logging::quoted(v.get<std::string>()) + ")";
    else if (v.is_boolean()) out += std::string("Bool(") + (v.get<bool>() ? "true" : "false") + ")";
    else if (v.is_number_float()) {
      std::string number = fmt::format("{}", v.get<double>());
      if (number.find_first_of(".eEn") == std::string::npos) number += ".0";
      out += "Number(" + number + ")";
    }
    else out += "Number(" + v.dump() + ")";
  }
  return out + "}";
}

bool is_hevc(std::string_view codec) {
  for (std::string_view name : {"hevc", "h265", "hev1", "hvc1"})
    if (contains(codec, name)) return true;
  return false;
}

std::vector<std::string> h264_args(const std::string& input, const std::string& encoder, const std::string& output) {
  std::vector<std::string> args = {"-i", input, "-c:v", encoder};
  if (encoder == "libx264") {
    args.insert(args.end(), {"-preset", "fast", "-crf", "23"});
  } else if (encoder == "h264_nvenc") {
    args.insert(args.end(), {"-cq", "23"});
  } else if (encoder == "h264_qsv") {
    args.insert(args.end(), {"-global_quality", "23"});
  } else if (encoder == "h264_amf") {
    args.insert(args.end(), {"-quality", "balanced"});
  }
  // 8-bit 4:2:0: the only H.264 the web view plays (a 10-bit HEVC source
  // would otherwise become High 10).
  args.insert(args.end(), {"-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "128k", "-movflags", "+faststart", "-y",
                           output});
  return args;
}

// ---- one attempt ----

struct Attempt {
  platform::ExitStatus status;
  std::string error_text;  // kept standard-error lines, joined by "\n"
  bool login_limited = false;
  bool cancelled = false;
  bool timed_out = false;
};

// The two readers of one attempt: each stream counts its own lines and keeps
// its own last percentage. The process delivers both streams' lines on one
// reader thread, one at a time.
struct Readers {
  const YtdlpContext& ctx;
  const std::string& url;
  const std::string& video_id;
  std::string proxy;
  DownloadSession& session;
  std::uint32_t stdout_lines = 0;
  std::uint32_t stderr_lines = 0;
  double stdout_last = 0.0;
  double stderr_last = 0.0;
  bool kill_sent = false;
  bool login_limited = false;
  std::vector<std::string> kept;

  void on_stdout(std::string_view raw) {
    if (!text::utf8::is_valid(raw)) return;
    const std::string line = mask_secrets(raw, proxy);
    ++stdout_lines;
    logging::info(kTarget, "[yt-dlp stdout #{}] {}", stdout_lines, line);
    handle_playback_output_line(ctx, line, stdout_last, url, video_id);
  }

  void on_stderr(std::string_view raw) {
    if (!text::utf8::is_valid(raw)) return;
    const std::string line = mask_secrets(raw, proxy);
    ++stderr_lines;
    logging::info(kTarget, "[yt-dlp stderr #{}] {}", stderr_lines, line);
    const bool debug = line.rfind("[debug]", 0) == 0;
    if (is_login_limited_line(line)) {
      login_limited = true;
      logging::info(kTarget, "[yt-dlp Playback] 检测到高清格式受限: {}", line);
      Json p = event(url, video_id, "downloading", 5, "正在下载可用格式，登录可解锁更高清晰度");
      p["needsAuth"] = true;
      p["authMessage"] = "登录账号可解锁 1080P 及以上清晰度";
      emit(ctx, p);
    }
    if (!kill_sent && classify_ytdlp_line(line) == ErrorClass::AuthOrFatal) {
      kill_sent = true;
      session.kill(KillReason::EarlyFatal);
    }
    handle_playback_output_line(ctx, line, stderr_last, url, video_id);
    if (!debug && !text::utf8::trim(line).empty()) kept.push_back(line);
  }
};

runtime::Result<Attempt> run_attempt(const YtdlpContext& ctx, DownloadSession& session, const YtdlpCommand& cmd,
                                     const std::string& url, const std::string& video_id, const std::string& proxy) {
  auto readers = std::make_shared<Readers>(Readers{ctx, url, video_id, proxy, session});
  logging::info(kTarget, "[yt-dlp Playback] stdout reader thread started");
  logging::info(kTarget, "[yt-dlp Playback] stderr reader thread started");
  platform::SpawnOptions options;
  options.search_path = false;
  options.on_stdout_line = [readers](std::string_view line) { readers->on_stdout(line); };
  options.on_stderr_line = [readers](std::string_view line) { readers->on_stderr(line); };
  options.capture_limit = 0;
  options.cancel = session.start_run();
  Attempt attempt;
  if (session.cancel_requested()) {
    session.end_run();
    attempt.cancelled = true;
    return attempt;
  }
  auto argv = cmd.argv();
  if (!argv) {
    session.end_run();
    return runtime::Err(argv.error());
  }
  auto child = platform::Process::spawn(*argv, options);
  if (!child) {
    session.end_run();
    logging::error(kTarget, "[yt-dlp Playback] Failed to spawn: {}", child.error());
    return runtime::Err("Failed to spawn yt-dlp: " + child.error());
  }
  session.set_pid(child->pid());
  logging::info(kTarget, "[yt-dlp Playback] Process spawned successfully, pid: {} (pgid: {})", child->pid(),
                child->pid());
  logging::info(kTarget, "[yt-dlp Playback] Tracking process {} for URL: {}", child->pid(), text::redact_link(url));
  auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(ctx.settings.download_limit));
  if (!status) {
    logging::warn(kTarget, "[yt-dlp Playback] yt-dlp ran past {} s, killing its process tree",
                  std::chrono::duration_cast<std::chrono::seconds>(ctx.settings.download_limit).count());
    child->kill_tree();
    status = child->wait();
    attempt.timed_out = true;
  }
  session.end_run();
  logging::info(kTarget, "[yt-dlp Playback] stdout reader finished, {} lines", readers->stdout_lines);
  logging::info(kTarget, "[yt-dlp Playback] stderr reader finished, {} lines", readers->stderr_lines);
  attempt.status = *status;
  for (std::size_t i = 0; i < readers->kept.size(); ++i) {
    if (i) attempt.error_text += '\n';
    attempt.error_text += readers->kept[i];
  }
  if (attempt.timed_out)
    attempt.error_text += std::string(attempt.error_text.empty() ? "" : "\n") + "yt-dlp ran past its time limit";
  attempt.login_limited = readers->login_limited;
  attempt.cancelled = session.cancel_requested();
  return attempt;
}

// An update may cure what an extractor change breaks; it cannot cure the
// network, a sign-in, a removed or private video, or a link that is gone. A
// run that failed without a word (only "[debug]" lines) is of the class
// Other too, and may be cured.
bool update_may_cure(const Attempt& last) {
  if (last.timed_out) return false;
  if (classify_ytdlp_error(last.error_text) != ErrorClass::Other) return false;
  for (int code : {404, 410}) {
    if (mentions_http_status(last.error_text, code)) return false;
  }
  return true;
}

runtime::Result<std::string> give_up(const YtdlpContext& ctx, const std::string& url, const std::string& video_id,
                                     const std::string& message, bool needs_auth) {
  Json p = event(url, video_id, "failed", 0, message);
  p["needsAuth"] = needs_auth;
  emit(ctx, p);
  return runtime::Err("Download failed. " + message);
}

// Why the entry at `path` is no usable copy, as the log lines say it after
// "Cached file "; none when it is one. Each refusal names its own reason.
std::optional<std::string> playback_copy_refusal(const fs::path& path, std::uint64_t mark) {
  std::error_code ec;
  // The entry itself: a link put under a copy's name is no copy of ours.
  if (!fs::is_regular_file(fs::symlink_status(path, ec)))
    return std::string("is not a file of its own (a link or another kind of entry)");
  // Another user's file, a second name of another file, or one others may
  // write is no copy of ours either.
  if (!platform::is_own_file(path))
    return std::string("is not this user's own file (another owner, a second name, or writable by others)");
  fs::path part = path;
  part += ".part";
  if (entry_exists(part)) return std::string("is still being downloaded (a .part file lies beside it)");
  if (size_or_zero(path) <= mark) return std::string("too small (possibly incomplete)");
  return std::nullopt;
}

}  // namespace

bool is_usable_playback_copy(const fs::path& path, std::uint64_t mark) {
  return !playback_copy_refusal(path, mark);
}

fs::path playback_copy_path(const fs::path& root, const std::string& folder, const std::string& name) {
  auto own = file_ops::open_cache_subfolder(root, folder, platform::Missing::Fail);
  return (own ? own->path() : root / folder) / name;
}

std::string playback_format_selector(const std::optional<std::string>& quality, bool audio_only) {
  if (audio_only) return "ba[ext=m4a]/ba/bestaudio/b";
  for (const char* h : {"480", "720", "1080"}) {
    if (quality == std::string(h) + "p")
      return fmt::format("bv*[height<={0}]+ba/b[height<={0}]/bv*+ba/b", h);
  }
  return "bv*+ba/b";
}

std::vector<std::string> mp4_preset_args(const fs::path& ytdlp) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;  // "<path>|<size>|<mtime>" → "-t" works
  struct stat st {};
  std::string key = ytdlp.string();
  if (::stat(ytdlp.c_str(), &st) == 0)
    key += fmt::format("|{}|{}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  bool preset = false;
  {
    std::lock_guard lock(mutex);
    auto it = known.find(key);
    if (it != known.end()) {
      preset = it->second;
    } else {
      platform::SpawnOptions options;
      options.search_path = false;
      // Options are read in order: a yt-dlp without the preset stops at
      // "-t" with a usage error before it reaches "--help".
      options.capture_limit = 0;
      auto run = platform::run_captured({ytdlp.string(), "-t", "mp4", "--help"}, options, std::chrono::seconds(30));
      preset = run && run->status.success() && !run->timed_out;
      logging::info(kTarget, "[yt-dlp Playback] \"-t mp4\" preset {} by {}", preset ? "accepted" : "not known",
                    logging::quoted(ytdlp.string()));
      known.emplace(key, preset);
    }
  }
  if (preset) return {"-t", "mp4"};
  return {"--merge-output-format", "mp4", "--remux-video", "mp4", "-S", "vcodec:h264,lang,quality,res,fps,hdr:12,acodec:aac"};
}

std::string mask_secrets(std::string_view line, std::string_view proxy) {
  std::string out(line);
  if (!proxy.empty()) {
    const std::string shown = mask_proxy(proxy);
    if (shown != proxy) {
      for (std::size_t at = out.find(proxy); at != std::string::npos; at = out.find(proxy, at + shown.size()))
        out.replace(at, proxy.size(), shown);
    }
  }
  // Any URL's user information, however the line quotes it.
  for (std::size_t scheme = out.find("://"); scheme != std::string::npos; scheme = out.find("://", scheme + 3)) {
    const std::size_t host = scheme + 3;
    std::size_t end = out.find_first_of("/?#'\" ,;]})>\t", host);
    if (end == std::string::npos) end = out.size();
    const std::size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at != std::string::npos && at >= host && at < end) out.erase(host, at + 1 - host);
  }
  return out;
}

void handle_playback_output_line(const YtdlpContext& ctx, std::string_view line, double& last_progress,
                                 const std::string& url, const std::string& video_id) {
  const bool download = contains(line, "[download]");
  if (download && contains(line, "%")) {
    auto text = parse_percent_progress(line);
    if (!text) return;
    std::string_view number = *text;
    while (!number.empty() && number.back() == '%') number.remove_suffix(1);
    double v = 0;
    try {
      v = std::stod(std::string(text::utf8::trim(number)));
    } catch (...) {
      return;
    }
    logging::info(kTarget, "[yt-dlp Playback] Progress parsed: {}% (last: {}%)", v, last_progress);
    if (!(v >= 100.0 || std::fabs(v - last_progress) >= 2.0)) return;
    last_progress = v;
    Json p = Json::object();
    p["url"] = url;
    p["videoId"] = video_id;
    p["status"] = "downloading";
    p["progress"] = v;
    p["message"] = fmt::format("下载中 {}%", static_cast<long long>(std::nearbyint(v)));
    p["detail"] = progress_detail(line);
    logging::info(kTarget, "[yt-dlp Playback] Emitting progress event: {}", debug_payload(p));
    emit(ctx, p);
    return;
  }
  if (download && contains(line, "Sleeping")) {
    logging::info(kTarget, "[yt-dlp Playback] Rate limit detected, sleeping...");
    Json p = event(url, video_id, "waiting", 5, "等待服务器响应...");
    p["detail"] = progress_detail(line);
    emit(ctx, p);
  } else if (download && contains(line, "Destination")) {
    logging::info(kTarget, "[yt-dlp Playback] Download destination set");
    emit(ctx, event(url, video_id, "downloading", 10, "开始下载..."));
  } else if (contains(line, "[Merger]") || contains(line, "Merging") || contains(line, "[ffmpeg]")) {
    logging::info(kTarget, "[yt-dlp Playback] Detected merging phase");
    emit(ctx, event(url, video_id, "merging", 95, "正在合并音视频..."));
  } else if (contains(line, "Extracting URL") || contains(line, "Downloading webpage")) {
    logging::info(kTarget, "[yt-dlp Playback] Extracting video info...");
    emit(ctx, event(url, video_id, "extracting", 2, "正在解析视频信息..."));
  } else if (contains(line, "Downloading player") || contains(line, "player API")) {
    emit(ctx, event(url, video_id, "extracting", 3, "正在获取播放信息..."));
  } else if (contains(line, "Downloading") && contains(line, "format")) {
    emit(ctx, event(url, video_id, "preparing", 4, "准备下载..."));
  } else if (contains(line, "[info]") || contains(line, "[youtube]") || contains(line, "[ExtractAudio]")) {
    logging::info(kTarget, "[yt-dlp Playback] Info: {}", line);
  }
}

namespace {

// Does "ffmpeg -version", found on PATH as yt-dlp would find it, exit 0?
// The tool runtime's probe remembers a program that passed.
bool ffmpeg_on_path_runs(const YtdlpContext& ctx) {
  auto found = platform::find_program_on_path("ffmpeg");
  return found && ffmpeg::ffmpeg_binary_works(ctx.tools, *found);
}

// Does the tool runtime's FFprobe answer "-version"?
bool ffprobe_runs(const YtdlpContext& ctx) {
  auto ffprobe = ffmpeg::create_tool_command(ctx.tools, "ffprobe");
  return ffprobe && ffmpeg::probe_version(ctx.tools, *ffprobe).ok();
}

// Why the copy at `path` does not play, in the words of the read-back of
// written media (`ffmpeg::check_written_media`: a regular file that is not
// empty, whose container FFprobe opens and whose packets reach the length
// its header gives, and the length yt-dlp `reported` for the video when it
// gave one; nothing is decoded). None when it reads. Without an
// FFprobe that runs nothing can be read back: the copy is then taken on its
// size, as the road takes a download without FFmpeg, and only an entry that
// is no file, or an empty one, is refused.
std::optional<std::string> why_copy_does_not_read(const YtdlpContext& ctx, const fs::path& path,
                                                  std::optional<double> reported = std::nullopt) {
  auto readable = check_reported_media(ctx.tools, path, reported);
  if (readable) return std::nullopt;
  if (readable.error() != ffmpeg::kNoMediaOutput && !ffprobe_runs(ctx)) {
    logging::warn(kTarget, "[yt-dlp Playback] No FFprobe runs, {} is not read back", path.string());
    return std::nullopt;
  }
  return readable.error();
}

}  // namespace

// ---- H.264 conversion ----

runtime::Result<fs::path> ensure_h264_playable(const YtdlpContext& ctx, const fs::path& video, const std::string& url,
                                               const std::string& video_id) {
  if (!ffprobe_runs(ctx)) {
    logging::info(kTarget, "[Transcode] ffprobe not available, skipping codec check");
    return video;
  }
  logging::info(kTarget, "[Transcode] Checking video codec with ffprobe for: {}", logging::quoted(video.string()));
  // The copy read once (an MP4 from its boxes): its picture's codec, and
  // what the conversion is held to.
  const auto source = ffmpeg::read_media_streams(ctx.tools, video);
  if (!source && source.error() != ffmpeg::kNoMediaStreams) return runtime::Err("Failed to run ffprobe: " + source.error());
  const std::string codec = source && source->picture ? text::utf8::to_lower(source->picture->codec) : std::string();
  logging::info(kTarget, "[Transcode] Detected video codec: '{}'", codec);
  if (codec.empty()) {
    logging::warn(kTarget, "[Transcode] ffprobe returned empty codec");
    return video;
  }
  if (!is_hevc(codec)) {
    logging::info(kTarget, "[Transcode] ✅ Video is not HEVC ({}), no transcoding needed", codec);
    return video;
  }
  logging::info(kTarget, "[Transcode] ⚠️ Video is HEVC ({}), transcoding to H.264 for WebKit compatibility...", codec);
  emit(ctx, event(url, video_id, "merging", 96, "正在转码为兼容格式 (HEVC → H.264)..."));

  const std::string encoder = ffmpeg::select_h264_encoder(ctx.tools);
  if (encoder == "libx264") logging::info(kTarget, "[Transcode] Using software encoder: libx264");
  else logging::info(kTarget, "[Transcode] Using hardware encoder: {}", encoder);
  logging::info(kTarget, "[Transcode] Starting ffmpeg transcode with encoder: {}", encoder);
  const std::string input = text::utf8::lossy(video.string());
  // One conversion into a temporary file beside the copy: the file when
  // FFmpeg succeeded, none when it failed (logged with `failed_text`), or
  // the runner's error after `run_error`. The retry does not log its list.
  // A write the system refused (a full disk) is no fault of the encoder.
  bool write_refused = false;
  auto convert = [&](const std::string& enc, bool log_args, std::string_view run_error,
                     std::string_view failed_text) -> runtime::Result<std::optional<ffmpeg_ops::PartialOutput>> {
    auto partial = ffmpeg_ops::PartialOutput::beside(video, ".mp4");
    if (!partial) return runtime::Err(partial.error());
    auto args = h264_args(input, enc, text::utf8::lossy(partial->path().string()));
    if (log_args) logging::info(kTarget, "[Transcode] FFmpeg sidecar args: {}", logging::quoted_list(args));
    auto run = ffmpeg::run_ffmpeg_sidecar(ctx.tools, std::move(args), 600);
    if (!run) return runtime::Err(std::string(run_error) + run.error());
    if (!run->success) {
      logging::error(kTarget, "{}{}", failed_text, run->failure_words());
      write_refused = run->write_failure.has_value();
      return std::optional<ffmpeg_ops::PartialOutput>();
    }
    return std::optional<ffmpeg_ops::PartialOutput>(std::move(*partial));
  };
  auto first = convert(encoder, true, "Failed to run ffmpeg transcode: ", "[Transcode] ❌ Transcode failed: ");
  if (!first) return runtime::Err(first.error());
  std::optional<runtime::Result<std::optional<ffmpeg_ops::PartialOutput>>> retry;
  if (!*first && encoder != "libx264" && !write_refused) {
    logging::info(kTarget, "[Transcode] Retrying with software encoder...");
    retry.emplace(convert("libx264", false, "Failed to run ffmpeg transcode (retry): ",
                          "[Transcode] ❌ Software transcode also failed: "));
    if (!*retry) return runtime::Err(retry->error());
  }
  auto& done = retry ? **retry : *first;
  if (!done) return video;
  ffmpeg_ops::PartialOutput& converted = *done;
  const std::uint64_t before = size_or_zero(video);
  const std::uint64_t after = size_or_zero(converted.path());
  // FFmpeg can exit 0 after the disk took only part of the file: the copy
  // is replaced, in one rename, only once the result reads back as long as
  // the copy with a picture, and the original stays whole until then.
  if (auto moved = converted.commit_media(ctx.tools, ffmpeg_ops::playback_length(source)); !moved) {
    logging::warn(kTarget, "[Transcode] ⚠️ Transcoded file not put in place ({}), using original", moved.error());
    return video;
  }
  logging::info(kTarget, "[Transcode] ✅ Transcode completed: {} MB → {} MB", mb1(before), mb1(after));
  return video;
}

// ---- the download ----

runtime::Result<std::string> download_for_playback(const YtdlpContext& ctx, const std::string& url,
                                                   const std::optional<std::string>& quality, bool force,
                                                   bool audio_only, bool is_update_retry) {
  logging::info(kTarget, "[yt-dlp Playback] Starting: {} (quality: {}, force: {}, audio_only: {})", mask_secrets(url),
                option_text(quality), force, audio_only);
  if (auto ok = check_media_url(url); !ok) return runtime::Err(ok.error());
  auto ytdlp = ensure_ytdlp_ready(ctx);
  if (!ytdlp) {
    logging::error(kTarget, "[yt-dlp Playback] {}", ytdlp.error());
    return runtime::Err(ytdlp.error());
  }
  auto root = cache_folder(ctx);
  if (!root) return runtime::Err(root.error());
  auto own_folder = file_ops::open_cache_subfolder(*root, audio_only ? kPlaybackAudioFolder : kPlaybackFolder);
  if (!own_folder) return runtime::Err("Failed to create playback dir: " + own_folder.error());
  const fs::path folder = own_folder->path();
  const std::optional<std::string> known_id = extract_video_id(url);
  const std::string video_id = known_id.value_or(random_uuid());
  const fs::path output = folder / (video_id + (audio_only ? ".m4a" : ".mp4"));
  const std::uint64_t mark = audio_only ? kPlaybackAudioMark : kPlaybackVideoMark;

  // Calls for one copy take turns: the second finds the first one's file.
  UrlLock lock = lock_url(kPlaybackLocks, output.string());

  if (force && entry_exists(output)) {
    logging::info(kTarget, "[yt-dlp Playback] 🗑️ Force redownload: deleting cached file: {}", output.string());
    std::error_code ec;
    fs::remove(output, ec);
    if (ec) logging::warn(kTarget, "[yt-dlp Playback] Failed to delete cached file: {}", ec.message());
  }
  // A copy of a finished size may still be one that a full disk cut in an
  // earlier run: it is read back (cheaply) before it is answered.
  const bool finished = is_usable_playback_copy(output, mark);
  const std::optional<std::string> unreadable = finished ? why_copy_does_not_read(ctx, output) : std::nullopt;
  if (finished && !unreadable) {
    const std::uint64_t size = size_or_zero(output);
    logging::info(kTarget, "[yt-dlp Playback] ✅ Using cached file: {} ({} MB)", output.string(), mb2(size));
    Json p = event(url, video_id, "cached", 100, "使用缓存文件");
    p["path"] = text::utf8::lossy(output.string());
    emit(ctx, p);
    return text::utf8::lossy(output.string());
  }
  if (entry_exists(output)) {
    // Smaller than a finished copy, still beside its ".part", not a file,
    // or not readable: a download that never finished. Fetch it again.
    if (unreadable)
      logging::warn(kTarget, "[yt-dlp Playback] Cached file does not read back ({}), downloading again: {}",
                    *unreadable, output.string());
    else
      logging::warn(kTarget, "[yt-dlp Playback] Cached file {} ({} bytes), downloading again: {}",
                    playback_copy_refusal(output, mark).value_or("is not usable"), size_or_zero(output),
                    output.string());
    std::error_code ec;
    fs::remove(output, ec);
  }

  const auto ffmpeg_dir = find_ffmpeg_location(ctx);
  // Without a folder to pass, yt-dlp can still use the FFmpeg on PATH.
  const bool ffmpeg_available = ffmpeg_dir.has_value() || ffmpeg_on_path_runs(ctx);
  logging::info(kTarget, "[yt-dlp Playback] ffmpeg available: {}, dir for yt-dlp: {}", ffmpeg_available,
                ffmpeg_dir ? "Some(" + logging::quoted(ffmpeg_dir->string()) + ")" : std::string("None"));
  const std::string selector =
      (audio_only || ffmpeg_available) ? playback_format_selector(quality, audio_only) : std::string("b/best");
  std::optional<fs::path> saved_cookies;
  if (auto dir = ctx.cookies_dir()) saved_cookies = existing_cookie_file_for_url(*dir, url);
  if (saved_cookies) logging::info(kTarget, "[yt-dlp Playback] 🍪 Using cookies file: {}", saved_cookies->string());
  if (ffmpeg_dir) logging::info(kTarget, "[yt-dlp Playback] Setting --ffmpeg-location: {}", ffmpeg_dir->string());
  if (!ffmpeg_available) logging::info(kTarget, "[yt-dlp Playback] No ffmpeg available, trying pre-merged formats");
  const std::vector<std::string> format_args =
      audio_only ? std::vector<std::string>{"-x", "--audio-format", "m4a"} : mp4_preset_args(*ytdlp);

  Json start = event(url, video_id, "starting", 0, "正在准备下载...");
  logging::info(kTarget, "[yt-dlp Playback] Emitting start event: {}", debug_payload(start));
  emit(ctx, start);
  Json downloading = event(url, video_id, "downloading", 1, "正在下载视频...");
  logging::info(kTarget, "[yt-dlp Playback] Emitting downloading event: {}", debug_payload(downloading));
  emit(ctx, downloading);

  const auto proxies = ytdlp_proxies_from_env();
  std::optional<Attempt> last;
  // Each attempt writes in a fresh private folder beside the copy (the one
  // before goes with what it held): no name yt-dlp writes can be planted,
  // and nothing of a failed run stands under the copy's name.
  std::optional<YtdlpWork> work;
  std::uint32_t attempts = 0;
  bool cancelled = false;
  {
    auto session = DownloadSession::begin(url);
    const CookieArg cookies = CookieArg::from_saved(saved_cookies);
    for (std::uint32_t n = 1; n <= kMaxAttempts; ++n) {
      if (n >= 2) {
        if (session->cancel_requested()) {
          logging::info(kTarget, "[yt-dlp Playback] User cancelled during retry backoff");
          cancelled = true;
          break;
        }
        logging::info(kTarget, "[yt-dlp Playback] 🔁 Retry attempt {}/{}", n, kMaxAttempts);
        Json p = event(url, video_id, "retrying", 0, fmt::format("网络异常，正在重试（{}/{}）...", n, kMaxAttempts));
        p["attempt"] = n;
        emit(ctx, p);
      }
      work.reset();
      auto fresh = YtdlpWork::beside(output);
      if (!fresh) return runtime::Err("Failed to create playback dir: " + fresh.error());
      work.emplace(std::move(*fresh));
      YtdlpCommand cmd = build_ytdlp_command(ctx, *ytdlp, url);
      cmd.arg("-o").arg(work->output_template(output.filename().string()));
      for (const char* a : {"--no-playlist", "--newline", "--progress", "--verbose", "--retries", "5",
                            "--extractor-retries", "5", "--fragment-retries", "5", "--retry-sleep", "3",
                            "--socket-timeout", "30", "--no-continue"})
        cmd.arg(a);
      for (const auto& a : format_args) cmd.arg(a);
      if (cookies.path()) cmd.arg("--cookies").arg(cookies.path()->string());
      if (ffmpeg_dir) cmd.arg("--ffmpeg-location").arg(ffmpeg_dir->string());
      cmd.arg("-f").arg(selector);
      std::string proxy;
      const auto chosen = proxy_for_attempt(proxies, n);
      if (chosen) {
        proxy = *chosen;
        logging::info(kTarget, "[yt-dlp Playback] Using proxy for attempt {}: {}", n, mask_proxy(proxy));
      }
      const ProxyArg proxy_file = ProxyArg::for_proxy(chosen);
      proxy_file.add_to(cmd);
      work->add_records(cmd);
      cmd.link(url);
      logging::info(kTarget, "[yt-dlp Playback] Command (attempt {}/{}): {}", n, kMaxAttempts,
                    mask_secrets(cmd.render(), proxy));
      logging::info(kTarget, "[yt-dlp Playback] Spawning yt-dlp process...");

      auto attempt = run_attempt(ctx, *session, cmd, url, video_id, proxy);
      if (!attempt) return runtime::Err(attempt.error());
      attempts = n;
      AttemptOutcome outcome;
      // A run that had finished well when the cancel came is a download.
      outcome.succeeded = attempt->status.success() && !attempt->timed_out;
      outcome.cancelled = attempt->cancelled && !outcome.succeeded;
      outcome.login_required = attempt->login_limited;
      outcome.error_class = outcome.succeeded ? ErrorClass::Other : classify_ytdlp_error(attempt->error_text);
      const RetryDecision decision = decide_retry(outcome, n);
      logging::warn(kTarget, "[yt-dlp Playback] Attempt {}/{} → {} (kind: {}, status: {})", n, kMaxAttempts,
                    to_string(decision), to_string(outcome.error_class), attempt->status.describe());
      last = std::move(*attempt);
      if (decision.kind == RetryDecision::Kind::Cancelled) cancelled = true;
      if (decision.kind != RetryDecision::Kind::Retry) break;
      logging::info(kTarget, "[yt-dlp Playback] 🌐 瞬时网络错误，{} 秒后重试", decision.backoff_secs);
      pause_unless_cancelled(ctx.settings.backoff_unit * static_cast<long>(decision.backoff_secs), session.get());
    }
  }
  if (!last) {
    // Cancelled before the first attempt could start.
    emit(ctx, event(url, video_id, "failed", 0, "下载已取消"));
    return runtime::Err("Download cancelled by user");
  }

  const bool ok = last->status.success() && !last->timed_out && !cancelled;
  if (!ok) {
    logging::error(kTarget, "[yt-dlp Playback] ❌ Download failed after {} attempts with status: {} (cancelled: {})",
                   attempts, last->status.describe(), cancelled);
    logging::error(kTarget, "[yt-dlp Playback] 需要授权: {}", last->login_limited);
    if (!last->error_text.empty())
      logging::error(kTarget, "[yt-dlp Playback] stderr (last attempt):\n{}", last->error_text);
    // A failed run's leftovers are never a cache entry: they go with its
    // folder (yt-dlp is told not to continue a part it cannot check).
    work.reset();
    if (cancelled) {
      logging::info(kTarget, "[yt-dlp Playback] User cancelled, skipping auto-retry");
      emit(ctx, event(url, video_id, "failed", 0, "下载已取消"));
      return runtime::Err("Download cancelled by user");
    }
    if (last->login_limited) return give_up(ctx, url, video_id, "此视频需要登录授权才能下载高清格式", true);
    if (is_update_retry) return give_up(ctx, url, video_id, "更新后仍然下载失败，请检查网络或稍后重试", false);
    // Ended by a signal of the system's (a file-size limit, a crash), not
    // one we sent: no update cures it, and yt-dlp never said why.
    if (platform::ended_by_system_signal(last->status))
      return give_up(ctx, url, video_id, "下载失败: " + platform::describe_child_end(last->status, ""), false);
    if (!update_may_cure(*last)) {
      logging::info(kTarget, "[yt-dlp Playback] Failure is not one an update can cure ({}), not updating",
                    to_string(classify_ytdlp_error(last->error_text)));
      return give_up(ctx, url, video_id, "下载失败，请检查网络或稍后重试", false);
    }
    logging::info(kTarget, "[yt-dlp Playback] 🔄 网络重试已用尽，尝试自动更新 yt-dlp 后重试...");
    emit(ctx, event(url, video_id, "downloading", 2, "正在更新缓存组件后重试..."));
    auto updated = update_ytdlp(ctx);
    if (!updated) {
      logging::warn(kTarget, "[yt-dlp Playback] ⚠️ yt-dlp 自动更新失败: {}", updated.error());
      return give_up(ctx, url, video_id, "下载失败，请检查网络或稍后重试", false);
    }
    logging::info(kTarget, "[yt-dlp Playback] ✅ yt-dlp 自动更新完成: {}", *updated);
    // The retry takes the same per-copy lock.
    { UrlLock released = std::move(lock); }
    return download_for_playback(ctx, url, quality, force, audio_only, true);
  }

  // The copy yt-dlp reported, else the name it was given, in the run's folder.
  fs::path written = work->media(output.filename().string());
  if (auto reported = work->reported_file(); reported && entry_exists(*reported)) written = *reported;
  if (!entry_exists(written)) {
    logging::error(kTarget, "[yt-dlp Playback] ❌ Output file not found: {}", output.string());
    logging::error(kTarget, "[yt-dlp Playback] 可能原因：ffmpeg 未正确配置，yt-dlp 无法合并音视频流");
    return runtime::Err("Output file not created. Please check ffmpeg configuration.");
  }
  // yt-dlp takes its FFmpeg's exit status for a merge or a conversion, and
  // FFmpeg can exit 0 after the disk took only part of the file: what does
  // not read back is no copy, and goes.
  if (auto why = why_copy_does_not_read(ctx, written, work->reported_duration())) {
    logging::error(kTarget, "[yt-dlp Playback] ❌ yt-dlp reported success, but {} does not read back: {}",
                   output.string(), *why);
    return give_up(ctx, url, video_id, "下载的文件不完整: " + *why, false);
  }
  if (auto placed = work->put_in_place(written, output, /*user_file=*/false); !placed) {
    logging::error(kTarget, "[yt-dlp Playback] ❌ {} cannot take its name: {}", output.string(), placed.error());
    return give_up(ctx, url, video_id, "下载失败: " + placed.error(), false);
  }
  work.reset();
  const std::uint64_t s1 = size_or_zero(output);
  logging::info(kTarget, "[yt-dlp Playback] ✅ Downloaded: {} ({} MB)", output.string(), mb1(s1));
  fs::path final_path = output;
  if (ffmpeg_available && !audio_only) {
    auto playable = ensure_h264_playable(ctx, output, url, video_id);
    if (playable) {
      final_path = *playable;
    } else {
      logging::warn(kTarget, "[yt-dlp Playback] Transcode check failed: {}, using original file", playable.error());
    }
  }
  std::error_code ec;
  auto s2 = fs::file_size(final_path, ec);
  if (ec) s2 = s1;
  Json done = event(url, video_id, "completed", 100, fmt::format("下载完成 ({} MB)", mb1(s2)));
  done["path"] = text::utf8::lossy(final_path.string());
  done["fileSize"] = s2;
  logging::info(kTarget, "[yt-dlp Playback] Emitting completed event: {}", debug_payload(done));
  emit(ctx, done);
  return text::utf8::lossy(final_path.string());
}

runtime::Result<std::string> ytdlp_download_for_playback(const YtdlpContext& ctx, const std::string& url,
                                                         const std::optional<std::string>& quality,
                                                         const std::optional<bool>& force_redownload,
                                                         const std::optional<bool>& audio_only) {
  return download_for_playback(ctx, url, quality, force_redownload.value_or(false), audio_only.value_or(false), false);
}

// ---- the cache commands ----

namespace {

// Sum of the byte lengths of the entries of "playback" (one level, files
// only), deleting each file when `clear` is set. 0 without the folder.
runtime::Result<std::uint64_t> walk_playback_folder(const YtdlpContext& ctx, bool clear) {
  auto root = cache_folder(ctx);
  if (!root) return runtime::Err(root.error());
  // The user's own folder (or the one beside it), never another user's.
  const fs::path folder = file_ops::own_cache_subfolder_path(*root, kPlaybackFolder);
  std::error_code ec;
  if (folder.empty() || !fs::exists(fs::symlink_status(folder, ec))) return std::uint64_t{0};
  fs::directory_iterator it(folder, ec);
  if (ec) return runtime::Err("Failed to read cache dir: " + ec.message());
  std::uint64_t total = 0;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // The entry itself, never what a link points at.
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec || fs::is_directory(status)) continue;
    // The length the listing knows for the entry: a link's own, a file's.
    if (struct stat st {}; ::lstat(it->path().c_str(), &st) == 0) total += static_cast<std::uint64_t>(st.st_size);
    if (clear) fs::remove(it->path(), entry_ec);
  }
  if (clear) logging::info(kTarget, "[yt-dlp] Cleared playback cache: {} bytes", total);
  return total;
}

}  // namespace

runtime::Result<std::uint64_t> ytdlp_get_playback_cache_size(const YtdlpContext& ctx) {
  return walk_playback_folder(ctx, false);
}

runtime::Result<std::uint64_t> ytdlp_clear_playback_cache(const YtdlpContext& ctx) {
  return walk_playback_folder(ctx, true);
}

runtime::Result<PlaybackCacheStatus> ytdlp_check_playback_cache(const YtdlpContext& ctx, const std::string& url) {
  auto root = cache_folder(ctx);
  if (!root) return runtime::Err(root.error());
  PlaybackCacheStatus status;
  auto id = extract_video_id(url);
  if (!id) {
    logging::info(kTarget, "[yt-dlp Cache Check] No video ID found for: {}", mask_secrets(url));
    return status;
  }
  const std::pair<fs::path, std::uint64_t> candidates[] = {
      {playback_copy_path(*root, kPlaybackFolder, *id + ".mp4"), kPlaybackVideoMark},
      {playback_copy_path(*root, kPlaybackAudioFolder, *id + ".m4a"), kPlaybackAudioMark}};
  for (const auto& [path, mark] : candidates) {
    if (!entry_exists(path)) continue;
    const std::uint64_t size = size_or_zero(path);
    const auto refusal = playback_copy_refusal(path, mark);
    if (!refusal) {
      // Left in place: the next download removes it, under its lock.
      if (auto why = why_copy_does_not_read(ctx, path)) {
        logging::info(kTarget, "[yt-dlp Cache Check] ⚠️ Cached file does not read back: {} ({})", path.string(),
                      *why);
        continue;
      }
      logging::info(kTarget, "[yt-dlp Cache Check] ✅ Found cached file: {} ({} MB)", path.string(), mb2(size));
      status.exists = true;
      status.path = text::utf8::lossy(path.string());
      status.file_size = size;
      return status;
    }
    logging::info(kTarget, "[yt-dlp Cache Check] ⚠️ Cached file {}: {} ({} bytes)", *refusal, path.string(), size);
  }
  logging::info(kTarget, "[yt-dlp Cache Check] ❌ No cache found for: {} (video_id: {})", mask_secrets(url), *id);
  return status;
}

}  // namespace app_core::yt_dlp
