#include "app_core/downloads/hls_download.h"
#include "app_core/ffmpeg/output_path.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "app_core/feature_rules.h"
#include "app_core/net/client.h"
#include "app_core/net/url.h"
#include "app_core/ffmpeg/locate.h"
#include "app_core/ffmpeg/network_input.h"
#include "app_core/ffmpeg/input_check.h"
#include "app_core/ffmpeg/output_check.h"
#include "app_core/net/download_folder.h"
#include "app_core/net/loopback_peers.h"
#include "app_core/net/resume.h"
#include "text/utf8.h"
#include "platform/atomic_file.h"
#include "platform/process.h"
#include "platform/regular_file.h"
#include "runtime/log.h"
#include "platform/created_files.h"
#include "platform/work_folder.h"

namespace app_core::downloads {

using namespace app_core::net;
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "app_core::network";
using Clock = std::chrono::steady_clock;
// Our own combined playlists name two addresses.
constexpr std::size_t kMaxLocalPlaylistBytes = 1 << 20;
// How far a copied stream may last from its playlist's sum: a segment's
// "#EXTINF" is rounded (to whole seconds in older playlists), and audio and
// video end a frame apart.
constexpr double kLengthSlackSecs = 1.0;
constexpr double kLengthSlackShare = 0.02;
// FFmpeg 5.1's warning when it skips segments of a live playlist that left
// its window before they were fetched.
constexpr std::string_view kExpiredSegments = "segments ahead, expired from playlist";

// "video.mp4" -> "video.partial.mp4", the name FFmpeg writes in the
// download's private folder: the extension stays last so FFmpeg picks the
// same container. A stem too long to take ".partial" is shortened to its
// `platform::name_hint`.
std::string partial_name(const fs::path& output) {
  std::string ext = output.extension().string();
  constexpr std::string_view kMark = ".partial";
  const std::size_t fixed = kMark.size() + ext.size();
  const std::size_t room = platform::kMaxNameBytes > fixed ? platform::kMaxNameBytes - fixed : 1;
  return platform::name_hint(output.stem().string(), room) + std::string(kMark) + ext;
}

// The lines of a playlist, without their ends and trailing blanks.
std::vector<std::string_view> playlist_lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto nl = text.find('\n', i);
    std::string_view line = text.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    i = nl == std::string_view::npos ? text.size() : nl + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
    out.push_back(line);
  }
  return out;
}

// The playlists a playlist names: variant streams and renditions.
std::vector<std::string> referenced_playlists(std::string_view text) {
  std::vector<std::string> out;
  bool next_is_variant = false;
  for (std::string_view line : playlist_lines(text)) {
    if (line.empty()) continue;
    if (line.front() == '#') {
      next_is_variant = line.rfind("#EXT-X-STREAM-INF", 0) == 0;
      if (line.rfind("#EXT-X-MEDIA:", 0) == 0 || line.rfind("#EXT-X-I-FRAME-STREAM-INF:", 0) == 0) {
        auto uri = line.find("URI=\"");
        if (uri != std::string_view::npos) {
          auto end = line.find('"', uri + 5);
          if (end != std::string_view::npos) out.emplace_back(line.substr(uri + 5, end - uri - 5));
        }
      }
      continue;
    }
    if (next_is_variant) out.emplace_back(line);
    next_is_variant = false;
  }
  return out;
}

// FFmpeg's exit status alone is no proof: a stream it could not read can
// still end in success with nothing written.
bool has_content(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool is_master(std::string_view text) { return text.find("#EXT-X-STREAM-INF") != std::string_view::npos; }

// The length of a whole (video on demand) media playlist: the sum of its
// "#EXTINF:<seconds>," lines, known before FFmpeg fetches a segment. None
// for a playlist that may still grow (no "#EXT-X-ENDLIST") or names no
// length.
std::optional<double> playlist_seconds(std::string_view text) {
  double sum = 0;
  bool ended = false, any = false;
  for (std::string_view line : playlist_lines(text)) {
    if (line == "#EXT-X-ENDLIST") ended = true;
    if (!line.starts_with("#EXTINF:")) continue;
    line.remove_prefix(8);
    double seconds = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), seconds);
    if (ec != std::errc() || (p != line.data() + line.size() && *p != ',') || seconds < 0) return std::nullopt;
    sum += seconds;
    any = true;
  }
  if (!ended || !any) return std::nullopt;
  return sum;
}

// The longest of the lengths known so far and `more`.
void keep_longest(std::optional<double>& seconds, std::optional<double> more) {
  if (more && (!seconds || *more > *seconds)) seconds = more;
}

// What a media playlist that may still grow (no "#EXT-X-ENDLIST": a live
// stream, or "#EXT-X-PLAYLIST-TYPE:EVENT") listed while FFmpeg ran: every
// segment by its media sequence number, with its "#EXTINF" length. FFmpeg
// reads it from its first segment (`-live_start_index 0`), so its result
// must last as long as all of them.
struct ListedLive {
  std::string url;
  std::map<std::uint64_t, double> segments;
  double target_secs = 0;
  bool ended = false;

  // Takes in one reading of the playlist; false for a text that is no
  // media playlist we can count.
  bool take(std::string_view text) {
    std::uint64_t sequence = 0;
    std::vector<double> lengths;
    for (std::string_view line : playlist_lines(text)) {
      if (line == "#EXT-X-ENDLIST") ended = true;
      if (line.starts_with("#EXT-X-MEDIA-SEQUENCE:")) {
        line.remove_prefix(22);
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), sequence);
        if (ec != std::errc()) return false;
      } else if (line.starts_with("#EXT-X-TARGETDURATION:")) {
        line.remove_prefix(22);
        (void)std::from_chars(line.data(), line.data() + line.size(), target_secs);
      } else if (line.starts_with("#EXTINF:")) {
        line.remove_prefix(8);
        double seconds = 0;
        auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), seconds);
        if (ec != std::errc() || seconds < 0) return false;
        lengths.push_back(seconds);
      }
    }
    for (std::size_t i = 0; i < lengths.size(); ++i) segments.emplace(sequence + i, lengths[i]);
    return !lengths.empty();
  }
  double seconds() const {
    double sum = 0;
    for (const auto& [sequence, length] : segments) sum += length;
    return sum;
  }
  double first_seconds() const { return segments.empty() ? 0 : segments.begin()->second; }
};

std::optional<std::string> fetch_playlist(const std::string& url, std::string* final_url) {
  Request req;
  req.url = url;
  req.max_body_bytes = 1 << 20;
  req.truncate_at_cap = true;
  req.total_timeout = std::chrono::seconds(30);
  auto res = shared_http_client().fetch(req);
  if (!res || res->status < 200 || res->status > 299) return std::nullopt;
  if (final_url) *final_url = res->url;
  return std::move(res->body);
}

// `text` with every address it names made absolute against `base`: the
// stream lines and the URI="..." attributes. An address that cannot be
// resolved stays as it is.
std::string absolute_playlist(std::string_view text, const Url& base) {
  auto absolute = [&](std::string_view ref) {
    auto target = Url::resolve(base, ref);
    return target ? target->serialize() : std::string(ref);
  };
  std::string out;
  for (std::string_view line : playlist_lines(text)) {
    if (line.empty() || line.front() != '#') {
      out += line.empty() ? std::string() : absolute(line);
    } else if (auto uri = line.find("URI=\""); uri != std::string_view::npos &&
                                                 line.find('"', uri + 5) != std::string_view::npos) {
      auto end = line.find('"', uri + 5);
      out.append(line.substr(0, uri + 5)).append(absolute(line.substr(uri + 5, end - uri - 5))).append(line.substr(end));
    } else {
      out += line;
    }
    out += '\n';
  }
  return out;
}

// A master playlist whose streams lead back to itself, or to another master
// playlist, would keep FFmpeg reloading forever: refused before it starts.
// Playlists we cannot read are left for FFmpeg to report. For a remote
// playlist, `stdin_text` becomes what FFmpeg reads on its standard input
// (its address never goes on FFmpeg's command line): a master playlist as
// it was read and checked here, its addresses made absolute (FFmpeg reads a
// master playlist once); a media playlist, which FFmpeg reloads while a
// live stream runs, or one we could not read, named by a master playlist of
// one stream. `seconds` becomes the length of the media playlists read here
// (the longest stream, as FFmpeg's result lasts), when they are whole.
std::optional<std::string> playlist_loop(const std::string& input, bool local, std::string* stdin_text,
                                         std::optional<double>* seconds, std::vector<ListedLive>* live) {
  auto note_live = [&](const std::string& url, std::string_view text) {
    ListedLive listed;
    listed.url = url;
    if (!is_master(text) && listed.take(text) && !listed.ended) live->push_back(std::move(listed));
  };
  std::string text;
  std::optional<Url> base;
  if (local) {
    std::ifstream in(input, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    text = buf.str();
  } else {
    // A bare path is named as FFmpeg would read it on its command line, as
    // a file (which the protocols FFmpeg may use then refuse).
    std::error_code ec;
    *stdin_text = ffmpeg::single_stream_playlist(Url::parse(input) ? input : "file:" + fs::absolute(input, ec).string());
    std::string final_url;
    auto body = fetch_playlist(input, &final_url);
    if (!body) return std::nullopt;
    text = std::move(*body);
    base = Url::parse(final_url);
    if (!base) return std::nullopt;
  }
  if (!is_master(text)) {
    *seconds = playlist_seconds(text);
    if (!local) note_live(input, text);
  }
  std::vector<std::string> refs = referenced_playlists(text);
  if (refs.size() > 64) refs.resize(64);
  std::string self = base ? base->serialize() : std::string();
  for (const auto& ref : refs) {
    std::optional<Url> target = base ? Url::resolve(*base, ref) : Url::parse(ref);
    if (!target || !target->is_http()) continue;
    std::string t = target->serialize();
    if (t == self || t == input) return "Invalid HLS playlist: " + rules::redact_for_log(input) + " refers to itself";
    std::string inner_final;
    auto inner = fetch_playlist(t, &inner_final);
    if (inner && is_master(*inner))
      return "Invalid HLS playlist: " + rules::redact_for_log(t) + " is a master playlist inside a master playlist";
    if (inner) {
      keep_longest(*seconds, playlist_seconds(*inner));
      note_live(t, *inner);
    }
  }
  if (base && is_master(text)) *stdin_text = absolute_playlist(text, *base);
  return std::nullopt;
}

}  // namespace

std::string redact_urls_in_text(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t a = text.find("://", i);
    if (a == std::string_view::npos) break;
    std::size_t q = a;
    while (q < text.size() && text[q] != '?' && !std::isspace(static_cast<unsigned char>(text[q])) && text[q] != '\'' &&
           text[q] != '"')
      ++q;
    if (q < text.size() && text[q] == '?') {
      out.append(text.substr(i, q - i));
      out += "?…";
      std::size_t e = q;
      while (e < text.size() && !std::isspace(static_cast<unsigned char>(text[e])) && text[e] != '\'' && text[e] != '"') ++e;
      i = e;
    } else {
      out.append(text.substr(i, q - i));
      i = q;
    }
  }
  out.append(text.substr(i));
  return out;
}

runtime::Result<void> download_hls_with_ffmpeg(const ffmpeg::ToolContext& ctx, const std::string& input,
                                               const std::string& output, const HlsDownloadOptions& options) {
  logging::info(kTarget, "Downloading HLS video from: {}", rules::redact_for_log(input));
  // Neither text may read as an option of FFmpeg, nor the input add lines
  // (a line break, another control character) to the playlist FFmpeg reads.
  if (input.empty() || input.front() == '-' ||
      std::any_of(input.begin(), input.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
    return runtime::Err("Invalid HLS input: " + rules::redact_for_log(input));
  if (output.empty() || output.front() == '-') return runtime::Err("Invalid output path: " + output);
  // What FFmpeg reads on its standard input: see playlist_loop.
  std::string playlist_text;
  std::optional<double> expected_seconds;
  std::vector<ListedLive> live;
  if (auto loop = playlist_loop(input, options.local_playlist, &playlist_text, &expected_seconds, &live)) {
    logging::error(kTarget, "{}", *loop);
    return runtime::Err(*loop);
  }
  // The one rule of every command that writes a file: see output_path.h.
  auto resolved = ffmpeg::resolve_output_path(output);
  if (!resolved) return runtime::Err(resolved.error());
  const fs::path out = *resolved;
  if (out.has_parent_path()) {
    std::error_code ec = platform::make_folders(out.parent_path(), platform::kUserFolderMode);
    if (ec) return runtime::Err("Failed to create output directory: " + ec.message());
  }
  // FFmpeg writes by name (and "-y" would write through whatever stands
  // there), so the name it gets lies in the download's private folder,
  // which nobody else can enter; the folder is held against a second
  // download of the same output and goes with everything in it.
  auto folder = net::download_folder_beside(out);
  if (!folder) {
    if (folder.error() == kDownloadInProgress) return runtime::Err("another download to " + output + " is running");
    return runtime::Err("Failed to create output file: " + folder.error());
  }
  folder->folder.discard();
  const std::string partial_file = partial_name(out);
  const fs::path partial = folder->folder.file(partial_file);
  auto drop_partial = [&] {
    std::error_code ec;
    fs::remove(partial, ec);
  };

  fs::path ffmpeg = ffmpeg::resolve_ffmpeg_path(ctx);
  logging::info(kTarget, "Using FFmpeg to download and convert HLS stream");
  // FFmpeg reads every playlist and segment with network protocols only,
  // and the playlist on its standard input (network_input.h): no address,
  // with whatever signs it, is on its command line. The nested playlists of
  // an input inherit its protocols, so our own local playlist is not opened
  // as a file (which would let any remote playlist it names read local
  // files too): we read it and hand its text over too.
  if (options.local_playlist) {
    auto file = platform::read_regular_file(input, kMaxLocalPlaylistBytes);
    if (!file.ok()) {
      drop_partial();
      return runtime::Err("Failed to read the playlist " + input);
    }
    playlist_text = std::move(file.bytes);
  }
  // FFmpeg connects on its own: every playlist address it is handed on a
  // loopback host must lead to a listener of the user's, as for our own
  // client (net/loopback_peers.h), asked just before it starts.
  for (const auto& ref : referenced_playlists(playlist_text)) {
    if (auto refused = net::loopback_address_refusal(ref)) {
      drop_partial();
      std::string error = "Failed to download file: " + *refused;
      logging::error(kTarget, "{}", error);
      return runtime::Err(error);
    }
  }
  std::vector<std::string> argv = {ffmpeg.string(), "-nostdin"};
  for (auto& arg : ffmpeg::hls_stdin_input_args()) argv.push_back(std::move(arg));
  argv.insert(argv.end(), {"-c", "copy", "-bsf:a", "aac_adtstoasc", "-y", ffmpeg::output_arg_for_ffmpeg(partial)});
  std::atomic<Clock::rep> last_output{Clock::now().time_since_epoch().count()};
  platform::SpawnOptions spawn;
  spawn.search_path = !ffmpeg.has_parent_path();
  spawn.carriage_return_ends_line = true;
  // A segment or key FFmpeg skipped: the run fails, however it ends.
  std::mutex skipped_mutex;
  std::optional<std::string> skipped;
  spawn.on_stderr_line = [&](std::string_view line) {
    last_output = Clock::now().time_since_epoch().count();
    // FFmpeg that fell behind a live playlist's sliding window jumps over
    // the segments that left it, with a warning only; the later segments
    // keep their times, so the file's length does not show the gap.
    std::optional<std::string> failed = ffmpeg::find_input_failure(line);
    if (const auto at = line.find(kExpiredSegments); !failed && at != std::string_view::npos) {
      const auto from = line.rfind("skipping ", at);
      failed = std::string(line.substr(from == std::string_view::npos ? at : from));
    }
    if (failed) {
      std::lock_guard lock(skipped_mutex);
      if (!skipped) skipped = std::move(failed);
    }
  };
  spawn.cancel = options.cancel;
  spawn.stdin_mode = platform::StdinMode::Pipe;
  auto child = platform::Process::spawn(argv, std::move(spawn));
  if (!child) {
    drop_partial();
    std::string why = child.error();
    auto colon = why.find(": ");
    return runtime::Err("Failed to execute ffmpeg: " + (colon == std::string::npos ? why : why.substr(colon + 2)));
  }
  ffmpeg::feed_stdin(*child, playlist_text);
  const auto started = Clock::now();
  // A playlist that may still grow is read again as FFmpeg reads it (every
  // half target length, within 0.2 s and 5 s), to learn every segment it
  // listed meanwhile; once more when FFmpeg is done.
  auto next_reading = started;
  auto read_live = [&] {
    for (auto& listed : live) {
      if (listed.ended) continue;
      if (auto text = fetch_playlist(listed.url, nullptr)) listed.take(*text);
    }
    double target = 0;
    for (const auto& listed : live) target = std::max(target, listed.target_secs);
    next_reading = Clock::now() + std::chrono::milliseconds(static_cast<long>(std::clamp(target / 2, 0.2, 5.0) * 1000));
  };
  std::optional<platform::ExitStatus> status;
  std::string timed_out;
  while (!status) {
    status = child->wait_for(std::chrono::milliseconds(200));
    if (status) break;
    if (!live.empty() && Clock::now() >= next_reading) read_live();
    auto now = Clock::now();
    auto quiet = now - Clock::time_point(Clock::duration(last_output.load()));
    if (quiet > options.stall_timeout)
      timed_out = "FFmpeg timed out: no output for " + std::to_string(options.stall_timeout.count() / 1000) + " s";
    else if (now - started > options.total_timeout)
      timed_out = "FFmpeg timed out after " + std::to_string(options.total_timeout.count() / 1000) + " s";
    if (!timed_out.empty() || options.cancel.cancelled()) {
      child->kill_tree();
      child->wait();
      drop_partial();
      if (!timed_out.empty()) {
        logging::error(kTarget, "{}", timed_out);
        return runtime::Err(timed_out);
      }
      return runtime::Err("FFmpeg download cancelled");
    }
  }
  // FFmpeg can end well after the disk refused its last bytes: its report
  // and the file it left are checked as for every writer of media.
  if (auto failed = ffmpeg::find_write_failure(*status, text::utf8::lossy(child->stderr_text()))) {
    drop_partial();
    std::string error = "FFmpeg failed to download HLS video: " + ffmpeg::write_failure_text(*failed);
    logging::error(kTarget, "{}", error);
    return runtime::Err(error);
  }
  if (!status->success()) {
    drop_partial();
    std::string err = text::utf8::lossy(child->stderr_text());
    std::string out_text = text::utf8::lossy(child->stdout_text());
    logging::error(kTarget, "FFmpeg stderr: {}", redact_urls_in_text(err));
    logging::error(kTarget, "FFmpeg stdout: {}", redact_urls_in_text(out_text));
    return runtime::Err("FFmpeg failed to download HLS video: " + platform::with_child_end(*status, err));
  }
  {
    std::lock_guard lock(skipped_mutex);
    if (skipped) {
      drop_partial();
      std::string error = "FFmpeg failed to download HLS video: " + redact_urls_in_text(*skipped);
      logging::error(kTarget, "{}", error);
      return runtime::Err(error);
    }
  }
  if (!has_content(partial)) {
    drop_partial();
    std::string error = "FFmpeg failed to download HLS video: no output was written";
    logging::error(kTarget, "{}", error);
    return runtime::Err(error);
  }
  // The result is measured against the playlists' own length: for a whole
  // playlist, read before FFmpeg started; for one that may still grow, all
  // it listed while FFmpeg ran (the first segment may have left a sliding
  // window between our reading and FFmpeg's, so the result may lack that
  // one).
  auto expected = ffmpeg::ExpectedMedia::lasting_if_known(expected_seconds, kLengthSlackSecs, kLengthSlackShare);
  if (!live.empty()) {
    read_live();
    const ListedLive* longest = &live.front();
    for (const auto& listed : live)
      if (listed.seconds() > longest->seconds()) longest = &listed;
    const double listed_secs = std::max(longest->seconds(), expected_seconds.value_or(0));
    logging::info(kTarget, "The live playlist listed {} segments, {:.2f} s, while FFmpeg ran", longest->segments.size(),
                  listed_secs);
    expected = ffmpeg::ExpectedMedia::between(std::max(0.0, listed_secs - longest->first_seconds() - kLengthSlackSecs),
                                              listed_secs + kLengthSlackSecs, kLengthSlackShare);
  }
  if (auto readable = ffmpeg::check_written_media(ctx, partial, expected); !readable) {
    drop_partial();
    std::string error = "FFmpeg failed to download HLS video: " + readable.error();
    logging::error(kTarget, "{}", error);
    return runtime::Err(error);
  }
  if (options.expect_audio_and_video) {
    platform::SpawnOptions probe_options;
    fs::path ffprobe = ffmpeg::resolve_ffprobe_path(ctx);
    probe_options.search_path = !ffprobe.has_parent_path();
    auto probe = platform::run_captured({ffprobe.string(), "-v", "error", "-show_entries", "stream=codec_type", "-of",
                                         "csv=p=0", ffmpeg::output_arg_for_ffmpeg(partial)},
                                        std::move(probe_options), std::chrono::seconds(60));
    std::string kinds = probe && probe->status.success() ? probe->stdout_text : std::string();
    for (const char* kind : {"video", "audio"}) {
      if (kinds.find(kind) == std::string::npos) {
        drop_partial();
        std::string error = std::string("FFmpeg failed to download HLS video: the result has no ") + kind + " stream";
        logging::error(kTarget, "{}", error);
        return runtime::Err(error);
      }
    }
  }
  if (auto placed = folder->folder.put_in_place(partial_file, out, {.mode = platform::user_file_mode()}); !placed) {
    drop_partial();
    return runtime::Err("Failed to move the download to " + output + ": " + placed.error());
  }
  logging::info(kTarget, "HLS video download completed successfully");
  return {};
}

}  // namespace app_core::downloads
