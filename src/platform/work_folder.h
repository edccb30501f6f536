// Private folders beside a target, where files are made before they take
// their final name.
//
// A partial file written by name in a folder other users can change (/tmp,
// a shared download folder) can be planted: another user makes the name
// first, or swaps a link in once the program opened it, and the program or
// its child (FFmpeg and yt-dlp open what they are given by name) writes
// through it into a file of the user's, or leaves the result in the other
// user's file. So every such file is made inside a folder of our own,
// ".<hint>.velmora-XXXXXX" in the target's folder (the final rename stays on
// one file system), mode 0700 whatever the umask: nobody else can enter it,
// so no name inside it can be planted, and a child is pointed only inside
// it. The result takes its final name by rename, with the mode the caller
// names: the user's (`user_file_mode`) for what the user keeps, private for
// the program's own caches.
//
//   auto work = platform::WorkFolder::beside(target);        // before anything is written
//   ... FFmpeg writes work->file("out.mp4") ...                // "/proc/<pid>/fd/<n>/out.mp4"
//   work->put_in_place("out.mp4", target, {.mode = platform::user_file_mode()});
//
// A folder is held (flock) while its object lives; a folder of the same form
// that a killed run left is cleared by the next run for the same target
// (run_folders.h), and a folder for a resume keeps one stable name, checked
// before reuse.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/created_files.h"
#include "runtime/result.h"

namespace platform {

// The mode a file the user keeps gets, as any program's new file would:
// 0666 without the umask's bits.
mode_t user_file_mode();

// Removes everything inside the open folder `dir_fd`, never following a
// link (a link is removed as a name); the folder itself stays.
void remove_folder_contents(int dir_fd);

// The error text when the file to put in place is missing or empty.
inline constexpr std::string_view kNothingWrittenText = "nothing was written";
// The end of `for_resume`'s error while another run holds the folder: the
// caller tells a second download of one target from a refused folder by it.
inline constexpr std::string_view kFolderInUseText = "another run is using it";

class WorkFolder {
 public:
  // A fresh folder, removed with its contents when the object goes.
  static runtime::Result<WorkFolder> beside(const std::filesystem::path& target);
  // The folder for a part a later run continues: ".<hint>.velmora-part"
  // beside `target`, the same name every time. Made when absent; reused
  // only when it is a real folder (not a link) of this user's with mode 0700
  // exactly. Anything else at that name is refused, never entered or
  // removed (it may be another user's): the caller then works without a
  // resume in a fresh folder. Refused too while another run holds it. Kept
  // when the object goes, unless `discard` was called.
  static runtime::Result<WorkFolder> for_resume(const std::filesystem::path& target);

  WorkFolder(WorkFolder&& other) noexcept;
  WorkFolder& operator=(WorkFolder&&) = delete;
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder();

  // A fresh folder "<prefix>XXXXXX" in the temporary folder ($TMPDIR, else
  // /tmp), for work that has no target beside which to lie; removed with
  // its contents when the object goes. The folders of that prefix that
  // killed runs left there go first (their lock is free: leftovers.h), so
  // what a run wrote there (a copy of the user's cookies) outlives it only
  // until the next run.
  static runtime::Result<WorkFolder> in_temporary_folder(std::string_view prefix);
  // The same, "<prefix>XXXXXX" straight in `parent` (a cache folder, a
  // stills folder), for work whose files move into place beside it.
  static runtime::Result<WorkFolder> in_folder(const std::filesystem::path& parent, std::string_view prefix);
  // Takes a folder the caller made private and holds open (`fd`, with its
  // flock): "<prefix>XXXXXX" from mkdtemp in the temporary folder. Removed
  // with its contents when the object goes.
  static WorkFolder hold(std::filesystem::path path, int fd) { return WorkFolder(std::move(path), fd, false); }

  // The folder's name in its parent, to show in a message. Never a way in:
  // another user may have renamed the folder away and put theirs at that
  // name (a source test keeps it inside messages).
  const std::filesystem::path& shown() const { return path_; }
  // The folder reached through the descriptor held: "/proc/<pid>/fd/<n>",
  // this process's own, so that a child and the children it starts
  // (yt-dlp's FFmpeg inherits none of our descriptors) reach it too. Another
  // user who renames the folder away and puts one of theirs at its name
  // changes nothing here. Valid while this object and this process live.
  std::filesystem::path held() const;
  // A name inside the folder, through `held()`: every file of the folder,
  // ours and a child's, is opened by such a name.
  std::filesystem::path file(std::string_view name) const { return held() / name; }
  // The descriptor held, for a child that must hold the folder itself
  // because it may outlive this process (`SpawnOptions::handed_fd`), when
  // the names of `held()` no longer resolve. Stays this object's.
  int descriptor() const { return fd_; }
  // A name inside the folder for a child handed its descriptor at
  // `number`: "/dev/fd/<number>/<name>", through the child's own copy.
  static std::filesystem::path handed_file(int number, std::string_view name) {
    return std::filesystem::path("/dev/fd/" + std::to_string(number)) / name;
  }
  // Writes `bytes` as the file `name` of the folder (0600, created or
  // truncated), opened through the descriptor and never through a link.
  std::error_code write_file(std::string_view name, std::string_view bytes) const;

  struct Placement {
    mode_t mode = kPrivateFileMode;  // applied exactly
    bool replace = true;             // false: only where nothing is at the target
    bool allow_empty = false;
  };
  // Renames the file `name` of this folder to `target`. Refused when it is
  // missing or empty (`kNothingWrittenText`), or is not a regular file of
  // this user's with a single link; the system's text with its number when
  // the rename fails ("Read-only file system (os error 30)")
  // (EEXIST when `replace` is false and the target exists).
  runtime::Result<void> put_in_place(std::string_view name, const std::filesystem::path& target,
                                     Placement how) const;

  // Removes the folder now when it is empty and its name is still this
  // folder (the object stays, holding it).
  void remove_if_empty() const;
  // The folder stays, whatever happens to this object.
  void keep() { keep_ = true; }
  // The folder goes with this object, even one made for a resume.
  void discard() { keep_ = false; }

 private:
  WorkFolder(std::filesystem::path path, int fd, bool keep) : path_(std::move(path)), fd_(fd), keep_(keep) {}
  std::filesystem::path path_;
  int fd_ = -1;  // open on the folder, flock held
  bool keep_ = false;
};

}  // namespace platform
