// Content windows: the web-view windows that show the application's
// interface, `main` and the "main-<n>" windows created later.
//
// This module chooses the one content window that receives the interface's
// events (focus first, then usable, then visible, then any), brings it to the
// front or starts a new one, creates new windows beside the current one
// (optionally opening the interface at a start route), hides the last one to
// the tray instead of closing it, and offers the emit helpers that the rest of
// the system uses. Other windows (capsule, floating input, recording, pet,
// login) are never chosen, revealed, counted or closed here.
//
// Every function may be called from any thread; window operations are
// requests to the shell. Creation runs on a short-lived thread of its own and
// no caller waits for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.h"
#include "runtime/result.h"
#include "shell/window.h"

namespace shell {
class App;
class CloseRequest;
}  // namespace shell

namespace app_core {

inline constexpr std::string_view kNoContentWindow = "No content window available";
// The session-storage key under which the interface looks for its start route.
inline constexpr std::string_view kStartRouteKey = "velmora:start-route";
// The web-view arguments every content window gets (the main window's too).
inline constexpr std::string_view kContentWindowBrowserArgs =
    "--disable-features=msWebOOUI,msPdfOOUI,msSmartScreenProtection --disable-quic";
// Routes longer than this open the plain page.
inline constexpr std::size_t kMaxStartRouteBytes = 4096;

// `main`, or "main-" followed by decimal digits.
bool is_content_window_label(const std::string& label);

// Open content windows sorted by label bytes (main, main-10, main-2, ...).
std::vector<shell::Window> list_content_windows(const shell::App& app);
// Visible and not minimized (an unreadable minimized state counts as not).
bool content_window_is_usable(const shell::Window& window);
// The window that receives events: the first focused one; else the usable
// one with the greatest label; else the visible one with the greatest label;
// else the first in label order; nothing when none is open.
std::optional<shell::Window> find_content_window(const shell::App& app);
// `find_content_window`, or the error "No content window available".
runtime::Result<shell::Window> require_content_window(const shell::App& app);

// Unminimize (when minimized), show, focus; failures are logged.
void reveal_content_window(const shell::Window& window);
void reveal_all_content_windows(const shell::App& app);
// Finds and reveals the content window; when none is open, logs, starts
// creating one and answers nothing.
std::optional<shell::Window> reveal_or_recreate_content_window(const shell::App& app);

// Emits `payload` (a JSON string) through the chosen content window only when
// one is open; never reveals or creates one.
void emit_to_content_window_if_open(const shell::App& app, const std::string& event, const std::string& payload);
// Holds an event for the content window being created (at most 64 events,
// 10 s each); it is emitted through that window once it exists. A creation
// that finished between the caller's look-up and the hold has already taken
// what was held: the window it made gets the event at once.
void hold_for_content_window(const shell::App& app, const std::string& event, records::Json payload);
// Reveals the content window and emits through it; when none is open, starts
// creating one and holds the event for it (at most 64 events, 10 s each).
void emit_to_content_window(const shell::App& app, const std::string& event, const std::string& payload);

// "/" followed by the text.
std::string leading_slash_route(std::string_view text);
// The route a new window opens at, or nothing for the plain page: trimmed;
// "mailto:"/"tel:" dropped; "/", "#", "?" kept; links to one of the local
// hosts reduced to their path; other text gets a leading "/"; anything holding
// "..", "\", NUL or a line feed, the bare "/" and overlong routes dropped.
std::optional<std::string> normalize_start_route(const std::optional<std::string>& route);
// The script that hands the route to the interface through session storage.
std::string start_route_init_script(const std::string& route);

// Creates "main-<n>" (smallest free n from 2) beside the current content
// window; answers the window or "Failed to create content window `<label>`: ...".
runtime::Result<shell::Window> build_content_window(const shell::App& app, const std::optional<std::string>& route);
// `build_content_window`, logging a failure.
void content_window_creation_task(const shell::App& app, const std::optional<std::string>& route);
// Starts `content_window_creation_task` on a new detached thread.
void spawn_content_window_creation(const shell::App& app, std::optional<std::string> route);
// For tests and orderly shutdown: waits until no creation thread is running.
bool wait_for_content_window_creations(std::chrono::milliseconds timeout);

// Every window's close request: the last content window hides to the tray
// (the close is prevented), other content windows and other windows close.
void on_content_window_close_requested(const shell::App& app, const std::string& label,
                                       const shell::CloseRequest& request);
// The tray icon can no longer be shown: every hidden content window comes
// back, minimised (a window manager keeps it within reach; with none it is
// simply shown).
void on_tray_hidden(const shell::App& app);

// command: create_content_window (argument "path": optional text). Starts a
// new window and answers at once; a creation failure is only logged.
void create_content_window(const shell::App& app, std::optional<std::string> path);

// The ordinary close request for the window `label` (the run-event callback
// may prevent it): answered at once when called on the main thread, so the
// window is gone on return unless prevented; queued to the main thread from
// any other. Fails with "window `<label>` not found".
runtime::Result<void> request_window_close(const shell::App& app, const std::string& label);

// Closes the window `label` and hides again the content windows that were
// hidden before, so closing a capsule never brings hidden windows back.
// A failed close request fails with `error_prefix` + the shell's text.
runtime::Result<void> close_window_keeping_hidden_content_windows(const shell::App& app, const std::string& label,
                                                                 std::string_view error_prefix);

}  // namespace app_core
