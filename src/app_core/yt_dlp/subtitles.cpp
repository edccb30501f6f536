/*
 * Fetches the subtitles of one video through yt-dlp and returns them as parsed cues.
 * ytdlp_download_subtitles lists the tracks, picks one by the preferred languages, then either
 * reuses an SRT file already in the cache folder or downloads one into a work folder, checks it
 * and moves it into place. Listings are kept in a process-wide cache behind a mutex, and both the
 * listings and the files on disk give way when the saved cookie file changes. A per-link lock is
 * taken before either cache is looked at, and a downloaded file must pass its check before it gets
 * its name in the cache.
 */
#include "app_core/yt_dlp/subtitles.h"

#include <sys/stat.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <fmt/ranges.h>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <system_error>

#include "text/lines.h"
#include "text/utf8.h"
#include "app_core/file_ops/folders.h"
#include "app_core/yt_dlp/classify.h"
#include "app_core/yt_dlp/command.h"
#include "app_core/yt_dlp/cookie_arg.h"
#include "app_core/yt_dlp/download.h"
#include "app_core/yt_dlp/install.h"
#include "app_core/yt_dlp/json_records.h"
#include "app_core/yt_dlp/text_util.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "app_core/yt_dlp/work_output.h"
#include "platform/process.h"
#include "runtime/log.h"
#include "text/link_redaction.h"
#include "platform/created_files.h"
#include "platform/owned_folder.h"

namespace app_core::yt_dlp {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::string_view kTarget = "app_core::yt_dlp::subtitles";
constexpr std::string_view kSubtitleLocks = "subtitles";

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

using SystemTime = std::chrono::system_clock::time_point;

SystemTime system_time(const struct timespec& t) {
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(t.tv_sec) +
                                                                      std::chrono::nanoseconds(t.tv_nsec)));
}

// When a file was last written here. yt-dlp sets a subtitle file's
// modification time to the server's "Last-Modified" (often years back), so
// the modification time says nothing about when we fetched it; the status
// change time does (the kernel sets it on every write, rename and time
// change, and no program can set it back).
std::optional<SystemTime> written_here(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return system_time(st.st_ctim);
}

std::optional<SystemTime> modified_at(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return system_time(st.st_mtim);
}

bool starts_with(std::string_view text, std::string_view p) { return text.substr(0, p.size()) == p; }
bool ends_with(std::string_view text, std::string_view s) {
  return text.size() >= s.size() && text.substr(text.size() - s.size()) == s;
}

}  // namespace

// ---- tracks ----

bool language_code_matches(std::string_view code, std::string_view wanted) {
  // A wanted code also takes its regional forms, but not the other way round: "zh" takes "zh-hans"
  // and not "zhx", while "zh-hans" does not take "zh". Case counts, so track_fits is given both in
  // lower case.
  if (code == wanted) return true;
  return code.size() > wanted.size() && starts_with(code, wanted) && code[wanted.size()] == '-';
}

// code must equal an entry of the table, while name need only contain its text, in any letter
// case. For "zh-tw" a name "Chinese" is not enough. A code outside the table matches no name.
bool language_name_matches(std::string_view name, std::string_view code) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"zh", "chinese"},         {"zh-cn", "chinese"},   {"zh-hans", "chinese"},
      {"zh-tw", "chinese (traditional)"}, {"zh-hant", "chinese (traditional)"},
      {"en", "english"},         {"ja", "japanese"},     {"ko", "korean"}};
  for (const auto& [c, n] : names)
    if (c == code) return contains(text::utf8::to_lower(name), n);
  return false;
}

namespace {

bool is_original(const SubtitleTrack& t) {
  return ends_with(t.code, "-orig") || contains(text::utf8::to_lower(t.name), "original");
}

// Tries the code, then the code without its "ai-" mark, then the name: "ai-zh" fits "zh" through
// the second test. code_lower and wanted must be in lower case already.
bool track_fits(const std::string& code_lower, const SubtitleTrack& t, const std::string& wanted) {
  if (language_code_matches(code_lower, wanted)) return true;
  if (starts_with(code_lower, "ai-") && language_code_matches(std::string_view(code_lower).substr(3), wanted))
    return true;
  return language_name_matches(t.name, wanted);
}

}  // namespace

std::optional<SubtitleTrack> find_subtitle_for_language(const std::vector<std::string>& languages,
                                                        const std::vector<SubtitleTrack>& tracks) {
  // Originals are tried for all languages before any other track, so with "zh,en" an "en-orig"
  // wins over a plain "zh". Within a pass the order of languages decides first, then the order of
  // tracks.
  for (const auto& language : languages) {
    const std::string wanted = text::utf8::to_lower(language);
    for (const auto& t : tracks) {
      if (!is_original(t)) continue;
      std::string_view code = t.code;
      while (ends_with(code, "-orig")) code.remove_suffix(5);
      if (track_fits(text::utf8::to_lower(code), t, wanted)) {
        logging::info(kTarget, "[yt-dlp Subtitles] 🌟 Found original subtitle: {} ({})", t.code, t.name);
        return t;
      }
    }
  }
  for (const auto& language : languages) {
    const std::string wanted = text::utf8::to_lower(language);
    for (const auto& t : tracks) {
      if (is_original(t)) continue;
      if (track_fits(text::utf8::to_lower(t.code), t, wanted)) {
        logging::info(kTarget, "[yt-dlp Subtitles] Found subtitle: {} ({})", t.code, t.name);
        return t;
      }
    }
  }
  return std::nullopt;
}

std::optional<SubtitleTrack> select_subtitle_track(const std::vector<SubtitleTrack>& manual,
                                                   const std::vector<SubtitleTrack>& automatic,
                                                   const std::vector<std::string>& languages) {
  // The kind of track outranks the language order: with "en,zh" a manual "zh" is taken before an
  // automatic "en". If no language fits, an original track is taken, then the first of either
  // list, so nullopt means both lists are empty.
  if (auto t = find_subtitle_for_language(languages, manual)) return t;
  if (auto t = find_subtitle_for_language(languages, automatic)) return t;
  for (const auto& t : manual) {
    if (is_original(t)) {
      logging::info(kTarget, "[yt-dlp Subtitles] 🌟 Fallback to original manual subtitle: {} ({})", t.code, t.name);
      return t;
    }
  }
  for (const auto& t : automatic) {
    if (is_original(t)) {
      logging::info(kTarget, "[yt-dlp Subtitles] 🌟 Fallback to original auto subtitle: {} ({})", t.code, t.name);
      return t;
    }
  }
  if (!manual.empty()) return manual.front();
  if (!automatic.empty()) return automatic.front();
  return std::nullopt;
}

std::vector<std::string> preferred_languages(const std::optional<std::string>& language) {
  std::string_view text = language ? std::string_view(*language) : kDefaultSubtitleLanguages;
  std::vector<std::string> out;
  while (true) {
    const std::size_t comma = text.find(',');
    // substr(0, npos) takes the rest, so the last piece needs no special case. Empty pieces are
    // kept: "en,,ja" gives three entries, the middle one empty.
    out.emplace_back(text::utf8::trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// ---- files of one video ----

std::optional<fs::path> clean_stale_subtitles(const fs::path& folder, std::string_view key, std::string_view code,
                                              const std::optional<fs::path>& cookies) {
  // Deletes the files of this key that may no longer be used and returns the SRT of the wanted
  // code if it may. A VTT file goes in every case; an SRT goes when it was written before the
  // cookie file last changed. Fresh SRT files in other languages stay for later calls. A folder
  // that cannot be read gives nullopt and deletes nothing.
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return std::nullopt;
  // The dot belongs to the prefix, so the key "abc" does not reach the files of "abcd".
  const std::string prefix = std::string(key) + ".";
  const std::string wanted = prefix + std::string(code) + ".srt";
  std::optional<fs::path> kept;
  // Gathered first and removed after the loop, because whether a directory iterator still sees
  // entries removed during the walk is unspecified.
  std::vector<fs::path> stale;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::utf8::is_valid(name) || !starts_with(name, prefix)) continue;
    if (ends_with(name, ".vtt")) {
      stale.push_back(it->path());
      continue;
    }
    if (!ends_with(name, ".srt")) continue;
    const auto written = written_here(it->path());
    bool fresh = written.has_value();
    // Without a readable cookie file there is nothing to compare with, and a file whose own time
    // could be read counts as fresh.
    if (fresh && cookies) {
      if (auto cookie_time = modified_at(*cookies)) fresh = *written >= *cookie_time;
    }
    // A fresh file of the wanted name that is_own_file turns down is neither returned nor deleted.
    if (!fresh) {
      stale.push_back(it->path());
    } else if (name == wanted && !kept && platform::is_own_file(it->path())) {
      kept = it->path();
    }
  }
  for (const auto& p : stale) {
    logging::info(kTarget, "[yt-dlp Subtitles] 🗑️ Cleaning stale subtitle: {}", p.string());
    std::error_code rec;
    fs::remove(p, rec);
  }
  return kept;
}

std::string language_from_file_name(std::string_view name, std::string_view key) {
  // An empty key would match for ever without this test. With key "abc", "abc.en.srt" becomes
  // ".en.srt", then "en.srt" and at last "en".
  if (!key.empty())
    while (starts_with(name, key)) name.remove_prefix(key.size());
  while (starts_with(name, ".")) name.remove_prefix(1);
  while (ends_with(name, ".srt")) name.remove_suffix(4);
  return std::string(name);
}

// Looks for login wording only in lines that begin with "ERROR", so a title or a warning holding
// the same words asks for no login. The first such line with a marker decides; without one the
// answer is that the video has no subtitles, with needs_auth false.
SubtitleError subtitle_error_message(std::string_view output, bool bilibili) {
  static constexpr std::string_view markers[] = {"Sign in to confirm", "需要登录",     "supporter-only",
                                                  "members-only",       "充电",         "大会员",
                                                  "premium members only", "Private video"};
  for (std::string_view line : text::split_lines(output)) {
    std::string_view rest = line;
    std::size_t i = 0;
    while (i < rest.size()) {
      char32_t cp = 0;
      const std::size_t n = text::utf8::sequence_length(rest, i, &cp);
      if (n == 0 || !text::utf8::is_white_space(cp)) break;
      i += n;
    }
    rest.remove_prefix(i);
    if (!starts_with(rest, "ERROR:") && !starts_with(rest, "ERROR ")) continue;
    for (auto m : markers) {
      if (contains(line, m)) {
        return {bilibili ? "需要登录才能获取字幕，请在设置中授权 B站" : "需要登录才能获取字幕，请在设置中授权 YouTube", true};
      }
    }
  }
  return {"该视频没有可用的字幕", false};
}

// ---- the listing cache ----

namespace {

struct CacheEntry {
  std::string output;
  std::chrono::steady_clock::time_point stored_at;
  // Unset when there was no cookie file to stamp; it is compared as a whole, so gaining or losing
  // the file also ends the entry's use.
  std::optional<fs::file_time_type> cookie_modified;
};

struct ListCache {
  std::mutex mutex;
  std::map<std::string, CacheEntry> entries;
};

ListCache& list_cache() {
  // Made on first use and never destroyed, so it can still be used while other static objects are
  // torn down at exit.
  static ListCache* c = new ListCache();
  return *c;
}

bool expired(const CacheEntry& e, std::chrono::steady_clock::time_point now) {
  return now - e.stored_at >= kListSubsTtl;
}

}  // namespace

std::optional<std::string> list_subs_cache_get(const std::string& url, const std::optional<fs::path>& cookies) {
  const auto cookie_time = file_modified_time(cookies);
  auto& c = list_cache();
  std::lock_guard lock(c.mutex);
  auto it = c.entries.find(url);
  if (it == c.entries.end()) return std::nullopt;
  // Any difference in the cookie time is a miss, an earlier time too, since another login may see
  // other tracks. The entry stays in the map until list_subs_cache_put replaces or drops it.
  if (expired(it->second, std::chrono::steady_clock::now()) || it->second.cookie_modified != cookie_time)
    return std::nullopt;
  return it->second.output;
}

void list_subs_cache_put(const std::string& url, const std::optional<fs::path>& cookies, std::string output) {
  auto& c = list_cache();
  std::lock_guard lock(c.mutex);
  const auto now = std::chrono::steady_clock::now();
  // Expired entries go first, so a live one is pushed out only when the cache is still full.
  // Writing again to a link already held needs no room and pushes nothing out.
  std::erase_if(c.entries, [&](const auto& kv) { return expired(kv.second, now); });
  if (c.entries.size() >= kListSubsCacheCapacity && !c.entries.count(url)) {
    auto oldest = c.entries.begin();
    for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
      if (it->second.stored_at < oldest->second.stored_at) oldest = it;
    c.entries.erase(oldest);
  }
  c.entries[url] = CacheEntry{std::move(output), now, file_modified_time(cookies)};
}

std::size_t list_subs_cache_size() {
  auto& c = list_cache();
  std::lock_guard lock(c.mutex);
  return c.entries.size();
}

// ---- the download ----

namespace {

runtime::Result<std::string> read_text_file(const fs::path& path) {
  std::error_code ec;
  // Folders, pipes and devices are refused before the open, which could otherwise block on a pipe.
  // The text comes back with invalid UTF-8 replaced, so the parsers get decodable text, and an
  // empty file gives empty text, not an error.
  if (!fs::is_regular_file(path, ec)) return runtime::Err("not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return runtime::Err(std::string(std::strerror(errno)));
  std::ostringstream text;
  text << in.rdbuf();
  return text::utf8::lossy(text.str());
}

void emit_progress(const YtdlpContext& ctx, const std::string& url, std::string_view status,
                   const std::string& message, std::optional<bool> needs_auth = std::nullopt) {
  Json p = Json::object();
  p["url"] = url;
  p["status"] = status;
  p["message"] = message;
  if (needs_auth) p["needsAuth"] = *needs_auth;
  ctx.emit_event(kSubtitleProgressEvent, p);
}

// Whether the SRT yt-dlp wrote holds every cue of what it was made from:
// beside a converted SRT lies the track as the site gave it ("-k"), and
// both must read to the same cues, the last ending at the same time. An SRT
// fetched as it is must end with a line end and give a cue for every time
// line. FFmpeg's conversion can end well with its last cues cut off.
runtime::Result<void> check_converted_subtitle(const fs::path& srt) {
  auto text = read_text_file(srt);
  if (!text) return runtime::Err("the subtitle file cannot be read: " + text.error());
  const auto cues = parse_srt(*text);
  if (cues.empty()) return runtime::Err(std::string("the subtitle file holds no cue"));
  std::optional<fs::path> original;
  std::error_code ec;
  for (fs::directory_iterator it(srt.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // The track shares the SRT's stem and differs in its extension: beside "k.en.srt" lies
    // "k.en.vtt". Unfinished ".part" files do not count as a source.
    if (p != srt && p.stem() == srt.stem() && p.extension() != ".part") original = p;
  }
  if (!original) {
    std::size_t time_lines = 0;
    for (auto line : text::split_lines(*text))
      if (contains(line, "-->")) ++time_lines;
    // No source to compare with, so the file is held against itself: with 12 time lines and 11
    // readable cues it counts as cut. A missing last line end points to a cut in the last cue's
    // text, which the count would not show.
    if (!ends_with(*text, "\n") || time_lines != cues.size())
      return runtime::Err(fmt::format("the subtitle file is cut: {} of {} cues read", cues.size(), time_lines));
    return {};
  }
  auto source_text = read_text_file(*original);
  if (!source_text) return runtime::Err("the downloaded track cannot be read: " + source_text.error());
  auto source = parse_subtitle_file(*source_text, text::utf8::lossy(original->string()));
  if (!source) return {};  // a track of a form we do not read: FFmpeg's word stands
  const auto end_of = [](const SubtitleEntry& e) { return e.start + e.duration; };
  // Equal counts alone would miss a shortened last cue, so its end is compared as well, with 0.01
  // s allowed for rounding between formats. cues is known not to be empty here, which makes
  // cues.back() valid.
  if (source->size() != cues.size() || (!source->empty() && std::fabs(end_of(source->back()) - end_of(cues.back())) > 0.01))
    return runtime::Err(fmt::format("the converted subtitles hold {} of the {} cues downloaded", cues.size(),
                                    source->size()));
  return {};
}

SubtitleResult failure(std::string error) {
  SubtitleResult r;
  r.error = std::move(error);
  return r;
}

}  // namespace

// A runtime::Err means that the link was refused, that a tool, folder or file could not be used,
// or that yt-dlp could not be run or ran out of time while listing. A video without usable
// subtitles and a failed download come back as a SubtitleResult holding an error text, so a caller
// must look at both.
runtime::Result<SubtitleResult> ytdlp_download_subtitles(const YtdlpContext& ctx, const std::string& url,
                                                         const std::optional<std::string>& language) {
  logging::info(kTarget, "[yt-dlp Subtitles] Starting subtitle download for: {}", text::redact_link(url));
  if (auto ok = check_media_url(url); !ok) return runtime::Err(ok.error());
  auto ytdlp = ensure_ytdlp_ready(ctx);
  if (!ytdlp) return runtime::Err(ytdlp.error());
  runtime::Result<fs::path> root =
      ctx.cache_root ? ctx.cache_root()
                     : (ctx.app_data_dir.empty() ? runtime::Result<fs::path>(runtime::Err("Failed to get app data directory"))
                                                 : runtime::Result<fs::path>(ctx.app_data_dir / "cache"));
  if (!root) return runtime::Err(root.error());
  // The user's own folder, never one another user made first.
  auto own_folder = file_ops::open_cache_subfolder(*root, "subtitles");
  if (!own_folder) return runtime::Err("Failed to create subtitles dir: " + own_folder.error());
  const fs::path folder = own_folder->path();
  // The key begins the file name. A link without a recognisable ID gets a random one, so its file
  // is not found again by a later call.
  const std::string key = extract_video_id(url).value_or(random_uuid());
  const auto languages = preferred_languages(language);
  logging::info(kTarget, "[yt-dlp Subtitles] Preferred languages: {}", fmt::format("{}", fmt::join(languages, ",")));
  std::optional<fs::path> cookies;
  if (auto dir = ctx.cookies_dir()) cookies = existing_cookie_file_for_url(*dir, url);
  const bool bilibili = is_bilibili_url(url);
  emit_progress(ctx, url, "listing", "正在获取可用字幕列表...");

  // Held until the function returns. It covers the listing as well as the cleaning, download and
  // placing below, so two calls for one link do not delete or write each other's files.
  UrlLock lock = lock_url(kSubtitleLocks, url);

  // yt-dlp gets a private copy of the saved cookies: its rewrite of the jar
  // must not change the saved file that the caches are stamped with.
  auto cookie_copy = [&] { return CookieArg::from_saved(cookies); };

  std::string listing;
  if (auto cached = list_subs_cache_get(url, cookies)) {
    logging::info(kTarget, "[yt-dlp Subtitles] ♻️ Cache hit for list-subs: {}", text::redact_link(url));
    listing = std::move(*cached);
  } else {
    const CookieArg copy = cookie_copy();
    YtdlpCommand cmd = build_ytdlp_command(ctx, *ytdlp, url);
    for (const char* a : {"--list-subs", "--no-playlist", "--retries", "5", "--extractor-retries", "5",
                          "--retry-sleep", "3", "--socket-timeout", "30"})
      cmd.arg(a);
    if (copy.path()) cmd.arg("--cookies").arg(copy.path()->string());
    cmd.link(url);
    logging::info(kTarget, "[yt-dlp Subtitles] Listing available subtitles...");
    platform::SpawnOptions options;
    options.search_path = false;
    auto argv = cmd.argv();
    if (!argv) return runtime::Err("Failed to list subtitles: " + argv.error());
    auto run = platform::run_captured(*argv, options, ctx.settings.query_limit);
    if (!run) return runtime::Err("Failed to list subtitles: " + run.error());
    if (run->timed_out) return runtime::Err("Failed to list subtitles: yt-dlp ran past its time limit");
    // Both streams are kept because the table and the error lines that subtitle_error_message
    // reads may come on different ones; the line feed keeps the last line of one from running into
    // the first of the other.
    listing = text::utf8::lossy(run->stdout_text) + "\n" + text::utf8::lossy(run->stderr_text);
    logging::info(kTarget, "[yt-dlp Subtitles] --list-subs output:\n{}", listing);
    // A failed run is cached only if it printed a track heading; otherwise a passing error would
    // be repeated from the cache until it expired. The exit status alone does not end the call,
    // and the listing is parsed either way.
    if (run->status.success() || contains(listing, "Available subtitles") ||
        contains(listing, "Available automatic captions"))
      list_subs_cache_put(url, cookies, listing);
  }

  auto [manual, automatic] = parse_list_subs_output(listing);
  logging::info(kTarget, "[yt-dlp Subtitles] Found {} manual subtitles, {} automatic captions", manual.size(),
                automatic.size());
  if (manual.empty() && automatic.empty()) {
    const auto err = subtitle_error_message(listing, bilibili);
    logging::warn(kTarget, "[yt-dlp Subtitles] ⚠️ No subtitles available: {}", err.message);
    return failure(err.message);
  }
  auto track = select_subtitle_track(manual, automatic, languages);
  if (!track) {
    logging::warn(kTarget, "[yt-dlp Subtitles] ⚠️ No matching subtitle found for preferred languages");
    return failure("没有找到匹配偏好语言的字幕");
  }
  logging::info(kTarget, "[yt-dlp Subtitles] ✅ Selected subtitle: {} ({}) - manual: {}", track->code, track->name,
                track->manual);

  // Shared end of both ways, reuse and download; reused only picks the messages. An SRT without
  // cues is not refused here: both callers have ruled that out before.
  auto succeed = [&](const fs::path& file, const char* read_error, bool reused) -> runtime::Result<SubtitleResult> {
    auto text = read_text_file(file);
    if (!text) return runtime::Err(std::string(read_error) + text.error());
    auto entries = parse_subtitle_file(*text, text::utf8::lossy(file.string()));
    if (!entries) return runtime::Err(entries.error());
    SubtitleResult r;
    r.success = true;
    // A name that is no text names no language.
    if (const std::string name = file.filename().string(); !name.empty() && text::utf8::is_valid(name))
      r.language = language_from_file_name(name, key);
    r.file_path = text::utf8::lossy(file.string());
    if (reused) {
      logging::info(kTarget, "[yt-dlp Subtitles] ✅ Reused cached subtitle: {} entries", entries->size());
      emit_progress(ctx, url, "completed", fmt::format("使用本地缓存字幕（{} 条）", entries->size()));
    } else {
      logging::info(kTarget, "[yt-dlp Subtitles] ✅ Successfully parsed {} subtitle entries", entries->size());
      emit_progress(ctx, url, "completed", fmt::format("字幕下载完成，共 {} 条", entries->size()));
    }
    r.subtitles = std::move(*entries);
    return r;
  };

  if (auto reuse = clean_stale_subtitles(folder, key, track->code, cookies)) {
    // A file without a cue (left empty by an earlier run on a full disk)
    // is no cached result: it goes, and the track is fetched again.
    auto text = read_text_file(*reuse);
    auto entries = text ? parse_subtitle_file(*text, text::utf8::lossy(reuse->string()))
                        : runtime::Result<std::vector<SubtitleEntry>>(runtime::Err(text.error()));
    if (entries && !entries->empty()) {
      logging::info(kTarget, "[yt-dlp Subtitles] ♻️ Reusing fresh on-disk subtitle: {}", reuse->string());
      return succeed(*reuse, "Failed to read cached subtitle file: ", true);
    }
    logging::warn(kTarget, "[yt-dlp Subtitles] Cached subtitle {} holds no cue, fetching again", reuse->string());
    std::error_code ec;
    fs::remove(*reuse, ec);
  }

  emit_progress(ctx, url, "downloading",
                fmt::format("正在下载字幕: {} ({})", track->name, track->manual ? "手动" : "自动"));
  const auto ffmpeg = find_ffmpeg_location(ctx);
  const CookieArg copy = cookie_copy();
  // yt-dlp writes in a private folder beside the cache (its ".part", the
  // track as the site gave it, the converted SRT); the SRT takes its name
  // only once it was checked against the track it was made from ("-k"
  // keeps that track).
  auto work = YtdlpWork::beside(folder / (key + "." + track->code + ".srt"));
  if (!work) return runtime::Err("Failed to create subtitles dir: " + work.error());
  YtdlpCommand cmd = build_ytdlp_command(ctx, *ytdlp, url);
  for (const char* a : {"--skip-download", "--no-playlist", "--force-overwrites", "-k"}) cmd.arg(a);
  cmd.arg("--sub-lang").arg(track->code);
  // yt-dlp takes the first format on offer: SRT as it is, else JSON, else its best one, the latter
  // two converted to SRT.
  cmd.arg("--sub-format").arg("srt/json/best").arg("--convert-subs").arg("srt");
  cmd.arg("-o").arg(work->output_template(key));
  if (track->manual) {
    cmd.arg("--write-subs");
  } else {
    cmd.arg("--write-auto-subs");
    // The listing sorts "ai-" codes as automatic even when the site offers them as ordinary
    // subtitles, so both flags are set and either kind is found.
    if (starts_with(track->code, "ai-")) cmd.arg("--write-subs");
  }
  if (ffmpeg) cmd.arg("--ffmpeg-location").arg(ffmpeg->string());
  if (copy.path()) cmd.arg("--cookies").arg(copy.path()->string());
  cmd.link(url);
  logging::info(kTarget, "[yt-dlp Subtitles] Download command: {}", cmd.render());
  platform::SpawnOptions options;
  options.search_path = false;
  auto argv = cmd.argv();
  if (!argv) return runtime::Err("Failed to download subtitle: " + argv.error());
  auto run = platform::run_captured(*argv, options, ctx.settings.download_limit);
  if (!run) return runtime::Err("Failed to download subtitle: " + run.error());
  const std::string out = text::utf8::lossy(run->stdout_text);
  std::string err = text::utf8::lossy(run->stderr_text);
  // A timeout does not return here as it does for the listing; its text goes into err, which the
  // verdict below is drawn from.
  if (run->timed_out) err += (err.empty() ? "" : "\n") + std::string("yt-dlp ran past its time limit");
  logging::info(kTarget, "[yt-dlp Subtitles] Download stdout: {}", out);
  if (!err.empty()) logging::info(kTarget, "[yt-dlp Subtitles] Download stderr: {}", err);

  // The file this run wrote: "<key>.<code>.srt", else the first SRT of
  // the key (yt-dlp names a track by the code it found). Only a run that
  // ended well counts: on a full disk yt-dlp leaves an empty or cut SRT.
  const auto error_line = reported_error_line(err);
  // All three must hold, for yt-dlp can report an error and still exit with 0.
  const bool ran_well = run->status.success() && !run->timed_out && !error_line;
  std::optional<fs::path> written;
  {
    const std::string prefix = key + ".";
    const fs::path exact = work->media(prefix + track->code + ".srt");
    std::error_code ec;
    if (fs::is_regular_file(exact, ec)) written = exact;
    // The walk runs only when the exact name is missing. The iterator's constructor clears ec when
    // it succeeds, so the failed lookup above does not end it.
    for (fs::directory_iterator it(work->media_folder(), ec), end; !written && !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (text::utf8::is_valid(name) && starts_with(name, prefix) && ends_with(name, ".srt")) written = it->path();
    }
  }
  if (written && ran_well) {
    logging::info(kTarget, "[yt-dlp Subtitles] Found downloaded subtitle file: {}", written->string());
    // The check comes before put_in_place: a cut file placed in the cache would pass for a good
    // one in later calls, where only an empty or unreadable one is refused.
    if (auto whole = check_converted_subtitle(*written); !whole) {
      logging::error(kTarget, "[yt-dlp Subtitles] ❌ {} is not whole: {}", written->string(), whole.error());
      emit_progress(ctx, url, "no_subtitles", "字幕下载失败: " + whole.error());
      return failure("字幕下载失败: " + whole.error());
    }
    const fs::path target = folder / written->filename();
    if (auto placed = work->put_in_place(*written, target, /*user_file=*/false); !placed) {
      emit_progress(ctx, url, "no_subtitles", "字幕下载失败: " + placed.error());
      return failure("字幕下载失败: " + placed.error());
    }
    return succeed(target, "Failed to read subtitle file: ", false);
  }

  SubtitleError verdict;
  // The first match wins: an answer with status 429 is reported as too many requests even if an
  // error line also asks for a login.
  if (contains(err, "no subtitles") || contains(err, "Subtitles are not available")) {
    verdict = {"该视频没有可用的字幕", false};
  } else if (mentions_http_status(err, 429) || contains(err, "Too Many Requests")) {
    verdict = {bilibili ? "请求过于频繁，请授权登录 B站 后重试" : "请求过于频繁，请授权登录 YouTube 后重试", true};
  } else if (contains(err, "page needs to be reloaded") || contains(err, "unable to extract yt initial data")) {
    verdict = {"YouTube 授权已失效，请在设置中重新授权", true};
  } else if (auto e = subtitle_error_message(out + "\n" + err, bilibili); e.needs_auth) {
    // Taken only with needs_auth set; the function's other answer says there are no subtitles and
    // would hide the real cause of a failed run.
    verdict = e;
  } else if (!ran_well) {
    // The cause, as yt-dlp or its end gave it ("No space left on device").
    std::string cause = error_line ? *error_line
                                   : std::string(text::utf8::trim(platform::describe_child_end(run->status, err)));
    verdict = {cause.empty() ? std::string("字幕下载失败") : "字幕下载失败: " + cause, false};
  } else {
    verdict = {"未找到字幕文件", false};
  }
  logging::warn(kTarget, "[yt-dlp Subtitles] ⚠️ No subtitles found: {} (needs_auth: {})", verdict.message,
                verdict.needs_auth);
  emit_progress(ctx, url, verdict.needs_auth ? "needs_auth" : "no_subtitles", verdict.message, verdict.needs_auth);
  if (!verdict.needs_auth) return failure(verdict.message);
  // The hint to log in is added to the returned text only; the event above carries the plain
  // message and a flag instead.
  return failure(verdict.message + (bilibili ? "（建议在设置中授权 B站 账号）" : "（建议在设置中授权 YouTube 账号）"));
}

}  // namespace app_core::yt_dlp
