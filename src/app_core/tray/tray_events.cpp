/*
 * Turns tray clicks and tray menu choices into actions. Choices that quit the program, show a
 * window or open quick chat have their own branches in `on_tray_menu_event`; most others just send
 * a "tray-action" event whose payload names the action. Double-clicking the icon and choosing the
 * show item share `show_content_window_from_tray`. Nothing is returned to the shell, so failures
 * here are logged or passed over.
 */
#include "app_core/tray/tray_events.h"

#include <nlohmann/json.hpp>

#include "app_core/content_windows.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::tray {
namespace {

constexpr std::string_view kTarget = "app_core::tray";
constexpr const char* kTrayActionEvent = "tray-action";

// Used for logging only; any kind other than a click is named a double click.
const char* kind_name(shell::TrayEvent::Kind kind) {
  return kind == shell::TrayEvent::Kind::Click ? "Click" : "DoubleClick";
}

const char* button_name(shell::TrayEvent::Button button) {
  switch (button) {
    case shell::TrayEvent::Button::Left:
      return "Left";
    case shell::TrayEvent::Button::Right:
      return "Right";
    case shell::TrayEvent::Button::Middle:
      return "Middle";
  }
  return "?";
}

// Shows the content window without restoring or focusing it, then tells the
// interface to open quick chat; no window is created for it.
void open_quick_chat(const shell::App& app) {
  logging::info(kTarget, "Handling quick chat open");
  if (auto window = find_content_window(app)) {
    auto visible = window->is_visible();
    // A window that can't say whether it is visible is treated as hidden, so showing it is still
    // tried.
    if (!visible || !*visible) {
      if (auto shown = window->show(); !shown) {
        logging::error(kTarget, "Failed to show content window for quick chat: {}", shown.error());
      }
    }
  }
  // Sent even when there was no window or showing it failed; neither case stops the request.
  if (auto sent = app.emit("tray-quick-chat", nullptr); !sent) {
    logging::error(kTarget, "Failed to emit tray-quick-chat event: {}", sent.error());
  } else {
    logging::info(kTarget, "Emitted tray-quick-chat event");
  }
}

// Ties a menu id to the payload sent for it. The two are separate texts because they differ:
// "quick_add" is sent as "quick-add", and "flash_capsule" has a payload that can't be formed from
// its id.
struct TrayAction {
  std::string_view id;
  std::string_view log_line;  // empty: none
  std::string_view action;    // the "tray-action" payload
};

constexpr TrayAction kTrayActions[] = {
    {"preferences", "Opening preferences...", "preferences"},
    {"quick_add", "Quick add requested from tray menu", "quick-add"},
    {"global_search", "Global search requested from tray menu", "global-search"},
    {"flash_capsule", "", "rizod-ivodura"},
    {"batch_process", "", "batch-process"},
    {"quick_summary", "", "quick-summary"},
    {"audio_extract", "", "audio-extract"},
    {"video_compress", "", "video-compress"},
};

}  // namespace

// When no existing window could be shown there is nothing to send the event to, so the function
// ends there. A failed send is ignored, as the window is already visible by then.
void show_content_window_from_tray(const shell::App& app) {
  logging::info(kTarget, "Attempting to show a content window...");
  auto window = reveal_or_recreate_content_window(app);
  if (!window) return;  // a new one is on its way; it misses the event
  (void)window->emit("window-will-show", nullptr);
  logging::info(kTarget, "Content window `{}` shown", window->label());
}

// The content window receives the action text as the payload, and the interface tells the actions
// apart by it alone.
void emit_tray_action(const shell::App& app, const std::string& action) {
  logging::info(kTarget, "Executing action: {}", action);
  emit_to_content_window(app, kTrayActionEvent, action);
}

void on_tray_icon_event(const shell::App& app, const shell::TrayEvent& event) {
  using Kind = shell::TrayEvent::Kind;
  using Button = shell::TrayEvent::Button;
  // The shell opens the menu on left and right clicks by itself.
  if (event.kind == Kind::Click && event.button == Button::Left) {
    logging::info(kTarget, "Tray icon left clicked - menu will show automatically");
  } else if (event.kind == Kind::Click && event.button == Button::Right) {
    logging::info(kTarget, "Tray icon right clicked - menu will show automatically");
  } else if (event.kind == Kind::DoubleClick && event.button == Button::Left) {
    logging::info(kTarget, "Tray icon double clicked - show main window");
    show_content_window_from_tray(app);
  } else {
    // Middle clicks and double clicks with another button end up here and are only logged. The
    // doubled braces print as single ones.
    logging::info(kTarget, "Other tray event: {} {{ id: {}, button: {} }}", kind_name(event.kind), event.tray_id,
                  button_name(event.button));
  }
}

// Compares the fixed ids first and then searches the table. For "global_search" the table's own
// log line is written, then `emit_tray_action` logs and sends "global-search". An id found in
// neither place is logged and has no other effect.
void on_tray_menu_event(const shell::App& app, const std::string& id) {
  logging::info(kTarget, "Tray menu event received: {}", id);
  if (id == "quit_app") {
    logging::info(kTarget, "Quitting application from tray menu...");
    app.exit(0);
  } else if (id == "show_main_window") {
    logging::info(kTarget, "Show main window requested from tray menu");
    show_content_window_from_tray(app);
  } else if (id == "quick_chat") {
    logging::info(kTarget, "Quick chat requested from tray menu");
    open_quick_chat(app);
  } else if (id == "upload_file") {
    logging::info(kTarget, "Handling upload file");
    emit_to_content_window(app, kTrayActionEvent, "upload-file");
  } else if (id == "paste_clipboard_url") {
    logging::info(kTarget, "Handling paste clipboard URL");
    emit_to_content_window(app, kTrayActionEvent, "paste-clipboard-url");
  } else {
    for (const auto& row : kTrayActions) {
      if (row.id != id) continue;
      // Rows with an empty text skip this line but are still logged by `emit_tray_action`.
      if (!row.log_line.empty()) logging::info(kTarget, "{}", row.log_line);
      emit_tray_action(app, std::string(row.action));
      return;
    }
    logging::info(kTarget, "Unhandled tray menu event: {}", id);
  }
}

}  // namespace app_core::tray
