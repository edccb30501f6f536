// Local extraction: a video link's subtitles, else its audio track, fetched
// on this machine with the yt-dlp that the windowed face installed
// (`<application data>/libs/yt-dlp`, Deno beside it) and the site cookies
// saved there (`<application data>/cookies/<platform>.txt`).
//
// Every run works in a private folder of its own under the extraction
// folder and takes its file by the run's exact stem, so no file of an
// earlier run is ever read; the subtitle folder is removed when the run
// ends, the audio folder once the caller is done with the file. Every
// yt-dlp run has a time limit and is killed with its whole process tree.
// The link always follows "--", so it can never act as an option.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/file_lock.h"
#include "app_core/yt_dlp/records.h"

namespace app_core::cli_mode {

struct LocalExtractError {
  enum class Kind { NotInstalled, NeedsAuth, Failed };
  Kind kind = Kind::Failed;
  std::string message;
  // What the user reads (several lines for a sign-in).
  std::string display() const;
};

// The extracted MP3. Its folder belongs to this run; `remove_run_folder`
// deletes it.
struct LocalAudio {
  std::filesystem::path path;
  std::filesystem::path run_folder;
  // Held while the folder is this run's (platform/run_folders.h).
  std::shared_ptr<platform::FileLock> run_folder_lock;
  // The account got only a preview: (preview seconds, full seconds).
  std::optional<std::pair<double, double>> preview;
};
void remove_run_folder(const LocalAudio& audio);

using LocalSubtitles = std::vector<yt_dlp::SubtitleEntry>;
using LocalExtractResult = std::variant<LocalSubtitles, LocalAudio, LocalExtractError>;

struct LocalTools {
  std::filesystem::path app_data_dir;    // libs/ and cookies/ live here
  std::filesystem::path subtitle_root;   // runs' folders for subtitles
  std::filesystem::path audio_root;      // runs' folders for audio
  std::chrono::milliseconds ytdlp_timeout{std::chrono::minutes(30)};

  // The command line's folders; VELMORA_CLI_YTDLP_TIMEOUT_MS shortens the
  // limit. Nothing when the folders cannot be determined.
  static std::optional<LocalTools> for_command_line();
};

// yt-dlp in libs/ when it is an executable regular file (links followed).
std::optional<std::filesystem::path> local_ytdlp_path(const std::filesystem::path& app_data_dir);
// The saved cookie file of the link's platform, when there is one.
std::optional<std::filesystem::path> cookies_file_for_url(const std::filesystem::path& app_data_dir,
                                                          std::string_view url);

// The last line of yt-dlp's output holding "ERROR" or "error", trimmed;
// "local extraction failed" when none does. "\r\n" counts as a line end.
std::string ytdlp_error_summary(std::string_view output);
// Whether an error line of yt-dlp's output names a sign-in need: one of the
// markers as whole words (ASCII case ignored), not any substring.
bool needs_auth_error(std::string_view output);

// The two jobs; each blocks until its children have ended.
std::variant<LocalSubtitles, LocalExtractError> extract_subtitles_local(const LocalTools& tools,
                                                                        const std::filesystem::path& ytdlp,
                                                                        const std::string& url);
std::variant<LocalAudio, LocalExtractError> extract_audio_local(const LocalTools& tools,
                                                                const std::filesystem::path& ytdlp,
                                                                const std::string& url);

// Subtitles first, the audio only when none came for a reason other than a
// sign-in; both jobs on the runtime's blocking pool, one after the other.
LocalExtractResult run_local_extraction(const LocalTools& tools, const std::string& url);

}  // namespace app_core::cli_mode
