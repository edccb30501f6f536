/*
 * Claims, marks and clears per-run folders under a shared parent. Clearing removes a folder when
 * its name fits, it belongs to this user, its lock is free, it holds something and it lacks the
 * keep mark. Anything in doubt stays.
 */
#include "platform/run_folders.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/created_files.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

constexpr const char* kKeepMark = ".kept";

bool is_run_folder_name(std::string_view name, std::string_view prefix) {
  // The prefix and exactly six ASCII letters or digits: with "run-", "run-a1B2c3" fits,
  // "run-a1B2c" does not.
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

}  // namespace

runtime::Result<FileLock> claim_run_folder(const fs::path& folder) {
  return FileLock::on_folder(folder, std::chrono::milliseconds(0));
}

void keep_run_folder(const fs::path& folder) { (void)write_new_file(folder / kKeepMark, {}); }

void clear_left_run_folders(const fs::path& parent, std::string_view prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_run_folder_name(path.filename().string(), prefix)) continue;
    // Never through a link, and only a folder of ours.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    std::error_code inner;
    // The lock is tried without waiting, so a folder locked elsewhere is skipped. It is held until
    // the close below, after the removal.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && !fs::is_empty(path, inner) && !inner &&
        !fs::exists(path / kKeepMark, inner))
      fs::remove_all(path, inner);
    ::close(fd);
  }
}

}  // namespace platform
