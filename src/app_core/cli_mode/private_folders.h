// The folders a run writes in (a local file's conversion, each extraction
// of the link road) are removed when the run is interrupted, as they are on
// every road that ends normally: Ctrl+C (SIGINT), SIGTERM and SIGHUP first
// kill the run's child processes, then remove every folder still held, and
// then end the process by the same signal, so the exit status stays that of
// an interrupted run.
//
//   auto folder = make_private_folder(...);
//   hold_private_folder(folder);        // from here on an interruption removes it
//   ...
//   std::filesystem::remove_all(folder);
//   release_private_folder(folder);
#pragma once

#include <filesystem>

namespace app_core::cli_mode {

// Installs the handlers (once). A road calls it before it makes its first
// folder, so that a signal between making and holding the folder is not
// met by the default action, which would leave the folder behind.
void watch_for_interruptions();
// The handlers are installed at the first call if they are not yet. A folder
// held while an interruption is being handled is removed at once.
void hold_private_folder(const std::filesystem::path& folder);
void release_private_folder(const std::filesystem::path& folder);

// Called at the end of a run: while an interruption is being handled, waits
// for it to end the process (by its signal), so a run that its killed
// children let finish early never exits with a code of its own.
void await_interruption();

}  // namespace app_core::cli_mode
