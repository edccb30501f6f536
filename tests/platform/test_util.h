// Helpers shared by the platform tests: temporary folders and a look at
// /proc to see which processes still live.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace platform_test {

using TempDir = test_support::TempDir;

inline void write_file(const std::filesystem::path& p, const std::string& text,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  std::filesystem::permissions(p, perms);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ProcInfo {
  char state = '?';
  pid_t pgrp = 0;
};

// The text of /proc/<pid>/stat; empty when the process is gone (a read of
// a process that ends meanwhile fails with ESRCH, which the stream library
// throws).
inline std::string proc_stat_text(pid_t pid) {
  try {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  } catch (const std::exception&) {
    return {};
  }
}

// State and group of a process from /proc/<pid>/stat; none when gone.
inline std::optional<ProcInfo> proc_info(pid_t pid) {
  const std::string text = proc_stat_text(pid);
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(paren + 1));
  ProcInfo info;
  pid_t ppid = 0;
  rest >> info.state >> ppid >> info.pgrp;
  return info;
}

// The parent of a process from /proc/<pid>/stat; none when gone.
inline std::optional<pid_t> proc_parent(pid_t pid) {
  const std::string text = proc_stat_text(pid);
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(paren + 1));
  char state = '?';
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// Running (not a zombie): a zombie may wait long for a reaper in a container.
inline bool alive(pid_t pid) {
  auto info = proc_info(pid);
  return info && info->state != 'Z' && info->state != 'X';
}

inline std::vector<pid_t> live_group_members(pid_t pgid) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto info = proc_info(pid);
    if (info && info->pgrp == pgid && info->state != 'Z' && info->state != 'X') members.push_back(pid);
  }
  return members;
}

// Polls `condition` until it holds or a generous limit passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace platform_test
