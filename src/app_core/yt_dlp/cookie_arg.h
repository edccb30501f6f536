// The cookie file of one yt-dlp run.
//
// yt-dlp writes its cookie jar back to the file given to "--cookies": the
// site's new cookies, its own header, "#HttpOnly_" lines, a new modification
// time. So yt-dlp never gets a file of ours or of the user's: every run gets
// a private copy (mode 0600, in a private 0700 folder under the temporary
// folder) that is removed with this object, and the saved sign-in changes
// only when the user's sign-in does. A copy of a file without the Netscape
// header line (which yt-dlp refuses) gets the header in front.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/result.h"

namespace app_core::yt_dlp {

class CookieArg {
 public:
  CookieArg() = default;
  CookieArg(CookieArg&&) noexcept;
  CookieArg& operator=(CookieArg&&) noexcept;
  ~CookieArg();

  // The file for "--cookies"; none when no cookie file goes with the run.
  const std::optional<std::filesystem::path>& path() const { return path_; }

  // A private copy of `path`. Errors for a path that is not a regular file
  // (a folder, a FIFO, a device) or cannot be read.
  static runtime::Result<CookieArg> copied(const std::filesystem::path& path);
  // A private copy of a cookie file the interface names; nothing for an
  // empty path or a path where nothing exists.
  static runtime::Result<CookieArg> from_user_path(const std::string& user_path);
  // A private copy of a saved cookie file, nothing without one. A saved
  // file that cannot be copied (a folder in its place, no permission) is
  // logged and left out: the run goes on without cookies.
  static CookieArg from_saved(const std::optional<std::filesystem::path>& saved);

 private:
  std::optional<std::filesystem::path> path_;
  std::filesystem::path folder_;  // the private folder holding the copy
};

}  // namespace app_core::yt_dlp
