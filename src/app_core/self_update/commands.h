// `velm check-update` and `velm upgrade` (also `self-update`).
//
// BLOCKING: both run the whole exchange on the calling thread (the command
// line calls them from its blocking pool).
//
// A release whose version text differs from the running one in any byte is
// offered and installed (versions are not ordered), and only when signed by
// the release key. An entry without a signature, with a key or
// signature that cannot be read, or with another key's id is refused before
// anything is downloaded. The download goes to a private folder (mkdtemp)
// under the artifact's plain file name, created exclusively and never
// through a link; the descriptor that was verified is the one unpacked.
#pragma once

#include <ostream>

#include "app_core/self_update/release.h"

namespace app_core::self_update {

int run_check_update(const UpdateSettings& settings, std::ostream& out, std::ostream& err);
int run_upgrade(const UpdateSettings& settings, std::ostream& out, std::ostream& err);

}  // namespace app_core::self_update
