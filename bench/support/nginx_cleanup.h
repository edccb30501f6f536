// The nginx processes a benchmark starts are ended with it, also when it is
// ended by SIGINT or SIGTERM: `track` an nginx started in a process group of
// its own (its pid the group's), `untrack` it once stopped. The first
// `track` installs handlers that kill every tracked group, then let the
// signal end the benchmark as it would have.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <array>
#include <atomic>

namespace bench_support {

namespace nginx_detail {

// The process groups of the running nginxes, for the signal handler.
inline std::array<std::atomic<pid_t>, 8> running{};

// SIGINT/SIGTERM: ends every nginx, then dies of the same signal.
inline void end_all_and_die(int sig) {
  for (auto& pid : running)
    if (pid_t p = pid.load(); p > 0) ::kill(-p, SIGKILL);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

inline void track(pid_t pid) {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_handler = end_all_and_die;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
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
