// A cookie file named by the interface, made safe to hand to yt-dlp.
//
// yt-dlp writes its cookie jar back to the file it was given. A file inside
// the cookies folder is the system's own and is passed as it is; any other
// file the user chose is copied to a private temporary file (mode 0600),
// which yt-dlp may rewrite and which is removed afterwards, so the user's
// file is only ever read.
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

  // Nothing for a path where nothing exists. Errors for a path that is not a
  // regular file (a folder, a FIFO, a device) or cannot be read.
  static runtime::Result<CookieArg> from_user_path(const std::filesystem::path& cookies_dir,
                                                   const std::string& user_path);
  // A saved cookie file of the cookies folder, passed as it is.
  static CookieArg saved(std::filesystem::path path);
  // A private copy of a saved cookie file, so that yt-dlp's rewrite of its
  // cookie jar leaves the saved file (and its modification time) alone.
  static runtime::Result<CookieArg> copied(const std::filesystem::path& path);

 private:
  std::optional<std::filesystem::path> path_;
  bool temporary_ = false;
};

}  // namespace app_core::yt_dlp
