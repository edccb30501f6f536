// The nginx processes a benchmark starts are ended with it: when it is
// ended by SIGINT or SIGTERM, and when it exits before its own code stopped
// them (a failed side ends the benchmark through std::exit, which runs no
// destructor of main's objects). `track` an nginx started in a process
// group of its own (its pid the group's), `untrack` it once stopped. The
// first `track` installs handlers that kill every tracked group, then let
// the signal end the benchmark as it would have, and an exit handler that
// kills and reaps every group still tracked.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdlib>

namespace bench_support {

namespace nginx_detail {

// The process groups of the running nginxes, for the signal handler.
inline std::array<std::atomic<pid_t>, 8> running{};
// The process that tracks them: a forked child that exits leaves them be.
inline pid_t owner = 0;

// SIGINT/SIGTERM: ends every nginx, then dies of the same signal.
inline void end_all_and_die(int sig) {
  for (auto& pid : running)
    if (pid_t p = pid.load(); p > 0) ::kill(-p, SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// At exit: ends and reaps every nginx still tracked.
inline void end_all_at_exit() {
  if (::getpid() != owner) return;
  for (auto& slot : running)
    if (pid_t p = slot.exchange(0); p > 0) {
      ::kill(-p, SIGKILL);
      ::waitpid(p, nullptr, 0);
    }
}

inline void track(pid_t pid) {
  static const bool installed = [] {
    owner = ::getpid();
    struct sigaction sa {};
    sa.sa_handler = end_all_and_die;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::atexit(end_all_at_exit);
    return true;
  }();
  (void)installed;
  for (auto& slot : running) {
    pid_t none = 0;
    if (slot.compare_exchange_strong(none, pid)) return;
  }
}

inline void untrack(pid_t pid) {
  for (auto& slot : running) {
    pid_t expected = pid;
    slot.compare_exchange_strong(expected, 0);
  }
}

}  // namespace nginx_detail

}  // namespace bench_support
