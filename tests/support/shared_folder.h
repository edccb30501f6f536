// The shared folders a road may be pointed into, where another local user
// (other_user.h) can make the names the program is about to use before it:
// a folder everyone may write that is not sticky (the kernel's link
// protections never apply there), a sticky one like /tmp, and one the other
// user's group may write (a team folder). Roads are tried in each, under
// each of the umasks users have.
//
//   for (const auto& kind : test_support::kSharedKinds)
//     for (mode_t mask : test_support::kUmasks) {
//       test_support::SharedFolder shared(kind);
//       ASSERT_TRUE(test_support::other_user_makes_folders(shared.path() / "playback"));
//       ...
//     }
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/other_user.h"

namespace test_support {

struct SharedKind {
  const char* name;
  mode_t mode;
  gid_t group;  // the folder's group
};
inline constexpr SharedKind kSharedKinds[] = {
    {"0777, not sticky", 0777, 0},
    {"1777, sticky", 01777, 0},
    {"0770, the other user's group", 0770, kOtherUid},
};
inline constexpr mode_t kUmasks[] = {000, 002, 022};

// Each kind once, each under another umask: what the heavier roads try.
struct SharedCase {
  SharedKind kind;
  mode_t umask;
  std::string name() const { return std::string(kind.name) + ", umask " + std::to_string(umask); }
};
inline constexpr SharedCase kSharedCases[] = {{kSharedKinds[0], 000}, {kSharedKinds[1], 022}, {kSharedKinds[2], 002}};

// Defined below; the folder offers a copy and calls it.
inline bool other_user_plants(const std::filesystem::path& source, const std::filesystem::path& target);

// A folder of `kind`, root's (or this user's), in a folder every user may
// pass through; removed with everything in it. Made for one of
// kSharedCases, its umask holds while the folder lives:
//
//   for (const auto& c : test_support::kSharedCases) {
//     SCOPED_TRACE(c.name());
//     test_support::SharedFolder shared(c);
//     ASSERT_TRUE(shared.other_user_plants(theirs, shared / "subtitles" / "a.srt"));
//     ...
//   }
class SharedFolder {
 public:
  explicit SharedFolder(const SharedKind& kind) : path_(base_.path() / "shared") {
    std::filesystem::create_directory(path_);
    (void)::chown(path_.c_str(), ::geteuid(), kind.group);
    ::chmod(path_.c_str(), kind.mode);
  }
  explicit SharedFolder(const SharedCase& c) : SharedFolder(c.kind) { umask_.emplace(c.umask); }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  // A file every user may read, outside the shared folder, for the other
  // user to copy from.
  std::filesystem::path offer(const std::filesystem::path& source) const {
    const auto copy = base_.path() / ("offered-" + source.filename().string());
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    ::chmod(copy.c_str(), 0644);
    return copy;
  }
  // The other user puts a copy of `source` (offered as above) at `target`
  // in the shared folder, making its folders first.
  bool other_user_plants(const std::filesystem::path& source, const std::filesystem::path& target) const {
    return test_support::other_user_plants(offer(source), target);
  }

 private:
  PassableDir base_;
  std::filesystem::path path_;
  std::optional<ScopedUmask> umask_;
};

// The other user makes `folder` and each missing folder above it below an
// existing one, each 0777 (whatever their umask).
inline bool other_user_makes_folders(const std::filesystem::path& folder) {
  if (std::filesystem::exists(folder)) return true;
  if (!other_user_makes_folders(folder.parent_path())) return false;
  return run_as_other_user({"mkdir", "-m", "777", folder.string()}).status.success();
}

// The other user puts a 0666 copy of `source` (readable by every user: see
// `SharedFolder::offer`) at `target`, making its folders first.
inline bool other_user_plants(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (!other_user_makes_folders(target.parent_path())) return false;
  return run_as_other_user({"install", "-m", "666", source.string(), target.string()}).status.success();
}

// The owner of `path` (links not followed), or -1.
inline long owner_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_uid) : -1;
}

}  // namespace test_support
