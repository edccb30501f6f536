/*
 * Builds the tray icon's menu from fixed row tables and hands it to the shell, once when the icon
 * is created and again on a change of language or theme. The remembered locale and dark flag sit
 * in one process-wide state behind a mutex. The refresh functions update that state first, let go
 * of the lock and then call `build_tray_menu`. Choices come back as the row ids, which
 * `on_tray_menu_event` acts on.
 */
#include "app_core/tray/tray.h"

#include <mutex>

#include "app_core/app_brand.h"
#include "app_core/menu/app_menu.h"
#include "app_core/menu/menu_i18n.h"
#include "app_core/tray/tray_events.h"
#include "runtime/log.h"
#include "shell/app.h"

namespace app_core::tray {
namespace {

constexpr std::string_view kTarget = "app_core::tray";
constexpr std::string_view kMenuTarget = "app_core::menu";

struct TrayMenuState {
  std::mutex mutex;
  TrayMenuSnapshot value;
};

TrayMenuState& state() {
  static TrayMenuState s;
  return s;
}

// The id is what a choice reports, while the key only picks the label: the row "preferences" shows
// the text stored under "settings". Changing an id therefore also means changing the event handler
// that compares it.
struct Row {
  const char* id;   // nullptr: separator
  const char* key;  // label key
  const char* accelerator = "";
};

constexpr Row kFullMenu[] = {
    {"show_main_window", "show_main", "CmdOrCtrl+B"},
    {nullptr, nullptr},
    {"paste_clipboard_url", "paste_clipboard", "CmdOrCtrl+V"},
    {"global_search", "global_search", "CmdOrCtrl+Alt+K"},
    {"quick_add", "quick_add", "CmdOrCtrl+Alt+J"},
    {"flash_capsule", "flash_capsule", "CmdOrCtrl+Alt+R"},
    {nullptr, nullptr},
    {"upload_file", "upload_file"},
    {"batch_process", "batch_process"},
    {nullptr, nullptr},
    {"audio_extract", "audio_extract"},
    {"video_compress", "video_compress"},
    {nullptr, nullptr},
    {"preferences", "settings", "CmdOrCtrl+,"},
    {"quit_app", "exit", "CmdOrCtrl+Q"},
};

// The open item of the local build reports the upload id, so both builds'
// choices reach the same tray action.
constexpr Row kLocalMenu[] = {
    {"show_main_window", "show_main", "CmdOrCtrl+B"},
    {nullptr, nullptr},
    {"upload_file", "open_file", "CmdOrCtrl+O"},
    {nullptr, nullptr},
    {"preferences", "settings", "CmdOrCtrl+,"},
    {"quit_app", "exit", "CmdOrCtrl+Q"},
};

// Does not lock; callers that pass the stored locale hold the mutex already.
std::string locale_or_system(const std::optional<std::string>& locale) {
  return locale ? *locale : std::string(menu::current_menu_locale());
}

// Builds and logs; attaching is the caller's business.
shell::Menu built_menu(const shell::App& app, std::string_view locale) {
  auto menu = tray_menu(app, locale);
  logging::info(kTarget, "Tray menu created successfully");
  return menu;
}

// The local build's title also depends on the product name, and an empty name is passed on as no
// name at all.
std::string tooltip(const shell::App& app) {
  const auto& config = app.config();
  if (config.identifier == app_config::kLocalIdentifier) {
    std::optional<std::string> product;
    if (!config.product_name.empty()) product = config.product_name;
    return app_config::app_local_title(config.identifier, product);
  }
  return app_config::app_brand_title(config.identifier);
}

}  // namespace

// Returns a copy made under the lock, so the caller can read it freely while another thread
// changes the state.
TrayMenuSnapshot tray_menu_state() {
  std::lock_guard lock(state().mutex);
  return state().value;
}

void reset_tray_menu_state_for_tests() {
  std::lock_guard lock(state().mutex);
  state().value = {};
}

shell::Menu tray_menu(const shell::App& app, std::string_view locale) {
  const auto& identifier = app.config().identifier;
  const auto tables = menu::menu_locale_tables(locale);
  shell::Menu menu;
  // Generic because the two tables are arrays of different lengths, 15 and 6 rows; taking them by
  // reference keeps the length for the loop.
  auto add = [&](const auto& rows) {
    for (const Row& row : rows) {
      menu.items.push_back(row.id ? shell::MenuItem::item(row.id, std::string(menu::menu_text(tables, row.key)),
                                                          row.accelerator)
                                  : shell::MenuItem::separator());
    }
  };
  if (identifier == app_config::kLocalIdentifier) {
    add(kLocalMenu);
    return menu;
  }
  // Put in before the full table, so it comes first in the menu. Its label is fixed text and does
  // not follow the locale.
  if (identifier == kQuickChatIdentifier) {
    menu.items.push_back(shell::MenuItem::item("quick_chat", "Quick Chat", "Alt+Space"));
    menu.items.push_back(shell::MenuItem::separator());
  }
  add(kFullMenu);
  return menu;
}

runtime::Result<void> build_tray_menu(const shell::App& app, std::string_view locale) {
  // Checked first, so no menu is built or logged when there is no icon to take it.
  if (!app.tray(std::string(kTrayId))) return {};
  return app.set_tray_menu(std::string(kTrayId), built_menu(app, locale));
}

runtime::Result<void> create_tray(const shell::App& app) {
  logging::info(kTarget, "Creating tray menu...");
  // The theme of window `main` now, so that its first report of the same
  // theme rebuilds nothing; light when there is no such window or it cannot
  // tell.
  bool is_dark = false;
  if (auto main = app.window("main")) {
    if (auto theme = main->theme()) is_dark = *theme == shell::Theme::Dark;
  }
  shell::Menu menu;
  {
    // Held while the menu is built, so the stored theme and the locale used belong together.
    // `built_menu` must not lock this state itself, because the mutex is not recursive.
    std::lock_guard lock(state().mutex);
    state().value.is_dark = is_dark;
    menu = built_menu(app, locale_or_system(state().value.locale));
  }
  const auto& product = app.config().product_name;
  // The fallback name serves this log line only; the tooltip works out its own title.
  logging::info(kTarget, "Creating tray for product: {}", product.empty() ? "Velmora" : product);

  shell::TrayConfig config;
  config.id = std::string(kTrayId);
  config.tooltip = tooltip(app);
  config.menu = std::move(menu);
  config.menu_on_left_click = true;
  // Menu choices go to the application's menu listener, which hands them to
  // the menu actions and then to `on_tray_menu_event`.
  config.on_tray_event = on_tray_icon_event;
  if (auto created = app.create_tray(std::move(config)); !created) return created;
  logging::info(kTarget, "System tray created successfully with menu");
  return {};
}

// With the flag stored as light, another report of light returns success at once; a report of dark
// stores the flag and rebuilds. The locale is copied out so that the rebuild runs without the
// lock.
runtime::Result<void> refresh_tray_for_theme(const shell::App& app, bool is_dark) {
  std::string locale;
  {
    std::lock_guard lock(state().mutex);
    if (state().value.is_dark == is_dark) return {};
    state().value.is_dark = is_dark;
    locale = locale_or_system(state().value.locale);
  }
  return build_tray_menu(app, locale);
}

runtime::Result<void> refresh_tray_for_locale(const shell::App& app, std::string_view locale) {
  {
    std::lock_guard lock(state().mutex);
    // Stored even when no icon exists yet, so a later `create_tray` labels its menu in this
    // language.
    state().value.locale = std::string(locale);
  }
  return build_tray_menu(app, locale);
}

runtime::Result<void> set_native_menu_locale(const shell::App& app, const std::string& locale) {
  // Both menus and the stored locale use this normalised code, not the text the interface sent.
  const std::string_view code = menu::normalize_menu_locale(locale);
  auto bar = menu::build_app_menu(app, code);
  if (!bar) return runtime::Err(bar.error());
  if (auto set = app.set_menu(std::move(*bar)); !set) return set;
  // Comes after the menu bar, so a failure there leaves the tray's stored locale and its menu as
  // they were.
  if (auto refreshed = refresh_tray_for_locale(app, code); !refreshed) return refreshed;
  logging::info(kMenuTarget, "Native menu locale set to {}", code);
  return {};
}

void show_main_window(const shell::App& app) { show_content_window_from_tray(app); }

}  // namespace app_core::tray
