#include "app_core/recording/windows.h"

#include <algorithm>
#include <memory>
#include <tuple>

#include "app_core/content_windows.h"
#include "app_core/recording/state.h"
#include "runtime/log.h"
#include "shell/app.h"
#include "text/debug_quote.h"

namespace app_core::recording {

namespace {

constexpr std::string_view kTarget = "app_core::recording";

constexpr double kRecordingWidth = 380;
constexpr double kRecordingHeight = 140;
constexpr double kRecordingBottomGap = 80;
constexpr double kFloatingWidth = 640;
constexpr double kFloatingHeight = 400;
constexpr double kFloatingBottomGap = 100;
constexpr double kColumnWidth = 320;
constexpr double kColumnRightGap = 20;
constexpr double kColumnFirstTop = 60;
constexpr double kColumnStep = 130;

// What the three kinds share: undecorated, on top, no taskbar entry, shown
// at once, see-through, served like the content windows. Each opens at the
// place and size its command works out, never where the last window of its
// label was left: a capsule takes the place the interface stacks it at, the
// other two one worked out from the monitors of that moment.
shell::WindowConfig small_window(const std::string& address, std::string title, double width, double height,
                                 double x, double y) {
  shell::WindowConfig c;
  c.url = address;
  c.title = std::move(title);
  c.width = width;
  c.height = height;
  c.x = x;
  c.y = y;
  c.placed_by_application = true;
  c.decorations = false;
  c.always_on_top = true;
  c.skip_taskbar = true;
  c.visible = true;
  c.transparent = true;
  c.webview_transparent = true;
  c.use_https_scheme = true;
  c.browser_args = std::string(kContentWindowBrowserArgs);
  return c;
}

// The primary monitor, else the first of `monitors` (not empty).
shell::Monitor placing_monitor_of(const shell::App& app, const std::vector<shell::Monitor>& monitors) {
  if (auto primary = app.primary_monitor(); primary && *primary) return **primary;
  return monitors.front();
}

// Runs the window work of a command on the shell's main thread.
runtime::Result<void> on_main(const shell::App& app, std::function<runtime::Result<void>()> work) {
  return app.call_on_main_thread<void>(std::move(work));
}

}  // namespace

double monitor_logical_width(const shell::Monitor& monitor) { return monitor.size.width / monitor.scale_factor; }
double monitor_logical_height(const shell::Monitor& monitor) { return monitor.size.height / monitor.scale_factor; }

LogicalPoint monitor_logical_origin(const shell::Monitor& monitor) {
  return {monitor.position.x / monitor.scale_factor, monitor.position.y / monitor.scale_factor};
}

LogicalPoint within_work_area(const shell::Monitor& monitor, LogicalPoint at, double width, double height) {
  const auto r = shell::clamp_into({at.x, at.y, width, height}, shell::logical_work_area(monitor));
  return {r.x, r.y};
}

LogicalPoint recording_window_position(const shell::Monitor& monitor) {
  const auto origin = monitor_logical_origin(monitor);
  return within_work_area(monitor,
                          {origin.x + (monitor_logical_width(monitor) - kRecordingWidth) * 0.5,
                           origin.y + monitor_logical_height(monitor) - kRecordingHeight - kRecordingBottomGap},
                          kRecordingWidth, kRecordingHeight);
}

LogicalPoint floating_input_position(const shell::Monitor& monitor) {
  const auto origin = monitor_logical_origin(monitor);
  return within_work_area(monitor,
                          {origin.x + (monitor_logical_width(monitor) - kFloatingWidth) * 0.5,
                           origin.y + monitor_logical_height(monitor) - kFloatingHeight - kFloatingBottomGap},
                          kFloatingWidth, kFloatingHeight);
}

CapsulePlacement place_capsule_on(const CapsuleWindowConfig& config, const shell::Monitor& monitor) {
  const auto origin = monitor_logical_origin(monitor);
  CapsuleWindowConfig relative = config;
  relative.x -= origin.x;
  relative.y -= origin.y;
  auto place = place_capsule(relative, monitor_logical_width(monitor), monitor_logical_height(monitor));
  const auto at = within_work_area(monitor, {origin.x + place.left, origin.y + place.top}, place.width, place.height);
  place.left = at.x;
  place.top = at.y;
  return place;
}

double capsule_column_left(const shell::Monitor& monitor) {
  return monitor_logical_width(monitor) - kColumnWidth - kColumnRightGap;
}

double capsule_slot_top(std::size_t slot) { return kColumnFirstTop + kColumnStep * static_cast<double>(slot); }

std::string recording_page_draft(const std::optional<std::string>& app_name,
                                 const std::optional<std::string>& app_color,
                                 const std::optional<std::string>& app_icon) {
  std::string address(kRecordingPage);
  char separator = '?';
  auto add = [&](std::string_view key, const std::optional<std::string>& value) {
    if (!value) return;
    address += separator;
    address += key;
    address += '=';
    address += percent_encode_component(*value);
    separator = '&';
  };
  add("appName", app_name);
  add("appColor", app_color);
  if (app_icon && app_icon->size() <= kMaxAppIconBytes) add("appIcon", app_icon);
  return address;
}

std::string recording_page_address(const std::string& draft) {
  auto query = draft.find('?');
  if (query == std::string::npos) return draft + ".html?mode=recording";
  return draft.substr(0, query) + ".html" + draft.substr(query) + "&mode=recording";
}

std::string floating_input_page_address(bool voice) {
  std::string address = std::string(kRecordingPage) + ".html?mode=floating-input";
  if (voice) address += "&voice=1";
  return address;
}

shell::WindowConfig recording_window_config(const std::string& address, LogicalPoint at) {
  auto c = small_window(address, "Recording", kRecordingWidth, kRecordingHeight, at.x, at.y);
  c.resizable = false;
  c.focused = false;
  c.webview_focused = false;
  return c;
}

shell::WindowConfig floating_input_window_config(const std::string& address, LogicalPoint at) {
  auto c = small_window(address, "Quick Input", kFloatingWidth, kFloatingHeight, at.x, at.y);
  c.resizable = false;
  c.focused = true;
  c.webview_focused = true;
  c.shadow = false;
  return c;
}

shell::WindowConfig capsule_window_config(const CapsuleWindowConfig& config, const CapsulePlacement& place) {
  auto c = small_window(capsule_page_address(config), capsule_window_title(config), place.width, place.height,
                        place.left, place.top);
  c.resizable = true;
  c.focused = false;
  c.webview_focused = false;
  return c;
}

runtime::Result<shell::Monitor> placing_monitor(const shell::App& app) {
  auto monitors = app.available_monitors();
  if (!monitors) return runtime::Err("Failed to get monitors: " + monitors.error());
  if (monitors->empty()) return runtime::Err("No monitor found");
  return placing_monitor_of(app, *monitors);
}

namespace {

// The window's outer size in logical pixels; nothing when it cannot be read.
std::optional<std::pair<double, double>> logical_size(const shell::Window& window) {
  auto scale = window.scale_factor();
  auto size = window.outer_size();
  if (!scale || !size || *scale <= 0) return std::nullopt;
  return std::make_pair(size->width / *scale, size->height / *scale);
}

// Brings back a window its command finds open: a window without a taskbar
// entry that the window manager minimised has no other way back.
void bring_back(const shell::App& app, const std::string& label) {
  if (auto window = app.window(label))
    if (auto raised = window->raise(); !raised)
      logging::info(kTarget, "Failed to bring back window {}: {}", label, raised.error());
}

}  // namespace

std::string capsule_label_for(const shell::App& app, const std::string& capsule_id) {
  std::string label = std::string(kCapsuleLabelPrefix) + capsule_id;
  if (app.window(label)) return label;
  std::string shorter = capsule_window_label(capsule_id);
  return app.window(shorter) ? shorter : label;
}

runtime::Result<void> move_capsule_windows(const shell::App& app) {
  auto labels = capsule_window_labels(app);
  std::sort(labels.begin(), labels.end());
  logging::info(kTarget, "Rearranging {} capsule windows", labels.size());
  auto monitors = app.available_monitors();
  if (!monitors) return runtime::Err("Failed to get monitors: " + monitors.error());
  if (monitors->empty()) return {};
  const auto monitor = placing_monitor_of(app, *monitors);
  const auto origin = monitor_logical_origin(monitor);
  for (std::size_t slot = 0; slot < labels.size(); ++slot) {
    auto window = app.window(labels[slot]);
    if (!window) continue;  // closed since the listing: its slot stays empty
    const auto size = logical_size(*window).value_or(std::make_pair(0.0, 0.0));
    const LogicalPoint column{origin.x + capsule_column_left(monitor), origin.y + capsule_slot_top(slot)};
    const auto at = within_work_area(monitor, column, size.first, size.second);
    const double left = at.x, top = at.y;
    if (auto moved = window->set_position(left, top); moved)
      logging::info(kTarget, "Moved window {} to ({}, {})", labels[slot], left, top);
    else
      logging::info(kTarget, "Failed to move window {}: {}", labels[slot], moved.error());
  }
  return {};
}

// ---- the waveform window ----

runtime::Result<void> create_recording_window(const shell::App& app, std::optional<std::string> app_name,
                                              std::optional<std::string> app_color,
                                              std::optional<std::string> app_icon) {
  logging::info(kTarget, "Creating recording waveform window with app: {}", text::debug_optional(app_name));
  return on_main(app, [app, app_name, app_color, app_icon]() -> runtime::Result<void> {
    const std::string label(kRecordingWindowLabel);
    if (app.window(label)) {
      logging::info(kTarget, "Recording window already exists");
      bring_back(app, label);
      return {};
    }
    auto monitor = placing_monitor(app);
    if (!monitor) return runtime::Err(monitor.error());
    const auto at = recording_window_position(*monitor);
    const auto draft = recording_page_draft(app_name, app_color, app_icon);
    logging::info(kTarget, "Recording window URL length: {}", draft.size());
    const auto address = recording_page_address(draft);
    logging::info(kTarget, "Recording window production URL: {}", address);
    auto built = app.create_window(label, recording_window_config(address, at));
    if (!built) return runtime::Err("Failed to create recording window: " + built.error());
    // The hook must not keep the application alive by itself.
    app.on_window_event(label, [core = std::weak_ptr<shell::AppCore>(app.core())](const shell::WindowEvent& e) {
      if (auto alive = core.lock()) recording_window_event_hook(shell::App(alive), e);
    });
    logging::info(kTarget, "Recording window created at ({}, {})", at.x, at.y);
    return {};
  });
}

runtime::Result<void> close_recording_window(const shell::App& app) {
  logging::info(kTarget, "Closing recording waveform window");
  return on_main(app, [app]() -> runtime::Result<void> {
    const std::string label(kRecordingWindowLabel);
    if (!app.window(label)) return {};
    if (auto closed = request_window_close(app, label); !closed)
      return runtime::Err("Failed to close recording window: " + closed.error());
    logging::info(kTarget, "Recording window closed");
    return {};
  });
}

// ---- the floating input window ----

runtime::Result<void> create_floating_input_window(const shell::App& app, std::optional<bool> voice) {
  const bool voice_mode = voice.value_or(false);
  logging::info(kTarget, "Creating floating input window (voice={})", voice_mode ? "true" : "false");
  return on_main(app, [app, voice_mode]() -> runtime::Result<void> {
    const std::string label(kFloatingInputLabel);
    if (app.window(label)) {
      logging::info(kTarget, "Floating input window already exists, closing it (toggle)");
      if (auto closed = request_window_close(app, label); !closed)
        return runtime::Err("Failed to close existing floating input window: " + closed.error());
      return {};
    }
    auto monitor = placing_monitor(app);
    if (!monitor) return runtime::Err(monitor.error());
    const auto at = floating_input_position(*monitor);
    auto built = app.create_window(label, floating_input_window_config(floating_input_page_address(voice_mode), at));
    if (!built) return runtime::Err("Failed to create floating input window: " + built.error());
    logging::info(kTarget, "Floating input window created at ({}, {})", at.x, at.y);
    return {};
  });
}

runtime::Result<void> close_floating_input_window(const shell::App& app) {
  logging::info(kTarget, "Closing floating input window");
  return on_main(app, [app]() -> runtime::Result<void> {
    const std::string label(kFloatingInputLabel);
    if (!app.window(label)) return {};
    if (auto closed = request_window_close(app, label); !closed)
      return runtime::Err("Failed to close floating input window: " + closed.error());
    logging::info(kTarget, "Floating input window closed");
    return {};
  });
}

// ---- capsules ----

runtime::Result<void> create_capsule_window(const shell::App& app, CapsuleWindowConfig config) {
  const std::string label = capsule_window_label(config.capsule_id);
  logging::info(kTarget, "Creating capsule window: {}", label);
  return on_main(app, [app, label, config = std::move(config)]() -> runtime::Result<void> {
    if (app.window(label)) {
      logging::info(kTarget, "Capsule window {} already exists", label);
      bring_back(app, label);
      return {};
    }
    auto monitor = placing_monitor(app);
    if (!monitor) return runtime::Err(monitor.error());
    const double width = monitor_logical_width(*monitor);
    const double height = monitor_logical_height(*monitor);
    logging::info(kTarget, "Screen size: {}x{} (scale: {})", width, height, monitor->scale_factor);
    const auto place = place_capsule_on(config, *monitor);
    logging::info(kTarget, "Calculated capsule position: ({}, {}) for index {}", place.left, place.top, config.index);
    auto window_config = capsule_window_config(config, place);
    logging::info(kTarget, "Capsule window production URL: {}", window_config.url);
    auto built = app.create_window(label, window_config);
    if (!built) return runtime::Err("Failed to create capsule window: " + built.error());
    logging::info(kTarget, "Capsule window {} created at ({}, {})", label, place.left, place.top);
    return {};
  });
}

runtime::Result<void> update_capsule_position(const shell::App& app, std::string capsule_id, double x, double y) {
  return on_main(app, [app, capsule_id = std::move(capsule_id), x, y]() -> runtime::Result<void> {
    const std::string label = capsule_label_for(app, capsule_id);
    auto window = app.window(label);
    if (!window) return {};
    // Wholly inside the work area of the monitor the place belongs to: a
    // capsule moved between or past the monitors would be out of reach.
    if (auto valid = shell::check_window_position(x, y); !valid)
      return runtime::Err("Failed to update capsule position: " + valid.error());
    shell::LogicalRect to{x, y, 0, 0};
    if (auto size = logical_size(*window)) std::tie(to.width, to.height) = *size;
    if (auto monitors = app.available_monitors()) to = shell::onto_work_area(*monitors, to);
    if (auto moved = window->set_position(to.x, to.y); !moved)
      return runtime::Err("Failed to update capsule position: " + moved.error());
    logging::info(kTarget, "Capsule window {} moved to ({}, {})", label, to.x, to.y);
    return {};
  });
}

runtime::Result<void> close_capsule_window(const shell::App& app, std::string capsule_id) {
  return on_main(app, [app, capsule_id = std::move(capsule_id)]() -> runtime::Result<void> {
    const std::string label = capsule_label_for(app, capsule_id);
    logging::info(kTarget, "Closing capsule window: {}", label);
    const bool open = app.window(label).has_value();
    if (auto closed = close_window_keeping_hidden_content_windows(app, label, "Failed to close capsule window: ");
        !closed)
      return closed;
    if (open) logging::info(kTarget, "Capsule window {} closed", label);
    return move_capsule_windows(app);
  });
}

runtime::Result<void> rearrange_capsule_windows(const shell::App& app) {
  return on_main(app, [app] { return move_capsule_windows(app); });
}

}  // namespace app_core::recording
