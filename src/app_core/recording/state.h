// The recording flag: one process-wide fact, whether the interface has
// declared a recording in progress, announced to every window on each
// change; and the small commands the capsule interface uses besides (the
// application in front, the open capsules, the task refresh broadcast).
//
// The flag lives in memory only and starts false. It is read and changed by
// atomic operations alone, so any thread may use it; the reset after the
// recording window is gone exchanges it, so only the call that turned it
// from true to false logs and emits.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"

namespace shell {
class App;
struct WindowEvent;
}  // namespace shell

namespace app_core::recording {

inline constexpr std::string_view kRecordingStartedEvent = "rizod-ivodura:recording-started";
inline constexpr std::string_view kRecordingStoppedEvent = "rizod-ivodura:recording-stopped";
inline constexpr std::string_view kRefreshTasksEvent = "marbleops:refresh-tasks";
// The answer where the desktop does not say which application is in front.
inline constexpr std::string_view kUnknownFrontmostApp = "Windows App";

// command: is_recording. The flag.
bool is_recording();
// command: set_recording_state (argument "isRecording"). Sets the flag and
// emits recording-started / recording-stopped to every window, also when
// the value does not change; "Failed to emit event: ..." when the emit fails
// (the flag keeps the new value).
runtime::Result<void> set_recording_state(const shell::App& app, bool is_recording);
// command: get_frontmost_app_name. The class name of the application in
// front when the desktop tells it, else "Windows App".
std::string get_frontmost_app_name(const shell::App& app);
// command: notify_marbleops_update. Emits "marbleops:refresh-tasks" to every
// window.
runtime::Result<void> notify_marbleops_update(const shell::App& app);
// command: get_open_capsule_windows. The ids of the open capsule windows:
// each label without its one leading "capsule-", in the shell's order.
std::vector<std::string> get_open_capsule_windows(const shell::App& app);

// The labels of the open windows that begin with "capsule-" (byte for
// byte), in the shell's order.
std::vector<std::string> capsule_window_labels(const shell::App& app);

// Clears the flag; when it was set, logs and emits recording-stopped (a
// failed emit is dropped).
void reset_recording_if_window_gone(const shell::App& app);
// The recording window's listener: its destruction resets the flag.
void recording_window_event_hook(const shell::App& app, const shell::WindowEvent& event);

// Tests only: the flag as at launch.
void reset_recording_flag_for_tests();

}  // namespace app_core::recording
