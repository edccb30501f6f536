/*
 * Holds the process-wide recording flag and tells the interface about changes through application
 * events. Commands set or read the flag, and the window hook clears it when a window is destroyed
 * while recording is still marked. Both paths swap the flag atomically before they emit, so a
 * listener that asks for the state on receiving the event does not find the value from before the
 * change. The remaining functions pass on a refresh event, the frontmost application's name and
 * the list of capsule windows.
 */
#include "app_core/recording/state.h"

#include <atomic>

#include "app_core/recording/records.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::recording {

namespace {

constexpr std::string_view kTarget = "app_core::recording";

// Shared by all callers in the process and lost when it ends; it is atomic because commands and
// window events may come from different threads.
std::atomic<bool> g_recording_flag{false};

const char* text_of(bool value) { return value ? "true" : "false"; }

}  // namespace

bool is_recording() {
  const bool value = g_recording_flag.load();
  logging::info(kTarget, "is_recording called, returning: {}", text_of(value));
  return value;
}

// The flag changes first and is not rolled back, so an error from here means that the event was
// not sent, not that the state stayed as it was. Setting the value it already has emits the event
// again.
runtime::Result<void> set_recording_state(const shell::App& app, bool is_recording) {
  logging::info(kTarget, "set_recording_state called with: {}", text_of(is_recording));
  const bool old = g_recording_flag.exchange(is_recording);
  logging::info(kTarget, "Recording state changed: {} -> {}", text_of(old), text_of(is_recording));
  const std::string event(is_recording ? kRecordingStartedEvent : kRecordingStoppedEvent);
  if (auto sent = app.emit(event, nullptr); !sent) return runtime::Err("Failed to emit event: " + sent.error());
  logging::info(kTarget, "Emitted event: {}", event);
  return {};
}

std::string get_frontmost_app_name(const shell::App& app) {
  // Having no name to report is not an error; the caller gets the fixed placeholder text.
  return app.frontmost_app_name().value_or(std::string(kUnknownFrontmostApp));
}

runtime::Result<void> notify_marbleops_update(const shell::App& app) {
  logging::info(kTarget, "notify_marbleops_update called");
  if (auto sent = app.emit(std::string(kRefreshTasksEvent), nullptr); !sent)
    return runtime::Err("Failed to emit marbleops:refresh-tasks event: " + sent.error());
  logging::info(kTarget, "Emitted marbleops:refresh-tasks event");
  return {};
}

std::vector<std::string> capsule_window_labels(const shell::App& app) {
  std::vector<std::string> labels;
  // The loop owns the returned list for its duration, so matching labels can be moved out instead
  // of copied.
  for (auto& label : app.window_labels())
    if (std::string_view(label).starts_with(kCapsuleLabelPrefix)) labels.push_back(std::move(label));
  return labels;
}

std::vector<std::string> get_open_capsule_windows(const shell::App& app) {
  // Exactly the one prefix every capsule label has: the id given to
  // `create_capsule_window` may itself hold "capsule-", and the id answered
  // here must find the same window again.
  std::vector<std::string> ids;
  // The cut cannot run past the end, because the filter above lets through just those labels that
  // start with the prefix.
  for (const auto& label : capsule_window_labels(app)) ids.push_back(label.substr(kCapsuleLabelPrefix.size()));
  return ids;
}

void reset_recording_if_window_gone(const shell::App& app) {
  // Reading and clearing in one step means that a recording stopped normally gets no second stop
  // event, and that of two simultaneous calls just one emits.
  if (!g_recording_flag.exchange(false)) return;
  logging::info(kTarget, "Recording window gone while still marked recording; state reset");
  (void)app.emit(std::string(kRecordingStoppedEvent), nullptr);
}

void recording_window_event_hook(const shell::App& app, const shell::WindowEvent& event) {
  // Other kinds of window event leave the flag alone; a window that still exists may still be
  // recording.
  if (event.kind == shell::WindowEvent::Kind::Destroyed) reset_recording_if_window_gone(app);
}

// Clears the flag without emitting, so one test's state does not carry over into the next.
void reset_recording_flag_for_tests() { g_recording_flag.store(false); }

}  // namespace app_core::recording
