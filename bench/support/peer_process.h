// The peer side of a benchmark that runs a program: started directly with
// posix_spawn (no shell, output thrown away, or read whole for a check of
// what it printed) and waited for.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace bench_support {

// Starts `argv` (argv[0] a path, or a name looked up on PATH) with its
// output thrown away, without waiting; its process id, or -1 when it could
// not start.
inline pid_t start_quiet(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return started ? pid : -1;
}

// Waits for a child started by start_quiet; its exit code, or -1 when it
// did not start, a signal ended it or it cannot be waited for.
inline int wait_exit_code(pid_t pid) {
  if (pid < 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;  // not a child of ours: a retry would spin for ever
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `argv` with its output thrown away; its exit code, or -1 when it
// could not start or a signal ended it.
inline int run_quiet_exit_code(const std::vector<std::string>& argv) { return wait_exit_code(start_quiet(argv)); }

// True when `argv` ran and exited 0.
inline bool run_quiet(const std::vector<std::string>& argv) { return run_quiet_exit_code(argv) == 0; }

// Starts every one of `argvs` at once, output thrown away, and waits for
// them all; one that did not exit 0 ends the benchmark with a message
// naming it, once the others have ended too (none is left running).
inline void run_together_or_end(const std::vector<std::vector<std::string>>& argvs) {
  std::vector<pid_t> pids;
  for (const auto& argv : argvs) pids.push_back(start_quiet(argv));
  bool ok = true;
  for (std::size_t i = 0; i < pids.size(); ++i)
    if (wait_exit_code(pids[i]) != 0) {
      std::fprintf(stderr, "%s failed\n", argvs[i][0].c_str());
      ok = false;
    }
  if (!ok) std::exit(1);
}

// Runs `argv` with its output thrown away; one that did not exit 0 ends the
// benchmark with a message naming it.
inline void run_or_end(const std::vector<std::string>& argv) {
  if (run_quiet(argv)) return;
  std::fprintf(stderr, "%s failed\n", argv[0].c_str());
  std::exit(1);
}

// What a program printed, and how it ended.
struct Printed {
  int exit_code = -1;  // -1: it did not start, or a signal ended it
  std::string out;     // its standard output, whole
  std::string err;     // its standard error, whole
};

// Runs `argv` with both its outputs read whole through pipes, for a side
// whose every run is held to the text it printed (the reading is the same
// on both sides of a comparison that uses it). `usage`, when given, gets
// the child's resource use (its peak resident size).
inline Printed run_printed(const std::vector<std::string>& argv, rusage* usage = nullptr) {
  Printed got;
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return got;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return got;
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // Both pipes until both are closed: a child that fills one while we wait
  // on the other would never end.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&got.out, &got.err};
  int open_pipes = started ? 2 : 0;
  char buf[16384];
  while (open_pipes > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        into[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_pipes;
      }
    }
  }
  ::close(out[0]);
  ::close(err[0]);
  if (!started) return got;
  int status = 0;
  rusage used{};
  while (::wait4(pid, &status, 0, &used) < 0)
    if (errno != EINTR) return got;
  if (usage) *usage = used;
  if (WIFEXITED(status)) got.exit_code = WEXITSTATUS(status);
  return got;
}

}  // namespace bench_support
