// Videos through yt-dlp: one link (with a quality cap, as sound only, with
// cookies), a video's information, and batches of links.
#include "app_core/yt_dlp/download.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <set>
#include <nlohmann/json.hpp>
#include <fmt/ranges.h>
#include <system_error>
#include <thread>

#include "app_core/ffmpeg/output_check.h"
#include "app_core/ffmpeg/output_path.h"
#include "text/lines.h"
#include "text/utf8.h"
#include "app_core/yt_dlp/command.h"
#include "app_core/yt_dlp/cookie_arg.h"
#include "app_core/yt_dlp/download_shared.h"
#include "app_core/yt_dlp/install.h"
#include "app_core/yt_dlp/runner.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "app_core/yt_dlp/work_output.h"
#include "runtime/log.h"
#include "text/link_redaction.h"
#include "platform/created_files.h"
#include "platform/leftovers.h"

namespace app_core::yt_dlp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = kDownloadTarget;

std::int64_t unix_seconds() { return static_cast<std::int64_t>(std::time(nullptr)); }

// A default output name of one download ("video-<unix seconds>.mp4", and
// "-2", "-3", ... before the extension when that is taken), unique per
// download: never one a download of this process holds, nor one where a
// file stands (the video or its sound), nor one whose part folder is there
// (another process's download). Held until the object goes; a download in
// another process that takes the same name first refuses it as busy, and
// the caller moves on to `next`.
class DefaultName {
 public:
  DefaultName(fs::path folder, std::string stem) : folder_(std::move(folder)), stem_(std::move(stem)) { next(); }
  DefaultName(const DefaultName&) = delete;
  DefaultName& operator=(const DefaultName&) = delete;
  ~DefaultName() { release(); }

  const std::string& name() const { return name_; }
  void next() {
    release();
    std::lock_guard lock(mutex());
    for (;; ++n_) {
      std::string candidate = n_ == 1 ? stem_ + ".mp4" : fmt::format("{}-{}.mp4", stem_, n_);
      const fs::path path = folder_ / candidate;
      if (!held().contains(path.string()) && !taken(path)) {
        held().insert(path.string());
        name_ = std::move(candidate);
        ++n_;
        return;
      }
    }
  }

 private:
  static bool stands(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
  }
  static bool taken(fs::path path) {
    if (stands(path) || stands(path.parent_path() / ("." + path.filename().string() + ".velmora-part"))) return true;
    return stands(path.replace_extension(".mp3"));
  }
  void release() {
    if (name_.empty()) return;
    std::lock_guard lock(mutex());
    held().erase((folder_ / name_).string());
    name_.clear();
  }
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<std::string>& held() {
    static std::set<std::string> names;
    return names;
  }
  fs::path folder_;
  std::string stem_;
  std::string name_;
  int n_ = 1;
};

// Runs `download` to `output`; when `name` chose it and a download in
// another process took it first, again to the next free name.
template <class Download>
runtime::Result<fs::path> download_to_free_name(DefaultName* name, fs::path& output, const Download& download) {
  auto file = download();
  for (int tries = 0; name && !file && file.error().ends_with(kTargetBusy) && tries < 100; ++tries) {
    name->next();
    output = output.parent_path() / name->name();
    file = download();
  }
  return file;
}

// The file a successful run produced, put at its final name: the one
// yt-dlp reported, else the expected name, in the run's own folder. It must
// read back as long as yt-dlp said the video lasts: yt-dlp takes FFmpeg's
// exit status for a conversion or a merge, and FFmpeg can end well after
// the disk filled under its last bytes (an MP3 cut at 38 s of 60 s with a
// header that says 60). A file that fails its check never takes the name.
runtime::Result<fs::path> produced_file(const YtdlpContext& ctx, const YtdlpWork& work, const fs::path& output,
                                        const fs::path& expected) {
  fs::path file;
  if (auto written = work.reported_file(); written && non_empty_file(*written))
    file = *written;
  else if (non_empty_file(work.media(expected.filename().string())))
    file = work.media(expected.filename().string());
  else
    return runtime::Err("Download failed: yt-dlp reported success but no file was written at " + expected.string());
  const fs::path target = output.parent_path() / file.filename();
  if (auto readable = check_reported_media(ctx.tools, file, work.reported_duration()); !readable) {
    logging::error(kTarget, "yt-dlp reported success, but {} does not read back: {}", target.string(), readable.error());
    return runtime::Err("Download failed: " + readable.error() + " (" + text::utf8::lossy(target.native()) + ")");
  }
  if (auto placed = work.put_in_place(file, target, /*user_file=*/true); !placed)
    return runtime::Err("Download failed: " + text::utf8::lossy(target.native()) + ": " + placed.error());
  return target;
}

runtime::Result<void> create_folder(const fs::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec = platform::make_folders(folder, platform::kUserFolderMode);
  if (ec) return runtime::Err("Failed to create output directory: " + ec.message());
  return {};
}

// The options every video download passes. "--no-continue": yt-dlp keeps
// no validator with its partial file and continues it with a bare range, so
// a file that changed on the site since would be joined from two versions;
// it starts again from the first byte instead.
void add_download_options(YtdlpCommand& cmd, const std::string& output_template,
                          const std::optional<fs::path>& ffmpeg) {
  cmd.arg("-o").arg(output_template);
  if (ffmpeg) cmd.arg("--ffmpeg-location").arg(ffmpeg->string());
  for (const char* a : {"--no-warnings", "--retries", "5", "--extractor-retries", "5", "--fragment-retries", "5",
                        "--retry-sleep", "3", "--socket-timeout", "30", "--no-playlist", "--no-continue"})
    cmd.arg(a);
}

std::string failure_text(const YtdlpOutput& out) {
  std::string err = platform::with_child_end(out.status, text::utf8::lossy(out.stderr_text));
  if (out.timed_out) err += std::string(err.empty() ? "" : "\n") + "yt-dlp ran past its time limit";
  return err;
}

runtime::Result<CookieArg> user_cookies(const std::optional<std::string>& cookies_file) {
  if (!cookies_file) return CookieArg{};
  return CookieArg::from_user_path(*cookies_file);
}

// The user's cookie file as one attempt of a download finds it: the first
// attempt takes the copy the download made at its start, each later one
// looks anew, so a file that appears between attempts is used from the next
// one on. A copy lives until the next attempt replaces it.
class AttemptCookies {
 public:
  AttemptCookies(std::optional<std::string> file, CookieArg first)
      : file_(std::move(file)), current_(std::move(first)) {}
  void add_args(YtdlpCommand& cmd) {
    if (taken_) {
      auto fresh = user_cookies(file_);
      current_ = fresh ? std::move(*fresh) : CookieArg{};
    }
    taken_ = true;
    if (current_.path()) cmd.arg("--cookies").arg(current_.path()->string());
  }

 private:
  std::optional<std::string> file_;
  CookieArg current_;
  bool taken_ = false;
};

runtime::Result<fs::path> downloads_folder(const YtdlpContext& ctx) {
  if (ctx.downloads_dir) return ctx.downloads_dir();
  if (ctx.app_data_dir.empty()) return runtime::Err("Failed to get app data directory");
  return ctx.app_data_dir / "downloads";
}

// One download through the runner: the shared options, the command's own
// (`own`), the link last. The file yt-dlp wrote, or "Download failed: ...".
runtime::Result<fs::path> download_with_ytdlp(const YtdlpContext& ctx, const std::string& label,
                                              const fs::path& ytdlp, const std::string& url, const fs::path& output,
                                              const std::optional<fs::path>& ffmpeg, const fs::path& expected,
                                              const std::function<void(YtdlpCommand&)>& own) {
  // One download per output at a time, in this process and across
  // processes: two yt-dlp writing one result would each cut the other's.
  // Every file yt-dlp makes lies in the run's private folder beside the
  // output, so a failed run leaves nothing under a final name.
  // What runs that were killed left beside their targets in this folder
  // goes first: a name that is never asked again is never visited else.
  platform::sweep_work_leftovers(output.parent_path());
  auto work = YtdlpWork::only_one(output);
  if (!work) return runtime::Err("Download failed: " + work.error());
  RunOptions run_options;
  run_options.label = label;
  run_options.limit = ctx.settings.download_limit;
  auto run = run_ytdlp_with_retry(ctx, run_options, [&] {
    YtdlpCommand cmd = build_ytdlp_command(ctx, ytdlp, url);
    add_download_options(cmd, work->output_template(output.filename().string()), ffmpeg);
    own(cmd);
    work->add_records(cmd);
    cmd.link(url);
    return cmd;
  });
  if (!run) return runtime::Err(run.error());
  if (!run->success()) {
    const std::string err = failure_text(*run);
    logging::error(kTarget, "yt-dlp failed: {}", err);
    return runtime::Err("Download failed: " + err);
  }
  // A step yt-dlp reports as failed fails the run, whatever its exit.
  if (auto error = reported_error_line(text::utf8::lossy(run->stderr_text))) {
    logging::error(kTarget, "yt-dlp ended well but reported: {}", *error);
    return runtime::Err("Download failed: " + *error);
  }
  return produced_file(ctx, *work, output, expected);
}

}  // namespace

// ---- formats and output paths ----

std::string quality_format(const std::optional<std::string>& quality) {
  for (const char* h : {"480", "720", "1080"}) {
    if (quality == std::string(h) + "p")
      return fmt::format("bestvideo[height<={0}]+bestaudio/best[height<={0}]", h);
  }
  return "bestvideo+bestaudio/best";
}

runtime::Result<fs::path> output_inside(const fs::path& folder, const std::string& name) {
  if (name.empty()) return runtime::Err("Invalid output path: empty");
  // "file:" forms are read as every command that writes a file reads them.
  auto given = ffmpeg::output_path_as_given(name);
  if (!given) return runtime::Err("Invalid output path: " + name);
  const fs::path& p = *given;
  if (p.is_absolute()) return p.lexically_normal();
  const fs::path joined = (folder / p).lexically_normal();
  const fs::path rel = joined.lexically_relative(folder.lexically_normal());
  if (rel.empty() || *rel.begin() == ".." || joined.filename().empty())
    return runtime::Err("Invalid output path: " + name + " leaves the download folder");
  return joined;
}

// ---- single videos ----

runtime::Result<std::string> ytdlp_download_video(const YtdlpContext& ctx, const DownloadOptions& options) {
  const std::string& url = options.url;
  logging::info(kTarget, "Starting download for: {}", text::redact_link(url));
  if (auto ok = check_media_url(url); !ok) return runtime::Err(ok.error());
  auto ytdlp = ensure_ytdlp_ready(ctx);
  if (!ytdlp) return runtime::Err(ytdlp.error());
  auto folder = downloads_folder(ctx);
  if (!folder) return runtime::Err(folder.error());
  std::optional<DefaultName> default_name;
  if (!options.output_path) default_name.emplace(*folder, fmt::format("video-{}", unix_seconds()));
  auto output = output_inside(*folder, default_name ? default_name->name() : *options.output_path);
  if (!output) return runtime::Err(output.error());
  if (auto ok = create_folder(*folder); !ok) return runtime::Err(ok.error());
  if (auto ok = create_folder(output->parent_path()); !ok) return runtime::Err(ok.error());
  const auto ffmpeg = find_ffmpeg_location(ctx);
  auto first_cookies = user_cookies(options.cookies_file);
  if (!first_cookies) return runtime::Err(first_cookies.error());
  AttemptCookies cookies(options.cookies_file, std::move(*first_cookies));

  auto download = [&]() {
    fs::path expected = *output;
    if (options.audio_only) expected.replace_extension(".mp3");
    return download_with_ytdlp(ctx, "DownloadVideo", *ytdlp, url, *output, ffmpeg, expected, [&](YtdlpCommand& cmd) {
      cookies.add_args(cmd);
      if (options.audio_only) {
        cmd.arg("-x").arg("--audio-format").arg("mp3");
      } else {
        cmd.arg("-f").arg(quality_format(options.quality)).arg("--merge-output-format").arg("mp4");
      }
    });
  };
  auto file = download_to_free_name(default_name ? &*default_name : nullptr, *output, download);
  if (!file) return runtime::Err(file.error());
  logging::info(kTarget, "Download completed: {}", file->string());
  return text::utf8::lossy(file->string());
}

runtime::Result<std::string> ytdlp_download_with_cookies(const YtdlpContext& ctx, const std::string& url,
                                                         const std::string& output_path,
                                                         const std::optional<std::string>& cookies_file,
                                                         const std::optional<std::string>& quality) {
  logging::info(kTarget, "Downloading with cookies: {} -> {}", text::redact_link(url), output_path);
  if (auto ok = check_media_url(url); !ok) return runtime::Err(ok.error());
  auto ytdlp = ensure_ytdlp_ready(ctx);
  if (!ytdlp) return runtime::Err(ytdlp.error());
  auto folder = downloads_folder(ctx);
  if (!folder) return runtime::Err(folder.error());
  auto output = output_inside(*folder, output_path);
  if (!output) return runtime::Err(output.error());
  if (auto ok = create_folder(output->parent_path()); !ok) return runtime::Err(ok.error());
  const auto ffmpeg = find_ffmpeg_location(ctx);
  auto first_cookies = user_cookies(cookies_file);
  if (!first_cookies) return runtime::Err(first_cookies.error());
  if (first_cookies->path()) logging::info(kTarget, "Using cookies file: {}", *cookies_file);
  AttemptCookies cookies(cookies_file, std::move(*first_cookies));

  auto file = download_with_ytdlp(ctx, "DownloadWithCookies", *ytdlp, url, *output, ffmpeg, *output,
                                  [&](YtdlpCommand& cmd) {
                                    // "--progress" stands beside "--no-warnings", before the retry options.
                                    auto quiet = std::find(cmd.args.begin(), cmd.args.end(), "--no-warnings");
                                    cmd.args.insert(quiet == cmd.args.end() ? quiet : quiet + 1, "--progress");
                                    cookies.add_args(cmd);
                                    cmd.arg("-f").arg(quality_format(quality)).arg("--merge-output-format").arg("mp4");
                                  });
  if (!file) return runtime::Err(file.error());
  logging::info(kTarget, "Download completed: {}", file->string());
  return text::utf8::lossy(file->string());
}

runtime::Result<VideoInfo> ytdlp_get_video_info(const YtdlpContext& ctx, const std::string& url,
                                                const std::optional<std::string>& cookies_file) {
  logging::info(kTarget, "Getting video info for: {}", text::redact_link(url));
  if (auto ok = check_media_url(url); !ok) return runtime::Err(ok.error());
  auto ytdlp = ensure_ytdlp_ready(ctx);
  if (!ytdlp) return runtime::Err(ytdlp.error());
  auto first_cookies = user_cookies(cookies_file);
  if (!first_cookies) return runtime::Err(first_cookies.error());
  // Looked for at each attempt, as the downloads do.
  AttemptCookies cookies(cookies_file, std::move(*first_cookies));
  RunOptions run_options;
  run_options.label = "VideoInfo";
  auto run = run_ytdlp_with_retry(ctx, run_options, [&] {
    YtdlpCommand cmd = build_ytdlp_command(ctx, *ytdlp, url);
    for (const char* a : {"--dump-json", "--no-download", "--no-playlist", "--retries", "5", "--extractor-retries",
                          "5", "--retry-sleep", "3", "--socket-timeout", "30"})
      cmd.arg(a);
    cookies.add_args(cmd);
    cmd.link(url);
    return cmd;
  });
  if (!run) return runtime::Err(run.error());
  if (!run->success()) return runtime::Err("yt-dlp failed: " + failure_text(*run));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text::utf8::lossy(run->stdout_text));
  } catch (const nlohmann::json::exception& e) {
    return runtime::Err(std::string("Failed to parse JSON: ") + e.what());
  }
  VideoInfo info;
  if (doc.is_object()) {
    if (auto it = doc.find("title"); it != doc.end() && it->is_string()) info.title = it->get<std::string>();
    if (auto it = doc.find("duration"); it != doc.end() && it->is_number()) {
      const double d = it->get<double>();
      if (std::isfinite(d)) info.duration = d;
    }
    if (auto it = doc.find("thumbnail"); it != doc.end() && it->is_string()) info.thumbnail = it->get<std::string>();
    if (auto it = doc.find("description"); it != doc.end() && it->is_string())
      info.description = it->get<std::string>();
  }
  return info;
}

// ---- batches ----

runtime::Result<std::vector<std::string>> ytdlp_batch_download(const YtdlpContext& ctx,
                                                               const std::vector<std::string>& urls,
                                                               const std::optional<std::string>& output_dir,
                                                               const std::optional<std::string>& cookies_file,
                                                               const std::optional<std::uint64_t>& concurrency) {
  const std::uint64_t asked = concurrency.value_or(3);
  const std::uint64_t workers_wanted =
      std::clamp<std::uint64_t>(asked, 1, std::max<std::uint64_t>(1, ctx.settings.max_batch_concurrency));
  logging::info(kTarget, "Starting batch download for {} URLs with concurrency {}", urls.size(), workers_wanted);
  fs::path folder;
  if (output_dir) {
    auto chosen = ffmpeg::resolve_output_folder(*output_dir);
    if (!chosen) return runtime::Err(chosen.error());
    folder = *chosen;
  } else {
    auto dir = downloads_folder(ctx);
    if (!dir) return runtime::Err(dir.error());
    folder = *dir;
  }
  if (auto ok = create_folder(folder); !ok) return runtime::Err(ok.error());
  auto ytdlp = ensure_ytdlp_ready(ctx);
  if (!ytdlp) return runtime::Err(ytdlp.error());
  const auto ffmpeg = find_ffmpeg_location(ctx);
  // A snapshot of the user's cookie file, never handed to yt-dlp: each link
  // gets a copy of its own, since runs at once must never read a cookie jar
  // that another run is writing back.
  auto cookies = user_cookies(cookies_file);
  if (!cookies) return runtime::Err(cookies.error());

  struct Outcome {
    bool done = false;
    std::optional<std::string> path;
    std::string error;
  };
  std::vector<Outcome> outcomes(urls.size());
  std::atomic<std::size_t> next{0};

  auto work = [&](std::size_t index) {
    const std::string& url = urls[index];
    DefaultName name(folder, fmt::format("video-{}-{}", index, unix_seconds()));
    fs::path output = folder / name.name();
    const std::string label = fmt::format("Batch[{}]", index);
    Json started = Json::object();
    started["index"] = index;
    started["url"] = url;
    started["status"] = "downloading";
    ctx.emit_event(kBatchProgressEvent, started);

    Outcome outcome;
    runtime::Result<CookieArg> link_cookies = CookieArg{};
    if (cookies->path()) link_cookies = CookieArg::copied(*cookies->path());
    if (auto ok = check_media_url(url); !ok) {
      outcome.error = ok.error();
    } else if (!link_cookies) {
      outcome.error = link_cookies.error();
    } else {
      auto download = [&] {
        return download_with_ytdlp(ctx, label, *ytdlp, url, output, ffmpeg, output, [&](YtdlpCommand& cmd) {
          cmd.arg("-f").arg("bestvideo+bestaudio/best").arg("--merge-output-format").arg("mp4");
          if (link_cookies->path()) cmd.arg("--cookies").arg(link_cookies->path()->string());
        });
      };
      auto file = download_to_free_name(&name, output, download);
      if (file) {
        outcome.path = text::utf8::lossy(file->string());
      } else {
        outcome.error = file.error();
      }
    }
    Json ended = Json::object();
    ended["index"] = index;
    ended["url"] = url;
    if (outcome.path) {
      ended["status"] = "completed";
      ended["path"] = *outcome.path;
    } else {
      ended["status"] = "failed";
      ended["error"] = outcome.error;
    }
    ctx.emit_event(kBatchProgressEvent, ended);
    outcome.done = true;
    outcomes[index] = std::move(outcome);
  };

  const std::size_t worker_count = std::min<std::size_t>(workers_wanted, urls.size());
  std::vector<std::thread> workers;
  workers.reserve(worker_count);
  for (std::size_t w = 0; w < worker_count; ++w) {
    workers.emplace_back([&] {
      for (std::size_t i = next++; i < urls.size(); i = next++) work(i);
    });
  }
  for (auto& t : workers) t.join();

  std::vector<std::string> paths;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].path) {
      paths.push_back(*outcomes[i].path);
    } else {
      failures.push_back(fmt::format("[{}] {}: {}", i, urls[i], text::utf8::trim(outcomes[i].error)));
    }
  }
  if (!failures.empty()) {
    logging::warn(kTarget, "Batch download: {} of {} links failed:\n{}", failures.size(), urls.size(),
                  fmt::join(failures, "\n"));
    if (paths.empty())
      return runtime::Err(fmt::format("All {} downloads failed:\n{}", failures.size(), fmt::join(failures, "\n")));
  }
  return paths;
}

}  // namespace app_core::yt_dlp
