// Where a yt-dlp run writes, and what it must show before its file counts.
//
// yt-dlp opens every name it writes by path: its ".part", fragments, the
// merger's and the converter's intermediate files, the result. In a folder
// another user can change (/tmp, a shared download folder) any of them can
// be planted (a link swapped in once the name is opened, a file of theirs
// made first). So a run is pointed only inside a private folder beside its
// target (`platform::WorkFolder`): "-o" names a file in its "media" folder,
// so every file yt-dlp makes lies there, and the result takes its final name
// by rename once it passed its check. What a failed, cut or killed run made
// goes with the folder; nothing of it ever stands under a final name.
//
// The check of a media result compares it with the length yt-dlp reported
// for the video before it downloaded ("--print-to-file video:duration"),
// never with the file's own estimate: an MP3 cut by a full disk can carry a
// header that gives the whole length, or one estimated from what is there.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/ffmpeg/context.h"
#include "app_core/yt_dlp/command.h"
#include "platform/work_folder.h"
#include "runtime/result.h"

namespace app_core::yt_dlp {

// The error text when another run downloads to the same target.
inline constexpr std::string_view kTargetBusy = "is already in progress";

class YtdlpWork {
 public:
  // A fresh private folder beside `target`.
  static runtime::Result<YtdlpWork> beside(const std::filesystem::path& target);
  // The one folder of `target`'s downloads: held while this object lives,
  // so a second run to the same target (in this process or another) is
  // refused with an error that ends with `kTargetBusy`. Emptied first (a
  // killed run's leftovers are never continued) and removed at the end.
  // When another user holds that name, a fresh folder is used instead.
  static runtime::Result<YtdlpWork> only_one(const std::filesystem::path& target);

  // The folder yt-dlp writes its media in, and a name inside it.
  std::filesystem::path media_folder() const { return folder_.file("media"); }
  std::filesystem::path media(std::string_view name) const { return media_folder() / name; }
  // "-o" for a file named `name` in the media folder (a yt-dlp template:
  // "%" of the name are escaped, `suffix` is added as it is).
  std::string output_template(std::string_view name, std::string_view suffix = "") const;

  // "--print-to-file" for the file yt-dlp finally wrote and for the length
  // it reported for the video.
  void add_records(YtdlpCommand& cmd) const;
  // The file yt-dlp reported it wrote, when it is a file of the media
  // folder (a path elsewhere is no file of this run's).
  std::optional<std::filesystem::path> reported_file() const;
  // The duration yt-dlp reported, when it gave one.
  std::optional<double> reported_duration() const;

  // Puts the media file `name` at `target` by rename, with the user's mode
  // (`user_file`) or the program's private one.
  runtime::Result<void> put_in_place(const std::filesystem::path& file, const std::filesystem::path& target,
                                     bool user_file) const;

 private:
  explicit YtdlpWork(platform::WorkFolder folder) : folder_(std::move(folder)) {}
  runtime::Result<void> make_media_folder() const;
  platform::WorkFolder folder_;
};

// Whether `file` reads back whole: against the duration yt-dlp reported
// (its container's and its packets' end, within a second and a half and
// half a percent: sites give whole seconds) when there is one, else the
// container's own length against its packets.
runtime::Result<void> check_reported_media(const ffmpeg::ToolContext& tools, const std::filesystem::path& file,
                                           std::optional<double> reported);

// The first line of yt-dlp's report that begins with "ERROR:" (yt-dlp
// reports a failed post-processing step so and can still end well), or none.
std::optional<std::string> reported_error_line(std::string_view report);

}  // namespace app_core::yt_dlp
