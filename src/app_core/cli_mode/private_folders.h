// The folders a run writes in (a local file's conversion, each extraction
// of the link road) are removed when the run is interrupted, as they are on
// every road that ends normally: Ctrl+C (SIGINT), SIGTERM and SIGHUP first
// kill the run's child processes, then remove every folder still held, and
// then end the process by the same signal, so the exit status stays that of
// an interrupted run. A signal that was ignored when the run started
// (`nohup`, `&` in a script) keeps being ignored.
//
// From the signal on the run sends nothing more: the handler itself marks
// the run interrupted before any child is killed, so a step that fails
// because its child was killed finds the mark and goes no further (no
// fallback, no upload, no summary, no poll); requests in flight are
// cancelled, and `cli_fetch` sends none after the mark.
//
//   auto folder = make_private_folder(...);
//   hold_private_folder(folder);        // from here on an interruption removes it
//   ...
//   std::filesystem::remove_all(folder);
//   release_private_folder(folder);
#pragma once

#include <filesystem>
#include <memory>

#include "platform/work_folder.h"

#include "runtime/cancel.h"

namespace app_core::cli_mode {

// Installs the handlers (once). A road calls it before it makes its first
// folder, so that a signal between making and holding the folder is not
// met by the default action, which would leave the folder behind.
void watch_for_interruptions();
// The handlers are installed at the first call if they are not yet. A folder
// held while an interruption is being handled is removed at once.
void hold_private_folder(const std::filesystem::path& folder);
void release_private_folder(const std::filesystem::path& folder);
// The same for a folder held open: an interruption empties it through its
// descriptor and removes its name only while that is still this folder
// (another user may have renamed ours away and put theirs there).
void hold_private_folder(std::shared_ptr<const platform::WorkFolder> folder);
void release_private_folder(const std::shared_ptr<const platform::WorkFolder>& folder);

// Whether Ctrl+C, SIGTERM or SIGHUP has come (while the handlers are
// installed; before that their default action ends the process at once).
bool interrupted();
// Cancelled by the watcher when an interruption comes: the token of every
// request the run sends.
runtime::CancelToken interruption_token();

// Called at the end of a run: while an interruption is being handled, waits
// for it to end the process (by its signal), so a run that its killed
// children let finish early never exits with a code of its own.
void await_interruption();

}  // namespace app_core::cli_mode
