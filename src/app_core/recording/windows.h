// The small always-on-top windows of the recording feature: the waveform
// strip (`recording-waveform`), the capsules ("capsule-<id>") stacked at the
// right edge, and the floating quick-input window (`floating-input`).
//
// All three show the page "rizod-ivodura/recording.html" of the embedded
// interface, told their role by the query parameter `mode`; they are built
// undecorated, always on top, without a taskbar entry, visible at once and
// transparent (window and web view), and placed on the primary monitor (the
// first listed when the desktop names none), from its full size / scale and
// counted from its own top-left corner, then pulled wholly into its work
// area: no window lands between or beyond the monitors. A command that finds
// its window open brings it back (un-minimised, raised). The module keeps no
// state of its own: the shell's windows by label are the only record.
//
// Geometry and addresses are pure functions; the commands carry their window
// work to the shell's main thread in one piece and wait for it with the
// shell's time-out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/recording/records.h"
#include "runtime/result.h"
#include "shell/window.h"

namespace shell {
class App;
}

namespace app_core::recording {

inline constexpr std::string_view kRecordingWindowLabel = "recording-waveform";
inline constexpr std::string_view kFloatingInputLabel = "floating-input";
inline constexpr std::string_view kRecordingPage = "rizod-ivodura/recording";

struct LogicalPoint {
  double x = 0.0;
  double y = 0.0;
  friend bool operator==(const LogicalPoint&, const LogicalPoint&) = default;
};

// ---- geometry: logical pixels from a monitor's full physical size ----
double monitor_logical_width(const shell::Monitor& monitor);
double monitor_logical_height(const shell::Monitor& monitor);
// The monitor's top-left corner on the desktop, logical.
LogicalPoint monitor_logical_origin(const shell::Monitor& monitor);
// `at`, for a window of `width` × `height`, moved wholly into the monitor's
// work area (to its left or top edge when the window is larger).
LogicalPoint within_work_area(const shell::Monitor& monitor, LogicalPoint at, double width, double height);
// Waveform strip, 380 × 140: centred on the width, 80 above the bottom.
LogicalPoint recording_window_position(const shell::Monitor& monitor);
// Floating input, 640 × 400: centred on the width, 100 above the bottom.
LogicalPoint floating_input_position(const shell::Monitor& monitor);
// A capsule's place by `place_capsule`, its given and default places counted
// from the monitor's top-left corner, then within its work area.
CapsulePlacement place_capsule_on(const CapsuleWindowConfig& config, const shell::Monitor& monitor);
// The capsule column: its left edge (width − 320 − 20) and the top of slot i
// (60 + 130 × i).
double capsule_column_left(const shell::Monitor& monitor);
double capsule_slot_top(std::size_t slot);

// ---- page addresses ----
// The waveform page before its final form: "rizod-ivodura/recording" and,
// when any is given, "?" with appName, appColor, appIcon (appIcon only up to
// 9,999 bytes), each percent-encoded.
std::string recording_page_draft(const std::optional<std::string>& app_name,
                                 const std::optional<std::string>& app_color,
                                 const std::optional<std::string>& app_icon);
// ".html" before the first "?" and "&mode=recording" after, or
// ".html?mode=recording" when there is no query.
std::string recording_page_address(const std::string& draft);
// "rizod-ivodura/recording.html?mode=floating-input", "&voice=1" in voice mode.
std::string floating_input_page_address(bool voice);

// ---- window configurations (the options the windows are built with) ----
shell::WindowConfig recording_window_config(const std::string& address, LogicalPoint at);
shell::WindowConfig floating_input_window_config(const std::string& address, LogicalPoint at);
shell::WindowConfig capsule_window_config(const CapsuleWindowConfig& config, const CapsulePlacement& place);

// The monitor the windows are placed on: the primary one, else the first of
// the shell's list; "Failed to get monitors: ..." or "No monitor found".
runtime::Result<shell::Monitor> placing_monitor(const shell::App& app);
// The label `close_capsule_window` and `update_capsule_position` act on:
// "capsule-" + id when that window is open, else the label of the id
// without one leading "capsule-" (so both the id given to create and the id
// the list answered reach the window).
std::string capsule_label_for(const shell::App& app, const std::string& capsule_id);

// Re-stacks the open capsule windows in label byte order in one column at
// the placing monitor's right edge, each within its work area (the ones past
// its bottom stay at the bottom); a window that fails to move is logged and
// skipped. "Failed to get monitors: ..." when the monitors cannot be listed;
// success without moving anything when none is listed.
runtime::Result<void> move_capsule_windows(const shell::App& app);

// ---- commands ----
runtime::Result<void> create_recording_window(const shell::App& app, std::optional<std::string> app_name,
                                              std::optional<std::string> app_color,
                                              std::optional<std::string> app_icon);
runtime::Result<void> close_recording_window(const shell::App& app);
// Toggles: closes the open window, else opens one.
runtime::Result<void> create_floating_input_window(const shell::App& app, std::optional<bool> voice);
runtime::Result<void> close_floating_input_window(const shell::App& app);
runtime::Result<void> create_capsule_window(const shell::App& app, CapsuleWindowConfig config);
runtime::Result<void> update_capsule_position(const shell::App& app, std::string capsule_id, double x, double y);
runtime::Result<void> close_capsule_window(const shell::App& app, std::string capsule_id);
runtime::Result<void> rearrange_capsule_windows(const shell::App& app);

}  // namespace app_core::recording
