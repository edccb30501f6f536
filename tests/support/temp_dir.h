// Temporary places for one test, removed with everything in them when the
// test ends:
//   TempDir   a folder (even folders the test made read-only are removed;
//             one held for the whole process goes when the process exits);
//   TempHome  a home for the test process: HOME and the XDG folders point
//             into it while it lives, so nothing the code under test
//             resolves from them reaches the real home.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/processes.h"

namespace test_support {

namespace fs = std::filesystem;

namespace detail {

// Removes `path` and everything in it, folders made read-only included.
inline void remove_tree(const fs::path& path) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path, ec);
}

// WebKit's helper processes, started by the windows of a test, outlive the
// windows and may still write into a test's folder after it was removed
// (its storage and cache). At exit they are ended (this process's children
// only, and only by the process that made the folders), then every folder
// made during the run is removed (once more), so also the folders of
// objects that live as long as the process.
// Called when each folder is made, so never while the process is already
// exiting.
inline void remove_again_at_exit(const fs::path& path) {
  static std::mutex mutex;
  static auto* made = new std::vector<fs::path>;
  static const pid_t owner = ::getpid();
  static bool registered = false;
  std::lock_guard lock(mutex);
  if (!registered) {
    registered = true;
    std::atexit([] {
      if (::getpid() != owner) return;
      std::vector<pid_t> helpers;
      for (const auto& p : running_processes())
        if (p.parent == owner && p.name.starts_with("WebKit")) helpers.push_back(p.pid);
      for (pid_t pid : helpers) ::kill(pid, SIGTERM);
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (pid_t pid : helpers) {
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
          if (std::chrono::steady_clock::now() > limit) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      std::lock_guard lock(mutex);
      for (const auto& p : *made) remove_tree(p);
    });
  }
  made->push_back(path);
}

}  // namespace detail

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velmora-test") {
    std::string tmpl = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
    detail::remove_again_at_exit(path_);
  }
  ~TempDir() { detail::remove_tree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }
  // Writes `bytes` at `relative` inside the folder (folders created).
  void write(const std::string& relative, const std::string& bytes) const;

 private:
  fs::path path_;
};

inline void write_file(const fs::path& p, const std::string& bytes) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

inline void TempDir::write(const std::string& relative, const std::string& bytes) const {
  write_file(path_ / relative, bytes);
}

// While it lives: HOME is its folder, XDG_DATA_HOME, XDG_CONFIG_HOME and
// XDG_CACHE_HOME the usual places inside it, XDG_RUNTIME_DIR a private
// folder inside it (the single-instance socket lives there). The previous
// values come back when it ends. Child processes started meanwhile inherit
// them; `env()` gives the same settings for a child's spawn options.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix = "velmora-home") : dir_(prefix) {
    fs::create_directories(runtime_dir());
    fs::permissions(runtime_dir(), fs::perms::owner_all, fs::perm_options::replace);
    for (const auto& [name, value] : env()) {
      const char* old = ::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::setenv(name.c_str(), value.c_str(), 1);
    }
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const fs::path& path() const { return dir_.path(); }
  fs::path operator/(const std::string& name) const { return path() / name; }
  fs::path data_home() const { return path() / ".local/share"; }
  fs::path config_home() const { return path() / ".config"; }
  fs::path cache_home() const { return path() / ".cache"; }
  fs::path runtime_dir() const { return path() / ".run"; }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"HOME", path().string()},
            {"XDG_DATA_HOME", data_home().string()},
            {"XDG_CONFIG_HOME", config_home().string()},
            {"XDG_CACHE_HOME", cache_home().string()},
            {"XDG_RUNTIME_DIR", runtime_dir().string()}};
  }

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Sets (or, with no value, unsets) one environment variable while it lives;
// the previous value comes back when it ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace test_support
