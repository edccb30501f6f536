/*
 * Checks a signal's current action first and installs the new one unless that is SIG_IGN.
 */
#include "platform/signals.h"

namespace platform {

void install_unless_ignored(int signal, const struct sigaction& action) {
  struct sigaction before {};
  if (::sigaction(signal, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) return;
  ::sigaction(signal, &action, nullptr);
}

}  // namespace platform
