// Launcher updates, one at a time, on one thread that lives as long as the
// process (started by the first request; a thread a request cost as much as
// the rest of the request).
//
// Every request takes the next number of a process-wide counter and joins
// the thread's queue; the thread takes them in turn and runs one only when no
// newer request has been made meanwhile, so requests that pile up behind a
// running update collapse to the newest.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "app_core/app_icon_shortcuts/launchers.h"
#include "shell/app.h"

namespace app_core::app_icon_shortcuts {

// With an icon: the launchers show it; without: they go back to their own.
// Returns at once; the update logs its outcome. When the application-data
// folder or the running executable cannot be resolved, one warn line and no
// update (the counter is not advanced).
void schedule_shortcut_icon_update(const shell::App& app, std::optional<ShortcutIcon> icon);

// The number of the newest request (0 before the first).
std::uint64_t shortcut_icon_generation();

// Waits until no update is running or waiting; false when `timeout` passed.
bool wait_for_shortcut_updates(std::chrono::milliseconds timeout);

// The exit handling (every way the application ends runs it, before the
// process ends through `_Exit`, where `atexit` handlers never run): the
// update running and the request waiting behind it are finished, so every
// launcher is left either as it was or with the new icon, never with a
// temporary file beside it. Gives up after `limit` with a warn line (a
// launcher on a folder that stopped answering).
void finish_shortcut_updates_at_exit(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Called on the update's thread, holding the lock, by each update that is
// about to run (with its number). For tests that hold an update or count
// the ones that ran; empty: none.
void set_shortcut_update_hook(std::function<void(std::uint64_t generation)> hook);

}  // namespace app_core::app_icon_shortcuts
