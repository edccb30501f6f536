// Another local user for the tests: uid and gid 65534 ("nobody"), no
// groups, through setpriv. Only a process running as root can switch users;
// tests skip (with the reason) elsewhere.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/path_search.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace test_support {

inline constexpr uid_t kOtherUid = 65534;

// Why the other user is not available here, or empty when it is.
inline std::string other_user_unavailable() {
  if (::geteuid() != 0) return "switching to another user needs root";
  if (!platform::find_program_on_path("setpriv")) return "setpriv is not installed";
  return {};
}

// Runs `argv` as the other user, with a time-out that only bounds a hang.
inline platform::CapturedRun run_as_other_user(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  auto run = platform::run_captured(argv, {}, std::chrono::seconds(60));
  return run ? *run : platform::CapturedRun{};
}

// A folder another user may pass through (as most homes are), removed with
// everything in it when it ends. It lies in /tmp, not in $TMPDIR: the
// temporary folder of a test run is often private, and then no other user
// reaches anything below it, right or wrong.
class PassableDir {
 public:
  PassableDir() {
    std::string tmpl = "/tmp/velmora-shared-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
    ::chmod(path_.c_str(), 0755);
    detail::remove_again_at_exit(path_);
  }
  ~PassableDir() { detail::remove_tree(path_); }
  PassableDir(const PassableDir&) = delete;
  PassableDir& operator=(const PassableDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets the umask while it lives (children started meanwhile inherit it).
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t old_;
};

// The permission bits of `path` (links not followed).
inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace test_support
