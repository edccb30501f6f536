/*
 * Runs yt-dlp on this machine to fetch a video's subtitles, or its audio when the subtitle attempt
 * fails, and sorts failures into kinds that the caller acts on. run_local_extraction finds the
 * program, tries subtitles and goes on to audio only after a plain failure. Both attempts make a
 * locked folder of their own, share the start of the command line, run under a time limit and then
 * inspect the files written. The subtitle folder is gone before the cues are returned, but the
 * audio folder passes to the caller, who must hand it to remove_run_folder when done.
 */
#include "app_core/cli_mode/local_extract.h"

#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "app_core/app_version.h"
#include "app_core/cli_mode/cli_config.h"
#include "app_core/cli_mode/input_words.h"
#include "app_core/cli_mode/paths.h"
#include "app_core/cli_mode/private_folders.h"
#include "app_core/command_utils.h"
#include "app_core/ffmpeg/context.h"
#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/cli_mode/link_road.h"
#include "text/utf8.h"
#include "app_core/yt_dlp/command.h"
#include "app_core/yt_dlp/cookie_arg.h"
#include "app_core/yt_dlp/subtitles.h"
#include "app_core/yt_dlp/text_util.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "platform/folders.h"
#include "platform/run_folders.h"
#include "platform/path_search.h"
#include "platform/process.h"
#include "runtime/runtime.h"
#include "text/ascii.h"
#include "text/lines.h"
#include "platform/created_files.h"

namespace app_core::cli_mode {

namespace {

// The value for yt-dlp's --sub-langs: entries may be regular expressions, and the leading "-"
// excludes live chat, which would otherwise be no subtitle text.
constexpr std::string_view kSubtitleLanguages = "zh.*,zh-Hans,zh-CN,zh-TW,en.*,en,-live_chat";

// The sign-in markers, in the order they are tried.
constexpr std::string_view kAuthMarkers[] = {
    "sign in",          "cookies are needed",  "cookies are missing", "pass cookies",
    "members-only",     "members only",        "join this channel",   "充电",
    "会员",             "登录",                "授权",                "please sign in",
    "confirm you\u2019re not a bot", "confirm you're not a bot",
};

bool is_ascii_alnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// `marker` in `line` (both lower-cased) with no ASCII letter or digit glued
// to either end of it where that end is itself a letter or digit.
bool contains_word(std::string_view line, std::string_view marker) {
  // The search goes on after a glued match, since a later one may stand free. "sign in" is found
  // inside "design in" but refused because of the "e" before it. Markers whose ends are not ASCII
  // letters or digits match anywhere. The marker must not be empty, as its first and last
  // characters are read.
  for (std::size_t at = line.find(marker); at != std::string_view::npos; at = line.find(marker, at + 1)) {
    const bool open_start = !is_ascii_alnum(static_cast<unsigned char>(marker.front())) || at == 0 ||
                            !is_ascii_alnum(static_cast<unsigned char>(line[at - 1]));
    const std::size_t end = at + marker.size();
    const bool open_end = !is_ascii_alnum(static_cast<unsigned char>(marker.back())) || end == line.size() ||
                          !is_ascii_alnum(static_cast<unsigned char>(line[end]));
    if (open_start && open_end) return true;
  }
  return false;
}

std::string lossy(std::string_view bytes) { return text::utf8::is_valid(bytes) ? std::string(bytes) : text::utf8::lossy(bytes); }

std::string combined_output(const platform::CapturedRun& run) {
  // The newline between the streams keeps the last line of one from merging with the first of the
  // other; the callers judge this text line by line.
  return lossy(run.stdout_text) + "\n" + lossy(run.stderr_text);
}

// A folder of this run's own under `root`, locked while it is ours; the
// folders that killed runs left there are cleared first
// (platform/run_folders.h).
struct RunFolder {
  std::filesystem::path path;
  // Shared so that a LocalAudio can keep the folder claimed after this struct is gone.
  std::shared_ptr<platform::FileLock> lock;
};

std::optional<RunFolder> make_run_folder(const std::filesystem::path& root, std::string& error) {
  std::error_code ec = platform::make_folders(root);
  if (ec) {
    error = ec.message();
    return std::nullopt;
  }
  // The clearing comes before the new folder is made, so this run's own folder, not locked yet,
  // cannot be among those looked at.
  platform::clear_left_run_folders(root, "run-");
  std::string pattern = (root / "run-XXXXXX").string();
  watch_for_interruptions();
  // mkdtemp replaces the X's inside the string itself, so afterwards pattern holds the real name.
  // It needs a writable, null-terminated buffer, which data() provides.
  if (!::mkdtemp(pattern.data())) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  RunFolder folder{pattern, nullptr};
  // From here on an interrupted run removes it too.
  hold_private_folder(folder.path);
  auto lock = platform::claim_run_folder(folder.path);
  if (!lock) {
    error = lock.error();
    // A folder that could not be claimed is not handed out, so it must be deleted and released
    // here; no caller learns its name.
    std::filesystem::remove_all(folder.path, ec);
    release_private_folder(folder.path);
    return std::nullopt;
  }
  folder.lock = std::make_shared<platform::FileLock>(std::move(*lock));
  return folder;
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  // Deletion comes before the release, so a run interrupted half way still has the folder on hold.
  // Errors are dropped, as callers have nothing to do about them.
  std::filesystem::remove_all(folder, ec);
  release_private_folder(folder);
}

// The name of this run's files: the video id, else a fresh random id. `%`
// doubled so that it stays a plain name in yt-dlp's template.
std::string file_stem(const std::string& url) {
  auto id = yt_dlp::extract_video_id(url);
  return id ? *id : yt_dlp::random_uuid();
}

// `cookies` holds the private copy of the saved cookie file that the run
// reads (yt-dlp writes its whole jar back into the file it is given, so it
// never gets the saved one); keep it until the run is over.
yt_dlp::YtdlpCommand command_prefix(const LocalTools& tools, const std::filesystem::path& ytdlp,
                                    const std::string& url, yt_dlp::CookieArg& cookies) {
  yt_dlp::YtdlpCommand cmd;
  cmd.program = ytdlp;
  // Deno only where the domain is written in lower case, as yt-dlp's
  // YouTube extractor expects it; the cookie file's test ignores case.
  if (is_youtube_link(url) && yt_dlp::is_youtube_url_exact(url)) {
    if (auto deno = command_utils::deno_for_ytdlp(tools.app_data_dir)) cmd.arg("--js-runtimes").arg("deno:" + deno->string());
  }
  cookies = yt_dlp::CookieArg::from_saved(cookies_file_for_url(tools.app_data_dir, url));
  if (cookies.path()) cmd.arg("--cookies").arg(cookies.path()->string());
  // A watch link that also names a list fetches the one video only.
  cmd.arg("--no-playlist");
  return cmd;
}

runtime::Result<platform::CapturedRun> run_tool(const std::vector<std::string>& argv,
                                                std::chrono::milliseconds timeout) {
  platform::SpawnOptions options;
  // Programs are passed in as full paths, and PATH is not searched for them.
  options.search_path = false;
  // 16u << 20 is 16 * 1,048,576 = 16,777,216.
  options.capture_limit = 16u << 20;
  return platform::run_captured(argv, std::move(options), timeout);
}

// yt-dlp's run, by the command's own argument list: a link on a loopback
// host is refused there unless it leads to a listener of the user's.
runtime::Result<platform::CapturedRun> run_ytdlp(const yt_dlp::YtdlpCommand& cmd, std::chrono::milliseconds timeout) {
  auto argv = cmd.argv();
  if (!argv) return runtime::Err(argv.error());
  return run_tool(*argv, timeout);
}

std::string timed_out_text(std::chrono::milliseconds limit) {
  // The division drops the rest: a limit of 1500 ms reads "1 s".
  return "yt-dlp did not finish within " + std::to_string(limit.count() / 1000) + " s and was stopped";
}

std::optional<std::filesystem::path> find_ffmpeg(const LocalTools& tools) {
  ffmpeg::ToolContext ctx;
  ctx.settings = ffmpeg::FfmpegSettings::from_environment();
  ctx.app_data_dir = tools.app_data_dir;
  auto found = ffmpeg::resolve_ffmpeg_binary(ctx);
  // A missing ffmpeg is no error here: the audio run then passes no --ffmpeg-location and cannot
  // measure the file it gets.
  if (!found) return std::nullopt;
  return *found;
}

std::string whole_seconds(double value) { return std::to_string(static_cast<long long>(std::llround(value))); }

}  // namespace

std::string LocalExtractError::display() const {
  switch (kind) {
    case Kind::NotInstalled:
      // This kind carries an empty message, so its whole text is written here.
      return "yt-dlp is not installed. Open Velmora Desktop and install it from Settings, then retry.";
    case Kind::NeedsAuth:
      return message + "\nAuthorize the account in Velmora Desktop \u2192 Settings, then retry.";
    case Kind::Failed:
      break;
  }
  return message;
}

void remove_run_folder(const LocalAudio& audio) {
  // A LocalAudio that never got a folder has an empty path, and nothing is removed for it.
  if (!audio.run_folder.empty()) remove_folder(audio.run_folder);
}

std::optional<LocalTools> LocalTools::for_command_line() {
  auto data = platform::app_data_dir(app_identifier());
  auto subtitles = cli_extraction_dir("cli_subtitles");
  auto audio = cli_extraction_dir("cli_audio");
  // All three folders are needed; if one is missing there are no tools at all, and
  // summarize_video_link treats that as a failed extraction.
  if (!data || !subtitles || !audio) return std::nullopt;
  LocalTools tools{*data, *subtitles, *audio};
  tools.ytdlp_timeout = millis_from_env("VELMORA_CLI_YTDLP_TIMEOUT_MS", tools.ytdlp_timeout);
  return tools;
}

std::optional<std::filesystem::path> local_ytdlp_path(const std::filesystem::path& app_data_dir) {
  auto path = command_utils::ytdlp_exe_path(app_data_dir);
  // A refusal by this test or the next gives nothing, which run_local_extraction reports as
  // NotInstalled.
  if (!platform::is_executable_file(path)) return std::nullopt;
  // One another user could have swapped (a folder an earlier version left
  // open) is never run.
  if (!platform::only_user_can_change(path, app_data_dir)) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> cookies_file_for_url(const std::filesystem::path& app_data_dir,
                                                          std::string_view url) {
  // The host test comes before the lookup, so a link to another site never gets a cookie file.
  if (!is_video_site_link(url)) return std::nullopt;
  return yt_dlp::existing_cookie_file_for_url(app_data_dir / "cookies", url);
}

std::string ytdlp_error_summary(std::string_view output) {
  auto lines = text::split_lines_dropping_cr(output);
  // Read from the end, so the last error line wins. Without one, a general text is returned, so
  // the summary is not left blank for lack of a match.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (it->find("ERROR") != std::string_view::npos || it->find("error") != std::string_view::npos)
      return std::string(text::utf8::trim(*it));
  }
  return "local extraction failed";
}

// The marker must stand on the same line as the word "error". "ERROR: Sign in to confirm" is
// lower-cased and matches "sign in"; a warning with the same words does not count.
bool needs_auth_error(std::string_view output) {
  for (auto line : text::split_lines_dropping_cr(output)) {
    const std::string lower = text::ascii_lower(line);
    if (lower.find("error") == std::string::npos) continue;  // only yt-dlp's error lines speak
    for (auto marker : kAuthMarkers)
      if (contains_word(lower, marker)) return true;
  }
  return false;
}

std::variant<LocalSubtitles, LocalExtractError> extract_subtitles_local(const LocalTools& tools,
                                                                        const std::filesystem::path& ytdlp,
                                                                        const std::string& url) {
  using Kind = LocalExtractError::Kind;
  std::string error;
  auto run_folder = make_run_folder(tools.subtitle_root, error);
  if (!run_folder) return LocalExtractError{Kind::Failed, "create subtitle dir: " + error};
  const std::filesystem::path* folder = &run_folder->path;
  // Removes the folder on each return below, including the successful one, since the cues are in
  // memory by then. It is declared after run_folder and so destroyed before it, which means the
  // folder is deleted while its lock is still held.
  struct Cleanup {
    std::filesystem::path folder;
    ~Cleanup() { remove_folder(folder); }
  } cleanup{*folder};

  const std::string stem = file_stem(url);
  yt_dlp::CookieArg cookies;
  auto cmd = command_prefix(tools, ytdlp, url, cookies);
  for (const char* arg : {"--write-subs", "--write-auto-subs", "--sub-langs"}) cmd.arg(arg);
  cmd.arg(std::string(kSubtitleLanguages));
  for (const char* arg : {"--convert-subs", "srt", "--skip-download", "--no-warnings", "-o"}) cmd.arg(arg);
  // The template has no extension: yt-dlp adds the language and ".srt" to the stem, and the search
  // below relies on that.
  cmd.arg((*folder / yt_dlp::escape_output_template(stem)).string());
  cmd.link(url);

  auto run = run_ytdlp(cmd, tools.ytdlp_timeout);
  if (!run) return LocalExtractError{Kind::Failed, "failed to run yt-dlp: " + run.error()};
  if (run->timed_out) return LocalExtractError{Kind::Failed, timed_out_text(tools.ytdlp_timeout)};
  const std::string output = combined_output(*run);
  const bool auth = needs_auth_error(output);
  // A failed exit ends the attempt only when sign-in is the cause. Otherwise the folder is still
  // searched, because yt-dlp may have written one language before failing on another.
  if (!run->status.success() && auth) return LocalExtractError{Kind::NeedsAuth, ytdlp_error_summary(output)};

  // Only this run's files, by the exact stem: "<stem>.<language>.srt".
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Asks for at least one character of language between the dots: with the stem "abc",
    // "abc.en.srt" (10) exceeds 8 but "abc.srt" (7) does not. It also keeps the position size - 4
    // below from going under zero.
    if (!text::utf8::is_valid(name) || name.size() <= stem.size() + 5) continue;
    if (name.compare(0, stem.size() + 1, stem + ".") != 0) continue;
    if (name.compare(name.size() - 4, 4, ".srt") != 0) continue;
    std::error_code kind;
    if (!it->is_regular_file(kind)) continue;
    candidates.push_back(it->path());
  }
  // A listing that broke off counts as a failure, so no choice is made from a partial set of
  // files.
  if (ec) return LocalExtractError{Kind::Failed, "read subtitle dir: " + ec.message()};
  if (candidates.empty()) {
    // A run that ended well but wrote no subtitles still counts as a sign-in failure when its
    // output says so.
    if (auth) return LocalExtractError{Kind::NeedsAuth, ytdlp_error_summary(output)};
    return LocalExtractError{Kind::Failed, "no subtitles from yt-dlp"};
  }
  // Directory order is arbitrary; sorting makes the choice repeatable. "abc.en.srt" comes before
  // "abc.zh-CN.srt", so English is taken when both are there.
  std::sort(candidates.begin(), candidates.end());
  std::ifstream in(candidates.front(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that cannot be opened sets the fail bit without end-of-file, and that is what this test
  // reports. An empty file passes and ends as "parsed srt was empty".
  if (!in && !in.eof()) return LocalExtractError{Kind::Failed, "read srt: cannot read " + candidates.front().string()};
  if (!text::utf8::is_valid(text)) return LocalExtractError{Kind::Failed, "read srt: stream did not contain valid UTF-8"};
  auto entries = yt_dlp::parse_srt(text);
  if (entries.empty()) return LocalExtractError{Kind::Failed, "parsed srt was empty"};
  return entries;
}

std::variant<LocalAudio, LocalExtractError> extract_audio_local(const LocalTools& tools,
                                                                const std::filesystem::path& ytdlp,
                                                                const std::string& url) {
  using Kind = LocalExtractError::Kind;
  std::string error;
  auto run_folder = make_run_folder(tools.audio_root, error);
  if (!run_folder) return LocalExtractError{Kind::Failed, "create audio dir: " + error};
  const std::filesystem::path* folder = &run_folder->path;
  LocalAudio audio;
  audio.run_folder = *folder;
  // Sharing the lock keeps the folder claimed for as long as the caller holds the audio.
  audio.run_folder_lock = run_folder->lock;
  audio.path = *folder / (file_stem(url) + ".mp3");
  // There is no automatic cleanup here, because on success the folder belongs to the caller. Each
  // failure after this point must therefore go through fail, which removes the folder first.
  auto fail = [&](Kind kind, std::string message) {
    remove_run_folder(audio);
    return LocalExtractError{kind, std::move(message)};
  };

  auto ffmpeg = find_ffmpeg(tools);
  yt_dlp::CookieArg cookies;
  auto cmd = command_prefix(tools, ytdlp, url, cookies);
  // yt-dlp's --print on its own only simulates the run; --no-simulate makes it download as well,
  // so one run gives both the file and the video's full length.
  for (const char* arg : {"-x", "--audio-format", "mp3", "--force-overwrites", "--no-simulate", "--print",
                          "duration", "--no-warnings", "-o"})
    cmd.arg(arg);
  // The name is a plain file name: "%" doubled.
  cmd.arg((*folder / yt_dlp::escape_output_template(audio.path.filename().string())).string());
  if (ffmpeg) cmd.arg("--ffmpeg-location").arg(ffmpeg->string());
  cmd.link(url);

  auto run = run_ytdlp(cmd, tools.ytdlp_timeout);
  if (!run) return fail(Kind::Failed, "failed to run yt-dlp audio: " + run.error());
  if (run->timed_out) return fail(Kind::Failed, timed_out_text(tools.ytdlp_timeout));
  const std::string output = combined_output(*run);
  // Unlike the subtitle attempt, a failed exit always ends this one, even if a file was written.
  if (!run->status.success())
    return fail(needs_auth_error(output) ? Kind::NeedsAuth : Kind::Failed,
                platform::with_child_end(run->status, ytdlp_error_summary(output)));
  std::error_code ec;
  // A clean exit is not enough: the file must be there under the exact name chosen above, since
  // that is the path handed to the caller.
  if (!std::filesystem::is_regular_file(audio.path, ec))
    return fail(Kind::Failed, "yt-dlp did not write an audio file");

  double reported = 0;  // the full length yt-dlp printed
  // The lines are views into this text, which must outlive the loop.
  const std::string printed = lossy(run->stdout_text);
  for (auto line : text::split_lines_dropping_cr(printed)) {
    std::string text(text::utf8::trim(line));
    char* end = nullptr;
    double value = std::strtod(text.c_str(), &end);
    // The number must fill the whole trimmed line: "213.5" counts, "NA" and "213 s" do not, and
    // isfinite drops "inf" and "nan". The first positive one is taken.
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(value) && value > 0) {
      reported = value;
      break;
    }
  }
  double measured = 0;  // what the file holds
  if (ffmpeg) {
    // With no output file named, ffmpeg prints the input's details to stderr and exits with an
    // error, so the exit status is not looked at.
    auto probe = run_tool({ffmpeg->string(), "-hide_banner", "-i", audio.path.string()}, std::chrono::seconds(60));
    if (probe) measured = ffmpeg::parse_ffmpeg_duration(lossy(probe->stderr_text)).value_or(0);
  }
  // Unknown lengths are tested first, which accepts the file as it is and avoids dividing by zero.
  // 300 s of 400 s gives 0.75 and counts as complete; 300 s of 1000 s gives 0.3 and counts as a
  // preview.
  if (reported <= 0 || measured <= 0 || measured / reported >= 0.7) return audio;
  // A preview of a minute or more is kept and marked with both lengths, so 300 s of 1000 s is
  // returned with a warning for the caller to print. One of 45 s is given up as a sign-in failure,
  // and its folder is removed.
  if (measured >= 60) {
    audio.preview = std::make_pair(measured, reported);
    return audio;
  }
  return fail(Kind::NeedsAuth, "This account can only access a " + whole_seconds(measured) + "s preview of this " +
                                   whole_seconds(reported) + "s video (paid / members-only).");
}

LocalExtractResult run_local_extraction(const LocalTools& tools, const std::string& url) {
  auto ytdlp = local_ytdlp_path(tools.app_data_dir);
  if (!ytdlp) return LocalExtractError{LocalExtractError::Kind::NotInstalled, {}};
  // The work runs on a blocking task with its own copies of the arguments, and wait() holds this
  // call until it ends, so the two attempts never overlap.
  auto subtitles = runtime::spawn_blocking([tools, path = *ytdlp, url] {
                     return extract_subtitles_local(tools, path, url);
                   }).wait();
  if (auto* entries = std::get_if<LocalSubtitles>(&subtitles)) return std::move(*entries);
  auto& failure = std::get<LocalExtractError>(subtitles);
  // A subtitle run killed by an interruption starts no audio run.
  if (failure.kind != LocalExtractError::Kind::Failed || interrupted()) return failure;
  auto audio = runtime::spawn_blocking([tools, path = *ytdlp, url] {
                 return extract_audio_local(tools, path, url);
               }).wait();
  if (auto* file = std::get_if<LocalAudio>(&audio)) return std::move(*file);
  // When both attempts fail, the caller sees the audio error and the subtitle error is dropped.
  return std::get<LocalExtractError>(audio);
}

}  // namespace app_core::cli_mode
