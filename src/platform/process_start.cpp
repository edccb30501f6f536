/*
 * Sets process-wide state through plain system calls; a failed step is passed over silently and
 * startup goes on.
 */
#include "platform/process_start.h"

#include <sys/resource.h>

#include <csignal>

namespace platform {

namespace {

void raise_descriptor_limit() {
  rlimit limit{};
  // Equal limits leave nothing to raise; soft 1024 under hard 4096 becomes 4096.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void start_process() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  raise_descriptor_limit();
}

}  // namespace platform
