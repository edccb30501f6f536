// What a killed run leaves, and the one sweep that later runs make of it.
//
// Every temporary name a run makes carries a mark by which a later start
// knows it, and tells a live run's from a gone one's by a lock the run
// holds (flock on the folder, from before anything is written in it until
// the folder is gone):
//
//   mark                                where                      made by
//   "velmora-cookies-XXXXXX/"           the temporary folder       cookie copies for yt-dlp
//   "velmora-ytdlp-XXXXXX/"             the temporary folder       a run's link and proxy files
//   "velmora-cookie-import-XXXXXX/"     the temporary folder       a browser's whole cookie jar
//   "velmora-thumbnail-XXXXXX/"         the temporary folder       a still of a video
//   "velmora-inputs-XXXXXX/"            the temporary folder       lists naming network sources
//   ".<name>.velmora-XXXXXX/"           beside the target          work folders (work_folder.h)
//   ".<name>.velmora-part/"             beside the target          resumable parts (work_folder.h)
//   ".<name>.velmora-pair-XXXXXX/"      the note's folder          a note published with its subtitles
//   ".<name>.<pid>-<n>.velmora-tmp"     beside the target          single atomic writes (atomic_file.h)
//
// A folder is removed only when it is a real folder (never a link) of this
// user's with mode 0700 and its lock is free; an empty one is taken only
// once it is a minute old (a run may be between its mkdtemp and its lock).
// A temporary file holds no lock: it is removed when the process its name
// names is gone, or after an hour (no single write takes that long).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string_view>

#include <sys/types.h>

namespace platform {

// "<prefix>XXXXXX" (six letters or digits: the mkdtemp form).
bool is_temp_folder_name(std::string_view name, std::string_view prefix);
// ".<name>.velmora-XXXXXX".
bool is_work_folder_name(std::string_view name);
// ".<name>.velmora-part".
bool is_part_folder_name(std::string_view name);

// How long a free resumable part is kept for a retry of its download.
inline constexpr std::chrono::hours kPartKeptFor{24 * 7};
// The file a resumable part holds while its download can go on.
inline constexpr std::string_view kResumablePartName = "download.part";

// A folder named `name` in the open folder `parent_fd`, opened when it is
// a left folder as above: ours, 0700, not a link, its lock free (taken
// now, held by the descriptor). -1 otherwise.
int open_left_folder(int parent_fd, const char* name);
// Removes the folder `name` (open as `fd`, which is closed) with everything
// in it, never following a link, while the name is still that folder.
void remove_left_folder(int parent_fd, const char* name, int fd);

// Whether the process `pid` is gone from this machine.
bool process_gone(pid_t pid);

// One folder swept: every left work folder, every left yt-dlp part and
// every resumable part free for longer than `kPartKeptFor`, and the
// temporary files of gone runs. Answers how many names went.
std::size_t sweep_work_leftovers(const std::filesystem::path& folder);

// The temporary folder swept of the left folders named by `prefixes`.
std::size_t sweep_temp_leftovers(const std::filesystem::path& folder,
                                 std::initializer_list<std::string_view> prefixes);

// The temporary files of single writes in `folder` whose run is gone.
std::size_t sweep_temp_files(const std::filesystem::path& folder);

// The marks of the private folders runs make in the temporary folder.
inline constexpr std::string_view kCookieCopyMark = "velmora-cookies-";
inline constexpr std::string_view kRunFileMark = "velmora-ytdlp-";
inline constexpr std::string_view kCookieImportMark = "velmora-cookie-import-";
inline constexpr std::string_view kThumbnailMark = "velmora-thumbnail-";
inline constexpr std::string_view kInputListMark = "velmora-inputs-";

// The temporary folder swept of every left folder of the marks above. A
// run's own folder there comes from `WorkFolder::in_temporary_folder`
// (work_folder.h), which sweeps its mark first and holds the folder open.
std::size_t sweep_temp_folder();

}  // namespace platform
