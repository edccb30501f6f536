/*
 * Sets up the private folder of a yt-dlp run, builds the arguments that keep its output there and
 * reads back what it reported. The object holds the folder from `beside` or `only_one` on.
 * `add_records` has to go into the command before the run, because `reported_file` and
 * `reported_duration` read the two text files it names. The duration then feeds
 * `check_reported_media`, and `put_in_place` moves the file out under its final name.
 */
#include "app_core/yt_dlp/work_output.h"

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app_core/ffmpeg/output_check.h"
#include "app_core/yt_dlp/url_helpers.h"
#include "platform/created_files.h"
#include "runtime/log.h"
#include "text/lines.h"
#include "text/utf8.h"

namespace app_core::yt_dlp {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "app_core::yt_dlp::download";
constexpr std::string_view kWrittenRecord = "written.txt";
constexpr std::string_view kDurationRecord = "duration.txt";

// The last line of a record yt-dlp appended to, not empty.
std::optional<std::string> last_record_line(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string whole = text::utf8::lossy(text.str());
  std::optional<std::string> last;
  // Blank lines are passed over, and the line is kept untrimmed, since a file name may end in a
  // space; `reported_duration` trims its own.
  for (auto line : text::split_lines(whole))
    if (!text::utf8::trim(line).empty()) last = std::string(line);
  return last;
}

}  // namespace

runtime::Result<YtdlpWork> YtdlpWork::beside(const fs::path& target) {
  auto folder = platform::WorkFolder::beside(target);
  if (!folder) return runtime::Err(folder.error());
  YtdlpWork work(std::move(*folder));
  if (auto made = work.make_media_folder(); !made) return runtime::Err(made.error());
  return work;
}

runtime::Result<YtdlpWork> YtdlpWork::only_one(const fs::path& target) {
  auto folder = platform::WorkFolder::for_resume(target);
  if (!folder) {
    // Held by a run of ours: refused. Anything else at that name (another
    // user's) is never entered: the download goes on in a fresh folder.
    if (folder.error().ends_with(platform::kFolderInUseText))
      return runtime::Err("a download to " + text::utf8::lossy(target.native()) + " " + std::string(kTargetBusy));
    logging::warn(kTarget, "[yt-dlp] {}; downloading in a fresh folder", folder.error());
    return beside(target);
  }
  // Never continued: whatever a killed run left goes first.
  folder->discard();
  // Errors while emptying are not reported here. A "media" entry that survives makes the `mkdir`
  // in `make_media_folder` fail, so old media is not picked up.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder->held(), ec)) {
    std::error_code rec;
    fs::remove_all(entry.path(), rec);
  }
  YtdlpWork work(std::move(*folder));
  if (auto made = work.make_media_folder(); !made) return runtime::Err(made.error());
  return work;
}

runtime::Result<void> YtdlpWork::make_media_folder() const {
  // Plain `mkdir` fails when the name exists, where `create_directory` would accept a folder
  // already there, and it sets the mode at creation.
  if (::mkdir(media_folder().c_str(), platform::kPrivateFolderMode) != 0)
    return runtime::Err(std::string(std::strerror(errno)));
  return {};
}

std::string YtdlpWork::output_template(std::string_view name, std::string_view suffix) const {
  // Only the path is escaped: a suffix such as ".%(ext)s" must stay a field for yt-dlp to fill in.
  return escape_output_template(media(name).string()) + std::string(suffix);
}

void YtdlpWork::add_records(YtdlpCommand& cmd) const {
  // The file argument is itself a yt-dlp template, so a "%" in the folder's path has to be escaped
  // here too.
  cmd.arg("--print-to-file").arg("video:duration").arg(escape_output_template(folder_.file(kDurationRecord).string()));
  cmd.arg("--print-to-file").arg("after_move:filepath").arg(escape_output_template(folder_.file(kWrittenRecord).string()));
}

std::optional<fs::path> YtdlpWork::reported_file() const {
  auto line = last_record_line(folder_.file(kWrittenRecord));
  if (!line) return std::nullopt;
  const fs::path file = fs::path(*line).lexically_normal();
  // Normalising first folds "media/../a.mp3" to a path whose parent is no longer the media folder.
  // A path ending in "media/" has the right parent but an empty file name, hence the second test.
  if (file.parent_path() != media_folder().lexically_normal() || file.filename().empty()) {
    logging::warn(kTarget, "[yt-dlp] reported a file outside its folder: {}", *line);
    return std::nullopt;
  }
  return file;
}

std::optional<double> YtdlpWork::reported_duration() const {
  auto line = last_record_line(folder_.file(kDurationRecord));
  if (!line) return std::nullopt;
  const std::string_view text = text::utf8::trim(*line);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be one number: "NA" does not parse and "12.5s" leaves a rest. "inf" and
  // "nan" do parse, so `isfinite` turns them away.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

runtime::Result<void> YtdlpWork::put_in_place(const fs::path& file, const fs::path& target, bool user_file) const {
  // Only the last part of `file` is used; the source is looked up in the media folder whatever
  // folder `file` names.
  const std::string inside = (fs::path("media") / file.filename()).string();
  return folder_.put_in_place(inside, target,
                              {.mode = user_file ? platform::user_file_mode() : platform::kPrivateFileMode});
}

runtime::Result<void> check_reported_media(const ffmpeg::ToolContext& tools, const fs::path& file,
                                           std::optional<double> reported) {
  if (!reported) return ffmpeg::check_written_media(tools, file, ffmpeg::ExpectedMedia::any());
  auto expected = ffmpeg::ExpectedMedia::lasting(*reported, 1.5, 0.005);
  if (auto whole = ffmpeg::check_written_media(tools, file, expected); !whole) {
    // The length asked is the site's, not ours: say whose.
    std::string why = whole.error();
    // " asked" is 6 characters: an error ending in "212 s asked" would end in "212 s yt-dlp
    // reported". Other errors pass unchanged.
    if (why.ends_with(" asked")) why.replace(why.size() - 6, 6, " yt-dlp reported");
    return runtime::Err(why);
  }
  return {};
}

std::optional<std::string> reported_error_line(std::string_view report) {
  for (auto line : text::split_lines(report)) {
    const std::string_view trimmed = text::utf8::trim(line);
    if (trimmed.starts_with("ERROR:")) return std::string(trimmed);
  }
  return std::nullopt;
}

}  // namespace app_core::yt_dlp
