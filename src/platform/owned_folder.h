// Folders and files the program finds already there, and uses only when no
// other user made them or can change them.
//
// A cache root the user chose in a shared folder, the working folder a
// command runs in, the temporary folder: another local user may have made
// the names the program is about to use ("playback", "resources/fonts",
// ".cursor/rules", "co.velmora.desktop-1000") before it, as folders of
// theirs that they can fill, empty or swap, or as links. So each folder on
// the way is opened by one name at a time, never through a link, and judged
// on the open descriptor before anything in it is read or written:
//
//   - a folder of this user's passes (its mode is the user's business);
//   - one of root's passes when neither its group nor others may write it;
//   - anything else (another user's folder, a link, a root folder that
//     everyone may write) is refused, with a reason that names it:
//     "/shared/playback belongs to another user (uid 65534)".
//
// The program's own folders in such a place (a cache's sub-folders, the
// runtime folder's fallback) are not given up to whoever came first: a name
// another user took is skipped for a private one beside it, found again by
// every later run (`own_folder_or_beside`). What the program finds in its
// folders (a cached sound, a playback copy, a still) is used only when it
// is this user's own regular file (`is_own_file`).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/created_files.h"
#include "runtime/result.h"

namespace platform {

// An open folder and the path it was reached by; closed with the object.
class OwnedFolder {
 public:
  OwnedFolder() = default;
  OwnedFolder(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  OwnedFolder(OwnedFolder&& other) noexcept;
  OwnedFolder& operator=(OwnedFolder&& other) noexcept;
  OwnedFolder(const OwnedFolder&) = delete;
  OwnedFolder& operator=(const OwnedFolder&) = delete;
  ~OwnedFolder();

  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // The path of `name` in this folder.
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Why the folder `st` describes could have been made or be changed by
// another user, or none when it is this user's, or root's and writable by
// neither its group nor others. `shown` names it in the reason.
std::optional<std::string> why_not_owned_folder(const struct stat& st, const std::filesystem::path& shown);

// Opens the folder `path` (links on its way followed: a place the user
// named or the program's own base), with no judgement of its owner: the
// start of a walk below it.
runtime::Result<OwnedFolder> open_base_folder(const std::filesystem::path& path);

enum class Missing { Fail, Make };

// Opens `name` (one name, no "/") in `parent` without following a link at
// it, making it with `mode` when it is missing and `missing` is `Make`, and
// keeps it only when `why_not_owned_folder` finds nothing. Errors name the
// folder: "<path>: No such file or directory", "<path> is a link",
// "<path> is not a folder", or the reason above.
runtime::Result<OwnedFolder> open_owned_folder(const OwnedFolder& parent, const std::string& name, Missing missing,
                                               mode_t mode = kPrivateFolderMode);

// The program's own folder `name` in `parent`, or a private one beside it
// when another user took the name first. The names tried, in this order,
// are `name` and then `name` followed by ".2" to ".16"; the first that is a
// folder of this user's (root's does not do: the program writes there) is
// taken, and only when none is does `Make` make the first free one (0700).
// Looking for an existing one first keeps every run on the same folder even
// after the other user removed theirs. Group and others lose their bits on
// the folder taken (what an earlier version made with the umask's modes).
// Error when every name is taken by someone else, or none exists (`Fail`):
// "no folder of this user's at <parent>/<name>: <reason for the first>".
runtime::Result<OwnedFolder> own_folder_or_beside(const OwnedFolder& parent, const std::string& name, Missing missing);

// Opens the absolute folder `path` after resolving its links once, then
// walking the resolved path from "/" one name at a time without following a
// link, so that the path it answers (`path()`, the resolved one) leads to
// the folder that was judged for as long as no one but this user and root
// changes it: every folder above must be this user's or root's and
// writable by neither group nor others unless it is sticky (there only an
// entry's owner renames it), and the folder itself must be this user's or
// root's and writable by neither group nor others, sticky or not (anyone
// could add to it). For a folder handed to another program by name.
runtime::Result<OwnedFolder> open_unchangeable_folder(const std::filesystem::path& path);

// Why another user could have put the file `name` in `folder` or change it
// (for a file handed to another program, in a folder from
// `open_unchangeable_folder`), or none when it is a regular file, not a
// link, of this user's or root's that neither group nor others may write.
std::optional<std::string> why_others_can_change_file(const OwnedFolder& folder, const std::string& name);

// Whether `name` in `folder` is this user's own file, as a cached result
// must be before it is answered: a regular file (not a link), this user's,
// with one name (a hard link may be another user's way to it), and writable
// by neither its group nor others, unless the folder lets neither of them
// in (a private folder's files keep the umask's modes harmlessly).
bool is_own_file(const OwnedFolder& folder, const std::string& name);
// The same for a path: the entry and the folder it is in, links not followed.
bool is_own_file(const std::filesystem::path& path);

// Writes `bytes` whole to `name` in `folder` under a fresh temporary name,
// flushes it and renames it over `name`: never through a link (a link at
// `name` is replaced, not followed), never half-written. 0 or the errno of
// the failed step; on failure nothing is left behind and `name` is as it was.
int replace_file_in(const OwnedFolder& folder, const std::string& name, std::string_view bytes,
                    mode_t mode = kPrivateFileMode);

}  // namespace platform
