// The processes running on this machine, read from /proc: which program each
// runs and its parent. Children the application starts run under a
// supervisor process of ours, so a program's parent is that supervisor and
// its grandparent the application.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct RunningProcess {
  pid_t pid = 0;
  pid_t parent = 0;
  std::string program;  // the file name of its executable
  std::string name;     // its own name (/proc/<pid>/comm)
};

// The name the supervisor of the application's children gives itself. It
// stays for the application's life, so the look-ups below count what runs
// under it, never itself.
inline constexpr std::string_view kJobSupervisor = "job-supervisor";

// Every live process (zombies left out) whose executable we may read.
inline std::vector<RunningProcess> running_processes() {
  std::vector<RunningProcess> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const auto paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 > line.size()) continue;
    std::istringstream rest(line.substr(paren + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (state == "Z" || state == "X") continue;
    std::error_code e2;
    std::string comm;
    std::getline(std::ifstream(entry.path() / "comm"), comm);
    out.push_back(
        {std::stoi(name), parent, std::filesystem::read_symlink(entry.path() / "exe", e2).filename(), comm});
  }
  return out;
}

// The live descendants of `ancestor`, at any depth (the job supervisor left
// out, what runs under it counted).
inline std::vector<RunningProcess> descendants_of(pid_t ancestor) {
  const auto all = running_processes();
  std::set<pid_t> ours{ancestor};
  std::vector<RunningProcess> out;
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& p : all)
      if (ours.count(p.parent) && !ours.count(p.pid)) {
        ours.insert(p.pid);
        if (p.name != kJobSupervisor) out.push_back(p);
        grew = true;
      }
  }
  return out;
}

// The live processes running `program` below `ancestor` (any ancestor when
// 0).
inline std::vector<pid_t> running_program(std::string_view program, pid_t ancestor = 0) {
  std::vector<pid_t> out;
  for (const auto& p : ancestor == 0 ? running_processes() : descendants_of(ancestor))
    if (p.program == program) out.push_back(p.pid);
  return out;
}

// The children of one process (any thread's), zombies included.
inline std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  std::error_code ec;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(parent) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t pid; in >> pid;) out.push_back(pid);
  }
  return out;
}

// Whether the signal mask `mask` of process `pid` ("SigIgn:" for the signals
// it ignores, "SigCgt:" for those it catches, as /proc/<pid>/status names
// them) holds signal `sig`.
inline bool signal_in_mask(pid_t pid, std::string_view mask, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(mask)) return (std::stoull(line.substr(mask.size()), nullptr, 16) >> (sig - 1)) & 1u;
  return false;
}

// Every process this test process started that has not been let go: its
// children, zombies included, apart from the supervisor that outlives them
// ("job-supervisor", one for all children), and everything still under that
// supervisor (a child stays there, unreaped, until its Process is dropped).
inline std::vector<pid_t> started_processes() {
  std::vector<pid_t> out;
  for (pid_t child : children_of(::getpid())) {
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(child) + "/comm"), name);
    if (name != kJobSupervisor) {
      out.push_back(child);
      continue;
    }
    std::vector<pid_t> below = children_of(child);
    for (std::size_t i = 0; i < below.size(); ++i) {
      out.push_back(below[i]);
      for (pid_t next : children_of(below[i])) below.push_back(next);
    }
  }
  return out;
}

}  // namespace test_support
