// The one walk that judges a program or library before it runs or loads,
// and keeps what it judged open.
//
// A path checked by one lookup and run by another lets another user change
// what runs in between: a link whose chain passes through a folder of
// theirs is re-pointed after the check. So the path is walked component by
// component from "/" (or the working folder), each folder opened without
// following a link at its name (O_PATH | O_NOFOLLOW) and judged on that
// descriptor, each link read (readlinkat) from the folder it stands in and
// judged as an entry of that folder, and the file itself opened in the last
// folder reached. What passes is run or loaded through these descriptors
// (platform::Process::spawn, platform::load_library), never looked up again.
//
// The rule for each entry met: it is this user's or root's, and neither its
// group nor others may write it. A folder that others may write passes
// only when it is sticky (an entry there is renamed or removed by its owner
// alone, as in /tmp) and the entry met in it is ours or root's, except
// where the folder itself is what is judged (a library folder, below).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace platform {

enum class JudgedKind { File, Folder };

// A descriptor that closes with its object.
struct HeldFd {
  int fd = -1;
  HeldFd() = default;
  explicit HeldFd(int f) : fd(f) {}
  HeldFd(HeldFd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  HeldFd& operator=(HeldFd&& other) noexcept;
  HeldFd(const HeldFd&) = delete;
  HeldFd& operator=(const HeldFd&) = delete;
  ~HeldFd();
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

struct JudgedPath {
  // The file (read-only, or O_PATH when it may only be run) or, for
  // `JudgedKind::Folder`, the folder; close-on-exec.
  HeldFd entry;
  // The folder that holds it (O_PATH, close-on-exec) and its name there,
  // never a link.
  HeldFd folder;
  std::string name;
  // The file begins with "#!": its interpreter opens it again by a name.
  // The interpreter its first line names is judged the same way (a refusal
  // names it: "its interpreter /x/sh: …"); the kernel opens it by name.
  bool script = false;
  // Why another user could change it ("/x/bin may be written by every
  // user", "/x/theirs belongs to another user (uid 65534)").
  std::optional<std::string> refusal;
  // The system's error when the walk could not go on (ENOENT, EACCES,
  // ENOTDIR, ELOOP after 40 links): left to the caller's own words.
  int error = 0;

  bool passed() const { return entry.fd >= 0 && !refusal && error == 0; }
};

// Walks `path` (a relative one from `base`, empty: our working folder) and
// judges everything on the way. `JudgedKind::Folder`: the last entry must
// be a folder, and is refused when others may write it, sticky or not.
JudgedPath judge_path(const std::filesystem::path& path, JudgedKind kind = JudgedKind::File,
                      const std::filesystem::path& base = {});

// "/proc/self/fd/<fd>" and a name below it: the open file or folder `fd`
// reached through our descriptor, whatever its name is now.
std::string descriptor_path(int fd, std::string_view below = {});

}  // namespace platform
