// The cookie file of one yt-dlp run.
//
// yt-dlp writes its cookie jar back to the file given to "--cookies": the
// site's new cookies, its own header, "#HttpOnly_" lines, a new modification
// time. So yt-dlp never gets a file of ours or of the user's: every run gets
// a private copy (mode 0600, in a private 0700 folder under the temporary
// folder) that is removed with this object, and the saved sign-in changes
// only when the user's sign-in does. A copy of a file without the Netscape
// header line (which yt-dlp refuses) gets the header in front.
//
// The proxy of a run (`ProxyArg`) is kept off yt-dlp's command line, which
// every local user can read in /proc/<pid>/cmdline: a proxy address may hold
// a user name and password. yt-dlp reads it from a private configuration
// file (0600, in a private 0700 folder, removed with the object) that
// "--config-locations" names.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/leftovers.h"
#include "platform/work_folder.h"
#include "runtime/result.h"

namespace app_core::yt_dlp {

struct YtdlpCommand;

// A file of one run in a private folder of its own in the temporary
// folder, removed with the object (a move hands both over). The folder is
// held open and locked (platform::WorkFolder) from before its file is
// written until it is gone: a later start removes the folders of runs that
// were killed, never a live run's (platform/leftovers.h). The file is
// written, and named to yt-dlp, through the held descriptor
// ("/proc/<pid>/fd/<n>/cookies.txt"): another user who renames the folder
// away in a temporary folder they may write, and puts one of theirs at its
// name, gets nothing written into theirs and hands yt-dlp nothing of theirs.
class PrivateRunFile {
 public:
  PrivateRunFile() = default;
  PrivateRunFile(PrivateRunFile&&) noexcept;
  PrivateRunFile& operator=(PrivateRunFile&&) noexcept;
  ~PrivateRunFile();

  // The file; none when no file goes with the run.
  const std::optional<std::filesystem::path>& path() const { return path_; }

 protected:
  // `text` as the file `name` of a new private folder of the mark `prefix`;
  // the error names the cause.
  runtime::Result<void> write(std::string_view prefix, std::string_view name, std::string_view text);

 private:
  std::optional<std::filesystem::path> path_;
  std::unique_ptr<platform::WorkFolder> folder_;  // the held folder holding it
};

// The marks of these folders in the temporary folder.
inline constexpr std::string_view kCookieCopyPrefix = platform::kCookieCopyMark;
inline constexpr std::string_view kRunFilePrefix = platform::kRunFileMark;

// Removes the folders that killed runs left in the temporary folder (every
// mark of platform/leftovers.h).
void sweep_left_run_files();

// The file for "--cookies".
class CookieArg : public PrivateRunFile {
 public:

  // A private copy of `path`, read by `net::read_cookie_file`. Errors for a
  // path that is not a regular file (a folder, a FIFO, a device), is longer
  // than a cookie file can be, is not UTF-8 or cannot be read.
  static runtime::Result<CookieArg> copied(const std::filesystem::path& path);
  // A private copy of a cookie file the interface names; nothing for an
  // empty path or a path where nothing exists.
  static runtime::Result<CookieArg> from_user_path(const std::string& user_path);
  // A private copy of a saved cookie file, nothing without one. A saved
  // file that cannot be copied (a folder in its place, no permission) is
  // logged and left out: the run goes on without cookies.
  static CookieArg from_saved(const std::optional<std::filesystem::path>& saved);
};

// A link in a file of its own, for "--batch-file".
class LinkArg : public PrivateRunFile {
 public:
  // The file holding `url` as its one line; no file for a link with a
  // control character (a line break would make it two links) or when the
  // file cannot be written (logged).
  static LinkArg holding(std::string_view url);
  // Whether `url` is one line (no control character): what a batch file can hold.
  static bool fits_one_line(std::string_view url);
};

class ProxyArg : public PrivateRunFile {
 public:

  // The configuration file holding "--proxy <proxy>"; nothing without a
  // proxy. A file that cannot be written is logged and the run goes on
  // without the proxy, as on a first attempt.
  static ProxyArg for_proxy(const std::optional<std::string>& proxy);
  // "--config-locations" and the file into `cmd`, before the link when it
  // is already there; nothing without a file.
  void add_to(YtdlpCommand& cmd) const;
};

}  // namespace app_core::yt_dlp
