// Signal handlers that respect how the process was started.
#pragma once

#include <signal.h>

namespace platform {

// Installs `action` for `signal` unless the signal was ignored when the
// process started (`nohup`, a background job of a non-interactive shell):
// such a signal stays ignored.
void install_unless_ignored(int signal, const struct sigaction& action);

}  // namespace platform
