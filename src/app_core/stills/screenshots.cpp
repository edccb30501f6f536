/*
 * Turns a list of times in a video into JPEG stills and keeps them in a cache folder tied to the
 * video file; it also saves a picture handed over as a data URL. A batch request answers what it
 * can from the cache, fetches the rest with one FFmpeg run into a scratch folder, then renames the
 * finished frames into place. Times the run did not serve are tried again one by one. The filter
 * that picks frames and the code that matches files to times both rely on `still_window`, so they
 * must be given the same seek. Scratch files must be published before the scratch folder goes out
 * of scope.
 */
#include "app_core/stills/screenshots.h"
#include "app_core/command_utils_paths.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "app_core/content_windows.h"
#include "app_core/feature_rules.h"
#include "app_core/ffmpeg/args.h"
#include "app_core/ffmpeg/output_path.h"
#include "app_core/ffmpeg/run.h"
#include "app_core/file_ops/file_access.h"
#include "app_core/file_ops/folders.h"
#include "app_core/file_ops/local_fs.h"
#include "app_core/stills/thumbnails.h"
#include "text/utf8.h"
#include "platform/atomic_file.h"
#include "runtime/log.h"
#include "platform/created_files.h"
#include "platform/owned_folder.h"
#include "platform/work_folder.h"

namespace app_core::stills {
namespace {

namespace fs = std::filesystem;
using file_ops::ScreenshotResult;
constexpr std::string_view kTarget = "app_core::file_ops";
// Limit on the whole data URL, header included. As base64 carries 3 bytes in 4 characters, 64 MiB
// of text decodes to at most 48 MiB.
constexpr std::size_t kMaxDataUrlBytes = 64u << 20;

// `b` must lie between 1 and 63: with 0 the right shift would be by 64, which is undefined for a
// 64-bit value.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round, updating the four state words in place. The result names cache folders, so a
// changed step or rotation would leave existing stills unfound.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

// A folder only this call uses, beside the stills (same file system, so its
// files move into place by a rename), removed with everything in it. It is
// held open and locked while the call lives, and FFmpeg writes into it
// through that descriptor (`path()`); the folders of calls that were killed
// are removed when the next call for the same video starts.
class ScratchFolder {
 public:
  // Clears leftovers before making the new folder, so its own folder is not among those examined.
  // On failure `path_` stays empty, and the caller must read errno before another call changes it.
  explicit ScratchFolder(const fs::path& parent) {
    ffmpeg::remove_stale_temporaries(parent, ".render-", "", /*folders=*/true);
    if (auto made = platform::WorkFolder::in_folder(parent, ".render-")) {
      work_.emplace(std::move(*made));
      path_ = work_->held();
    }
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  // Empty when the folder could not be made (errno tells why).
  const fs::path& path() const { return path_; }

 private:
  // Owns the folder behind `path_`; the path is of use only while this object lives.
  std::optional<platform::WorkFolder> work_;
  fs::path path_;
};

// One uncached time of the batch run: the frame file that serves it (empty
// when the run wrote none in its window), and whether a later time is
// served by the same file (it is then copied into place, not moved).
struct Planned {
  // The time as requested, before `adjusted_time`, because the rows report it and the file name is
  // built from it.
  double time;
  std::string filename;
  fs::path final_path;
  fs::path scratch_path;
  bool shared = false;
};

// The frames the batch run wrote into `scratch`, "<milliseconds>.jpg" on
// the run's time line, by time.
std::vector<std::pair<long long, fs::path>> written_frames(const fs::path& scratch) {
  std::vector<std::pair<long long, fs::path>> frames;
  std::error_code ec;
  // The error-code overloads keep a read failure from throwing; the loop then ends with the frames
  // found so far.
  for (fs::directory_iterator it(scratch, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".jpg")) continue;
    const std::string digits = name.substr(0, name.size() - 4);
    // At most 15 digits fit a long long, so `stoll` below cannot overflow or throw: "320.jpg"
    // gives 320, while "single0.jpg" is passed over.
    if (digits.empty() || digits.size() > 15 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    frames.emplace_back(std::stoll(digits), it->path());
  }
  // Directory order is unspecified and the binary search in `plan_batch` needs ascending numbers.
  // Sorting by number puts 900 before 1500, which sorting by name would not.
  std::sort(frames.begin(), frames.end());
  return frames;
}

// Each uncached time with the frame the run kept for it: the first one
// written inside its window (the names are rounded to the millisecond).
std::vector<Planned> plan_batch(const std::vector<double>& uncached, double seek, const fs::path& folder,
                                const fs::path& scratch) {
  const auto frames = written_frames(scratch);
  std::vector<Planned> plan;
  // For each frame file, the index in `plan` of the latest time that uses it.
  std::map<fs::path, std::size_t> last_user;
  for (double t : uncached) {
    const std::string name = file_ops::screenshot_file_name(t);
    Planned p{t, name, folder / name, {}};
    const StillWindow w = still_window(t, seek);
    // Half a millisecond of slack on both bounds makes up for the rounded names. For time 12.3 and
    // seek 12 the window is 0.3 to 0.5 s, so the search starts at 299.5 and accepts a file up to
    // 500.5; "320.jpg" would match.
    const auto found = std::lower_bound(frames.begin(), frames.end(), w.start * 1000 - 0.5,
                                        [](const auto& f, double ms) { return static_cast<double>(f.first) < ms; });
    if (found != frames.end() && static_cast<double>(found->first) <= w.end * 1000 + 0.5) {
      p.scratch_path = found->second;
      // The earlier user must copy, because a move would take the file away from this one. Times 0
      // and 0.2 both become 1.0 and share a frame: the first copies it, the second moves it. This
      // holds only if the plan is published in order.
      if (auto before = last_user.find(p.scratch_path); before != last_user.end()) plan[before->second].shared = true;
      // `plan.size()` is the index this entry gets from the push_back below, so the two must stay
      // in this order.
      last_user[p.scratch_path] = plan.size();
    }
    plan.push_back(std::move(p));
  }
  return plan;
}

ScreenshotResult ok_row(double t, const std::string& name, const fs::path& path) {
  return {t, file_ops::path_text(path), name, true, std::nullopt};
}
// The path is left empty, but the file name is kept so the row still shows which still was meant.
ScreenshotResult failed_row(double t, const std::string& name, std::string error) {
  return {t, "", name, false, std::move(error)};
}

constexpr std::string_view kCutAfterGeneration = "Screenshot file is cut after generation: not a whole JPEG";
constexpr std::string_view kCutAfterBatch = "Screenshot file is cut after batch generation: not a whole JPEG";

// Moves a finished still, found whole, into place; a `shared` one (a frame
// that serves a later time too) is copied beside it first and the copy
// moved.
bool publish(const fs::path& from, const fs::path& to, bool shared = false) {
  // The rename replaces an existing file in one step, so a cut still left in the cache gives way
  // to the whole one.
  if (!shared) return ::rename(from.c_str(), to.c_str()) == 0;
  fs::path copy = from;
  copy += ".copy";
  std::error_code ec;
  // Copying straight to `to` could leave a partial file under the cached name if interrupted.
  // Overwriting allows for a copy left by an earlier rename that failed.
  if (!fs::copy_file(from, copy, fs::copy_options::overwrite_existing, ec) || ec) return false;
  return ::rename(copy.c_str(), to.c_str()) == 0;
}

// Makes one still with its own FFmpeg run and reports each failure as a row, so one bad time does
// not end the batch. `index` must differ between calls sharing a scratch folder, or a file from an
// earlier call could be taken for this one's.
ScreenshotResult single_screenshot(const ffmpeg::ToolContext& ctx, const std::string& local, const fs::path& folder,
                                   const fs::path& scratch, double t, int index) {
  const std::string name = file_ops::screenshot_file_name(t);
  const fs::path final_path = folder / name;
  const fs::path out = scratch / fmt::format("single{}.jpg", index);
  logging::info(kTarget, "Generating screenshot: original={:.1f}s, adjusted={:.1f}s", t, adjusted_time(t));
  // With "-ss" after "-i" FFmpeg decodes from the start and discards frames up to the time, which
  // is slower for late times than the batch run's seek before the input. "-update 1" allows a
  // plain file name without a number pattern.
  auto run = ffmpeg::run_ffmpeg_command(ctx,
                                        {"-i", ffmpeg::local_input_arg(local), "-ss", seek_text(t), "-vframes", "1",
                                         "-update", "1", "-q:v", "2", "-y", ffmpeg::output_arg_for_ffmpeg(out)},
                                        "single_screenshot");
  if (!run) {
    logging::error(kTarget, "FFmpeg screenshot generation error for timestamp {}: {}", t, run.error());
    return failed_row(t, name, run.error());
  }
  // A file FFmpeg left cut is no still, and the row says so (not that
  // nothing was written).
  const bool whole = is_complete_jpeg(out);
  struct stat st {};
  // FFmpeg can succeed and write no file, for example when the time lies past the end of the
  // video. That case, like a failed move, gets the message on the next line.
  if (!whole && ::stat(out.c_str(), &st) == 0) return failed_row(t, name, std::string(kCutAfterGeneration));
  if (!whole || !publish(out, final_path)) return failed_row(t, name, "Screenshot file not found after generation");
  logging::info(kTarget, "Generated and cached screenshot for timestamp {:.1f}s", t);
  return ok_row(t, name, final_path);
}

// Recognises a picture by its leading bytes, whatever type the sender declared; null means none of
// the known kinds. Input shorter than a signature simply fails to match, so empty data gives null.
const char* image_kind(std::string_view bytes) {
  auto starts = [&](std::string_view magic) { return bytes.substr(0, magic.size()) == magic; };
  if (starts("\xFF\xD8\xFF")) return "jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "png";
  if (starts("GIF87a") || starts("GIF89a")) return "gif";
  if (starts("BM")) return "bmp";
  // RIFF also holds other formats, so the tag at byte 8 decides. The length test comes first
  // because `substr(8)` throws on fewer than 8 bytes.
  if (bytes.size() >= 12 && starts("RIFF") && bytes.substr(8, 4) == "WEBP") return "webp";
  return nullptr;
}

// Value 0 to 63 of a standard base64 symbol, or -1 for other characters, including "=" and the URL
// variant's "-" and "_".
int symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// SipHash with one round per 8-byte block and three at the end. The result is the same in every
// run, which the folder names made from it depend on.
std::uint64_t video_path_hash(std::string_view local_path) {
  std::string bytes(local_path);
  // The byte 0xFF does not occur in valid UTF-8, so it marks the end of the text.
  bytes.push_back('\xFF');
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;  // the all-zero key
  // Length rounded down to whole blocks: 21 bytes give 16, leaving 5 for the last word.
  const std::size_t full = bytes.size() / 8 * 8;
  auto word = [&](std::size_t at, std::size_t n) {
    std::uint64_t m = 0;
    // Reads little-endian on any machine. The cast to unsigned char keeps bytes above 0x7F from
    // being sign-extended over the higher ones.
    for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return m;
  };
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = word(i, 8);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last block holds the 0 to 7 remaining bytes, with the low byte of the length on top. For
  // 21 bytes that is 5 bytes in bits 0 to 39 and the value 21 in bits 56 to 63.
  std::uint64_t last = word(full, bytes.size() - full) | (static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56);
  v3 ^= last;
  sip_round(v0, v1, v2, v3);
  v0 ^= last;
  v2 ^= 0xFF;
  for (int i = 0; i < 3; ++i) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Hashes the path together with device, inode, size and modification time, so a video replaced or
// edited under the same name gets a new folder instead of the old stills. If the file cannot be
// examined, the path alone counts.
std::uint64_t video_identity_hash(std::string_view local_path) {
  struct stat st {};
  const std::string path(local_path);
  if (::stat(path.c_str(), &st) != 0) return video_path_hash(local_path);
  std::string bytes = path;
  bytes.push_back('\xFF');
  const std::int64_t nanoseconds = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // Each value takes exactly 8 bytes, low byte first, so neighbouring fields cannot run into each
  // other.
  for (std::uint64_t v : {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                          static_cast<std::uint64_t>(st.st_size), static_cast<std::uint64_t>(nanoseconds)})
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return video_path_hash(bytes);
}

// Times below 0.5, negative ones included, become 1.0, while 0.5 itself stays. Order is therefore
// not kept: 0.4 lands after 0.6.
double adjusted_time(double requested) { return requested < 0.5 ? 1.0 : requested; }

// The whole second at or before the earliest adjusted time, so the seek skips no wanted frame.
// Times 12.7 and 40 give 12; 0.2 and 12.7 give 1, as 0.2 becomes 1.0; an empty list gives 0.
double batch_seek(const std::vector<double>& times) {
  double first = std::numeric_limits<double>::infinity();
  for (double t : times) first = std::min(first, adjusted_time(t));
  return std::isfinite(first) && first >= 1 ? std::floor(first) : 0.0;
}

namespace {

// The test of one time: the first frame in [start, end), the window the
// still may come from (a frame that is not the first at or after `start`
// has a frame before it at or after `start`).
std::string window_test(double start, double end) {
  // The products act as "and". With a window of 0.3 to 0.5 and frames at 0.28, 0.32 and 0.36, only
  // 0.32 passes, since 0.36 has a predecessor inside the window. For the very first frame `prev_t`
  // is not a number, so its comparison is 0 and the frame may pass.
  return fmt::format("gte(t,{0:.6f})*lt(t,{1:.6f})*not(gte(prev_t,{0:.6f}))", start, end);
}

// The tests joined by "+" as a balanced tree: FFmpeg's expression reader
// refuses a flat sum of a hundred terms, not a nesting this shallow.
std::string sum_of(const std::vector<std::string>& terms, std::size_t from, std::size_t to) {
  // The range must hold at least one term, as an empty one would recurse without end. A hundred
  // terms nest 7 deep.
  if (to - from == 1) return terms[from];
  const std::size_t mid = from + (to - from) / 2;
  return "(" + sum_of(terms, from, mid) + ")+(" + sum_of(terms, mid, to) + ")";
}

}  // namespace

// The window on the time line after the seek, start included and end excluded. Request 12.3 with
// seek 12 gives 0.3 to 0.5. A video with frames further apart than 0.2 s may have none inside;
// such a time is left to `single_screenshot`.
StillWindow still_window(double requested, double seek) {
  const double a = adjusted_time(requested);
  const double start = std::max(a, 0.0);
  const double end = std::max(start + 0.1, a + 0.2);
  return {start - seek, end - seek};
}

std::string batch_filter_graph(const std::vector<double>& times, double seek) {
  std::vector<std::string> terms;
  for (double t : times) {
    const StillWindow w = still_window(t, seek);
    terms.push_back(window_test(w.start, w.end));
  }
  // A constant 0 selects nothing and keeps the term list non-empty for `sum_of`.
  if (terms.empty()) terms.push_back("0");
  // The quotes keep the commas inside the expression from being read as filter separators. The
  // time base of 1/1000 turns frame times into milliseconds, which become the file names.
  // Overlapping windows can sum to 2, but the frame still comes out once.
  return "[0:v]select='" + sum_of(terms, 0, terms.size()) + "',settb=1/1000[shots]";
}

// Hours, minutes and seconds with milliseconds: 3725.5 gives "01:02:05.500". The time must be
// finite and within integer range for the cast; the batch function turns away others beforehand.
std::string seek_text(double requested) {
  double x = adjusted_time(requested);
  auto s = static_cast<std::uint64_t>(x);
  return fmt::format("{:02}:{:02}:{:06.3f}", s / 3600, (s % 3600) / 60, std::fmod(x, 60.0));
}

runtime::Result<std::vector<ScreenshotResult>> generate_batch_screenshots(const shell::App& app,
                                                                          ffmpeg::ToolContext ctx,
                                                                          std::string video_path,
                                                                          std::vector<double> timestamps) {
  if (auto ok = command_utils::require_regular_file(video_path); !ok) return runtime::Err(ok.error());
  if (timestamps.empty()) return std::vector<ScreenshotResult>{};
  if (timestamps.size() > kMaxBatchScreenshots) {
    return runtime::Err(fmt::format("截图时间点过多: {} 个，最多 {} 个", timestamps.size(), kMaxBatchScreenshots));
  }
  if (video_path.rfind("blob:", 0) == 0)
    return runtime::Err("Invalid video path: blob URLs cannot be processed by FFmpeg. Please use a local file path.");
  if (video_path.rfind("data:", 0) == 0)
    return runtime::Err("Invalid video path: data URLs cannot be processed by FFmpeg. Please use a local file path.");
  const std::string local = file_ops::asset_url_to_path(video_path);
  if (auto window = require_content_window(app); !window) return runtime::Err(window.error());
  const fs::path local_path(local);
  if (local.empty() || local_path.filename().empty() || local_path.filename() == "..")
    return runtime::Err("Failed to get video filename");

  const fs::path root = rules::cache_dir_or_temp(file_ops::get_cache_dir(app));
  // The user's own folders only: another user's "screenshots" in a shared
  // cache root is passed over for a private one beside it, so no still of
  // theirs is answered and none of the user's is written where they read it.
  auto stills = file_ops::open_cache_subfolder(root, "screenshots");
  if (!stills) return runtime::Err("Failed to create cache directory: " + stills.error());
  // The name carries the identity hash, so stills of a changed video are looked up in a different
  // folder.
  auto video_folder = platform::open_owned_folder(*stills, fmt::format("video_{}", video_identity_hash(local)),
                                                  platform::Missing::Make);
  if (!video_folder) return runtime::Err("Failed to create cache directory: " + video_folder.error());
  const fs::path folder = video_folder->path();

  std::vector<ScreenshotResult> rows;
  std::vector<double> uncached;
  std::size_t cached = 0;
  for (double t : timestamps) {
    const std::string name = file_ops::screenshot_file_name(t);
    // A time no video reaches (or one that would overflow the seek text).
    if (!std::isfinite(t) || std::fabs(t) > 1e7) {
      rows.push_back(failed_row(t, name, "Invalid timestamp"));
      continue;
    }
    // A file counts as cached only when it is a whole JPEG; a cut one is made again instead of
    // being answered on every later request.
    if (platform::is_own_file(*video_folder, name) && is_complete_jpeg(folder / name)) {
      rows.push_back(ok_row(t, name, folder / name));
      ++cached;
      logging::info(kTarget, "Using cached screenshot for timestamp {:.1f}s", t);
    } else {
      uncached.push_back(t);
    }
  }

  const std::size_t n = uncached.size();
  if (n > 0) {
    // Lives to the end of this block, so the single runs further down can still use it.
    ScratchFolder scratch(folder);
    if (scratch.path().empty()) return runtime::Err("Failed to create cache directory: " + file_ops::os_error_text(errno));
    logging::info(kTarget, "Generating {} screenshots using single FFmpeg command", n);
    logging::info(kTarget, "Starting true batch screenshot generation with single FFmpeg command for {} timestamps", n);
    // The same value must reach the windows, the filter graph and `plan_batch`; otherwise frames
    // would be matched against shifted times.
    const double seek = batch_seek(uncached);
    double last_end = 0;
    // For times 12.3 and 40 with seek 12 the last window ends at 28.2, so the input is read for
    // 29.2 s.
    for (double t : uncached) last_end = std::max(last_end, still_window(t, seek).end);
    std::vector<std::string> args = {"-y"};
    // Placed before "-i", the seek applies to the input and frame times start again near 0, which
    // is why the windows have it subtracted.
    if (seek > 0) args.insert(args.end(), {"-ss", fmt::format("{:.0f}", seek)});
    // Nothing after the last window is kept: the input is read no further
    // (a second more, so the last window's frames are all there).
    args.insert(args.end(), {"-t", fmt::format("{:.3f}", last_end + 1)});
    // "passthrough" keeps each selected frame at its own time, neither repeated nor dropped. With
    // "-frame_pts" and the millisecond time base, "%d" is that time: a frame at 0.32 s becomes
    // "320.jpg", the form `written_frames` reads.
    args.insert(args.end(), {"-i", ffmpeg::local_input_arg(local), "-filter_complex", batch_filter_graph(uncached, seek),
                             "-map", "[shots]", "-fps_mode", "passthrough", "-enc_time_base", "1/1000", "-frame_pts",
                             "1", "-q:v", "2", ffmpeg::output_arg_for_ffmpeg(scratch.path() / "%d.jpg")});
    logging::info(kTarget, "Executing FFmpeg batch screenshot command");
    auto run = ffmpeg::run_ffmpeg_command(ctx, args, "batch_screenshot");
    // Left empty while the batch is usable. Once set, the batch rows are dropped and each uncached
    // time gets its own run.
    std::string batch_message;
    std::vector<ScreenshotResult> batch_rows;
    if (!run) {
      batch_message = "FFmpeg batch error: " + run.error();
    } else {
      const std::vector<Planned> plan = plan_batch(uncached, seek, folder, scratch.path());
      std::size_t ok = 0;
      for (const Planned& p : plan) {
        const bool written = !p.scratch_path.empty();
        // Checked before publishing, so a cut frame does not reach the cache folder.
        if (written && !is_complete_jpeg(p.scratch_path)) {
          batch_rows.push_back(failed_row(p.time, p.filename, std::string(kCutAfterBatch)));
          logging::warn(kTarget, "Screenshot for timestamp {:.1f}s is cut", p.time);
        } else if (!written || !publish(p.scratch_path, p.final_path, p.shared)) {
          batch_rows.push_back(failed_row(p.time, p.filename, "Screenshot file not found after batch generation"));
          logging::warn(kTarget, "Screenshot not generated for timestamp {:.1f}s", p.time);
        } else {
          batch_rows.push_back(ok_row(p.time, p.filename, p.final_path));
          logging::info(kTarget, "Generated screenshot for timestamp {:.1f}s -> {}", p.time, p.filename);
          ++ok;
        }
      }
      logging::info(kTarget, "True batch screenshot generation completed: {} out of {} successful with single FFmpeg process",
                    ok, n);
      // With no still at all the run counts as failed, and the single runs start over from
      // `uncached`.
      if (ok == 0) batch_message = "No screenshots were generated successfully";
    }
    int index = 0;
    if (batch_message.empty()) {
      // Finished rows are kept and the failed ones get one more try by a single run, whose row
      // replaces the failed one.
      for (auto& row : batch_rows)
        rows.push_back(row.success ? std::move(row) : single_screenshot(ctx, local, folder, scratch.path(), row.timestamp, index++));
    } else {
      logging::error(kTarget, "Batch screenshot generation failed: {}", batch_message);
      logging::info(kTarget, "Falling back to individual screenshot generation");
      for (double t : uncached) rows.push_back(single_screenshot(ctx, local, folder, scratch.path(), t, index++));
    }
  }

  // Cached rows were added before generated ones, so they are merged by requested time here. The
  // answer follows time, not the order of the request, and equal times keep their relative order.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ScreenshotResult& a, const ScreenshotResult& b) { return a.timestamp < b.timestamp; });
  const auto successes = std::count_if(rows.begin(), rows.end(), [](const auto& r) { return r.success; });
  logging::info(kTarget, "Batch screenshot generation completed: {} out of {} screenshots (cached: {}, generated: {})",
                successes, timestamps.size(), cached, n);
  return rows;
}

// Accepts one exact spelling of the data: no spaces, no missing padding, no stray bits. All
// symbols are checked first, so the decoding loop can use `symbol_value` without testing for -1.
runtime::Result<std::string> base64_decode_strict(std::string_view text) {
  std::size_t data_len = text.find('=');
  if (data_len == std::string_view::npos) data_len = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Once the first "=" is seen, nothing but "=" may follow.
    bool ok = i < data_len ? symbol_value(c) >= 0 : c == '=';
    if (!ok) return runtime::Err(fmt::format("Invalid symbol {}, offset {}.", c, i));
  }
  // A single leftover symbol carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return runtime::Err(fmt::format("Invalid input length: {}", data_len));
  // Two leftover symbols need "==", three need "=", and a full group needs none; the outer
  // remainder turns 4 into 0 for that case.
  if (text.size() % 4 != 0 || text.size() - data_len != (4 - data_len % 4) % 4) return runtime::Err("Invalid padding");
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < data_len; ++i) {
    // Bits already written out move up and drop off the top; the lowest `count` bits are the ones
    // still waiting. For "QQ==" the two symbols of value 16 give 12 bits: the upper 8 are 0x41,
    // "A", and 4 zero bits remain.
    bits = (bits << 6) | static_cast<std::uint32_t>(symbol_value(static_cast<unsigned char>(text[i])));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  // The leftover bits must be zero, so that two texts cannot decode to the same bytes. "QR=="
  // leaves 0001 and is refused, although its full byte would also be "A".
  if (count > 0 && (bits & ((1u << count) - 1)) != 0) {
    const std::size_t last = data_len - 1;
    const auto c = static_cast<unsigned char>(text[last]);
    const int value = symbol_value(c);
    std::string binary;
    for (int b = 7; b >= 0; --b) binary += ((value >> b) & 1) ? '1' : '0';
    return runtime::Err(fmt::format("Invalid last symbol 0x{:02x} ('{}') at offset {}, decoded as 0b{}.", c,
                                    static_cast<char>(c), last, binary));
  }
  return out;
}

runtime::Result<std::string> save_manual_screenshot(const shell::App& app, std::string data_url,
                                                    std::string file_stem) {
  auto comma = data_url.find(',');
  if (comma == std::string::npos) return runtime::Err(std::string("截图数据格式不对"));
  if (data_url.size() > kMaxDataUrlBytes) return runtime::Err(std::string("截图数据过大"));
  std::string_view header = std::string_view(data_url).substr(0, comma);
  // The extension follows the declared type, with png for anything not listed; the content check
  // below decides only whether the data is a picture.
  std::string_view ext = header.find("image/jpeg") != std::string_view::npos  ? "jpg"
                         : header.find("image/jpg") != std::string_view::npos ? "jpg"
                         : header.find("image/webp") != std::string_view::npos ? "webp"
                                                                                : "png";
  // Trimmed first because the decoder refuses white space; a line break inside the data is still
  // an error.
  auto bytes = base64_decode_strict(text::utf8::trim(std::string_view(data_url).substr(comma + 1)));
  if (!bytes) return runtime::Err("截图数据解码失败: " + bytes.error());
  if (!image_kind(*bytes)) return runtime::Err(std::string("截图数据不是图片"));

  auto folder = file_ops::get_screenshot_dir(app);
  if (!folder) return runtime::Err(folder.error());
  std::error_code ec = platform::make_folders(*folder, platform::kUserFolderMode);
  if (ec) return runtime::Err("创建截图目录失败: " + file_ops::os_error_text(ec));
  const std::string stem = file_ops::sanitize_screenshot_stem(file_stem);
  platform::FileMode mode;
  mode.bits = platform::kUserFileMode;  // the user's pictures, as any program writes them
  mode.no_replace = true;  // a name another writer took meanwhile is never overwritten
  // Tries "name.png", then "name (2).png", "name (3).png" and so on until one is free.
  for (unsigned n = 1;; ++n) {
    const std::string name = n == 1 ? fmt::format("{}.{}", stem, ext) : fmt::format("{} ({}).{}", stem, n, ext);
    const fs::path path = *folder / name;
    struct stat st {};
    // `lstat` does not follow links, so a link whose target is gone still counts as a taken name.
    if (::lstat(path.c_str(), &st) == 0) continue;
    auto failed = platform::replace_file_atomically(path, *bytes, mode);
    if (!failed) return file_ops::path_text(path);
    // Another writer can take the name between the check above and the write. The exclusive mode
    // then reports EEXIST, and the loop goes on to the next number; any other failure ends the
    // call with an error.
    if (std::string_view(failed->step) == "replace" && failed->error == EEXIST) continue;
    return runtime::Err("保存截图失败: " + file_ops::os_error_text(failed->error));
  }
}

}  // namespace app_core::stills
