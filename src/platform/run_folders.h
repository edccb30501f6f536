// The private folders a run works in (an upgrade's download and unpacked
// release, a local file's MP3) and what later runs do with those that
// earlier runs left: a run killed outright (SIGKILL, a power cut) cannot
// remove its own, and Ctrl+C handlers never see such an end.
//
// Each run locks its folder (flock) as soon as it has made it, before it
// writes anything there, and holds the lock until the folder is gone.
// Another run clears a folder of that name only when it is a real folder
// of this user, holds something, carries no keep mark, and its lock is
// free: an empty folder may be one another run is just making, and one
// whose lock is held is another run's.
//
//   clear_left_run_folders(temp_dir, "velmora-upgrade-");
//   mkdtemp(".../velmora-upgrade-XXXXXX");
//   auto lock = claim_run_folder(folder);            // before anything is written there
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/file_lock.h"
#include "runtime/result.h"

namespace platform {

// Locks a folder this run has just made.
runtime::Result<FileLock> claim_run_folder(const std::filesystem::path& folder);

// Marks a folder that is left on purpose (a verified release the user is
// told to unpack by hand): no later run clears it.
void keep_run_folder(const std::filesystem::path& folder);

// Removes the folders in `parent` named `prefix` and six letters or digits
// (the mkdtemp form) that an earlier run left (see above). Failures are
// silent: what cannot be removed stays for the next run.
void clear_left_run_folders(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace platform
