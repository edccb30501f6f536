// Internal to the process layer: our side of the supervisor process
// (process_supervisor.h), through which every child that must die with us is
// started.
#pragma once

#include <sys/types.h>

#include <memory>

#include "platform/process_spawn.h"
#include "platform/process_supervisor.h"

namespace platform::detail {

// Our side of the supervisor: its pid and our end of its socket. A child
// keeps the link it was started through, so a supervisor that went away is
// never mistaken for its successor.
struct SupervisorLink {
  pid_t pid = -1;
  int fd = -1;
  int pidfd = -1;  // signals it even should someone else have reaped it
  ~SupervisorLink();

  // One request; false when the supervisor is gone. Never raises SIGPIPE.
  bool send(Request kind, pid_t about, const int* fds = nullptr, int nfds = 0) const;
};

// A child started through the supervisor: the link it went through, and the
// read end of the pipe of its reports.
struct Supervised {
  std::shared_ptr<SupervisorLink> link;
  int status_fd = -1;
};

// Starts the child of `plan` through this process's supervisor, starting the
// supervisor first when there is none (or the one there was went away).
// Returns the child's pid or -errno; on a failure after the start,
// `plan.stage`/`plan.err` say why.
[[gnu::visibility("hidden")]] pid_t start_supervised(ChildPlan& plan, Supervised& out);

}  // namespace platform::detail
